// The loop-play set-up window: the plan (method, grid, fixed layout, interval) and the
// loop list (cameras grouped by store), saved through LoopVideoManager::saveConfig.
//
// Threads: all tree work runs as tasks on "global.serial.queue". The tasks own the trees
// they change (a shared LoopSetupState, never the window); each result is handed back as
// a copy through an event of the window's own, dropped once the window is gone, and the
// GUI thread swaps the copy into its model with a model reset. The views therefore never show
// a tree a task is changing. Clicked nodes are remembered as shared pointers into the
// model's own copy.
#pragma once

#include "halvex/widgets/DialogBase.h"

#include <QString>

#include <functional>
#include <memory>

namespace Ui {
class LoopVideoSettingWnd;
}

class TreeNode;
class DeviceTreeNode;
class StoreTreeModel;
class DeviceTreeNodeDelegate;
class QIntValidator;
class QModelIndex;
class QTreeView;
struct LoopSetupState;

class LoopVideoSettingWnd : public DialogBase
{
    Q_OBJECT

public:
    explicit LoopVideoSettingWnd(QWidget *parent = nullptr);
    ~LoopVideoSettingWnd() override;

    // Where the left tree comes from; the program's store tree by default (tests give a
    // fixture; an empty function restores the default).
    static void setTreeSource(std::function<std::shared_ptr<TreeNode>()> source);
    // The confirmation of "全部添加" and "全部清空"; a PromptWnd by default.
    static void setConfirm(std::function<bool(QWidget *, const QString &, const QString &)> confirm);

    // The interval box's text as seconds when it is a number from 10 to 300; else -1.
    static int parseInterval(const QString &text);

signals:
    void closeWnd();
    void deviceTreeInit();
    void loopTreeInit();
    void loopConfigInit();
    void loopTreeUpdate();
    void searchResult(bool device);

public slots:
    void onClose();
    void onSave();
    void onLeftSearchActionTriggered();
    void onRightSearchActionTriggered();
    void onDeviceTreeInit();
    void onLoopConfigInit();
    void onLoopTreeUpdate();
    void onSearchResult(bool device_tree);
    void onAllAddBtnClicked();
    void onAllRemoveBtnClicked();
    void onAddBtnClicked();
    void onRemoveBtnClicked();
    void onDeviceTreeClicked(const QModelIndex &index);
    void onLoopTreeClicked(const QModelIndex &index);

protected:
    // Takes the results the tasks handed over (see the .cpp).
    bool event(QEvent *event) override;

private:
    void initLoopConfig();
    void initDeviceTreeData();
    void initLoopTreeData();
    void addToLoopTree(std::shared_ptr<TreeNode> node);
    void clearLoopTreeModel();
    void performSearch(const QString &keyword, bool device);
    bool checkInterval();
    void expandAll(QTreeView *view);
    // Posts fn to "global.serial.queue".
    void post(std::function<void(LoopSetupState &)> fn);

    Ui::LoopVideoSettingWnd *form;
    bool searching = false;
    std::shared_ptr<LoopSetupState> state_;
    std::shared_ptr<TreeNode> deviceShown_;   // GUI copies handed back by the tasks
    std::shared_ptr<TreeNode> loopShown_;
    std::shared_ptr<TreeNode> searchShown_;
    StoreTreeModel *deviceModel = nullptr;
    StoreTreeModel *loopModel = nullptr;
    DeviceTreeNodeDelegate *deviceDelegate_ = nullptr;
    DeviceTreeNodeDelegate *loopDelegate_ = nullptr;
    std::shared_ptr<TreeNode> selectedDeviceNode;
    QString selectedLoopNode;  // id of the node last clicked in the right tree
};
