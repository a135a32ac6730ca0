// Screenshots of the loop-play set-up window, bar and menu under the dark sheet, with a
// small store tree on the left and part of it in the loop list (for looking at them).
//   xvfb-run -a build/release/bin/loop_windows_gallery OUT_DIR
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/windows/LoopVideoMenuWidget.h"
#include "halvex/windows/LoopVideoSettingWnd.h"
#include "halvex/windows/LoopVideoWidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>

#include <atomic>

static std::shared_ptr<DeviceTreeNode> node(const QString &id, int type, const QString &name,
                                            const std::shared_ptr<TreeNode> &parent)
{
    auto n = std::make_shared<DeviceTreeNode>(id, type);
    n->node()->update([&](DeviceNodeData &d) {
        d.id = id;
        d.name = name;
        d.online = 1;
    });
    if (parent)
        parent->addChild(n);
    return n;
}

// Posts a marker to the global task queue and spins the event loop until the marker has run or 5 s
// have passed. The four extra passes then deliver what the earlier queued tasks posted back to the
// GUI thread. A timeout is not reported; the screenshots are simply taken anyway.
static void drain()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    postGlobalTask([done] { done->store(true); });
    QElapsedTimer t;
    t.start();
    while (!done->load() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // With no argument the PNG files go to the current directory.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    setApplicationFont(14);
    StyleManager::instance().apply(0);
    // The pool and the named queues start before any window is built, because the windows'
    // managers post work to them; they are stopped in the opposite order at the end.
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    QTemporaryDir dir;
    // The loop plan is kept in a temporary directory, so the gallery never reads or overwrites a
    // saved plan; QTemporaryDir deletes it when main returns.
    LoopVideoManager::instance()->setConfigPath(dir.filePath(QStringLiteral("loopvideo.json")));
    // The setting window calls this source to fill its left tree: two groups, each holding one
    // store, with three cameras in all. Only the root is returned, and it owns the rest through
    // addChild.
    LoopVideoSettingWnd::setTreeSource([] {
        auto root = node("0", DeviceNode::Root, "root", nullptr);
        auto ga = node("gA", DeviceNode::TopGroup, "华东区", root);
        auto s1 = node("s1", DeviceNode::Store, "南京路店", ga);
        node("c1", DeviceNode::Device, "收银台", s1);
        node("c2", DeviceNode::Device, "大门", s1);
        auto gb = node("gB", DeviceNode::TopGroup, "华南区", root);
        auto s2 = node("s2", DeviceNode::Store, "天河店", gb);
        node("c3", DeviceNode::Device, "收银台", s2);
        return std::static_pointer_cast<TreeNode>(root);
    });
    {
        LoopVideoSettingWnd wnd;
        wnd.show();
        drain();
        auto *left = wnd.findChild<QTreeView *>(QStringLiteral("loopVideoSettingDeviceTreeView"));
        // Clicks the first top-level row (华东区) and presses the add button, so that part of the
        // tree also appears in the loop list.
        emit left->clicked(left->model()->index(0, 0));
        wnd.findChild<QPushButton *>(QStringLiteral("loopVideoSettingAddBtn"))->click();
        drain();
        // A selected store: its row and branch area in the selection colour.
        left->setCurrentIndex(left->model()->index(0, 0, left->model()->index(0, 0)));
        QCoreApplication::processEvents();
        wnd.grab().save(out + QStringLiteral("/loop_setting.png"));
    }
    {
        // The dark host stands in for the main window's background, so the bar is drawn as it
        // would look in place.
        QWidget host;
        host.setStyleSheet(QStringLiteral("background:#1E1F22"));
        host.resize(400, 160);
        auto *bar = new LoopVideoWidget(&host);
        bar->move(20, 110);
        bar->setPlayEnabled(true);
        host.show();
        QCoreApplication::processEvents();
        host.grab().save(out + QStringLiteral("/loop_bar_ready.png"));
        // Called directly, so the second grab shows the bar in its running state.
        bar->onLoopVideoStart();
        QCoreApplication::processEvents();
        host.grab().save(out + QStringLiteral("/loop_bar_running.png"));
        // The menu is shown and grabbed as a widget of its own rather than through the host.
        bar->menu()->show();
        QCoreApplication::processEvents();
        bar->menu()->grab().save(out + QStringLiteral("/loop_menu.png"));
    }
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return 0;
}
