// Record query, playback with pause, speed and resume, and both download modes against
// the device simulator. The test fixture records 8-second files, so whole files are short.
#include "tests/quorral/QuorralTestUtil.h"
#include "tests/TimingClaims.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

struct RecordReply {
    std::mutex mutex;
    std::condition_variable cv;
    int replies = 0;
    int code = -1;
    std::vector<RecordFile> files;
    // Invoked by the query once per answer: it counts the answers, keeps only the last answer's
    // code and replaces the file list with that answer's n entries.
    static void cb(int code, unsigned, int, const RecordFile *f, int n, void *user)
    {
        auto *self = static_cast<RecordReply *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->replies;
        self->code = code;
        self->files.assign(f, f + n);
        self->cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false if no answer arrives within 10 s; the predicate guards against spurious
        // wake-ups and against an answer that arrives before the wait starts.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies > 0; });
    }
};

std::string today(const char *hms)
{
    // The date comes from the local clock, so the query window is today's calendar day in local
    // time, for example today("00:00:08") gives the current local date followed by " 00:00:08".
    const time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return std::string(buf) + " " + hms;
}

class QuorralRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.started);
        // A fatal assert here ends the test before its body, so every test may assume a live login
        // in `login`.
        ASSERT_EQ(env.login(env.url("QTEST1"), &login), 0);
    }
    void TearDown() override { QUORRAL_Logout(login); }

    RecordFile firstFile(const char *from, const char *to)
    {
        QuorralRecordQuery q{};
        q.channel = 1;
        q.fileType = 7;
        q.reserved = 1;
        // The query was zero-initialised, so copying at most size-1 characters always leaves a
        // terminating zero.
        std::strncpy(q.start, today(from).c_str(), sizeof(q.start) - 1);
        std::strncpy(q.end, today(to).c_str(), sizeof(q.end) - 1);
        q.timeoutMs = 30000;
        RecordReply reply;
        EXPECT_EQ(QUORRAL_QueryRecord(login, &q, 0, &RecordReply::cb, &reply), 0);
        EXPECT_TRUE(reply.wait());
        EXPECT_FALSE(reply.files.empty());
        // On an empty answer the caller gets a zeroed file, so its name and times copy as zeros
        // while the EXPECT above has already marked the test failed.
        return reply.files.empty() ? RecordFile{} : reply.files.front();
    }

    QuorralEnv env;
    unsigned login = 0;
};

TEST_F(QuorralRecord, QueryRepliesOncePerRequestWithFilesInOrder)
{
    struct Case {
        const char *name;
        int channel;
        std::string from;
        std::string to;
        int code;
        int minFiles;
        int maxFiles;
    } cases[] = {
        {"first half minute", 1, today("00:00:00"), today("00:00:59"), 0, 4, 4},  // 0-8-16-24-30, then a gap
        {"inside the gap", 1, today("00:00:40"), today("00:00:50"), 0, 0, 0},
        {"a whole day", 1, today("00:00:00"), today("23:59:59"), 0, 4000, 4096},
        {"unknown channel", 9, today("00:00:00"), today("01:00:00"), 515, 0, 0},
        {"reversed window", 1, today("02:00:00"), today("01:00:00"), 503, 0, 0},
    };
    // Each case sends its own query with a fresh RecordReply, so answers cannot leak from one case
    // into the next.
    for (const auto &c : cases) {
        QuorralRecordQuery q{};
        q.channel = c.channel;
        q.fileType = 7;
        q.reserved = 1;
        std::strncpy(q.start, c.from.c_str(), sizeof(q.start) - 1);
        std::strncpy(q.end, c.to.c_str(), sizeof(q.end) - 1);
        q.timeoutMs = 30000;
        RecordReply reply;
        ASSERT_EQ(QUORRAL_QueryRecord(login, &q, 0, &RecordReply::cb, &reply), 0) << c.name;
        ASSERT_TRUE(reply.wait()) << c.name;
        // A second answer would arrive right behind the first; give it a moment.
        std::unique_lock<std::mutex> lock(reply.mutex);
        // The lock stays held through the checks below, so a late second answer cannot change
        // replies, code or files while they are compared.
        reply.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return reply.replies > 1; });
        EXPECT_EQ(reply.replies, 1) << c.name;
        EXPECT_EQ(reply.code, c.code) << c.name;
        EXPECT_GE(static_cast<int>(reply.files.size()), c.minFiles) << c.name;
        EXPECT_LE(static_cast<int>(reply.files.size()), c.maxFiles) << c.name;
        // The times are fixed-width "YYYY-MM-DD hh:mm:ss" strings, so strcmp orders them
        // chronologically; each file must end no later than the next one starts.
        for (size_t i = 1; i < reply.files.size(); ++i)
            EXPECT_LE(std::strcmp(reply.files[i - 1].end, reply.files[i].start), 0) << c.name;
    }
}

TEST_F(QuorralRecord, PlaybackPausesResumesChangesSpeedAndEndsWithOneNullPacket)
{
    const RecordFile f = firstFile("00:00:00", "00:00:10");
    Collector col;
    QuorralPlaybackRequest req{};
    std::memcpy(req.fileName, f.fileName, sizeof(f.fileName));
    req.channel = 1;
    req.offsetSec = 4;  // the last 4 s of the 8-second file
    std::memcpy(req.start, f.start, sizeof(f.start));
    std::memcpy(req.end, f.end, sizeof(f.end));
    req.speed = 1;
    req.timeoutMs = 5000;
    QuorralPlaybackResult res{};
    unsigned h = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(QUORRAL_OpenPlayback(login, &req, &res, &h, &Collector::data, &col), 0);
    // Unary plus promotes narrow integer fields to int, so gtest prints a mismatch as a number
    // rather than a character.
    EXPECT_EQ(+res.videoCodec, 1);
    EXPECT_EQ(+res.fps, 25);
    EXPECT_EQ(+res.width, 320);
    EXPECT_EQ(+res.audioCodec, 5);
    EXPECT_EQ(+res.audioChannels, 1);
    EXPECT_EQ(+res.sampleRate, 8000);
    ASSERT_TRUE(col.waitFor([&] { return col.packets.size() >= 10; }, 5000));
    // Pause from inside a callback, as a player does.
    ASSERT_EQ(QUORRAL_Pause(h, true), 0);
    // waitFor returns false when its time runs out; with a predicate that is never true, this is a
    // plain 300 ms wait for packets already in flight before the pause.
    ASSERT_FALSE(col.waitFor([] { return false; }, 300));
    const size_t atPause = col.count();
    col.waitFor([] { return false; }, 500);
    EXPECT_EQ(col.count(), atPause) << "nothing is sent while paused";
    ASSERT_EQ(QUORRAL_Speed(h, 1, 4.0f), 0);
    ASSERT_EQ(QUORRAL_Pause(h, false), 0);
    // The packet flagged `end` is the null packet that closes playback, so its arrival means the
    // whole remaining file was delivered.
    ASSERT_TRUE(col.waitFor([&] { return !col.packets.empty() && col.packets.back().end; }, 10000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A timing claim: under the checkers a loaded machine may not reach 4x (the packets'
    // order and the whole file are checked below in every build).
    if (halvextest::kTimingChecked) {
        // The clock started at open, so the 4 s of media at 1x plus the 0.8 s of pause alone would
        // exceed 4 s; only the speed change keeps the run under it.
        EXPECT_LT(seconds, 4.0) << "the second half ran at 4x";
    }
    // This extra wait lets any packet sent after the null packet reach the snapshot, where the
    // loop below would catch it.
    col.waitFor([] { return false; }, 200);
    QUORRAL_ClosePlayback(h);

    const auto pk = col.snapshot();
    int ends = 0;
    uint64_t prevVideo = 0;
    const time_t fileStart = 0;
    (void)fileStart;
    MarkReader reader(false);
    int marks = 0;
    bool firstVideo = true;
    for (const auto &p : pk) {
        if (p.end) {
            ++ends;
            continue;
        }
        EXPECT_EQ(ends, 0) << "the null packet is the last";
        if (p.kind != 1)
            continue;
        if (firstVideo) {
            EXPECT_EQ(p.type, 1u) << "playback starts at a key frame";
        }
        firstVideo = false;
        // At 25 fps consecutive pictures are 40 ms apart; the first picture is compared with 40
        // itself, so it always passes, and every later gap must be exactly 40.
        EXPECT_EQ(prevVideo == 0 ? 40u : p.pts - prevVideo, 40u) << "no picture lost or repeated around the pause";
        prevVideo = p.pts;
        // Each mark decoded from a picture's data must equal that packet's pts, which ties the
        // delivered picture to its time.
        for (uint64_t m : reader.decode(p.data)) {
            EXPECT_EQ(m, p.pts);
            ++marks;
        }
    }
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(marks, 100) << "4 s at 25 fps";
    EXPECT_EQ(pk.front().type, 4u) << "the sound format notice first";
}

TEST_F(QuorralRecord, PlaybackHonoursTheResumePosition)
{
    const RecordFile f = firstFile("00:00:00", "00:00:10");
    Collector col;
    QuorralPlaybackRequest req{};
    std::memcpy(req.fileName, f.fileName, sizeof(f.fileName));
    req.channel = 1;
    req.speed = 1;
    req.fast = 1;
    const auto files = env.server->recordingFile("QTEST1", f.fileName);
    ASSERT_TRUE(files);
    int64_t start;
    // The 8-byte value at byte 68 of the recorded file is used as the base; resuming 6000 after it
    // should start pictures at the base plus 6040, as traced in the check below.
    std::memcpy(&start, files->data() + 68, 8);
    req.resumePosition = static_cast<uint64_t>(start) + 6000;
    req.resumeFlag = 1;
    QuorralPlaybackResult res{};
    unsigned h = 0;
    ASSERT_EQ(QUORRAL_OpenPlayback(login, &req, &res, &h, &Collector::data, &col), 0);
    EXPECT_EQ(+res.position, +req.resumePosition);
    EXPECT_EQ(+res.resumeFlag, 1);
    ASSERT_TRUE(col.waitFor([&] { return !col.packets.empty() && col.packets.back().end; }, 10000));
    QUORRAL_ClosePlayback(h);
    const auto pk = col.snapshot();
    size_t video = 0;
    for (const auto &p : pk)
        if (!p.end && p.kind == 1) {
            if (video == 0) {
                // Worked example: if the base is B, the resume position is B+6000 and the first
                // picture is B+6040; pictures then run to B+7960, which is (7960-6040)/40+1 = 49
                // frames.
                EXPECT_EQ(p.pts, req.resumePosition + 40);
            }
            ++video;
        }
    EXPECT_EQ(video, 49u);  // 6.04 s .. 7.96 s
}

TEST_F(QuorralRecord, FileDownloadIsByteExactFromAnyOffset)
{
    const RecordFile f = firstFile("00:00:08", "00:00:15");
    const auto expected = env.server->recordingFile("QTEST1", f.fileName);
    ASSERT_TRUE(expected);
    ASSERT_GT(expected->size(), 224u);
    EXPECT_EQ(std::memcmp(expected->data(), "hmv v2.0", 8), 0);
    // Offsets cover the start, one byte in, byte 224 where the record walk below begins, the
    // middle, and the last byte, where only one byte should arrive.
    for (uint64_t offset : {uint64_t{0}, uint64_t{1}, uint64_t{224}, uint64_t{expected->size() / 2},
                            uint64_t{expected->size() - 1}}) {
        Collector col;
        QuorralDownloadRequest req{};
        req.channel = 1;
        std::memcpy(req.fileName, f.fileName, sizeof(req.fileName));
        std::memcpy(req.start, f.start, sizeof(req.start));
        std::memcpy(req.end, f.end, sizeof(req.end));
        req.byteOffset = offset;
        QuorralDownloadResult res{};
        unsigned h = 0;
        ASSERT_EQ(QUORRAL_OpenDownload(login, &req, &res, &h, &Collector::download, &col), 0);
        EXPECT_EQ(+res.fileSize, expected->size());
        const size_t want = expected->size() - offset;
        // Waiting for at least `want` bytes and then requiring exactly `want` after the close
        // means any excess bytes also fail the case.
        ASSERT_TRUE(col.waitFor([&] { return col.bytes.size() >= want; }, 20000)) << offset;
        QUORRAL_CloseDownload(h);
        std::lock_guard<std::mutex> lock(col.mutex);
        ASSERT_EQ(col.bytes.size(), want);
        EXPECT_TRUE(std::equal(col.bytes.begin(), col.bytes.end(), expected->begin() + offset)) << offset;
    }
    // Every record of the file parses and its pictures carry their recording time.
    const auto &b = *expected;
    MarkReader reader(false);
    size_t pos = 224;
    int pictures = 0, audio = 0, formats = 0;
    // Each record is a 4-byte type, an 8-byte timestamp and a 4-byte size, followed by `size`
    // payload bytes; for example, a record at 224 with size 100 moves pos to 340.
    while (pos + 16 <= b.size()) {
        int32_t type, size;
        int64_t ts;
        std::memcpy(&type, &b[pos], 4);
        std::memcpy(&ts, &b[pos + 4], 8);
        std::memcpy(&size, &b[pos + 12], 4);
        ASSERT_GE(size, 0);
        // This bound keeps a corrupt size from making the payload copy read past the buffer.
        ASSERT_LE(pos + 16 + static_cast<size_t>(size), b.size());
        std::vector<uint8_t> payload(b.begin() + pos + 16, b.begin() + pos + 16 + size);
        if (type == 0 || type == 1) {
            for (uint64_t m : reader.decode(payload))
                EXPECT_EQ(m, static_cast<uint64_t>(ts));
            ++pictures;
        } else if (type == 6) {
            ++audio;
        } else if (type == 102) {
            ++formats;
        }
        pos += 16 + size;
    }
    // pos must land exactly on the end, so a truncated last record or trailing bytes fail the
    // check.
    EXPECT_EQ(pos, b.size());
    // Types 0 and 1 both count as pictures; 200 of them is 8 s at 25 fps.
    EXPECT_EQ(pictures, 200);
    EXPECT_GE(audio, 190);
    EXPECT_EQ(formats, 1);
}

TEST_F(QuorralRecord, StreamDownloadRunsAtLinkSpeedAndHoldsOnPause)
{
    const RecordFile f = firstFile("00:00:16", "00:00:23");
    Collector col;
    std::atomic<bool> paused{false};
    col.onPacket = [&](unsigned stream, const Packet &) {
        // The callback runs on the receiving thread; the `paused` flag ensures the pause is sent
        // only once, at the twentieth packet.
        if (!paused && col.count() == 20) {
            paused = true;
            EXPECT_EQ(QUORRAL_Pause(stream, true), 0);  // back-pressure from the receiving thread
        }
    };
    QuorralPlaybackRequest req{};
    std::memcpy(req.fileName, f.fileName, sizeof(f.fileName));
    req.channel = 1;
    req.fast = 1;
    QuorralPlaybackResult res{};
    unsigned h = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(QUORRAL_OpenPlayback(login, &req, &res, &h, &Collector::data, &col), 0);
    ASSERT_TRUE(col.waitFor([&] { return paused.load(); }, 5000));
    // A 300 ms wait lets in-flight data drain; after it, 500 more ms must add no packets.
    col.waitFor([] { return false; }, 300);
    const size_t held = col.count();
    col.waitFor([] { return false; }, 500);
    EXPECT_EQ(col.count(), held) << "the device holds while paused";
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_EQ(QUORRAL_Pause(h, false), 0);
    ASSERT_TRUE(col.waitFor([&] { return !col.packets.empty() && col.packets.back().end; }, 20000));
    // What was already under way when the pause came arrives (the socket buffers hold a
    // good part of this short file: a few dozen packets on a quiet machine, most of the
    // file on a loaded one); the rest waits for the resume.
    EXPECT_LT(held, col.count()) << "the pause held back the rest of the file";
    // Measured from the resume, not from the open, so the pause time does not count against the
    // speed check.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    if (halvextest::kTimingChecked) {
        EXPECT_LT(seconds, 6.0) << "faster than the 8 s of real time";
    }
    (void)t0;
    QUORRAL_ClosePlayback(h);
    size_t video = 0;
    for (const auto &p : col.snapshot())
        video += (!p.end && p.kind == 1) ? 1 : 0;
    // Despite the pause, the whole file arrives: 200 pictures, none dropped or repeated.
    EXPECT_EQ(video, 200u);
}

}  // namespace
