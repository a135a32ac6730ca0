/*
 * Translates between the device's packet codes, the work file's record types and the MP4 audio
 * codes, reads and builds the packed 224-byte file header, and cuts a piece's record area into
 * frames. FrameParser holds the only state: header bytes split across chunks and the record bytes
 * still expected. Chunks must therefore arrive in file order, and reset must be called before a
 * new piece.
 */
#include "halvex/download/HmvFormat.h"

#include <algorithm>
#include <cstring>

namespace hmv {

int packetTypeToHmvFrameType(int packetType)
{
    switch (packetType) {
    case 0: return H264P;
    case 1: return H264I;
    case 32: return H265P;
    case 33: return H265I;
    case 3: return DeviceType3;
    case 4: return AudioFormatRecord;
    case 5: return Pcm;
    case 6: return Speex;
    case 7: return Aac;
    case 10: return Adpcm;
    case 11: return G711A;
    case 12: return G711U;
    default: return Other;
    }
}

// Packet codes 3 and 4 become DeviceType3 and AudioFormatRecord. Neither maps back here: both,
// like Other, return kUnknownPacketType.
int hmvFrameTypeToPacketType(int hmvType)
{
    switch (hmvType) {
    case H264P: return 0;
    case H264I: return 1;
    case Pcm: return 5;
    case Aac: return 7;
    case Adpcm: return 10;
    case G711A: return 11;
    case G711U: return 12;
    case Speex: return 6;
    case H265P: return 32;
    case H265I: return 33;
    default: return kUnknownPacketType;
    }
}

int hmvAudioTypeToMp4AudioType(int deviceAudioCodec)
{
    switch (deviceAudioCodec) {
    case 0: return 7;
    case 4: return 11;
    case 6: return 13;
    default: return 12;
    }
}

int packetTypeToMp4AudioType(int packetType)
{
    switch (packetType) {
    case 5: return 7;
    case 7: return 11;
    case 12: return 13;
    default: return 12;
    }
}

// Unknown encodings give 0, not the 12 the two tables above fall back on.
int audioEncodingToMp4AudioType(int encoding)
{
    switch (encoding) {
    case 5: return 7;
    case 6: return 9;
    case 10: return 10;
    case 11: return 12;
    case 12: return 13;
    default: return 0;
    }
}

bool isVideoPacketType(int t) { return t == 0 || t == 1 || t == 32 || t == 33; }
bool isKeyPacketType(int t) { return t == 1 || t == 33; }

bool headerAccepted(const uint8_t *data, size_t size, const std::string &tag)
{
    if (!data || size == 0)
        return false;
    // Only the first 224 bytes count. With "hmv v2.0" followed by a NUL at offset 8, the searched
    // text is just those 8 characters; with no NUL it is all bytes read, up to 224.
    const size_t n = std::min(size, kFileHeaderSize);
    const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, n));
    // Short reads count as zero-filled, so the text ends at the read's end at the latest.
    const size_t textLen = nul ? static_cast<size_t>(nul - data) : n;
    return std::string(reinterpret_cast<const char *>(data), textLen).find(tag) != std::string::npos;
}

HeaderInfo readHeader(const uint8_t *data, size_t size)
{
    // Zero-initialized, so a short or null read leaves the unread words 0, which the range checks
    // turn into defaults. A 40-byte read gives fps 25, sample rate 8000 and one channel.
    HmvFileHeader h{};
    if (data)
        std::memcpy(&h, data, std::min(size, sizeof(h)));
    HeaderInfo info;
    info.fps = h.fps >= 1 && h.fps <= 240 ? h.fps : 25;
    info.width = h.width >= 0 && h.width <= 16384 ? h.width : 0;
    info.height = h.height >= 0 && h.height <= 16384 ? h.height : 0;
    info.mp4AudioType = hmvAudioTypeToMp4AudioType(h.audioCodec);
    info.channels = h.audioChannels >= 1 && h.audioChannels <= 8 ? h.audioChannels : 1;
    info.sampleRate = h.sampleRate >= 1 && h.sampleRate <= 192000 ? h.sampleRate : 8000;
    info.startMs = h.startMs > 0 ? h.startMs : 0;
    return info;
}

HmvFileHeader makeHeader(const uint8_t *answer28, int32_t durationSec, int64_t startMs, int64_t endMs,
                      const std::string &serial)
{
    HmvFileHeader h{};
    // Only the tag's characters are copied; the rest of the 32 bytes stays 0 and ends the text
    // headerAccepted searches.
    std::memcpy(h.tag, kTag, sizeof(kTag) - 1);
    h.headerSize = static_cast<int32_t>(kFileHeaderSize);
    // The 28 bytes fill the seven int32 words from videoCodec through sampleRate (offsets 36..63)
    // in one copy, which works because the packed layout is pinned by the static_asserts.
    if (answer28)
        std::memcpy(&h.videoCodec, answer28, 28);
    h.durationSec = durationSec;
    h.startMs = startMs;
    h.endMs = endMs;
    // At most 67 bytes are copied, so the last byte of serial stays 0 and a longer serial is cut.
    std::memcpy(h.serial, serial.data(), std::min<size_t>(serial.size(), sizeof(h.serial) - 1));
    return h;
}

RecordAction prepareRecord(const HmvFrameHeader &header, const std::string &payload)
{
    RecordAction a;
    // The payload must hold a whole HmvAudioFormat; extra bytes are ignored.
    if (header.type == AudioFormatRecord) {
        if (payload.size() < sizeof(HmvAudioFormat)) {
            a.reason = "short";
            return a;
        }
        HmvAudioFormat f{};
        std::memcpy(&f, payload.data(), sizeof(f));
        if (f.channels < 1 || f.channels > 8 || f.sampleRate < 1 || f.sampleRate > 192000) {
            a.reason = "range";
            a.channels = f.channels;
            a.sampleRate = f.sampleRate;
            a.encoding = f.encoding;
            return a;
        }
        a.kind = RecordAction::AudioChange;
        a.channels = f.channels;
        a.sampleRate = f.sampleRate;
        a.encoding = f.encoding;
        a.mp4AudioType = audioEncodingToMp4AudioType(f.encoding);
        return a;
    }
    // Other and DeviceType3 also become packets, with kUnknownPacketType.
    a.kind = RecordAction::Packet;
    a.packetType = hmvFrameTypeToPacketType(header.type);
    return a;
}

void FrameParser::reset(int64_t recordBytes)
{
    inFrame_ = false;
    partial_.clear();
    payload_.clear();
    payload_.shrink_to_fit();
    expected_ = 0;
    header_ = HmvFrameHeader{};
    remaining_ = recordBytes;
    bad_ = false;
    badSize_ = 0;
    badRemaining_ = 0;
}

FrameParser::Status FrameParser::parseFrames(const uint8_t *data, size_t size, const OnFrame &onFrame,
                                       const std::function<bool()> &keepGoing)
{
    if (bad_)
        return Status::BadSize;
    size_t pos = 0;
    while (pos < size) {
        // A false answer returns Ok with the rest of this chunk unread; records already complete
        // have been handed out.
        if (keepGoing && !keepGoing())
            return Status::Ok;
        if (!inFrame_) {
            // With 10 header bytes left in one chunk, they wait in partial_ and the next chunk
            // supplies the other 6.
            const size_t need = kFrameHeaderSize - partial_.size();
            if (size - pos < need) {
                partial_.append(reinterpret_cast<const char *>(data + pos), size - pos);
                if (remaining_ >= 0)
                    remaining_ -= static_cast<int64_t>(size - pos);
                return Status::Ok;
            }
            partial_.append(reinterpret_cast<const char *>(data + pos), need);
            pos += need;
            if (remaining_ >= 0)
                remaining_ -= static_cast<int64_t>(need);
            std::memcpy(&header_, partial_.data(), kFrameHeaderSize);
            partial_.clear();
            const int64_t declared = header_.size;
            // remaining_ already excludes this header. With recordBytes 100, the first header
            // leaves 84, so a declared 90 ends the piece with badSize 90 and badRemaining 84.
            if (declared < 0 || declared > kMaxPayload || (remaining_ >= 0 && declared > remaining_)) {
                bad_ = true;
                badSize_ = declared;
                badRemaining_ = remaining_;
                payload_.clear();
                return Status::BadSize;
            }
            expected_ = declared;
            payload_.clear();
            payload_.reserve(static_cast<size_t>(expected_));
            inFrame_ = true;
        }
        // A declared size of 0 gives want 0, so the record is handed out at once with an empty
        // payload, even at the chunk's end.
        const size_t want = static_cast<size_t>(expected_) - payload_.size();
        const size_t take = std::min(want, size - pos);
        payload_.append(reinterpret_cast<const char *>(data + pos), take);
        pos += take;
        if (remaining_ >= 0)
            remaining_ -= static_cast<int64_t>(take);
        if (payload_.size() < static_cast<size_t>(expected_))
            return Status::Ok;
        inFrame_ = false;
        // onFrame gets payload_ by reference and it is cleared right after the call, so a callback
        // that keeps the payload must copy it.
        const HmvFrameHeader h = header_;
        onFrame(h, payload_);
        payload_.clear();
    }
    return Status::Ok;
}

}  // namespace hmv
