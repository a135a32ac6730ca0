/*
 * Keeps the video wall's model: it admits camera nodes into a history ordered by arrival and keyed
 * by id, places them on pages of `grid` windows, and tracks the shown page and the active node.
 * Single placements go through addOrPlayNode to playCore or addHistoryNode. Bulk placements
 * (playList, resetPageLayout) walk a copy of the history and pick a page with findFreePage, or
 * with storePage for loop method 1. findFreePage and storePage both move currentIndex_ forward as
 * pages fill. Page moves close the current page's stream by id, change currentIndex_, then
 * showPage resumes the new page and announce republishes currentPage_ and the page number. Page
 * ids are expected to equal positions in pages_ until a removal; renumberPages restores that.
 */
#include "halvex/video/VideoList.h"

#include "halvex/core/System.h"
#include "halvex/platform/DeviceNode.h"

#include <QWidget>

#include <spdlog/spdlog.h>

#include <algorithm>

// Stays null until initEmptyPage; until then findFreePage and storePage build a fresh id -1 page
// each time they have no window.
VideoList::PagePtr VideoList::emptyPage_;

VideoList *VideoList::instance()
{
    // Built on first call; the function-local static makes that first construction thread-safe.
    static VideoList list;
    return &list;
}

// currentPage_ starts as an id -1 page so currentPage() never returns null, which getNode, close
// and switchToReal rely on.
VideoList::VideoList() : currentPage_(std::make_shared<VideoPage>(-1))
{
}

VideoList::~VideoList() = default;

void VideoList::setPageCreateCallback(std::function<void(VideoPage::VideoPageCallbackList &)> callback)
{
    pageCreate_ = std::move(callback);
}

void VideoList::initEmptyPage()
{
    emptyPage_ = std::make_shared<VideoPage>(-1);
}

bool VideoList::changeVideoWidgets(const QList<QWidget *> &windows)
{
    // Only the count is compared, so a new list of the same size is ignored. True only when the
    // size changed to a non-empty list; grid_ becomes that count (e.g. 9 windows gives grid 9).
    if (windows.size() == windows_.size())
        return false;
    windows_ = windows;
    grid_ = windows.size();
    spdlog::info("Reset page video layout: {}", grid_.load());
    return !windows.isEmpty();
}

void VideoList::setSyncFlag(bool sync)
{
    // Set before the lock so pages that createPage builds later take the new flag too.
    syncFlag_ = sync;
    std::lock_guard<std::mutex> lock(pagesMutex_);
    for (const PagePtr &page : qAsConst(pages_))
        page->setSyncFlag(sync);
}

// --- Placing cameras ---------------------------------------------------------------------------

void VideoList::playReal(const std::shared_ptr<DeviceNode> &device)
{
    addOrPlayNode(device, true, false);
}

void VideoList::addNode(const std::shared_ptr<DeviceNode> &device, bool checkOnline)
{
    addOrPlayNode(device, false, checkOnline);
}

void VideoList::addOrPlayNode(const std::shared_ptr<DeviceNode> &device, bool play, bool checkOnline)
{
    if (!device)
        return;
    const auto d = device->data();
    // A camera already on the wall (or on its way there) is refused, whether its state
    // says so or its id is still in the history (loop play holds copies of the node).
    if (d->videoStatus == DeviceNode::Opened || findHistoryNode(d->id)) {
        spdlog::info("sn:{} channel:{} real opened again", d->deviceSn.toStdString(), d->chnno);
        return;
    }
    if (checkOnline && d->online != 1) {
        spdlog::info("sn:{} channel:{} offline", d->deviceSn.toStdString(), d->chnno);
        return;
    }
    // Set at admission, so a second admission before the node's queue runs is refused.
    device->setVideoStatus(DeviceNode::Opened);
    auto node = std::make_shared<VideoNode>();
    node->initialize(device);
    if (play) {
        // Falls back to Closed when no page was found or the id is already in the history.
        if (!playCore(node))
            device->setVideoStatus(DeviceNode::Closed);  // not placed: free to open again
    } else
        addHistoryNode(node, true);
}

bool VideoList::addHistoryNode(const NodePtr &node, bool makeActiveIfNone)
{
    const QString id = node->id();
    {
        // historyKeys_ keeps arrival order for forEachHistoryNode; historyNodes_ keeps the lookup
        // by id, and the two change together under this lock.
        std::lock_guard<std::mutex> lock(historyMutex_);
        if (historyNodes_.count(id) != 0) {
            // Replacing it would drop an open node without closing it.
            spdlog::info("sn:{} channel:{} real opened again", node->deviceSn().toStdString(), node->chnno());
            return false;
        }
        historyNodes_[id] = node;
        historyKeys_.push_back(id);
    }
    // Taken after historyMutex_ is released. The node becomes active only when there is no active
    // node or the old one has expired.
    if (makeActiveIfNone) {
        std::lock_guard<std::mutex> lock(activeMutex_);
        if (!activeNode_.lock())
            activeNode_ = node;
    }
    return true;
}

VideoList::PagePtr VideoList::createPage(int id)
{
    auto page = std::make_shared<VideoPage>(id);
    // An invalid page goes back to the caller without its settings or callbacks and is not added
    // to pages_.
    if (!page->isValid())
        return page;
    page->setSyncFlag(syncFlag_);
    page->setVideoWidgets(windows_);
    VideoPage::VideoPageCallbackList callbacks;
    if (pageCreate_)
        pageCreate_(callbacks);
    page->setCallbacks(callbacks);
    // Appended at the end, so its position equals its id only when id == pages_.size().
    std::lock_guard<std::mutex> lock(pagesMutex_);
    pages_.append(page);
    return page;
}

VideoList::PagePtr VideoList::findFreePage(const std::function<void(const PagePtr &)> &onFull)
{
    if (windows_.isEmpty())
        return emptyPage_ ? emptyPage_ : std::make_shared<VideoPage>(-1);  // no window: no page
    if (currentIndex_ < 0)
        currentIndex_ = 0;
    // Each full page is handed to onFull, and currentIndex_ steps past it. E.g. at index 0 with
    // pages 0 and 1 full: onFull(0), onFull(1), then page 2 is created. The returned page sits at
    // the index left in currentIndex_.
    for (;;) {
        const int index = currentIndex_;
        PagePtr page;
        {
            std::lock_guard<std::mutex> lock(pagesMutex_);
            if (index < pages_.size())
                page = pages_[index];
        }
        if (!page)
            page = createPage(index);
        if (!page->isFull())
            return page;
        if (onFull)
            onFull(page);
        ++currentIndex_;
    }
}

VideoList::PagePtr VideoList::storePage(const NodePtr &node)
{
    const QString sid = node->sid();
    if (sid.isEmpty() || windows_.isEmpty())
        return emptyPage_ ? emptyPage_ : std::make_shared<VideoPage>(-1);
    // Loop method 1 groups nodes by sid: storePages_ lists the page ids made for each sid, and a
    // node goes on the first one that is still valid and not full.
    std::vector<int> &ids = storePages_[sid];
    for (int id : ids) {
        PagePtr page;
        {
            std::lock_guard<std::mutex> lock(pagesMutex_);
            // Checked against the current size because pages may have been removed since the id
            // was recorded.
            if (id >= 0 && id < pages_.size())
                page = pages_[id];
        }
        if (page && page->isValid() && !page->isFull())
            return page;
    }
    if (currentIndex_ < 0)
        currentIndex_ = 0;
    // Unlike findFreePage, this leaves currentIndex_ one past the new page.
    PagePtr page = createPage(currentIndex_);
    if (page->isValid())
        ids.push_back(page->id());
    ++currentIndex_;
    return page;
}

bool VideoList::playCore(const NodePtr &node)
{
    // Read once, so the stream choice below matches the grid at admission time.
    const int grid = grid_;
    // A page passed over because it is full loses its stream, and its first node becomes active.
    PagePtr page = findFreePage([this](const PagePtr &full) {
        full->closePageStream();
        setActiveNode(full->firstNode());
    });
    if (!page->isValid())
        return false;
    if (!addHistoryNode(node, true))
        return false;
    // A camera placed on the page of a synchronised playback joins it at its time.
    const NodePtr active = activeNode();
    // Joins only when the active node is a synchronised playback already on this same page.
    const bool join = active && active->pageId() == page->id() && active->videoType() == VideoTypePlayback &&
                      active->isSync();
    // Resumes only when the page's id differs from the index that findFreePage left in
    // currentIndex_.
    if (page->id() != currentIndex_)
        page->resumePageStream();
    if (join)
        page->playBackAt(node, active->getPlayTime());
    else
        page->playReal(node, grid > 1);
    announce(currentIndex_);
    return true;
}

void VideoList::playList(bool force)
{
    const bool subStream = grid_ > 1;
    // Cleared so the sid grouping is rebuilt from the pages this replay fills.
    storePages_.clear();
    const int timeoutMs = System::instance().batchOpenVideoTimeoutMs();
    forEachHistoryNode([&](const NodePtr &node) {
        // A node that already shows video keeps its place.
        if (node->hasVideo())
            return;
        PagePtr page = node->getDeviceNode()->data()->loopMethod == 1 ? storePage(node) : findFreePage(nullptr);
        if (!page->isValid())
            return;
        node->setOpenTimeout(timeoutMs);
        node->setStream(subStream);
        node->setDeviceVideoStatus(DeviceNode::Opened);
        page->addNode(node);
    });
    // Returns to page 0 only when forced or when not already there. showPage(0) resumes its stream
    // and makes its first node active.
    if (force || currentIndex_ != 0) {
        currentIndex_ = 0;
        showPage(0, NodePtr());
        announce(0);
    }
}

void VideoList::resetPageLayout(bool subStream, QWidget *selected)
{
    // Captured before the pages are torn down, because getNode reads the current page.
    NodePtr selectedNode = getNode(selected);
    const QString selectedId = selectedNode ? selectedNode->id() : QString();
    const QDateTime selectedTime = selectedNode ? selectedNode->getPlayTime() : QDateTime();
    const int selectedType = selectedNode ? selectedNode->videoType() : VideoTypeReal;
    const bool sync = syncFlag_;
    const int before = pageCount();

    QVector<PagePtr> old;
    {
        std::lock_guard<std::mutex> lock(pagesMutex_);
        old.swap(pages_);
        // The placeholder id 0 page is not in pages_; announce below replaces it.
        currentPage_ = std::make_shared<VideoPage>(0);
        currentIndex_ = 0;
    }
    // Closed outside pagesMutex_, after the list is already empty.
    for (const PagePtr &page : qAsConst(old))
        page->closeAllWidget();
    storePages_.clear();
    setActiveNode(NodePtr());

    int target = 0;
    forEachHistoryNode([&](const NodePtr &node) {
        PagePtr page = node->getDeviceNode()->data()->loopMethod == 1 ? storePage(node) : findFreePage(nullptr);
        if (!page->isValid())
            return;
        node->setStream(subStream);
        page->addNode(node);
        // The selected node's page becomes the one shown. When synchronised playback is selected,
        // the other nodes are set to sync at its time.
        if (!selectedId.isEmpty() && node->id() == selectedId) {
            target = page->id();
        } else if (sync && selectedType == VideoTypePlayback) {
            node->setSync(true);
            node->setSyncTime(selectedTime);
        }
    });
    currentIndex_ = target;
    // Only when the new layout has more pages than before do the pages other than the target lose
    // their streams.
    if (pageCount() > before) {
        QVector<PagePtr> pages;
        {
            std::lock_guard<std::mutex> lock(pagesMutex_);
            pages = pages_;
        }
        for (const PagePtr &page : qAsConst(pages))
            if (page->id() != target)
                page->closePageStream();
    }
    // The selected node, if any, stays active instead of the target page's first node.
    showPage(target, selectedNode);
    announce(currentIndex_);
}

void VideoList::closeAllPages(bool emitSignal)
{
    spdlog::info("Closing all video pages, current page count: {}", pageCount());
    QVector<PagePtr> pages;
    {
        std::lock_guard<std::mutex> lock(pagesMutex_);
        pages = pages_;
    }
    if (pages.isEmpty()) {
        spdlog::info("No pages need to close");
        return;
    }
    // The ids recorded there name pages that are about to go.
    storePages_.clear();
    spdlog::info("Clearing store pages map");
    // The pages leave the list first and close outside pagesMutex_: their events remove
    // history entries and look pages up.
    {
        std::lock_guard<std::mutex> lock(pagesMutex_);
        pages_.clear();
    }
    for (const PagePtr &page : qAsConst(pages)) {
        spdlog::info("Closing all videos on page {}", page->id());
        page->closeAllVideos();
    }
    // New pages start at 0 again, so their ids equal their positions.
    {
        std::lock_guard<std::mutex> lock(pagesMutex_);
        currentIndex_ = 0;
        // currentPage_ falls back to an id -1 placeholder, as in the constructor.
        currentPage_ = std::make_shared<VideoPage>(-1);
    }
    if (!emitSignal)
        return;
    spdlog::info("All pages closed, emitting allPagesClosed signal");
    emit allPagesClosed();
    spdlog::info("allPagesClosed signal emitted");
}

// --- History and active node -------------------------------------------------------------------

void VideoList::forEachHistoryNode(const std::function<void(const NodePtr &)> &fn)
{
    // A copy, walked without historyMutex_: the walk places nodes, whose events may
    // remove history entries.
    std::vector<NodePtr> nodes;
    {
        std::lock_guard<std::mutex> lock(historyMutex_);
        // Keys with no map entry are skipped.
        for (const QString &id : historyKeys_) {
            auto it = historyNodes_.find(id);
            if (it != historyNodes_.end())
                nodes.push_back(it->second);
        }
    }
    for (const NodePtr &node : nodes)
        fn(node);
}

VideoList::NodePtr VideoList::findHistoryNode(const QString &id)
{
    std::lock_guard<std::mutex> lock(historyMutex_);
    auto it = historyNodes_.find(id);
    return it == historyNodes_.end() ? NodePtr() : it->second;
}

void VideoList::removeHistoryNode(const QString &id)
{
    NodePtr released;  // destroyed after the lock
    std::unique_lock<std::mutex> lock(historyMutex_);
    auto it = historyNodes_.find(id);
    if (it != historyNodes_.end()) {
        released = std::move(it->second);
        historyNodes_.erase(it);
    }
    // std::list::remove drops every copy of the id.
    historyKeys_.remove(id);
    lock.unlock();
}

VideoList::NodePtr VideoList::activeNode() const
{
    std::lock_guard<std::mutex> lock(activeMutex_);
    // Null once the active node has been destroyed, since only a weak reference is kept.
    return activeNode_.lock();
}

QWidget *VideoList::activeWidget() const
{
    NodePtr node = activeNode();
    return node ? node->getWindow() : nullptr;
}

void VideoList::setActiveNode(const NodePtr &node)
{
    std::lock_guard<std::mutex> lock(activeMutex_);
    activeNode_ = node;
}

// --- Pages ---------------------------------------------------------------------------------

VideoList::PagePtr VideoList::currentPage() const
{
    std::lock_guard<std::mutex> lock(pagesMutex_);
    return currentPage_;
}

int VideoList::pageCount() const
{
    std::lock_guard<std::mutex> lock(pagesMutex_);
    return pages_.size();
}

VideoList::PagePtr VideoList::pageById(int pageId) const
{
    std::lock_guard<std::mutex> lock(pagesMutex_);
    for (const PagePtr &page : pages_)
        if (page->id() == pageId)
            return page;
    return PagePtr();
}

void VideoList::announce(int index)
{
    int pageId = 0, total = 0;
    {
        std::lock_guard<std::mutex> lock(pagesMutex_);
        // Outside the pages, currentPage_ becomes a new placeholder with that id, not a page in
        // pages_.
        if (index >= 0 && index < pages_.size())
            currentPage_ = pages_[index];
        else
            currentPage_ = std::make_shared<VideoPage>(index);
        total = pages_.size();
        // The number is 1-based when pages exist and comes from currentIndex_, not index. E.g.
        // index 2 of 5 pages emits (3, 5); with no pages it emits (currentIndex_, 0).
        pageId = total > 0 ? currentIndex_.load() + 1 : currentIndex_.load();
    }
    emit pageNumberChanged(pageId, total);
}

void VideoList::announceCurrentPage()
{
    announce(currentIndex_);
}

void VideoList::showPage(int index, const NodePtr &active)
{
    PagePtr page;
    {
        std::lock_guard<std::mutex> lock(pagesMutex_);
        if (index >= 0 && index < pages_.size())
            page = pages_[index];
    }
    NodePtr first;
    if (page) {
        first = page->firstNode();
        page->resumePageStream();
    }
    // A given node wins over the page's first one. With index out of range, nothing resumes and
    // the given node (possibly null) becomes active.
    setActiveNode(active ? active : first);
}

void VideoList::closePageStreamById(int pageId)
{
    if (PagePtr page = pageById(pageId))
        page->closePageStream();
}

void VideoList::nextPage()
{
    setActiveNode(NodePtr());
    // Looked up by id, so this relies on ids matching positions.
    closePageStreamById(currentIndex_);
    // On the last page, the index stays and only the number is announced again.
    if (currentIndex_ + 1 < pageCount()) {
        ++currentIndex_;
        showPage(currentIndex_, NodePtr());
    }
    announce(currentIndex_);
}

void VideoList::prevPage()
{
    setActiveNode(NodePtr());
    closePageStreamById(currentIndex_);
    // On page 0 nothing moves and nothing is announced.
    if (currentIndex_ >= 1) {
        --currentIndex_;
        showPage(currentIndex_, NodePtr());
        announce(currentIndex_);
    }
}

bool VideoList::loopNextPage()
{
    // With one page or none, its stream stays open and only the number is re-announced.
    if (pageCount() <= 1) {
        announce(currentIndex_);
        return false;
    }
    setActiveNode(NodePtr());
    closePageStreamById(currentIndex_);
    // Past the last page it wraps to page 0.
    if (isLastPage())
        currentIndex_ = 0;
    else
        ++currentIndex_;
    showPage(currentIndex_, NodePtr());
    announce(currentIndex_);
    spdlog::info("Loop play to page: {}", currentIndex_.load());
    return true;
}

void VideoList::switchToPage(int index)
{
    if (index == currentIndex_)
        return;
    closePageStreamById(currentIndex_);
    // No bounds check: an index past the pages resumes nothing, and announce installs a
    // placeholder page with that id.
    currentIndex_ = index;
    showPage(index, NodePtr());
    announce(index);
}

bool VideoList::removeEmptiedPage(const PagePtr &page, int pageId)
{
    // When no id is given, the page's own id is used for the log lines.
    if (pageId < 0 && page)
        pageId = page->id();
    std::lock_guard<std::mutex> lock(pagesMutex_);
    if (pages_.isEmpty()) {
        spdlog::warn("Page is empty, old page id: {}", pageId);
        currentIndex_ = 0;
        return false;
    }
    const int p = page ? pages_.indexOf(page) : -1;
    if (p < 0) {
        // Gone already (a close of all pages, or an earlier removal): the index belongs
        // to the pages there are now and stays.
        spdlog::warn("Page id: {} not found", pageId);
        return false;
    }
    // Holding the lock, so a refill cannot slip in between this check and the removal.
    if (page->hasNodes())
        return false;  // refilled since it emptied
    spdlog::info("Remove old page id: {}", page->id());
    pages_.remove(p);
    // The index moves to the page before the removed one, clamped to the list. E.g. removing
    // position 2 of 4 gives 1; removing position 0 gives 0. The remaining ids stay stale until
    // renumberPages.
    currentIndex_ = pages_.isEmpty() ? 0 : std::min(pages_.size() - 1, std::max(p - 1, 0));
    return true;
}

void VideoList::renumberPages()
{
    std::lock_guard<std::mutex> lock(pagesMutex_);
    for (int i = 0; i < pages_.size(); ++i) {
        // Ids become positions again, and updateChildId passes the new id to what the page holds.
        pages_[i]->setId(i);
        pages_[i]->updateChildId();
    }
}

// --- Shortcuts -----------------------------------------------------------------------------

VideoList::NodePtr VideoList::getNode(QWidget *window) const
{
    PagePtr page = currentPage();
    return page->isValid() ? page->getNode(window) : NodePtr();
}

void VideoList::close(QWidget *window)
{
    PagePtr page = currentPage();
    if (page->isValid())
        page->close(window);
}

void VideoList::switchToReal()
{
    PagePtr page = currentPage();
    if (page->isValid())
        page->switchToReal();
}

void VideoList::forEachSavedNode(const std::function<void(const NodePtr &)> &fn, bool clear)
{
    // Visits in file order. A repeated id visits its first node again, because loadVideoLayoutFrom
    // keeps the first one.
    for (const QString &id : savedKeys_) {
        auto it = savedNodes_.find(id);
        if (fn && it != savedNodes_.end())
            fn(it->second);
    }
    if (clear) {
        savedKeys_.clear();
        savedNodes_.clear();
        // With savedDocument_ cleared, the next save writes this run's history instead of the file
        // as it was read.
        savedDocument_.clear();
    }
}

void VideoList::openTalk(QWidget *window)
{
    PagePtr page = currentPage();
    if (!page || !page->isValid())
        return;
    // The captured voice goes to the active node: a window without a node leaves none
    // active, so no earlier window goes on receiving it.
    setActiveNode(page->getNode(window));
    page->openTalk(window);
}

void VideoList::closeTalk(QWidget *window)
{
    PagePtr page = currentPage();
    if (page && page->isValid())
        page->closeTalk(window);
}
