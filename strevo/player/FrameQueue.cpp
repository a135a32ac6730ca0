/*
 * A fixed ring of up to kMaxSlots frame pointers. The writer waits in peekWritable, then pushes
 * into the slot at the write index; the reader shows peek and then calls next. The mutex guards
 * only the count and the shown flag, and each side moves its own index outside it.
 */
#include "strevo/player/FrameQueue.h"

#include "strevo/player/PacketQueue.h"

#include <algorithm>

namespace media {

void FrameQueue::init(PacketQueue *packets, int capacity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    packets_ = packets;
    // Clamped to 1..kMaxSlots: 10 gives 6, and 0 or less gives 1.
    capacity_ = std::max(1, std::min(capacity, kMaxSlots));
    for (auto &slot : slots_)
        slot = std::make_shared<Frame>();
    rindex_ = windex_ = 0;
    size_ = 0;
    rindexShown_ = 0;
    keepLast_ = 1;
}

int FrameQueue::peekWritable()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A null packet queue ends the wait just as an abort does, and both return -1.
    cond_.wait(lock, [this] { return size_ < capacity_ || !packets_ || packets_->aborted(); });
    if (!packets_ || packets_->aborted())
        return -1;
    return windex_;
}

void FrameQueue::push(const FramePtr &frame)
{
    slots_[windex_] = frame;
    if (++windex_ == capacity_)
        windex_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++size_;
    }
    cond_.notify_all();
}

FramePtr FrameQueue::peekLast()
{
    return slots_[rindex_];
}

FramePtr FrameQueue::peek()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[(rindex_ + rindexShown_) % capacity_];
}

FramePtr FrameQueue::peekNext()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[(rindex_ + rindexShown_ + 1) % capacity_];
}

void FrameQueue::next()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With keep-last, the first next only marks the frame at the read index as shown, so it
        // stays as peekLast. Later calls replace that slot and advance.
        if (keepLast_ && !rindexShown_) {
            rindexShown_ = 1;
            return;
        }
    }
    slots_[rindex_] = std::make_shared<Frame>();
    if (++rindex_ == capacity_)
        rindex_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --size_;
    }
    cond_.notify_all();
}

int FrameQueue::remaining() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The shown frame still counts in size_: for example, 3 frames with one shown leaves 2 to
    // show.
    return size_ - rindexShown_;
}

bool FrameQueue::shown() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rindexShown_ != 0;
}

void FrameQueue::wake()
{
    { std::lock_guard<std::mutex> lock(mutex_); }
    cond_.notify_all();
}

void FrameQueue::releaseAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &slot : slots_)
        slot = std::make_shared<Frame>();
    rindex_ = windex_ = 0;
    size_ = 0;
    rindexShown_ = 0;
}

}  // namespace media
