// libFuzzer target over the work-file reader: the header check and header words, then
// the frame parser over the rest cut into fuzzer-chosen chunks, and the record handler
// over every record that comes out.
#include "halvex/download/HmvFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: chunk length seed; the rest is a piece.
    const size_t chunkSeed = data[0];
    data += 1;
    size -= 1;
    const size_t headerBytes = size < hmv::kFileHeaderSize ? size : hmv::kFileHeaderSize;
    uint8_t header[hmv::kFileHeaderSize] = {};
    std::memcpy(header, data, headerBytes);
    if (!hmv::headerAccepted(header, headerBytes) && (chunkSeed & 1))
        return 0;
    (void)hmv::readHeader(header, headerBytes);
    const uint8_t *records = data + headerBytes;
    const size_t recordBytes = size - headerBytes;
    hmv::FrameParser parser(static_cast<int64_t>(recordBytes));
    size_t total = 0;
    auto onFrame = [&](const HmvFrameHeader &h, const std::string &payload) {
        if (static_cast<size_t>(h.size) != payload.size())
            __builtin_trap();
        const hmv::RecordAction a = hmv::prepareRecord(h, payload);
        total += payload.size() + static_cast<size_t>(a.kind);
    };
    size_t pos = 0;
    size_t step = 1 + chunkSeed % 37;
    while (pos < recordBytes) {
        const size_t n = step < recordBytes - pos ? step : recordBytes - pos;
        if (parser.parseFrames(records + pos, n, onFrame) == hmv::FrameParser::Status::BadSize)
            break;
        pos += n;
        step = 1 + (step * 7 + records[pos - 1]) % 97;
    }
    if (total > recordBytes * 2 + 16)
        __builtin_trap();
    return 0;
}
