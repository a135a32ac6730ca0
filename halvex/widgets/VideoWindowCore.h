// The controller of one video tile: keeps the engine's signals addressed to its tile (and
// the settings and loop-play ones addressed to all) and turns them into the tile's texts,
// icons, overlays and flags; while the tile plays live it asks the engine for today's
// recordings every recordUpdateIntervalSec. GUI thread only: every connection to the
// engine is queued.
#pragma once

#include "halvex/video/VideoTypes.h"

#include <QObject>
#include <QString>

#include <functional>

class QTimer;
class VideoWindow;

class VideoWindowCore : public QObject
{
    Q_OBJECT

public:
    // Whether loop play runs (LoopVideoManager::isRunning once loop play is in the
    // engine); empty reads as false.
    static std::function<bool()> &loopRunning();

    explicit VideoWindowCore(VideoWindow *window);
    ~VideoWindowCore() override;

    bool needsAuth() const { return needsAuth_; }
    // The record-update timer; null without the playback permission.
    QTimer *getRecordTimer() const { return recordTimer; }

    void startRecordTimer();
    void stopRecordTimer();

public slots:
    void onVideoRecordUpdate();
    void onVideoError(QWidget *widget, int type, int childType, int err);
    void onVideoTypeChanged(QWidget *widget, int type);
    void onVideoOpenBefore(QWidget *widget, QString title);
    void onVideoOpened(QWidget *widget);
    void onVideoCloseBefore(QWidget *widget);
    void onVideoClosed(QWidget *widget);
    void onVideoPlayerStatus(QWidget *widget, int status, int type);
    void onAudioStatus(QWidget *widget, bool opened);
    void onSnapResult(QWidget *widget);
    void onVideoSkip(QWidget *widget, int err);
    void onTalkStatus(QWidget *widget, bool opened);
    void onRecordStatus(QWidget *widget, bool opened);
    void onRecordDuration(QWidget *widget, qlonglong ms);
    void onSettingVideoName(bool show);
    void onLoopVideoStart();
    void onLoopVideoStop();
    void onVideoAnalyserData(QWidget *widget, VideoAnalyserData data);

private:
    bool mine(QWidget *widget) const;
    void onFirstPictureDrawn();

    VideoWindow *window;
    QTimer *recordTimer = nullptr;
    int recordUpdateIntervalSec = 300;
    bool needsAuth_ = false;
    // The player's last state (1 playing, 2 buffering, 3 paused) of the stream opening
    // now, 0 before its first. The state and the opening arrive from different threads,
    // either first: the opening's "ready" text is shown only while no state is known.
    int playerStatus = 0;
    // The render widget of this opening has drawn a picture, or the opening failed: a
    // later videoOpened of the same opening (full screen, Esc and the HD button raise one,
    // whether or not the stream changes) puts no "ready" text over the picture or the
    // error. Both end with the opening (videoOpenBefore, videoCloseBefore).
    bool pictureShown = false;
    bool streamFailed = false;
    // The stream's device does not answer (its text is shown, the tile stays open): the
    // next picture played ends it, and so does the next opening or close.
    bool deviceAway = false;
};
