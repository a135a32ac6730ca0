// The framed TCP protocol between libquorral and a device (the device simulator).
//
// Every message is a 16-byte header followed by its payload:
//   u32 magic 'QRW1' | u16 type | u16 flags (0) | u32 id | u32 payload length
// all little-endian. Requests carry a request id that the reply repeats; media messages
// carry the stream handle inside the payload. Both ends parse bytes from the other side:
// every length and count is checked against what remains, and a payload above
// kMaxPayload is a protocol error that ends the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorral_wire {

constexpr uint32_t kMagic = 0x31575251;  // "QRW1"
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kMaxPayload = 8u << 20;
constexpr size_t kMaxText = 4096;

enum MsgType : uint16_t {
    // client to device
    MSG_LOGIN = 1,          // text play URL -> reply
    MSG_PING = 2,           // -> MSG_PONG
    MSG_PONG = 3,
    MSG_OPEN_VIDEO = 10,    // u32 stream, i32 channel, i32 streamType, i32 extra
    MSG_OPEN_AUDIO = 11,    // u32 stream, i32 channel
    MSG_OPEN_TALK = 12,     // u32 stream, i32 channel, i32 codec, i32 rate, i32 channels
    MSG_OPEN_PLAYBACK = 13, // u32 stream, text file, i32 channel, i32 offsetSec, f32 speed, i32 fast, u64 resume, i32 flag
    MSG_OPEN_DOWNLOAD = 14, // u32 stream, i32 channel, text file, u64 byte offset
    MSG_CLOSE_STREAM = 15,  // u32 stream (no reply)
    MSG_FORCE_KEY = 16,     // u32 stream (no reply)
    MSG_PAUSE = 17,         // u32 stream, u8 pause (no reply)
    MSG_SPEED = 18,         // u32 stream, f32 speed (no reply)
    MSG_TALK_DATA = 19,     // u32 stream, bytes (no reply)
    MSG_PTZ = 20,           // i32 command, i32 channel, i32 value, text, u8 wantReply
    MSG_LOCATE3D = 21,      // i32 channel, i32 mode, i32 areaMode, f32 x, y, w, h
    MSG_GET_PRESETS = 22,   // i32 channel
    MSG_QUERY_RECORD = 23,  // i32 channel, text start, text end
    MSG_DEVICE_INFO = 24,
    MSG_KPI = 25,
    // device to client
    MSG_REPLY = 100,        // i32 code, then the request's answer
    MSG_MEDIA = 101,        // u32 stream, u32 kind, u32 frameType, u64 time, u64 pts, bytes
    MSG_END = 102,          // u32 stream: end of the file (null packet)
    MSG_DOWNLOAD_DATA = 103,// u32 stream, bytes
};

struct FrameHeader {
    uint16_t type = 0;
    uint16_t flags = 0;
    uint32_t id = 0;
    uint32_t length = 0;
};

// Appends little-endian values.
class Writer {
public:
    void u8(uint8_t v) { buf_.push_back(v); }
    void u16(uint16_t v) { raw(&v, 2); }
    void u32(uint32_t v) { raw(&v, 4); }
    void i32(int32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void f32(float v) { raw(&v, 4); }
    // u16 length, then the bytes (cut at kMaxText).
    void text(const std::string &s);
    void bytes(const void *p, size_t n) { raw(p, n); }
    std::vector<uint8_t> &buffer() { return buf_; }

private:
    void raw(const void *p, size_t n)
    {
        const auto *b = static_cast<const uint8_t *>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    std::vector<uint8_t> buf_;
};

// Reads little-endian values; any read past the end sets the failed flag and yields 0.
class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    uint8_t u8() { uint8_t v = 0; raw(&v, 1); return v; }
    uint16_t u16() { uint16_t v = 0; raw(&v, 2); return v; }
    uint32_t u32() { uint32_t v = 0; raw(&v, 4); return v; }
    int32_t i32() { int32_t v = 0; raw(&v, 4); return v; }
    uint64_t u64() { uint64_t v = 0; raw(&v, 8); return v; }
    float f32() { float v = 0; raw(&v, 4); return v; }
    std::string text();
    // Everything not read yet.
    const uint8_t *rest(size_t *n) const { *n = n_ - pos_; return p_ + pos_; }
    size_t remaining() const { return n_ - pos_; }
    bool ok() const { return !failed_; }

private:
    void raw(void *out, size_t n)
    {
        if (failed_ || n > n_ - pos_) {
            failed_ = true;
            return;
        }
        std::memcpy(out, p_ + pos_, n);
        pos_ += n;
    }
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// A whole message (header and payload) ready to send.
std::vector<uint8_t> makeFrame(uint16_t type, uint32_t id, const uint8_t *payload, size_t n);
inline std::vector<uint8_t> makeFrame(uint16_t type, uint32_t id, Writer &w)
{
    return makeFrame(type, id, w.buffer().data(), w.buffer().size());
}

// Incremental splitter of a byte stream into messages. feed() appends bytes; next()
// yields one complete message at a time. A bad magic, non-zero flags or an oversized
// length puts the parser in the failed state for good (the link must be dropped).
class FrameParser {
public:
    explicit FrameParser(uint32_t maxPayload = kMaxPayload) : maxPayload_(maxPayload) {}
    void feed(const uint8_t *p, size_t n);
    // 1: a message in header/payload (payload valid until the next call); 0: need more
    // bytes; -1: protocol error.
    int next(FrameHeader &header, std::vector<uint8_t> &payload);
    bool failed() const { return failed_; }
    size_t buffered() const { return buf_.size() - start_; }

private:
    uint32_t maxPayload_;
    std::vector<uint8_t> buf_;
    size_t start_ = 0;
    bool failed_ = false;
};

// The parts of a play URL "zq://host:port/<sn>?expires=<unix>&sign=<hex>". The host is a
// name, an IPv4 address or a bracketed IPv6 address ("zq://[::1]:17554/..."); `host`
// holds it without brackets.
struct PlayUrl {
    std::string host;
    int port = 0;
    std::string sn;          // percent-decoded
    std::string query;       // after '?'
    int64_t expires = -1;    // -1 when missing or unreadable
    std::string sign;
};
// false when the URL is not of that form (scheme, host, port 1..65535, serial number).
bool parsePlayUrl(const std::string &url, PlayUrl &out);

}  // namespace quorral_wire
