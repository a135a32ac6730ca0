// The ring of decoded frames of one medium between its decode thread (writer) and its
// render or audio-output thread (reader), ffplay style: the frame shown last stays in the
// ring (keep-last) so that it can be shown again.
//
// Thread rules: the writer touches only the slot at the write index, the reader only the
// slots from the read index on; size and the shown flag are under mutex_. release all
// runs only when both threads are joined.
#pragma once

#include "strevo/player/Frame.h"

#include <condition_variable>
#include <mutex>

namespace media {

class PacketQueue;

class FrameQueue {
public:
    static constexpr int kMaxSlots = 6;

    // capacity is capped at kMaxSlots; the packet queue's abort ends the writer's waits.
    void init(PacketQueue *packets, int capacity);
    // The write index, or -1 when the packet queue was aborted. Blocks while full.
    int peekWritable();
    void push(const FramePtr &frame);
    // The frame shown last, the next to show, and the one after it. Reader only.
    FramePtr peekLast();
    FramePtr peek();
    FramePtr peekNext();
    void next();
    int remaining() const;
    bool shown() const;
    // Wakes a writer blocked in peekWritable (after the packet queue's abort).
    void wake();
    void releaseAll();

private:
    PacketQueue *packets_ = nullptr;
    FramePtr slots_[kMaxSlots];
    int rindex_ = 0;    // reader only
    int windex_ = 0;    // writer only
    int capacity_ = 0;  // fixed after init
    int keepLast_ = 1;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    // guarded by mutex_
    int size_ = 0;
    int rindexShown_ = 0;
};

}  // namespace media
