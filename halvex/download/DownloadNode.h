// DownloadNode: one download task, one camera channel and one span becoming one MP4
// file. It logs in to the device itself, asks for the recording files that overlap the
// span, fetches them one after the other into ".hmv" pieces (file mode: the device's
// bytes, resumable at a byte offset; stream mode: one record per playback packet, the
// device paused while the backlog is large) and converts the pieces into the MP4 on a
// thread of its own (DownloadConversion.cpp).
//
// Threads: every operation that changes the task runs on its own serial queue (mode 1);
// Quorral threads deliver data, packets and link events; the writer tick and the receive
// watchdog run on event-poller threads; the conversion runs on "dl-conv"; the platform
// request of a play-URL renewal runs on a pool thread and posts its answer to the queue,
// and stop() and discard() cut it short from theirs. Bodies that
// device threads post carry the stream (or login) handle they were made for and act only
// while the task still downloads that stream.
//
// Lock order (outer to inner): tickMutex_ -> bufferMutex_ -> the piece writer's mutex;
// streamMutex_ and hookMutex_ and convMutex_ are leaves (never held while another of the
// task's locks is taken, except the hook mutex, taken with nothing else held).
#pragma once

#include "halvex/core/DispatchQueue.h"
#include "halvex/core/WeakCallback.h"
#include "halvex/download/HmvFormat.h"
#include "halvex/download/PieceWriter.h"
#include "halvex/core/TimeRange.h"
#include "halvex/platform/DeviceNode.h"
#include "include/TarvelDefine.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace toolkit {
class Timer;
}
class PlatformRequestStop;
struct NetRawPacket;
struct RecordFile;

enum DownloadStatus : int {
    DownloadWaiting = 0,
    DownloadFinished = 1,
    DownloadDownloading = 2,
    DownloadFailed = 3,
    DownloadPaused = 4,
};

enum DownloadMode : int {
    DownloadFileMode = 0,
    DownloadStreamMode = 1,
};

struct DownloadFileItem {
    QString fileName;  // the device's name
    QDateTime begin;
    QDateTime end;
    int offsetSec = 0;  // first file: seconds from its begin to the task's start
};

class DownloadNode : public std::enable_shared_from_this<DownloadNode>,
                     public DispatchQueue,
                     public DeviceNode,
                     public SupportWeakCallback {
public:
    using StoppedHook = std::function<void(const QString &taskId)>;
    using StatusHook = std::function<void(int index, int status)>;
    using ProgressHook = std::function<void(int index, int progress)>;
    using AuthHook = std::function<void(int index)>;
    // Fresh information of a device from the directory (blocking platform request): the
    // node of serial number sn (for a recorder, its channel chnno), or null. The program
    // uses DeviceManager::updateDeviceInfo; tests put their own.
    using DeviceRefresher = std::function<std::shared_ptr<DeviceNode>(const QString &sn, int chnno)>;

    DownloadNode();
    ~DownloadNode() override;

    // A task for a live node: copies it (recorder-channel link deep-copied), builds the
    // names from the span, then moves the span later by download/diffSec.
    void init(const std::shared_ptr<DeviceNode> &node, const TimeRange &range);
    // Why a saved list entry is not a task (it lacks the camera, the span or a usable MP4
    // name, or has them with other types than toJson writes); empty when it is one.
    static QString savedFormFault(const QJsonObject &object);
    // A task from the saved list: the node's saved fields, the span (saved shifted), the
    // status and progress; the names are built from the unshifted span, so they are the
    // same as when the task was created. The object is one savedFormFault accepts.
    void fromJson(const QJsonObject &object);
    QJsonObject toJson() const override;

    void start();
    // Stops the task (the quit: everything stays for the next run).
    void stop();
    // Stops the task and removes its work folder and an unfinished MP4 (the user deleted
    // it); a finished MP4 stays.
    void discard();
    void pause();
    void resume();

    QString taskId() const;
    QString fileName() const;
    QString saveDir() const;
    QString outputFilePath() const;  // saveDir + fileName
    // The conversion writes here (hidden, beside the MP4) and renames it to the MP4 once
    // complete, so no broken file ever has the MP4's name.
    QString partFilePath() const;
    QString workPrefix() const;
    int progress() const { return progress_.load(); }
    int status() const { return status_.load(); }
    int mode() const { return mode_.load(); }
    bool isFresh() const { return fresh_.load(); }
    bool isStarted() const { return started_.load(); }
    // Every file has been received: the task is in its conversion stage.
    bool allReceived() const { return allReceived_.load(); }
    QDateTime startTime() const;
    QDateTime endTime() const;
    void setIndex(int index);
    int index() const;
    // Gives the task another MP4 name (a new task whose path is taken); the task id
    // follows. Before the first start only.
    void setFileName(const QString &fileName);
    // Stream mode regardless of the span and the device (tests and benchmarks).
    void forceStreamMode() { forceStream_ = true; mode_ = DownloadStreamMode; }

    void setStoppedHook(StoppedHook hook);
    void setStatusHook(StatusHook hook);
    void setProgressHook(ProgressHook hook);
    void setAuthHook(AuthHook hook);
    void updateDevice(const std::shared_ptr<DeviceNode> &node);
    // Fails the task (logged) when it was asked to start without device information.
    void failMissingDevice();
    // A failed task that a retry could not start yet: waiting (0), so the next schedule
    // starts it.
    void setWaiting();
    // Asks for the device's credentials through the manager's hook (the task calls it when
    // the device refused its login; tests raise it directly). Any thread.
    void callAuthHook();

    static void setDeviceRefresher(DeviceRefresher refresher);

    // Quorral callbacks (device threads).
    void onRecord(unsigned loginHandle, int channel, const RecordFile *files, int count, int err);
    void onPlayback(unsigned loginHandle, unsigned streamHandle, const NetRawPacket *packet);
    void onDownloadData(unsigned streamHandle, const uint8_t *data, uint64_t size);
    void onReconneted(unsigned loginHandle);
    void onSysError(unsigned loginHandle, int err);

    // The conversion's progress share and parser (see DownloadConversion.cpp); public
    // for the tests that check the conversion's arithmetic.
    QStringList pieces() const;

private:
    struct NameParts;
    void buildNames(const QDateTime &unshiftedStart, const QDateTime &unshiftedEnd);
    void postBody(std::function<void()> body);

    // Queue bodies.
    void startBody();
    void stopBody(bool discard);
    void pauseBody();
    void resumeBody();
    // renewed: the source's play URL was just refreshed after a refusal; a refusal of it
    // is final (no further refresh).
    int login(bool renewed = false);
    bool loginOrFail();
    // Fails the task for a login that answered rc; a refused login (16) asks the user for
    // the device's credentials. One way for every login the task makes.
    void failLogin(int rc);
    bool refreshPlayUrl();
    // The platform's fresh node of the login source (blocking; any thread), or null.
    static std::shared_ptr<DeviceNode> fetchDevice(const QString &sn, int chnno);
    void applyFreshDevice(const std::shared_ptr<DeviceNode> &fresh);
    void onLinkRefused(int code);
    // The renewal after a refused play URL: its platform request runs off the queue (a
    // stop need not wait for it), its answer comes back to onRenewal.
    void startRenewal();
    void onRenewal(uint64_t gen, std::shared_ptr<DeviceNode> fresh);
    void renewedLogin();
    void waitForDevice(int rc);
    void retryRenewedLogin(uint64_t gen);
    void stopDeviceWait();
    // The stop of the task's platform requests (a fresh one after a stop); stop() and
    // discard() call it off.
    std::shared_ptr<PlatformRequestStop> platformStop();
    void cutPlatformRequests();
    void queryRecord();
    void selectFiles(unsigned loginHandle, std::vector<DownloadFileItem> files, bool ok);
    void requestFile_l(bool fromStart);
    void requestNextFile(unsigned streamHandle);
    bool waitForLink(int rc, const QString &fileName);
    void failTask(const char *why);
    void stopDownloading();
    void closeStream();
    void logout();
    void onAllReceived();
    void resetForFreshStart();
    // This task's pieces in every work folder of its device; emptied folders go (its
    // current one and the device folder too with withCurrentFolder).
    void removeWorkPieces(bool withCurrentFolder);
    void discardFiles();

    // Piece writer wrappers (log and fail as the results say).
    bool openPiece(const HmvFileHeader *header, bool truncate);
    void writePiece(const uint8_t *data, uint64_t size, bool fromDeviceThread);
    void flushPiece();
    void closePiece();
    QString piecePath(int index) const;
    int deviceChannel() const;

    // Stream buffer and writer tick.
    void bufferWrite(unsigned streamHandle, std::string record);
    void startWriterTimer();
    void stopWriterTimer();
    bool writerTick();
    void drainBuffer();

    void startRecvTimer();
    void stopRecvTimer();

    void setStatus(int status);
    void setProgress(int progress);
    void setProgressFraction(double fraction);
    void setProgressBaseForFile();

    // Conversion (DownloadConversion.cpp).
    void startProcessing();
    void stopProcessing();
    void joinConversion();
    void conversionThread();
    bool processPiece(const QString &path);
    void processFile_l(int fd, int64_t size);
    void prepareFrame(const HmvFrameHeader &header, const std::string &payload);
    void initMp4Params(int packetType);
    void resetAudio(int mp4AudioType);
    bool createEncoder(const hmv::HeaderInfo &header);
    int releaseEncoder();
    void encodeFrame(const AVRawPacket &packet);
    void failConversion(const QString &why);
    void resetConversionState();

    // ---- immutable after init/fromJson (or set on the queue before the first start)
    std::atomic<bool> fresh_{false};
    QDateTime start_;
    QDateTime end_;
    QString fileName_;
    QString saveDir_;
    QString baseName_;
    QString deviceFolder_;
    QString stampDir_;  // the work folder of this run
    std::string outputPath_;
    QString taskId_;
    int duration_ = 0;
    std::string tag_ = hmv::kTag;
    bool forceStream_ = false;
    mutable std::mutex nameMutex_;  // guards the names above against setFileName

    std::atomic<int> index_{-1};
    std::atomic<bool> started_{false};
    std::atomic<int> status_{DownloadWaiting};
    std::atomic<int> progress_{0};
    std::atomic<int> mode_{DownloadFileMode};

    std::mutex hookMutex_;
    StoppedHook stoppedHook_;
    StatusHook statusHook_;
    ProgressHook progressHook_;
    AuthHook authHook_;

    // ---- queue only (download stage)
    unsigned loginHandle_ = 0;
    std::vector<DownloadFileItem> files_;
    int fileIndex_ = 0;
    // The file whose first request set progressBase_ (-1: none yet): asking for the same
    // file again (a reconnect, a resume) keeps the progress it started from.
    int progressBaseFile_ = -1;
    QString workPrefix_;
    uint64_t fileShare_ = 0;
    bool streamStale_ = false;  // the link reconnected while paused: reopen on resume
    bool nextFilePending_ = false;  // the file ended while paused: next file on resume
    // stream mode: cumulative covered time when the current file started
    int64_t videoDurationAtFile_ = 0;
    int64_t audioDurationAtFile_ = 0;

    // ---- guarded by streamMutex_: the open stream, read by device callbacks
    std::mutex streamMutex_;
    unsigned streamHandle_ = 0;
    bool nextPosted_ = false;  // file mode: requestNextFile posted for this stream

    // ---- device data thread of the current stream (file mode), read on the queue only
    // while no stream is open
    std::atomic<uint64_t> fileSize_{0};
    std::atomic<uint64_t> fileReceived_{0};
    std::atomic<uint64_t> progressBase_{0};
    std::atomic<bool> allReceived_{false};

    // ---- stream counters: device packet thread of the current stream
    struct Tracker {
        bool started = false;
        int64_t first = 0;
        int64_t last = 0;
        int64_t prevRelative = 0;
    };
    uint64_t frames_ = 0;
    uint64_t bytes_ = 0;
    Tracker video_;
    Tracker audio_;
    Tracker videoAtFile_;  // queue: the trackers when the current file started
    Tracker audioAtFile_;
    int64_t videoDurationMs_ = 0;
    int64_t audioDurationMs_ = 0;
    int skipCount_ = 0;
    int64_t prevVideoTs_ = -1;

    // The renewal of a refused play URL (queue only): a body of an older renewal (its
    // platform answer, a retry of its login) finds another value and does nothing. A
    // stop, a failure and a fresh start move it on.
    uint64_t renewalGen_ = 0;
    // The device was away at the renewal's login: tried again every kDeviceRetryMs.
    std::shared_ptr<toolkit::Timer> deviceRetryTimer_;  // queue only
    bool deviceWaitTold_ = false;
    int deviceWaitTries_ = 0;
    std::mutex platformStopMutex_;
    std::shared_ptr<PlatformRequestStop> platformStop_;  // guarded by platformStopMutex_

    std::atomic<int64_t> lastReceive_{0};
    std::shared_ptr<toolkit::Timer> recvTimer_;    // queue only
    std::atomic<uint64_t> recvGen_{0};             // a time-out acts only for its own watchdog

    hmv::PieceWriter piece_;
    std::atomic<bool> pieceOpen_{false};

    std::mutex tickMutex_;    // a writer tick in flight; drains and closes wait for it
    std::mutex bufferMutex_;
    // guarded by bufferMutex_
    std::deque<std::string> buffer_;
    uint64_t pendingBytes_ = 0;
    bool devicePaused_ = false;
    bool userPaused_ = false;
    unsigned bufferStream_ = 0;  // stream the buffered bytes belong to
    std::shared_ptr<toolkit::Timer> writerTimer_;  // queue only
    std::atomic<bool> writerRunning_{false};

    // ---- conversion
    QStringList pieces_;
    std::mutex convMutex_;
    bool running_ = false;  // guarded by convMutex_
    std::thread thread_;    // started and joined on the queue
    std::atomic<bool> convPaused_{false};
    std::mutex convWaitMutex_;             // with convCond_: the thread's pauses and sleeps
    std::condition_variable convCond_;
    std::atomic<bool> durationReached_{false};
    std::atomic<bool> convStop_{false};
    int pieceShare_ = 0;
    // conversion thread only
    int64_t writtenVideoMs_ = 0;
    int64_t lastVideoTs_ = 0;
    int64_t firstTs_ = 0;
    bool firstSeen_ = false;
    int64_t relativeStartMs_ = 0;
    bool relativeStartSet_ = false;
    bool keySeen_ = false;
    uint64_t videoWritten_ = 0;
    bool convFailed_ = false;
    hmv::FrameParser parser_;
    unsigned mp4Handle_ = 0;
    VideoCodecParams videoParams_{};
    AudioCodecParams audioParams_{};
    bool videoParamsGiven_ = false;
    bool audioTypeFromFrame_ = false;
};
