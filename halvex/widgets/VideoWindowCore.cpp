/*
 * Connects one VideoWindow to the engine's signals and turns them into the tile's loading text,
 * errors, tips, icons and flags. Every per-tile slot first checks that the signal names this tile;
 * the settings and loop-play slots act on the tile without that check. Four fields carry one
 * opening's state across its signals: playerStatus, pictureShown, streamFailed and deviceAway.
 * videoOpenBefore and videoCloseBefore reset them; player states, the first drawn picture and
 * errors set them; onVideoOpened, onFirstPictureDrawn and onVideoPlayerStatus read them to decide
 * which text stays on screen. A timer exists only with the playback permission, runs while the
 * tile plays live, and asks the engine for today's recordings on each tick.
 */
#include "halvex/widgets/VideoWindowCore.h"

#include "halvex/core/Formatters.h"
#include "halvex/core/SdkErrorText.h"
#include "halvex/core/Setting.h"
#include "halvex/core/System.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/video/SdkCodeKinds.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/NativeOpenGLWidget.h"
#include "halvex/widgets/VideoStatisticsPanel.h"
#include "halvex/widgets/VideoWindow.h"

#include <QDate>
#include <QTimer>

#include <spdlog/spdlog.h>

namespace {

// Child types of the engine's videoError.
constexpr int kChildOpen = VideoChildVideo;
constexpr int kChildAudio = VideoChildAudio;
constexpr int kChildTalk = VideoChildTalk;
constexpr int kChildLocalRecord = VideoChildLocalRecord;
constexpr int kChildSnap = VideoChildSnap;
constexpr int kChildRecordQuery = VideoChildRecordQuery;
// The device refused the login: the tile needs other credentials.
constexpr int kErrLoginRefused = 16;

// How long each tip stays, in milliseconds: 2000 is two seconds, and every showTip call in this
// file uses it.
constexpr int kTipMs = 2000;

// spdlog formats std::string, not QString, so titles are converted before logging.
std::string str(const QString &s)
{
    return s.toStdString();
}

} // namespace

// Returned by reference so that a caller can assign another function. The default lambda is built
// on the first call and asks LoopVideoManager each time it runs.
std::function<bool()> &VideoWindowCore::loopRunning()
{
    static std::function<bool()> fn = [] { return LoopVideoManager::instance()->isRunning(); };
    return fn;
}

VideoWindowCore::VideoWindowCore(VideoWindow *window) : QObject(nullptr), window(window)
{
    // Read once here; a later change of the System value does not reach a core that already
    // exists.
    recordUpdateIntervalSec = System::instance().recordUpdateIntervalSec();
    // Without the playback permission recordTimer stays null. startRecordTimer, stopRecordTimer
    // and the destructor all check for null, so live play then simply queries nothing.
    if (PermissionManager::instance()->hasPlayback()) {
        recordTimer = new QTimer(this);
        connect(recordTimer, &QTimer::timeout, this, &VideoWindowCore::onVideoRecordUpdate);
    }
    // A queued connection copies its arguments through Qt's meta-type system, so VideoAnalyserData
    // must be registered before videoAnalyserData is connected.
    qRegisterMetaType<VideoAnalyserData>("VideoAnalyserData");
    // Queued, so each slot runs on this object's thread, whichever thread the engine emits from.
    const auto q = Qt::QueuedConnection;
    VideoManager *m = VideoManager::instance();
    connect(m, &VideoManager::videoError, this, &VideoWindowCore::onVideoError, q);
    connect(m, &VideoManager::videoTypeChanged, this, &VideoWindowCore::onVideoTypeChanged, q);
    connect(m, &VideoManager::videoOpenBefore, this, &VideoWindowCore::onVideoOpenBefore, q);
    connect(m, &VideoManager::videoOpened, this, &VideoWindowCore::onVideoOpened, q);
    connect(m, &VideoManager::videoCloseBefore, this, &VideoWindowCore::onVideoCloseBefore, q);
    connect(m, &VideoManager::videoClosed, this, &VideoWindowCore::onVideoClosed, q);
    connect(m, &VideoManager::videoPlayerStatus, this, &VideoWindowCore::onVideoPlayerStatus, q);
    connect(m, &VideoManager::audioStatus, this, &VideoWindowCore::onAudioStatus, q);
    connect(m, &VideoManager::snapResult, this, &VideoWindowCore::onSnapResult, q);
    connect(m, &VideoManager::videoSkip, this, &VideoWindowCore::onVideoSkip, q);
    connect(m, &VideoManager::talkStatus, this, &VideoWindowCore::onTalkStatus, q);
    connect(m, &VideoManager::recordStatus, this, &VideoWindowCore::onRecordStatus, q);
    connect(m, &VideoManager::videoRecordDuration, this, &VideoWindowCore::onRecordDuration, q);
    connect(m, &VideoManager::videoAnalyserData, this, &VideoWindowCore::onVideoAnalyserData, q);
    // The setting is global: onSettingVideoName has no tile check.
    connect(&Setting::instance(), &Setting::videoName, this, &VideoWindowCore::onSettingVideoName, q);
    LoopVideoManager *loop = LoopVideoManager::instance();
    connect(loop, &LoopVideoManager::loopStart, this, &VideoWindowCore::onLoopVideoStart, q);
    connect(loop, &LoopVideoManager::loopStop, this, &VideoWindowCore::onLoopVideoStop, q);
}

VideoWindowCore::~VideoWindowCore()
{
    if (recordTimer && recordTimer->isActive())
        recordTimer->stop();
    // Deleting the child here also removes it from this object's children, so the QObject
    // destructor does not delete it a second time.
    delete recordTimer;
}

bool VideoWindowCore::mine(QWidget *widget) const
{
    // The engine emits for every tile to every core; only the signals naming this core's window
    // pass, and a null widget never does.
    return widget && widget == window;
}

void VideoWindowCore::startRecordTimer()
{
    if (recordTimer && !recordTimer->isActive())
        recordTimer->start(recordUpdateIntervalSec * 1000);
}

void VideoWindowCore::stopRecordTimer()
{
    if (recordTimer && recordTimer->isActive())
        recordTimer->stop();
}

void VideoWindowCore::onVideoRecordUpdate()
{
    // When the engine has no queryRecord, a tick does nothing. The date is taken from the local
    // clock at each tick.
    const auto &query = VideoWindow::engineCalls().queryRecord;
    if (query)
        query(window, QDate::currentDate());
}

void VideoWindowCore::onVideoError(QWidget *widget, int type, int childType, int err)
{
    (void)type;
    // type is not used; the choice rests only on childType and err.
    if (!mine(widget))
        return;
    // err 0 clears the state: it ends device-away and removes the tip and error text without
    // touching the stream.
    if (err == 0) {
        deviceAway = false;
        window->clearTip();
        window->clearError();
        return;
    }
    switch (childType) {
    // A failed snap or an empty record query only shows a fixed tip; the stream and the flags stay
    // as they are.
    case kChildSnap:
        window->showTip(QStringLiteral("抓拍失败"), kTipMs);
        return;
    case kChildRecordQuery:
        window->showTip(QStringLiteral("没有符合条件的录像"), kTipMs);
        return;
    case kChildAudio:
    case kChildTalk:
    case kChildLocalRecord:
        // A function of a playing stream failed, not the stream: say so for a moment,
        // put that function back to off, keep the pictures coming.
        window->showTip(SdkErrorText::instance().text(err), kTipMs);
        if (childType == kChildAudio) {
            window->setMuted(true);
            window->setAudioOpened(false);
            window->setButtonIcon(QStringLiteral("btnSound"), QStringLiteral("volume_mute.png"));
            const auto &close = VideoWindow::engineCalls().closeAudioOutput;
            if (close)
                close(window);
        } else if (childType == kChildTalk) {
            window->setTalking(false);
            window->setButtonIcon(QStringLiteral("btnTalk"), QStringLiteral("no_talking.png"));
        } else {
            window->setRecording(false);
            window->setRecordIndicatorVisible(false);
            window->setRecordDurationText(QString());
        }
        return;
    default:
        break;
    }
    // Every other child type, the opening included, is treated as a failure of the stream itself.
    const QString text = SdkErrorText::instance().text(err);
    // This keeps a later videoOpened of the same opening from putting the "ready" text over this
    // error.
    streamFailed = true;
    // The device does not answer: the engine opens again by itself once it does, and the
    // picture played then takes the text away. No spinner meanwhile.
    if (childType == kChildOpen && sdkIsDeviceAway(err))
        deviceAway = true;
    // The stream counts as played when the render widget drew a picture or the player reported
    // state 1.
    const bool played = pictureShown || playerStatus == 1;
    if (childType == kChildOpen && err == SDK_ERR_NET_DISCONNECTED && played) {
        // The link is lost under a stream that played, which the media library reopens
        // when the link is back: the tile stays open for those pictures.
        window->stopLoading();
        window->showError(text);
        window->update();
        return;
    }
    // needsAuth_ stays set until the next videoOpened or videoCloseBefore; callers read it through
    // needsAuth().
    if (childType == kChildOpen && err == kErrLoginRefused)
        needsAuth_ = true;
    // Once the stream has failed, the record queries stop. setOpened(false) also keeps
    // onLoopVideoStop from enabling the bottom bar again.
    stopRecordTimer();
    window->setOpened(false);
    window->stopLoading();
    window->showError(text);
    window->update();
}

void VideoWindowCore::onVideoTypeChanged(QWidget *widget, int type)
{
    if (!mine(widget))
        return;
    // Live video (VideoTypeReal) runs the record timer and hides pause. Every other type stops the
    // timer and shows pause.
    if (type == VideoTypeReal) {
        startRecordTimer();
        window->setButtonVisible(QStringLiteral("btnPause"), false);
    } else {
        stopRecordTimer();
        window->setButtonVisible(QStringLiteral("btnPause"), true);
    }
}

void VideoWindowCore::onVideoOpenBefore(QWidget *widget, QString title)
{
    if (!mine(widget))
        return;
    spdlog::info("Window: {} will be opened", str(title));
    // All four flags restart for the new opening before any of its other signals are handled.
    playerStatus = 0;
    pictureShown = false;
    streamFailed = false;
    deviceAway = false;
    window->setTitle(title);
    window->showLoading(QStringLiteral("正在连接中"));
    window->setTitleEnabled(Setting::instance().showDeviceName());
    const auto &loop = loopRunning();
    // The bottom bar stays disabled while loop play runs; an empty loopRunning function counts as
    // not running.
    window->setBottomEnabled(!(loop && loop()));
    window->setRecordDurationText(QStringLiteral("00:00:00"));
    window->setOpened(true);
    window->clearError();
}

void VideoWindowCore::onVideoOpened(QWidget *widget)
{
    if (!mine(widget))
        return;
    spdlog::info("Window: {} opened", str(window->getTitle()));
    // A successful opening ends the need for other credentials.
    needsAuth_ = false;
    window->setPlaying(true);
    window->setOpened(true);
    // A state the player reported before this signal came stays on screen: playing
    // leaves no spinner, buffering and paused keep their own text. Nor is the text put
    // over a picture already on screen or over the opening's error.
    if (playerStatus == 0 && !pictureShown && !streamFailed)
        window->showLoading(QStringLiteral("准备就绪,即将播放"));
    window->clearTip();
    // The render widget is made again here, so the connection below always goes to the current
    // widget.
    window->createRenderWidget();
    // A picture on screen ends the "ready" text even when no state has come yet; the
    // connection ends with the render widget (a new one for every opening).
    if (NativeOpenGLWidget *render = window->getRenderWidget())
        connect(render, &NativeOpenGLWidget::firstPictureDrawn, this, &VideoWindowCore::onFirstPictureDrawn,
                Qt::UniqueConnection);
}

// Reached only through a render widget's firstPictureDrawn. Example: state 2 came first, so
// playerStatus is 2 and the buffering text stays; with state 1 the spinner is already gone.
void VideoWindowCore::onFirstPictureDrawn()
{
    pictureShown = true;
    if (playerStatus == 0)
        window->stopLoading();
}

void VideoWindowCore::onVideoCloseBefore(QWidget *widget)
{
    if (!mine(widget))
        return;
    spdlog::info("Window: {} will be closed", str(window->getTitle()));
    needsAuth_ = false;
    // Every flag is reset, so late signals find no state left over from the closed opening.
    playerStatus = 0;
    pictureShown = false;
    streamFailed = false;
    deviceAway = false;
    window->stopLoading();
    // The render widget is destroyed here, which also ends its firstPictureDrawn connection.
    window->destroyRenderWidget();
    window->clearTip();
    window->clearError();
    window->setTitleEnabled(false);
    window->setBottomEnabled(false);
    window->hideBars();
    window->setOpened(false);
    window->setPlaying(false);
    window->setPaused(false);
    window->setButtonIcon(QStringLiteral("btnPause"), QStringLiteral("video_pause.png"));
    // No record queries are made for a closed tile.
    stopRecordTimer();
}

void VideoWindowCore::onVideoClosed(QWidget *widget)
{
    if (!mine(widget))
        return;
    spdlog::info("Window: {} closed", str(window->getTitle()));
    window->stopLoading();
    window->setRecordIndicatorVisible(false);
    if (VideoStatisticsPanel *panel = window->getStatisticsPanel())
        panel->hide();
}

void VideoWindowCore::onVideoPlayerStatus(QWidget *widget, int status, int type)
{
    if (!mine(widget))
        return;
    // Only states 1 to 3 are stored and acted on. Any other value, such as 0 or 4, leaves both the
    // field and the screen unchanged.
    if (status >= 1 && status <= 3)
        playerStatus = status;
    switch (status) {
    case 1:
        window->stopLoading();
        // A played picture shows that the device answers again, so its "away" error goes away
        // here.
        if (deviceAway) {
            deviceAway = false;
            window->clearError();
        }
        // Only playback has a pause button, so only playback gets its icon and paused flag reset.
        if (type == VideoTypePlayback) {
            window->setButtonIcon(QStringLiteral("btnPause"), QStringLiteral("video_pause.png"));
            window->setPaused(false);
        }
        break;
    case 2:
        // No picture while the device is away is no buffering: its text stays alone.
        if (!deviceAway)
            window->showLoading(QStringLiteral("正在缓冲中,请稍后"));
        break;
    case 3:
        // The paused text replaces any spinner text; a later state 1 removes it.
        window->showLoading(QStringLiteral("播放已暂停"));
        if (type == VideoTypePlayback) {
            window->setButtonIcon(QStringLiteral("btnPause"), QStringLiteral("video_resume.png"));
            window->setPaused(true);
        }
        break;
    default:
        break;
    }
}

void VideoWindowCore::onAudioStatus(QWidget *widget, bool opened)
{
    // A report that audio opened changes nothing here; a closed one puts the muted state, the flag
    // and the icon back.
    if (!mine(widget) || opened)
        return;
    window->setMuted(true);
    window->setAudioOpened(false);
    window->setButtonIcon(QStringLiteral("btnSound"), QStringLiteral("volume_mute.png"));
}

void VideoWindowCore::onSnapResult(QWidget *widget)
{
    if (mine(widget))
        window->showTip(QStringLiteral("抓拍成功"), kTipMs);
}

void VideoWindowCore::onVideoSkip(QWidget *widget, int err)
{
    if (!mine(widget))
        return;
    // A non-zero err shows "文件播放完成"; err 0 shows "开始播放下一个文件".
    window->showTip(err != 0 ? QStringLiteral("文件播放完成") : QStringLiteral("开始播放下一个文件"), kTipMs);
}

void VideoWindowCore::onTalkStatus(QWidget *widget, bool opened)
{
    if (!mine(widget) || opened)
        return;
    window->setTalking(false);
    window->setButtonIcon(QStringLiteral("btnTalk"), QStringLiteral("no_talking.png"));
}

void VideoWindowCore::onRecordStatus(QWidget *widget, bool opened)
{
    if (!mine(widget))
        return;
    // Both on and off are applied; off also empties the duration text.
    window->setRecording(opened);
    window->setRecordIndicatorVisible(opened);
    if (!opened)
        window->setRecordDurationText(QString());
}

void VideoWindowCore::onRecordDuration(QWidget *widget, qlonglong ms)
{
    // The engine reports the duration in milliseconds; formatDuration turns it into the shown
    // text.
    if (mine(widget))
        window->setRecordDurationText(formatDuration(ms));
}

void VideoWindowCore::onSettingVideoName(bool show)
{
    // There is no tile check, so every core applies the setting to its own tile, open or not.
    window->setTitleEnabled(show);
}

void VideoWindowCore::onLoopVideoStart()
{
    window->setBottomEnabled(false);
}

void VideoWindowCore::onLoopVideoStop()
{
    // Only an open tile gets its bottom bar back; a closed one stays as videoCloseBefore left it.
    if (window->isOpened())
        window->setBottomEnabled(true);
}

void VideoWindowCore::onVideoAnalyserData(QWidget *widget, VideoAnalyserData data)
{
    if (!mine(widget))
        return;
    VideoStatisticsPanel *panel = window->getStatisticsPanel();
    // While the panel is hidden or missing, the figures are dropped rather than kept.
    if (!panel || !panel->isVisible())
        return;
    VideoStatisticsPanel::Figures f;
    f.videoCodec = data.videoCodec;
    f.width = data.width;
    f.height = data.height;
    f.fps = data.fps;
    f.gop = data.gop;
    f.audioCodec = data.audioCodec;
    f.sampleRate = data.sampleRate;
    f.channels = data.channels;
    f.videoKbps = data.videoKbps;
    // The figure fields carry other names than the engine's, for example receivedVideoPackets
    // becomes receivedPackets.
    f.receivedPackets = data.receivedVideoPackets;
    f.receiveAvg = data.receivedPacketsPerSecond;
    f.videoBufferSec = data.videoQueueSec;
    f.audioBufferSec = data.audioQueueSec;
    panel->setFigures(f);
    panel->update();
}
