/*
 * Groups video nodes into a page, binds each node to one of the page's windows, and passes the
 * nodes' events on to the page's callback list tagged with the page id. addNode gives a node the
 * first free window; windows_ holds the page's windows, usedWindows_ the taken ones in the order
 * they were taken, and nodes_ maps each window to a weak node. Three separate mutexes guard
 * windows, nodes and callbacks. Per-window commands look up the window's node, while playback
 * commands go through forTargetOrAll, which reaches every node when syncFlag_ is set. Open
 * completions and node callbacks hold the page weakly, so they do nothing once the page is gone.
 */
#include "halvex/video/VideoPage.h"

#include <QDebug>
#include <QWidget>

#include <spdlog/spdlog.h>

VideoPage::VideoPage(int id) : id_(id)
{
}

// The page is full when the number of taken windows equals the count last given to
// setVideoWidgets; with zero windows given and none taken it already counts as full.
bool VideoPage::isFull() const
{
    std::lock_guard<std::mutex> lock(windowMutex_);
    return windowCount_ == usedWindows_.size();
}

int VideoPage::usedCount() const
{
    std::lock_guard<std::mutex> lock(windowMutex_);
    return usedWindows_.size();
}

bool VideoPage::hasNodes() const
{
    std::lock_guard<std::mutex> lock(nodeMutex_);
    return !nodes_.isEmpty();
}

void VideoPage::setVideoWidgets(const QList<QWidget *> &windows)
{
    std::lock_guard<std::mutex> lock(windowMutex_);
    // A list of the same length as the one held leaves both the windows and windowCount_
    // unchanged, even if its widgets differ.
    if (windows.size() == windows_.size())
        return;
    windowCount_ = windows.size();
    windows_ = windows;
}

void VideoPage::setCallbacks(const VideoPageCallbackList &callbacks)
{
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callbacks_ = callbacks;
}

// --- Nodes and windows -------------------------------------------------------------------------

void VideoPage::addNode(const NodePtr &node)
{
    QWidget *window = nullptr;
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        // Takes the first window in list order that is non-null and not yet used. Marking it used
        // under the window lock, before the node is bound, keeps two concurrent calls from getting
        // the same window.
        for (QWidget *w : windows_) {
            if (w && !usedWindows_.contains(w)) {
                usedWindows_.append(w);
                window = w;
                break;
            }
        }
    }
    // With no free window the node is not bound, stored or given callbacks; playReal and
    // playBackAt still go on to open it.
    if (!window)
        return;  // a full page takes no node
    node->bindWindow(window);
    node->setPageId(id());
    // The node takes the page's sync flag as it is now; playBack sets it again before each
    // playback.
    node->setSync(syncFlag_);
    {
        std::lock_guard<std::mutex> lock(nodeMutex_);
        // Stored weakly, so the page never keeps a node alive; an entry already present for this
        // window is replaced.
        nodes_.insert(window, node);
    }
    registerVideoNodeCallbacks(node);
}

// Returns null for a window with no entry or whose node has expired.
VideoPage::NodePtr VideoPage::getNode(QWidget *window) const
{
    std::lock_guard<std::mutex> lock(nodeMutex_);
    auto it = nodes_.constFind(window);
    return it == nodes_.constEnd() ? NodePtr() : it->lock();
}

VideoPage::NodePtr VideoPage::firstNode() const
{
    QWidget *first = nullptr;
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        // The window lock is released before getNode takes the node lock, so this method never
        // holds both at once.
        if (usedWindows_.isEmpty())
            return NodePtr();
        first = usedWindows_.first();
    }
    return getNode(first);
}

// fn runs while nodeMutex_ is held, so fn must not call getNode, hasNodes or anything else that
// takes the node lock, because std::mutex does not allow the same thread to lock it again. Expired
// nodes are skipped, returning false from fn ends the loop, and the visiting order is the hash's
// order, not the order of the windows.
void VideoPage::forEachNode(const std::function<bool(QWidget *, const NodePtr &)> &fn) const
{
    std::lock_guard<std::mutex> lock(nodeMutex_);
    for (auto it = nodes_.constBegin(); it != nodes_.constEnd(); ++it) {
        NodePtr node = it->lock();
        if (node && !fn(it.key(), node))
            break;
    }
}

// On a synchronised page, returns the latest valid playingAt among the other nodes; the asking
// node is skipped so it never follows itself. For example, if two other nodes play at 10:00:05 and
// 10:00:12, the result is 10:00:12. The result is invalid when the page is not synchronised or no
// other node is playing.
QDateTime VideoPage::commonPlayTime(const VideoNode *asking) const
{
    if (!syncFlag_)
        return QDateTime();
    QDateTime latest;
    forEachNode([&](QWidget *, const NodePtr &node) {
        if (node.get() == asking)
            return true;
        const QDateTime playing = node->playingAt();
        if (playing.isValid() && (!latest.isValid() || playing > latest))
            latest = playing;
        return true;
    });
    return latest;
}

// Pushes the page's current id to every live node.
void VideoPage::updateChildId()
{
    const int pageId = id();
    forEachNode([pageId](QWidget *, const NodePtr &node) {
        node->setPageId(pageId);
        return true;
    });
}

void VideoPage::registerVideoNodeCallbacks(const NodePtr &node)
{
    // Every callback holds the page weakly and drops its event once the page is destroyed; each
    // forwards the window the node reports with.
    const std::weak_ptr<VideoPage> weak = weak_from_this();
    node->setErrorCallback([weak](QWidget *w, VideoType t, VideoChildType c, int code) {
        if (auto page = weak.lock())
            page->raiseError(w, t, c, code);
    });
    node->setPlayerStatusCallback([weak](QWidget *w, int status, VideoType t) {
        if (auto page = weak.lock())
            page->raisePlayerStatus(w, status, t);
    });
    node->setPlayerErrorCallback([weak](QWidget *w, VideoType t, int code) {
        if (auto page = weak.lock())
            page->raisePlayerError(w, t, code);
    });
    node->setPlayerDurationCallback([weak](QWidget *w, long long ms, VideoType t) {
        if (auto page = weak.lock())
            page->raisePlayerDuration(w, ms, t);
    });
    node->setSnapCallback([weak](QWidget *w) {
        if (auto page = weak.lock())
            page->raiseSnap(w);
    });
    node->setRecordCallback([weak](QWidget *w, const QDate &day, const QVector<TimeRange> &ranges, int code) {
        if (auto page = weak.lock())
            page->raiseRecord(w, day, ranges, code);
    });
    node->setSkipCallback([weak](QWidget *w, int code) {
        if (auto page = weak.lock())
            page->raiseSkip(w, code);
    });
    node->setPresetCallback([weak](QWidget *w, const QVector<PtzPreset> &presets) {
        if (auto page = weak.lock())
            page->raisePreset(w, presets);
    });
    node->setPlaytimeCallback([weak](QWidget *w, const QDateTime &time) {
        if (auto page = weak.lock())
            page->raisePlayTime(w, time);
    });
    node->setLocalRecordDurationCallback([weak](QWidget *w, long long ms) {
        if (auto page = weak.lock())
            page->raiseLocalRecordDuration(w, ms);
    });
    node->setVideoAnalyserDataCallback([weak](QWidget *w, const VideoAnalyserData &data) {
        if (auto page = weak.lock())
            page->raiseAnalyser(w, data);
    });
    // The node's own reopens of a playback on a synchronised page go on where the page
    // plays now.
    node->setPageTimeSource([weak](const VideoNode *asking) {
        // If the page is gone, the invalid time leaves the node at its own time.
        auto page = weak.lock();
        return page ? page->commonPlayTime(asking) : QDateTime();
    });
    // The node's own reopen of a stream the window was told had failed: told as the
    // page's open tells it.
    node->setOpenedCallback([weak](QWidget *w, VideoType t, bool sub, float speed) {
        // Told in the same order as playReal's completion: open first, then stream kind, then
        // speed.
        if (auto page = weak.lock()) {
            page->raiseOpen(w, t);
            page->raiseStreamChange(w, sub);
            page->raiseSpeed(w, speed);
        }
    });
}

// --- Open and close ----------------------------------------------------------------------------

void VideoPage::playReal(const NodePtr &node, bool subStream)
{
    // A null node is ignored; otherwise the node is bound first so the window exists for the
    // pre-open report.
    if (!node)
        return;
    addNode(node);
    raiseOpenBefore(node->getWindow(), node->fullName());
    playReal_l(node, subStream);
}

void VideoPage::playReal_l(const NodePtr &node, bool subStream)
{
    if (!node)
        return;
    // Audio is reported off and the node's current stream closed before the new open is asked for.
    raiseAudio(node->getWindow(), false);
    node->closeStream();
    const std::weak_ptr<VideoPage> weak = weak_from_this();
    // The completion captures the node strongly, keeping it alive until it runs, and captures the
    // page weakly.
    node->playReal(subStream, [weak, node] {
        auto page = weak.lock();
        if (!page)
            return;
        spdlog::info("SN: {} channel: {} open real success", node->deviceSn().toStdString(), node->channel());
        QWidget *w = node->getWindow();
        page->raiseOpen(w, node->videoType());
        page->raiseStreamChange(w, node->isSubStream());
        page->raiseSpeed(w, node->currentSpeed());
    });
}

void VideoPage::playBackAt(const NodePtr &node, const QDateTime &time)
{
    if (!node)
        return;
    addNode(node);
    raiseOpenBefore(node->getWindow(), node->fullName());
    playBack_l(node, time);
}

void VideoPage::playBack_l(const NodePtr &node, const QDateTime &time)
{
    if (!node)
        return;
    raiseAudio(node->getWindow(), false);
    node->closeStream();
    const std::weak_ptr<VideoPage> weak = weak_from_this();
    // This completion reports speed before open, the reverse of playReal's order.
    node->playBack(time, [weak, node, time] {
        auto page = weak.lock();
        if (!page)
            return;
        spdlog::info("SN: {} playback start: {} success", node->deviceSn().toStdString(),
                     time.toString("yyyy-MM-dd HH:mm:ss").toStdString());
        QWidget *w = node->getWindow();
        page->raiseSpeed(w, node->currentSpeed());
        page->raiseOpen(w, node->videoType());
    });
}

void VideoPage::resumePageStream()
{
    const std::weak_ptr<VideoPage> weak = weak_from_this();
    // Every live node is made visible and resumed; the pre-open reports are raised while the node
    // lock is held.
    forEachNode([this, weak](QWidget *window, const NodePtr &node) {
        raiseOpenBefore(window, node->fullName());
        node->setVisible(true);
        node->resumeStream([weak, node] {
            auto page = weak.lock();
            if (!page)
                return;
            QWidget *w = node->getWindow();
            page->raiseOpen(w, node->videoType());
            page->raiseStreamChange(w, node->isSubStream());
        });
        return true;
    });
}

void VideoPage::closeNodeStream(QWidget *window, const NodePtr &node)
{
    // The pre-close report is raised even when there is no node. The node is hidden and its audio,
    // talk and local recording are reported off; the close is reported with an empty node id. The
    // node stays mapped to its window.
    raiseCloseBefore(window);
    if (!node)
        return;
    node->setVisible(false);
    raiseAudio(window, false);
    raiseTalk(window, false);
    raiseLocalRecordOpt(window, false);
    raiseClose(window, QString(), node->videoType());
    node->closeStream();
}

void VideoPage::closePageStream()
{
    // Nodes remain mapped and windows remain taken, so resumePageStream can reopen them.
    forEachNode([this](QWidget *window, const NodePtr &node) {
        closeNodeStream(window, node);
        return true;
    });
}

// Frees the window for the next addNode; the window's entry in nodes_ is left as it is.
void VideoPage::closeWidget(QWidget *window)
{
    raiseAudio(window, false);
    raiseTalk(window, false);
    raiseLocalRecordOpt(window, false);
    raiseCloseBefore(window);
    std::lock_guard<std::mutex> lock(windowMutex_);
    usedWindows_.removeAll(window);
}

void VideoPage::closeVideoNode(const NodePtr &node)
{
    if (!node)
        return;
    // Reports the close with the node's id, resets the window's shown speed to 1.0, and unbinds
    // the window before the node closes.
    QWidget *window = node->getWindow();
    raiseClose(window, node->id(), node->videoType());
    raiseSpeed(window, 1.0f);
    node->unbindWindow();
    // The completion holds the node until its close has run.
    node->close([node] {});
}

void VideoPage::close(QWidget *window)
{
    // Order: free the window, close its node, remove the mapping, then report all-close, which
    // checks hasNodes and so needs the entry already removed.
    closeWidget(window);
    NodePtr node = getNode(window);
    closeVideoNode(node);
    {
        std::lock_guard<std::mutex> lock(nodeMutex_);
        nodes_.remove(window);
    }
    raiseAllClose();
}

void VideoPage::closeAllVideos()
{
    QHash<QWidget *, std::weak_ptr<VideoNode>> taken;
    {
        std::lock_guard<std::mutex> lock(nodeMutex_);
        // Swapping under the lock empties nodes_ at once, so the closes run without the node lock
        // and raiseAllClose finds no nodes. A window whose node has already expired is skipped,
        // including its closeWidget.
        taken.swap(nodes_);
    }
    for (auto it = taken.constBegin(); it != taken.constEnd(); ++it) {
        NodePtr node = it->lock();
        if (!node)
            continue;
        closeWidget(it.key());
        closeVideoNode(node);
    }
    raiseAllClose();
}

void VideoPage::closeAllWidget()
{
    QList<QWidget *> windows;
    // Windows are collected first so their closes and reports run after the node lock is released;
    // the nodes stay mapped.
    forEachNode([&windows](QWidget *window, const NodePtr &) {
        windows.append(window);
        return true;
    });
    for (QWidget *w : windows)
        closeWidget(w);
}

void VideoPage::playWithAuth(QWidget *window, const QString &user, const QString &password)
{
    if (!window) {
        spdlog::warn("playWithAuth: widget is null");
        return;
    }
    NodePtr node = getNode(window);
    if (!node)
        return;
    std::shared_ptr<DeviceNode> device = node->getDeviceNode();
    // The new credentials go to the node's device and the stream is resumed to use them.
    device->setCredentials(user, password);
    raiseAudio(window, false);
    raiseOpenBefore(window, device->fullName());
    const std::weak_ptr<VideoPage> weak = weak_from_this();
    node->resumeStream([weak, node] {
        auto page = weak.lock();
        if (!page)
            return;
        QWidget *w = node->getWindow();
        page->raiseOpen(w, node->videoType());
        page->raiseStreamChange(w, node->isSubStream());
    });
}

// --- Commands ----------------------------------------------------------------------------------

void VideoPage::changeStream(QWidget *window, bool toggle, bool subStream)
{
    if (!window) {
        spdlog::warn("changeStream: widget is null");
        return;
    }
    NodePtr node = getNode(window);
    if (!node)
        return;
    raiseAudio(window, false);
    // Open is reported before the change is asked for; the completion reports the stream kind the
    // node ends up with.
    raiseOpen(window, node->videoType());
    const std::weak_ptr<VideoPage> weak = weak_from_this();
    node->changeStream(toggle, subStream, [weak, node] {
        if (auto page = weak.lock())
            page->raiseStreamChange(node->getWindow(), node->isSubStream());
    });
}

// The per-window extras: the window's node only; the completion reports the node's state.
#define HALVEX_PAGE_EXTRA(op, raise, state)                                  \
    void VideoPage::op(QWidget *window)                                      \
    {                                                                        \
        NodePtr node = getNode(window);                                      \
        if (!node)                                                           \
            return;                                                          \
        const std::weak_ptr<VideoPage> weak = weak_from_this();             \
        node->op([weak, node] {                                              \
            if (auto page = weak.lock())                                     \
                page->raise(node->getWindow(), node->state());               \
        });                                                                  \
    }
// Each line defines a page method named after its first argument: for example playAudio calls the
// node's playAudio, and the completion raises raiseAudio with the node's hasAudio().
HALVEX_PAGE_EXTRA(playAudio, raiseAudio, hasAudio)
HALVEX_PAGE_EXTRA(openTalk, raiseTalk, hasTalk)
HALVEX_PAGE_EXTRA(closeTalk, raiseTalk, hasTalk)
HALVEX_PAGE_EXTRA(startLocalRecord, raiseLocalRecordOpt, hasLocalRecord)
HALVEX_PAGE_EXTRA(stopLocalRecord, raiseLocalRecordOpt, hasLocalRecord)
#undef HALVEX_PAGE_EXTRA

void VideoPage::closeAudio(QWidget *window)
{
    if (NodePtr node = getNode(window))
        closeVideoNodeAudio(node);
}

void VideoPage::closeVideoNodeAudio(const NodePtr &node)
{
    const std::weak_ptr<VideoPage> weak = weak_from_this();
    node->closeAudio([weak, node] {
        if (auto page = weak.lock())
            page->raiseAudio(node->getWindow(), node->hasAudio());
    });
}

void VideoPage::snap(QWidget *window)
{
    if (NodePtr node = getNode(window))
        node->snap();
}

void VideoPage::snapAll()
{
    // Every live node takes a snapshot; each report comes back through the node's snap callback.
    forEachNode([](QWidget *, const NodePtr &node) {
        node->snap();
        return true;
    });
}

void VideoPage::addPreset(QWidget *window, int index, const QString &name)
{
    if (NodePtr node = getNode(window))
        node->addPreset(index, name);
}

void VideoPage::delPreset(QWidget *window, int index)
{
    if (NodePtr node = getNode(window))
        node->delPreset(index);
}

void VideoPage::toPreset(QWidget *window, int index)
{
    if (NodePtr node = getNode(window))
        node->toPreset(index);
}

void VideoPage::getPreset(QWidget *window)
{
    if (NodePtr node = getNode(window))
        node->getPreset();
}

void VideoPage::ptzTurn(QWidget *window, int command, int speed)
{
    if (NodePtr node = getNode(window))
        node->ptzTurn(command, speed);
}

void VideoPage::ptzFocus(QWidget *window, bool near, int speed)
{
    if (NodePtr node = getNode(window))
        node->ptzFocus(near, speed);
}

void VideoPage::ptzZoom(QWidget *window, bool in, int speed)
{
    if (NodePtr node = getNode(window))
        node->ptzZoom(in, speed);
}

void VideoPage::setPtzHighParam(QWidget *window, int command, int param, const QString &text)
{
    if (NodePtr node = getNode(window))
        node->setPtzHighParam(command, param, text);
}

void VideoPage::locate3D(QWidget *window, int mode, float x, float y, float w, float h)
{
    if (NodePtr node = getNode(window))
        node->locate3D(mode, x, y, w, h);
}

void VideoPage::enableAVStatistics(QWidget *window, bool on)
{
    if (NodePtr node = getNode(window))
        node->enableAVStatistics(on);
}

// Sync is read once per call. When it is off, only the window's node gets step: other nodes return
// true to keep looking, and the match returns false to stop. For example, with three nodes and the
// target second, step runs once. When it is on, every node gets step whatever window is given,
// even null. step runs under the node lock.
void VideoPage::forTargetOrAll(QWidget *window, const std::function<void(QWidget *, const NodePtr &)> &step)
{
    const bool sync = syncFlag_;
    forEachNode([&](QWidget *w, const NodePtr &node) {
        if (!sync && w != window)
            return true;
        step(w, node);
        return sync;
    });
}

void VideoPage::pause(QWidget *window, bool paused)
{
    // Audio is reported off only for the given window, even when every node pauses.
    raiseAudio(window, false);
    forTargetOrAll(window, [paused](QWidget *, const NodePtr &node) { node->pause(paused); });
}

void VideoPage::backward15Sec(QWidget *window)
{
    raiseAudio(window, false);
    forTargetOrAll(window, [](QWidget *, const NodePtr &node) { node->backward15Sec(); });
}

void VideoPage::forward15Sec(QWidget *window)
{
    raiseAudio(window, false);
    forTargetOrAll(window, [](QWidget *, const NodePtr &node) { node->forward15Sec(); });
}

void VideoPage::speed(QWidget *window)
{
    const std::weak_ptr<VideoPage> weak = weak_from_this();
    forTargetOrAll(window, [weak](QWidget *, const NodePtr &node) {
        // Each node's reply raises the speed for that node's own window, not for the window asked
        // about.
        node->speed([weak, node](float speed) {
            if (auto page = weak.lock())
                page->raiseSpeed(node->getWindow(), speed);
        });
    });
}

void VideoPage::changeBackTime(QWidget *window, const QDateTime &time)
{
    const std::weak_ptr<VideoPage> weak = weak_from_this();
    forTargetOrAll(window, [weak, time](QWidget *, const NodePtr &node) {
        // The completion reports speed and open for each node; the playback itself opens later,
        // when its records arrive.
        node->changeBackTime(time, [weak, node] {
            auto page = weak.lock();
            if (!page)
                return;
            QWidget *w = node->getWindow();
            page->raiseSpeed(w, node->currentSpeed());
            page->raiseOpen(w, node->videoType());
        });
    });
}

void VideoPage::playBack(const QDateTime &time, QWidget *window)
{
    const bool sync = syncFlag_;
    forTargetOrAll(window, [this, sync, time](QWidget *, const NodePtr &node) {
        // The page's current flag is pushed onto each node before it opens, so a node added before
        // the flag changed follows the present value.
        node->setSync(sync);
        playBack_l(node, time);
    });
}

void VideoPage::queryRecord(QWidget *window, const QDate &day)
{
    // The value is passed to each node's record query as its timeout: 15000 ms on a synchronised
    // page, 0 otherwise.
    const int waitMs = syncFlag_ ? 15000 : 0;
    forTargetOrAll(window, [day, waitMs](QWidget *, const NodePtr &node) { node->queryRecord(day, waitMs); });
}

void VideoPage::switchToReal(QWidget *window)
{
    const bool sync = syncFlag_;
    forTargetOrAll(window, [this, sync](QWidget *, const NodePtr &node) {
        qDebug() << "sync:" << sync << "video node:" << node->fullName() << "switch to real";
        // On a synchronised page every node opens its sub stream; otherwise the target keeps the
        // stream kind it had.
        playReal_l(node, sync ? true : node->isSubStream());
    });
}

void VideoPage::switchToReal()
{
    const bool sync = syncFlag_;
    // Only nodes not already live are switched, always to the sub stream, whatever the sync flag.
    forEachNode([this, sync](QWidget *, const NodePtr &node) {
        if (node->videoType() == VideoTypeReal)
            return true;
        qDebug() << "sync:" << sync << "video node:" << node->fullName() << "switch to real from playback";
        playReal_l(node, true);
        return true;
    });
}

void VideoPage::lowLatencyPlay(bool on)
{
    // Applies the setting to every live node.
    forEachNode([on](QWidget *, const NodePtr &node) {
        node->lowLatencyPlay(on);
        return true;
    });
}

void VideoPage::resetDecoder(bool hardware)
{
    // Every live node resets its decoder with the hardware choice given.
    forEachNode([hardware](QWidget *, const NodePtr &node) {
        node->resetDecoder(hardware);
        return true;
    });
}

// --- Forwarders --------------------------------------------------------------------------------

#define HALVEX_RAISE(member, ...)            \
    std::lock_guard<std::mutex> lock(callbackMutex_);      \
    if (callbacks_.member)                   \
        callbacks_.member(id(), __VA_ARGS__);

// Each forwarder puts the page id first and calls the callback while callbackMutex_ is held, so a
// callback must not call setCallbacks or raise on the same page; an unset callback is skipped.
void VideoPage::raiseError(QWidget *w, VideoType t, VideoChildType c, int code) { HALVEX_RAISE(onVideoError, w, t, c, code) }
void VideoPage::raiseOpenBefore(QWidget *w, const QString &title) { HALVEX_RAISE(onVideoOpenBefore, w, title) }
void VideoPage::raiseOpen(QWidget *w, VideoType t) { HALVEX_RAISE(onVideoOpen, w, t) }
void VideoPage::raiseCloseBefore(QWidget *w) { HALVEX_RAISE(onVideoCloseBefore, w) }
void VideoPage::raiseClose(QWidget *w, const QString &nodeId, VideoType t) { HALVEX_RAISE(onVideoClose, w, nodeId, t) }
void VideoPage::raisePlayerStatus(QWidget *w, int status, VideoType t) { HALVEX_RAISE(onVideoPlayerStatus, w, status, t) }
void VideoPage::raisePlayerError(QWidget *w, VideoType t, int code) { HALVEX_RAISE(onVideoPlayerError, w, t, code) }
void VideoPage::raisePlayerDuration(QWidget *w, long long ms, VideoType t) { HALVEX_RAISE(onVideoPlayerDuration, w, ms, t) }
void VideoPage::raiseSnap(QWidget *w) { HALVEX_RAISE(onSnap, w) }
void VideoPage::raiseStreamChange(QWidget *w, bool sub) { HALVEX_RAISE(onVideoStreamChange, w, sub) }
void VideoPage::raiseAudio(QWidget *w, bool opened) { HALVEX_RAISE(onAudio, w, opened) }
void VideoPage::raiseRecord(QWidget *w, const QDate &day, const QVector<TimeRange> &ranges, int code) { HALVEX_RAISE(onVideoRecord, w, day, ranges, code) }
void VideoPage::raiseSpeed(QWidget *w, float speed) { HALVEX_RAISE(onVideoSpeedChange, w, speed) }
void VideoPage::raiseSkip(QWidget *w, int code) { HALVEX_RAISE(onVideoSkipToNextFile, w, code) }
void VideoPage::raisePreset(QWidget *w, const QVector<PtzPreset> &presets) { HALVEX_RAISE(onVideoPreset, w, presets) }
void VideoPage::raiseTalk(QWidget *w, bool opened) { HALVEX_RAISE(onTalk, w, opened) }
void VideoPage::raiseLocalRecordOpt(QWidget *w, bool recording) { HALVEX_RAISE(onLocalRecordOpt, w, recording) }
void VideoPage::raiseLocalRecordDuration(QWidget *w, long long ms) { HALVEX_RAISE(onLocalRecordDuration, w, ms) }
void VideoPage::raisePlayTime(QWidget *w, const QDateTime &time) { HALVEX_RAISE(onVideoPlayTime, w, time) }
void VideoPage::raiseAnalyser(QWidget *w, const VideoAnalyserData &data) { HALVEX_RAISE(onVideoAnalyserData, w, data) }
#undef HALVEX_RAISE

void VideoPage::raiseAllClose()
{
    // Reports only when nodes_ has no entries; an entry whose node has expired still counts as a
    // node.
    if (hasNodes())
        return;
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (callbacks_.onVideoAllClose)
        callbacks_.onVideoAllClose(id());
}
