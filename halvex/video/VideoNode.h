// The session of one video window: one camera channel, its device login through the
// gateway, its live stream, and the events it reports to the page that shows it.
//
// Every node is its own serial queue: operations that touch the device or a stream return
// at once and run later, in order, on that queue (never inside the post, whatever thread
// posts). Each task and each media callback holds the node (owner form of WeakCallback)
// for its whole run, so a node destroyed meanwhile runs nothing and one running is not
// destroyed under it.
//
// Lock order: windowMutex_ -> the window's mutex -> its render sink's mutex (the frame
// path); windowMutex_ -> the sinks' register mutex (bindWindow, VideoFrameSink.h).
// streamEventMutex_ -> windowMutex_ (released) -> callbackMutex_ (the state, error,
// progress and end-of-stream path). callbackMutex_ is held while a page callback runs;
// it is never taken with windowMutex_ held. stateMutex_ (play time, channel info) and
// recordMutex_ (the day's records) are leaves.
#pragma once

#include "halvex/core/DispatchQueue.h"
#include "halvex/core/WeakCallback.h"
#include "halvex/platform/DeviceNode.h"
#include "halvex/video/PlayerCallbackTable.h"
#include "halvex/video/VideoTypes.h"
#include "include/quorral.h"

#include <QDate>
#include <QDateTime>
#include <QJsonObject>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QFile;
class QWidget;
class StrevoManager;
class VideoFrameSink;
namespace toolkit {
class Timer;
}

// One record file of a day as the node keeps it.
struct RecordEntry {
    QDateTime start;
    QDateTime end;
    QString fileName;
};

// What a playback task starts from: the time itself, or 15 s after / before the shown
// picture.
enum PlaybackStatus : int {
    PlaybackAtTime = 0,
    PlaybackForward15 = 1,
    PlaybackBackward15 = 2,
};

class VideoNode : public DispatchQueue,
                  public DeviceNodeInfo,
                  public SupportWeakCallback,
                  public std::enable_shared_from_this<VideoNode>
{
public:
    using Done = std::function<void()>;

    using ErrorCallback = std::function<void(QWidget *, VideoType, VideoChildType, int)>;
    using PlayerStatusCallback = std::function<void(QWidget *, int, VideoType)>;
    using PlayerErrorCallback = std::function<void(QWidget *, VideoType, int)>;
    using PlayerDurationCallback = std::function<void(QWidget *, long long, VideoType)>;
    using SnapCallback = std::function<void(QWidget *)>;
    using RecordCallback = std::function<void(QWidget *, const QDate &, const QVector<TimeRange> &, int)>;
    using SkipCallback = std::function<void(QWidget *, int)>;
    using PresetCallback = std::function<void(QWidget *, const QVector<PtzPreset> &)>;
    using PlayTimeCallback = std::function<void(QWidget *, const QDateTime &)>;
    using LocalRecordDurationCallback = std::function<void(QWidget *, long long)>;
    using AnalyserCallback = std::function<void(QWidget *, const VideoAnalyserData &)>;
    // The stream is open again after the window was told it failed, by an open no caller's
    // completion answers for (a reopen the node started itself, a try of an open waiting
    // for its device): the window is told as an open of the page tells it (opened, the
    // stream, the speed).
    using OpenedCallback = std::function<void(QWidget *, VideoType, bool subStream, float speed)>;

    // Refreshes the device of (sn, channel) from the platform, blocking, and hands the
    // refreshed node (or nothing) to the callback. The program uses the directory's
    // DeviceManager::updateDeviceInfo; tests install their own.
    using PlayUrlRefresher =
        std::function<void(const QString &sn, int channel, const std::function<void(std::shared_ptr<DeviceNode>)> &)>;
    static void setPlayUrlRefresher(PlayUrlRefresher refresher);

    VideoNode();
    ~VideoNode() override;

    // Set-up, on the caller's thread.
    void initialize(const std::shared_ptr<DeviceNode> &node);
    void initialize(const QJsonObject &saved);
    // The node hands pictures and sound to the window only while the window is a live
    // sink (VideoFrameSink); a window deleted meanwhile unbinds itself (letGoSink).
    void bindWindow(QWidget *window);
    void unbindWindow();
    QWidget *getWindow() const;
    void setPageId(int id) { pageId_.store(id); }
    int pageId() const { return pageId_.load(); }
    void setSync(bool sync) { sync_.store(sync); }
    bool isSync() const { return sync_.load(); }
    void setSyncTime(const QDateTime &time);
    void setOpenTimeout(int ms) { openTimeoutMs_.store(ms); }
    // Hidden, the window gets no pictures and no stream events; shown again, it is told the
    // last state (and error) its open stream reported meanwhile, once.
    void setVisible(bool visible);
    void setDeviceVideoStatus(int status);
    // Closes the current stream (not final, no completion) and keeps the stream choice
    // for the next open.
    void setStream(bool sub);

    VideoType videoType() const { return static_cast<VideoType>(videoType_.load()); }
    bool isSubStream() const { return subStream_.load(); }
    bool hasVideo() const { return playHandle_.load() != 0; }
    bool hasAudio() const { return audioOpened_.load(); }
    bool hasTalk() const { return talkOpened_.load(); }
    bool hasLocalRecord() const { return localRecording_.load(); }
    bool isClosing() const { return closing_.load(); }
    QDateTime getPlayTime() const;
    float currentSpeed() const { return speed_.load(); }
    std::shared_ptr<DeviceNode> getDeviceNode() const { return node(); }
    unsigned loginHandle() const { return loginHandle_.load(); }
    // The login of the recorder that records the camera (0: none held).
    unsigned recorderLoginHandle() const { return nvrLoginHandle_.load(); }
    // The device channel the node's calls name: the channel number of a recorder's
    // channel; a camera without channels (chnno 0) is its own channel 1.
    int channel() const;
    unsigned playHandle() const { return playHandle_.load(); }
    // Any thread: where the open playback stands: the time stamp of the picture shown last
    // (one inside the open file), or, before the stream showed one, the time it opened at
    // plus the progress; invalid with no playback stream open (live, closed, opening).
    QDateTime playingAt() const;
    // The time the other tiles of the node's page play now, when that page is synchronised
    // and one of them plays a playback; else invalid. Asked on the node's queue by a reopen
    // the node starts itself; the page sets it when it takes the node.
    using PageTimeSource = std::function<QDateTime(const VideoNode *)>;
    void setPageTimeSource(PageTimeSource source);

    // Live video and stream control (posted).
    void playReal(bool sub, Done done = Done());
    void changeStream(bool toggle, bool sub, Done done = Done());
    void resumeStream(Done done = Done());
    void closeStream(Done done = Done());
    void close(Done done = Done());
    void lowLatencyPlay(bool on);
    void resetDecoder(bool hardware);
    void enableAVStatistics(bool on);

    // Record query and playback (posted). A node has at most one record query in flight;
    // later ones wait for its reply, and every reply carries the day it asked for.
    void queryRecord(const QDate &day, int timeoutMs);
    void fastQueryRecord();
    void playBack(const QDateTime &time, Done done = Done());
    void changeBackTime(const QDateTime &time, Done done = Done());
    void forward15Sec();
    void backward15Sec();
    void pause(bool on);
    void speed(std::function<void(float)> done);
    bool isRecordEmpty() const;
    void clearRecords();
    QVector<RecordEntry> records() const;
    QDate recordDay() const { return QDate::fromJulianDay(recordDayJd_.load()); }
    bool findRecord(const QDateTime &time, RecordEntry &out) const;
    bool findNextRecord(const RecordEntry &current, RecordEntry &out) const;
    // Milliseconds from playTime to the picture shown last (0 at each open).
    int64_t position() const { return position_.load(); }
    // The device's answer, read with bounded strings (times 25 bytes, names 260); a
    // negative count reads nothing. Entries whose times do not parse are left out.
    static QVector<RecordEntry> readRecordFiles(const RecordFile *files, int count);
    // The first entry with start <= time <= end.
    static bool findRecordIn(const QVector<RecordEntry> &records, const QDateTime &time, RecordEntry &out);
    // The entry after the first one with the same start and end as current.
    static bool findNextRecordIn(const QVector<RecordEntry> &records, const RecordEntry &current,
                                 RecordEntry &out);
    // How long a synchronised playback waits for its day's records (10000 ms; tests
    // shorten it).
    static void setSyncWaitMs(int ms);
    // How often an open waiting for an absent device is tried again (2000 ms; tests
    // shorten it).
    static void setDeviceRetryMs(int ms);
    // Whether loop play runs (record queries are skipped meanwhile); set by loop play.
    static void setLoopRunning(bool running);
    static bool loopRunning();

    // Extras of the open stream (posted unless noted). PTZ, presets and talk are for live
    // nodes only.
    void playAudio(Done done = Done());
    void closeAudio(Done done = Done());
    void openTalk(Done done = Done());
    void closeTalk(Done done = Done());
    // Caller's thread (the microphone's): sent only while talk is open.
    void sendTalk(const char *pcm, unsigned size);
    void startLocalRecord(Done done = Done());
    void stopLocalRecord(Done done = Done());
    void snap();
    void addPreset(int index, const QString &name);
    void delPreset(int index);
    void toPreset(int index);
    void ptzFocus(bool increase, int speed);
    void ptzZoom(bool increase, int speed);
    void ptzTurn(int command, int speed);
    void setPtzHighParam(int command, int param, const QString &text);
    void locate3D(int mode, float x, float y, float w, float h);
    void getPreset();
    // The snapshot event (media library's thread): writes the bitmap and returns its path.
    // Anything short of the whole file written and closed (no picture, a folder that
    // cannot be written, a full disk) leaves no file, returns an empty path and reports a
    // snapshot error instead of the snap event.
    QString onSnap(int64_t timeMs, const char *data, int64_t size, int code);
    void onPreset(const PresetInfo *list, int count);
    // The device's preset answer, names read up to 256 bytes; a negative count reads none.
    static QVector<PtzPreset> readPresets(const PresetInfo *list, int count);
    // Creates folder/stem+suffix, or stem_1, stem_2... when taken; null when the folder
    // cannot be written (path then holds the plain name).
    static QFile *createUniqueFile(const QString &folder, const QString &stem, const QString &suffix,
                                   QString *path);

    // Page callbacks (each assigned under callbackMutex_).
    void setErrorCallback(ErrorCallback cb);
    void setPlayerStatusCallback(PlayerStatusCallback cb);
    void setPlayerErrorCallback(PlayerErrorCallback cb);
    void setPlayerDurationCallback(PlayerDurationCallback cb);
    void setSnapCallback(SnapCallback cb);
    void setRecordCallback(RecordCallback cb);
    void setSkipCallback(SkipCallback cb);
    void setPresetCallback(PresetCallback cb);
    void setPlaytimeCallback(PlayTimeCallback cb);
    void setLocalRecordDurationCallback(LocalRecordDurationCallback cb);
    void setVideoAnalyserDataCallback(AnalyserCallback cb);
    void setOpenedCallback(OpenedCallback cb);

    // Raising helpers, any thread. A failure of the video part (code not 0) is remembered
    // until the window is told the stream is open again.
    void reportError(int code, VideoChildType part);
    void reportRecord(int code, const QVector<TimeRange> &ranges);
    void reportRecord(int code, const QVector<TimeRange> &ranges, const QDate &day);
    void reportSkip(int code);
    void reportPlayTime(const QDateTime &time);
    void reportAnalyserData(const VideoAnalyserData &data);

    // Media handlers (the gateway's threads).
    void renderVideo(const AVRealFrame *frame);
    void renderAudio(const AVRealFrame *frame);
    void onPlayerStatus(int status);
    void onPlayerError(int code);
    void onPlayerDuration(int64_t ms);
    void onLocalRecordDuration(int64_t ms);
    // The media library stopped the local recording because its file could not be
    // written (and deleted the file): posted, clears the recording and reports the code
    // for the local-recording part.
    void onLocalRecordFailed(int code);
    void onStatistics(const PlayerAVStatistics *stats);
    void onPlayBackFinish();

    // Copies a statistics record into the engine's form (field names of VideoAnalyserData).
    static VideoAnalyserData analyserData(const PlayerAVStatistics &stats);
    // Bytes an I420 picture of this size needs (odd sizes round the chroma up); 0 for a
    // size that is not a picture.
    static int64_t i420Size(int width, int height);

    // Read-back for tests and the benchmark: pictures the library handed the node, pictures
    // handed on to the window and pictures skipped because the window had already taken them.
    uint64_t picturesReceived() const { return picturesReceived_.load(); }
    uint64_t picturesHanded() const { return picturesHanded_.load(); }
    uint64_t picturesRepeated() const { return picturesRepeated_.load(); }

private:
    friend class VideoFrameSink;
    // The ending sink's thread: when the node holds that sink, waits for the picture or
    // sound block being handed to it and unbinds it; the node goes on without a window.
    void letGoSink(VideoFrameSink *sink);
    // Stops the local recording of the open stream (node's queue); a recording whose file
    // could not be finished is logged at error level. Returns the code for the page.
    int stopRecording();
    void post(std::function<void()> fn);
    int doLogin(bool nvr, bool withStatus);
    // Node's queue, at the end of an open with `code`: an open the device did not answer
    // (link down, unreachable, no reply) waits for the device and is tried again when its
    // link is back, at the latest every 2 s; any other outcome, or a close, ends the wait.
    // True when the device's absence was already told by the try before.
    bool endOpen(int code, const Done &done);
    // Node's queue: the waiting open, tried again with its completion: the window's
    // request as it stands now (request_), not the one the first try made.
    void retryOpenForDevice();
    // Node's queue, the end of every open (live or playback) with its code: a login the
    // device refused while the open ran is left to letGoRefusedLogin (queued behind it),
    // which tells the refusal or opens again with this completion; an open the device did
    // not answer waits (endOpen); success calls the completion, else the code is told.
    void finishOpen(int code, const Done &done);
    // Node's queue: an open ended in success. A completion is the caller's word that the
    // stream is open; without one the window hears success (0), and "opened" first when it
    // was told a failure since it last heard it.
    void completeOpen(const Done &done);
    void reportOpened();
    // Whether the device refused, while an open ran, a login the node still holds for the
    // stream of its kind (the camera's own, or the recorder's for a recorded playback).
    bool streamLoginRefused() const;
    // Node's queue: the device refused the login `handle` with `code` on a reconnect;
    // retrying the same login cannot cure that, so the node closes the stream on it and
    // logs its share out. A refused play URL (13-15: the link reconnects with the URL the
    // login was made with, which expires with the platform token) is renewed at once: one
    // platform refresh, one login with the fresh URL, and the stream that was on the
    // login (or the open waiting for it) opened again, at once, before anything queued
    // meanwhile (a page turned away and back finds the renewal done), as it was: a
    // playback at the picture shown last, its speed, paused or playing. A refusal of the
    // fresh URL, or a platform request that brought none, is final and told once with the
    // refusal's code. A refused login (16) waits for the next open; it is told once: by the
    // login's status (`told`), else here when a stream (or an open) was on it.
    void letGoRefusedLogin(bool nvr, unsigned handle, int code, bool told);
    // One platform request for a fresh play URL of the camera's own login or the
    // recorder's; true when the platform handed one (the node holds it now).
    bool renewPlayUrl(int code, bool nvr);
    bool updatePlayUrlIfNeed(int code, bool nvr);
    int ensureLogin();
    void playReal_l(bool sub, Done done);
    // Node's queue: the open of a live stream (playReal_l's task) / a playback
    // (playBack_l's task), run in place.
    void openReal(bool sub, const Done &done);
    // openBack makes the request (its time, or the step from the shown picture) and opens
    // it; openRequestedBack opens the playback the request holds (a retry, the node's own
    // reopen). A stream still open is closed first, keeping its speed and pause: the
    // window's own requests close it before they ask.
    void openBack(const QDateTime &time, PlaybackStatus status, const Done &done);
    void openRequestedBack(const Done &done);
    // Node's queue: where a reopen of the playback goes on from: the time stamp of the
    // picture shown last, or, before the stream showed one, the time it opened at plus the
    // progress; with no stream open, the time the window asked for last.
    QDateTime shownTime() const;
    // Node's queue: a reopen of a playback the node starts itself goes on at the time its
    // synchronised page's other tiles play now (request_.time), when one of them plays.
    void followPage();
    void closeExtras();
    void closeReal_l(Done done, bool final);
    void close_l();
    // Queues a record query of the day; returns its id, or 0 when no query is made
    // (closing, no playback right, loop play).
    uint64_t queryRecord_l(const QDate &day, int timeoutMs);
    // Node's queue: sends the query now (one in flight).
    void sendRecordQuery(uint64_t id, const QDate &day, int timeoutMs);
    // Node's queue: stores an answer, reports it, wakes whoever waits for it, then sends
    // the next waiting query.
    void parseRecordFiles(uint64_t id, const QDate &day, const QVector<RecordEntry> &entries, int code);
    void playBack_l(const QDateTime &time, PlaybackStatus status, Done done);
    int playBackFile(const RecordEntry &entry, int offsetSecs, bool loginIfNeeded);
    // Node's queue: closes the open stream (live or playback) without a report. A playback
    // closed for good goes back to 1x and playing; one the node reopens by itself keeps
    // both (keepPlayState).
    void closeOpenStream(bool keepPlayState = false);
    void setPlayTime(const QDateTime &time);
    // The day folder + the camera's full name as one component, created when missing.
    QString cameraFolder(const QString &dayFolder) const;
    QString createRecordPath();
    bool ptzGate() const;
    void postPtz(std::function<void(StrevoManager &, unsigned, int)> call);
    // Writes 1 unless the node is closing (a closing node never reopens its camera's state).
    void markVideoOpened();
    void bindPlayerCallbacks();

    // A state, error, progress or end-of-stream event of a stream, as the node holds it.
    enum class StreamEventKind { State, Error, Progress, End };
    struct StreamEvent {
        StreamEventKind kind;
        unsigned handle;  // 0: reported before the library named the stream
        int64_t value;
    };
    // Node's queue, around an open and the report of its outcome. The library reports
    // while its open runs, before the node knows the new handle: meanwhile every stream
    // event is held (at most kMaxHeldEvents); when the outermost scope ends, those of the
    // stream then open are handed on once, in order, after the open's own report (a
    // window hears "opened" before the states of that stream). Events of any other
    // stream, or of an open that failed, are dropped.
    class OpenScope
    {
    public:
        explicit OpenScope(VideoNode &node);
        ~OpenScope();
        OpenScope(const OpenScope &) = delete;
        OpenScope &operator=(const OpenScope &) = delete;

    private:
        VideoNode &node_;
    };
    static constexpr size_t kMaxHeldEvents = 64;
    // The media library's threads: holds the event while an open runs, else hands on one
    // of the open stream.
    void onStreamEvent(const StreamEvent &event);
    // streamEventMutex_ held: remembers the state or error and hands the event on.
    void dispatchStreamEvent(const StreamEvent &event);
    // The last state and error of the open stream, to a window just shown.
    void reportStreamState();

    // bound by initialize(DeviceNode), then read-only
    PlayerCallbackTable playerCallbacks_;
    std::function<void(unsigned, const PlayerAVStatistics *)> statisticsCallback_;

    std::atomic<int> videoType_{VideoTypeReal};
    std::atomic<int> pageId_{-1};

    // guards window_, sink_, the last-taken picture; held while a frame goes to the window
    mutable std::mutex windowMutex_;
    QWidget *window_ = nullptr;  // a key for the page; never dereferenced
    VideoFrameSink *sink_ = nullptr;  // live while set: its end clears it under windowMutex_
    const void *lastTakenData_ = nullptr;
    uint64_t lastTakenPts_ = 0;
    std::atomic<bool> visible_{false};

    // written on the node's queue, read anywhere
    std::atomic<unsigned> loginHandle_{0};
    std::atomic<unsigned> nvrLoginHandle_{0};
    std::atomic<unsigned> playHandle_{0};
    std::atomic<bool> subStream_{false};
    std::atomic<bool> audioOpened_{false};
    std::atomic<bool> talkOpened_{false};
    std::atomic<bool> localRecording_{false};
    std::atomic<bool> statisticsEnabled_{false};
    std::atomic<bool> closing_{false};
    // Orders the device's video state between markVideoOpened (node queue) and close
    // (caller's thread): once closing, nothing marks the device opened again.
    std::mutex videoStatusMutex_;
    std::atomic<bool> noPlaybackRight_{false};
    std::atomic<int> openTimeoutMs_{0};
    std::atomic<float> speed_{1.0f};
    // The playback is paused (pause(true) on its stream); a reopen the node starts itself
    // opens it paused again.
    std::atomic<bool> paused_{false};
    // The window's video was told a failure and not yet that the stream is open again.
    std::atomic<bool> failureTold_{false};
    // The login handle (camera's own / recorder's) whose refusal the login's status has
    // just heard; letGoRefusedLogin clears it. 0: none.
    std::atomic<unsigned> refusedLogin_{0};
    std::atomic<unsigned> refusedRecorderLogin_{0};
    std::atomic<bool> sync_{false};
    std::atomic<bool> bound_{false};

    std::atomic<bool> backHandle_{false};  // playHandle_ is a playback stream

    // guards the four below; held while a stream event is handed on
    std::mutex streamEventMutex_;
    int openDepth_ = 0;  // OpenScopes alive: events are held
    std::vector<StreamEvent> heldEvents_;
    int lastStatus_ = -1;  // the open stream's last state; -1: none yet
    int lastError_ = 0;    // the open stream's last error; 0: none
    std::atomic<int64_t> position_{0};
    std::atomic<int64_t> positionBase_{0};  // ms from playTime to the open file's first picture
    // The device's time stamp (ms since the epoch) of the playback picture handed on last
    // (render thread); 0: none since the open.
    std::atomic<int64_t> shownPts_{0};
    // The open playback file's start and end (ms since the epoch; node's queue); 0: none.
    std::atomic<int64_t> fileStartMs_{0};
    std::atomic<int64_t> fileEndMs_{0};
    std::atomic<uint64_t> querySeq_{0};

    // node's queue only
    ChannelInfo channelInfo_{};
    // The window's request, whole from the moment its open runs: every open writes it
    // before it logs in, and every retry and reopen the node starts itself (the renewal,
    // the wait for an absent device, the link's return) opens what it holds. The stream
    // is subStream_, the speed and pause speed_ and paused_.
    struct OpenRequest {
        bool back = false;  // a playback (else live video)
        QDateTime time;     // playback: the picture shown last, or the time asked last
        RecordEntry file;   // playback: the file chosen for time (the next file); else looked up
    } request_;
    struct PendingQuery {
        uint64_t id;
        QDate day;
        int timeoutMs;
    };
    uint64_t queryInFlight_ = 0;  // id of the query awaiting its reply, 0: none
    std::deque<PendingQuery> pendingQueries_;
    uint64_t playWhenRecords_ = 0;  // the changeBackTime query whose reply starts playback
    // the open waiting for its device to answer again (endOpen)
    struct DeviceWait {
        bool waiting = false;                   // a try is due (none under way)
        bool told = false;                      // the device's absence was reported
        int tries = 0;                          // tries since it was (for the log)
        Done done;                              // the open's completion, for the retry
        std::shared_ptr<toolkit::Timer> timer;  // the next try; cancelled when destroyed
    } deviceWait_;
    // An open that ended while the device refused its login: letGoRefusedLogin ends it
    // (a refused login was told by the status; a refused URL is renewed and the open made
    // again with this completion).
    struct RefusalWait {
        bool waiting = false;
        Done done;
    } refusalWait_;
    // The play URL of the camera's own login / of the recorder's was just refreshed after
    // the device refused the old one: the next login tries it once, without another
    // refresh (one refresh per refusal), and a refusal of it is final.
    bool renewedUrl_ = false;
    bool renewedRecorderUrl_ = false;
    // the synchronised start waiting for its query's reply
    struct SyncWait {
        uint64_t queryId = 0;  // 0: none waiting
        QDateTime time;
        Done done;
        std::shared_ptr<toolkit::Timer> timer;
    } syncWait_;

    // guards records_ and recordsDay_ (a leaf)
    mutable std::mutex recordMutex_;
    QVector<RecordEntry> records_;
    QDate recordsDay_;

    mutable std::mutex stateMutex_;
    // guarded by stateMutex_
    QDateTime playTime_;

    // guards the page callbacks; held while one runs
    mutable std::mutex callbackMutex_;
    ErrorCallback errorCb_;
    PlayerStatusCallback playerStatusCb_;
    PlayerErrorCallback playerErrorCb_;
    PlayerDurationCallback playerDurationCb_;
    SnapCallback snapCb_;
    RecordCallback recordCb_;
    SkipCallback skipCb_;
    PresetCallback presetCb_;
    PlayTimeCallback playTimeCb_;
    LocalRecordDurationCallback localRecordDurationCb_;
    AnalyserCallback analyserCb_;
    OpenedCallback openedCb_;
    PageTimeSource pageTimeSource_;

    // the day whose recordings the node holds, as a Julian day
    std::atomic<qint64> recordDayJd_{QDate::currentDate().toJulianDay()};
    std::atomic<uint64_t> picturesReceived_{0};
    std::atomic<uint64_t> picturesHanded_{0};
    std::atomic<uint64_t> picturesRepeated_{0};
};
