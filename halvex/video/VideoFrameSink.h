// What a video node hands its pictures and sound to: the video window. The node calls
// both on the media library's threads while it holds its own window mutex; the sink
// copies what it keeps before returning and must not call back into the node.
//
// A node knows its window only by the QWidget* the page gives it, and a window may be
// deleted while its node still plays (its grid goes, a test ends early, the program
// ends). So a node never reaches a sink through that pointer: it asks attach(), which
// finds only sinks that are alive, and a sink's end (withdrawSink) unbinds it from every
// node that found it, each under that node's window mutex, so a picture or sound block
// being handed over finishes first and none follows.
//
// Lock order: a node's window mutex -> the sinks' register mutex (attach). withdrawSink
// takes the register mutex alone and then each node's window mutex alone.
#pragma once

#include <cstdint>
#include <memory>

class QWidget;
class VideoNode;

class VideoFrameSink
{
public:
    VideoFrameSink() = default;
    VideoFrameSink(const VideoFrameSink &) = delete;
    VideoFrameSink &operator=(const VideoFrameSink &) = delete;
    // Withdraws a sink still published. Too late for a picture in flight (the derived
    // part is gone by now): a derived class withdraws first thing in its own destructor.
    virtual ~VideoFrameSink();

    // An I420 picture: width x height luma bytes, then the two chroma planes of
    // ((width + 1) / 2) x ((height + 1) / 2) bytes each. The node has checked that size
    // covers the planes. Returns true when the window took (copied) the picture; a window
    // that is hidden or shows no opened video takes nothing.
    virtual bool inputVideo(const char *data, int64_t size, int width, int height) = 0;
    // A block of PCM (16 bits per sample).
    virtual void inputAudio(const char *pcm, int64_t size, int sampleRate, int bitsPerSample, int channels) = 0;

    // The published sink that window is, with holder recorded as bound to it; null for a
    // window that is no sink, or is not (or no longer) published. Never touches *window,
    // which may be gone. Called by VideoNode::bindWindow under its window mutex.
    static VideoFrameSink *attach(QWidget *window, const std::weak_ptr<VideoNode> &holder);

protected:
    // Makes this sink findable as window (the derived object itself), once it is fully
    // built. GUI thread.
    void publishSink(QWidget *window);
    // No node finds this sink afterwards, and every node that holds it has let it go;
    // waits for a picture or sound block being handed to it. Idempotent. The derived
    // class calls it first thing in its destructor, before anything inputVideo or
    // inputAudio uses is torn down. Must not be called under a lock the picture path
    // takes (the window's own mutex).
    void withdrawSink();

private:
    QWidget *publishedAs_ = nullptr;  // the publishing thread only
};
