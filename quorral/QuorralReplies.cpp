/*
 * Turns the device's answer bodies into the interface's fixed-size records with
 * quorral_wire::Reader. Each decoder reads its fields in a fixed order without checking each one,
 * then decides by a single r.ok() at the end. Any count is bounded before it is used to index or
 * to size a vector. Text is cut to fit its buffer and always terminated. The list decoders clear
 * their output on failure, and the single-result decoders leave theirs untouched.
 */
#include "quorral/QuorralReplies.h"

#include "quorral/QuorralWire.h"

#include <cstring>

using quorral_wire::Reader;

namespace quorral_replies {

namespace {
// Copies at most cap - 1 bytes and always writes a terminator. With cap 8 and a 10-character
// string, 7 bytes are copied and dst[7] is 0, so a text that is too long is cut rather than
// refused.
void copyText(char *dst, size_t cap, const std::string &s)
{
    const size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}
}  // namespace

bool decodeDeviceInfo(const std::vector<uint8_t> &body, QuorralDeviceInfo &out)
{
    std::memset(&out, 0, sizeof(out));
    Reader r(body.data(), body.size());
    copyText(out.serial, sizeof(out.serial), r.text());
    copyText(out.name, sizeof(out.name), r.text());
    copyText(out.model, sizeof(out.model), r.text());
    copyText(out.firmware, sizeof(out.firmware), r.text());
    out.streamDownload = r.i32();
    const int32_t count = r.i32();
    // The count is checked before the loop writes out.channels[i]. On false, out still holds the
    // text fields decoded before the failure.
    if (!r.ok() || count < 0 || count > QUORRAL_MAX_CHANNELS)
        return false;
    out.channelCount = count;
    for (int32_t i = 0; i < count; ++i) {
        ChannelInfo &c = out.channels[i];
        copyText(c.name, sizeof(c.name), r.text());
        c.mainCodec = r.i32();
        c.mainWidth = r.i32();
        c.mainHeight = r.i32();
        c.mainFps = r.i32();
        c.subCodec = r.i32();
        c.subWidth = r.i32();
        c.subHeight = r.i32();
        c.subFps = r.i32();
        c.audioCodec = r.i32();
        c.video = r.u16();
        c.audio = r.u16();
        c.talk = r.u16();
        c.ptz = r.u16();
    }
    return r.ok();
}

bool decodeRecords(const std::vector<uint8_t> &body, std::vector<RecordFile> &out)
{
    out.clear();
    Reader r(body.data(), body.size());
    const int32_t count = r.i32();
    if (!r.ok() || count < 0 || count > QUORRAL_MAX_RECORD_FILES)
        return false;
    // Each entry needs at least three length words.
    if (static_cast<size_t>(count) * 6 > r.remaining())
        return false;
    // This line is reached only when the remaining bytes can hold every entry. A count of 1000
    // with 500 bytes left is refused before resize allocates anything.
    out.resize(static_cast<size_t>(count));
    for (auto &f : out) {
        std::memset(&f, 0, sizeof(f));
        copyText(f.start, sizeof(f.start), r.text());
        copyText(f.end, sizeof(f.end), r.text());
        copyText(f.fileName, sizeof(f.fileName), r.text());
    }
    // A text that ran past the end of the body is caught here. Clearing out means the caller never
    // sees a partial list.
    if (!r.ok()) {
        out.clear();
        return false;
    }
    return true;
}

bool decodePresets(const std::vector<uint8_t> &body, std::vector<PresetInfo> &out)
{
    out.clear();
    Reader r(body.data(), body.size());
    const int32_t count = r.i32();
    // The same 6-bytes-per-entry floor as in decodeRecords keeps a large count from sizing the
    // vector beyond what the body can hold.
    if (!r.ok() || count < 0 || count > QUORRAL_MAX_PRESETS || static_cast<size_t>(count) * 6 > r.remaining())
        return false;
    out.resize(static_cast<size_t>(count));
    for (auto &p : out) {
        std::memset(&p, 0, sizeof(p));
        p.number = r.i32();
        copyText(p.name, sizeof(p.name), r.text());
    }
    if (!r.ok()) {
        out.clear();
        return false;
    }
    return true;
}

bool decodeVideoResult(const std::vector<uint8_t> &body, QuorralVideoResult &out)
{
    Reader r(body.data(), body.size());
    // Decoded into a local so that out keeps its old value when the body is short.
    // decodeAudioResult, decodePlaybackResult and decodeDownloadResult follow the same pattern.
    QuorralVideoResult v{};
    v.codec = r.i32();
    v.width = r.i32();
    v.height = r.i32();
    v.fps = r.i32();
    v.extra = r.i32();
    if (!r.ok())
        return false;
    out = v;
    return true;
}

bool decodeAudioResult(const std::vector<uint8_t> &body, QuorralAudioResult &out)
{
    Reader r(body.data(), body.size());
    QuorralAudioResult a{};
    a.codec = r.i32();
    a.sampleRate = r.i32();
    a.channels = r.i32();
    if (!r.ok())
        return false;
    out = a;
    return true;
}

bool decodePlaybackResult(const std::vector<uint8_t> &body, QuorralPlaybackResult &out)
{
    Reader r(body.data(), body.size());
    QuorralPlaybackResult p{};
    p.videoCodec = r.i32();
    p.fps = r.i32();
    p.width = r.i32();
    p.height = r.i32();
    p.audioCodec = r.i32();
    p.audioChannels = r.i32();
    p.sampleRate = r.i32();
    p.position = r.u64();
    p.resumeFlag = r.i32();
    if (!r.ok())
        return false;
    out = p;
    return true;
}

bool decodeDownloadResult(const std::vector<uint8_t> &body, QuorralDownloadResult &out)
{
    Reader r(body.data(), body.size());
    QuorralDownloadResult d{};
    copyText(d.fileName, sizeof(d.fileName), r.text());
    d.fileSize = r.u64();
    if (!r.ok())
        return false;
    out = d;
    return true;
}

}  // namespace quorral_replies
