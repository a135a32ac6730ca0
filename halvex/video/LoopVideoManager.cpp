/*
 * Runs the loop-play plan, a saved list of devices grouped by store that the video wall shows page
 * by page and switches on a schedule. loadConfig reads the plan's JSON from the account's config
 * folder and rebuilds store clones that hold only devices DeviceManager still knows. saveConfig
 * writes the plan and empties the in-memory list, so the next start reloads it. startLoop and
 * fastPlayStart do their wall work on the video queue and finish in startTimer, whose timer drives
 * tick to switch pages once the interval has passed. mutex_ guards the path, plan, store lists,
 * page step and timer, while running_ and paused_ are set and read without it.
 */
#include "halvex/video/LoopVideoManager.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/Runtime.h"
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/platform/User.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoNode.h"

#include "toolkit/Timer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <spdlog/spdlog.h>

LoopVideoManager *LoopVideoManager::instance()
{
    static LoopVideoManager manager;
    return &manager;
}

void LoopVideoManager::init()
{
    // configDir is empty until setAccount has run. The resulting empty path makes checkConfig fail
    // and makes loadConfig and saveConfig skip the file.
    const QString dir = User::instance()->configDir();
    setConfigPath(dir.isEmpty() ? QString() : dir + QStringLiteral("loopvideo.json"));
    connect(VideoList::instance(), &VideoList::allPagesClosed, this, &LoopVideoManager::onVideoListPagesClosed,
            Qt::UniqueConnection);
}

void LoopVideoManager::setConfigPath(const QString &path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
}

bool LoopVideoManager::checkConfig() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // This checks only that the file exists. A file that fails to parse still passes here, and
    // loadConfig then leaves the previous plan and lists in place.
    return !path_.isEmpty() && QFile::exists(path_);
}

// The caller holds mutex_, as saveConfig does.
void LoopVideoManager::clearLoopList_l()
{
    stores_.clear();
    storeIds_.clear();
}

void LoopVideoManager::loadConfig()
{
    QString path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = path_;
    }
    const QByteArray bytes = path.isEmpty() ? QByteArray() : readFile(path, QIODevice::ReadOnly);
    if (bytes.isEmpty())
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isEmpty() || !doc.isObject())
        return;
    const QJsonObject root = doc.object();
    LoopVideoConfig plan;
    // Missing keys fall back to method 0, grid 4, no fixed grid and an interval of 30, which tick
    // multiplies by 1000 before comparing.
    plan.method = root.value("method").toInt(0);
    plan.grid = root.value("grid").toInt(4);
    plan.fixedGrid = root.value("fixedGrid").toBool(false);
    plan.interval = root.value("interval").toInt(30);

    // Built outside the lock: the store tree and the directory take their own.
    QHash<QString, StorePtr> stores;
    // ids records stores in the order they first appear, because QHash keeps no order.
    QStringList ids;
    for (const QJsonValue &item : root.value("devices").toArray()) {
        auto saved = std::make_shared<DeviceNode>();
        saved->fromJson(item.toObject());
        const QString sid = saved->sid();
        if (sid.isEmpty())
            continue;
        // Each store is cloned once per sid, and devices attach to that clone rather than to the
        // shared store tree.
        if (!stores.contains(sid)) {
            StorePtr store = StoreManager::instance()->findNode(sid);
            if (!store)
                continue;
            stores.insert(sid, store->cloneNode(false));
            if (!ids.contains(sid))
                ids.push_back(sid);
        }
        std::shared_ptr<DeviceNode> found;
        DeviceManager::instance().findDevice(sid, saved->id(),
                                             [&found](const std::shared_ptr<DeviceNode> &d) { found = d; });
        StorePtr entry = stores.value(sid);
        // A saved device that DeviceManager no longer finds is dropped. A found one takes its
        // current data through copyFrom before joining the clone.
        if (found) {
            saved->copyFrom(found, true);
            entry->addChild(DeviceTreeNode::fromDeviceNode(saved));
        }
        // A store left with no device is removed, for example one whose only saved device has
        // gone. A later device with the same sid creates a fresh clone.
        if (entry->isLeaf()) {
            stores.remove(sid);
            ids.removeAll(sid);
        }
    }
    // The plan and both lists are replaced together, so readers never mix an old plan with new
    // stores.
    std::lock_guard<std::mutex> lock(mutex_);
    plan_ = plan;
    stores_ = stores;
    storeIds_ = ids;
}

void LoopVideoManager::saveConfig(const LoopVideoConfig &config, const std::vector<StorePtr> &stores)
{
    QJsonArray devices;
    for (const StorePtr &store : stores) {
        if (!store)
            continue;
        for (const auto &child : store->children())
            if (auto device = std::dynamic_pointer_cast<DeviceTreeNode>(child))
                if (device->node())
                    devices.append(device->node()->toJson());
    }
    QJsonObject root;
    root.insert("method", config.method);
    root.insert("grid", config.grid);
    root.insert("fixedGrid", config.fixedGrid);
    root.insert("interval", config.interval);
    root.insert("devices", devices);
    QString path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After the save, forEachLoopNode sees nothing until the next loadConfig. plan_ keeps its
        // old values until then, and loopConfig is emitted even when the path is empty.
        clearLoopList_l();
        path = path_;
    }
    if (!path.isEmpty())
        writeFile(path, QJsonDocument(root).toJson(), QIODevice::WriteOnly | QIODevice::Truncate);
    emit loopConfig();
}

void LoopVideoManager::forEachLoopNode(const std::function<void(const StorePtr &)> &fn) const
{
    std::vector<StorePtr> stores;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The stores are copied in storeIds_ order under the lock and fn runs outside it. This
        // lets fn call back into this object without blocking on the non-recursive mutex_.
        for (const QString &id : storeIds_)
            if (stores_.contains(id))
                stores.push_back(stores_.value(id));
    }
    for (const StorePtr &s : stores)
        fn(s);
}

void LoopVideoManager::startLoop()
{
    if (running_) {
        spdlog::info("Loop play is already running");
        return;
    }
    if (!checkConfig()) {
        spdlog::error("Loop video config file not found");
        return;
    }
    // The permission check, wall changes and config load all run on the video queue, beside the
    // page switches that tick posts.
    postVideoTask([this] {
        if (!PermissionManager::instance()->hasRealVideo()) {
            spdlog::warn("No live video permission, loop play not started");
            return;
        }
        VideoList *list = VideoList::instance();
        // running_ is still false at this point. If closing the pages emits allPagesClosed,
        // stopLoop_l therefore only logs.
        list->closeAllPages(false);
        loadConfig();
        int method = 0;
        std::vector<StorePtr> stores;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            method = plan_.method;
            for (const QString &id : storeIds_)
                if (stores_.contains(id))
                    stores.push_back(stores_.value(id));
        }
        // When nothing loads, the loop stays stopped and no timer is made.
        if (stores.empty())
            return;
        for (const StorePtr &store : stores)
            for (const auto &child : store->children())
                if (auto device = std::dynamic_pointer_cast<DeviceTreeNode>(child))
                    if (device->node()) {
                        // Each device takes the plan's method before it joins the wall.
                        device->node()->setLoopMethod(method);
                        list->addNode(device->node(), false);
                    }
        list->playList(false);
        startTimer();
    });
}

void LoopVideoManager::fastPlayStart()
{
    if (running_)
        return;
    postVideoTask([this] {
        if (!PermissionManager::instance()->hasRealVideo()) {
            spdlog::warn("No live video permission, loop play not started");
            return;
        }
        // The loop list comes from the wall, in memory: the operator's saved plan stays
        // as it is on disk.
        QHash<QString, StorePtr> stores;
        QStringList ids;
        // Wall nodes are grouped by store in history order. Each gets a new DeviceTreeNode that
        // shares the wall's DeviceNode, with no copyFrom.
        VideoList::instance()->forEachHistoryNode([&](const VideoList::NodePtr &node) {
            std::shared_ptr<DeviceNode> device = node->getDeviceNode();
            if (!device)
                return;
            const QString sid = device->sid();
            if (!stores.contains(sid)) {
                StorePtr store = StoreManager::instance()->findNode(sid);
                if (!store)
                    return;
                stores.insert(sid, store->cloneNode(false));
                ids.push_back(sid);
            }
            auto child = std::make_shared<DeviceTreeNode>(device->data()->type);
            child->setNode(device);
            stores.value(sid)->addChild(child);
        });
        {
            // This replaces whatever loadConfig left. The next startLoop reloads from disk.
            std::lock_guard<std::mutex> lock(mutex_);
            stores_ = stores;
            storeIds_ = ids;
        }
        VideoList::instance()->switchToReal();
        startTimer();
    });
}

void LoopVideoManager::startTimer()
{
    spdlog::info("start loop play");
    spdlog::info("Loop play start page: {}", VideoList::instance()->currentPageIndex());
    // The interval counts from here, set before the loop shows as running (a tick seen
    // running must not measure from an older start).
    ticker_.resetTime();  // also for fast play: the first switch one interval from now
    // The nodes' flag first, as at the stop: whoever sees the loop running sees the nodes
    // marked as looping.
    VideoNode::setLoopRunning(true);
    running_ = true;
    emit loopStart();
    bool manual = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // When a page step is set, pages advance through it, no timer is made and timer_ becomes
        // null.
        manual = static_cast<bool>(pageStep_);
    }
    std::shared_ptr<toolkit::Timer> timer;
    if (!manual)
        timer = std::make_shared<toolkit::Timer>(2.0f, [this] { return tick(); }, nullptr);
    // The old timer moves out under the lock and is released when this scope ends, so its
    // destruction never runs while mutex_ is held.
    std::shared_ptr<toolkit::Timer> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(timer_);
        timer_ = timer;
    }
}

bool LoopVideoManager::tick()
{
    uint64_t interval = 0;
    std::function<void()> step;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // For example, an interval of 30 gives 30000, which is compared with
        // ticker_.elapsedTime().
        interval = static_cast<uint64_t>(plan_.interval) * 1000u;
        step = pageStep_;
    }
    // The running_ check comes after the interval test, so a stopped loop returns false only when
    // its next switch is due.
    if (ticker_.elapsedTime() < interval)
        return true;
    if (!running_)
        return false;
    // While paused the ticker is not reset, so after resumeLoop the next tick switches at once if
    // the interval has already passed.
    if (!paused_) {
        // The page switch belongs to the video queue, beside every other wall change.
        if (step)
            step();
        else
            postVideoTask([] { VideoList::instance()->loopNextPage(); });
        ticker_.resetTime();
    }
    return true;
}

void LoopVideoManager::setPageStep(std::function<void()> step)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pageStep_ = std::move(step);
}

void LoopVideoManager::stopLoop()
{
    stopLoop_l(true);
}

void LoopVideoManager::stopLoop_l(bool closePages)
{
    if (!running_) {
        spdlog::info("Loop play is not running");
        return;
    }
    // loopStop is emitted on the caller's thread, but running_ stays true until the queued task
    // runs. The timer is left to end itself through tick.
    emit loopStop();
    postVideoTask([this, closePages] {
        spdlog::info("stop loop play");
        // The nodes' flag first: whoever sees the loop stopped sees the nodes free of it.
        VideoNode::setLoopRunning(false);
        running_ = false;
        paused_ = false;
        forEachLoopNode([](const StorePtr &store) {
            for (const auto &child : store->children())
                if (auto device = std::dynamic_pointer_cast<DeviceTreeNode>(child))
                    if (device->node())
                        device->node()->setVideoStatus(DeviceNode::Closed);
        });
        // Called from onVideoListPagesClosed with false, since those pages are already closed.
        if (closePages)
            VideoList::instance()->closeAllPages(true);
    });
}

void LoopVideoManager::pauseLoop()
{
    // Only tick's page switch stops. The timer and ticker_ carry on.
    paused_ = true;
    emit loopPause();
}

void LoopVideoManager::resumeLoop()
{
    paused_ = false;
    emit loopResume();
}

int LoopVideoManager::getMethod() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return plan_.method;
}

int LoopVideoManager::getGrid() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return plan_.grid;
}

int LoopVideoManager::getInterval() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return plan_.interval;
}

bool LoopVideoManager::isFixedGrid() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return plan_.fixedGrid;
}

void LoopVideoManager::onVideoListPagesClosed()
{
    spdlog::info("Video list pages closed, stop loop play");
    // Pages closed elsewhere stop the loop without being closed a second time.
    stopLoop_l(false);
}
