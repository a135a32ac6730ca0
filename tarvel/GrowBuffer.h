// codec::GrowBuffer: a reusable output buffer that grows and never shrinks.
//
// Allocation failure is reported by a null result rather than an exception, so the codec
// objects can answer 9. Memory comes from av_malloc (SIMD-aligned for libyuv/swscale).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

namespace codec {

class GrowBuffer {
public:
    GrowBuffer() = default;
    ~GrowBuffer() { reset(); }
    GrowBuffer(const GrowBuffer &) = delete;
    GrowBuffer &operator=(const GrowBuffer &) = delete;

    // A buffer of at least `size` bytes, or null when it cannot be allocated (the old
    // contents are lost when it grows). `zero` clears a newly allocated buffer.
    uint8_t *reserve(size_t size, bool zero = false)
    {
        if (size > capacity_ || !data_) {
            reset();
            data_ = static_cast<uint8_t *>(zero ? av_mallocz(size ? size : 1) : av_malloc(size ? size : 1));
            if (!data_) {
                return nullptr;
            }
            capacity_ = size;
        }
        return data_;
    }
    void reset()
    {
        av_freep(&data_);
        capacity_ = 0;
    }
    uint8_t *data() const { return data_; }
    size_t capacity() const { return capacity_; }

private:
    uint8_t *data_ = nullptr;
    size_t capacity_ = 0;
};

} // namespace codec
