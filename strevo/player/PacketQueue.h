// The queue of compressed packets of one medium of one channel: one producer (the device
// SDK's thread), one consumer (the decode thread). Created aborted; start() opens it.
#pragma once

#include "strevo/player/Packet.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace media {

class PacketQueue {
public:
    // 0, or -1 when aborted (the packet is dropped).
    int put(const PacketPtr &packet);
    // Blocks until a packet or the abort: 1 with the packet, -1 when aborted.
    int get(PacketPtr &out);
    void flush();
    void start();
    void abort();

    int count() const;
    int64_t durationMs() const;
    bool aborted() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    // guarded by mutex_
    std::list<PacketPtr> packets_;
    int count_ = 0;
    int64_t duration_ = 0;
    // written under mutex_, read lock-free by the frame queue's waits
    std::atomic<int> abort_{1};
};

}  // namespace media
