/*
 * Runs the loop-play set-up dialog with its tree data on a serial background queue. Each action
 * posts a task that edits the task-side trees in LoopSetupState; deliver then queues a callback
 * and posts a HandOverEvent, and event() runs that callback on the GUI thread. There a copied tree
 * is stored, and a queued signal puts it into a StoreTreeModel. Set-up is a chain: the device tree
 * and the saved configuration load first, then the configuration's slot fills the controls and
 * asks for the loop tree. Saving posts the configuration with the list's stores and closes with
 * result 1 once they are saved.
 */
#include "halvex/windows/LoopVideoSettingWnd.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/ThreadHandOver.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/DeviceTreeNodeDelegate.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/platform/StoreTreeModel.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/widgets/FormHelpers.h"
#include "halvex/windows/PromptWnd.h"
#include "ui_LoopVideoSettingWnd.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QRegularExpressionValidator>

#include <deque>
#include <mutex>

// The trees the tasks work on. Only tasks of "global.serial.queue" touch them (one at a
// time), so they need no lock; the GUI thread sees only copies handed back.
//
// Hand-over to the GUI thread: a task queues its result under mutex and posts an event
// of our own (made before the result is queued) to the window; the window reads the
// event and takes the result only under mutex. A std::mutex (pthread) orders the two
// threads for ThreadSanitizer too, where Qt 5's own event lock is not seen. The window's
// destructor clears wnd under mutex, so nothing is posted to a window being destroyed.
struct LoopSetupState {
    // Filled by the device-tree task from the tree source. It is null until then, or when the
    // source's root is not a DeviceTreeNode.
    std::shared_ptr<DeviceTreeNode> deviceRoot;
    // The list being set up. The constructor makes its empty root before the first task is posted;
    // tasks then append, merge, remove or clear its stores.
    std::shared_ptr<DeviceTreeNode> loopRoot;

    std::mutex mutex;
    // Set in the constructor and cleared in the destructor; deliver drops every result while it is
    // null.
    LoopVideoSettingWnd *wnd = nullptr;  // guarded by mutex
    // Holds one callback per HandOverEvent posted, taken front first, so callbacks run in the
    // order the tasks delivered them.
    std::deque<std::function<void(LoopVideoSettingWnd *)>> inbox;  // guarded by mutex
};

namespace {

// Empty unless setTreeSource set it. An empty source makes the device task copy StoreManager's
// tree instead.
std::function<std::shared_ptr<TreeNode>()> &treeSource()
{
    static std::function<std::shared_ptr<TreeNode>()> source;
    return source;
}

// Empty unless setConfirm set it; askConfirm then falls back to confirmPrompt.
std::function<bool(QWidget *, const QString &, const QString &)> &confirmFn()
{
    static std::function<bool(QWidget *, const QString &, const QString &)> fn;
    return fn;
}

class HandOverEvent : public QEvent
{
public:
    static QEvent::Type handOverType()
    {
        // Registered once, on first use. The static's initialization is thread-safe in C++11, so
        // task threads and the GUI thread get the same type.
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    HandOverEvent() : QEvent(handOverType()) {}
};

// Runs fn on the GUI thread when the window still exists then.
void deliver(LoopSetupState &state, std::function<void(LoopVideoSettingWnd *)> fn)
{
    auto *event = new HandOverEvent;
    std::lock_guard<std::mutex> lock(state.mutex);
    // The window is gone or going: the result is dropped and the event freed here, since nothing
    // will receive it.
    if (!state.wnd) {
        delete event;
        return;
    }
    state.inbox.push_back(std::move(fn));
    threadcheck::QtBookkeeping unchecked;  // the GUI thread's posted-event list
    // postEvent takes ownership of the event; Qt deletes it after the event has been handled.
    QCoreApplication::postEvent(state.wnd, event);
}

std::shared_ptr<TreeNode> copyOf(const std::shared_ptr<TreeNode> &root)
{
    // The GUI side gets the clone, never the task's root, so later tasks can change their tree
    // while the view shows its copy. A null root stays null.
    return root ? root->cloneNode(true) : std::shared_ptr<TreeNode>();
}

} // namespace

void LoopVideoSettingWnd::setTreeSource(std::function<std::shared_ptr<TreeNode>()> source)
{
    treeSource() = std::move(source);
}

void LoopVideoSettingWnd::setConfirm(std::function<bool(QWidget *, const QString &, const QString &)> confirm)
{
    confirmFn() = std::move(confirm);
}

// Returns 10 to 300, or -1. " 30 " gives 30. "9" and "301" give -1 by range, "1000" by length, and
// "+30", "3 0" and an empty text by the digit check.
int LoopVideoSettingWnd::parseInterval(const QString &text)
{
    // Digits only: a locale-aware integer reading would take "0,100" as a grouped number.
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > 3)
        return -1;
    for (QChar c : t)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    const int value = t.toInt();
    return value >= 10 && value <= 300 ? value : -1;
}

LoopVideoSettingWnd::LoopVideoSettingWnd(QWidget *parent)
    : DialogBase(parent), form(new Ui::LoopVideoSettingWnd), state_(std::make_shared<LoopSetupState>())
{
    form->setupUi(this);
    // The validator lets through up to three digits, empty included, so the 10 to 300 range is
    // left to parseInterval at save time.
    form->loopVideoSettingIntervalEdt->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this));

    connect(form->loopVideoSettingCloseBtn, &QPushButton::clicked, this, &LoopVideoSettingWnd::onClose);
    connect(form->loopVideoSettingCancelBtn, &QPushButton::clicked, this, &LoopVideoSettingWnd::onClose);
    connect(form->loopVideoSettingSaveBtn, &QPushButton::clicked, this, &LoopVideoSettingWnd::onSave);
    connect(form->loopVideoSettingAllAddBtn, &QPushButton::clicked, this, &LoopVideoSettingWnd::onAllAddBtnClicked);
    connect(form->loopVideoSettingAllRemoveBtn, &QPushButton::clicked, this,
            &LoopVideoSettingWnd::onAllRemoveBtnClicked);
    connect(form->loopVideoSettingAddBtn, &QPushButton::clicked, this, &LoopVideoSettingWnd::onAddBtnClicked);
    connect(form->loopVideoSettingRemoveBtn, &QPushButton::clicked, this, &LoopVideoSettingWnd::onRemoveBtnClicked);
    connect(form->loopVideoSettingDeviceTreeView, &QTreeView::clicked, this, &LoopVideoSettingWnd::onDeviceTreeClicked);
    connect(form->loopVideoSettingLoopTreeView, &QTreeView::clicked, this, &LoopVideoSettingWnd::onLoopTreeClicked);
    // These are queued self-connections: a callback run from event() only emits, and the slot runs
    // on a later pass of the event loop, after event() has returned.
    connect(this, &LoopVideoSettingWnd::deviceTreeInit, this, &LoopVideoSettingWnd::onDeviceTreeInit,
            Qt::QueuedConnection);
    connect(this, &LoopVideoSettingWnd::loopConfigInit, this, &LoopVideoSettingWnd::onLoopConfigInit,
            Qt::QueuedConnection);
    // Both the first loop tree and each later change end in onLoopTreeUpdate.
    connect(this, &LoopVideoSettingWnd::loopTreeInit, this, &LoopVideoSettingWnd::onLoopTreeUpdate,
            Qt::QueuedConnection);
    connect(this, &LoopVideoSettingWnd::loopTreeUpdate, this, &LoopVideoSettingWnd::onLoopTreeUpdate,
            Qt::QueuedConnection);
    connect(this, &LoopVideoSettingWnd::searchResult, this, &LoopVideoSettingWnd::onSearchResult,
            Qt::QueuedConnection);
    // Saving ends with result 1, and only after the save task has run; onClose ends with 0.
    connect(this, &LoopVideoSettingWnd::closeWnd, this, [this] { done(1); }, Qt::QueuedConnection);

    {
        // The pointer is published under the mutex before any task is posted, so no early result
        // is dropped.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->wnd = this;
    }
    // Made here on the GUI thread while no task exists yet; from now on only tasks touch it.
    state_->loopRoot = std::make_shared<DeviceTreeNode>(QStringLiteral("-1"), 2);

    const QIcon searchIcon(StyleManager::instance().imagePrefix() + QStringLiteral("search.png"));
    QAction *left = form->loopVideoSettingLeftSearchEdt->addAction(searchIcon, QLineEdit::TrailingPosition);
    connect(left, &QAction::triggered, this, &LoopVideoSettingWnd::onLeftSearchActionTriggered);
    connect(form->loopVideoSettingLeftSearchEdt, &QLineEdit::returnPressed, this,
            &LoopVideoSettingWnd::onLeftSearchActionTriggered);
    QAction *right = form->loopVideoSettingRightSearchEdt->addAction(searchIcon, QLineEdit::TrailingPosition);
    connect(right, &QAction::triggered, this, &LoopVideoSettingWnd::onRightSearchActionTriggered);
    connect(form->loopVideoSettingRightSearchEdt, &QLineEdit::returnPressed, this,
            &LoopVideoSettingWnd::onRightSearchActionTriggered);

    initTreeView(form->loopVideoSettingDeviceTreeView);
    // Models and delegates are parented to their views and go with them.
    deviceModel = new StoreTreeModel(form->loopVideoSettingDeviceTreeView);
    form->loopVideoSettingDeviceTreeView->setModel(deviceModel);
    deviceDelegate_ = new DeviceTreeNodeDelegate(form->loopVideoSettingDeviceTreeView);
    form->loopVideoSettingDeviceTreeView->setItemDelegate(deviceDelegate_);
    initTreeView(form->loopVideoSettingLoopTreeView);
    loopModel = new StoreTreeModel(form->loopVideoSettingLoopTreeView);
    form->loopVideoSettingLoopTreeView->setModel(loopModel);
    loopDelegate_ = new DeviceTreeNodeDelegate(form->loopVideoSettingLoopTreeView);
    form->loopVideoSettingLoopTreeView->setItemDelegate(loopDelegate_);

    // Called last, so the tasks start only once the models they feed exist.
    initLoopConfig();
}

LoopVideoSettingWnd::~LoopVideoSettingWnd()
{
    {
        // Done under the mutex, so a task in deliver has either finished posting or will see null,
        // and callbacks already queued are dropped with the inbox. Tasks still running keep the
        // state alive through their own shared_ptr.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->wnd = nullptr;
        state_->inbox.clear();
    }
    delete form;
}

bool LoopVideoSettingWnd::event(QEvent *event)
{
    bool handOver = false;
    std::function<void(LoopVideoSettingWnd *)> fn;
    {
        // The event is read only under the lock: see LoopSetupState.
        std::lock_guard<std::mutex> lock(state_->mutex);
        handOver = event->type() == HandOverEvent::handOverType();
        // Each HandOverEvent takes one callback, matching the one deliver queued with it.
        if (handOver && !state_->inbox.empty()) {
            fn = std::move(state_->inbox.front());
            state_->inbox.pop_front();
        }
    }
    if (!handOver)
        return DialogBase::event(event);
    // Run after the lock is released, so the callback's work never blocks a task waiting in
    // deliver.
    if (fn)
        fn(this);
    return true;
}

void LoopVideoSettingWnd::post(std::function<void(LoopSetupState &)> fn)
{
    // The task holds its own reference, so the state outlives the window while tasks remain
    // queued.
    std::shared_ptr<LoopSetupState> state = state_;
    postGlobalTask([state, fn = std::move(fn)] { fn(*state); });
}

void LoopVideoSettingWnd::initLoopConfig()
{
    // Posted before the configuration task, so on the serial queue the device tree is copied
    // first.
    initDeviceTreeData();
    post([](LoopSetupState &s) {
        LoopVideoManager::instance()->loadConfig();
        // onLoopConfigInit is the only place that posts the loop-tree task, so that task reads the
        // list after loadConfig.
        deliver(s, [](LoopVideoSettingWnd *w) { emit w->loopConfigInit(); });
    });
}

void LoopVideoSettingWnd::initDeviceTreeData()
{
    if (!deviceModel)
        return;
    post([](LoopSetupState &s) {
        std::shared_ptr<TreeNode> tree =
            treeSource() ? treeSource()() : StoreManager::instance()->copyTree();
        // A root that is not a DeviceTreeNode leaves deviceRoot and the copy null.
        // onDeviceTreeInit then keeps the empty view, and a device search is refused.
        s.deviceRoot = std::dynamic_pointer_cast<DeviceTreeNode>(tree);
        std::shared_ptr<TreeNode> shown = copyOf(s.deviceRoot);
        deliver(s, [shown](LoopVideoSettingWnd *w) {
            w->deviceShown_ = shown;
            emit w->deviceTreeInit();
        });
    });
}

void LoopVideoSettingWnd::onDeviceTreeInit()
{
    if (!deviceModel || !deviceShown_)
        return;
    // A selection points into the previous tree, so it is dropped.
    selectedDeviceNode.reset();
    deviceModel->setRoot(deviceShown_);
    QTreeView *view = form->loopVideoSettingDeviceTreeView;
    // Only the root's direct children are expanded, one level deep.
    for (int i = 0; i < deviceShown_->childCount(); ++i)
        view->expand(deviceModel->index(i, 0, view->rootIndex()));
}

void LoopVideoSettingWnd::onLoopConfigInit()
{
    LoopVideoManager *loop = LoopVideoManager::instance();
    const int method = loop->getMethod();
    // A method other than 0 or 1 leaves both radio buttons as the form set them.
    if (method == 0)
        form->loopVideoSettingDeviceRb->setChecked(true);
    else if (method == 1)
        form->loopVideoSettingStoreRb->setChecked(true);
    switch (loop->getGrid()) {
    case 1: form->loopVideoSettingOneRb->setChecked(true); break;
    case 9: form->loopVideoSettingNineRb->setChecked(true); break;
    case 16: form->loopVideoSettingSixteenRb->setChecked(true); break;
    // A grid other than 1, 9 or 16 shows as four, the same fallback onSave uses.
    default: form->loopVideoSettingFourRb->setChecked(true); break;
    }
    form->loopVideoSettingFixedCb->setChecked(loop->isFixedGrid());
    form->loopVideoSettingIntervalEdt->setText(QString::number(loop->getInterval()));
    // Requested only now, after loadConfig has run.
    initLoopTreeData();
}

void LoopVideoSettingWnd::initLoopTreeData()
{
    if (!loopModel)
        return;
    post([](LoopSetupState &s) {
        // Stores are appended to loopRoot, each as a clone with plain names. Null stores and
        // clones that are not a DeviceTreeNode are skipped.
        LoopVideoManager::instance()->forEachLoopNode([&s](const LoopVideoManager::StorePtr &store) {
            if (!store)
                return;
            auto copy = std::dynamic_pointer_cast<DeviceTreeNode>(store->cloneNode(true));
            if (!copy)
                return;
            copy->setPlainName(true);
            s.loopRoot->addChild(copy);
        });
        std::shared_ptr<TreeNode> shown = copyOf(s.loopRoot);
        deliver(s, [shown](LoopVideoSettingWnd *w) {
            w->loopShown_ = shown;
            emit w->loopTreeInit();
        });
    });
}

void LoopVideoSettingWnd::onLoopTreeUpdate()
{
    // Cleared before the checks, because the selected id may not exist in the new tree.
    selectedLoopNode.clear();
    if (!loopModel || !loopShown_)
        return;
    loopModel->setRoot(loopShown_);
    expandAll(form->loopVideoSettingLoopTreeView);
}

void LoopVideoSettingWnd::expandAll(QTreeView *view)
{
    view->expandAll();
}

void LoopVideoSettingWnd::onDeviceTreeClicked(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    // Holds the node itself, which keeps it alive when the model changes root. The loop side keeps
    // only the id, since removal finds the node on the task side by id.
    if (TreeNode *node = TreeModel::nodeOf(index))
        selectedDeviceNode = node->shared_from_this();
}

void LoopVideoSettingWnd::onLoopTreeClicked(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    if (TreeNode *node = TreeModel::nodeOf(index))
        selectedLoopNode = node->id();
}

void LoopVideoSettingWnd::addToLoopTree(std::shared_ptr<TreeNode> node)
{
    // Merges by id. A store already in the list gains only the cameras it lacks: if the list has A
    // with cameras 1 and 2, adding A with 2 and 3 adds 3. A new store is added whole. A node that
    // is not a DeviceTreeNode changes nothing, but the view is still refreshed.
    post([node](LoopSetupState &s) {
        auto device = std::dynamic_pointer_cast<DeviceTreeNode>(node);
        if (device) {
            std::vector<DeviceTreeNode::Ptr> stores;
            device->extractStoreInfo(stores);
            for (const auto &storePtr : stores) {
                auto store = std::dynamic_pointer_cast<DeviceTreeNode>(storePtr);
                if (!store)
                    continue;
                store->setPlainName(true);
                TreeNode::Ptr existing = s.loopRoot->findNode(store->id());
                if (existing) {
                    for (const TreeNode::Ptr &camera : store->children())
                        if (!existing->hasChild(camera->id()))
                            existing->addChild(camera->cloneNode(true));
                } else {
                    s.loopRoot->addChild(store);
                }
            }
        }
        std::shared_ptr<TreeNode> shown = copyOf(s.loopRoot);
        deliver(s, [shown](LoopVideoSettingWnd *w) {
            w->loopShown_ = shown;
            emit w->loopTreeUpdate();
        });
    });
}

void LoopVideoSettingWnd::onAddBtnClicked()
{
    auto node = std::dynamic_pointer_cast<DeviceTreeNode>(selectedDeviceNode);
    if (!node)
        return;
    // A copy, so the task never touches the node the device view shows.
    addToLoopTree(DeviceTreeNode::copyNode(node, true));
}

static bool askConfirm(QWidget *parent, const QString &title, const QString &content)
{
    // A confirmation set by setConfirm replaces the prompt.
    if (confirmFn())
        return confirmFn()(parent, title, content);
    return confirmPrompt(parent, title, content);
}

void LoopVideoSettingWnd::onAllAddBtnClicked()
{
    if (!deviceModel || !loopModel)
        return;
    if (!askConfirm(this, form->loopVideoSettingAllAddBtn->text(),
                    QStringLiteral("确认将左侧所有门店设备添加到轮播列表?")))
        return;
    // This is the model's current root. After a left search it is the search result, so only the
    // matching part is added.
    const TreeNode::Ptr root = deviceModel->root();
    if (root)
        addToLoopTree(root->cloneNode(true));
}

void LoopVideoSettingWnd::onRemoveBtnClicked()
{
    if (selectedLoopNode.isEmpty())
        return;
    const QString id = selectedLoopNode;
    post([id](LoopSetupState &s) {
        // The node is looked up by id on the task-side tree, with true as the second argument.
        s.loopRoot->removeChild(id, true);
        std::shared_ptr<TreeNode> shown = copyOf(s.loopRoot);
        deliver(s, [shown](LoopVideoSettingWnd *w) {
            w->loopShown_ = shown;
            emit w->loopTreeUpdate();
        });
    });
}

void LoopVideoSettingWnd::onAllRemoveBtnClicked()
{
    if (!loopModel)
        return;
    if (!askConfirm(this, form->loopVideoSettingAllRemoveBtn->text(),
                    QStringLiteral("确认将右侧轮播列表配置全部清空?")))
        return;
    clearLoopTreeModel();
}

void LoopVideoSettingWnd::clearLoopTreeModel()
{
    // The task empties the task's own list; the view's copy is emptied here.
    post([](LoopSetupState &s) { s.loopRoot->clearChildren(); });
    // The view is emptied at once rather than waiting for a delivered copy.
    selectedLoopNode.clear();
    loopShown_.reset();
    loopModel->clear();
}

void LoopVideoSettingWnd::onLeftSearchActionTriggered()
{
    // Dropped because the search replaces the tree the selection pointed into.
    selectedDeviceNode.reset();
    const QString keyword = form->loopVideoSettingLeftSearchEdt->text().trimmed();
    deviceDelegate_->setKeyword(keyword);
    performSearch(keyword, true);
}

void LoopVideoSettingWnd::onRightSearchActionTriggered()
{
    selectedLoopNode.clear();
    const QString keyword = form->loopVideoSettingRightSearchEdt->text().trimmed();
    loopDelegate_->setKeyword(keyword);
    performSearch(keyword, false);
}

void LoopVideoSettingWnd::performSearch(const QString &keyword, bool device)
{
    // One search at a time: a second request before onSearchResult clears the flag is ignored, not
    // queued.
    if (searching)
        return;
    if (device && !deviceShown_)
        return;  // no tree came yet
    searching = true;
    // The loop side needs no such check, since loopRoot exists from the constructor.
    post([keyword, device](LoopSetupState &s) {
        std::shared_ptr<TreeNode> root =
            device ? std::static_pointer_cast<TreeNode>(s.deviceRoot) : std::static_pointer_cast<TreeNode>(s.loopRoot);
        // searchNode gets the root's parent as its second argument. A device root that is still
        // null yields a null result.
        std::shared_ptr<TreeNode> result = root ? root->searchNode(keyword, root->parent()) : nullptr;
        deliver(s, [result, device](LoopVideoSettingWnd *w) {
            w->searchShown_ = result;
            emit w->searchResult(device);
        });
    });
}

void LoopVideoSettingWnd::onSearchResult(bool device_tree)
{
    StoreTreeModel *model = device_tree ? deviceModel : loopModel;
    QTreeView *view = device_tree ? form->loopVideoSettingDeviceTreeView : form->loopVideoSettingLoopTreeView;
    if (device_tree)
        selectedDeviceNode.reset();
    else
        selectedLoopNode.clear();
    // A null result, from no match or no tree, empties the view.
    if (searchShown_)
        model->setRoot(searchShown_);
    else
        model->clear();
    expandAll(view);
    // Cleared only here, once a result has arrived.
    searching = false;
}

bool LoopVideoSettingWnd::checkInterval()
{
    if (parseInterval(form->loopVideoSettingIntervalEdt->text()) >= 0)
        return true;
    // The focus goes to the edit so the value can be corrected; nothing is saved.
    form->loopVideoSettingIntervalEdt->setFocus();
    return false;
}

void LoopVideoSettingWnd::onSave()
{
    if (!checkInterval())
        return;
    LoopVideoConfig config;
    // Store mode (1) only when its button is checked and the device button is not; anything else
    // saves device mode, 0.
    config.method = form->loopVideoSettingStoreRb->isChecked() && !form->loopVideoSettingDeviceRb->isChecked() ? 1 : 0;
    if (form->loopVideoSettingOneRb->isChecked())
        config.grid = 1;
    else if (form->loopVideoSettingFourRb->isChecked())
        config.grid = 4;
    else if (form->loopVideoSettingNineRb->isChecked())
        config.grid = 9;
    else if (form->loopVideoSettingSixteenRb->isChecked())
        config.grid = 16;
    else
        config.grid = 4;
    // Cannot be -1: checkInterval passed, so this is 10 to 300.
    config.interval = parseInterval(form->loopVideoSettingIntervalEdt->text());
    config.fixedGrid = form->loopVideoSettingFixedCb->isChecked();
    post([config](LoopSetupState &s) {
        // Posted after any earlier add, remove or clear task, so the saved stores include those
        // changes.
        std::vector<LoopVideoManager::StorePtr> stores(s.loopRoot->children().begin(), s.loopRoot->children().end());
        LoopVideoManager::instance()->saveConfig(config, stores);
        // The dialog closes only after saveConfig has returned on the queue.
        deliver(s, [](LoopVideoSettingWnd *w) { emit w->closeWnd(); });
    });
}

void LoopVideoSettingWnd::onClose()
{
    // Ends without saving. Tasks already posted still run, and their results are dropped once the
    // window is destroyed.
    done(0);
}
