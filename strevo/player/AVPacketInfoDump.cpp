/*
 * Writes one text line per selected packet into a file opened by open. dump filters by mode and
 * kind word, formats the line with line and frameTypeName, and flushes after each write.
 */
#include "strevo/player/AVPacketInfoDump.h"

#include "include/SdkErrorCode.h"

#include <exception>

namespace media {

AVPacketInfoDump::~AVPacketInfoDump()
{
    close();
}

int AVPacketInfoDump::open(const std::string &path)
{
    // Any file still open is closed first, so reopening starts a fresh, truncated file.
    close();
    try {
        out_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    } catch (const std::exception &) {
        // Only an exception from the stream library gives SDK_ERR_FILE_FAILED. A failed open
        // without one returns SDK_ERR_NOT_ALLOWED below.
        out_.clear();
        return SDK_ERR_FILE_FAILED;
    }
    return out_.is_open() ? 0 : SDK_ERR_NOT_ALLOWED;
}

void AVPacketInfoDump::close()
{
    if (out_.is_open())
        out_.close();
    // Clearing the error flags, including after a failed write, lets the next open and writes
    // proceed.
    out_.clear();
}

const char *AVPacketInfoDump::frameTypeName(int frameType)
{
    switch (frameType) {
    case 0: return "H264_P";
    case 1: return "H264_I";
    case 5: return "PCM";
    case 6: return "SPEEX";
    case 7: return "AAC";
    case 8: return "AMR";
    case 10: return "ADPCM";
    case 11: return "G711A";
    case 12: return "G711U";
    case 32: return "H265_P";
    case 33: return "H265_I";
    case 34: return "H265_B";
    default: return "unknown";
    }
}

bool AVPacketInfoDump::selects(int mode, int kind)
{
    switch (mode) {
    case 0: return true;
    case 1: return kind == 4;
    case 2: return kind == 1 || kind == 3;
    default: return false;
    }
}

std::string AVPacketInfoDump::line(const Packet &p)
{
    // The stamps are written as signed numbers, as the rest of the tools read them.
    std::string s;
    s.reserve(128);
    s += "Frame type: ";
    s += frameTypeName(p.frameType);
    s += " Size: ";
    s += std::to_string(static_cast<int64_t>(p.size()));
    s += " Pts: ";
    s += std::to_string(static_cast<int64_t>(p.pts));
    s += " Dts: ";
    s += std::to_string(static_cast<int64_t>(p.dts));
    s += " Duration: ";
    s += std::to_string(static_cast<int64_t>(p.duration));
    s += " Pts int: ";
    s += std::to_string(static_cast<int64_t>(p.internal));
    s += '\n';
    return s;
}

void AVPacketInfoDump::dump(const PacketPtr &packet)
{
    if (!packet || !out_.is_open() || !selects(mode_, packet->kind))
        return;
    const std::string text = line(*packet);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed per line so the file holds every written packet even without a later close.
    out_.flush();
}

}  // namespace media
