// toolkit::Buffer and toolkit::BufferRaw: byte buffers shared by std::shared_ptr.
//
// A BufferRaw owns one heap block: capacity() bytes, of which the first size() are the
// content. It is not synchronised: share it between threads only once it is filled, or
// lock around it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace toolkit {

class Buffer {
public:
    using Ptr = std::shared_ptr<Buffer>;

    virtual ~Buffer() = default;
    virtual char *data() const = 0;
    virtual size_t size() const = 0;
    // Bytes the buffer can hold without reallocating.
    virtual size_t getCapacity() const { return size(); }
    std::string toString() const { return std::string(data() ? data() : "", size()); }
};

class BufferRaw : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferRaw>;

    static Ptr create(size_t capacity = 0);

    BufferRaw(const BufferRaw &) = delete;
    BufferRaw &operator=(const BufferRaw &) = delete;

    // Null while nothing was ever allocated.
    char *data() const override { return data_.get(); }
    size_t size() const override { return size_; }
    size_t capacity() const { return capacity_; }
    size_t getCapacity() const override { return capacity_; }

    // Makes room for at least `capacity` bytes, keeping the content. A block of 2 KiB or
    // more is also shrunk when the request is under half of it; the content is then cut
    // to the new capacity.
    void setCapacity(size_t capacity);
    // Sets the content length. Refused (false, nothing changes) above the capacity.
    bool setSize(size_t size);
    // Copies `size` bytes from `data` and adds a terminating zero after them (not
    // counted in size()), so the content can be read as a C string. When size is 0 and
    // data is not null, data is taken as a C string. Null data empties the buffer.
    void assign(const char *data, size_t size = 0);

private:
    explicit BufferRaw(size_t capacity);

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace toolkit
