// Reply bodies a misbehaving platform or proxy might send, produced piece by piece so the
// simulator never holds them: a small gzip stream that inflates to a huge body, and a
// long plain body. Both are written from any offset, as cpp-httplib's content providers
// ask for them.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// A gzip member whose deflate data is one block of a MiB of zero bytes, repeated: each
// block ends in a full flush (byte-aligned, no history), so every copy is the same
// 1037 bytes and the member is about 1/1000 of its inflated size. Immutable once made.
class GzipBomb
{
public:
    // inflatedBytes is rounded up to whole MiB (at least one).
    explicit GzipBomb(uint64_t inflatedBytes);

    uint64_t size() const;           // bytes on the wire
    uint64_t inflatedSize() const;   // bytes after decoding
    // The bytes from offset on (at most one block's worth); empty at or past the end.
    std::string piece(uint64_t offset) const;

private:
    std::string head_;   // gzip header
    std::string block_;  // deflate data of one MiB of zeros
    uint64_t blocks_ = 0;
    std::string tail_;   // last (empty) deflate block, CRC-32 and size of the inflated data
};

// A plain JSON body of exactly size bytes (at least 2): "[0,0,...,0]" (a space pads an
// odd length), so one that fits a client's cap still parses.
std::string plainBodyPiece(uint64_t size, uint64_t offset, uint64_t maxBytes);

} // namespace sim
