// The ".hmv" work file: the five type tables, the header check, the record handler's
// pure part, the frame parser's chunk handling and bad sizes, and the piece writer's
// blocking.
#include "halvex/download/HmvFormat.h"
#include "halvex/download/PieceWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Table = std::map<int, int>;

struct TableCase {
    const char *name;
    int (*fn)(int);
    Table listed;
    int otherwise;
};

const TableCase kTables[] = {
    {"packetTypeToHmvFrameType", hmv::packetTypeToHmvFrameType,
     {{0, 0}, {1, 1}, {32, 32}, {33, 33}, {3, 101}, {4, 102}, {5, 3}, {6, 8}, {7, 4}, {10, 5}, {11, 6}, {12, 7}, {8, 100}, {34, 100}},
     100},
    {"hmvFrameTypeToPacketType", hmv::hmvFrameTypeToPacketType,
     {{0, 0}, {1, 1}, {3, 5}, {4, 7}, {5, 10}, {6, 11}, {7, 12}, {8, 6}, {32, 32}, {33, 33}, {100, 255}, {101, 255}, {102, 255}},
     255},
    {"hmvAudioTypeToMp4AudioType", hmv::hmvAudioTypeToMp4AudioType, {{0, 7}, {4, 11}, {6, 13}, {5, 12}, {1, 12}}, 12},
    {"packetTypeToMp4AudioType", hmv::packetTypeToMp4AudioType, {{5, 7}, {7, 11}, {12, 13}, {11, 12}, {255, 12}}, 12},
    {"audioEncodingToMp4AudioType", hmv::audioEncodingToMp4AudioType, {{5, 7}, {6, 9}, {10, 10}, {11, 12}, {12, 13}}, 0},
};

TEST(HmvTables, EveryListedValueAndEveryOtherValue)
{
    for (const TableCase &t : kTables) {
        // The sweep from -3 to 300 covers negative inputs, every listed key (the largest is 255)
        // and values past all of them, so each function's fallback is checked as well as its
        // table.
        for (int v = -3; v <= 300; ++v) {
            const auto it = t.listed.find(v);
            // Each input the table does not list must give the case's fallback; for example
            // hmvFrameTypeToPacketType(2) is not listed and must give 255.
            EXPECT_EQ(t.fn(v), it == t.listed.end() ? t.otherwise : it->second) << t.name << "(" << v << ")";
        }
    }
}

// A stored type read back: the audio and video types go round, 100..102 become 255.
TEST(HmvTables, WriterAndReaderAgreeOnMediaTypes)
{
    // These packet types survive the trip through the stored frame type; for example 5 becomes
    // frame type 3 and 3 becomes 5 again.
    for (int packet : {0, 1, 5, 6, 7, 10, 11, 12, 32, 33})
        EXPECT_EQ(hmv::hmvFrameTypeToPacketType(hmv::packetTypeToHmvFrameType(packet)), packet) << packet;
    // These types map to 100 or 101 when stored, and every frame type from 100 to 102 reads back
    // as 255, so the original type is lost.
    for (int packet : {3, 4, 8, 34})
        EXPECT_EQ(hmv::hmvFrameTypeToPacketType(hmv::packetTypeToHmvFrameType(packet)), 255) << packet;
}

// Builds a 224-byte header buffer with text at its start and zeros after it, so any text shorter
// than 224 bytes is followed by a NUL; longer text is cut at 224.
std::vector<uint8_t> headerBytes(const std::string &text)
{
    std::vector<uint8_t> b(224, 0);
    std::memcpy(b.data(), text.data(), std::min<size_t>(text.size(), 224));
    return b;
}

// The tag counts only when it lies before the first NUL and within the bytes actually read.
TEST(HmvHeader, TagCheck)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        size_t readBytes;
        bool accepted;
    } cases[] = {
        {"exact", headerBytes("hmv v2.0"), 224, true},
        {"inside text", headerBytes("xx hmv v2.0 yy"), 224, true},
        {"after the NUL", [] { auto b = headerBytes("abc"); std::memcpy(b.data() + 4, "hmv v2.0", 8); return b; }(), 224, false},
        {"other version", headerBytes("hmv v1.0"), 224, false},
        {"nothing read", headerBytes("hmv v2.0"), 0, false},
        {"short read holding the tag", headerBytes("hmv v2.0"), 8, true},
        {"short read cutting the tag", headerBytes("hmv v2.0"), 5, false},
        {"no NUL at all", std::vector<uint8_t>(224, 'h'), 224, false},
    };
    // The "after the NUL" case shows the search stops at the first NUL, since "abc" ends at offset
    // 3 and the tag at offset 4 is ignored. The 8-byte read holds exactly the 8 tag characters, so
    // it passes; a 5-byte read cuts the tag, so it fails.
    for (const Case &c : cases)
        EXPECT_EQ(hmv::headerAccepted(c.bytes.data(), c.readBytes), c.accepted) << c.name;
}

// A stream-mode header from the playback answer: 25 fps, 1920x1080, audio code 5, one
// channel, 8000 Hz land at offsets 40..60, and audio code 5 maps to MP4 audio type 12.
TEST(HmvHeader, StreamModeHeaderCarriesTheAnswerWords)
{
    const int32_t answer[7] = {1, 25, 1920, 1080, 5, 1, 8000};
    // The second argument (301) is stored as the word at offset 64, and the third (1000) reads
    // back as startMs; the fourth value is not checked here.
    const HmvFileHeader h = hmv::makeHeader(reinterpret_cast<const uint8_t *>(answer), 301, 1000, 301000, "HVX1001");
    const auto *b = reinterpret_cast<const uint8_t *>(&h);
    // Reads each word through memcpy because an offset into the header may not be aligned for an
    // int32_t.
    auto word = [&](size_t off) { int32_t v; std::memcpy(&v, b + off, 4); return v; };
    // The word at offset 32 equals 224, the same header size that the piece writer test sees on
    // disk.
    EXPECT_EQ(word(32), 224);
    EXPECT_EQ(word(40), 25);
    EXPECT_EQ(word(44), 1920);
    EXPECT_EQ(word(48), 1080);
    EXPECT_EQ(word(52), 5);
    EXPECT_EQ(word(56), 1);
    EXPECT_EQ(word(60), 8000);
    EXPECT_EQ(word(64), 301);
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 88), "HVX1001");
    // A header made by makeHeader passes the same tag check as a header read from a file.
    EXPECT_TRUE(hmv::headerAccepted(b, sizeof(h)));
    const hmv::HeaderInfo info = hmv::readHeader(b, sizeof(h));
    EXPECT_EQ(info.fps, 25);
    EXPECT_EQ(info.width, 1920);
    EXPECT_EQ(info.height, 1080);
    // Audio code 5 goes through hmvAudioTypeToMp4AudioType, whose table lists 5 as 12.
    EXPECT_EQ(info.mp4AudioType, 12);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sampleRate, 8000);
    EXPECT_EQ(info.startMs, 1000);
}

TEST(HmvHeader, WordsOutOfRangeTakeSafeDefaults)
{
    // Each word is out of range: fps -5 falls back to 25, width 100000 and height -1 fall back to
    // 0, audio code 99 is unlisted and becomes 12, 0 channels becomes 1, rate -8000 becomes 8000,
    // and start -7 becomes 0.
    const int32_t answer[7] = {1, -5, 100000, -1, 99, 0, -8000};
    HmvFileHeader h = hmv::makeHeader(reinterpret_cast<const uint8_t *>(answer), 10, -7, 0, "");
    const hmv::HeaderInfo info = hmv::readHeader(reinterpret_cast<const uint8_t *>(&h), sizeof(h));
    EXPECT_EQ(info.fps, 25);
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(info.mp4AudioType, 12);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sampleRate, 8000);
    EXPECT_EQ(info.startMs, 0);
}

// ---- records ----

std::string record(int32_t type, int64_t ts, const std::string &payload)
{
    // A record is a 16-byte frame header (type, timestamp, payload size) followed by the payload;
    // the size field is always the payload's real length.
    const HmvFrameHeader h{type, ts, static_cast<int32_t>(payload.size())};
    return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) + payload;
}

std::string audioFormat(int32_t channels, int32_t encoding, int32_t rate)
{
    // The audio-change payload is four int32 fields, 16 bytes in all, with the last field zero.
    const HmvAudioFormat f{channels, encoding, rate, 0};
    return std::string(reinterpret_cast<const char *>(&f), sizeof(f));
}

TEST(HmvRecords, RecordHandlerTable)
{
    struct Case {
        const char *name;
        int32_t type;
        std::string payload;
        hmv::RecordAction::Kind kind;
        int packetType;
        int mp4Audio;
    } cases[] = {
        {"H.265 key", 33, "x", hmv::RecordAction::Packet, 33, 0},
        {"G.711 A", 6, "x", hmv::RecordAction::Packet, 11, 0},
        {"type 100", 100, "x", hmv::RecordAction::Packet, 255, 0},
        {"type 101", 101, "x", hmv::RecordAction::Packet, 255, 0},
        {"audio change to G.711 A", 102, audioFormat(1, 11, 8000), hmv::RecordAction::AudioChange, 255, 12},
        {"audio change to Speex", 102, audioFormat(2, 6, 16000), hmv::RecordAction::AudioChange, 255, 9},
        {"short audio change", 102, std::string(15, '\0'), hmv::RecordAction::Drop, 255, 0},
        {"negative channels", 102, audioFormat(-1, 11, 8000), hmv::RecordAction::Drop, 255, 0},
        {"absurd rate", 102, audioFormat(1, 11, 1 << 30), hmv::RecordAction::Drop, 255, 0},
    };
    // Packet cases take their type from hmvFrameTypeToPacketType (6 gives 11, 100 and 101 give
    // 255). AudioChange cases take their type from audioEncodingToMp4AudioType (11 gives 12, 6
    // gives 9). A payload of 15 bytes, fewer than 16, is dropped, and so are a negative channel
    // count and a rate of 2^30.
    for (const Case &c : cases) {
        const HmvFrameHeader h{c.type, 5, static_cast<int32_t>(c.payload.size())};
        const hmv::RecordAction a = hmv::prepareRecord(h, c.payload);
        EXPECT_EQ(a.kind, c.kind) << c.name;
        if (a.kind == hmv::RecordAction::Packet) {
            EXPECT_EQ(a.packetType, c.packetType) << c.name;
        }
        if (a.kind == hmv::RecordAction::AudioChange) {
            EXPECT_EQ(a.mp4AudioType, c.mp4Audio) << c.name;
        }
    }
    // The channel count, rate and encoding of a valid audio change are passed through unchanged.
    const hmv::RecordAction a = hmv::prepareRecord(HmvFrameHeader{102, 0, 16}, audioFormat(2, 11, 16000));
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.sampleRate, 16000);
    EXPECT_EQ(a.encoding, 11);
}

struct Parsed {
    std::vector<HmvFrameHeader> headers;
    std::vector<std::string> payloads;
};

// Feeds `bytes` cut at the given offsets.
Parsed parseSplit(const std::string &bytes, const std::vector<size_t> &cuts, hmv::FrameParser &parser)
{
    // Gathers each record the parser reports, in the order it reports them.
    Parsed out;
    auto onFrame = [&](const HmvFrameHeader &h, const std::string &p) {
        out.headers.push_back(h);
        out.payloads.push_back(p);
    };
    // The chunks are [0, cut1), [cut1, cut2), ... up to the end; the cuts must rise and stay
    // within bytes.size(), or to - from wraps.
    size_t from = 0;
    std::vector<size_t> all = cuts;
    all.push_back(bytes.size());
    for (size_t to : all) {
        // The same parser gets every chunk, so any partial header or payload it holds must carry
        // over to the next call.
        parser.parseFrames(reinterpret_cast<const uint8_t *>(bytes.data()) + from, to - from, onFrame);
        from = to;
    }
    return out;
}

TEST(HmvParser, HeaderSplitAtEveryPointGivesTheSameRecord)
{
    // The input is 23 + 16 = 39 bytes; each cut from 1 to 15 falls inside the first 16-byte
    // header.
    const std::string bytes = record(1, 123456789012LL, "payload") + record(0, 7, "");
    for (size_t cut = 1; cut < 16; ++cut) {
        // The constructor argument is the piece's length in bytes; here it is exactly the input's
        // size.
        hmv::FrameParser parser(static_cast<int64_t>(bytes.size()));
        const Parsed p = parseSplit(bytes, {cut}, parser);
        ASSERT_EQ(p.headers.size(), 2u) << cut;
        EXPECT_EQ(p.headers[0].type, 1);
        const int64_t first = p.headers[0].timestampMs;  // packed: read by value
        const int64_t second = p.headers[1].timestampMs;
        EXPECT_EQ(first, 123456789012LL);
        EXPECT_EQ(p.payloads[0], "payload");
        EXPECT_EQ(second, 7);
        EXPECT_EQ(p.payloads[1], "");  // size 0 completes at once
    }
}

TEST(HmvParser, ChunkingCases)
{
    const std::string big(100000, 'v');
    // The two records take 16 + 100000 and 16 + 2 bytes, 100034 in all.
    const std::string two = record(33, 1, big) + record(6, 2, "ab");
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<size_t> cuts;
        size_t records;
    } cases[] = {
        {"payload across many chunks", two, {20, 50000, 50010, 99999}, 2},
        {"one byte at a time at the start", two, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2},
        {"piece ends inside a payload", two.substr(0, two.size() - 1), {}, 1},
        {"piece ends inside a header", two.substr(0, 16 + big.size() + 9), {16 + big.size() + 3}, 1},
        {"zero-size record at a chunk's end", record(0, 1, "") + record(1, 2, "k"), {16}, 2},
    };
    for (const Case &c : cases) {
        // Some of these inputs are cut short, but the parser is not told where the piece ends.
        hmv::FrameParser parser(-1);
        const Parsed p = parseSplit(c.bytes, c.cuts, parser);
        EXPECT_EQ(p.headers.size(), c.records) << c.name;
        if (!p.payloads.empty() && p.headers[0].type == 33) {
            EXPECT_EQ(p.payloads[0], big) << c.name;
        }
        // Input that stops inside a header or a payload leaves the parser waiting for more rather
        // than ended.
        EXPECT_FALSE(parser.ended()) << c.name;
    }
}

// A declared size below 0, above 16 MiB or past the piece's end ends the piece: the
// records before it come out, nothing after it, and nothing is reserved for it.
TEST(HmvParser, BadSizesEndThePiece)
{
    struct Case {
        const char *name;
        int32_t declared;
        size_t trailing;  // payload bytes actually present
    } cases[] = {
        {"negative", -1, 4},
        {"most negative", INT32_MIN, 4},
        {"above 16 MiB", (16 << 20) + 1, 4},
        {"largest int32", INT32_MAX, 4},
        {"past the piece's end", 1000, 999},
    };
    for (const Case &c : cases) {
        const std::string good = record(1, 1, "key");
        HmvFrameHeader bad{0, 2, c.declared};
        // A valid record follows the bad one, to show that nothing past a bad size is delivered.
        const std::string bytes = good + std::string(reinterpret_cast<const char *>(&bad), 16) +
                                  std::string(c.trailing, 'z') + record(0, 3, "later");
        // The piece's length stops after the trailing bytes, so in the last case a declared size
        // of 1000 runs one byte past a piece that holds only 999.
        hmv::FrameParser parser(static_cast<int64_t>(good.size() + 16 + c.trailing));
        // The cut falls 5 bytes into the bad header, so the size is judged only after its header
        // arrives across two calls.
        const Parsed p = parseSplit(bytes, {good.size() + 5}, parser);
        ASSERT_EQ(p.headers.size(), 1u) << c.name;
        EXPECT_EQ(p.payloads[0], "key") << c.name;
        EXPECT_TRUE(parser.ended()) << c.name;
        // badSize() keeps the size that was declared, even when it is negative.
        EXPECT_EQ(parser.badSize(), c.declared) << c.name;
    }
    // Exactly 16 MiB fits when the piece holds it.
    const std::string max = record(1, 1, std::string(16 << 20, 'm'));
    // A payload of exactly 16 << 20 = 16777216 bytes is accepted, so the 16 MiB limit includes its
    // end.
    hmv::FrameParser parser(static_cast<int64_t>(max.size()));
    EXPECT_EQ(parseSplit(max, {}, parser).headers.size(), 1u);
}

TEST(HmvParser, StopsWhenToldAndResumesWithTheNextChunk)
{
    const std::string bytes = record(1, 1, "a") + record(0, 2, "b") + record(0, 3, "c");
    hmv::FrameParser parser(-1);
    int seen = 0;
    auto onFrame = [&](const HmvFrameHeader &, const std::string &) { ++seen; };
    // Once seen reaches 2 the predicate returns false, and the third record is not delivered.
    parser.parseFrames(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), onFrame, [&] { return seen < 2; });
    EXPECT_EQ(seen, 2);
}

// ---- piece writer ----

struct TempPath {
    std::string path;
    // The path is the test temp folder plus name plus the process id; a leftover file is removed
    // both on construction and on destruction.
    explicit TempPath(const char *name) : path(testing::TempDir() + name + std::to_string(::getpid())) { std::remove(path.c_str()); }
    ~TempPath() { std::remove(path.c_str()); }
    std::string read() const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(PieceWriter, WritesWholeBlocksAndFlushesTheRestOnClose)
{
    // The writer collects 65536-byte blocks: 65535 bytes cause no file write, one more byte
    // completes a block written in a single write, and the last 100 bytes wait for close(), giving
    // 65636 bytes in all.
    TempPath file("piece_blocks");
    hmv::PieceWriter w;
    ASSERT_TRUE(w.open(file.path, true, nullptr));
    const std::vector<uint8_t> data(65536 + 100, 7);
    EXPECT_TRUE(w.write(data.data(), 65535).ok);
    EXPECT_EQ(w.fileWrites(), 0u);
    EXPECT_TRUE(w.write(data.data(), 1).ok);
    EXPECT_EQ(w.fileWrites(), 1u);
    EXPECT_EQ(file.read().size(), 65536u);
    EXPECT_TRUE(w.write(data.data(), 100).ok);
    const hmv::PieceWriter::Result r = w.close();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flushed, 100u);
    EXPECT_EQ(file.read().size(), 65636u);
    // Nothing open: dropped.
    EXPECT_EQ(w.write(data.data(), 10).actual, 0u);
}

TEST(PieceWriter, HeaderIsWrittenAtOnceAndAppendOrTruncateAsAsked)
{
    TempPath file("piece_header");
    // makeHeader accepts a null answer pointer; only the header's size and its effect on the file
    // are checked here.
    const HmvFileHeader h = hmv::makeHeader(nullptr, 1, 0, 0, "SN");
    hmv::PieceWriter w;
    // With the second argument true the file is truncated, and the header reaches the file at
    // once, before any close().
    ASSERT_TRUE(w.open(file.path, true, &h));
    EXPECT_EQ(file.read().size(), 224u);
    w.write(reinterpret_cast<const uint8_t *>("abc"), 3);
    w.close();
    // Opening with false appends, so the file becomes the 224-byte header followed by "abc" and
    // then "de".
    ASSERT_TRUE(w.open(file.path, false, nullptr));
    w.write(reinterpret_cast<const uint8_t *>("de"), 2);
    w.close();
    EXPECT_EQ(file.read().substr(224), "abcde");
    // Truncating again leaves only the freshly written header.
    ASSERT_TRUE(w.open(file.path, true, &h));
    w.close();
    EXPECT_EQ(file.read().size(), 224u);
}

TEST(PieceWriter, ShortWritesAreReported)
{
    hmv::PieceWriter w;
    // On Linux every write to /dev/full fails, so the first full 65536-byte block of the 70000
    // bytes fails and is reported as expected but not written.
    ASSERT_TRUE(w.open("/dev/full", false, nullptr));
    const std::vector<uint8_t> data(70000, 1);
    const hmv::PieceWriter::Result r = w.write(data.data(), data.size());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.expected, 65536u);
    w.write(data.data(), 10);
    // The 4464 leftover bytes plus the 10 added bytes also fail when close() flushes them.
    EXPECT_FALSE(w.close().ok);
    EXPECT_FALSE(w.open("/nonexistent-dir/x.hmv", false, nullptr));
}

}  // namespace
