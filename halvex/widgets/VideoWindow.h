// One tile of the video wall: shows one camera's picture through a NativeOpenGLWidget
// created while a stream is open, and lays hidden overlays over it (title bar, bottom
// button bar, tip line, recording indicator, error line, the canvas with the 3-D drag
// rectangle and the spinner, the statistics panel). The engine knows the tile by its
// QWidget*; its VideoWindowCore turns the engine's signals into the tile's state.
//
// Lock order on the picture path (the only one with more than one lock): the video
// node's window mutex (held by the caller of inputVideo) -> the tile's `mutex` -> the
// render widget's frame mutex. The GUI thread takes only the tile's `mutex` (creating and
// deleting the render widget) and never a node lock while holding it. The sound path
// takes no tile lock. Nothing on the media threads reads QWidget state: the tile's and
// the render widget's visibility are mirrored into atomics by their show and hide events.
// A tile deleted while a node still plays into it (its grid deleted before the wall was
// closed) first unbinds itself from that node (VideoFrameSink::withdrawSink).
#pragma once

#include "halvex/video/VideoFrameSink.h"

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class NativeOpenGLWidget;
class QDate;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class VideoCanvas;
class VideoStatisticsPanel;
class VideoWindowCore;

class VideoWindow : public QWidget, public VideoFrameSink
{
    Q_OBJECT

public:
    // The engine and sound-output calls a tile makes, in one table so that the calls the
    // engine does not offer yet have one place to be wired (playAudio .. queryRecord and
    // the three sound-output calls arrive with the engine's sound, talk, playback and PTZ
    // work) and tests can watch them. GUI thread, except the sound-output calls
    // openAudio/playAudio, which run on the media library's audio thread. A call left
    // empty is skipped.
    struct EngineCalls
    {
        std::function<void(QWidget *)> closeVideo;
        std::function<void(QWidget *, bool toggle, bool subStream)> changeStream;
        std::function<void(QWidget *, bool on)> enableAVStatistics;
        std::function<void(QWidget *)> playAudio;
        std::function<void(QWidget *)> closeAudio;
        std::function<void(QWidget *)> openTalk;
        std::function<void(QWidget *)> closeTalk;
        std::function<void(QWidget *, bool pause)> pause;
        std::function<void(QWidget *)> snap;
        std::function<void(QWidget *)> startLocalRecord;
        std::function<void(QWidget *)> stopLocalRecord;
        std::function<void(QWidget *, int direction, float cx, float cy, float w, float h)> locate3D;
        std::function<void(QWidget *, const QDate &)> queryRecord;
        // The shared sound output (SDLAudioHelper): open fails -> the block is dropped.
        std::function<bool(QWidget *, int sampleRate, int bitsPerSample, int channels)> openAudioOutput;
        std::function<void(QWidget *, const char *pcm, int64_t size, int sampleRate)> playAudioOutput;
        std::function<void(QWidget *)> closeAudioOutput;
        // Number of windows on the current page (VideoList::getGrid).
        std::function<int()> pageGrid;
    };
    // The table every tile uses; set before tiles are built or while no stream plays.
    static EngineCalls &engineCalls();
    static EngineCalls defaultEngineCalls();

    explicit VideoWindow(QWidget *parent = nullptr);
    ~VideoWindow() override;

    QSize sizeHint() const override { return QSize(400, 300); }
    QSize minimumSizeHint() const override { return QSize(40, 30); }

    // Media render thread, under the node's window mutex. Takes the picture only while
    // the tile is opened, visible and has a visible render widget; the data is copied once
    // into the render widget. Returns whether it was taken.
    bool inputVideo(const char *data, int64_t size, int width, int height) override;
    // Media audio thread, under the node's window mutex. Plays only on the selected,
    // unmuted, non-talking tile; the first block opens the tile's sound output.
    void inputAudio(const char *pcm, int64_t size, int sampleRate, int bitsPerSample, int channels) override;

    void createRenderWidget();
    void destroyRenderWidget();

    void setSelected(bool selected);
    bool isSelected() const { return selected.load(); }
    void setNoSignalImage(const QImage &image);
    void setFullScreenEnabled(bool enabled);
    bool isFullScreenEnabled() const { return fullScreenEnabled; }
    void setTitleEnabled(bool enabled) { titleEnabled = enabled; }
    void setBottomEnabled(bool enabled) { bottomEnabled = enabled; }
    bool isTitleEnabled() const { return titleEnabled; }
    bool isBottomEnabled() const { return bottomEnabled; }
    void setTitle(const QString &text);
    QString getTitle() const { return title; }
    void setButtonVisible(const QString &name, bool visible);
    // Swaps a bottom-bar button's icon to imagePrefix + file; a missing button is skipped.
    void setButtonIcon(const QString &name, const QString &file);

    // A tip that stays until the next tip or clearTip.
    void showTip(const QString &text);
    // A tip cleared after ms, unless another tip or clearTip comes first (the tile has one
    // tip timer, restarted by each timed tip and stopped by any other).
    void showTip(const QString &text, int ms);
    void clearTip();
    void showError(const QString &text);
    void clearError();
    void showLoading(const QString &text);
    void stopLoading();
    void showStatistics(bool show);

    bool isMuted() const { return muted.load(); }
    bool isPaused() const { return paused; }
    bool isTalking() const { return talking.load(); }
    bool isFullScreen() const { return fullScreen_; }
    bool isRecording() const { return recording; }
    bool isStatisticsVisible() const;
    bool needsAuth() const;
    bool isPlaying() const { return playing; }
    bool isOpened() const { return opened.load(); }
    bool isAudioOpened() const { return audioOpened.load(); }

    void closeVideo();
    void fullScreen();
    bool toggleFullScreen();
    void setSound(bool on);
    void closeSound();
    void setTalk(bool talkingNow);
    void stopTalk();
    void setPause(bool pause);
    void snap();
    void startLocalRecord();
    void stopLocalRecord();
    // Sends the drag rectangle as a 3-D positioning request, only after a real drag: both
    // sides at least kMinDragPx. Clears the rectangle either way.
    void locate3D(int releaseX);
    static constexpr int kMinDragPx = 4;

    // State the controller sets (GUI thread).
    void setOpened(bool value) { opened = value; }
    void setPlaying(bool value) { playing = value; }
    void setPaused(bool value) { paused = value; }
    void setMuted(bool value) { muted = value; }
    void setTalking(bool value) { talking = value; }
    void setAudioOpened(bool value) { audioOpened = value; }
    void setRecording(bool value) { recording = value; }
    void setRecordIndicatorVisible(bool visible);
    void setRecordDurationText(const QString &text);
    void hideBars();

    VideoWindowCore *getCore() const { return core; }
    VideoCanvas *getCanvas() const { return canvas; }
    VideoStatisticsPanel *getStatisticsPanel() const { return statisticsPanel; }
    NativeOpenGLWidget *getRenderWidget() const { return renderWidget; }

    // Read-back for tests and the benchmarks: pictures handed to render widgets, their
    // paints, PCM blocks handed to the tile, and a copy of the held picture (I420).
    uint64_t copies() const;
    uint64_t repaints() const;
    uint64_t audioBlocks() const { return audioBlocks_.load(); }
    bool lastPicture(std::vector<uint8_t> &out, int &width, int &height) const;

signals:
    void btnClicked(QString objectName);

public slots:
    void onBottomFlowBtnClicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void buildTitleBar();
    void buildBottomBar();
    void buildTipLine();
    void buildRecordIndicator();
    void buildErrorLine();
    QPushButton *addButton(QHBoxLayout *layout, const QString &name, const QString &icon);
    void placeOverlays();
    void placeLines();

    int borderWidth = 1;
    QColor borderColor{218, 219, 220, 255};
    QColor selectedBorderColor{255, 0, 0, 255};
    QColor backgroundColor{2, 4, 3, 255};
    QImage noSignalImage;
    bool fullScreenEnabled = false;
    QString title;
    QString imagePrefix;
    bool titleEnabled = false;
    bool bottomEnabled = false;

    QWidget *topFlowPanel = nullptr;
    QWidget *bottomFlowPanel = nullptr;
    QWidget *tipFlowPanel = nullptr;
    QWidget *recordFlowPanel = nullptr;
    QWidget *errorFlowPanel = nullptr;
    QLabel *titleLabel = nullptr;
    QLabel *tipLabel = nullptr;
    QTimer *tipTimer = nullptr;  // single-shot, child of the tip line
    QLabel *recordImgLabel = nullptr;
    QLabel *recordDurationLabel = nullptr;
    QLabel *errorLabel = nullptr;
    VideoCanvas *canvas = nullptr;
    VideoStatisticsPanel *statisticsPanel = nullptr;
    QPixmap recordPixmap;
    QColor titleBackground{0, 0, 0, 120};
    QColor bottomBackground{0, 0, 0, 120};
    QColor tipBackground{0, 0, 0, 150};
    QColor errorBackground{100, 100, 100, 200};

    VideoWindowCore *core = nullptr;
    QVBoxLayout *layout_ = nullptr;

    // guards renderWidget against the media threads
    mutable std::mutex mutex;
    NativeOpenGLWidget *renderWidget = nullptr;
    uint64_t retiredCopies = 0;   // guarded by mutex: totals of deleted render widgets
    uint64_t retiredRepaints = 0; // guarded by mutex

    // read by the media threads
    std::atomic<bool> opened{false};
    std::atomic<bool> selected{false};
    std::atomic<bool> muted{true};
    std::atomic<bool> talking{false};
    std::atomic<bool> audioOpened{false};
    std::atomic<bool> shown{false}; // mirrors isVisible()
    std::atomic<uint64_t> audioBlocks_{0};

    // GUI thread only
    bool fullScreen_ = false;
    bool playing = false;
    bool paused = false;
    bool recording = false;
    bool dragging = false;
    QPoint pressPos;
};
