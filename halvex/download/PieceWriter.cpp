/*
 * Buffers appends to one piece file and writes them in whole 65536-byte blocks, all behind one
 * mutex. open sets up the descriptor, the size already on disk and the buffer; write fills the
 * buffer and writes each full block; flush and close write the partial block. Results report short
 * writes instead of acting on them.
 */
#include "halvex/download/PieceWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hmv {

PieceWriter::~PieceWriter() { close(); }

// fileWrites_ counts calls, not system calls. An interrupted write is retried, while a return of 0
// or an error stops with `written` holding what reached the file.
bool PieceWriter::writeAll_l(const uint8_t *data, size_t size, size_t &written)
{
    written = 0;
    ++fileWrites_;
    while (written < size) {
        const ssize_t n = ::write(fd_, data + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

bool PieceWriter::open(const std::string &path, bool truncate, const HmvFileHeader *header)
{
    // close takes mutex_ itself, so it must run before the lock here; the mutex is not recursive.
    close();
    std::lock_guard<std::mutex> lock(mutex_);
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    // Recordings are the operator's: owner-only, also a piece an older run left open.
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    // The fchmod above also narrows an existing file, whose mode open's 0600 leaves unchanged.
    fd_ = fd;
    struct stat st{};
    // Appending keeps what the file holds, so the size starts from its current length.
    fileBytes_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    buffer_.assign(kBlock, 0);
    used_ = 0;
    if (header) {
        size_t written = 0;
        if (!writeAll_l(reinterpret_cast<const uint8_t *>(header), sizeof(*header), written)) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        fileBytes_ += written;
    }
    return true;
}

PieceWriter::Result PieceWriter::write(const uint8_t *data, uint64_t size)
{
    Result r;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || !data)
        return r;
    uint64_t pos = 0;
    while (pos < size) {
        // With 60000 bytes buffered and 10000 to write, 5536 complete the block, which is written,
        // and 4464 start the next.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(kBlock - used_, size - pos));
        std::memcpy(buffer_.data() + used_, data + pos, take);
        used_ += take;
        pos += take;
        if (used_ == kBlock) {
            size_t written = 0;
            const bool ok = writeAll_l(buffer_.data(), kBlock, written);
            fileBytes_ += written;
            // Emptied even after a failed write, so those bytes are lost and the rest of `data` is
            // never copied.
            used_ = 0;
            if (!ok) {
                r.ok = false;
                r.expected = kBlock;
                r.actual = written;
                return r;
            }
        }
    }
    // actual is the whole size, though up to 65535 bytes may still be only in the buffer.
    r.actual = size;
    return r;
}

PieceWriter::Result PieceWriter::flush_l()
{
    Result r;
    if (used_ == 0)
        return r;
    if (fd_ >= 0) {
        size_t written = 0;
        r.ok = writeAll_l(buffer_.data(), used_, written);
        r.expected = used_;
        r.actual = written;
        fileBytes_ += written;
    }
    r.flushed = used_;
    used_ = 0;
    return r;
}

PieceWriter::Result PieceWriter::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flush_l();
}

PieceWriter::Result PieceWriter::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Result r;
    if (fd_ >= 0) {
        r = flush_l();
        // A close error counts only when the flush succeeded, and reports the flushed count as
        // expected.
        if (::close(fd_) != 0 && r.ok) {
            r.ok = false;
            r.expected = r.flushed;
        }
        fd_ = -1;
    }
    used_ = 0;
    fileBytes_ = 0;
    buffer_.clear();
    buffer_.shrink_to_fit();
    return r;
}

bool PieceWriter::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

uint64_t PieceWriter::writtenBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0 ? fileBytes_ + used_ : 0;
}

uint64_t PieceWriter::fileWrites() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fileWrites_;
}

}  // namespace hmv
