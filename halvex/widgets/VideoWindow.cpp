/*
 * Implements one video tile: overlay panels built at construction and placed by hand, a render
 * widget created on demand for pictures, a statistics panel, and the user operations. The
 * operations reach the media engine through the replaceable EngineCalls table. Media threads push
 * pictures through inputVideo and sound through inputAudio, and meet the GUI thread through the
 * atomic flags opened, shown, selected, muted, talking and audioOpened. They also meet through
 * mutex, which guards renderWidget and the retired counters. A mouse drag draws a rectangle on the
 * canvas and, on release, becomes a 3-D positioning request.
 */
#include "halvex/widgets/VideoWindow.h"

#include "halvex/core/StyleManager.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/SDLAudio.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/NativeOpenGLWidget.h"
#include "halvex/widgets/VideoCanvas.h"
#include "halvex/widgets/VideoStatisticsPanel.h"
#include "halvex/widgets/VideoWindowCore.h"

#include <spdlog/spdlog.h>

#include <QDate>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kBarHeight = 35;

QString panelSheet(const QString &name, const QColor &c)
{
    // The ID selector styles only the named panel, so its child labels and buttons keep their own
    // look.
    return QStringLiteral("#%1{background:%2;border:none;}")
        .arg(name, QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha()));
}

QHBoxLayout *rowLayout(QWidget *panel, int spacing)
{
    auto *layout = new QHBoxLayout(panel);
    layout->setSpacing(spacing);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

} // namespace

VideoWindow::EngineCalls VideoWindow::defaultEngineCalls()
{
    // Each entry forwards to an engine singleton; playAudioOutput narrows the byte count to 32
    // bits for the sound helper.
    EngineCalls calls;
    calls.closeVideo = [](QWidget *w) { VideoManager::instance()->closeVideo(w); };
    calls.changeStream = [](QWidget *w, bool toggle, bool sub) { VideoManager::instance()->changeStream(w, toggle, sub); };
    calls.enableAVStatistics = [](QWidget *w, bool on) { VideoManager::instance()->enableAVStatistics(w, on); };
    calls.pageGrid = [] { return VideoList::instance()->getGrid(); };
    calls.playAudio = [](QWidget *w) { VideoManager::instance()->playAudio(w); };
    calls.closeAudio = [](QWidget *w) { VideoManager::instance()->closeAudio(w); };
    calls.openTalk = [](QWidget *w) { VideoManager::instance()->openTalk(w); };
    calls.closeTalk = [](QWidget *w) { VideoManager::instance()->closeTalk(w); };
    calls.pause = [](QWidget *w, bool paused) { VideoManager::instance()->pause(w, paused); };
    calls.snap = [](QWidget *w) { VideoManager::instance()->snap(w); };
    calls.startLocalRecord = [](QWidget *w) { VideoManager::instance()->startLocalRecord(w); };
    calls.stopLocalRecord = [](QWidget *w) { VideoManager::instance()->stopLocalRecord(w); };
    calls.locate3D = [](QWidget *w, int mode, float x, float y, float width, float height) {
        VideoManager::instance()->locate3D(w, mode, x, y, width, height);
    };
    calls.queryRecord = [](QWidget *w, const QDate &day) { VideoManager::instance()->queryRecord(w, day); };
    calls.openAudioOutput = [](QWidget *w, int rate, int bits, int channels) {
        return SDLAudioHelper::instance().openAudio(w, rate, bits, channels);
    };
    calls.playAudioOutput = [](QWidget *w, const char *pcm, int64_t size, int rate) {
        SDLAudioHelper::instance().playAudio(w, pcm, static_cast<uint32_t>(size), rate);
    };
    calls.closeAudioOutput = [](QWidget *w) { SDLAudioHelper::instance().closeAudio(w); };
    return calls;
}

VideoWindow::EngineCalls &VideoWindow::engineCalls()
{
    // The table is built once on first use and returned by reference, so entries can be replaced
    // or cleared. The calls in this file check an entry before using it.
    static EngineCalls calls = defaultEngineCalls();
    return calls;
}

VideoWindow::VideoWindow(QWidget *parent) : QWidget(parent)
{
    imagePrefix = StyleManager::instance().imagePrefix();
    setFocusPolicy(Qt::StrongFocus);
    // layout_ only ever holds the render widget. The overlays are plain children that
    // placeOverlays positions.
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(1, 1, 1, 1);
    layout_->setSpacing(0);

    buildTitleBar();
    buildBottomBar();
    buildTipLine();
    buildRecordIndicator();
    buildErrorLine();
    canvas = new VideoCanvas(this);
    canvas->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    canvas->setAlignment(Qt::AlignCenter);
    // The canvas goes to the bottom of the stack and the statistics panel to the top; the render
    // widget is later stacked under the canvas.
    canvas->lower();
    statisticsPanel = new VideoStatisticsPanel(this);
    statisticsPanel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    statisticsPanel->raise();
    statisticsPanel->hide();

    core = new VideoWindowCore(this);
    publishSink(this);
}

VideoWindow::~VideoWindow()
{
    // Before anything the picture path uses goes: a node still playing into the tile (its
    // grid deleted before the wall was closed) finishes the picture it is handing over and
    // sends no more.
    withdrawSink();
    // A tile deleted with its sound playing (no close reached it) lets the sound output
    // go: a registration left behind would keep the output open for good, and a later
    // tile built at this address would play at this one's format.
    if (audioOpened.exchange(false)) {
        // Reached only when exchange found the flag set, and exchange cleared it in the same step,
        // so the output is closed only if it was opened.
        const EngineCalls &calls = engineCalls();
        if (calls.closeAudioOutput)
            calls.closeAudioOutput(this);
    }
    delete core;
    core = nullptr;
    // The render widget goes with the children; take it out of the picture path first.
    std::lock_guard<std::mutex> lock(mutex);
    // This runs under the lock that inputVideo holds while handing over a frame, so no frame is
    // being passed to the render widget while it is deleted.
    opened = false;
    delete renderWidget;
    renderWidget = nullptr;
}

void VideoWindow::buildTitleBar()
{
    topFlowPanel = new QWidget(this);
    topFlowPanel->setObjectName(QStringLiteral("topFlowPanel"));
    topFlowPanel->setAttribute(Qt::WA_StyledBackground);
    topFlowPanel->setStyleSheet(panelSheet(QStringLiteral("topFlowPanel"), titleBackground));
    auto *layout = rowLayout(topFlowPanel, 2);
    titleLabel = new QLabel(topFlowPanel);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    titleLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    titleLabel->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(titleLabel);
    layout->addStretch();
    // Stays hidden until the pointer enters a tile whose titleEnabled is set.
    topFlowPanel->hide();
}

QPushButton *VideoWindow::addButton(QHBoxLayout *layout, const QString &name, const QString &icon)
{
    auto *button = new QPushButton(bottomFlowPanel);
    // The object name is what btnClicked carries and what VideoPanel dispatches on. NoFocus leaves
    // keyboard focus, and with it Escape handling, on the tile.
    button->setObjectName(name);
    button->setFixedSize(30, 30);
    button->setIcon(QIcon(imagePrefix + icon));
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QPushButton::clicked, this, &VideoWindow::onBottomFlowBtnClicked);
    layout->addWidget(button);
    return button;
}

void VideoWindow::buildBottomBar()
{
    bottomFlowPanel = new QWidget(this);
    bottomFlowPanel->setObjectName(QStringLiteral("bottomFlowPanel"));
    bottomFlowPanel->setAttribute(Qt::WA_StyledBackground);
    bottomFlowPanel->setStyleSheet(panelSheet(QStringLiteral("bottomFlowPanel"), bottomBackground));
    auto *layout = rowLayout(bottomFlowPanel, 4);
    // Permissions as they are now: a right granted later needs new tiles.
    const PermissionManager *permissions = PermissionManager::instance();
    // Snapshot, full screen and close are always added. Pause, record, sound and talk appear only
    // with the matching permission, so later lookups by name may find nothing.
    if (permissions->hasPlayback())
        addButton(layout, QStringLiteral("btnPause"), QStringLiteral("video_pause.png"));
    addButton(layout, QStringLiteral("btnSnap"), QStringLiteral("video_snap.png"));
    if (permissions->hasRecord())
        addButton(layout, QStringLiteral("btnLocalRecord"), QStringLiteral("video_record.png"));
    if (permissions->hasAudio())
        addButton(layout, QStringLiteral("btnSound"), QStringLiteral("volume_mute.png"));
    if (permissions->hasTalk())
        addButton(layout, QStringLiteral("btnTalk"), QStringLiteral("no_talking.png"));
    // The stretch pushes full screen and close to the right end of the bar.
    layout->addStretch();
    addButton(layout, QStringLiteral("btnFull"), QStringLiteral("full_screen.png"));
    addButton(layout, QStringLiteral("btnClose"), QStringLiteral("video_stop.png"));
    bottomFlowPanel->hide();
}

void VideoWindow::buildTipLine()
{
    tipFlowPanel = new QWidget(this);
    tipFlowPanel->setObjectName(QStringLiteral("tipFlowPanel"));
    tipFlowPanel->setAttribute(Qt::WA_StyledBackground);
    tipFlowPanel->setStyleSheet(panelSheet(QStringLiteral("tipFlowPanel"), tipBackground));
    auto *layout = rowLayout(tipFlowPanel, 4);
    tipLabel = new QLabel(tipFlowPanel);
    tipLabel->setObjectName(QStringLiteral("tipLabel"));
    tipLabel->setFixedHeight(30);
    tipLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    tipLabel->setAlignment(Qt::AlignCenter);
    tipLabel->setStyleSheet(QStringLiteral("QLabel{color:#CCCCCC;}"));
    layout->addStretch();
    layout->addWidget(tipLabel);
    layout->addStretch();
    tipFlowPanel->hide();
    // One timer for the line: each timed tip restarts it, so a tip is never cleared by
    // the time-out of the one it replaced.
    tipTimer = new QTimer(tipFlowPanel);
    tipTimer->setSingleShot(true);
    connect(tipTimer, &QTimer::timeout, this, &VideoWindow::clearTip);
}

void VideoWindow::buildRecordIndicator()
{
    recordPixmap = QPixmap(imagePrefix + QStringLiteral("record.png"));
    recordFlowPanel = new QWidget(this);
    recordFlowPanel->setObjectName(QStringLiteral("recordFlowPanel"));
    auto *layout = rowLayout(recordFlowPanel, 2);
    layout->setContentsMargins(0, 0, 2, 0);
    recordImgLabel = new QLabel(recordFlowPanel);
    recordImgLabel->setObjectName(QStringLiteral("recordImgLabel"));
    recordImgLabel->setPixmap(recordPixmap);
    // The image label is fixed to the pixmap's size, so the duration text takes the rest of the
    // row.
    recordImgLabel->setFixedSize(recordPixmap.size());
    recordImgLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    recordDurationLabel = new QLabel(recordFlowPanel);
    recordDurationLabel->setObjectName(QStringLiteral("recordDurationLabel"));
    recordDurationLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    recordDurationLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QFont font = recordDurationLabel->font();
    font.setPixelSize(13);
    recordDurationLabel->setFont(font);
    layout->addStretch();
    layout->addWidget(recordImgLabel);
    layout->addWidget(recordDurationLabel);
    recordFlowPanel->hide();
}

void VideoWindow::buildErrorLine()
{
    errorFlowPanel = new QWidget(this);
    errorFlowPanel->setObjectName(QStringLiteral("errorFlowPanel"));
    errorFlowPanel->setAttribute(Qt::WA_StyledBackground);
    errorFlowPanel->setStyleSheet(panelSheet(QStringLiteral("errorFlowPanel"), errorBackground));
    auto *layout = rowLayout(errorFlowPanel, 4);
    errorLabel = new QLabel(errorFlowPanel);
    errorLabel->setObjectName(QStringLiteral("errorLabel"));
    errorLabel->setFixedHeight(30);
    errorLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    errorLabel->setAlignment(Qt::AlignCenter);
    errorLabel->setStyleSheet(QStringLiteral("QLabel{color:#CCCCCC;}"));
    layout->addStretch();
    layout->addWidget(errorLabel);
    layout->addStretch();
    errorFlowPanel->hide();
}

// ---- picture and sound path (media threads) ----

bool VideoWindow::inputVideo(const char *data, int64_t size, int width, int height)
{
    // The two atomic flags are checked before taking the lock, so a closed or hidden tile drops
    // frames without contention. Returning false tells the caller the frame was not taken.
    if (!opened.load(std::memory_order_acquire) || !shown.load(std::memory_order_acquire))
        return false;
    const int length = NativeOpenGLWidget::frameLength(width, height);
    // A zero length from frameLength, or a buffer shorter than one frame, is rejected. A longer
    // buffer is passed on with its full size.
    if (!data || length == 0 || size < length)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    // Checked again under the lock, because destroyRenderWidget and the destructor clear
    // renderWidget under this same lock.
    if (!renderWidget || !renderWidget->isShownForFrames())
        return false;
    renderWidget->setFrame(reinterpret_cast<const uchar *>(data), qint64(size), width, height);
    return true;
}

void VideoWindow::inputAudio(const char *pcm, int64_t size, int sampleRate, int bitsPerSample, int channels)
{
    // Every block is counted, whether or not it is played.
    audioBlocks_.fetch_add(1, std::memory_order_relaxed);
    // Only the selected tile plays sound, and only while it is unmuted and not talking.
    if (!selected.load() || muted.load() || talking.load())
        return;
    const EngineCalls &calls = engineCalls();
    if (!audioOpened.load()) {
        // The output is opened with the format of the first block that gets through. Later blocks
        // are played without reopening it.
        if (!calls.openAudioOutput || !calls.openAudioOutput(this, sampleRate, bitsPerSample, channels))
            return; // dropped; the next block tries again
        audioOpened = true;
    }
    if (calls.playAudioOutput)
        calls.playAudioOutput(this, pcm, size, sampleRate);
}

// ---- render widget ----

void VideoWindow::createRenderWidget()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A second call keeps the existing render widget.
    if (renderWidget)
        return;
    renderWidget = new NativeOpenGLWidget(this);
    renderWidget->setWindowFlags(Qt::SubWindow);
    renderWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Stacked under the canvas so the drag outline and the spinner stay visible over the picture.
    renderWidget->stackUnder(canvas);
    renderWidget->show();
    layout_->addWidget(renderWidget);
    // Mouse events go to the tile (selection, 3-D drag, double-click).
    renderWidget->setAttribute(Qt::WA_TransparentForMouseEvents);
    // One line per opening when its picture is first on screen: the sign that the tile
    // shows video (the demo script waits for it).
    connect(renderWidget, &NativeOpenGLWidget::firstPictureDrawn, this, [this](int width, int height) {
        spdlog::info("Window: {} first picture drawn, {}x{}", title.toStdString(), width, height);
    });
    spdlog::info("Window: {} create render widget", title.toStdString());
}

void VideoWindow::destroyRenderWidget()
{
    NativeOpenGLWidget *widget = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The pointer is read under the lock but removed from the layout without holding it. The
        // lock is then taken again and the pointer rechecked before deletion.
        widget = renderWidget;
    }
    if (widget)
        layout_->removeWidget(widget);
    std::lock_guard<std::mutex> lock(mutex);
    if (!renderWidget)
        return;
    const NativeOpenGLWidget::Counters c = renderWidget->counters();
    // Its counters are folded into the retired totals, so copies and repaints keep counting across
    // successive render widgets.
    retiredCopies += c.handed;
    retiredRepaints += c.drawn;
    delete renderWidget;
    renderWidget = nullptr;
    spdlog::info("Window: {} destroy render widget", title.toStdString());
}

uint64_t VideoWindow::copies() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The total includes render widgets already destroyed.
    return retiredCopies + (renderWidget ? renderWidget->counters().handed : 0);
}

uint64_t VideoWindow::repaints() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return retiredRepaints + (renderWidget ? renderWidget->counters().drawn : 0);
}

bool VideoWindow::lastPicture(std::vector<uint8_t> &out, int &width, int &height) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return renderWidget && renderWidget->copyFrame(out, width, height);
}

// ---- simple state ----

void VideoWindow::setSelected(bool value)
{
    // inputAudio also reads selected on the media thread; update repaints the border.
    selected = value;
    update();
}

void VideoWindow::setNoSignalImage(const QImage &image)
{
    noSignalImage = image;
    update();
}

void VideoWindow::setFullScreenEnabled(bool enabled)
{
    fullScreenEnabled = enabled;
    update();
}

void VideoWindow::setTitle(const QString &text)
{
    title = text;
    const QFontMetrics metrics(font());
    // Text wider than the space between the borders is elided at the right, while title keeps the
    // full text for the log lines.
    const int room = width() - 2 * borderWidth;
    titleLabel->setText(metrics.horizontalAdvance(text) > room ? metrics.elidedText(text, Qt::ElideRight, width())
                                                               : text);
}

void VideoWindow::setButtonVisible(const QString &name, bool visible)
{
    // When the button is missing for lack of permission, nothing happens.
    if (auto *button = findChild<QPushButton *>(name))
        button->setVisible(visible);
}

void VideoWindow::setButtonIcon(const QString &name, const QString &file)
{
    if (auto *button = findChild<QPushButton *>(name))
        button->setIcon(QIcon(imagePrefix + file));
}

void VideoWindow::showTip(const QString &text)
{
    // An untimed tip cancels any pending time-out, so it stays until clearTip or a later timed
    // tip.
    tipTimer->stop();
    tipLabel->setText(text);
    tipFlowPanel->show();
    placeLines();
}

void VideoWindow::showTip(const QString &text, int ms)
{
    showTip(text);
    tipTimer->start(ms);
}

void VideoWindow::clearTip()
{
    tipTimer->stop();
    tipLabel->setText(QString());
    tipFlowPanel->hide();
}

void VideoWindow::showError(const QString &text)
{
    // Errors have no timer: the line stays until clearError.
    errorLabel->setText(text);
    errorFlowPanel->show();
    placeLines();
}

void VideoWindow::clearError()
{
    errorLabel->setText(QString());
    errorFlowPanel->hide();
}

void VideoWindow::showLoading(const QString &text)
{
    canvas->setLoadingText(text);
    canvas->startLoading();
}

void VideoWindow::stopLoading()
{
    canvas->stopLoading();
}

void VideoWindow::showStatistics(bool show)
{
    if (!statisticsPanel)
        return;
    // The overlay shows only while playing, but the engine's statistics follow show either way.
    statisticsPanel->setVisible(playing && show);
    if (engineCalls().enableAVStatistics)
        engineCalls().enableAVStatistics(this, show);
}

bool VideoWindow::isStatisticsVisible() const
{
    return statisticsPanel && statisticsPanel->isVisible();
}

bool VideoWindow::needsAuth() const
{
    // False while there is no core.
    return core && core->needsAuth();
}

void VideoWindow::setRecordIndicatorVisible(bool visible)
{
    recordFlowPanel->setVisible(visible);
}

void VideoWindow::setRecordDurationText(const QString &text)
{
    recordDurationLabel->setText(text);
}

void VideoWindow::hideBars()
{
    topFlowPanel->hide();
    bottomFlowPanel->hide();
    placeLines();
}

// ---- operations ----

namespace {

void call(const std::function<void(QWidget *)> &fn, QWidget *w, const char *what, const QString &title)
{
    // A missing entry is logged instead of called, so an operation still runs its other steps with
    // a partial table.
    if (fn)
        fn(w);
    else
        spdlog::info("Window: {} {} is not available", title.toStdString(), what);
}

} // namespace

void VideoWindow::closeVideo()
{
    const EngineCalls &calls = engineCalls();
    // Sound is closed only when it was on and talk only when it is active; the video is closed
    // last.
    if (!muted) {
        if (calls.closeAudioOutput)
            calls.closeAudioOutput(this);
        call(calls.closeAudio, this, "closeAudio", title);
    }
    if (talking)
        call(calls.closeTalk, this, "closeTalk", title);
    call(calls.closeVideo, this, "closeVideo", title);
}

void VideoWindow::fullScreen()
{
    // Enabling first lets the bottom-bar button toggle even after the panel has switched tile full
    // screen off.
    fullScreenEnabled = true;
    toggleFullScreen();
}

bool VideoWindow::toggleFullScreen()
{
    // Returns false when full screen is disabled, so Escape can go on to the parent.
    if (!fullScreenEnabled)
        return false;
    const EngineCalls &calls = engineCalls();
    // Local recording is stopped on every switch, in either direction.
    call(calls.stopLocalRecord, this, "stopLocalRecord", title);
    if (fullScreen_) {
        fullScreen_ = false;
        // Leaving disables full screen again, so Escape passes to the parent until the button is
        // used once more.
        fullScreenEnabled = false;
        // setWindowFlags hides the widget, hence the show call in each direction.
        setWindowFlags(Qt::SubWindow);
        showNormal();
        // Back in the grid, sub is true when the page's grid value is above 1; entering full
        // screen always passes false.
        const bool sub = calls.pageGrid && calls.pageGrid() > 1;
        if (calls.changeStream)
            calls.changeStream(this, false, sub);
    } else {
        fullScreen_ = true;
        setWindowFlags(Qt::Window);
        showFullScreen();
        if (calls.changeStream)
            calls.changeStream(this, false, false);
    }
    return true;
}

void VideoWindow::setSound(bool on)
{
    if (!playing)
        return;
    // Talk and sound exclude each other, so changing sound in either direction first ends talk.
    if (talking)
        stopTalk();
    if (on) {
        muted = false;
        setButtonIcon(QStringLiteral("btnSound"), QStringLiteral("volume_notice.png"));
        // The output itself opens later, in inputAudio, when the next block arrives.
        call(engineCalls().playAudio, this, "playAudio", title);
    } else {
        closeSound();
    }
}

void VideoWindow::closeSound()
{
    // muted is set before the output closes, so blocks on the media thread are dropped instead of
    // reopening it. audioOpened is cleared so that unmuting opens the output again.
    muted = true;
    setButtonIcon(QStringLiteral("btnSound"), QStringLiteral("volume_mute.png"));
    const EngineCalls &calls = engineCalls();
    if (calls.closeAudioOutput)
        calls.closeAudioOutput(this);
    audioOpened = false;
    call(calls.closeAudio, this, "closeAudio", title);
}

void VideoWindow::setTalk(bool talkingNow)
{
    if (!playing)
        return;
    // talkingNow is the current state, so true stops talk and false starts it. Sound is closed
    // first in both cases.
    if (!muted)
        closeSound();
    if (talkingNow) {
        stopTalk();
        return;
    }
    talking = true;
    setButtonIcon(QStringLiteral("btnTalk"), QStringLiteral("talk.png"));
    call(engineCalls().openTalk, this, "openTalk", title);
}

void VideoWindow::stopTalk()
{
    talking = false;
    setButtonIcon(QStringLiteral("btnTalk"), QStringLiteral("no_talking.png"));
    call(engineCalls().closeTalk, this, "closeTalk", title);
}

void VideoWindow::setPause(bool pause)
{
    if (!playing)
        return;
    if (engineCalls().pause)
        engineCalls().pause(this, pause);
    // The icon shows the action the next click will take.
    setButtonIcon(QStringLiteral("btnPause"), pause ? QStringLiteral("video_resume.png") : QStringLiteral("video_pause.png"));
}

void VideoWindow::snap()
{
    // Snapshots and starting a recording need a playing stream; stopping a recording does not.
    if (playing)
        call(engineCalls().snap, this, "snap", title);
}

void VideoWindow::startLocalRecord()
{
    if (playing)
        call(engineCalls().startLocalRecord, this, "startLocalRecord", title);
}

void VideoWindow::stopLocalRecord()
{
    call(engineCalls().stopLocalRecord, this, "stopLocalRecord", title);
}

void VideoWindow::locate3D(int releaseX)
{
    const QRect r = canvas->getRect();
    canvas->clearRect();
    // A click without a drag leaves the cleared rectangle (-1 x -1): a PTZ camera must
    // not move on every selection, nor on a drag too small to aim with.
    if (r.width() < kMinDragPx || r.height() < kMinDragPx || width() <= 0 || height() <= 0)
        return;
    // Direction 2 means the release lay left of the press point; any other release gives 1.
    const int direction = pressPos.x() > releaseX ? 2 : 1;
    const float w = float(width());
    const float h = float(height());
    // Centre and size are fractions of the tile. A 200x120 rectangle at (100, 60) on a 400x300
    // tile gives centre (0.5, 0.4) and size (0.5, 0.4).
    const float cx = float(r.width() / 2 + r.x()) / w;
    const float cy = float(r.height() / 2 + r.y()) / h;
    if (engineCalls().locate3D)
        engineCalls().locate3D(this, direction, cx, cy, float(r.width()) / w, float(r.height()) / h);
    else
        spdlog::info("Window: {} locate3D is not available", title.toStdString());
}

void VideoWindow::onBottomFlowBtnClicked()
{
    if (QObject *button = sender())
        emit btnClicked(button->objectName());
}

// ---- events ----

void VideoWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        dragging = true;
        pressPos = event->pos();
        // The (-1, -1) size marks a press without a drag: locate3D ignores it and the canvas draws
        // nothing.
        canvas->setRect(QRect(pressPos, QSize(-1, -1)));
    }
    QWidget::mousePressEvent(event);
}

void VideoWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging && (event->buttons() & Qt::LeftButton)) {
        // Sides are the distances moved: a 4 px drag is 4 px wide, not 5.
        const QPoint pos = event->pos();
        canvas->setRect(QRect(QPoint(std::min(pressPos.x(), pos.x()), std::min(pressPos.y(), pos.y())),
                              QSize(std::abs(pos.x() - pressPos.x()), std::abs(pos.y() - pressPos.y()))));
    }
    QWidget::mouseMoveEvent(event);
}

void VideoWindow::mouseReleaseEvent(QMouseEvent *event)
{
    // Any button release ends the drag, but only the left button asks for positioning.
    dragging = false;
    if (event->button() == Qt::LeftButton)
        locate3D(event->pos().x());
    QWidget::mouseReleaseEvent(event);
}

void VideoWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Escape is consumed only when it switched full screen. Otherwise it is ignored and passed
        // up, so the panel can leave its own full screen.
        if (toggleFullScreen()) {
            event->accept();
            return;
        }
        event->ignore();
        QWidget::keyPressEvent(event);
        return;
    }
    if (event->key() == Qt::Key_F12 && (event->modifiers() & Qt::ControlModifier)) {
        // Ctrl+F12 is ignored here so it reaches the parent widgets.
        event->ignore();
        return;
    }
    QWidget::keyPressEvent(event);
}

void VideoWindow::enterEvent(QEvent *event)
{
    QWidget::enterEvent(event);
    if (titleEnabled)
        topFlowPanel->show();
    if (bottomEnabled)
        bottomFlowPanel->show();
    // The tip and error lines move with the bars, so they are placed again.
    placeLines();
}

void VideoWindow::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    if (titleEnabled)
        topFlowPanel->hide();
    if (bottomEnabled)
        bottomFlowPanel->hide();
    placeLines();
}

void VideoWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool isSelected = selected.load();
    // With a border, selection uses its own colour and a pen one pixel wider. A fully transparent
    // background draws no fill.
    if (borderWidth == 0)
        painter.setPen(Qt::NoPen);
    else
        painter.setPen(QPen(isSelected ? selectedBorderColor : borderColor, isSelected ? borderWidth + 1 : borderWidth));
    painter.setBrush(backgroundColor.alpha() == 0 ? QBrush(Qt::NoBrush) : QBrush(backgroundColor));
    const QRect r = rect();
    painter.drawRect(r);
    // The no-signal image is centred while no stream is open.
    if (!opened && !noSignalImage.isNull())
        painter.drawImage(QPoint(r.center().x() - noSignalImage.width() / 2, r.center().y() - noSignalImage.height() / 2),
                          noSignalImage);
}

void VideoWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlays();
}

void VideoWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // These release stores pair with the acquire loads in inputVideo. The flag is cleared before
    // the base hide handler, so frames stop arriving for a hidden tile.
    shown.store(true, std::memory_order_release);
}

void VideoWindow::hideEvent(QHideEvent *event)
{
    shown.store(false, std::memory_order_release);
    QWidget::hideEvent(event);
}

void VideoWindow::placeOverlays()
{
    const int b = borderWidth;
    const int w = width();
    const int h = height();
    // Bars are 35 px high inside the side borders. On a 400x300 tile with a 1 px border, the
    // bottom bar spans y 265 to 300.
    topFlowPanel->setGeometry(b, b, w - 2 * b, kBarHeight);
    bottomFlowPanel->setGeometry(b, h - kBarHeight, w - 2 * b, kBarHeight);
    canvas->setGeometry(b, b, w - 2 * b, h - 2 * b);
    recordFlowPanel->setGeometry(w - b - 100, b, 100, kBarHeight);
    // The record indicator (100 px wide) and the statistics panel (360x200) are pinned to the
    // top-right corner.
    statisticsPanel->setGeometry(w - b - 360, b, 360, 200);
    placeLines();
}

void VideoWindow::placeLines()
{
    const int b = borderWidth;
    const int w = width();
    const int h = height();
    // The tip line sits under a visible title bar and the error line above a visible bottom bar.
    // On a 300 px tile the error line is at y 230 with the bar shown and at 265 without it.
    tipFlowPanel->setGeometry(b, topFlowPanel->isVisible() ? b + kBarHeight : b, w - 2 * b, kBarHeight);
    errorFlowPanel->setGeometry(b, bottomFlowPanel->isVisible() ? h - 2 * kBarHeight : h - kBarHeight, w - 2 * b,
                                kBarHeight);
}
