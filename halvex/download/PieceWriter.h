// Writes one ".hmv" piece of a download through a 64 KiB buffer: the device SDK's data
// thread (file mode) or the task's writer tick (stream mode) writes, the task's queue
// opens and closes. Full blocks of 65536 bytes reach the file in one write each; only
// the header and the final flush write less.
//
// Thread rules: every call takes the writer's own mutex (not recursive); results are
// returned, never acted on inside, so the caller can fail its task after the lock is
// released. No Qt.
#pragma once

#include "halvex/download/HmvFormat.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hmv {

class PieceWriter {
public:
    static constexpr size_t kBlock = 65536;

    struct Result {
        bool ok = true;
        uint64_t expected = 0;  // bytes a failed write should have written
        uint64_t actual = 0;    // bytes it wrote
        uint64_t flushed = 0;   // buffered bytes written by a flush or close
    };

    PieceWriter() = default;
    ~PieceWriter();
    PieceWriter(const PieceWriter &) = delete;
    PieceWriter &operator=(const PieceWriter &) = delete;

    // Opens `path` (8-bit file name) for appending, or emptied first with `truncate`.
    // With a header its 224 bytes are written at once, unbuffered. A piece still open is
    // closed first (its buffered bytes written). false when the file cannot be opened or
    // the header cannot be written whole.
    bool open(const std::string &path, bool truncate, const HmvFileHeader *header);
    // Appends through the buffer. Nothing open: dropped, ok with actual 0 (`opened`
    // tells). A short block write returns !ok and drops the rest of the data.
    Result write(const uint8_t *data, uint64_t size);
    Result flush();
    // Writes the buffered bytes and closes. Always closes.
    Result close();
    bool isOpen() const;
    // File size as written so far (buffered bytes included); 0 when nothing is open.
    uint64_t writtenBytes() const;
    // Number of write calls that reached the file (for tests of the blocking).
    uint64_t fileWrites() const;

private:
    bool writeAll_l(const uint8_t *data, size_t size, size_t &written);
    Result flush_l();

    mutable std::mutex mutex_;
    // guarded by mutex_
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
    uint64_t fileBytes_ = 0;
    uint64_t fileWrites_ = 0;
};

}  // namespace hmv
