// The receiving side of a download task: the link's events, the device's data (file
// mode) and packets (stream mode), the piece writer, the stream buffer with its writer
// tick, and the receive watchdog. Device callbacks and timer ticks run here on their own
// threads; everything that changes the task is posted to its queue.
#include "halvex/download/DownloadNode.h"

#include "halvex/core/System.h"
#include "halvex/core/os/PrivateFile.h"
#include "include/quorral.h"
#include "toolkit/Clock.h"
#include "toolkit/Timer.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/spdlog.h>

#include <cstring>

namespace {
int64_t nowMs() { return static_cast<int64_t>(toolkit::Clock::current()->steadyMs()); }
std::string tid(const DownloadNode *t) { return t->taskId().toStdString(); }
}  // namespace

// ------------------------------------------------------------------ link events

// The link says once per outage that the device is away (101) and keeps retrying it
// until it answers: the task stays downloading and waits for `reconnected`, which asks
// for the current file again; the receive watchdog bounds that wait. Any other report
// ends the retries (a refusal of the URL, the key or the login, 13-16): the login is
// dead, and the task renews a refused play URL or fails, a refused login (16) as at any
// other login (onLinkRefused).
void DownloadNode::onSysError(unsigned loginHandle, int err)
{
    spdlog::info("Download task: {} connection got a error: {}", tid(this), err);
    if (err == SDK_ERR_NET_DISCONNECTED) {
        spdlog::warn("Download task: {} device away, waiting for the link", tid(this));
        return;
    }
    postBody([this, loginHandle, err] {
        if (loginHandle != 0 && loginHandle == loginHandle_ && !allReceived_.load())
            onLinkRefused(err);
    });
}

void DownloadNode::onReconneted(unsigned loginHandle)
{
    spdlog::info("Download task: {} reconnected", tid(this));
    postBody([this, loginHandle] {
        if (loginHandle == 0 || loginHandle != loginHandle_ || allReceived_.load() || files_.empty())
            return;
        if (status_.load() != DownloadDownloading) {
            streamStale_ = true;  // reopened on resume
            return;
        }
        // File mode goes on from the bytes already received; stream mode writes the
        // file's piece again from its start.
        requestFile_l(mode_.load() == DownloadStreamMode);
    });
}

// ------------------------------------------------------------------ device data

void DownloadNode::onDownloadData(unsigned streamHandle, const uint8_t *data, uint64_t size)
{
    lastReceive_ = nowMs();
    if (allReceived_.load() || !data || size == 0)
        return;
    uint64_t fileSize;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        if (streamHandle != streamHandle_ || nextPosted_)
            return;
        fileSize = fileSize_.load();
    }
    // Bytes past the announced size are not the file's: dropped.
    const uint64_t received = fileReceived_.load();
    const uint64_t take = fileSize > received ? std::min(size, fileSize - received) : 0;
    if (take == 0)
        return;
    writePiece(data, take, true);
    const uint64_t now = received + take;
    fileReceived_ = now;
    if (fileSize > 0 && pieceOpen_.load()) {
        setProgressFraction(static_cast<double>(now) / static_cast<double>(fileSize));
        if (now >= fileSize) {
            std::lock_guard<std::mutex> lock(streamMutex_);
            if (!nextPosted_ && streamHandle == streamHandle_) {
                nextPosted_ = true;
                postBody([this, streamHandle] { requestNextFile(streamHandle); });
            }
        }
    }
}

void DownloadNode::onPlayback(unsigned, unsigned streamHandle, const NetRawPacket *packet)
{
    lastReceive_ = nowMs();
    if (allReceived_.load())
        return;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        if (streamHandle != streamHandle_)
            return;
    }
    if (!packet) {
        postBody([this, streamHandle] { requestNextFile(streamHandle); });
        return;
    }
    const int type = static_cast<int>(packet->frameType);
    const int64_t ts = static_cast<int64_t>(packet->time);
    const bool video = hmv::isVideoPacketType(type);
    const bool countedAudio = type == 5 || type == 7 || type == 11 || type == 12;
    if (video && prevVideoTs_ >= 0) {
        const int64_t diff = ts - prevVideoTs_;
        if (diff < 0)
            spdlog::warn("Download task: {} timestamp rollback detected, last_ts: {} current_ts: {} diff: {}", tid(this),
                         prevVideoTs_, ts, diff);
        if (diff > static_cast<int64_t>(System::instance().downloadSkipSec()) * 1000) {
            ++skipCount_;
            spdlog::warn("Download task: {} timestamp skip detected, last_ts: {} current_ts: {} diff: {} skip_count: {}",
                         tid(this), prevVideoTs_, ts, diff, skipCount_);
            if (skipCount_ > System::instance().downloadSkipDetectTimes()) {
                spdlog::error("Download task: {} too many timestamp skips, marking as failed", tid(this));
                postBody([this, streamHandle] {
                    {
                        std::lock_guard<std::mutex> lock(streamMutex_);
                        if (streamHandle != streamHandle_)
                            return;
                    }
                    failTask("timestamp skips");
                });
                prevVideoTs_ = ts;
                return;
            }
        }
    }
    auto track = [](Tracker &t, int64_t ts, int64_t &duration) {
        if (!t.started) {
            t.started = true;
            t.first = ts;
            t.prevRelative = 0;
        }
        t.last = ts;
        const int64_t relative = ts - t.first;
        duration += relative - t.prevRelative;
        t.prevRelative = relative;
    };
    if (video) {
        prevVideoTs_ = ts;
        track(video_, ts, videoDurationMs_);
    } else if (countedAudio) {
        track(audio_, ts, audioDurationMs_);
    }
    if (video)
        ++frames_;
    const uint64_t size = packet->data ? packet->size : 0;
    if (size > static_cast<uint64_t>(hmv::kMaxPayload))
        return;  // not a packet any piece could hold
    std::string rec(hmv::kFrameHeaderSize + size, '\0');
    const HmvFrameHeader h{hmv::packetTypeToHmvFrameType(type), ts, static_cast<int32_t>(size)};
    std::memcpy(&rec[0], &h, sizeof(h));
    if (size)
        std::memcpy(&rec[hmv::kFrameHeaderSize], packet->data, size);
    bufferWrite(streamHandle, std::move(rec));
    bytes_ += size + hmv::kFrameHeaderSize;
    const int64_t current = std::max(videoDurationMs_, audioDurationMs_);
    const int64_t total = static_cast<int64_t>(duration_) * 1000;
    if (video && current < total)
        setProgressFraction(total > 0 ? static_cast<double>(current) / static_cast<double>(total) : 1.0);
    if (current >= total) {
        // This packet reaches the span's end: it is the last one written.
        spdlog::info("Download task: {} recv completed, video_duration: {}ms audio_duration: {}ms current: {}/{}ms "
                     "frames: {} bytes: {}",
                     tid(this), videoDurationMs_, audioDurationMs_, current, total, frames_, bytes_);
        allReceived_ = true;
        postBody([this, streamHandle] {
            {
                std::lock_guard<std::mutex> lock(streamMutex_);
                if (streamHandle != streamHandle_)
                    return;
            }
            if (started_.load())
                onAllReceived();
        });
    }
}

// ------------------------------------------------------------------ piece writer

bool DownloadNode::openPiece(const HmvFileHeader *header, bool truncate)
{
    const QString path = piecePath(fileIndex_);
    // The work folder (owner-only) is made by the first piece; without an account folder
    // there is nowhere to write.
    const bool ok = QDir::isAbsolutePath(path) && os::makePrivatePath(QFileInfo(path).path()) &&
                    piece_.open(QFile::encodeName(path).toStdString(), truncate, header);
    if (!ok) {
        spdlog::error("Download task: {} create file: {} failed", tid(this), path.toStdString());
        pieceOpen_ = false;
        failTask("piece");
        return false;
    }
    pieceOpen_ = true;
    return true;
}

void DownloadNode::writePiece(const uint8_t *data, uint64_t size, bool fromDeviceThread)
{
    if (!pieceOpen_.load())
        return;
    if (!piece_.isOpen()) {
        spdlog::warn("Download task: {} write data size: {} but file is not opened", tid(this), size);
        return;
    }
    const hmv::PieceWriter::Result r = piece_.write(data, size);
    if (r.ok)
        return;
    spdlog::error("Download task: {} write data failed, expected: {} actual: {}", tid(this), r.expected, r.actual);
    pieceOpen_ = false;
    // Failing closes the piece, which takes the writer's lock (and from a writer tick,
    // waits for the tick): done on the queue.
    (void)fromDeviceThread;
    postBody([this] {
        if (status_.load() == DownloadDownloading)
            failTask("write");
    });
}

void DownloadNode::flushPiece()
{
    const hmv::PieceWriter::Result r = piece_.flush();
    if (!r.ok) {
        spdlog::error("Download task: {} flush buffer failed, expected: {} actual: {}", tid(this), r.expected, r.actual);
        pieceOpen_ = false;
        if (status_.load() == DownloadDownloading)
            failTask("flush");
    }
    if (r.flushed)
        qDebug() << "Download task:" << taskId() << "flush buffer, size:" << r.flushed;
}

void DownloadNode::closePiece()
{
    const bool wasOpen = piece_.isOpen();
    const hmv::PieceWriter::Result r = piece_.close();
    pieceOpen_ = false;
    if (!wasOpen)
        return;
    if (!r.ok) {
        // A piece that lost bytes cannot be converted: the download fails.
        spdlog::error("Download task: {} flush buffer failed on close, expected: {} actual: {}", tid(this), r.expected,
                      r.actual);
        if (status_.load() == DownloadDownloading) {
            stopRecvTimer();
            setStatus(DownloadFailed);
            // The stream and the login go too, after the body that closed the piece.
            postBody([this] {
                stopWriterTimer();
                closeStream();
                logout();
            });
        }
    } else if (r.flushed) {
        qDebug() << "Download task:" << taskId() << "flush buffer on close, size:" << r.flushed;
    }
}

// ------------------------------------------------------------------ stream buffer

void DownloadNode::bufferWrite(unsigned streamHandle, std::string record)
{
    std::lock_guard<std::mutex> lock(bufferMutex_);
    if (streamHandle != bufferStream_)
        return;
    if (!devicePaused_ && pendingBytes_ >= static_cast<uint64_t>(System::instance().downloadBufferMaxSize())) {
        QUORRAL_Pause(streamHandle, true);
        devicePaused_ = true;
        spdlog::info("Download task: {} buffer full, pause device, size: {} MB", tid(this), pendingBytes_ / 1048576);
    }
    pendingBytes_ += record.size();
    buffer_.push_back(std::move(record));
}

void DownloadNode::startWriterTimer()
{
    if (writerTimer_)
        return;
    writerRunning_ = true;
    std::weak_ptr<DownloadNode> weak = weak_from_this();
    writerTimer_ = std::make_shared<toolkit::Timer>(
        0.02f,
        [weak] {
            std::shared_ptr<DownloadNode> self = weak.lock();
            return self && self->writerTick();
        },
        nullptr);
}

void DownloadNode::stopWriterTimer()
{
    writerRunning_ = false;
    // Waits for a tick in flight, so nothing is written after this returns.
    std::lock_guard<std::mutex> lock(tickMutex_);
    writerTimer_.reset();
}

bool DownloadNode::writerTick()
{
    std::lock_guard<std::mutex> tick(tickMutex_);
    if (!writerRunning_.load())
        return false;
    std::deque<std::string> taken;
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        const uint64_t noted = pendingBytes_;
        taken.swap(buffer_);
        pendingBytes_ = 0;
        if (devicePaused_ && !userPaused_ &&
            noted < static_cast<uint64_t>(System::instance().downloadBufferResumeThreshold())) {
            QUORRAL_Pause(bufferStream_, false);
            devicePaused_ = false;
            spdlog::info("Download task: {} buffer drained, resume device, size: {} MB", tid(this), noted / 1048576);
        }
    }
    for (const std::string &b : taken)
        writePiece(reinterpret_cast<const uint8_t *>(b.data()), b.size(), false);
    return writerRunning_.load();
}

void DownloadNode::drainBuffer()
{
    std::lock_guard<std::mutex> tick(tickMutex_);
    std::deque<std::string> taken;
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        taken.swap(buffer_);
        pendingBytes_ = 0;
    }
    for (const std::string &b : taken)
        writePiece(reinterpret_cast<const uint8_t *>(b.data()), b.size(), false);
}

// ------------------------------------------------------------------ receive watchdog

void DownloadNode::startRecvTimer()
{
    lastReceive_ = nowMs();
    const int timeoutSec = std::max(1, System::instance().downloadTimeout());
    const uint64_t gen = ++recvGen_;
    std::weak_ptr<DownloadNode> weak = weak_from_this();
    recvTimer_ = std::make_shared<toolkit::Timer>(
        static_cast<float>(timeoutSec),
        [weak, timeoutSec, gen] {
            std::shared_ptr<DownloadNode> self = weak.lock();
            if (!self)
                return false;
            if (nowMs() - self->lastReceive_.load() < static_cast<int64_t>(timeoutSec) * 1000)
                return true;
            self->postBody([t = self.get(), gen] {
                if (gen != t->recvGen_.load() || t->status_.load() != DownloadDownloading || t->allReceived_.load())
                    return;
                spdlog::info("Download task: {} timeout", tid(t));
                t->failTask("timeout");
            });
            return false;
        },
        nullptr);
}

void DownloadNode::stopRecvTimer()
{
    ++recvGen_;
    recvTimer_.reset();
}
