/*
 * Implements BufferRaw's single heap block. setCapacity reallocates the block and keeps the
 * leading content. setSize only moves the length inside the block. assign either slides a slice of
 * the buffer's own block to the front, or copies outside bytes into a block sized to hold them
 * plus a trailing zero.
 */
#include "toolkit/Buffer.h"

#include "toolkit/Logger.h"

#include <algorithm>
#include <cstring>

namespace toolkit {

namespace {
constexpr size_t kShrinkFloor = 2 * 1024;
}

BufferRaw::Ptr BufferRaw::create(size_t capacity)
{
    return Ptr(new BufferRaw(capacity));
}

BufferRaw::BufferRaw(size_t capacity)
{
    if (capacity)
        setCapacity(capacity);
}

void BufferRaw::setCapacity(size_t capacity)
{
    bool grow = capacity > capacity_;
    // Example: with 4096 bytes, a request for 1000 shrinks (2000 < 4096), while a request for 3000
    // keeps the block (6000 >= 4096); blocks under 2 KiB never shrink.
    bool shrink = capacity_ >= kShrinkFloor && capacity * 2 < capacity_;
    if (!grow && !shrink)
        return;
    std::unique_ptr<char[]> block(capacity ? new char[capacity] : nullptr);
    // Shrinking below size_ cuts the content; keep is 0 whenever either side is empty, so memcpy
    // never touches a null block.
    size_t keep = std::min(size_, capacity);
    if (keep)
        memcpy(block.get(), data_.get(), keep);
    data_ = std::move(block);
    capacity_ = capacity;
    size_ = keep;
}

bool BufferRaw::setSize(size_t size)
{
    if (size > capacity_) {
        WarnL << "BufferRaw size " << size << " exceeds capacity " << capacity_;
        return false;
    }
    size_ = size;
    return true;
}

void BufferRaw::assign(const char *data, size_t size)
{
    if (!data) {
        size_ = 0;
        return;
    }
    if (size == 0)
        size = strlen(data);
    if (data_ && data >= data_.get() && data < data_.get() + capacity_) {
        // A part of our own content: no reallocation, and the ranges may overlap.
        size = std::min(size, size_t(data_.get() + capacity_ - data) - 1);
        // The cap keeps room for the terminator: with capacity 16 and data at offset 10, at most 5
        // bytes move and the zero lands at index 5.
        memmove(data_.get(), data, size);
        data_[size] = '\0';
        size_ = size;
        return;
    }
    // Drop the old content first so growing does not copy it.
    size_ = 0;
    // The extra byte holds the terminating zero written after the copy.
    setCapacity(size + 1);
    memcpy(data_.get(), data, size);
    data_[size] = '\0';
    size_ = size;
}

} // namespace toolkit
