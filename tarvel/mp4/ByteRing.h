// codec::ByteRing: a fixed-size ring of elements, used to cut PCM into encoder frames.
// Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace codec {

class ByteRing {
public:
    // Null for a zero capacity or element size, or when the memory cannot be had.
    static std::unique_ptr<ByteRing> create(size_t capacity, size_t elementSize);

    // Copies as many of `count` elements as there is room for; the number copied.
    size_t write(const void *data, size_t count);
    // Copies at most `count` elements out, oldest first; the number copied.
    size_t read(void *out, size_t count);
    size_t available() const { return wrapped_ ? write_ + capacity_ - read_ : write_ - read_; }
    size_t capacity() const { return capacity_; }

private:
    ByteRing(size_t capacity, size_t elementSize, std::unique_ptr<uint8_t[]> data);

    size_t capacity_;
    size_t elementSize_;
    std::unique_ptr<uint8_t[]> data_;
    size_t read_ = 0;   // element index
    size_t write_ = 0;  // element index
    bool wrapped_ = false;  // write_ has passed the end once more than read_
};

} // namespace codec
