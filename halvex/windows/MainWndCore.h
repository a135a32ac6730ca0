// The controller behind the main window: connects the store directory (StoreManager,
// TreeModelHelper), the video engine (VideoManager, VideoList, LoopVideoManager) and the
// download manager to the window's widgets, and the control area's buttons to the engine.
// It shows the store tree and search results, starts live play from the tree with the
// permission check, keeps the playback controls, timeline, date, speed text, page label
// and stream button in step with the selected tile, lays the wall out for loop play and
// throttles the manual refresh of the store list.
//
// Every manager connection is queued, so all slots run on the GUI thread. "Current" is
// the grid's selected tile (possibly null); "sync" the checked state of the sync box.
#pragma once

#include "halvex/core/TimeRange.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/video/VideoTypes.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>

class DeviceTreeNode;
class QAbstractItemModel;
class QTreeView;
class TreeNode;
class MainWnd;
class QWidget;

class MainWndCore : public QObject
{
    Q_OBJECT
public:
    // What the controller asks of the store directory and the clock; tests replace them
    // before building a window (the defaults: StoreManager::instance() and currentSecs).
    struct Services {
        std::function<int64_t()> nowSecs;          // seconds since 1970
        std::function<void()> refreshStores;       // StoreManager::refresh
        std::function<void(QString)> searchStores;  // StoreManager::search
    };
    static Services &services();
    static Services defaultServices();

    explicit MainWndCore(MainWnd *wnd);
    ~MainWndCore() override;

    // Live play of a camera (batch: every camera of a store) with the live-video
    // permission; without it the message box "无视频观看权限,请联系管理员".
    void playTreeNode(DeviceTreeNode *node, bool batch);
    // Asks for a new store list unless the last accepted refresh (or the construction)
    // is less than System::deviceRefreshSec seconds ago; a refresh asked too early is
    // dropped silently. The time is recorded before the refresh is asked for.
    void refresh();
    void search(const QString &text);
    // enables or disables the left column and the playback, page and stream controls.
    void setControlsEnabled(bool on);

    int64_t lastRefreshSecs() const { return lastRefreshSecs_; }
    // The tree the model shows a shallow copy of (kept alive with the model's root).
    DeviceTreeNodePtr shownTree() const { return shownTree_; }

public slots:
    void onStoreLoad(DeviceTreeNodePtr root);
    void onStoreSearchResult(DeviceTreeNodePtr root);
    // The store list could not be loaded: a message box with the platform client's text.
    void onStoreLoadFailed(QString error);
    void onStoreTreeViewUpdateScrollArea(const QModelIndex &index);
    void onModelGetIndexResult(QModelIndex index);
    void onVideoStreamBtnClicked();
    void onVideoCloseAllBtnClicked();
    void onVideoSnapAllBtnClicked();
    void onPrevVideoPageClicked();
    void onNextVideoPageClicked();
    void onTimeLineClicked(QDateTime time);
    void onSwitchBtnClicked();
    void onSpeedBtnClicked();
    void onForward15SecBtnClicked();
    void onBackward15SecBtnClicked();
    void onSyncBackToggled(bool checked);
    void onVideoOpened(QWidget *tile);
    void onVideoClosed(QWidget *tile);
    void onVideoTypeChanged(QWidget *tile, int type);
    void onPageNumberChanged(int page, int total);
    void onRealChange();
    void onSpeedChanged(QWidget *tile, float speed);
    void onStreamChanged(QWidget *tile, bool subStream);
    void onRecordChanged(QWidget *tile, QDate date, QVector<TimeRange> ranges, int err);
    void onVideoActived(QWidget *tile);
    void onVideoPlayerDuration(QWidget *tile, qlonglong ms, int type);
    void onVideoPlaytime(QWidget *tile, QDateTime time);
    // Selects the tree row of the camera with that id (empty id: nothing). The model is
    // searched here on the GUI thread, where a store load may replace its root; the
    // result still arrives through TreeModelHelper::indexResult.
    void onTreeNodeId(const QString &id);
    void onVideoStatusChanged(QWidget *tile, VideoWidgetStatus status);
    void onVideoSkip(QWidget *tile, int err);
    void onVideoPanelLayoutChanged(QList<QWidget *> tiles, QWidget *current, int maximised);
    void onVideoPanelSelected(QWidget *tile);
    void onLoopVideoStart();
    void onLoopVideoStop();
    void onLoopVideoPause();
    void onLoopVideoResume();

private:
    void showStoreTree(const DeviceTreeNodePtr &root, bool isSearch);
    void fitStoreTreeColumn(QTreeView *tree);
    QWidget *currentTile() const;
    bool isSync() const;

    MainWnd *wnd;
    int64_t lastRefreshSecs_ = 0;
    // The received tree the model's root is a shallow copy of: the copy shares its
    // children, whose parent links name this root, so it stays alive as long as shown.
    DeviceTreeNodePtr shownTree_;
    // Counts the trees shown; a column fit still queued for an older one is dropped.
    uint64_t columnFit_ = 0;
    bool storeFailureShown_ = false;  // the store-list failure box is open
};
