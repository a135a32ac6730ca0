// The loop-play set-up window over a small store tree: click sequences and what "保存"
// writes to loopvideo.json through the engine.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/StoreTreeModel.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/windows/LoopVideoSettingWnd.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTreeView>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// The node's id, name and store id are set through update, with online 1 only for devices; it is
// attached to the parent when one is given.
std::shared_ptr<DeviceTreeNode> node(const QString &id, int type, const QString &name, const QString &sid,
                                     const std::shared_ptr<TreeNode> &parent)
{
    auto n = std::make_shared<DeviceTreeNode>(id, type);
    n->node()->update([&](DeviceNodeData &d) {
        d.id = id;
        d.name = name;
        d.sid = sid;
        d.online = type == DeviceNode::Device ? 1 : 0;
    });
    if (parent)
        parent->addChild(n);
    return n;
}

// Two groups, a store in each, two cameras named "Cam" in different stores.
std::shared_ptr<TreeNode> fixtureTree()
{
    auto root = node("0", DeviceNode::Root, "root", "", nullptr);
    auto ga = node("gA", DeviceNode::TopGroup, "GroupA", "", root);
    auto s1 = node("s1", DeviceNode::Store, "StoreA", "s1", ga);
    node("c1", DeviceNode::Device, "Cam", "s1", s1);
    node("c2", DeviceNode::Device, "Door", "s1", s1);
    auto gb = node("gB", DeviceNode::TopGroup, "GroupB", "", root);
    auto s2 = node("s2", DeviceNode::Store, "StoreB", "s2", gb);
    node("c3", DeviceNode::Device, "Cam", "s2", s2);
    node("c4", DeviceNode::Device, "Yard", "s2", s2);
    return root;
}

// Runs every queue task posted so far, then the GUI hops that carry their results.
bool drain()
{
    // Like the video drain, but the marker goes on the global queue. Four plain event passes
    // follow, so results posted back by the drained tasks, and anything those post in turn, are
    // handled. It gives up after 5000 ms with false.
    auto done = std::make_shared<std::atomic<bool>>(false);
    postGlobalTask([done] { done->store(true); });
    QElapsedTimer t;
    t.start();
    while (!done->load()) {
        if (t.elapsed() > 5000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
    return true;
}

// A depth-first search over column 0, testing each row before its children and returning the first
// match. The result is invalid when the id is absent or filtered out of the model.
QModelIndex findIndex(QAbstractItemModel *model, const QString &id, const QModelIndex &parent = QModelIndex())
{
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex i = model->index(r, 0, parent);
        // nodeOf is checked before use, so rows without a node are skipped.
        if (TreeModel::nodeOf(i) && TreeModel::nodeOf(i)->id() == id)
            return i;
        const QModelIndex sub = findIndex(model, id, i);
        if (sub.isValid())
            return sub;
    }
    return QModelIndex();
}

class LoopSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.path() + "/loopvideo.json";
        LoopVideoManager::instance()->init();
        LoopVideoManager::instance()->setConfigPath(path);
        // The window builds its tree from the fixture instead of the platform, and every
        // confirmation is answered yes, so no modal question stops a click sequence.
        LoopVideoSettingWnd::setTreeSource([] { return fixtureTree(); });
        LoopVideoSettingWnd::setConfirm([](QWidget *, const QString &, const QString &) { return true; });
    }
    void TearDown() override
    {
        // Pending tasks are drained before the hooks are cleared, in case they still use them.
        drain();
        LoopVideoSettingWnd::setTreeSource(nullptr);
        LoopVideoSettingWnd::setConfirm(nullptr);
    }
    // The engine keeps its plan when no file is there; a fresh program starts from the
    // defaults, which this puts back before a case without a file.
    void resetEngine()
    {
        // Loading the defaults, then deleting the file, leaves the engine on the defaults while
        // the window finds no file.
        preset(R"({"method":0,"grid":4,"fixedGrid":false,"interval":30,"devices":[]})");
        LoopVideoManager::instance()->loadConfig();
        QFile::remove(path);
    }
    void preset(const QByteArray &json)
    {
        // preset truncates, so it replaces the file resetEngine just removed.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
    }
    QJsonObject saved()
    {
        QFile f(path);
        // A missing file gives an empty object, which is what the refused cases compare against;
        // unparsable text gives an empty object too.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    QTemporaryDir dir;
    QString path;
};

template <typename T>
T *child(QWidget *w, const char *name)
{
    // Returns null if no child has that name.
    return w->findChild<T *>(QString::fromLatin1(name));
}

// Steps: "L:id" / "R:id" click a node of the left / right tree, "add", "remove",
// "allAdd", "clear", "lsearch:kw", "rsearch:kw", "interval:text", "save".
void run(LoopVideoSettingWnd &w, const QStringList &steps)
{
    auto *left = child<QTreeView>(&w, "loopVideoSettingDeviceTreeView");
    auto *right = child<QTreeView>(&w, "loopVideoSettingLoopTreeView");
    for (const QString &step : steps) {
        // section(':', 1) takes everything after the first colon, so "interval:" gives an empty
        // string and "interval:0,100" gives "0,100".
        const QString arg = step.section(':', 1);
        if (step.startsWith("L:")) {
            const QModelIndex i = findIndex(left->model(), arg);
            // An ASSERT here returns only from run, which the caller checks with HasFatalFailure.
            ASSERT_TRUE(i.isValid()) << step.toStdString();
            emit left->clicked(i);
        } else if (step.startsWith("R:")) {
            const QModelIndex i = findIndex(right->model(), arg);
            ASSERT_TRUE(i.isValid()) << step.toStdString();
            emit right->clicked(i);
        } else if (step == "add") {
            child<QPushButton>(&w, "loopVideoSettingAddBtn")->click();
        } else if (step == "remove") {
            child<QPushButton>(&w, "loopVideoSettingRemoveBtn")->click();
        } else if (step == "allAdd") {
            child<QPushButton>(&w, "loopVideoSettingAllAddBtn")->click();
        } else if (step == "clear") {
            child<QPushButton>(&w, "loopVideoSettingAllRemoveBtn")->click();
        } else if (step.startsWith("lsearch:")) {
            child<QLineEdit>(&w, "loopVideoSettingLeftSearchEdt")->setText(arg);
            w.onLeftSearchActionTriggered();
        } else if (step.startsWith("rsearch:")) {
            child<QLineEdit>(&w, "loopVideoSettingRightSearchEdt")->setText(arg);
            w.onRightSearchActionTriggered();
        } else if (step.startsWith("interval:")) {
            child<QLineEdit>(&w, "loopVideoSettingIntervalEdt")->setText(arg);
        } else if (step == "save") {
            child<QPushButton>(&w, "loopVideoSettingSaveBtn")->click();
        }
        ASSERT_TRUE(drain());
    }
}

// One click sequence and what it should leave in loopvideo.json.
struct SetupCase {
    const char *name;
    QByteArray preset;  // loopvideo.json before the window opens; empty: no file
    QStringList steps;
    bool saves;
    int method, grid, interval;
    QStringList devices;  // camera ids written, in order
    int rightStores;      // top rows of the right tree at the end (-1: not checked)
};

// %1 and %2 take the method and the grid; fixedGrid and the interval are fixed, at true and 60.
const QByteArray kPlan = R"({"method":%1,"grid":%2,"fixedGrid":true,"interval":60,"devices":[]})";

// plan(1, 5) gives {"method":1,"grid":5,"fixedGrid":true,"interval":60,"devices":[]}.
QByteArray plan(int method, int grid)
{
    return QString::fromLatin1(kPlan).arg(method).arg(grid).toLatin1();
}

TEST_F(LoopSetupTest, ClickSequencesWriteTheLoopFile)
{
    // Adding keeps the cameras already present first and appends only the missing ones. For
    // example, in "group add merges...", c4 is added first; gB then adds only c3; gA adds c1 and
    // c2, giving [c4, c3, c1, c2] under two stores. A grid of 5 is saved as 4, and method 7 as 0,
    // while grid 9 is kept.
    const SetupCase cases[] = {
        {"first use saves the defaults", {}, {"save"}, true, 0, 4, 30, {}, 0},
        {"camera into its existing store, twice is once", {}, {"L:c1", "add", "L:c2", "add", "L:c1", "add", "save"},
         true, 0, 4, 30, {"c1", "c2"}, 1},
        {"store merges its missing cameras in store order", {}, {"L:c2", "add", "L:s1", "add", "save"}, true, 0, 4,
         30, {"c2", "c1"}, 1},
        {"group add merges and appends in tree order", {},
         {"L:c4", "add", "L:gB", "add", "L:gA", "add", "save"}, true, 0, 4, 30, {"c4", "c3", "c1", "c2"}, 2},
        {"removing the last camera removes the store", {},
         {"L:c1", "add", "L:c3", "add", "R:c1", "remove", "save"}, true, 0, 4, 30, {"c3"}, 1},
        {"removing a store removes its cameras", {}, {"allAdd", "R:s1", "remove", "save"}, true, 0, 4, 30,
         {"c3", "c4"}, 1},
        {"all-add on a filtered tree adds what it shows", {}, {"lsearch:Door", "allAdd", "save"}, true, 0, 4, 30,
         {"c2"}, 1},
        {"same-named cameras stay apart", {}, {"lsearch:Cam", "allAdd", "save"}, true, 0, 4, 30, {"c1", "c3"}, 2},
        {"right search then add shows the whole list again", {},
         {"allAdd", "rsearch:Yard", "L:c1", "add", "save"}, true, 0, 4, 30, {"c1", "c2", "c3", "c4"}, 2},
        {"clear all then save writes an empty list", {}, {"allAdd", "clear", "save"}, true, 0, 4, 30, {}, 0},
        {"grid 5 shows four and saves 4", plan(1, 5), {"save"}, true, 1, 4, 60, {}, 0},
        {"method 7 saves 0", plan(7, 9), {"save"}, true, 0, 9, 60, {}, 0},
        {"empty interval refused", {}, {"interval:", "save"}, false, 0, 0, 0, {}, -1},
        {"grouped interval 0,100 refused", {}, {"interval:0,100", "save"}, false, 0, 0, 0, {}, -1},
        {"interval below the range refused", {}, {"interval:5", "save"}, false, 0, 0, 0, {}, -1},
        {"interval at the top of the range", {}, {"interval:300", "save"}, true, 0, 4, 300, {}, 0},
    };
    for (const SetupCase &c : cases) {
        SCOPED_TRACE(c.name);
        resetEngine();
        // A default-constructed QByteArray is empty, so those cases open the window with no file
        // at all.
        if (!c.preset.isEmpty())
            preset(c.preset);
        LoopVideoSettingWnd w;
        w.show();
        ASSERT_TRUE(drain());
        run(w, c.steps);
        if (HasFatalFailure())
            return;
        // A refused save keeps the window open with result 0 and writes no file. The focus ends on
        // the interval edit, or nowhere when no widget in the application has the focus.
        if (!c.saves) {
            EXPECT_EQ(w.result(), 0);
            EXPECT_TRUE(w.isVisible());
            EXPECT_EQ(saved(), QJsonObject());
            EXPECT_TRUE(child<QLineEdit>(&w, "loopVideoSettingIntervalEdt")->hasFocus() ||
                        QApplication::focusWidget() == nullptr);
            continue;
        }
        EXPECT_EQ(w.result(), 1);
        const QJsonObject o = saved();
        // toInt(-1) makes a missing key fail the comparison instead of reading as 0.
        EXPECT_EQ(o.value("method").toInt(-1), c.method);
        EXPECT_EQ(o.value("grid").toInt(-1), c.grid);
        EXPECT_EQ(o.value("interval").toInt(-1), c.interval);
        QStringList ids;
        for (const QJsonValue &v : o.value("devices").toArray())
            ids << v.toObject().value("id").toString();
        EXPECT_EQ(ids, c.devices);
        // -1 skips the check of the right tree's top rows.
        if (c.rightStores >= 0) {
            EXPECT_EQ(child<QTreeView>(&w, "loopVideoSettingLoopTreeView")->model()->rowCount(), c.rightStores);
        }
    }
}

// Checks what the window shows before any click. An unknown method checks no method radio; grid 5
// selects the four-way radio.
TEST_F(LoopSetupTest, FirstUseShowsTheDefaultsAndOddSavedValues)
{
    struct Shown {
        QByteArray preset;
        const char *method;  // checked method radio, or "" for none
        const char *grid;
        bool fixed;
        QString interval;
    };
    const Shown cases[] = {
        {{}, "loopVideoSettingDeviceRb", "loopVideoSettingFourRb", false, "30"},
        {plan(1, 16), "loopVideoSettingStoreRb", "loopVideoSettingSixteenRb", true, "60"},
        {plan(7, 5), "", "loopVideoSettingFourRb", true, "60"},
    };
    for (const Shown &c : cases) {
        resetEngine();
        if (!c.preset.isEmpty())
            preset(c.preset);
        LoopVideoSettingWnd w;
        // The window is not shown here; the drain only lets the queued tree load finish.
        ASSERT_TRUE(drain());
        for (const char *rb : {"loopVideoSettingDeviceRb", "loopVideoSettingStoreRb"})
            EXPECT_EQ(child<QRadioButton>(&w, rb)->isChecked(), QByteArray(rb) == c.method) << rb;
        EXPECT_TRUE(child<QRadioButton>(&w, c.grid)->isChecked());
        EXPECT_EQ(child<QCheckBox>(&w, "loopVideoSettingFixedCb")->isChecked(), c.fixed);
        EXPECT_EQ(child<QLineEdit>(&w, "loopVideoSettingIntervalEdt")->text(), c.interval);
        // The left tree shows the whole store tree, the top rows expanded.
        auto *left = child<QTreeView>(&w, "loopVideoSettingDeviceTreeView");
        // The two top rows are GroupA and GroupB, and the first of them is expanded.
        EXPECT_EQ(left->model()->rowCount(), 2);
        EXPECT_TRUE(left->isExpanded(left->model()->index(0, 0)));
    }
}

TEST(LoopSetupInterval, ReadsDigitsInRangeOnly)
{
    // Only plain digits from 10 to 300 are read, with surrounding spaces ignored (" 30 " gives
    // 30). Everything else gives -1: a sign, an exponent, a leading zero such as "0100", a group
    // separator, or a value out of range.
    const std::pair<const char *, int> cases[] = {{"", -1},   {"  ", -1}, {"0,100", -1}, {"0", -1},
                                                  {"9", -1},  {"10", 10}, {" 30 ", 30},  {"300", 300},
                                                  {"301", -1}, {"1e2", -1}, {"+50", -1}, {"0100", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(LoopVideoSettingWnd::parseInterval(QString::fromLatin1(c.first)), c.second) << c.first;
}

// Clicks keep working while the queue still runs earlier tasks, and a window destroyed
// with tasks pending (cancel right after save) leaves them harmless.
TEST_F(LoopSetupTest, ClicksWhileTasksRunAndCloseUnderPendingTasks)
{
    {
        LoopVideoSettingWnd w;
        ASSERT_TRUE(drain());
        auto *left = child<QTreeView>(&w, "loopVideoSettingDeviceTreeView");
        auto *lsearch = child<QLineEdit>(&w, "loopVideoSettingLeftSearchEdt");
        auto *rsearch = child<QLineEdit>(&w, "loopVideoSettingRightSearchEdt");
        // Forty rounds alternate between clicking c1 and s2, vary both searches, and clear all on
        // every seventh round (i = 0, 7, …, 35, six times). Events are pumped only once per round
        // rather than drained, so tasks pile up behind the clicks.
        for (int i = 0; i < 40; ++i) {
            const QModelIndex idx = findIndex(left->model(), i % 2 ? "s2" : "c1");
            if (idx.isValid())
                emit left->clicked(idx);
            child<QPushButton>(&w, "loopVideoSettingAddBtn")->click();
            child<QPushButton>(&w, "loopVideoSettingAllAddBtn")->click();
            lsearch->setText(i % 3 ? "Cam" : "");
            w.onLeftSearchActionTriggered();
            rsearch->setText(i % 2 ? "Yard" : "");
            w.onRightSearchActionTriggered();
            auto *right = child<QTreeView>(&w, "loopVideoSettingLoopTreeView");
            const QModelIndex r = findIndex(right->model(), "c3");
            if (r.isValid())
                emit right->clicked(r);
            child<QPushButton>(&w, "loopVideoSettingRemoveBtn")->click();
            if (i % 7 == 0)
                child<QPushButton>(&w, "loopVideoSettingAllRemoveBtn")->click();
            QCoreApplication::processEvents();
        }
        child<QPushButton>(&w, "loopVideoSettingSaveBtn")->click();
        // Cancel straight after save leaves result 0 while the save task is still queued.
        child<QPushButton>(&w, "loopVideoSettingCancelBtn")->click();
        EXPECT_EQ(w.result(), 0);
    }
    // The window has been destroyed by this point, and draining runs its leftover tasks.
    ASSERT_TRUE(drain());
    EXPECT_TRUE(QFile::exists(path));  // the save task ran after the window was gone
}

} // namespace
