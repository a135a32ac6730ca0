// What the session's packet routing hands packets to (device SDK threads).
#pragma once

#include "strevo/player/Packet.h"

namespace media {

class ChannelInput {
public:
    virtual ~ChannelInput() = default;
    virtual void inputVideo(const PacketPtr &packet) = 0;
    virtual void inputAudio(const PacketPtr &packet) = 0;
};

}  // namespace media
