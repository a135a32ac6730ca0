// What a video node hands its pictures and sound to: the video window. The node calls
// both on the media library's threads while it holds its own window mutex; the sink
// copies what it keeps before returning and must not call back into the node.
#pragma once

#include <cstdint>

class VideoFrameSink
{
public:
    virtual ~VideoFrameSink() = default;

    // An I420 picture: width x height luma bytes, then the two chroma planes of
    // ((width + 1) / 2) x ((height + 1) / 2) bytes each. The node has checked that size
    // covers the planes. Returns true when the window took (copied) the picture; a window
    // that is hidden or shows no opened video takes nothing.
    virtual bool inputVideo(const char *data, int64_t size, int width, int height) = 0;
    // A block of PCM (16 bits per sample).
    virtual void inputAudio(const char *pcm, int64_t size, int sampleRate, int bitsPerSample, int channels) = 0;
};
