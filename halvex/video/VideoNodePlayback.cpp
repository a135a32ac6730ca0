// The node's recorded-video side: the day's record query, playback from a time through the
// file that covers it, 15 s steps, pause, speed, the move to the next file, the switch from
// live video and the synchronised start of a page. Everything runs on the node's queue;
// the device's answers arrive on its SDK thread and are copied before they are posted.
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoNode.h"

#include "toolkit/Timer.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace {
const char *const kTimeFormat = "yyyy-MM-dd HH:mm:ss";
std::atomic<int> g_syncWaitMs{10000};
std::atomic<bool> g_loopRunning{false};

QString boundedText(const char *text, size_t max)
{
    const void *end = std::memchr(text, 0, max);
    const size_t n = end ? static_cast<size_t>(static_cast<const char *>(end) - text) : max;
    return QString::fromUtf8(text, static_cast<int>(n));
}
} // namespace

void VideoNode::setSyncWaitMs(int ms)
{
    g_syncWaitMs = ms;
}

void VideoNode::setLoopRunning(bool running)
{
    g_loopRunning = running;
}

bool VideoNode::loopRunning()
{
    return g_loopRunning.load();
}

void VideoNode::setPlayTime(const QDateTime &time)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    playTime_ = time;
}

// --- Records ---------------------------------------------------------------------------------

QVector<RecordEntry> VideoNode::readRecordFiles(const RecordFile *files, int count)
{
    QVector<RecordEntry> out;
    if (!files || count <= 0)
        return out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        const RecordFile &f = files[i];
        RecordEntry e;
        e.start = QDateTime::fromString(boundedText(f.start, sizeof(f.start)), kTimeFormat);
        e.end = QDateTime::fromString(boundedText(f.end, sizeof(f.end)), kTimeFormat);
        e.fileName = boundedText(f.fileName, sizeof(f.fileName));
        if (!e.start.isValid() || !e.end.isValid())
            continue;
        out.push_back(e);
    }
    return out;
}

bool VideoNode::findRecordIn(const QVector<RecordEntry> &records, const QDateTime &time, RecordEntry &out)
{
    for (const RecordEntry &e : records) {
        if (e.start <= time && time <= e.end) {
            out = e;
            return true;
        }
    }
    return false;
}

bool VideoNode::findNextRecordIn(const QVector<RecordEntry> &records, const RecordEntry &current, RecordEntry &out)
{
    for (int i = 0; i < records.size(); ++i) {
        if (records[i].start == current.start && records[i].end == current.end) {
            if (i + 1 >= records.size())
                return false;
            out = records[i + 1];
            return true;
        }
    }
    return false;
}

bool VideoNode::isRecordEmpty() const
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    return records_.isEmpty();
}

void VideoNode::clearRecords()
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    records_.clear();
}

QVector<RecordEntry> VideoNode::records() const
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    return records_;
}

bool VideoNode::findRecord(const QDateTime &time, RecordEntry &out) const
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    return findRecordIn(records_, time, out);
}

bool VideoNode::findNextRecord(const RecordEntry &current, RecordEntry &out) const
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    return findNextRecordIn(records_, current, out);
}

// --- Record query ----------------------------------------------------------------------------

void VideoNode::queryRecord(const QDate &day, int timeoutMs)
{
    queryRecord_l(day, timeoutMs);
}

uint64_t VideoNode::queryRecord_l(const QDate &day, int timeoutMs)
{
    if (closing_ || noPlaybackRight_ || loopRunning())
        return 0;
    const uint64_t id = ++querySeq_;
    post([this, id, day, timeoutMs] {
        if (queryInFlight_ != 0) {
            pendingQueries_.push_back({id, day, timeoutMs});
            return;
        }
        sendRecordQuery(id, day, timeoutMs);
    });
    return id;
}

void VideoNode::sendRecordQuery(uint64_t id, const QDate &day, int timeoutMs)
{
    // A query queued before a close is not sent for a node that is going away.
    if (closing_)
        return;
    queryInFlight_ = id;
    const std::string start = day.toString("yyyy-MM-dd 00:00:00").toStdString();
    const std::string end = day.addDays(1).toString("yyyy-MM-dd 01:00:00").toStdString();
    recordDayJd_ = day.toJulianDay();
    spdlog::info("SN: {} channel: {} query record start: {} end: {}", deviceSn().toStdString(), channel(), start,
                 end);

    unsigned handle = loginHandle_;
    int ch = channel();
    std::shared_ptr<DeviceNode> link = node()->nvrChannel();
    if (link) {
        if (nvrLoginHandle_ == 0) {
            const int code = doLogin(true, false);
            if (code != 0) {
                parseRecordFiles(id, day, {}, code);
                return;
            }
        }
        handle = nvrLoginHandle_;
        ch = link->chnno() > 0 ? link->chnno() : 1;
    } else if (handle == 0) {
        // a node that has not opened anything yet (a playback window) logs in first
        const int code = ensureLogin();
        if (code != 0 || loginHandle_ == 0) {
            parseRecordFiles(id, day, {}, code != 0 ? code : 4);
            return;
        }
        handle = loginHandle_;
    }
    const std::weak_ptr<VideoNode> self = weak_from_this();
    const int code = StrevoManager::instance().queryRecord(
        handle, ch, start, end, timeoutMs, [self, id, day](const RecordFile *files, int count, int code) {
            std::shared_ptr<VideoNode> node = self.lock();
            if (!node)
                return;
            QVector<RecordEntry> entries = readRecordFiles(files, count);
            node->post([node, id, day, entries, code] { node->parseRecordFiles(id, day, entries, code); });
        });
    if (code != 0) {
        // Refused at once: no reply will come; report it as a failed answer.
        spdlog::error("SN: {} channel: {} query record refused, err: {}", deviceSn().toStdString(), channel(), code);
        parseRecordFiles(id, day, {}, code);
    }
}

void VideoNode::parseRecordFiles(uint64_t id, const QDate &day, const QVector<RecordEntry> &entries, int code)
{
    QVector<TimeRange> ranges;
    ranges.reserve(entries.size());
    for (const RecordEntry &e : entries)
        ranges.push_back({e.start, e.end});
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        records_ = entries;
        recordsDay_ = day;
    }
    reportRecord(code, ranges, day);
    if (ranges.isEmpty())
        reportError(305, VideoChildRecordQuery);

    if (syncWait_.queryId != 0 && syncWait_.queryId == id) {
        SyncWait wait = std::move(syncWait_);
        syncWait_ = SyncWait();
        if (ranges.isEmpty())
            reportError(305, VideoChildVideo);
        else
            playBack_l(wait.time, PlaybackAtTime, wait.done);
    }
    if (playWhenRecords_ != 0 && playWhenRecords_ == id) {
        playWhenRecords_ = 0;
        if (ranges.isEmpty())
            reportError(306, VideoChildVideo);
        else
            playBack_l(getPlayTime(), PlaybackAtTime, Done());
    }

    if (queryInFlight_ == id) {
        queryInFlight_ = 0;
        if (!pendingQueries_.empty()) {
            const PendingQuery next = pendingQueries_.front();
            pendingQueries_.pop_front();
            sendRecordQuery(next.id, next.day, next.timeoutMs);
        }
    }
}

void VideoNode::fastQueryRecord()
{
    if (loopRunning())
        return;
    QVector<TimeRange> ranges;
    QDate day;
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        for (const RecordEntry &e : records_)
            ranges.push_back({e.start, e.end});
        day = recordsDay_;
    }
    if (!ranges.isEmpty()) {
        reportRecord(0, ranges, day);
        return;
    }
    queryRecord_l(recordDay(), 0);
}

// --- Playback --------------------------------------------------------------------------------

void VideoNode::playBack(const QDateTime &time, Done done)
{
    spdlog::info("SN: {} playback start: {}", deviceSn().toStdString(), time.toString(kTimeFormat).toStdString());
    videoType_ = VideoTypePlayback;
    if (!sync_) {
        playBack_l(time, PlaybackAtTime, std::move(done));
        return;
    }
    // The synchronised start continues from its query's reply or from a timer; no thread
    // waits for either.
    post([this, time, done] {
        markVideoOpened();
        bool cached = false;
        {
            std::lock_guard<std::mutex> lock(recordMutex_);
            cached = recordsDay_ == time.date() && !records_.isEmpty();
        }
        if (cached) {
            playBack_l(time, PlaybackAtTime, done);
            return;
        }
        const uint64_t id = queryRecord_l(time.date(), 10000);
        if (id == 0) {
            reportError(305, VideoChildVideo);
            return;
        }
        // A later start replaces one still waiting, which ends without a report.
        syncWait_ = SyncWait();
        syncWait_.queryId = id;
        syncWait_.time = time;
        syncWait_.done = done;
        const std::weak_ptr<VideoNode> self = weak_from_this();
        syncWait_.timer = std::make_shared<toolkit::Timer>(
            g_syncWaitMs.load() / 1000.0f,
            [self, id] {
                if (std::shared_ptr<VideoNode> node = self.lock()) {
                    node->post([node, id] {
                        if (node->syncWait_.queryId != id)
                            return;
                        node->syncWait_ = SyncWait();
                        spdlog::warn("SN: {} channel: {} no records within the synchronised wait",
                                     node->deviceSn().toStdString(), node->channel());
                        node->reportError(305, VideoChildVideo);
                    });
                }
                return false;
            },
            nullptr);
    });
}

void VideoNode::playBack_l(const QDateTime &time, PlaybackStatus status, Done done)
{
    post([this, time, status, done] { openBack(time, status, done); });
}

void VideoNode::openBack(const QDateTime &time, PlaybackStatus status, const Done &done)
{
    // The steps count from the shown picture: playTime plus the position. The request is
    // the window's from now on, whatever this try meets (an absent device, a refusal).
    const QDateTime base = status == PlaybackAtTime ? time : getPlayTime();
    QDateTime at = base;
    if (status == PlaybackForward15)
        at = base.addMSecs(position_.load() + 15000);
    else if (status == PlaybackBackward15)
        at = base.addMSecs(position_.load() - 15000);
    request_.back = true;
    request_.time = at;
    request_.file = RecordEntry();
    openRequestedBack(done);
}

QDateTime VideoNode::playingAt() const
{
    if (playHandle_ == 0 || !backHandle_)
        return QDateTime();
    // The device stamps a playback's pictures with their recording time; a stamp outside
    // the open file is not one (a device that stamps otherwise): the progress counts then.
    const int64_t pts = shownPts_.load();
    const int64_t start = fileStartMs_.load();
    const int64_t end = fileEndMs_.load();
    if (pts > 0 && start > 0 && end > 0 && start - 10000 <= pts && pts <= end + 10000)
        return QDateTime::fromMSecsSinceEpoch(pts);
    return getPlayTime().addMSecs(position_.load());
}

QDateTime VideoNode::shownTime() const
{
    const QDateTime playing = playingAt();
    if (playing.isValid())
        return playing;
    return request_.time.isValid() ? request_.time : getPlayTime();
}

void VideoNode::followPage()
{
    if (!request_.back)
        return;
    PageTimeSource source;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        source = pageTimeSource_;
    }
    // The page reads its other nodes' own thread-safe state; no lock of this node is held.
    const QDateTime common = source ? source(this) : QDateTime();
    if (!common.isValid())
        return;
    // A time this camera recorded nothing at is not where it comes back: it goes on from
    // its own then.
    RecordEntry entry;
    const RecordEntry &file = request_.file;
    const bool inFile = file.start.isValid() && file.start <= common && common <= file.end;
    if (!inFile && !findRecord(common, entry))
        return;
    spdlog::debug("SN: {} channel: {} reopens at the synchronised page's time {}", deviceSn().toStdString(),
                  channel(), common.toString(kTimeFormat).toStdString());
    request_.time = common;
}

void VideoNode::openRequestedBack(const Done &done)
{
    // A stream still open (a direct call without a close first, a reopen of the node's
    // own) is closed, not leaked; its speed and pause are the window's and stay.
    closeOpenStream(true);
    // The new stream's first events follow the report below.
    OpenScope opening(*this);
    const QDateTime at = request_.time;
    setPlayTime(at);
    positionBase_ = 0;
    position_ = 0;
    shownPts_ = 0;
    int code = ensureLogin();
    if (!closing_ && code == 0) {
        if (channelInfo_.video == 0) {
            code = 8;
        } else {
            // The next file, chosen already, is not looked up again: its start is also the
            // end of the file before it.
            RecordEntry entry = request_.file;
            const bool chosen = entry.start.isValid() && entry.start <= at && at <= entry.end;
            if (!chosen && !findRecord(at, entry)) {
                // The end of a wait for the device too (logged so when there was one).
                endOpen(306, done);
                reportError(306, VideoChildVideo);
                return;
            }
            request_.file = entry;
            const int offset = static_cast<int>(entry.start.secsTo(at));
            fileStartMs_ = entry.start.toMSecsSinceEpoch();
            fileEndMs_ = entry.end.toMSecsSinceEpoch();
            code = playBackFile(entry, offset, true);
            if (code == 0) {
                // A playback paused by the operator and reopened by the node stays paused.
                if (paused_ && StrevoManager::instance().pause(playHandle_) != 0)
                    paused_ = false;
                if (statisticsEnabled_)
                    enableAVStatistics(true);
                reportPlayTime(at);
            }
        }
    }
    finishOpen(code, done);
}

int VideoNode::playBackFile(const RecordEntry &entry, int offsetSecs, bool loginIfNeeded)
{
    int code = 0;
    unsigned handle = 0;
    int ch = channel();
    std::shared_ptr<DeviceNode> link = node()->nvrChannel();
    if (link) {
        if (nvrLoginHandle_ == 0 && loginIfNeeded)
            code = doLogin(true, true);
        handle = nvrLoginHandle_;
        ch = link->chnno() > 0 ? link->chnno() : 1;
    } else {
        if (loginHandle_ == 0 && loginIfNeeded)
            code = doLogin(false, true);
        handle = loginHandle_;
    }
    if (code != 0)
        return code;
    if (handle == 0)
        return 4;
    unsigned media = 0;
    OpenScope opening(*this);
    code = StrevoManager::instance().openBack(
        handle, ch, offsetSecs, entry.fileName.toStdString(),
        entry.start.addSecs(offsetSecs).toString(kTimeFormat).toStdString(),
        entry.end.toString(kTimeFormat).toStdString(), static_cast<int>(speed_.load()), playerCallbacks_, &media,
        openTimeoutMs_);
    if (code == 0) {
        backHandle_ = true;
        playHandle_ = media;
    }
    return code;
}

void VideoNode::changeBackTime(const QDateTime &time, Done done)
{
    post([this, time, done] {
        closeOpenStream();
        paused_ = false;
        videoType_ = VideoTypePlayback;
        // The window asks for a playback now: an open still waiting for its device (the
        // live video it had) is not tried again; the day's records start this one.
        deviceWait_ = DeviceWait();
        request_.back = true;
        request_.time = time;
        request_.file = RecordEntry();
        setPlayTime(time);
        playWhenRecords_ = queryRecord_l(time.date(), 15000);
        if (done) {
            // The page tells the window "opened" now; the playback opens with the records.
            done();
            failureTold_ = false;
        }
    });
}

void VideoNode::forward15Sec()
{
    if (videoType() != VideoTypePlayback)
        return;
    closeStream();
    playBack_l(QDateTime(), PlaybackForward15, Done());
}

void VideoNode::backward15Sec()
{
    if (videoType() != VideoTypePlayback)
        return;
    closeStream();
    playBack_l(QDateTime(), PlaybackBackward15, Done());
}

void VideoNode::pause(bool on)
{
    if (videoType() != VideoTypePlayback)
        return;
    post([this, on] {
        if (playHandle_ == 0)
            return;
        const int code =
            on ? StrevoManager::instance().pause(playHandle_) : StrevoManager::instance().resume(playHandle_);
        if (code == 0)
            paused_ = on;
    });
}

void VideoNode::speed(std::function<void(float)> done)
{
    if (videoType() != VideoTypePlayback)
        return;
    post([this, done] {
        if (playHandle_ != 0) {
            const float next = speed_ >= 8.0f ? 1.0f : speed_ * 2.0f;
            speed_ = next;
            StrevoManager::instance().speed(playHandle_, next);
        }
        if (done)
            done(speed_);
    });
}

void VideoNode::onPlayBackFinish()
{
    reportSkip(0);
    post([this] {
        if (closing_)
            return;
        // The next file goes on at the speed the window shows.
        closeOpenStream(true);
        RecordEntry current;
        current.start = QDateTime::fromMSecsSinceEpoch(fileStartMs_.load());
        current.end = QDateTime::fromMSecsSinceEpoch(fileEndMs_.load());
        RecordEntry next;
        if (!findNextRecord(current, next)) {
            reportSkip(16);
            return;
        }
        fileStartMs_ = next.start.toMSecsSinceEpoch();
        fileEndMs_ = next.end.toMSecsSinceEpoch();
        // The next file is the request now: an open the device did not answer waits for
        // it and opens that file on its return, like every other open.
        request_.back = true;
        request_.time = next.start;
        request_.file = next;
        // The next file's pictures continue the position from where it starts.
        positionBase_ = getPlayTime().msecsTo(next.start);
        position_ = positionBase_.load();
        shownPts_ = 0;
        const int code = playBackFile(next, 0, false);
        // Success is not told: the window plays on.
        if (code != 0)
            finishOpen(code, Done());
    });
}
