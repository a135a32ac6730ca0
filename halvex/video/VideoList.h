// The model of the video wall: the cameras on it (the history of nodes, in the order
// they came), their pages of `grid` windows, the shown page, the active node and the
// store pages of loop play.
//
// Lock order: historyMutex_ -> pagesMutex_ -> a page's own locks -> activeMutex_.
// closeAllPages takes the pages out under pagesMutex_ and closes them without it, so the
// page events it raises (which remove history entries) never hold pagesMutex_.
// Nothing blocking runs under these locks: node operations only post.
#pragma once

#include "halvex/core/WorkerSignals.h"
#include "halvex/video/VideoPage.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <mutex>
#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

class DeviceNode;
class QWidget;

class VideoList : public QObject
{
    Q_OBJECT

public:
    using NodePtr = std::shared_ptr<VideoNode>;
    using PagePtr = std::shared_ptr<VideoPage>;

    static VideoList *instance();
    // Tests make their own; the program uses instance().
    VideoList();
    ~VideoList() override;

    void setPageCreateCallback(std::function<void(VideoPage::VideoPageCallbackList &)> callback);
    static void initEmptyPage();
    bool changeVideoWidgets(const QList<QWidget *> &windows);
    int getGrid() const { return grid_.load(); }
    void setSyncFlag(bool sync);

    // Placing cameras.
    void playReal(const std::shared_ptr<DeviceNode> &device);
    void addNode(const std::shared_ptr<DeviceNode> &device, bool checkOnline);
    // Places the node and opens it; false when it found no page or its id is on the
    // wall already (then nothing changed).
    bool playCore(const NodePtr &node);
    void playList(bool force);
    void resetPageLayout(bool subStream, QWidget *selected);
    void closeAllPages(bool emitSignal);

    // History and active node.
    void forEachHistoryNode(const std::function<void(const NodePtr &)> &fn);
    NodePtr findHistoryNode(const QString &id);
    void removeHistoryNode(const QString &id);
    NodePtr activeNode() const;
    // Talk of a window on the current page: openTalk makes its node the active one.
    void openTalk(QWidget *window);
    void closeTalk(QWidget *window);
    QWidget *activeWidget() const;
    void setActiveNode(const NodePtr &node);

    // Pages.
    PagePtr currentPage() const;
    int currentPageIndex() const { return currentIndex_.load(); }
    int pageCount() const;
    bool hasPages() const { return pageCount() > 0; }
    bool isFirstPage() const { return currentIndex_.load() == 0; }
    bool isLastPage() const { return currentIndex_.load() + 1 >= pageCount(); }
    void nextPage();
    void prevPage();
    bool loopNextPage();
    void switchToPage(int index);
    void showPage(int index, const NodePtr &active);
    void announceCurrentPage();
    // The page object with that id, or empty.
    PagePtr pageById(int pageId) const;
    // Removal of an emptied page, on "video.serial.queue": nothing when the page is gone
    // or holds nodes again (refilled); else it leaves the list and the rest is renumbered.
    // Returns whether it was removed. pageId names the page in the log when the page
    // object is gone (-1: the page's own id).
    bool removeEmptiedPage(const PagePtr &page, int pageId = -1);
    void renumberPages();

    // Shortcuts to the current page (only while it is valid).
    NodePtr getNode(QWidget *window) const;
    void close(QWidget *window);
    void switchToReal();

    // The saved wall: "videolist.json" in the account's config folder. save at quit (video
    // queue), load after sign-in (GUI thread, before the replay is posted). A saved wall
    // not yet replayed (forEachSavedNode with clear) is saved back as it was read.
    void saveVideoLayout();
    void loadVideoLayout();
    void saveVideoLayoutTo(const QString &path);
    void loadVideoLayoutFrom(const QString &path);
    void forEachSavedNode(const std::function<void(const NodePtr &)> &fn, bool clear);
    QStringList savedKeys() const;

signals:
    void pageNumberChanged(int page_id, int page_total);
    void allPagesClosed();

private:
    void addOrPlayNode(const std::shared_ptr<DeviceNode> &device, bool play, bool checkOnline);
    // false when the id is already in the history (the node was not added)
    bool addHistoryNode(const NodePtr &node, bool makeActiveIfNone);
    PagePtr createPage(int id);
    PagePtr findFreePage(const std::function<void(const PagePtr &)> &onFull);
    PagePtr storePage(const NodePtr &node);
    void announce(int index);
    void closePageStreamById(int pageId);

    std::atomic<int> grid_{4};
    std::atomic<bool> syncFlag_{false};
    // video queue only
    QList<QWidget *> windows_;
    std::function<void(VideoPage::VideoPageCallbackList &)> pageCreate_;

    mutable std::mutex historyMutex_;
    // guarded by historyMutex_
    std::list<QString> historyKeys_;
    std::unordered_map<QString, NodePtr> historyNodes_;

    // video queue only
    std::list<QString> savedKeys_;
    std::unordered_map<QString, NodePtr> savedNodes_;
    // The file the saved wall came from, until the wall is replayed: saved back unchanged
    // when the run ends before that.
    QByteArray savedDocument_;
    std::unordered_map<QString, std::vector<int>> storePages_;

    mutable std::mutex pagesMutex_;
    // guarded by pagesMutex_ (currentIndex_ is also read without it)
    QVector<PagePtr> pages_;
    std::atomic<int> currentIndex_{-1};
    PagePtr currentPage_;

    mutable std::mutex activeMutex_;
    std::weak_ptr<VideoNode> activeNode_;  // guarded by activeMutex_

    static PagePtr emptyPage_;

    // Its signals are emitted on worker threads to receivers on the GUI thread.
    threadcheck::WorkerSignals workerSignals_{this};
};

