// Test fixtures of the codec library: media files encoded at build time and helpers to
// read their packets and to check picture colours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/TarvelApi.h"

namespace tarveltest {

struct MediaPacket {
    std::vector<uint8_t> bytes;
    bool key = false;
};

std::string fixturePath(const std::string &name);
// Every packet of the file's first stream, as libavformat splits it (access units for
// raw H.264/H.265, frames for ADTS, Speex packets for Ogg). Empty when unreadable.
std::vector<MediaPacket> readPackets(const std::string &path);
std::vector<uint8_t> readFile(const std::string &path);

// A raw packet over `bytes` (not copied; bytes must outlive the packet).
AVRawPacket rawPacket(std::vector<uint8_t> &bytes, int frameType, uint64_t pts = 0);

// BT.601 limited-range YUV of an RGB colour, as FFmpeg converts it.
struct Yuv {
    double y, u, v;
};
Yuv yuvOf(int r, int g, int b);

// Mean of each plane of a packed I420 picture (chroma halves rounded up).
Yuv meanI420(const uint8_t *data, int width, int height);

// A solid I420 picture.
std::vector<uint8_t> solidI420(int width, int height, uint8_t y, uint8_t u, uint8_t v);

// Decodes one encoded still image (BMP, PNG, JPEG) with FFmpeg. Returns false on failure.
struct DecodedImage {
    int width = 0;
    int height = 0;
    int format = -1;  // AVPixelFormat
    std::vector<std::vector<uint8_t>> planes;  // tightly packed rows
    std::vector<int> planeWidths;              // bytes per row
};
bool decodeImage(int codecId, const uint8_t *data, size_t size, DecodedImage &out);

} // namespace tarveltest
