// media::AVPacketInfoDump: one text line per received packet, for diagnosing a stream:
//   Frame type: H264_I Size: 1480 Pts: 1700000000040 Dts: 1700000000040 Duration: 40 Pts int: 40
// Modes: 0 every packet, 1 packets whose kind word is 4, 2 those whose kind word is 1 or
// 3; any other mode writes nothing. Not thread-safe: the channel calls it under its dump
// mutex.
#pragma once

#include "strevo/player/AVDumpBase.h"
#include "strevo/player/Packet.h"

#include <string>

namespace media {

class AVPacketInfoDump : public AVDumpBase<PacketPtr> {
public:
    explicit AVPacketInfoDump(int mode) : AVDumpBase<PacketPtr>(mode) {}
    ~AVPacketInfoDump() override;

    // Opens (truncates) the file: 0, 16 when it cannot be opened, 17 when opening failed
    // with an error of the stream library.
    int open(const std::string &path);
    // Closes the file; later packets are not written until the next open.
    void close();
    bool isOpen() const { return out_.is_open(); }

    void dump(const PacketPtr &packet) override;

    // The name a frame type is written with ("unknown" for types without one).
    static const char *frameTypeName(int frameType);
    // The line written for a packet, with its line end.
    static std::string line(const Packet &packet);
    // Whether `mode` writes a packet of kind word `kind`.
    static bool selects(int mode, int kind);
};

}  // namespace media
