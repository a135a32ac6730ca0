// The front end of the video wall: every operation the user interface starts posts one
// task to "video.serial.queue", which changes the wall model one task at a time; results
// come back as signals (receivers connect queued). It also fills every new page's
// callback list with its onPage* slots, dropping events of pages that are not shown, and
// takes part in the ordered shutdown.
//
// Thread rules: public operations from any thread (the GUI thread in practice); they
// resolve tree nodes to shared DeviceNodes on the calling thread and never wait. The
// page slots run on whatever thread raises the event, take no lock of their own, and
// only read the current page index, remove history entries, emit or post.
#pragma once

#include "halvex/core/QuitManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoTypes.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVector>

#include <QHash>

#include <atomic>
#include <mutex>
#include <functional>

class DeviceTreeNode;
class QWidget;

class VideoManager : public QuitManager
{
    Q_OBJECT

public:
    static VideoManager *instance();

    // Start-up, once, on the GUI thread.
    void init();

    void playReal(DeviceTreeNode *node);
    void batchPlayReal(DeviceTreeNode *node);
    void closeVideo(QWidget *window);
    void closeAll();
    void changeStream(QWidget *window, bool toggle, bool subStream);
    void changeVideoLayout(QList<QWidget *> windows, QWidget *selected);
    void setSyncFlag(bool sync);
    void switchToReal(QWidget *window);
    void playBack(QDateTime time, QWidget *window);
    void changeBackTime(QWidget *window, QDateTime time);
    void pause(QWidget *window, bool paused);
    void speed(QWidget *window);
    void forward15Sec(QWidget *window);
    void backward15Sec(QWidget *window);
    void queryRecord(QWidget *window, QDate day);
    void playAudio(QWidget *window);
    void openTalk(QWidget *window);
    void closeTalk(QWidget *window);
    void closeAudio(QWidget *window);
    void snap(QWidget *window);
    void snapAll();
    void startLocalRecord(QWidget *window);
    void stopLocalRecord(QWidget *window);
    void ptzTurn(QWidget *window, int command, int speed);
    void ptzFocus(QWidget *window, bool near, int speed);
    void ptzZoom(QWidget *window, bool in, int speed);
    void locate3D(QWidget *window, int mode, float x, float y, float width, float height);
    void getPreset(QWidget *window);
    void addPreset(QWidget *window, int index, QString name);
    void delPreset(QWidget *window, int index);
    void toPreset(QWidget *window, int index);
    void setPtzHighParam(QWidget *window, int command, int parameter, QString text);
    void playWithAuth(QWidget *window, QString user, QString password);
    void enableAVStatistics(QWidget *window, bool on);
    void findVideoWindow(DeviceTreeNode *node);
    void findStoreTreeItem(QWidget *window);
    void selectVideoWindow(QWidget *window);
    void prevPage();
    void nextPage();
    void loadHistoryVideoListIfNeed();
    // Queues a download of the window's camera over [start, end] with the download
    // manager; a window without an opened video on the current page is logged and skipped.
    void download(QWidget *window, const QDateTime &start, const QDateTime &end);

    void onQuit() override;

signals:
    void videoReset(QWidget *widget);
    void videoError(QWidget *widget, int type, int child_type, int err);
    void videoOpenBefore(QWidget *widget, QString title);
    void videoOpened(QWidget *widget);
    void videoCloseBefore(QWidget *widget);
    void videoClosed(QWidget *widget);
    void videoStatusChanged(QWidget *widget, VideoWidgetStatus status);
    void videoPlayerStatus(QWidget *widget, int status, int type);
    void videoPlayerError(QWidget *widget, int type, int err);
    void videoPlayerDuration(QWidget *widget, qlonglong duration, int type);
    void audioStatus(QWidget *widget, bool opened);
    void talkStatus(QWidget *widget, bool opened);
    void recordStatus(QWidget *widget, bool opened);
    void snapResult(QWidget *widget);
    void streamChanged(QWidget *widget, bool value);
    void recordChanged(QWidget *widget, QDate date, QVector<TimeRange> vec, int err);
    void speedChanged(QWidget *widget, float speed);
    void videoTypeChanged(QWidget *widget, int type);
    void videoSkip(QWidget *widget, int err);
    void videoPresetChange(QWidget *widget, QVector<PtzPreset> preset);
    void videoActived(QWidget *widget);
    void videoPlaytime(QWidget *widget, QDateTime dt);
    void videoRecordDuration(QWidget *widget, qlonglong duration);
    void realChange();
    void videoAnalyserData(QWidget *widget, VideoAnalyserData data);

public slots:
    void onSettingVideoSmooth(bool smooth);
    void onSettingVideoDecode(bool hw);

public:
    // The page slots (public for the page callback lists and tests).
    void onPageVideoError(int page_id, QWidget *widget, VideoType type, VideoChildType child_type, int err);
    void onPageVideoOpenBefore(int page_id, QWidget *widget, const QString &title);
    void onPageVideoOpen(int page_id, QWidget *widget, VideoType type);
    void onPageVideoCloseBefore(int page_id, QWidget *widget);
    void onPageVideoClose(int page_id, QWidget *widget, const QString &id, VideoType type);
    void onPageVideoAllClose(int page_id);
    void onPageAudio(int page_id, QWidget *widget, bool opened);
    void onPageVideoPlayerStatus(int page_id, QWidget *widget, int status, VideoType type);
    void onPageVideoPlayerError(int page_id, QWidget *widget, VideoType type, int err);
    void onPageVideoPlayerDuration(int page_id, QWidget *widget, long long duration, VideoType type);
    void onPageSnap(int page_id, QWidget *widget);
    void onPageVideoStreamChange(int page_id, QWidget *widget, bool value);
    void onPageVideoRecord(int page_id, QWidget *widget, const QDate &date, const QVector<TimeRange> &vec, int err);
    void onPageVideoSpeedChange(int page_id, QWidget *widget, float speed);
    void onPageVideoSkipToNextFile(int page_id, QWidget *widget, int err);
    void onPageVideoPreset(int page_id, QWidget *widget, const QVector<PtzPreset> &preset);
    void onPageTalk(int page_id, QWidget *widget, bool opened);
    void onPageLocalRecordOpt(int page_id, QWidget *widget, bool opened);
    void onPageLocalRecordDuration(int page_id, QWidget *widget, long long duration);
    void onPageVideoPlayTime(int page_id, QWidget *widget, const QDateTime &dt);
    void onPageVideoAnalyserData(int page_id, QWidget *widget, const VideoAnalyserData &data);

    // Fills a new page's 21 members with the slots above.
    void onVideoPageCreate(VideoPage::VideoPageCallbackList &callbacks);

private:
    VideoManager();

    // Posts fn to "video.serial.queue" to run only while the current page is valid.
    void postGuarded(std::function<void(const VideoList::PagePtr &)> fn);
    bool isCurrent(int pageId) const;
    void emitStatus(QWidget *window, const VideoList::NodePtr &node);
    void emitEmptyStatus(QWidget *window);
    // Reopens a camera of the saved wall with the directory's current node; false when
    // it is skipped (no live-video right, unknown, already open, or not placed).
    bool playRealWithHistoryNode(const VideoList::NodePtr &node);

    std::atomic<bool> historyLoaded_{false};

    // Stops the capture once per openTalk the window made and has not closed.
    void stopTalkCapture(QWidget *window);
    std::mutex talkMutex_;
    QHash<QWidget *, int> talkWindows_;  // guarded by talkMutex_: capture starts per window
};
