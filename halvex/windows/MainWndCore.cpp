/*
 * Drives the main window's controls from the video, store, loop-play and download engines, and
 * sends the control area's clicks back to them. The constructor registers the types that queued
 * signals carry, connects every engine signal (most queued, so their slots run in the GUI thread's
 * event loop) and every control-area button to a slot here, sizes the wall to the saved grid and
 * asks for the first store list. Store results rebuild the tree's model. Most engine signals
 * change the timeline, date field or buttons only for the current tile, or for any tile while
 * synchronous playback is checked. Loop play disables the controls from its start to its stop. The
 * clock and the store refresh and search go through services(), one process-wide set of functions.
 */
#include "halvex/windows/MainWndCore.h"

#include "halvex/core/Runtime.h"
#include "halvex/core/System.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/DeviceTreeNodeDelegate.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/StoreTreeModel.h"
#include "halvex/platform/TreeModelHelper.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/DateEdit.h"
#include "halvex/widgets/Timeline.h"
#include "halvex/widgets/VideoPanel.h"
#include "halvex/windows/MainWnd.h"
#include "halvex/windows/SimpleMessageBox.h"
#include "ui_MainWnd.h"

#include <QCheckBox>
#include <QMetaType>
#include <QPointer>
#include <QTimer>
#include <QTreeView>

namespace {
// Queued connections can only carry argument types known to the meta-type system by these names;
// without them the tile, tile-list and tree-node signals could not be queued. This runs on each
// construction.
void registerCrossThreadTypes()
{
    registerVideoMetaTypes();
    qRegisterMetaType<QWidget *>("QWidget*");
    qRegisterMetaType<QList<QWidget *>>("QList<QWidget*>");
    qRegisterMetaType<DeviceTreeNodePtr>("DeviceTreeNodePtr");
}
} // namespace

// Real clock from currentSecs; refresh and search go to the StoreManager singleton.
MainWndCore::Services MainWndCore::defaultServices()
{
    Services s;
    s.nowSecs = [] { return currentSecs(); };
    s.refreshStores = [] { StoreManager::instance()->refresh(); };
    s.searchStores = [](QString text) { StoreManager::instance()->search(text); };
    return s;
}

// Built on first use and kept for the whole process; the reference allows changes, and a change
// reaches every controller, since all call through here.
MainWndCore::Services &MainWndCore::services()
{
    static Services s = defaultServices();
    return s;
}

// The window's form must already be built, as its widgets are connected here. The clock is read
// before the first refresh so that refresh() calls within deviceRefreshSec of construction do
// nothing: the constructor has already asked for the list.
MainWndCore::MainWndCore(MainWnd *wnd) : QObject(nullptr), wnd(wnd)
{
    registerCrossThreadTypes();
    lastRefreshSecs_ = services().nowSecs();

    Ui::MainWnd *ui = wnd->form();
    StoreManager *stores = StoreManager::instance();
    VideoManager *video = VideoManager::instance();
    LoopVideoManager *loop = LoopVideoManager::instance();

    connect(stores, &StoreManager::storeLoad, this, &MainWndCore::onStoreLoad, Qt::QueuedConnection);
    connect(stores, &StoreManager::searchResult, this, &MainWndCore::onStoreSearchResult, Qt::QueuedConnection);
    connect(stores, &StoreManager::storeLoadFailed, this, &MainWndCore::onStoreLoadFailed, Qt::QueuedConnection);
    // Direct connection: findIndex's result is handled in the emitter's call.
    connect(&TreeModelHelper::instance(), &TreeModelHelper::indexResult, this, &MainWndCore::onModelGetIndexResult);
    connect(ui->mainVideoStreamBtn, &QPushButton::clicked, this, &MainWndCore::onVideoStreamBtnClicked);
    connect(ui->mainVideoCloseAllBtn, &QPushButton::clicked, this, &MainWndCore::onVideoCloseAllBtnClicked);
    connect(ui->mainVideoScreenshotAllBtn, &QPushButton::clicked, this, &MainWndCore::onVideoSnapAllBtnClicked);
    connect(ui->mainVideoPagePrevBtn, &QPushButton::clicked, this, &MainWndCore::onPrevVideoPageClicked);
    connect(ui->mainVideoPageNextBtn, &QPushButton::clicked, this, &MainWndCore::onNextVideoPageClicked);
    connect(ui->mainVideoPanel, &VideoPanel::layoutChanged, this, &MainWndCore::onVideoPanelLayoutChanged);
    connect(ui->mainVideoPanel, &VideoPanel::currentWidget, this, &MainWndCore::onVideoPanelSelected);
    connect(ui->mainVideoTimeline, &Timeline::timeClicked, this, &MainWndCore::onTimeLineClicked);
    connect(ui->mainVideoSwitchBtn, &QPushButton::clicked, this, &MainWndCore::onSwitchBtnClicked);
    connect(ui->mainVideoSpeedBtn, &QPushButton::clicked, this, &MainWndCore::onSpeedBtnClicked);
    connect(ui->mainVideoForward15SecBtn, &QPushButton::clicked, this, &MainWndCore::onForward15SecBtnClicked);
    connect(ui->mainVideoBackward15SecBtn, &QPushButton::clicked, this, &MainWndCore::onBackward15SecBtnClicked);
    connect(ui->mainSyncPlaybackChb, &QCheckBox::toggled, this, &MainWndCore::onSyncBackToggled);
    connect(VideoList::instance(), &VideoList::pageNumberChanged, this, &MainWndCore::onPageNumberChanged,
            Qt::QueuedConnection);
    connect(video, &VideoManager::videoOpened, this, &MainWndCore::onVideoOpened, Qt::QueuedConnection);
    connect(video, &VideoManager::videoClosed, this, &MainWndCore::onVideoClosed, Qt::QueuedConnection);
    connect(video, &VideoManager::videoTypeChanged, this, &MainWndCore::onVideoTypeChanged, Qt::QueuedConnection);
    connect(video, &VideoManager::realChange, this, &MainWndCore::onRealChange, Qt::QueuedConnection);
    connect(video, &VideoManager::speedChanged, this, &MainWndCore::onSpeedChanged, Qt::QueuedConnection);
    connect(video, &VideoManager::streamChanged, this, &MainWndCore::onStreamChanged, Qt::QueuedConnection);
    connect(video, &VideoManager::recordChanged, this, &MainWndCore::onRecordChanged, Qt::QueuedConnection);
    connect(video, &VideoManager::videoActived, this, &MainWndCore::onVideoActived, Qt::QueuedConnection);
    connect(video, &VideoManager::videoPlayerDuration, this, &MainWndCore::onVideoPlayerDuration,
            Qt::QueuedConnection);
    connect(video, &VideoManager::videoPlaytime, this, &MainWndCore::onVideoPlaytime, Qt::QueuedConnection);
    connect(video, &VideoManager::videoStatusChanged, this, &MainWndCore::onVideoStatusChanged,
            Qt::QueuedConnection);
    connect(video, &VideoManager::videoSkip, this, &MainWndCore::onVideoSkip, Qt::QueuedConnection);
    connect(loop, &LoopVideoManager::loopStart, this, &MainWndCore::onLoopVideoStart, Qt::QueuedConnection);
    connect(loop, &LoopVideoManager::loopStop, this, &MainWndCore::onLoopVideoStop, Qt::QueuedConnection);
    connect(loop, &LoopVideoManager::loopPause, this, &MainWndCore::onLoopVideoPause, Qt::QueuedConnection);
    connect(loop, &LoopVideoManager::loopResume, this, &MainWndCore::onLoopVideoResume, Qt::QueuedConnection);
    // The task id is not used: any new task opens the list (once, see the window).
    connect(DownloadManager::instance(), &DownloadManager::taskAdd, this,
            [this](QString) { this->wnd->onDownLoadListBtnClicked(); }, Qt::QueuedConnection);

    // The wall takes the saved grid, and the tiles it made are handed to the engine with no
    // current tile, so the engine's tile list matches the wall before any video opens.
    ui->mainVideoPanel->changeLayout(VideoList::instance()->getGrid());
    QList<QWidget *> tiles;
    ui->mainVideoPanel->getWidgets(tiles);
    video->changeVideoLayout(tiles, nullptr);
    // The first store list: not throttled.
    services().refreshStores();
}

MainWndCore::~MainWndCore() = default;

// Null while no tile is selected; the engine calls below receive it as is.
QWidget *MainWndCore::currentTile() const
{
    return wnd->form()->mainVideoPanel->getCurrentWidget();
}

bool MainWndCore::isSync() const
{
    return wnd->form()->mainSyncPlaybackChb->isChecked();
}

// --- Operations for the window ----------------------------------------------------------

void MainWndCore::playTreeNode(DeviceTreeNode *node, bool batch)
{
    // A null node does nothing. Without live-video permission a modal box runs its own event loop
    // before returning, and nothing plays.
    if (!node)
        return;
    if (!PermissionManager::instance()->hasRealVideo()) {
        SimpleMessageBox box(wnd, QStringLiteral("无视频观看权限,请联系管理员"));
        box.exec();
        return;
    }
    if (batch)
        VideoManager::instance()->batchPlayReal(node);
    else
        VideoManager::instance()->playReal(node);
}

// Throttles refreshes to one per deviceRefreshSec. With 30 s and the last refresh at 100: a call
// at 120 gives 20 < 30 and returns; one at 130 gives 30, refreshes and records 130.
void MainWndCore::refresh()
{
    const int64_t now = services().nowSecs();
    if (now - lastRefreshSecs_ < System::instance().deviceRefreshSec())
        return;
    lastRefreshSecs_ = now;
    services().refreshStores();
}

// Only outer spaces are trimmed; text that is empty after trimming is still passed on.
void MainWndCore::search(const QString &text)
{
    services().searchStores(text.trimmed());
}

// Used by loop play: false on its start, true on its stop. The page and playback buttons go
// through the window's setters.
void MainWndCore::setControlsEnabled(bool on)
{
    Ui::MainWnd *ui = wnd->form();
    ui->mainLeftContenLayout->setEnabled(on);
    ui->mainVideoDateEdit->setEnabled(on);
    ui->mainSyncPlaybackChb->setEnabled(on);
    ui->mainVideoTimeline->setEnabled(on);
    ui->mainVideoStreamBtn->setEnabled(on);
    ui->mainVideoDownloadTimeBtn->setEnabled(on);
    wnd->setPageBtnEnabled(on);
    wnd->setPlaybackBtnEnabled(on);
}

// --- Store tree ----------------------------------------------------------------------------

void MainWndCore::onStoreLoad(DeviceTreeNodePtr root)
{
    showStoreTree(root, false);
}

void MainWndCore::onStoreSearchResult(DeviceTreeNodePtr root)
{
    showStoreTree(root, true);
}

void MainWndCore::onStoreLoadFailed(QString error)
{
    // An empty tree and wall would otherwise be all the operator sees. One box at a time:
    // failures while it is open (a refresh asked meanwhile) say nothing new.
    if (storeFailureShown_)
        return;
    // box.exec() runs a nested event loop, so queued failures can arrive before it returns; they
    // stop at the check above. Clearing the flag afterwards lets a later failure show a box again.
    storeFailureShown_ = true;
    const QString text = error.isEmpty() ? QStringLiteral("门店列表加载失败")
                                         : QStringLiteral("门店列表加载失败: %1").arg(error);
    SimpleMessageBox box(wnd, text);
    box.exec();
    storeFailureShown_ = false;
}

// A null store list is ignored, but a null search result shows an empty Root node, so a search
// with no hits clears the tree. The model is made on the first call, owned by the tree view.
void MainWndCore::showStoreTree(const DeviceTreeNodePtr &root, bool isSearch)
{
    if (!root && !isSearch)
        return;
    QTreeView *tree = wnd->form()->mainStoreTreeView;
    auto *model = qobject_cast<StoreTreeModel *>(tree->model());
    if (!model) {
        model = new StoreTreeModel(tree);
        tree->setModel(model);
    }
    // The shallow copy shares the received root's children; the received root is kept
    // with it, so the children's parent links stay valid while they are shown. The old
    // tree goes only after the model has let go of its copy.
    DeviceTreeNodePtr copy = DeviceTreeNode::copyNode(root, false);
    if (!copy)
        copy = std::make_shared<DeviceTreeNode>(DeviceNode::Root);
    // Holds the previously shown tree until the function returns, after setRoot has replaced the
    // model's copy.
    const DeviceTreeNodePtr previous = shownTree_;
    model->setRoot(copy);
    shownTree_ = root;

    const QString keyword = wnd->form()->mainKeywordSearchEdit->text().trimmed();
    if (auto *delegate = qobject_cast<TreeNodeDelegate *>(tree->itemDelegate()))
        delegate->setKeyword(keyword);

    // Removed while the tree expands so that each expand does not fit the column on its own, and
    // connected again after; without the disconnect each call would also add one more connection.
    disconnect(tree, &QTreeView::expanded, this, &MainWndCore::onStoreTreeViewUpdateScrollArea);
    disconnect(tree, &QTreeView::collapsed, this, &MainWndCore::onStoreTreeViewUpdateScrollArea);
    if (isSearch && !keyword.isEmpty()) {
        // Camera rows say they never have children (StoreTreeModel::flags), so the view
        // keeps no expanded-state record for them: only stores and groups get one.
        tree->expandAll();
    } else {
        // A store list, or an empty search, expands only the top-level rows.
        const QModelIndex top = tree->rootIndex();
        const int rows = copy->childCount();
        for (int row = 0; row < rows; ++row)
            tree->expand(model->index(row, 0, top));
    }
    fitStoreTreeColumn(tree);
    connect(tree, &QTreeView::expanded, this, &MainWndCore::onStoreTreeViewUpdateScrollArea);
    connect(tree, &QTreeView::collapsed, this, &MainWndCore::onStoreTreeViewUpdateScrollArea);

    // The engine acts on this once per run: the first store list re-opens the saved wall.
    if (!isSearch)
        VideoManager::instance()->loadHistoryVideoListIfNeed();
}

void MainWndCore::fitStoreTreeColumn(QTreeView *tree)
{
    // Fitting the column measures the shown rows, and for a search result of tens of
    // thousands of rows the view's layout before it (expandAll) takes most of a frame: the
    // column is fitted on a later pass of the event loop, a timer's, so paints and input
    // waiting meanwhile come first. A newer tree cancels the fitting of an older one.
    const uint64_t generation = ++columnFit_;
    QPointer<QTreeView> view(tree);
    QTimer::singleShot(1, Qt::PreciseTimer, this, [this, view, generation] {
        if (view && generation == columnFit_)
            view->resizeColumnToContents(0);
    });
}

// After the first fit, each expand or collapse refits the column of that index.
void MainWndCore::onStoreTreeViewUpdateScrollArea(const QModelIndex &index)
{
    wnd->form()->mainStoreTreeView->resizeColumnToContents(index.column());
}

// Results found in a model other than the one the tree now shows are ignored.
void MainWndCore::onModelGetIndexResult(QModelIndex index)
{
    if (index.isValid() && index.model() == wnd->form()->mainStoreTreeView->model())
        wnd->form()->mainStoreTreeView->setCurrentIndex(index);
}

// Asks the helper for the node with this id below the root; its indexResult reaches
// onModelGetIndexResult, which selects the row.
void MainWndCore::onTreeNodeId(const QString &id)
{
    if (id.isEmpty())
        return;
    QTreeView *tree = wnd->form()->mainStoreTreeView;
    auto *model = qobject_cast<TreeModel *>(tree->model());
    if (!model)
        return;
    TreeModelHelper::instance().findIndex(model, id, tree->rootIndex());
}

// --- Control area ------------------------------------------------------------------------

void MainWndCore::onVideoStreamBtnClicked()
{
    // Acts only with live-video permission and a selected tile.
    QWidget *tile = currentTile();
    if (PermissionManager::instance()->hasRealVideo() && tile)
        VideoManager::instance()->changeStream(tile, true, true);
}

void MainWndCore::onVideoCloseAllBtnClicked()
{
    // The control area is reset to its no-video state before the engine is asked to close every
    // tile.
    wnd->setStreamBtnEnabled(true);
    wnd->setPlaybackBtnEnabled(false);
    wnd->form()->mainVideoTimeline->clearRecord();
    wnd->form()->mainSyncPlaybackChb->setChecked(false);
    wnd->setPtzCurrentWidget(nullptr);
    VideoManager::instance()->closeAll();
}

void MainWndCore::onVideoSnapAllBtnClicked()
{
    VideoManager::instance()->snapAll();
}

void MainWndCore::onPrevVideoPageClicked()
{
    // The page buttons stay disabled until the engine reports the new page through
    // onPageNumberChanged, so repeated clicks cannot stack page changes.
    wnd->setPageBtnEnabled(false);
    VideoManager::instance()->prevPage();
}

void MainWndCore::onNextVideoPageClicked()
{
    wnd->setPageBtnEnabled(false);
    VideoManager::instance()->nextPage();
}

void MainWndCore::onTimeLineClicked(QDateTime time)
{
    VideoManager::instance()->playBack(time, currentTile());
}

void MainWndCore::onSwitchBtnClicked()
{
    wnd->form()->mainVideoTimeline->reset();
    VideoManager::instance()->switchToReal(currentTile());
}

void MainWndCore::onSpeedBtnClicked()
{
    VideoManager::instance()->speed(currentTile());
}

void MainWndCore::onForward15SecBtnClicked()
{
    VideoManager::instance()->forward15Sec(currentTile());
}

void MainWndCore::onBackward15SecBtnClicked()
{
    VideoManager::instance()->backward15Sec(currentTile());
}

void MainWndCore::onSyncBackToggled(bool checked)
{
    VideoManager::instance()->setSyncFlag(checked);
}

// --- Engine signals ------------------------------------------------------------------------

void MainWndCore::onVideoOpened(QWidget *)
{
    // Refreshes the tree after a tile opens a video.
    wnd->updateStoreTree();
}

void MainWndCore::onVideoClosed(QWidget *tile)
{
    // The timeline and download-time button are cleared, the tree refreshed, and the closed tile
    // given to the PTZ panel.
    wnd->form()->mainVideoTimeline->reset();
    wnd->form()->mainVideoDownloadTimeBtn->setEnabled(false);
    wnd->updateStoreTree();
    wnd->setPtzCurrentWidget(tile);
}

void MainWndCore::onVideoTypeChanged(QWidget *tile, int type)
{
    // During loop play the buttons keep the state set by onLoopVideoStart.
    if (LoopVideoManager::instance()->isRunning())
        return;
    // Playback buttons are offered only when the playing tile is current, or for any tile while
    // sync is checked; otherwise the stream button.
    if (type == VideoTypePlayback && (tile == currentTile() || isSync())) {
        wnd->setPlaybackBtnEnabled(true);
        wnd->setStreamBtnEnabled(false);
    } else {
        wnd->setPlaybackBtnEnabled(false);
        wnd->setStreamBtnEnabled(true);
    }
}

void MainWndCore::onPageNumberChanged(int page, int total)
{
    LoopVideoManager *loop = LoopVideoManager::instance();
    // The page buttons come back unless loop play is running unpaused; the label then shows page
    // over total, e.g. page 2 of 5 as "2/5".
    if (!loop->isRunning() || loop->isPaused()) {
        wnd->setPageBtnEnabled(true);
        wnd->updateStoreTree();
    }
    wnd->form()->mainVideoPageLbl->setText(QStringLiteral("%1/%2").arg(page).arg(total));
}

void MainWndCore::onRealChange()
{
    wnd->form()->mainSyncPlaybackChb->setChecked(false);
}

void MainWndCore::onSpeedChanged(QWidget *tile, float speed)
{
    // The speed is shown with one decimal, e.g. 1.5 as "1.5" followed by the label's suffix.
    if (tile == currentTile() || isSync())
        wnd->form()->mainVideoSpeedBtn->setText(QString::number(speed, 'f', 1) + QStringLiteral("x倍速"));
}

void MainWndCore::onStreamChanged(QWidget *tile, bool subStream)
{
    if (tile == currentTile())
        wnd->setStreamStyle(subStream);
}

void MainWndCore::onRecordChanged(QWidget *tile, QDate date, QVector<TimeRange> ranges, int)
{
    // Only the current tile's recordings reach the timeline and date field. The date field's upper
    // limit is today, and the download-time button is enabled only when there is at least one
    // recorded range.
    if (!tile || tile != currentTile())
        return;
    Ui::MainWnd *ui = wnd->form();
    ui->mainVideoTimeline->reset();
    ui->mainVideoTimeline->setDate(date);
    ui->mainVideoTimeline->setData(ranges);
    ui->mainVideoDateEdit->setDate(date);
    ui->mainVideoDateEdit->setMaximumDate(QDate::currentDate());
    ui->mainVideoDownloadTimeBtn->setEnabled(!ranges.isEmpty());
}

void MainWndCore::onVideoActived(QWidget *tile)
{
    wnd->setPtzCurrentWidget(tile);
    wnd->form()->mainVideoPanel->setCurrentWidget(tile);
}

void MainWndCore::onVideoPlayerDuration(QWidget *tile, qlonglong ms, int type)
{
    // Integer division: 90500 ms gives a 90 s duration.
    if (tile == currentTile() && type == VideoTypePlayback)
        wnd->form()->mainVideoTimeline->updatePlayDuration(ms / 1000);
}

void MainWndCore::onVideoPlaytime(QWidget *tile, QDateTime time)
{
    if (tile == currentTile())
        wnd->form()->mainVideoTimeline->setTime(time);
}

void MainWndCore::onVideoStatusChanged(QWidget *tile, VideoWidgetStatus status)
{
    // Replays a tile's whole status through the single handlers. The tree row is looked up and the
    // tile made current before the handlers that act only for the current tile.
    onTreeNodeId(status.id);
    onVideoActived(tile);
    onStreamChanged(tile, status.subStream);
    onSpeedChanged(tile, status.speed);
    onVideoTypeChanged(tile, status.videoType);
    onVideoPlaytime(tile, status.playTime);
}

void MainWndCore::onVideoSkip(QWidget *, int)
{
    wnd->form()->mainVideoTimeline->resetPlayTime();
}

void MainWndCore::onVideoPanelLayoutChanged(QList<QWidget *> tiles, QWidget *current, int)
{
    // The wall's new tiles and current tile go to the engine; the third argument is not used.
    VideoManager::instance()->changeVideoLayout(tiles, current);
}

void MainWndCore::onVideoPanelSelected(QWidget *tile)
{
    // During loop play a click on a tile neither selects it in the engine nor moves the PTZ panel.
    if (LoopVideoManager::instance()->isRunning())
        return;
    VideoManager::instance()->selectVideoWindow(tile);
    wnd->setPtzCurrentWidget(tile);
}

// --- Loop play -----------------------------------------------------------------------------

void MainWndCore::onLoopVideoStart()
{
    LoopVideoManager *loop = LoopVideoManager::instance();
    // The grid button stays usable only when the loop's grid is not fixed.
    setControlsEnabled(false);
    wnd->setChannelBtnEnabled(!loop->isFixedGrid());
    VideoPanel *panel = wnd->form()->mainVideoPanel;
    // Grids 9 and 16 get their layouts; any other value, 4 included, gives 4 tiles.
    switch (loop->getGrid()) {
    case 1: {
        // change1Layout toggles a selected tile's maximised state: on a wall that shows one
        // tile already it would bring the grid back and the loop would run 4 to a page.
        QList<QWidget *> tiles;
        panel->getWidgets(tiles);
        if (tiles.size() != 1)
            panel->change1Layout();
        break;
    }
    case 9:
        panel->change9Layout();
        break;
    case 16:
        panel->change16Layout();
        break;
    default:
        panel->change4Layout();
        break;
    }
}

void MainWndCore::onLoopVideoStop()
{
    // Stopping re-enables the controls but leaves the wall in the loop's grid.
    setControlsEnabled(true);
    wnd->setChannelBtnEnabled(true);
}

void MainWndCore::onLoopVideoPause()
{
    // While paused the operator may turn pages; resuming takes that back.
    wnd->setPageBtnEnabled(true);
}

void MainWndCore::onLoopVideoResume()
{
    wnd->setPageBtnEnabled(false);
}
