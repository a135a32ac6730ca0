#include "halvex/video/VideoNode.h"

#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/SdkCodeKinds.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoFrameSink.h"
#include "toolkit/Timer.h"

#include <QWidget>

#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace {
std::mutex g_refresherMutex;
VideoNode::PlayUrlRefresher g_refresher;  // guarded by g_refresherMutex; empty: the directory

void refreshDevice(const QString &sn, int channel, const std::function<void(std::shared_ptr<DeviceNode>)> &fn)
{
    VideoNode::PlayUrlRefresher refresher;
    {
        std::lock_guard<std::mutex> lock(g_refresherMutex);
        refresher = g_refresher;
    }
    if (refresher)
        refresher(sn, channel, fn);
    else
        DeviceManager::instance().updateDeviceInfo(sn, channel, fn, true);
}
} // namespace

void VideoNode::setPlayUrlRefresher(PlayUrlRefresher refresher)
{
    std::lock_guard<std::mutex> lock(g_refresherMutex);
    g_refresher = std::move(refresher);
}

VideoNode::VideoNode() : DispatchQueue("default", 0), DeviceNodeInfo(nullptr)
{
}

VideoNode::~VideoNode() = default;

void VideoNode::post(std::function<void()> fn)
{
    // Never inline: callers post under page and list locks the GUI thread also takes.
    postAsync(makeWeakCallback(weak_from_this(), std::move(fn)));
}

// --- Set-up --------------------------------------------------------------------------------

void VideoNode::initialize(const std::shared_ptr<DeviceNode> &device)
{
    noPlaybackRight_ = !PermissionManager::instance()->hasPlayback();
    if (device)
        setNode(device);
    bindPlayerCallbacks();
}

void VideoNode::initialize(const QJsonObject &saved)
{
    node()->fromJson(saved);
}

void VideoNode::bindPlayerCallbacks()
{
    const std::weak_ptr<VideoNode> self = weak_from_this();
    // Each callback holds the node for its call and drops events of a stream the node
    // has already closed or replaced.
    playerCallbacks_.frame = makeWeakCallback(self, [this](unsigned h, const AVRealFrame *f) {
        if (h != playHandle_.load())
            return;
        if (f->kind == 0)
            renderVideo(f);
        else
            renderAudio(f);
    });
    // States, errors, progress and the end of a file go through the open's hold (see
    // OpenScope): the library reports them from the start of its open.
    playerCallbacks_.state = makeWeakCallback(self, [this](unsigned h, int s) {
        onStreamEvent({StreamEventKind::State, h, s});
    });
    playerCallbacks_.error = makeWeakCallback(self, [this](unsigned h, int c) {
        onStreamEvent({StreamEventKind::Error, h, c});
    });
    playerCallbacks_.progress = makeWeakCallback(self, [this](unsigned h, int64_t ms) {
        onStreamEvent({StreamEventKind::Progress, h, ms});
    });
    playerCallbacks_.endOfStream = makeWeakCallback(self, [this](unsigned h) {
        onStreamEvent({StreamEventKind::End, h, 0});
    });
    playerCallbacks_.screenshot = makeWeakCallback(
        self, [this](unsigned h, int64_t timeMs, const char *data, int64_t size, int result) {
            if (h == playHandle_.load())
                onSnap(timeMs, data, size, result);
        });
    playerCallbacks_.recordProgress = makeWeakCallback(self, [this](unsigned h, int64_t ms) {
        if (h == playHandle_.load())
            onLocalRecordDuration(ms);
    });
    statisticsCallback_ = makeWeakCallback(self, [this](unsigned h, const PlayerAVStatistics *s) {
        if (h == playHandle_.load() && s)
            onStatistics(s);
    });
}

int VideoNode::channel() const
{
    const int n = chnno();
    return n > 0 ? n : 1;
}

void VideoNode::bindWindow(QWidget *window)
{
    std::lock_guard<std::mutex> lock(windowMutex_);
    window_ = window;
    // Looked up, not cast: the page's window may already be deleted.
    sink_ = VideoFrameSink::attach(window, weak_from_this());
    lastTakenData_ = nullptr;
    lastTakenPts_ = 0;
    visible_ = window != nullptr;
}

void VideoNode::unbindWindow()
{
    std::lock_guard<std::mutex> lock(windowMutex_);
    visible_ = false;
    window_ = nullptr;
    sink_ = nullptr;
    lastTakenData_ = nullptr;
}

void VideoNode::letGoSink(VideoFrameSink *sink)
{
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        if (!sink || sink_ != sink)
            return;  // unbound or moved to another window since it found this one
        visible_ = false;
        window_ = nullptr;
        sink_ = nullptr;
        lastTakenData_ = nullptr;
    }
    spdlog::info("SN: {} channel: {} window deleted while bound, unbound", deviceSn().toStdString(), channel());
}

QWidget *VideoNode::getWindow() const
{
    std::lock_guard<std::mutex> lock(windowMutex_);
    return window_;
}

void VideoNode::setVisible(bool visible)
{
    bool shown;
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        shown = visible && !visible_;
        visible_ = visible;
        lastTakenData_ = nullptr;
    }
    // The window missed what the stream said while hidden.
    if (shown)
        reportStreamState();
}

void VideoNode::setSyncTime(const QDateTime &time)
{
    if (!sync_)
        return;
    std::lock_guard<std::mutex> lock(stateMutex_);
    playTime_ = time;
}

QDateTime VideoNode::getPlayTime() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return playTime_.isValid() ? playTime_ : QDateTime::fromMSecsSinceEpoch(0);
}

void VideoNode::setDeviceVideoStatus(int status)
{
    node()->setVideoStatus(status);
}

void VideoNode::markVideoOpened()
{
    std::lock_guard<std::mutex> lock(videoStatusMutex_);
    if (!closing_)
        node()->setVideoStatus(DeviceNode::Opened);
}

void VideoNode::setStream(bool sub)
{
    // Only live streams exist so far; a playback node closes through closeBack_l.
    closeReal_l(Done(), false);
    subStream_ = sub;
}

// --- Login ---------------------------------------------------------------------------------

int VideoNode::doLogin(bool nvr, bool withStatus)
{
    // Every login of the node hears its link's changes: a refusal on a reconnect lets it
    // go, the link's return tries a waiting open again. Only a login with status tells the
    // page (the recorder's login of record queries does not).
    const std::weak_ptr<VideoNode> self = weak_from_this();
    const StrevoManager::StatusCallback status = [self, nvr, withStatus](unsigned handle, int code) {
        // Runs under the gateway's fan-out lock: report and post only.
        std::shared_ptr<VideoNode> node = self.lock();
        if (!node || node->closing_)
            return;
        const unsigned mine = nvr ? node->nvrLoginHandle_.load() : node->loginHandle_.load();
        // None held yet: the login under way, registered before its handle comes back (a
        // refusal heard now is acted on after the login, on the node's queue).
        if (mine != 0 && handle != mine)
            return;  // not this login
        if (code == 0) {
            // The link is back and the library reopens the open streams; an open that
            // failed meanwhile is tried again.
            node->post([raw = node.get(), nvr] {
                raw->retryOpenForDevice();
                // A window the link's loss closed (it had shown no picture yet) takes the
                // reopened stream's pictures once told it is open again.
                const bool back = raw->backHandle_.load();
                const bool streamOnIt = (back && raw->node()->nvrChannel()) ? nvr : !nvr;
                if (streamOnIt && raw->playHandle_ != 0 && raw->failureTold_)
                    raw->reportOpened();
            });
            return;
        }
        // A refused play URL is renewed by the node, which tells the outcome (the picture
        // back, or the refusal of the fresh URL): the page hears nothing of it yet.
        const bool told = withStatus && !sdkIsStalePlayUrl(code);
        if (told)
            node->reportError(code, VideoChildVideo);
        if (sdkIsLoginRefusal(code)) {
            // An open running on this login meanwhile ends by the refusal's handling.
            (nvr ? node->refusedRecorderLogin_ : node->refusedLogin_).store(handle);
            node->post([raw = node.get(), nvr, handle, code, told] { raw->letGoRefusedLogin(nvr, handle, code, told); });
        }
    };
    // A device absent for the open that waits for it is tried again and again: its
    // absence and its return are told once each (endOpen), not at every try.
    std::optional<StrevoManager::QuietLogins> quiet;
    if (deviceWait_.told)
        quiet.emplace();
    const bool renewed = std::exchange(nvr ? renewedRecorderUrl_ : renewedUrl_, false);
    int result = 4;
    int tries = 3;
    while (!closing_) {
        std::shared_ptr<DeviceNode> device = node();
        if (nvr && device->nvrChannel())
            device = device->nvrChannel();
        const auto d = device->data();
        unsigned handle = nvr ? nvrLoginHandle_.load() : loginHandle_.load();
        result = StrevoManager::instance().login(d->playUrl.toStdString(), d->deviceSn.toStdString(), &handle,
                                                 status, this);
        if (result == 0)
            (nvr ? nvrLoginHandle_ : loginHandle_).store(handle);
        if (renewed) {
            if (sdkIsStalePlayUrl(result))
                spdlog::error("SN: {} channel: {} refreshed play url refused too, err: {}",
                              d->deviceSn.toStdString(), channel(), result);
            break;
        }
        if (!updatePlayUrlIfNeed(result, nvr))
            break;
        if (--tries <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return result;
}

bool VideoNode::updatePlayUrlIfNeed(int code, bool nvr)
{
    if (code < 13 || code > 15)
        return false;
    renewPlayUrl(code, nvr);
    return true;
}

bool VideoNode::renewPlayUrl(int code, bool nvr)
{
    spdlog::error("SN: {} channel: {} play url need update, err: {}", deviceSn().toStdString(), channel(), code);
    std::shared_ptr<DeviceNode> device = node();
    std::shared_ptr<DeviceNode> target = (nvr && device->nvrChannel()) ? device->nvrChannel() : device;
    const std::weak_ptr<VideoNode> self = weak_from_this();
    // The refresh blocks until the platform answered (or its request timed out).
    auto got = std::make_shared<std::atomic<bool>>(false);
    refreshDevice(target->deviceSn(), target->chnno(), [self, nvr, got](std::shared_ptr<DeviceNode> fresh) {
        std::shared_ptr<VideoNode> node = self.lock();
        if (!node || !fresh)
            return;
        if (nvr)
            node->node()->linkNvrChannel(fresh);
        else
            node->setNode(fresh);
        *got = true;
    });
    return got->load();
}

int VideoNode::ensureLogin()
{
    if (loginHandle_ != 0)
        return 0;
    const int code = doLogin(false, true);
    if (closing_ || code != 0)
        return code;
    ChannelInfo info{};
    // The block's records are in channel order from 0: channel n is record n - 1 (a
    // camera's own channel 1 is record 0).
    if (StrevoManager::instance().getChannelInfo(loginHandle_, deviceSn().toStdString(), channel() - 1, &info) == 0)
        spdlog::info("SN: {} channel: {} get deviceinfo ok", deviceSn().toStdString(), channel());
    channelInfo_ = info;
    return 0;
}

// --- A device away, a login refused -------------------------------------------------------------

namespace {
// How often an open the device did not answer is tried again while the device stays away
// (the device SDK's own slow retry interval: the link's return tries at once).
std::atomic<int> g_deviceRetryMs{2000};
} // namespace

void VideoNode::setDeviceRetryMs(int ms)
{
    g_deviceRetryMs = ms;
}

bool VideoNode::endOpen(int code, const Done &done)
{
    if (code == 0 || closing_ || !sdkIsDeviceAway(code)) {
        // The tries were quiet: the wait's end is the kept log's word on them.
        if (deviceWait_.told && code == 0)
            spdlog::info("SN: {} channel: {} device back, opened after {} tries", deviceSn().toStdString(),
                         channel(), deviceWait_.tries);
        else if (deviceWait_.told && !closing_)
            spdlog::error("SN: {} channel: {} device answers again after {} tries, open failed, err: {}",
                          deviceSn().toStdString(), channel(), deviceWait_.tries, code);
        deviceWait_ = DeviceWait();
        return false;
    }
    const bool alreadySaid = deviceWait_.told;
    if (!alreadySaid)
        spdlog::warn("SN: {} channel: {} device away, err: {}; opened again once it answers",
                     deviceSn().toStdString(), channel(), code);
    deviceWait_.waiting = true;
    deviceWait_.told = true;
    deviceWait_.done = done;
    // The link's return (status 0) tries at once; the timer covers a node without a login
    // to hear it from (the device was away at its first login) and a return that came
    // before this wait began.
    const std::weak_ptr<VideoNode> self = weak_from_this();
    deviceWait_.timer = std::make_shared<toolkit::Timer>(
        g_deviceRetryMs.load() / 1000.0f,
        [self] {
            if (std::shared_ptr<VideoNode> node = self.lock())
                node->post([raw = node.get()] { raw->retryOpenForDevice(); });
            return false;
        },
        nullptr);
    return alreadySaid;
}

void VideoNode::retryOpenForDevice()
{
    if (!deviceWait_.waiting || closing_)
        return;
    // One try at a time: the link's return and the timer may both ask; the try's own end
    // (endOpen) waits again if the device is still away, without telling it again. The
    // try itself is not logged: the wait was, and its end will be.
    deviceWait_.waiting = false;
    deviceWait_.timer.reset();
    ++deviceWait_.tries;
    spdlog::trace("SN: {} channel: {} device away, try {}", deviceSn().toStdString(), channel(), deviceWait_.tries);
    markVideoOpened();
    const Done done = deviceWait_.done;
    if (request_.back) {
        // On a synchronised page the tile comes back where its neighbours play now.
        followPage();
        openRequestedBack(done);
    } else {
        openReal(subStream_, done);
    }
}

bool VideoNode::streamLoginRefused() const
{
    const unsigned camera = loginHandle_.load();
    if (camera != 0 && refusedLogin_.load() == camera)
        return true;
    // A recorded playback streams on the recorder's login.
    if (videoType() != VideoTypePlayback || !node()->nvrChannel())
        return false;
    const unsigned recorder = nvrLoginHandle_.load();
    return recorder != 0 && refusedRecorderLogin_.load() == recorder;
}

void VideoNode::finishOpen(int code, const Done &done)
{
    if (!closing_ && streamLoginRefused()) {
        // Whatever it ended in (the stream open on a dead login, or 7/8 once the refusal
        // retired the device's session under it), the refusal's handling ends it.
        deviceWait_ = DeviceWait();
        refusalWait_.waiting = true;
        refusalWait_.done = done;
        return;
    }
    const bool alreadySaid = endOpen(code, done);
    if (code == 0)
        completeOpen(done);
    else if (!alreadySaid)
        reportError(code, VideoChildVideo);
}

void VideoNode::completeOpen(const Done &done)
{
    if (done) {
        done();
        failureTold_ = false;
        return;
    }
    if (failureTold_)
        reportOpened();
    reportError(0, VideoChildVideo);
}

void VideoNode::reportOpened()
{
    failureTold_ = false;
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (openedCb_)
        openedCb_(window, videoType(), subStream_.load(), speed_.load());
}

void VideoNode::letGoRefusedLogin(bool nvr, unsigned handle, int code, bool told)
{
    std::atomic<unsigned> &held = nvr ? nvrLoginHandle_ : loginHandle_;
    unsigned heard = handle;
    (nvr ? refusedRecorderLogin_ : refusedLogin_).compare_exchange_strong(heard, 0);
    if (handle == 0 || held.load() != handle)
        return;  // let go already, or replaced by a newer login
    const std::shared_ptr<DeviceNode> link = node()->nvrChannel();
    // A playback through the recorder streams on the recorder's login; everything else
    // on the camera's own. An open waiting for the device goes by the window's request.
    const bool back = playHandle_ != 0 ? backHandle_.load() : request_.back;
    const bool streamOnIt = (back && link) ? nvr : !nvr;
    bool reopen = false;
    // The reopen is the node's own (of the open stream, or of the open waiting for its
    // device), not that of an open under way when the refusal came (its request stands).
    bool own = false;
    Done done;
    // A playback opened again goes on from the picture shown last (in the file it plays),
    // at its speed, paused if it was; one not open (an open waiting for its device, the
    // next file's) opens what the window asked for last.
    if (playHandle_ != 0 && backHandle_)
        request_.time = shownTime();
    if (refusalWait_.waiting) {
        // An open that ran while the refusal came (on this login or, for a recorded
        // playback, on the camera's login it also holds).
        reopen = true;
        done = refusalWait_.done;
        refusalWait_ = RefusalWait();
    }
    if (streamOnIt) {
        if (playHandle_ != 0 || deviceWait_.waiting)
            own = !reopen;
        reopen = reopen || own;
        if (deviceWait_.waiting)
            done = deviceWait_.done;
        deviceWait_ = DeviceWait();
        closeOpenStream(true);
    }
    const std::string sn = nvr ? (link ? link->deviceSn().toStdString() : std::string()) : deviceSn().toStdString();
    spdlog::warn("SN: {} channel: {} login_handle: {} refused by the device, err: {}, let go", sn, channel(), handle,
                 code);
    StrevoManager::instance().logout(handle, sn, true, this);
    held = 0;
    bool &renewed = nvr ? renewedRecorderUrl_ : renewedUrl_;
    renewed = false;
    if (closing_)
        return;
    if (!sdkIsStalePlayUrl(code)) {
        // A refused login is told by its status. The recorder's login a record query made
        // has none, and a recorded playback streams on it: the window of the stream (or of
        // the open) on it is told here. Record queries alone hear it at their next login.
        if (!told && streamOnIt && reopen)
            reportError(code, VideoChildVideo);
        return;
    }
    // The URL is renewed now, whatever the login served: one platform request, and the
    // login made here (the reopen's, or the one that holds the login again) tries the
    // fresh URL once.
    if (!renewPlayUrl(code, nvr)) {
        spdlog::error("SN: {} channel: {} play url not renewed: the platform request failed; the device refused "
                      "the old one, err: {}",
                      sn, channel(), code);
        if (reopen)
            reportError(code, VideoChildVideo);
        return;
    }
    renewed = true;
    if (reopen) {
        markVideoOpened();
        if (back) {
            // On a synchronised page the tile comes back where its neighbours play now.
            if (own)
                followPage();
            openRequestedBack(done);
        } else {
            openReal(subStream_, done);
        }
    } else if (nvr) {
        // No stream on it (the recorder's login of record queries, a login of a closed
        // stream): held again as before; a refusal of the fresh URL leaves it to the next use.
        doLogin(true, false);
    } else {
        ensureLogin();
    }
    // One renewal per refusal: a login after this one is a new one.
    renewed = false;
}

// --- Live video ------------------------------------------------------------------------------

void VideoNode::playReal(bool sub, Done done)
{
    spdlog::info("SN: {} channel: {} open real", deviceSn().toStdString(), channel());
    videoType_ = VideoTypeReal;
    playReal_l(sub, std::move(done));
}

void VideoNode::playReal_l(bool sub, Done done)
{
    post([this, sub, done] { openReal(sub, done); });
}

void VideoNode::openReal(bool sub, const Done &done)
{
    // First in, last out: the stream's first events follow the report below.
    std::optional<OpenScope> opening;
    markVideoOpened();
    request_.back = false;
    subStream_ = sub;
    int code = ensureLogin();
    if (!closing_) {
        subStream_ = sub;
        if (code == 0) {
            if (loginHandle_ != 0 && playHandle_ == 0) {
                if (channelInfo_.video == 0) {
                    code = 8;
                } else {
                    opening.emplace(*this);
                    unsigned handle = 0;
                    code = StrevoManager::instance().openReal(loginHandle_, channel(), subStream_, playerCallbacks_,
                                                              &handle, openTimeoutMs_);
                    if (code == 0)
                        playHandle_ = handle;
                }
            }
            if (code == 0) {
                if (statisticsEnabled_)
                    enableAVStatistics(true);
                queryRecord_l(QDate::currentDate(), 0);
            }
        }
    }
    finishOpen(code, done);
}

void VideoNode::changeStream(bool toggle, bool sub, Done done)
{
    if (videoType() != VideoTypeReal)
        return;
    post([this, toggle, sub, done] {
        const bool next = toggle ? !subStream_.load() : sub;
        if (!toggle && next == subStream_)
            return;
        subStream_ = next;
        // The page told the window "opened" before this step; a failure told after it
        // (an open that waited for its device) is undone when the stream is open.
        failureTold_ = false;
        closeReal_l(Done(), false);
        playReal_l(next, [this, done] {
            if (failureTold_)
                reportOpened();
            if (done)
                done();
        });
    });
}

void VideoNode::resumeStream(Done done)
{
    markVideoOpened();
    if (videoType() == VideoTypeReal) {
        playReal_l(subStream_, std::move(done));
        return;
    }
    playBack(getPlayTime(), std::move(done));
}

void VideoNode::closeStream(Done done)
{
    closeReal_l(std::move(done), false);
}

void VideoNode::close(Done done)
{
    {
        std::lock_guard<std::mutex> lock(videoStatusMutex_);
        closing_ = true;
        setDeviceVideoStatus(DeviceNode::Closed);
    }
    sync_ = false;
    closeReal_l(std::move(done), true);
    close_l();
}

void VideoNode::closeExtras()
{
    StrevoManager &gw = StrevoManager::instance();
    const unsigned h = playHandle_;
    if (localRecording_.exchange(false))
        stopRecording();  // the page hears nothing of it: the stream is closing
    if (talkOpened_.exchange(false))
        gw.closeTalk(h);
    if (audioOpened_.exchange(false))
        gw.closeAudio(h);
}

void VideoNode::closeReal_l(Done done, bool final)
{
    post([this, done, final] {
        StrevoManager &gw = StrevoManager::instance();
        deviceWait_ = DeviceWait();  // a closed window waits for no device
        refusalWait_ = RefusalWait();
        paused_ = false;
        closeOpenStream();
        // A synchronised start still waiting for its records ends here: its completion and
        // timer would otherwise keep the node (and its page) alive after the close.
        if (final)
            syncWait_ = SyncWait();
        if (final && loginHandle_ != 0) {
            gw.logout(loginHandle_, deviceSn().toStdString(), true, this);
            loginHandle_ = 0;
        }
        // The recorder's login (record queries, playback of a linked camera) goes here
        // too: the completion may release the last owner, and close_l would not run.
        if (final && nvrLoginHandle_ != 0) {
            std::shared_ptr<DeviceNode> link = node()->nvrChannel();
            gw.logout(nvrLoginHandle_, link ? link->deviceSn().toStdString() : std::string(), true, this);
            nvrLoginHandle_ = 0;
        }
        if (done)
            done();
        else
            reportError(0, VideoChildVideo);
    });
}

void VideoNode::closeOpenStream(bool keepPlayState)
{
    // A live or a playback stream, whatever videoType says now (playBack and
    // changeBackTime switch it before the live stream is closed).
    if (playHandle_ != 0) {
        closeExtras();
        const bool back = backHandle_.exchange(false);
        unsigned h;
        {
            std::lock_guard<std::mutex> lock(streamEventMutex_);
            h = playHandle_.exchange(0);
            lastStatus_ = -1;
            lastError_ = 0;
        }
        if (back) {
            StrevoManager::instance().closeBack(h);
            if (!keepPlayState) {
                speed_ = 1.0f;
                paused_ = false;
            }
        } else {
            StrevoManager::instance().closeReal(h);
        }
    }
    if (videoType() == VideoTypePlayback)
        playWhenRecords_ = 0;
}

void VideoNode::close_l()
{
    post([this] {
        if (nvrLoginHandle_ != 0) {
            std::shared_ptr<DeviceNode> link = node()->nvrChannel();
            const std::string sn = link ? link->deviceSn().toStdString() : std::string();
            StrevoManager::instance().logout(nvrLoginHandle_, sn, true, this);
            nvrLoginHandle_ = 0;
        }
    });
}

void VideoNode::lowLatencyPlay(bool on)
{
    post([this, on] {
        if (playHandle_ != 0)
            StrevoManager::instance().lowLatencyPlay(playHandle_, on);
    });
}

void VideoNode::resetDecoder(bool hardware)
{
    post([this, hardware] {
        if (playHandle_ != 0)
            StrevoManager::instance().resetVideoDecoder(playHandle_, hardware);
    });
}

void VideoNode::enableAVStatistics(bool on)
{
    post([this, on] {
        statisticsEnabled_ = on;
        if (playHandle_ != 0) {
            StrevoManager::instance().setPlayerPrivateCallbacks(playHandle_, statisticsCallback_);
            StrevoManager::instance().enableAVStatistics(playHandle_, on);
        }
    });
}

// --- Page callbacks --------------------------------------------------------------------------

#define HALVEX_NODE_SETTER(name, type, member) \
    void VideoNode::name(type cb)                \
    {                                            \
        std::lock_guard<std::mutex> lock(callbackMutex_);      \
        member = std::move(cb);                  \
    }
HALVEX_NODE_SETTER(setErrorCallback, ErrorCallback, errorCb_)
HALVEX_NODE_SETTER(setPlayerStatusCallback, PlayerStatusCallback, playerStatusCb_)
HALVEX_NODE_SETTER(setPlayerErrorCallback, PlayerErrorCallback, playerErrorCb_)
HALVEX_NODE_SETTER(setPlayerDurationCallback, PlayerDurationCallback, playerDurationCb_)
HALVEX_NODE_SETTER(setSnapCallback, SnapCallback, snapCb_)
HALVEX_NODE_SETTER(setRecordCallback, RecordCallback, recordCb_)
HALVEX_NODE_SETTER(setSkipCallback, SkipCallback, skipCb_)
HALVEX_NODE_SETTER(setPresetCallback, PresetCallback, presetCb_)
HALVEX_NODE_SETTER(setPlaytimeCallback, PlayTimeCallback, playTimeCb_)
HALVEX_NODE_SETTER(setLocalRecordDurationCallback, LocalRecordDurationCallback, localRecordDurationCb_)
HALVEX_NODE_SETTER(setVideoAnalyserDataCallback, AnalyserCallback, analyserCb_)
HALVEX_NODE_SETTER(setOpenedCallback, OpenedCallback, openedCb_)
HALVEX_NODE_SETTER(setPageTimeSource, PageTimeSource, pageTimeSource_)
#undef HALVEX_NODE_SETTER

void VideoNode::reportError(int code, VideoChildType part)
{
    if (code != 0 && part == VideoChildVideo)
        failureTold_ = true;
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (errorCb_)
        errorCb_(window, videoType(), part, code);
}

void VideoNode::reportRecord(int code, const QVector<TimeRange> &ranges)
{
    reportRecord(code, ranges, QDate::fromJulianDay(recordDayJd_.load()));
}

void VideoNode::reportRecord(int code, const QVector<TimeRange> &ranges, const QDate &day)
{
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (recordCb_)
        recordCb_(window, day, ranges, code);
}

void VideoNode::reportSkip(int code)
{
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (skipCb_)
        skipCb_(window, code);
}

void VideoNode::reportPlayTime(const QDateTime &time)
{
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (playTimeCb_)
        playTimeCb_(window, time);
}

void VideoNode::reportAnalyserData(const VideoAnalyserData &data)
{
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (analyserCb_)
        analyserCb_(window, data);
}

// --- Media handlers --------------------------------------------------------------------------

int64_t VideoNode::i420Size(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    const int64_t w = width, h = height;
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

void VideoNode::renderVideo(const AVRealFrame *frame)
{
    picturesReceived_.fetch_add(1, std::memory_order_relaxed);
    const int64_t need = i420Size(frame->width, frame->height);
    if (need == 0 || !frame->data || static_cast<int64_t>(frame->size) < need)
        return;  // not a picture this node can hand on
    // A playback goes on from here when the node reopens it: the picture's own time, what
    // the library dropped to catch up or paced at any speed notwithstanding.
    if (backHandle_)
        shownPts_.store(static_cast<int64_t>(frame->pts), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(windowMutex_);
    if (!sink_ || !visible_)
        return;
    // The library re-hands its last picture on every refresh; a picture the window has
    // already taken (same buffer and stamp) is not handed again.
    if (frame->data == lastTakenData_ && frame->pts == lastTakenPts_) {
        ++picturesRepeated_;
        return;
    }
    if (sink_->inputVideo(reinterpret_cast<const char *>(frame->data), static_cast<int64_t>(frame->size),
                          frame->width, frame->height)) {
        lastTakenData_ = frame->data;
        lastTakenPts_ = frame->pts;
        ++picturesHanded_;
    }
}

void VideoNode::renderAudio(const AVRealFrame *frame)
{
    if (!frame->data || frame->size == 0)
        return;
    std::lock_guard<std::mutex> lock(windowMutex_);
    if (sink_ && visible_)
        sink_->inputAudio(reinterpret_cast<const char *>(frame->data), static_cast<int64_t>(frame->size),
                          frame->sampleRate, 16, frame->channels);
}

void VideoNode::onPlayerStatus(int status)
{
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (playerStatusCb_ && visible_)
        playerStatusCb_(window, status, videoType());
}

void VideoNode::onPlayerError(int code)
{
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (playerErrorCb_ && visible_)
        playerErrorCb_(window, videoType(), code);
}

void VideoNode::onPlayerDuration(int64_t ms)
{
    // The progress of a playback: ms played since the open, from the open file's position.
    if (backHandle_)
        position_ = positionBase_.load() + ms;
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (playerDurationCb_ && visible_)
        playerDurationCb_(window, ms, videoType());
}

void VideoNode::onLocalRecordDuration(int64_t ms)
{
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (localRecordDurationCb_)
        localRecordDurationCb_(window, ms);
}

VideoAnalyserData VideoNode::analyserData(const PlayerAVStatistics &s)
{
    VideoAnalyserData d;
    d.elapsedSec = s.seconds;
    d.videoCodec = s.videoCodec;
    d.width = s.width;
    d.height = s.height;
    d.fps = s.fps;
    d.gop = s.extra;
    d.audioCodec = s.audioCodec;
    d.sampleRate = s.sampleRate;
    d.channels = s.audioChannels;
    d.videoKbps = s.videoKbits;
    d.videoKbpsAvg = s.videoKbps;
    d.receivedVideoPackets = s.videoPackets;
    d.displayedPictures = s.picturesDisplayed;
    d.receivedPacketsPerSecond = s.videoPacketsPerSec;
    d.displayedPicturesPerSecond = s.picturesPerSec;
    d.videoQueueSec = s.queuedVideoSec;
    d.audioQueueSec = s.queuedAudioSec;
    return d;
}

void VideoNode::onStatistics(const PlayerAVStatistics *stats)
{
    reportAnalyserData(analyserData(*stats));
}
