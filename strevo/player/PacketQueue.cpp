/*
 * A blocking packet queue for one producer and one consumer. A mutex guards a list of packet
 * pointers, a packet count and the sum of the packets' durations, and a condition variable wakes
 * the consumer. put() appends and get() waits until a packet arrives or the queue is aborted.
 * start() and abort() switch the abort flag and wake every waiter, and flush() empties the queue
 * without changing that flag.
 */
#include "strevo/player/PacketQueue.h"

namespace media {

int PacketQueue::put(const PacketPtr &packet)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (abort_)
            return -1;
        ++count_;
        // A null packet is counted but adds no duration; get() later discards it.
        duration_ += packet ? static_cast<int64_t>(packet->duration) : 0;
        packets_.push_back(packet);
    }
    // The notify comes after the lock is released, so the woken consumer does not block on the
    // mutex straight away.
    cond_.notify_one();
    return 0;
}

int PacketQueue::get(PacketPtr &out)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (abort_)
            return -1;
        if (packets_.empty()) {
            // There is no predicate: the loop checks the abort flag and emptiness again after each
            // wake-up, which also covers spurious wake-ups.
            cond_.wait(lock);
            continue;
        }
        PacketPtr p = std::move(packets_.front());
        packets_.pop_front();
        --count_;
        // The count has already been lowered, so a null entry is consumed without being returned
        // and the wait goes on.
        if (!p)
            continue;
        duration_ -= static_cast<int64_t>(p->duration);
        out = std::move(p);
        return 1;
    }
}

void PacketQueue::flush()
{
    // Declared before the lock guard, so it is destroyed after the mutex is released: the dropped
    // packets' buffers are freed outside the lock.
    std::list<PacketPtr> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(packets_);
    count_ = 0;
    duration_ = 0;
}

void PacketQueue::start()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abort_ = 0;
    }
    cond_.notify_all();
}

void PacketQueue::abort()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abort_ = 1;
    }
    cond_.notify_all();
}

int PacketQueue::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

int64_t PacketQueue::durationMs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return duration_;
}

bool PacketQueue::aborted() const
{
    // This read takes no lock and may see a flag that is changing.
    return abort_.load() != 0;
}

}  // namespace media
