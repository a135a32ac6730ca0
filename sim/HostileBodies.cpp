/*
 * Builds hostile HTTP reply bodies that can be served from any offset without being held whole.
 * GzipBomb precomputes a gzip header, one raw-deflate block of 1 MiB of zeros ending in a full
 * flush, and a tail with the final empty block, CRC-32 and size. Its piece() maps a wire offset
 * onto the head, one copy of the repeated block, or the tail. plainBodyPiece computes any slice of
 * a JSON array of zeros from position arithmetic alone.
 */
#include "sim/HostileBodies.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace sim {

namespace {
// Inflated size of one repeated block; every bomb's inflated size is a multiple of it.
constexpr uint64_t kBlockInflated = 1u << 20;

// Writes the value low byte first, as the gzip trailer fields are laid out.
void putLe32(std::string &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}
} // namespace

GzipBomb::GzipBomb(uint64_t inflatedBytes)
{
    // Rounds up to whole blocks: 1.5 MiB gives 2 blocks, and 0 still gives 1.
    blocks_ = std::max<uint64_t>(1, (inflatedBytes + kBlockInflated - 1) / kBlockInflated);
    // ID1 ID2, deflate, no flags, no time, no extra flags, unknown OS.
    head_ = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

    const std::vector<unsigned char> zeros(kBlockInflated, 0);
    z_stream zs{};
    // Negative window bits make zlib emit raw deflate with no zlib wrapper, since the gzip header
    // and trailer are written here by hand.
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&zs, kBlockInflated) + 64);
    zs.next_in = const_cast<unsigned char *>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // The full flush byte-aligns the output and drops the history. The block's bytes therefore
    // decode the same wherever they are repeated.
    deflate(&zs, Z_FULL_FLUSH);
    block_.assign(reinterpret_cast<const char *>(out.data()), out.size() - zs.avail_out);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // Finishing with no further input yields only the final empty block, which closes the stream
    // after the last copy.
    deflate(&zs, Z_FINISH);
    tail_.assign(reinterpret_cast<const char *>(out.data()), out.size() - zs.avail_out);
    deflateEnd(&zs);

    const uLong blockCrc = crc32(crc32(0L, Z_NULL, 0), zeros.data(), static_cast<uInt>(zeros.size()));
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint64_t i = 0; i < blocks_; ++i)
        crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(kBlockInflated));
    putLe32(tail_, static_cast<uint32_t>(crc));
    // The size field holds the inflated size modulo 2^32: 1 GiB is stored as is, and 4 GiB as 0.
    putLe32(tail_, static_cast<uint32_t>(inflatedSize() & 0xffffffffu));
}

uint64_t GzipBomb::size() const
{
    return head_.size() + block_.size() * blocks_ + tail_.size();
}

uint64_t GzipBomb::inflatedSize() const
{
    return blocks_ * kBlockInflated;
}

std::string GzipBomb::piece(uint64_t offset) const
{
    // Each branch returns data only up to the end of its region. An offset in the head gives the
    // rest of the head, and one in the body gives the rest of that block copy; for example, head
    // size + block size + 3 gives the block from its byte 3.
    if (offset < head_.size())
        return head_.substr(offset);
    offset -= head_.size();
    const uint64_t body = block_.size() * blocks_;
    if (offset < body)
        return block_.substr(offset % block_.size());
    offset -= body;
    // Past the tail the result is empty, which the serving callback treats as the end.
    return offset < tail_.size() ? tail_.substr(offset) : std::string();
}

std::string plainBodyPiece(uint64_t size, uint64_t offset, uint64_t maxBytes)
{
    // Sizes below 2 are raised to 2, the smallest body, "[]".
    size = std::max<uint64_t>(size, 2);
    if (offset >= size)
        return std::string();
    const uint64_t count = std::min(maxBytes, size - offset);
    // Layout: '[' at 0, ']' at size - 1, "0," pairs from 1 on, so byte i inside is '0'
    // for odd i; the byte before ']' is the last '0', or a space when it would be ','.
    static const std::string pairs = [] {
        std::string text;
        for (int i = 0; i < 32768; ++i)
            text += "0,";
        return text;
    }();
    std::string out;
    out.reserve(count);
    // Each append takes up to 65535 characters of pairs, starting at '0' or ',' to match the
    // parity of i. The content depends only on absolute position, so consecutive slices join
    // seamlessly.
    for (uint64_t i = offset; i < offset + count;) {
        const uint64_t start = i % 2 == 1 ? 0 : 1;  // '0' at odd offsets
        // The limit is one less than pairs.size() so that start + n never passes the end of pairs
        // when start is 1.
        const uint64_t n = std::min<uint64_t>(offset + count - i, pairs.size() - 1);
        out.append(pairs, start, n);
        i += n;
    }
    // A fixed byte is overwritten only when it falls inside this slice, so each slice is correct
    // on its own.
    const auto put = [&](uint64_t at, char c) {
        if (at >= offset && at < offset + count)
            out[at - offset] = c;
    };
    put(0, '[');
    // For an even size, the byte at size - 2 sits at an even offset and would be ','; it becomes a
    // space. Size 6 gives "[0,0 ]", while size 5 gives "[0,0]".
    if (size > 2 && (size - 2) % 2 == 0)
        put(size - 2, ' ');
    put(size - 1, ']');
    return out;
}

} // namespace sim
