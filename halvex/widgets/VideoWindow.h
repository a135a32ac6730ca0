// One window of the video wall as the engine sees it: it takes the pictures and sound the
// window's video node hands over on the media library's threads, shows the pictures, and
// knows from the front end's signals whether it shows an opened video.
//
// Lock order on the frame path: the node's window mutex -> frameMutex_ -> the render
// sink's mutex. Nothing on the frame path touches QWidget state: visibility is mirrored
// into an atomic on show and hide, and the repaint is queued to the GUI thread.
#pragma once

#include "halvex/video/VideoFrameSink.h"

#include <mutex>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <vector>

class VideoFrameView;

class VideoWindow : public QWidget, public VideoFrameSink
{
    Q_OBJECT

public:
    explicit VideoWindow(QWidget *parent = nullptr);
    ~VideoWindow() override;

    // Render thread, under the node's window mutex. Takes the picture only while the
    // window shows an opened video and is visible; the data is not kept.
    bool inputVideo(const char *data, int64_t size, int width, int height) override;
    // Audio-output thread, under the node's window mutex. Plays the block through
    // SDLAudioHelper while this window is the selected one, its sound is on and it is not
    // talking; a window that stops sounding gives the output back.
    void inputAudio(const char *pcm, int64_t size, int sampleRate, int bitsPerSample, int channels) override;

    // The sound state the front end's signals keep (also settable by the wall widgets).
    void setSelected(bool on) { selected_ = on; }
    void setMuted(bool on) { muted_ = on; }
    void setTalking(bool on) { talking_ = on; }
    bool isSounding() const { return sounding_.load(); }

    bool isOpened() const { return opened_.load(); }
    // Read-back for tests and the benchmark.
    uint64_t copies() const;
    uint64_t repaints() const;
    uint64_t audioBlocks() const { return audioBlocks_.load(); }
    // A copy of the last picture taken (I420); false before the first.
    bool lastPicture(std::vector<uint8_t> &out, int &width, int &height) const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setOpened(bool opened);

    // the window's mutex: held while a picture is handed to the view
    mutable std::mutex frameMutex_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> visible_{false};
    std::atomic<uint64_t> audioBlocks_{0};
    std::atomic<bool> selected_{false};
    std::atomic<bool> muted_{true};  // sound is off until the window's sound is opened
    std::atomic<bool> talking_{false};
    std::atomic<bool> sounding_{false};  // registered with SDLAudioHelper
    VideoFrameView *view_ = nullptr;  // child widget, owned by Qt
};
