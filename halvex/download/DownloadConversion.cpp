// The conversion stage of a download task: its pieces, read in order in chunks of at
// most 1 MiB with a 10 ms pause after each, become the task's MP4 through the codec
// library's recorder. File mode cuts the device's whole files down to the span.
//
// The thread "dl-conv" is started and joined on the task's queue (startProcessing,
// stopProcessing) or by the destructor. It owns the parser, the recorder handle and the
// cutting state; it talks to the rest of the task through atomics and the hooks.
#include "halvex/download/DownloadNode.h"

#include "include/SdkErrorCode.h"
#include "include/TarvelMp4Api.h"
#include "halvex/core/os/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {
constexpr size_t kChunk = 1 << 20;
std::string tid(const DownloadNode *t) { return t->taskId().toStdString(); }
}  // namespace

// Returns every field the conversion thread uses to its start value; startProcessing calls it
// after the earlier thread is joined and before the new one starts, so no thread reads the fields
// meanwhile.
void DownloadNode::resetConversionState()
{
    convPaused_ = false;
    durationReached_ = false;
    convStop_ = false;
    writtenVideoMs_ = 0;
    lastVideoTs_ = 0;
    firstTs_ = 0;
    firstSeen_ = false;
    relativeStartMs_ = 0;
    relativeStartSet_ = false;
    keySeen_ = false;
    videoWritten_ = 0;
    convFailed_ = false;
    parser_.reset(-1);
    videoParams_ = VideoCodecParams{};
    audioParams_ = AudioCodecParams{};
    videoParamsGiven_ = false;
    audioTypeFromFrame_ = false;
}

void DownloadNode::startProcessing()
{
    {
        std::lock_guard<std::mutex> lock(convMutex_);
        // Checking and setting running_ under convMutex_ makes a second call during a run return
        // without starting a second thread.
        if (running_)
            return;
        running_ = true;
    }
    joinConversion();  // a thread of an earlier, ended run
    resetConversionState();
    const int n = pieces_.size();
    // Each piece gets an equal share of what is left below 99, e.g. progress 10 with 3 pieces
    // gives 29 per piece; integer division drops the remainder, and 100 is set only once the MP4
    // is complete.
    pieceShare_ = n > 0 ? (99 - progress_.load()) / n : 0;
    thread_ = std::thread([this] { conversionThread(); });
    spdlog::info("Download task: {} start processing", tid(this));
}

void DownloadNode::stopProcessing()
{
    bool wasRunning;
    {
        std::lock_guard<std::mutex> lock(convMutex_);
        wasRunning = running_;
        running_ = false;
    }
    // convStop_ is set before the notify so the waits in processFile_l see it in their predicates
    // and return; the join then waits until the thread has removed its partial file.
    convStop_ = true;
    convCond_.notify_all();
    joinConversion();
    if (wasRunning)
        spdlog::info("Download task: {} stop processing", tid(this));
}

void DownloadNode::joinConversion()
{
    if (thread_.joinable())
        thread_.join();
}

void DownloadNode::conversionThread()
{
    pthread_setname_np(pthread_self(), "dl-conv");
    bool complete = false;
    // Pieces go into the one MP4 in order; the loop ends early on a failed piece, on stop, or once
    // encodeFrame marks the span's end.
    for (int i = 0; i < pieces_.size(); ++i) {
        spdlog::info("Download task: {} process file: {}", tid(this), pieces_[i].toStdString());
        if (!processPiece(pieces_[i]) || convStop_.load())
            break;
        // The conversion is complete when the span is reached in file mode or when the last piece
        // has been processed without failure.
        if (durationReached_.load() || i == pieces_.size() - 1) {
            spdlog::info("Download task: {} all files process finished", tid(this));
            complete = true;
            break;
        }
    }
    const int released = releaseEncoder();
    // With no pieces, complete stays false and none of the branches below touches the file or the
    // status.
    const QString part = partFilePath();
    if (convStop_.load()) {
        // A stopped conversion is not finished: its partial file goes.
        QFile::remove(part);
    } else if (convFailed_) {
        // failConversion has already set DownloadFailed, so only the partial file is removed.
        QFile::remove(part);
    } else if (complete && videoWritten_ == 0) {
        // Ending with no video frame accepted by the recorder counts as failure, even when nothing
        // else reported an error.
        spdlog::error("Download task: {} no video frame was written", tid(this));
        QFile::remove(part);
        setStatus(DownloadFailed);
    } else if (complete && released != SDK_OK) {
        spdlog::error("Download task: {} writing the mp4 file failed, err: {}", tid(this), released);
        QFile::remove(part);
        setStatus(DownloadFailed);
    } else if (complete && ::rename(QFile::encodeName(part).constData(),
                                    QFile::encodeName(outputFilePath()).constData()) != 0) {
        // Complete on disk: only now does the file take the MP4's name (replacing one of
        // the same name in one step).
        spdlog::error("Download task: {} rename {} failed: {}", tid(this), part.toStdString(), std::strerror(errno));
        QFile::remove(part);
        setStatus(DownloadFailed);
    } else if (complete) {
        // Progress first: whoever reacts to "finished" (saving the list) reads 100.
        setProgress(100);
        setStatus(DownloadFinished);
    }
    {
        std::lock_guard<std::mutex> lock(convMutex_);
        running_ = false;  // a failed conversion can run again (retry)
    }
    spdlog::info("Download task: {} exit processing", tid(this));
}

void DownloadNode::failConversion(const QString &why)
{
    spdlog::error("Download task: {} {}", tid(this), why.toStdString());
    // convFailed_ makes processPiece return false and keepGoing stop the parser, and it tells
    // conversionThread that the status is already set.
    convFailed_ = true;
    setStatus(DownloadFailed);
}

bool DownloadNode::processPiece(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failConversion(QStringLiteral("file: %1 open failed").arg(path));
        return false;
    }
    uint8_t header[hmv::kFileHeaderSize] = {};
    size_t got = 0;
    // The header is read up to its full size; a shorter file leaves got below kFileHeaderSize, and
    // headerAccepted judges the partial header.
    while (got < sizeof(header)) {
        const ssize_t n = ::read(fd, header + got, sizeof(header) - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) {
        ::close(fd);
        failConversion(QStringLiteral("file: %1 size too small").arg(path));
        return false;
    }
    if (!hmv::headerAccepted(header, got, tag_)) {
        ::close(fd);
        failConversion(QStringLiteral("file: %1 read hmv header failed").arg(path));
        return false;
    }
    const hmv::HeaderInfo info = hmv::readHeader(header, got);
    // Only the first piece creates the recorder; later pieces reuse the handle, and their header's
    // picture size and audio values are not applied.
    if (!createEncoder(info)) {
        ::close(fd);
        return false;
    }
    // In file mode the span's offset from the first piece's start is fixed once. For example, a
    // span starting 30 s after the header's start gives 30000 ms, and encodeFrame skips frames
    // less than that past the first timestamp.
    if (mode_.load() == DownloadFileMode && !relativeStartSet_) {
        relativeStartSet_ = true;
        relativeStartMs_ = startTime().toMSecsSinceEpoch() - info.startMs;
        spdlog::info("Download task: {} stream mode start relative ts: {}", tid(this), relativeStartMs_);
    }
    // Reading stops at the piece's size on disk or at the first read that returns nothing.
    const int64_t size = static_cast<int64_t>(QFileInfo(path).size());
    processFile_l(fd, size);
    ::close(fd);
    return !convFailed_;
}

void DownloadNode::processFile_l(int fd, int64_t size)
{
    // base is the progress at the start of this piece, and this piece's share is added to it.
    const int base = progress_.load();
    std::vector<uint8_t> buf(kChunk);
    // The parser is given the length of the data after the header, or 0 for a file no longer than
    // the header.
    parser_.reset(size > static_cast<int64_t>(hmv::kFileHeaderSize) ? size - static_cast<int64_t>(hmv::kFileHeaderSize) : 0);
    int64_t pos = static_cast<int64_t>(hmv::kFileHeaderSize);
    if (::lseek(fd, pos, SEEK_SET) < 0)
        return;
    const auto onFrame = [this](const HmvFrameHeader &h, const std::string &payload) { prepareFrame(h, payload); };
    // keepGoing lets the parser stop inside a chunk once the task is stopped, the span is reached
    // or a frame has failed.
    const auto keepGoing = [this] { return !convStop_.load() && !durationReached_.load() && !convFailed_; };
    while (pos < size && !convStop_.load()) {
        // While paused, the thread waits in steps of at most 1 s and rechecks, waking early on
        // resume or stop.
        if (convPaused_.load()) {
            std::unique_lock<std::mutex> lock(convWaitMutex_);
            convCond_.wait_for(lock, std::chrono::seconds(1), [this] { return !convPaused_.load() || convStop_.load(); });
            continue;
        }
        const size_t want = static_cast<size_t>(std::min<int64_t>(size - pos, static_cast<int64_t>(kChunk)));
        const ssize_t n = ::read(fd, buf.data(), want);
        if (n <= 0)
            break;
        // After a bad record size the parser cannot find the next frame, so the rest of the piece
        // is not read.
        if (parser_.parseFrames(buf.data(), static_cast<size_t>(n), onFrame, keepGoing) == hmv::FrameParser::Status::BadSize) {
            spdlog::warn("Download task: {} bad record size: {} with {} bytes left, the rest of the piece is skipped",
                         tid(this), parser_.badSize(), parser_.badRemaining());
            break;
        }
        if (durationReached_.load() || convFailed_)
            break;
        // pos counts bytes from the file start, header included, so progress reaches base plus
        // pieceShare_ at the piece's end; e.g. base 10, share 29 and half the file read give 24.
        pos += n;
        const int p = static_cast<int>(static_cast<float>(pos) / static_cast<float>(size) * static_cast<float>(pieceShare_) +
                                       static_cast<float>(base));
        // Progress set here stays at or below 99, and only a changed value is set.
        if (p <= 99 && p != progress_.load())
            setProgress(p);
        std::unique_lock<std::mutex> lock(convWaitMutex_);
        // The pause of up to 10 ms after each chunk is cut short only by stop; pausing is checked
        // on the next pass.
        convCond_.wait_for(lock, std::chrono::milliseconds(10), [this] { return convStop_.load(); });
    }
}

void DownloadNode::prepareFrame(const HmvFrameHeader &header, const std::string &payload)
{
    const hmv::RecordAction a = hmv::prepareRecord(header, payload);
    if (a.kind == hmv::RecordAction::Drop) {
        // A Drop with reason "short" is an audio change packet smaller than HmvAudioFormat; every
        // other Drop is logged as out-of-range channels or sample rate.
        if (a.reason == "short")
            spdlog::error("Invalid audio change packet size: {} < {}", payload.size(), sizeof(HmvAudioFormat));
        else
            spdlog::warn("Download task: {} audio change out of range, channels: {} sample: {}", tid(this), a.channels,
                         a.sampleRate);
        return;
    }
    if (a.kind == hmv::RecordAction::AudioChange) {
        // An audio change updates channels and sample rate and resets the recorder's audio
        // parameters; it writes no packet.
        spdlog::info("Read audio change packet. Channels: {} Sample: {} Encoding: {}", a.channels, a.sampleRate, a.encoding);
        audioParams_.channels = a.channels;
        audioParams_.sampleRate = a.sampleRate;
        resetAudio(a.mp4AudioType);
        return;
    }
    AVRawPacket packet{};
    packet.frameType = a.packetType;
    packet.dts = static_cast<uint64_t>(header.timestampMs);
    // Every packet uses the frame's millisecond timestamp as both dts and pts.
    packet.pts = packet.dts;
    packet.size = payload.size();
    // The packet's data points into payload; const_cast only matches the recorder's field type.
    packet.data = reinterpret_cast<uint8_t *>(const_cast<char *>(payload.data()));
    // Codec parameters reach the recorder before the first frame is encoded.
    initMp4Params(a.packetType);
    encodeFrame(packet);
}

void DownloadNode::initMp4Params(int packetType)
{
    // Video and audio parameters are given together at the first video packet; audio packets
    // before it only set the audio type.
    if (hmv::isVideoPacketType(packetType)) {
        if (videoParamsGiven_)
            return;
        videoParamsGiven_ = true;
        audioParams_.codecType = 12;
        videoParams_.codecType = packetType == 32 || packetType == 33 ? 3 : 2;
        TARVEL_Mp4InitVideoParams(mp4Handle_, &videoParams_);
        TARVEL_Mp4InitAudioParams(mp4Handle_, &audioParams_);
        return;
    }
    // The first audio packet sets the audio codec type once; later changes come only through audio
    // change packets.
    if (!audioTypeFromFrame_) {
        audioTypeFromFrame_ = true;
        resetAudio(hmv::packetTypeToMp4AudioType(packetType));
    }
}

void DownloadNode::resetAudio(int mp4AudioType)
{
    audioParams_.codecType = mp4AudioType;
    TARVEL_Mp4ResetAudioParams(mp4Handle_, &audioParams_);
    spdlog::info("Download task: {} reset audio params. Sample: {} Channels: {} Type: {}", tid(this),
                 audioParams_.sampleRate, audioParams_.channels, audioParams_.codecType);
}

bool DownloadNode::createEncoder(const hmv::HeaderInfo &header)
{
    // Only the first call creates the recorder; later calls keep the parameters already given.
    if (mp4Handle_)
        return true;
    // The video codec type starts at 0 and is set by initMp4Params at the first video packet.
    videoParams_ = VideoCodecParams{0, header.width, header.height, header.fps, 0, 0};
    audioParams_ = AudioCodecParams{header.mp4AudioType, header.sampleRate, header.channels};
    // The folder and the file are owner-only before the recorder writes a byte; the
    // recorder opens the file as it is (truncating it), so its mode stays.
    const QString part = partFilePath();
    // Any part file left from an earlier run is removed first, because createPrivateFile fails on
    // an existing file.
    QFile::remove(part);
    if (!os::makePrivatePath(saveDir()) || !os::createPrivateFile(part, QByteArray())) {
        failConversion(QStringLiteral("create file: %1 failed").arg(part));
        return false;
    }
    const std::string path = QFile::encodeName(part).toStdString();
    const int rc = TARVEL_Mp4CreateEncoder(path.c_str(), &mp4Handle_);
    if (rc != 0) {
        // The handle is cleared on failure, so releaseEncoder does nothing for it.
        mp4Handle_ = 0;
        failConversion(QStringLiteral("create mp4 encoder failed, err: %1").arg(rc));
        return false;
    }
    return true;
}

int DownloadNode::releaseEncoder()
{
    if (!mp4Handle_)
        return SDK_OK;
    // The handle is cleared whatever the result, so a second release does nothing;
    // conversionThread uses the result to judge the MP4.
    const int rc = TARVEL_Mp4ReleaseEncoder(mp4Handle_);
    mp4Handle_ = 0;
    return rc;
}

void DownloadNode::encodeFrame(const AVRawPacket &packet)
{
    const int type = packet.frameType;
    const bool video = hmv::isVideoPacketType(type);
    const int64_t ts = static_cast<int64_t>(packet.dts);
    // Only file mode cuts frames to the span; other modes write every frame they get.
    if (mode_.load() == DownloadFileMode) {
        if (!firstSeen_) {
            firstSeen_ = true;
            // firstTs_ is the first frame of the whole conversion, not of each piece; only
            // resetConversionState clears firstSeen_.
            firstTs_ = ts;
        }
        // For example, firstTs_ 5000 and relativeStartMs_ 30000 drop every frame stamped below
        // 35000.
        if (ts - firstTs_ < relativeStartMs_)
            return;  // before the span
        // Any frame older than the last video frame written is dropped, audio included.
        if (ts < lastVideoTs_)
            return;
        // Nothing is written until a key packet arrives; after that, every later packet passes
        // this test.
        if (!keySeen_) {
            if (!hmv::isKeyPacketType(type))
                return;
            keySeen_ = true;
        }
        if (video) {
            // Video time adds up the gaps between video frames that pass the cut, and the first
            // adds nothing; e.g. frames at 35000, 35040 and 35080 give 80 ms.
            if (lastVideoTs_ > 0)
                writtenVideoMs_ += ts - lastVideoTs_;
            lastVideoTs_ = ts;
        }
    }
    const int rc = TARVEL_Mp4Encode(mp4Handle_, &packet);
    // Only frames the recorder accepted count in videoWritten_, which conversionThread needs above
    // zero for success.
    if (video && rc == SDK_OK)
        ++videoWritten_;
    // The picture that reaches the span's end is the last one written.
    if (video && mode_.load() == DownloadFileMode && writtenVideoMs_ >= static_cast<int64_t>(duration_) * 1000)
        durationReached_ = true;
}
