/*
 * Turns each video-wall request into a task on the serial video queue, where it acts on the
 * VideoList singleton's current page and reports back through this object's signals. Requests that
 * need a usable page go through postGuarded, which looks the page up only when the task runs. init
 * hooks this object into every page VideoList creates, so page events come back through the
 * onPage* slots, and most of them are forwarded only for the page now shown. Talk capture is
 * counted per window in talkWindows_ under talkMutex_, so every recorder start made by openTalk is
 * matched by one stop. This happens in closeTalk, or in stopTalkCapture when the window closes.
 */
#include "halvex/video/VideoManager.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/Setting.h"
#include "halvex/video/SDLAudio.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/DeviceManager.h"
#include "include/SdkErrorCode.h"

#include <QWidget>

#include <spdlog/spdlog.h>

#include <memory>
#include <vector>

VideoManager *VideoManager::instance()
{
    // A function-local static is built on the first call, and that first build is thread-safe
    // under C++11. The object lives until program exit, so the lambdas below may capture this
    // without a lifetime check.
    static VideoManager manager;
    return &manager;
}

VideoManager::VideoManager()
{
    registerVideoMetaTypes();
}

void VideoManager::init()
{
    // Each captured talk block goes to the active node (SDL's audio thread); the node
    // sends it only while its own talk is open.
    SDLAudioRecorder::instance().setDataCallback([](const char *pcm, unsigned size) {
        // With no active node the captured block is dropped, and nothing is buffered for a later
        // node.
        if (VideoList::NodePtr node = VideoList::instance()->activeNode())
            node->sendTalk(pcm, size);
    });
    VideoList::initEmptyPage();
    // The callback captures this; that holds because the manager is the process-wide singleton.
    VideoList::instance()->setPageCreateCallback(
        [this](VideoPage::VideoPageCallbackList &callbacks) { onVideoPageCreate(callbacks); });
    // Setting changes land in slots that post to the current page only, so pages not shown keep
    // their old smoothing and decoder mode.
    connect(&Setting::instance(), &Setting::videoSmooth, this, &VideoManager::onSettingVideoSmooth);
    connect(&Setting::instance(), &Setting::videoDecode, this, &VideoManager::onSettingVideoDecode);
}

// The page is read when the task runs, not when it is posted. An operation queued before a page
// switch therefore acts on the page current at run time. With no page, or an invalid one, fn is
// dropped without a report.
void VideoManager::postGuarded(std::function<void(const VideoList::PagePtr &)> fn)
{
    postVideoTask([fn] {
        VideoList::PagePtr page = VideoList::instance()->currentPage();
        if (page && page->isValid())
            fn(page);
    });
}

// --- Operations --------------------------------------------------------------------------------

void VideoManager::playReal(DeviceTreeNode *node)
{
    // Resolved here: a store load may replace the tree node before the task runs.
    std::shared_ptr<DeviceNode> device = node ? node->node() : nullptr;
    // The shared DeviceNode copy keeps the device alive until the task runs. A null tree node
    // passes a null device on to VideoList::playReal.
    postVideoTask([this, device] {
        VideoList *list = VideoList::instance();
        list->playReal(device);
        // Emitted after the open is started, with whatever widget the list now holds as active.
        emit videoActived(list->activeWidget());
    });
}

// A camera or channel goes down the single-play path. A store replaces the whole wall with its
// children: every page is closed, each child is added, and then the list is played.
void VideoManager::batchPlayReal(DeviceTreeNode *node)
{
    if (!node)
        return;
    const int type = node->type();
    // A node without a DeviceNode falls through to the store check rather than playing.
    if (node->node() && (type == DeviceNode::Device || type == DeviceNode::Channel)) {
        playReal(node);
        return;
    }
    // Any node that is neither a playable camera or channel nor a store is ignored.
    if (!node->isStore())
        return;
    std::vector<std::shared_ptr<DeviceNode>> devices;
    // The children are resolved on the calling thread, as in playReal. Children that are not
    // DeviceTreeNode are skipped.
    for (const auto &child : node->children())
        if (auto tree = std::dynamic_pointer_cast<DeviceTreeNode>(child))
            devices.push_back(tree->node());
    postVideoTask([this, devices] {
        VideoList *list = VideoList::instance();
        list->closeAllPages(true);
        for (const auto &device : devices)
            list->addNode(device, true);
        list->playList(true);
        emit videoActived(list->activeWidget());
    });
}

void VideoManager::closeVideo(QWidget *window)
{
    // The window is matched by pointer identity inside VideoList when the task runs.
    postVideoTask([window] { VideoList::instance()->close(window); });
}

void VideoManager::closeAll()
{
    postVideoTask([] { VideoList::instance()->closeAllPages(true); });
}

void VideoManager::changeStream(QWidget *window, bool toggle, bool subStream)
{
    postVideoTask([window, toggle, subStream] {
        VideoList::instance()->currentPage()->changeStream(window, toggle, subStream);
    });
}

void VideoManager::changeVideoLayout(QList<QWidget *> windows, QWidget *selected)
{
    postVideoTask([this, windows, selected] {
        VideoList *list = VideoList::instance();
        // When the list rejects the widget set, the layout is left alone and no videoActived is
        // emitted.
        if (!list->changeVideoWidgets(windows))
            return;
        // More than one window selects the multi-window layout; for example, 4 windows pass true
        // and 1 window passes false.
        list->resetPageLayout(windows.size() > 1, selected);
        emit videoActived(list->activeWidget());
    });
}

void VideoManager::setSyncFlag(bool sync)
{
    postVideoTask([sync] { VideoList::instance()->setSyncFlag(sync); });
}

void VideoManager::switchToReal(QWidget *window)
{
    postGuarded([this, window](const VideoList::PagePtr &page) {
        page->switchToReal(window);
        // realChange is emitted on the queue's thread after the switch, and only when postGuarded
        // found a valid page.
        emit realChange();
    });
}

void VideoManager::playBack(QDateTime time, QWidget *window)
{
    postVideoTask([time, window] {
        // Only a null page is checked here, not isValid, so this also reaches a page that
        // postGuarded would skip.
        if (VideoList::PagePtr page = VideoList::instance()->currentPage())
            page->playBack(time, window);
    });
}

void VideoManager::changeBackTime(QWidget *window, QDateTime time)
{
    postGuarded([window, time](const VideoList::PagePtr &page) { page->changeBackTime(window, time); });
}

void VideoManager::pause(QWidget *window, bool paused)
{
    postGuarded([window, paused](const VideoList::PagePtr &page) { page->pause(window, paused); });
}

void VideoManager::speed(QWidget *window)
{
    postGuarded([window](const VideoList::PagePtr &page) { page->speed(window); });
}

void VideoManager::forward15Sec(QWidget *window)
{
    postGuarded([window](const VideoList::PagePtr &page) { page->forward15Sec(window); });
}

void VideoManager::backward15Sec(QWidget *window)
{
    postGuarded([window](const VideoList::PagePtr &page) { page->backward15Sec(window); });
}

void VideoManager::queryRecord(QWidget *window, QDate day)
{
    postGuarded([window, day](const VideoList::PagePtr &page) { page->queryRecord(window, day); });
}

void VideoManager::playAudio(QWidget *window)
{
    postVideoTask([window] {
        if (VideoList::PagePtr page = VideoList::instance()->currentPage())
            page->playAudio(window);
    });
}

void VideoManager::closeAudio(QWidget *window)
{
    postVideoTask([window] {
        if (VideoList::PagePtr page = VideoList::instance()->currentPage())
            page->closeAudio(window);
    });
}

void VideoManager::snap(QWidget *window)
{
    postGuarded([window](const VideoList::PagePtr &page) {
        // Today's image path is prepared on the same task, right before the snap that uses it.
        Setting::instance().makeTodayImagePath();
        page->snap(window);
    });
}

void VideoManager::snapAll()
{
    postGuarded([](const VideoList::PagePtr &page) {
        Setting::instance().makeTodayImagePath();
        page->snapAll();
    });
}

void VideoManager::startLocalRecord(QWidget *window)
{
    postGuarded([window](const VideoList::PagePtr &page) {
        // The video path is prepared in the same way before local recording starts.
        Setting::instance().makeTodayVideoPath();
        page->startLocalRecord(window);
    });
}

void VideoManager::stopLocalRecord(QWidget *window)
{
    postGuarded([window](const VideoList::PagePtr &page) { page->stopLocalRecord(window); });
}

void VideoManager::ptzTurn(QWidget *window, int command, int speed)
{
    // The [=] capture copies window, command and speed, so later changes by the caller do not
    // reach the task.
    postGuarded([=](const VideoList::PagePtr &page) { page->ptzTurn(window, command, speed); });
}

void VideoManager::ptzFocus(QWidget *window, bool near, int speed)
{
    postGuarded([=](const VideoList::PagePtr &page) { page->ptzFocus(window, near, speed); });
}

void VideoManager::ptzZoom(QWidget *window, bool in, int speed)
{
    postGuarded([=](const VideoList::PagePtr &page) { page->ptzZoom(window, in, speed); });
}

void VideoManager::locate3D(QWidget *window, int mode, float x, float y, float width, float height)
{
    postGuarded([=](const VideoList::PagePtr &page) { page->locate3D(window, mode, x, y, width, height); });
}

void VideoManager::getPreset(QWidget *window)
{
    postGuarded([window](const VideoList::PagePtr &page) { page->getPreset(window); });
}

void VideoManager::addPreset(QWidget *window, int index, QString name)
{
    postGuarded([=](const VideoList::PagePtr &page) { page->addPreset(window, index, name); });
}

void VideoManager::delPreset(QWidget *window, int index)
{
    postGuarded([=](const VideoList::PagePtr &page) { page->delPreset(window, index); });
}

void VideoManager::toPreset(QWidget *window, int index)
{
    postGuarded([=](const VideoList::PagePtr &page) { page->toPreset(window, index); });
}

void VideoManager::setPtzHighParam(QWidget *window, int command, int parameter, QString text)
{
    postGuarded([=](const VideoList::PagePtr &page) { page->setPtzHighParam(window, command, parameter, text); });
}

void VideoManager::openTalk(QWidget *window)
{
    // Each open starts the recorder once and counts that start for the window. The recorder is
    // started before VideoList::openTalk, so the data callback set in init is live when the node's
    // talk opens.
    postGuarded([this, window](const VideoList::PagePtr &) {
        SDLAudioRecorder::instance().start();
        {
            std::lock_guard<std::mutex> lock(talkMutex_);
            // operator[] inserts 0 for a new window and then increments it: the first open leaves
            // 1, and a second open of the same window leaves 2.
            ++talkWindows_[window];
        }
        VideoList::instance()->openTalk(window);
    });
}

void VideoManager::closeTalk(QWidget *window)
{
    postGuarded([this, window](const VideoList::PagePtr &) {
        // The recorder is stopped only when this window holds a counted start. A window that was
        // never opened, or whose count stopTalkCapture already took, leaves the recorder alone but
        // is still closed in the list.
        bool mine = false;
        {
            std::lock_guard<std::mutex> lock(talkMutex_);
            auto it = talkWindows_.find(window);
            if (it != talkWindows_.end()) {
                mine = true;
                // A count of 2 drops to 1 and is kept; a count of 1 drops to 0 and the entry is
                // erased.
                if (--it.value() <= 0)
                    talkWindows_.erase(it);
            }
        }
        if (mine)
            SDLAudioRecorder::instance().stop();
        VideoList::instance()->closeTalk(window);
    });
}

// This runs directly on the caller's thread, not on the queue, because page slots call it while
// the window closes.
void VideoManager::stopTalkCapture(QWidget *window)
{
    int starts = 0;
    {
        std::lock_guard<std::mutex> lock(talkMutex_);
        // take removes the entry and returns its count, or 0 when the window has none. A second
        // call for the same window therefore stops nothing.
        starts = talkWindows_.take(window);
    }
    // The lock is already released, so the recorder is never called under talkMutex_. Two unclosed
    // opens give two stops.
    for (int i = 0; i < starts; ++i)
        SDLAudioRecorder::instance().stop();
}

void VideoManager::playWithAuth(QWidget *window, QString user, QString password)
{
    postGuarded([window, user, password](const VideoList::PagePtr &page) {
        page->playWithAuth(window, user, password);
    });
}

void VideoManager::enableAVStatistics(QWidget *window, bool on)
{
    postGuarded([window, on](const VideoList::PagePtr &page) { page->enableAVStatistics(window, on); });
}

void VideoManager::emitStatus(QWidget *window, const VideoList::NodePtr &node)
{
    node->fastQueryRecord();
    // The status is built field by field from the node's current state and emitted together with
    // the given window.
    VideoWidgetStatus status;
    status.id = node->id();
    status.playTime = node->getPlayTime();
    status.subStream = node->isSubStream();
    status.audio = node->hasAudio();
    status.talk = node->hasTalk();
    status.localRecord = node->hasLocalRecord();
    status.videoType = node->videoType();
    status.speed = node->currentSpeed();
    emit videoStatusChanged(window, status);
}

void VideoManager::emitEmptyStatus(QWidget *window)
{
    const QDate today = QDate::currentDate();
    // A default status and an empty record list for today, with error 0, let the receiver clear
    // the window's state.
    emit videoStatusChanged(window, VideoWidgetStatus());
    emit recordChanged(window, today, QVector<TimeRange>(), 0);
}

void VideoManager::findVideoWindow(DeviceTreeNode *node)
{
    // The id is read on the calling thread. A null tree node, or one without a device, gives an
    // empty id and leads to the empty status.
    const QString id = node && node->node() ? node->node()->id() : QString();
    postVideoTask([this, id] {
        VideoList *list = VideoList::instance();
        // An empty id skips the history lookup entirely.
        VideoList::NodePtr found = id.isEmpty() ? nullptr : list->findHistoryNode(id);
        if (!found) {
            emitEmptyStatus(nullptr);
            return;
        }
        // The order is: make the node active, report its status for its own window, then switch to
        // the page that holds it.
        list->setActiveNode(found);
        emitStatus(found->getWindow(), found);
        list->switchToPage(found->pageId());
    });
}

void VideoManager::findStoreTreeItem(QWidget *window)
{
    postVideoTask([this, window] {
        VideoList *list = VideoList::instance();
        VideoList::NodePtr node = list->getNode(window);
        if (!node) {
            emitEmptyStatus(window);
            return;
        }
        list->setActiveNode(node);
        emitStatus(window, node);
    });
}

void VideoManager::selectVideoWindow(QWidget *window)
{
    // Selecting a window follows the same path as locating its tree item.
    findStoreTreeItem(window);
}

void VideoManager::prevPage()
{
    // The page bound is checked on the calling thread, not on the queue. At the first page the
    // current page is announced again instead of posting a move.
    VideoList *list = VideoList::instance();
    if (list->isFirstPage()) {
        list->announceCurrentPage();
        return;
    }
    postVideoTask([this, list] {
        list->prevPage();
        emit videoActived(list->activeWidget());
    });
}

void VideoManager::nextPage()
{
    VideoList *list = VideoList::instance();
    if (list->isLastPage()) {
        list->announceCurrentPage();
        return;
    }
    postVideoTask([this, list] {
        list->nextPage();
        emit videoActived(list->activeWidget());
    });
}

void VideoManager::loadHistoryVideoListIfNeed()
{
    // exchange returns the old value, so only the first call goes on. The flag is set before the
    // task runs, so a second call made while the first is still queued does nothing.
    if (historyLoaded_.exchange(true))
        return;
    postVideoTask([this] {
        VideoList *list = VideoList::instance();
        // The result of each reopen is dropped here; each skipped entry has already logged its
        // reason.
        list->forEachSavedNode([this](const VideoList::NodePtr &node) { playRealWithHistoryNode(node); }, true);
        emit videoActived(list->activeWidget());
    });
}

bool VideoManager::playRealWithHistoryNode(const VideoList::NodePtr &node)
{
    // Every entry that does not come back says why, by its id and name: the operator's
    // wall shrinks only with a reason in the log.
    auto skip = [&node](const char *why) {
        spdlog::warn("Saved camera {} ({}) not reopened: {}", node->id().toStdString(),
                     node->fullName().toStdString(), why);
        return false;
    };
    // The saved wall opens live video like the tree does: only with the right to.
    if (!PermissionManager::instance()->hasRealVideo())
        return skip("no live video permission");
    std::shared_ptr<DeviceNode> current;
    // current is left null when findDevice never calls back.
    DeviceManager::instance().findDevice(node->sid(), node->id(),
                                         [&current](const std::shared_ptr<DeviceNode> &found) { current = found; });
    // The directory holds cameras and recorder channels; anything else (a recorder
    // itself, a store) has no picture of its own, and a login to it would only be held.
    if (!current)
        return skip("not a camera of the device directory");
    const int type = current->type();
    if (type != DeviceNode::Device && type != DeviceNode::Channel)
        return skip("not a camera");
    // A device that is already opened is not opened a second time from the saved wall.
    if (current->videoStatus() == DeviceNode::Opened)
        return skip("already on the wall");
    // The saved node is bound to the directory's current DeviceNode before playCore places it.
    node->initialize(current);
    if (!VideoList::instance()->playCore(node))
        return skip("no window for it");
    return true;
}

void VideoManager::onSettingVideoSmooth(bool smooth)
{
    // The setting is inverted: smooth true turns low-latency play off, and smooth false turns it
    // on. Only the current valid page is changed.
    postGuarded([smooth](const VideoList::PagePtr &page) { page->lowLatencyPlay(!smooth); });
}

void VideoManager::onSettingVideoDecode(bool hw)
{
    postGuarded([hw](const VideoList::PagePtr &page) { page->resetDecoder(hw); });
}

void VideoManager::onQuit()
{
    spdlog::info("Quit video manager");
    // The layout is saved before the pages are closed, so the save still sees the open windows.
    // quitFinished runs last, on the same task.
    postVideoTask([this] {
        VideoList::instance()->saveVideoLayout();
        VideoList::instance()->closeAllPages(true);
        quitFinished();
    });
}

// --- Page slots --------------------------------------------------------------------------------

bool VideoManager::isCurrent(int pageId) const
{
    // The index is compared at call time, on whatever thread raises the page event.
    return pageId == VideoList::instance()->currentPageIndex();
}

// Each member forwards its arguments unchanged to the matching onPage* slot; this refers to the
// singleton.
void VideoManager::onVideoPageCreate(VideoPage::VideoPageCallbackList &c)
{
    c.onVideoError = [this](int p, QWidget *w, VideoType t, VideoChildType ct, int e) { onPageVideoError(p, w, t, ct, e); };
    c.onVideoOpenBefore = [this](int p, QWidget *w, const QString &title) { onPageVideoOpenBefore(p, w, title); };
    c.onVideoOpen = [this](int p, QWidget *w, VideoType t) { onPageVideoOpen(p, w, t); };
    c.onVideoCloseBefore = [this](int p, QWidget *w) { onPageVideoCloseBefore(p, w); };
    c.onVideoClose = [this](int p, QWidget *w, const QString &id, VideoType t) { onPageVideoClose(p, w, id, t); };
    c.onVideoAllClose = [this](int p) { onPageVideoAllClose(p); };
    c.onVideoPlayerStatus = [this](int p, QWidget *w, int s, VideoType t) { onPageVideoPlayerStatus(p, w, s, t); };
    c.onVideoPlayerError = [this](int p, QWidget *w, VideoType t, int e) { onPageVideoPlayerError(p, w, t, e); };
    c.onVideoPlayerDuration = [this](int p, QWidget *w, long long d, VideoType t) { onPageVideoPlayerDuration(p, w, d, t); };
    c.onSnap = [this](int p, QWidget *w) { onPageSnap(p, w); };
    c.onVideoStreamChange = [this](int p, QWidget *w, bool v) { onPageVideoStreamChange(p, w, v); };
    c.onAudio = [this](int p, QWidget *w, bool o) { onPageAudio(p, w, o); };
    c.onVideoRecord = [this](int p, QWidget *w, const QDate &d, const QVector<TimeRange> &v, int e) { onPageVideoRecord(p, w, d, v, e); };
    c.onVideoSpeedChange = [this](int p, QWidget *w, float s) { onPageVideoSpeedChange(p, w, s); };
    c.onVideoSkipToNextFile = [this](int p, QWidget *w, int e) { onPageVideoSkipToNextFile(p, w, e); };
    c.onVideoPreset = [this](int p, QWidget *w, const QVector<PtzPreset> &v) { onPageVideoPreset(p, w, v); };
    c.onTalk = [this](int p, QWidget *w, bool o) { onPageTalk(p, w, o); };
    c.onLocalRecordOpt = [this](int p, QWidget *w, bool o) { onPageLocalRecordOpt(p, w, o); };
    c.onLocalRecordDuration = [this](int p, QWidget *w, long long d) { onPageLocalRecordDuration(p, w, d); };
    c.onVideoPlayTime = [this](int p, QWidget *w, const QDateTime &dt) { onPageVideoPlayTime(p, w, dt); };
    c.onVideoAnalyserData = [this](int p, QWidget *w, const VideoAnalyserData &d) { onPageVideoAnalyserData(p, w, d); };
}

void VideoManager::onPageVideoError(int page_id, QWidget *widget, VideoType type, VideoChildType child_type, int err)
{
    // Events of pages that are not shown are dropped here and not kept for a later switch.
    if (isCurrent(page_id))
        emit videoError(widget, type, child_type, err);
}

void VideoManager::onPageVideoOpenBefore(int page_id, QWidget *widget, const QString &title)
{
    if (isCurrent(page_id))
        emit videoOpenBefore(widget, title);
}

void VideoManager::onPageVideoOpen(int page_id, QWidget *widget, VideoType type)
{
    if (!isCurrent(page_id))
        return;
    // The type change is emitted before opened, so a receiver already knows the type when it
    // handles the open.
    emit videoTypeChanged(widget, type);
    emit videoOpened(widget);
}

void VideoManager::onPageVideoCloseBefore(int page_id, QWidget *widget)
{
    // A window that closes (or is hidden, or given back) while talking stops its share of
    // the capture, as closeTalk does; its node's talk ends with the stream.
    stopTalkCapture(widget);
    // Talk capture stops whether or not the page is current; only the signals depend on the page
    // being shown.
    if (!isCurrent(page_id))
        return;
    emit videoCloseBefore(widget);
    emit streamChanged(widget, true);
}

void VideoManager::onPageVideoClose(int, QWidget *widget, const QString &id, VideoType)
{
    // No page check is made here: history removal and videoClosed happen for every page. An empty
    // id leaves the history unchanged.
    stopTalkCapture(widget);
    if (!id.isEmpty())
        VideoList::instance()->removeHistoryNode(id);
    emit videoClosed(widget);
}

void VideoManager::onPageVideoAllClose(int page_id)
{
    // Resolved to the page object now and removed on the video queue, so the removal
    // cannot hit a newer page that reuses the id, nor a page refilled meanwhile.
    VideoList *list = VideoList::instance();
    // The weak pointer keeps the queued task from holding the page alive; lock() gives null when
    // the page is already gone.
    std::weak_ptr<VideoPage> page = list->pageById(page_id);
    postVideoTask([this, list, page, page_id] {
        const bool removed = list->removeEmptiedPage(page.lock(), page_id);
        // During quit the list is neither renumbered nor announced.
        if (isQuitting())
            return;
        // The pages are renumbered and redrawn only when a page was removed and others remain. The
        // current page is announced when one was removed, or when no pages are left.
        if (removed && list->hasPages()) {
            list->renumberPages();
            list->showPage(list->currentPageIndex(), VideoList::NodePtr());
        }
        if (removed || !list->hasPages())
            list->announceCurrentPage();
    });
}

void VideoManager::onPageAudio(int page_id, QWidget *widget, bool opened)
{
    if (isCurrent(page_id))
        emit audioStatus(widget, opened);
}

void VideoManager::onPageVideoPlayerStatus(int page_id, QWidget *widget, int status, VideoType type)
{
    if (isCurrent(page_id))
        emit videoPlayerStatus(widget, status, type);
}

void VideoManager::onPageVideoPlayerError(int page_id, QWidget *widget, VideoType type, int err)
{
    if (!isCurrent(page_id))
        return;
    // An error code is no player state (codes 1 to 3 would read as playing, buffering,
    // paused, and the rest as nothing): the window hears it as the stream's failure, or as
    // its sound's when only the audio decoder failed.
    const VideoChildType part = err == SDK_ERR_AUDIO_DECODER_RECREATE ? VideoChildAudio : VideoChildVideo;
    emit videoError(widget, type, part, err);
}

void VideoManager::onPageVideoPlayerDuration(int page_id, QWidget *widget, long long duration, VideoType type)
{
    if (isCurrent(page_id))
        emit videoPlayerDuration(widget, duration, type);
}

void VideoManager::onPageSnap(int page_id, QWidget *widget)
{
    if (isCurrent(page_id))
        emit snapResult(widget);
}

void VideoManager::onPageVideoStreamChange(int page_id, QWidget *widget, bool value)
{
    if (isCurrent(page_id))
        emit streamChanged(widget, value);
}

// The record query result is passed on unchanged; an error code reaches the window together with
// the date and ranges.
void VideoManager::onPageVideoRecord(int page_id, QWidget *widget, const QDate &date, const QVector<TimeRange> &vec,
                                     int err)
{
    if (isCurrent(page_id))
        emit recordChanged(widget, date, vec, err);
}

void VideoManager::onPageVideoSpeedChange(int page_id, QWidget *widget, float speed)
{
    if (isCurrent(page_id))
        emit speedChanged(widget, speed);
}

void VideoManager::onPageVideoSkipToNextFile(int page_id, QWidget *widget, int err)
{
    if (isCurrent(page_id))
        emit videoSkip(widget, err);
}

void VideoManager::onPageVideoPreset(int page_id, QWidget *widget, const QVector<PtzPreset> &preset)
{
    if (isCurrent(page_id))
        emit videoPresetChange(widget, preset);
}

void VideoManager::onPageTalk(int page_id, QWidget *widget, bool opened)
{
    if (isCurrent(page_id))
        emit talkStatus(widget, opened);
}

void VideoManager::onPageLocalRecordOpt(int page_id, QWidget *widget, bool opened)
{
    if (isCurrent(page_id))
        emit recordStatus(widget, opened);
}

void VideoManager::onPageLocalRecordDuration(int page_id, QWidget *widget, long long duration)
{
    if (isCurrent(page_id))
        emit videoRecordDuration(widget, duration);
}

// Play-time ticks of hidden pages are dropped; getPlayTime still holds the latest value for
// emitStatus.
void VideoManager::onPageVideoPlayTime(int page_id, QWidget *widget, const QDateTime &dt)
{
    if (isCurrent(page_id))
        emit videoPlaytime(widget, dt);
}

void VideoManager::onPageVideoAnalyserData(int page_id, QWidget *widget, const VideoAnalyserData &data)
{
    // Analyser statistics follow the same current-page rule as every other forwarded event.
    if (isCurrent(page_id))
        emit videoAnalyserData(widget, data);
}
