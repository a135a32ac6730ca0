#include "halvex/widgets/VideoWindow.h"

#include "halvex/video/SDLAudio.h"
#include "halvex/video/VideoManager.h"

#include <QImage>
#include <QMetaObject>
#include <QPainter>

#include <cstring>

// The window's picture surface: keeps the last picture in one buffer of its own, copied
// under its own mutex, and repaints on the GUI thread with at most one repaint queued.
class VideoFrameView : public QWidget
{
public:
    explicit VideoFrameView(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    // Under the window's mutex. `size` is not used for the copy: the planes are.
    void input(const char *data, int width, int height)
    {
        const size_t luma = size_t(width) * size_t(height);
        const size_t chroma = size_t((width + 1) / 2) * size_t((height + 1) / 2);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            buffer_.resize(luma + 2 * chroma);
            std::memcpy(buffer_.data(), data, buffer_.size());
            width_ = width;
            height_ = height;
            ++copies_;
        }
        // One queued repaint at a time; the functor form spares a method lookup by name
        // on every picture.
        if (!repaintPending_.exchange(true))
            QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
    }

    uint64_t copies() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return copies_;
    }
    uint64_t repaints() const { return repaints_.load(); }
    bool last(std::vector<uint8_t> &out, int &w, int &h) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (buffer_.empty())
            return false;
        out = buffer_;
        w = width_;
        h = height_;
        return true;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        repaintPending_ = false;
        ++repaints_;
        QPainter painter(this);
        QImage image;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!buffer_.empty())
                image = QImage(buffer_.data(), width_, height_, width_, QImage::Format_Grayscale8).copy();
        }
        if (image.isNull())
            painter.fillRect(rect(), Qt::black);
        else
            painter.drawImage(rect(), image);
    }

private:
    mutable std::mutex mutex_;
    // guarded by mutex_
    std::vector<uint8_t> buffer_;
    int width_ = 0;
    int height_ = 0;
    uint64_t copies_ = 0;

    std::atomic<bool> repaintPending_{false};
    std::atomic<uint64_t> repaints_{0};
};

VideoWindow::VideoWindow(QWidget *parent) : QWidget(parent), view_(new VideoFrameView(this))
{
    VideoManager *manager = VideoManager::instance();
    connect(manager, &VideoManager::videoOpened, this, [this](QWidget *w) {
        if (w == this)
            setOpened(true);
    }, Qt::QueuedConnection);
    connect(manager, &VideoManager::videoCloseBefore, this, [this](QWidget *w) {
        if (w == this)
            setOpened(false);
    }, Qt::QueuedConnection);
    connect(manager, &VideoManager::videoClosed, this, [this](QWidget *w) {
        if (w == this)
            setOpened(false);
    }, Qt::QueuedConnection);
    // Sound: this window's own state from the front end; the selected window is the
    // last one activated or selected.
    connect(manager, &VideoManager::audioStatus, this, [this](QWidget *w, bool on) {
        if (w == this)
            muted_ = !on;
    }, Qt::QueuedConnection);
    connect(manager, &VideoManager::talkStatus, this, [this](QWidget *w, bool on) {
        if (w == this)
            talking_ = on;
    }, Qt::QueuedConnection);
    connect(manager, &VideoManager::videoActived, this, [this](QWidget *w) { selected_ = w == this; },
            Qt::QueuedConnection);
    connect(manager, &VideoManager::videoStatusChanged, this,
            [this](QWidget *w, const VideoWidgetStatus &) { selected_ = w == this; }, Qt::QueuedConnection);
}

VideoWindow::~VideoWindow()
{
    // the pointer is only a key in the register: give the output back
    if (sounding_.exchange(false))
        SDLAudioHelper::instance().closeAudio(this);
}

void VideoWindow::setOpened(bool opened)
{
    std::lock_guard<std::mutex> lock(frameMutex_);
    opened_ = opened;
}

bool VideoWindow::inputVideo(const char *data, int64_t size, int width, int height)
{
    (void)size;
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (!opened_ || !visible_)
        return false;
    view_->input(data, width, height);
    return true;
}

void VideoWindow::inputAudio(const char *pcm, int64_t size, int sampleRate, int bitsPerSample, int channels)
{
    std::lock_guard<std::mutex> lock(frameMutex_);
    ++audioBlocks_;
    SDLAudioHelper &helper = SDLAudioHelper::instance();
    const bool play = selected_ && !muted_ && !talking_ && opened_ && pcm && size > 0;
    if (!play) {
        if (sounding_.exchange(false))
            helper.closeAudio(this);
        return;
    }
    if (!sounding_.exchange(true))
        helper.openAudio(this, sampleRate, bitsPerSample, channels);
    helper.playAudio(this, pcm, static_cast<uint32_t>(size), sampleRate);
}

uint64_t VideoWindow::copies() const
{
    return view_->copies();
}

uint64_t VideoWindow::repaints() const
{
    return view_->repaints();
}

bool VideoWindow::lastPicture(std::vector<uint8_t> &out, int &width, int &height) const
{
    return view_->last(out, width, height);
}

void VideoWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    visible_ = true;
}

void VideoWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    visible_ = false;
}

void VideoWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    view_->setGeometry(rect());
}
