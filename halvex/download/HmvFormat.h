// The ".hmv" work file of a recording download: a 224-byte file header, then frame
// records (a 16-byte frame header and its payload) up to the end of the file. Pieces in
// file mode are the device's recording files byte for byte; in stream mode the task
// writes the header and one record per playback packet.
//
// This unit holds the layout, the five type tables, the header check, the record
// handler's pure part and the incremental frame parser. It uses no Qt and no logging:
// callers log what the results say. No state outside the parser objects; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The records of a work file, little-endian and packed.
#pragma pack(push, 1)
struct HmvFileHeader {
    char tag[32];
    int32_t headerSize;    // 224
    int32_t videoCodec;    // as the device reports it; not read
    int32_t fps;
    int32_t width;
    int32_t height;
    int32_t audioCodec;    // device audio code 0..6
    int32_t audioChannels;
    int32_t sampleRate;    // Hz
    int32_t durationSec;   // task span in seconds, plus 1
    int64_t startMs;       // ms since 1970: task start (stream mode), file start (device file)
    int64_t endMs;
    int32_t reserved;
    char serial[68];
    uint8_t reserved2[68];
};

struct HmvFrameHeader {
    int32_t type;          // HmvFrameType
    int64_t timestampMs;
    int32_t size;          // payload bytes
};

struct HmvAudioFormat {
    int32_t channels;
    int32_t encoding;      // a packet type: 5 PCM, 6 Speex, 10 ADPCM, 11 G.711 A, 12 G.711 u
    int32_t sampleRate;
    int32_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(HmvFileHeader) == 224, "HmvFileHeader layout");
static_assert(offsetof(HmvFileHeader, headerSize) == 32, "HmvFileHeader layout");
static_assert(offsetof(HmvFileHeader, fps) == 40, "HmvFileHeader layout");
static_assert(offsetof(HmvFileHeader, audioCodec) == 52, "HmvFileHeader layout");
static_assert(offsetof(HmvFileHeader, durationSec) == 64, "HmvFileHeader layout");
static_assert(offsetof(HmvFileHeader, startMs) == 68, "HmvFileHeader layout");
static_assert(offsetof(HmvFileHeader, endMs) == 76, "HmvFileHeader layout");
static_assert(offsetof(HmvFileHeader, serial) == 88, "HmvFileHeader layout");
static_assert(sizeof(HmvFrameHeader) == 16, "HmvFrameHeader layout");
static_assert(offsetof(HmvFrameHeader, size) == 12, "HmvFrameHeader layout");
static_assert(sizeof(HmvAudioFormat) == 16, "HmvAudioFormat layout");

namespace hmv {

constexpr char kTag[] = "hmv v2.0";
constexpr size_t kFileHeaderSize = 224;
constexpr size_t kFrameHeaderSize = 16;
// Largest payload a record may declare: far above any access unit of a recorder's
// stream (a 4K key frame is a few MiB); anything larger is a damaged record.
constexpr int64_t kMaxPayload = 16 << 20;



// Types of records inside a piece.
enum FrameType : int32_t {
    H264P = 0,
    H264I = 1,
    Pcm = 3,
    Aac = 4,
    Adpcm = 5,
    G711A = 6,
    G711U = 7,
    Speex = 8,
    H265P = 32,
    H265I = 33,
    Other = 100,
    DeviceType3 = 101,
    AudioFormatRecord = 102,
};

// The packet type the recorder is given for types the device numbering does not know.
constexpr int kUnknownPacketType = 255;

// The five tables (packet types: the device's NetFrameType; MP4 audio types: the codec
// library's SdkCodecType).
int packetTypeToHmvFrameType(int packetType);
int hmvFrameTypeToPacketType(int hmvType);
int hmvAudioTypeToMp4AudioType(int deviceAudioCodec);
int packetTypeToMp4AudioType(int packetType);
int audioEncodingToMp4AudioType(int encoding);

bool isVideoPacketType(int packetType);   // 0, 1, 32, 33
bool isKeyPacketType(int packetType);     // 1, 33

// The header check of a piece: `data` holds the first `size` bytes read (at most 224;
// the rest counts as zero). Accepted when something was read and the text up to the
// first NUL (or the end of the 224 bytes) contains `tag`.
bool headerAccepted(const uint8_t *data, size_t size, const std::string &tag = kTag);

// What the conversion takes from an accepted header, each word range-checked: a value
// outside its range gives the default a recorder can live with.
struct HeaderInfo {
    int fps = 25;            // 1..240, else 25
    int width = 0;           // 0..16384, else 0 (the recorder follows the stream)
    int height = 0;
    int mp4AudioType = 12;   // hmvAudioTypeToMp4AudioType of offset 52
    int channels = 1;        // 1..8, else 1
    int sampleRate = 8000;   // 1..192000, else 8000
    int64_t startMs = 0;     // offset 68; 0 when negative
};
HeaderInfo readHeader(const uint8_t *data, size_t size);

// Builds the header a stream-mode piece starts with. `answer` is the 44-byte answer of
// the playback open; its first 28 bytes become offsets 36..63.
HmvFileHeader makeHeader(const uint8_t *answer28, int32_t durationSec, int64_t startMs, int64_t endMs,
                      const std::string &serial);

// The pure part of the record handler: what one record means for the recorder.
struct RecordAction {
    enum Kind { Packet, AudioChange, Drop } kind = Drop;
    int packetType = kUnknownPacketType;  // Packet
    // AudioChange: the announced format.
    int channels = 0;
    int sampleRate = 0;
    int encoding = 0;
    int mp4AudioType = 0;
    // Drop: why (empty for none).
    std::string reason;
};
RecordAction prepareRecord(const HmvFrameHeader &header, const std::string &payload);

// The incremental frame parser. Chunks of a piece's records (everything after its 224
// header bytes) go in in file order; complete records come out in file order.
class FrameParser {
public:
    using OnFrame = std::function<void(const HmvFrameHeader &, const std::string &payload)>;
    enum class Status { Ok, BadSize };

    // recordBytes: the bytes of records the piece holds (file size - 224); a record that
    // declares more than is left ends the piece. Negative: no limit known.
    explicit FrameParser(int64_t recordBytes = -1) { reset(recordBytes); }
    void reset(int64_t recordBytes);

    // Consumes the chunk (or stops early when `keepGoing` answers false before a record
    // is handed out) and calls onFrame once per complete record. After BadSize every
    // later call returns BadSize at once: the rest of the piece is not read.
    Status parseFrames(const uint8_t *data, size_t size, const OnFrame &onFrame,
                 const std::function<bool()> &keepGoing = nullptr);

    bool ended() const { return bad_; }
    // The declared size that ended the piece, and the bytes that were left for it.
    int64_t badSize() const { return badSize_; }
    int64_t badRemaining() const { return badRemaining_; }

private:
    bool inFrame_ = false;
    std::string partial_;   // header bytes of a record split across chunks (< 16)
    std::string payload_;
    int64_t expected_ = 0;
    HmvFrameHeader header_{};
    int64_t remaining_ = -1;  // record bytes of the piece not yet consumed (-1: unknown)
    bool bad_ = false;
    int64_t badSize_ = 0;
    int64_t badRemaining_ = 0;
};

}  // namespace hmv

using HmvFrameType = hmv::FrameType;
