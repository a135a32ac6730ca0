/*
 * Keeps a fixed ring of capacity elements, each elementSize bytes, in one array allocated at
 * creation. write and read each copy at most two memcpy chunks, splitting where an index meets the
 * end of the array. When both indices are equal, wrapped_ tells a full ring from an empty one.
 */
#include "tarvel/mp4/ByteRing.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace codec {

std::unique_ptr<ByteRing> ByteRing::create(size_t capacity, size_t elementSize)
{
    // The division test keeps capacity * elementSize from overflowing size_t.
    if (capacity == 0 || elementSize == 0 || capacity > SIZE_MAX / elementSize) {
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[capacity * elementSize]);
    if (!data) {
        return nullptr;
    }
    return std::unique_ptr<ByteRing>(new (std::nothrow) ByteRing(capacity, elementSize, std::move(data)));
}

ByteRing::ByteRing(size_t capacity, size_t elementSize, std::unique_ptr<uint8_t[]> data)
    : capacity_(capacity), elementSize_(elementSize), data_(std::move(data))
{
}

size_t ByteRing::write(const void *data, size_t count)
{
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // Elements beyond the free room are dropped rather than overwriting old data, so callers must
    // check the count returned.
    count = std::min(count, capacity_ - available());
    size_t done = 0;
    while (done < count) {
        // Example: with capacity 10, write_ 8 and count 5, a chunk of 2 fills up to the end,
        // write_ wraps to 0, then a chunk of 3 follows.
        const size_t chunk = std::min(count - done, capacity_ - write_);
        std::memcpy(data_.get() + write_ * elementSize_, in + done * elementSize_, chunk * elementSize_);
        done += chunk;
        write_ += chunk;
        if (write_ == capacity_) {
            write_ = 0;
            wrapped_ = true;
        }
    }
    return count;
}

size_t ByteRing::read(void *out, size_t count)
{
    uint8_t *dst = static_cast<uint8_t *>(out);
    count = std::min(count, available());
    size_t done = 0;
    while (done < count) {
        const size_t chunk = std::min(count - done, capacity_ - read_);
        std::memcpy(dst + done * elementSize_, data_.get() + read_ * elementSize_, chunk * elementSize_);
        done += chunk;
        read_ += chunk;
        if (read_ == capacity_) {
            read_ = 0;
            // This clear pairs with the set in write, so wrapped_ is true only while write_ is one
            // lap ahead of read_.
            wrapped_ = false;
        }
    }
    return count;
}

} // namespace codec
