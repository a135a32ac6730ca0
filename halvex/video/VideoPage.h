// One page of the video wall: which panel window each node uses, the events of its nodes
// forwarded with the page id, and per-window commands applied to the named window's node
// (or, on a synchronised page, to every node).
//
// Lock order: nodeMutex_ -> callbackMutex_. windowMutex_ is never held while another
// lock is taken. Node operations called under nodeMutex_ only post to the node's queue.
#pragma once

#include "halvex/video/VideoNode.h"
#include "halvex/video/VideoTypes.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <mutex>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

class QWidget;

class VideoPage : public std::enable_shared_from_this<VideoPage>
{
public:
    // Every member takes the page id first.
    struct VideoPageCallbackList {
        std::function<void(int, QWidget *, VideoType, VideoChildType, int)> onVideoError;
        std::function<void(int, QWidget *, const QString &)> onVideoOpenBefore;
        std::function<void(int, QWidget *, VideoType)> onVideoOpen;
        std::function<void(int, QWidget *)> onVideoCloseBefore;
        std::function<void(int, QWidget *, const QString &, VideoType)> onVideoClose;
        std::function<void(int)> onVideoAllClose;
        std::function<void(int, QWidget *, int, VideoType)> onVideoPlayerStatus;
        std::function<void(int, QWidget *, VideoType, int)> onVideoPlayerError;
        std::function<void(int, QWidget *, long long, VideoType)> onVideoPlayerDuration;
        std::function<void(int, QWidget *)> onSnap;
        std::function<void(int, QWidget *, bool)> onVideoStreamChange;
        std::function<void(int, QWidget *, bool)> onAudio;
        std::function<void(int, QWidget *, const QDate &, const QVector<TimeRange> &, int)> onVideoRecord;
        std::function<void(int, QWidget *, float)> onVideoSpeedChange;
        std::function<void(int, QWidget *, int)> onVideoSkipToNextFile;
        std::function<void(int, QWidget *, const QVector<PtzPreset> &)> onVideoPreset;
        std::function<void(int, QWidget *, bool)> onTalk;
        std::function<void(int, QWidget *, bool)> onLocalRecordOpt;
        std::function<void(int, QWidget *, long long)> onLocalRecordDuration;
        std::function<void(int, QWidget *, const QDateTime &)> onVideoPlayTime;
        std::function<void(int, QWidget *, const VideoAnalyserData &)> onVideoAnalyserData;
    };

    using NodePtr = std::shared_ptr<VideoNode>;

    explicit VideoPage(int id);

    int id() const { return id_.load(); }
    void setId(int id) { id_.store(id); }
    bool isValid() const { return id() >= 0; }
    bool isFull() const;
    // Windows in use and nodes registered (for the list's emptied-page check and tests).
    int usedCount() const;
    bool hasNodes() const;
    void setSyncFlag(bool sync) { syncFlag_.store(sync); }
    bool syncFlag() const { return syncFlag_.load(); }
    void setVideoWidgets(const QList<QWidget *> &windows);
    void setCallbacks(const VideoPageCallbackList &callbacks);

    void addNode(const NodePtr &node);
    NodePtr getNode(QWidget *window) const;
    NodePtr firstNode() const;
    void forEachNode(const std::function<bool(QWidget *, const NodePtr &)> &fn) const;
    // The time a synchronised page plays now, for a reopen its node `asking` starts itself:
    // the latest picture among its other nodes that play a playback; invalid when the page
    // is not synchronised or none of them plays. Any thread; reads the nodes' own
    // thread-safe state only.
    QDateTime commonPlayTime(const VideoNode *asking) const;
    void updateChildId();

    // Open and close.
    void playReal(const NodePtr &node, bool subStream);
    void playReal_l(const NodePtr &node, bool subStream);
    void playBackAt(const NodePtr &node, const QDateTime &time);
    void playBack_l(const NodePtr &node, const QDateTime &time);
    void resumePageStream();
    void closePageStream();
    void close(QWidget *window);
    void closeAllVideos();
    void closeAllWidget();
    void closeVideoNode(const NodePtr &node);
    void closeNodeStream(QWidget *window, const NodePtr &node);
    void closeWidget(QWidget *window);
    void playWithAuth(QWidget *window, const QString &user, const QString &password);

    // Per-window commands of live video.
    void changeStream(QWidget *window, bool toggle, bool subStream);
    void enableAVStatistics(QWidget *window, bool on);
    void playAudio(QWidget *window);
    void closeAudio(QWidget *window);
    void closeVideoNodeAudio(const NodePtr &node);
    void openTalk(QWidget *window);
    void closeTalk(QWidget *window);
    void startLocalRecord(QWidget *window);
    void stopLocalRecord(QWidget *window);
    void snap(QWidget *window);
    void snapAll();
    void addPreset(QWidget *window, int index, const QString &name);
    void delPreset(QWidget *window, int index);
    void toPreset(QWidget *window, int index);
    void getPreset(QWidget *window);
    void ptzTurn(QWidget *window, int command, int speed);
    void ptzFocus(QWidget *window, bool near, int speed);
    void ptzZoom(QWidget *window, bool in, int speed);
    void setPtzHighParam(QWidget *window, int command, int param, const QString &text);
    void locate3D(QWidget *window, int mode, float x, float y, float w, float h);
    // Target-or-all: playback commands, and back to live video.
    void pause(QWidget *window, bool paused);
    void backward15Sec(QWidget *window);
    void forward15Sec(QWidget *window);
    void speed(QWidget *window);
    void changeBackTime(QWidget *window, const QDateTime &time);
    void playBack(const QDateTime &time, QWidget *window);
    void queryRecord(QWidget *window, const QDate &day);
    void switchToReal(QWidget *window);

    // Page-wide.
    void switchToReal();
    void lowLatencyPlay(bool on);
    void resetDecoder(bool hardware);

private:
    void registerVideoNodeCallbacks(const NodePtr &node);
    // Runs step on the named window's node, or on every node of a synchronised page.
    void forTargetOrAll(QWidget *window, const std::function<void(QWidget *, const NodePtr &)> &step);

    // Forwarders: call the member under callbackMutex_ when it is set.
    void raiseError(QWidget *w, VideoType t, VideoChildType c, int code);
    void raiseOpenBefore(QWidget *w, const QString &title);
    void raiseOpen(QWidget *w, VideoType t);
    void raiseCloseBefore(QWidget *w);
    void raiseClose(QWidget *w, const QString &id, VideoType t);
    void raiseAllClose();
    void raisePlayerStatus(QWidget *w, int status, VideoType t);
    void raisePlayerError(QWidget *w, VideoType t, int code);
    void raisePlayerDuration(QWidget *w, long long ms, VideoType t);
    void raiseSnap(QWidget *w);
    void raiseStreamChange(QWidget *w, bool sub);
    void raiseAudio(QWidget *w, bool opened);
    void raiseRecord(QWidget *w, const QDate &day, const QVector<TimeRange> &ranges, int code);
    void raiseSpeed(QWidget *w, float speed);
    void raiseSkip(QWidget *w, int code);
    void raisePreset(QWidget *w, const QVector<PtzPreset> &presets);
    void raiseTalk(QWidget *w, bool opened);
    void raiseLocalRecordOpt(QWidget *w, bool recording);
    void raiseLocalRecordDuration(QWidget *w, long long ms);
    void raisePlayTime(QWidget *w, const QDateTime &time);
    void raiseAnalyser(QWidget *w, const VideoAnalyserData &data);

    std::atomic<int> id_;

    mutable std::mutex callbackMutex_;
    VideoPageCallbackList callbacks_;  // guarded by callbackMutex_

    mutable std::mutex windowMutex_;
    // guarded by windowMutex_
    int windowCount_ = 0;
    QList<QWidget *> windows_;
    QVector<QWidget *> usedWindows_;

    mutable std::mutex nodeMutex_;
    QHash<QWidget *, std::weak_ptr<VideoNode>> nodes_;  // guarded by nodeMutex_

    std::atomic<bool> syncFlag_{false};
};
