// The store tree: building from inline replies (counts, order, pruning, name fallback),
// and the refresh, search and failure paths against the platform simulator's demo world.
#include "halvex/core/Ciphers.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/System.h"
#include "halvex/core/WorkerSignals.h"
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/StoreManager.h"
#include "sim/PlatformServer.h"
#include "sim/SimTls.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Node = DeviceTreeNodePtr;

Node childAt(const TreeNode::Ptr &n, int row)
{
    return std::static_pointer_cast<DeviceTreeNode>(n->child(row));
}

QStringList childIds(const TreeNode::Ptr &n)
{
    QStringList ids;
    n->forEachChild([&](const TreeNode::Ptr &c) { ids << c->id(); });
    return ids;
}

std::vector<int> counts(const Node &n)
{
    const auto d = n->node()->data();
    return {d->deviceNumber, d->deviceOnlineNum, d->channelNumber, d->channelOnlineNum};
}

Node find(const Node &root, const char *id)
{
    return std::static_pointer_cast<DeviceTreeNode>(root->findNode(QString::fromLatin1(id)));
}

TEST(StoreTreeTest, BuildsGroupsStoresAndDevices)
{
    DeviceManager devices;
    devices.parseAllDevices(QStringLiteral(
        R"({"content":[{"display":true,"id":"c10","storeId":"s1","name":"cam10","online":true},)"
        R"({"display":true,"id":"c2","storeId":"s1","name":"cam2","online":true},)"
        R"({"display":true,"id":"n1","storeId":"s1","name":"rec","online":true,"channel":[)"
        R"({"display":true,"chnno":1,"name":"ch1","online":1}]}]})"));
    StoreManager stores(devices);
    const QByteArray reply = R"([
      {"id":"g2","parentId":"0","children":[
          {"id":"g2a","children":[],"context":{"name":"sub","stores":[
              {"id":"s1","name":"store10","deviceNumber":3,"deviceOnlineNum":3,"channelNumber":3,"channelOnlineNum":2},
              {"id":"s2","name":"store9","deviceNumber":1,"deviceOnlineNum":0,"channelNumber":1,"channelOnlineNum":0}]}},
          {"id":"g2empty","context":{"name":"nothing","stores":[]}}],
       "context":{"name":"beta","stores":[{"id":"s3","name":"alpha store","channelNumber":4,"channelOnlineNum":4}]}},
      {"id":"g1","context":{"stores":[{"id":"s4","name":"x"},{"id":"s5","groupName":"fallback"},{"id":"s6","groupName":"late"}]}},
      {"id":"g0","context":{"name":"empty","stores":[]}},
      {"id":"g9","context":{"stores":[{"id":"s7","groupName":7}]}},
      "not an object"
    ])";
    const Node root = stores.buildTree(reply);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->id(), QStringLiteral("-1"));
    EXPECT_EQ(root->type(), 1);
    // Natural order of the pinyin keys: g1 and g9 have empty keys (a name taken from
    // "groupName" gets none) and keep reply order before "beta"; "empty" has no store and
    // is pruned, as is g2's empty sub-group.
    EXPECT_EQ(childIds(root), (QStringList{"g1", "g9", "g2"}));
    const Node g1 = find(root, "g1");
    EXPECT_EQ(g1->node()->name(), QStringLiteral("fallback"));  // first store that names it
    EXPECT_EQ(g1->type(), 2);
    EXPECT_TRUE(g1->node()->data()->pinyinFull.isEmpty());     // keys not computed again
    EXPECT_EQ(find(root, "g9")->node()->name(), QString());    // a non-string groupName
    const Node g2 = find(root, "g2");
    EXPECT_EQ(childIds(g2), (QStringList{"s3", "g2a"}));  // stores and sub-groups mixed
    const Node g2a = find(root, "g2a");
    EXPECT_EQ(g2a->type(), 3);
    EXPECT_EQ(childIds(g2a), (QStringList{"s2", "s1"}));  // store9 before store10
    EXPECT_EQ(counts(g2a), (std::vector<int>{4, 3, 4, 2}));
    EXPECT_EQ(counts(g2), (std::vector<int>{4, 3, 8, 6}));
    EXPECT_EQ(counts(root), (std::vector<int>{4, 3, 8, 6}));

    const Node s1 = find(root, "s1");
    EXPECT_EQ(s1->type(), 4);
    EXPECT_EQ(s1->displayText(), QStringLiteral("store10 (2/3)"));
    EXPECT_EQ(childIds(s1), (QStringList{"c2", "c10", "n1#1"}));  // recorder flattened to its channel
    DeviceManager::NodeList cached;
    devices.devicesOfStore(QStringLiteral("s1"), cached);
    EXPECT_EQ(childAt(s1, 1)->node(), cached[0]);  // the cached object itself
    EXPECT_EQ(cached[0]->fullName(), QStringLiteral("store10_cam10"));
    EXPECT_EQ(childAt(s1, 1)->parent(), s1);
    EXPECT_TRUE(find(root, "s2")->isLeaf());  // a store without cached devices stays

    const Node objectReply = stores.buildTree(R"({"id":"g1"})");
    ASSERT_NE(objectReply, nullptr);
    EXPECT_TRUE(objectReply->isLeaf());
    EXPECT_EQ(stores.buildTree("not json"), nullptr);
}

// Collects the manager's signals on the emitting thread.
class SignalLog
{
public:
    struct Entry {
        bool load;
        Node node;
    };

    explicit SignalLog(StoreManager &manager)
    {
        QObject::connect(&manager, &StoreManager::storeLoad, &manager, [this](Node n) { push({true, n}); },
                         Qt::DirectConnection);
        QObject::connect(&manager, &StoreManager::searchResult, &manager, [this](Node n) { push({false, n}); },
                         Qt::DirectConnection);
    }

    // The next signal, or fails after the deadline.
    bool next(Entry *out, std::chrono::seconds timeout = 30s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return !entries_.empty(); }))
            return false;
        *out = entries_.front();
        entries_.pop_front();
        return true;
    }

    size_t pending()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    void push(Entry e)
    {
        threadcheck::CheckedSlot checked;  // called on the manager's worker
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(e));
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Entry> entries_;
};

// Waits until every task posted to "global.serial.queue" so far has run.
void drainGlobalQueue()
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    postGlobalTask([done] { done->set_value(); });
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
}

class StoreManagerSimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        sim::SimFixture fixture;
        QString error;
        ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"), &error)) << error.toStdString();
        server_ = std::make_unique<sim::PlatformServer>(fixture);
        ASSERT_TRUE(server_->start());
        const QString ca = dir_.filePath(QStringLiteral("ca.pem"));
        ASSERT_TRUE(sim::writeTextFile(ca.toStdString(), server_->caPem()));
        const QString ini = dir_.filePath(QStringLiteral("system.ini"));
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("[platform]\nurl=%1\nver=v9\ncaFile=%2\n")
                       .arg(QString::fromStdString(server_->baseUrl()), ca)
                       .toUtf8());
        file.close();
        System::instance().load(ini);
        PlatformHelper::instance()->init();
        signIn();
        manager_ = std::make_unique<StoreManager>(devices_);
        log_ = std::make_unique<SignalLog>(*manager_);
    }

    void TearDown() override
    {
        // Nothing of this manager may still be queued when it goes.
        drainGlobalQueue();
        drainGlobalQueue();
        drainGlobalQueue();
        log_.reset();
        manager_.reset();
        PlatformHelper::instance()->setUnauthorizedHandler(nullptr);
        PlatformHelper::instance()->setAccessToken("");
        server_->stop();
        System::instance().load(dir_.filePath(QStringLiteral("absent.ini")));
    }

    void signIn()
    {
        const char zeros[16] = {};
        const QJsonObject body{
            {QStringLiteral("account"), QStringLiteral("admin")},
            {QStringLiteral("enterpriseCode"), QStringLiteral("demo")},
            {QStringLiteral("password"),
             QString::fromStdString(encryptLoginPassword("Admin@123", loginCipherKey().c_str(), zeros))},
            {QStringLiteral("deviceFingerprint"), QStringLiteral("fp-directory")}};
        QString reply;
        int status = 0;
        ASSERT_TRUE(PlatformHelper::instance()->login(
            QJsonDocument(body).toJson().toStdString(),
            [&](int s, const QString &b) {
                status = s;
                reply = b;
            },
            10));
        ASSERT_EQ(status, 200) << reply.toStdString();
        const QJsonObject object = QJsonDocument::fromJson(reply.toUtf8()).object();
        PlatformHelper::instance()->setAccessToken(
            object.value(QStringLiteral("accessToken")).toString().toStdString());
    }

    Node load()
    {
        EXPECT_TRUE(manager_->refresh());
        SignalLog::Entry e;
        EXPECT_TRUE(log_->next(&e));
        EXPECT_TRUE(e.load);
        drainGlobalQueue();  // ready is set right after the signal
        return e.node;
    }

    Node searchFor(const QString &keyword)
    {
        drainGlobalQueue();  // the last search clears its flag after its signal
        manager_->search(keyword);
        SignalLog::Entry e;
        EXPECT_TRUE(log_->next(&e));
        EXPECT_FALSE(e.load);
        return e.node;
    }

    QTemporaryDir dir_;
    std::unique_ptr<sim::PlatformServer> server_;
    DeviceManager devices_;
    std::unique_ptr<StoreManager> manager_;
    std::unique_ptr<SignalLog> log_;
};

TEST_F(StoreManagerSimTest, RefreshBuildsTheDemoTree)
{
    const Node root = load();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(manager_->isReady());
    // huabeidaqu before huadongdaqu; the empty region is pruned.
    EXPECT_EQ(childIds(root), (QStringList{"g-north", "g-east"}));
    EXPECT_EQ(childIds(find(root, "g-north")), (QStringList{"g-beijing", "s-390"}));
    EXPECT_EQ(childIds(find(root, "g-east")), (QStringList{"g-hangzhou", "g-shanghai"}));
    EXPECT_EQ(find(root, "g-hangzhou")->node()->name(), QStringLiteral("杭州片区"));  // from "groupName"
    EXPECT_EQ(find(root, "g-shanghai")->type(), 3);
    EXPECT_EQ(find(root, "g-empty"), nullptr);

    const Node s101 = find(root, "s-101");
    EXPECT_EQ(counts(s101), (std::vector<int>{3, 2, 3, 2}));
    EXPECT_EQ(childIds(s101), (QStringList{"d-1003", "d-1002", "d-1001"}));  // cangku, damen, shouyin
    // s-301: the camera at 10.30.0.21 carries recorder channel 1; the other channels are
    // listed on their own, the unnamed one as "3".
    const Node s301 = find(root, "s-301");
    EXPECT_EQ(childIds(s301), (QStringList{"n-3000#3", "n-3000#2", "d-3001", "n-3000#4"}));
    const Node front = find(root, "d-3001");
    ASSERT_NE(front->node()->nvrChannel(), nullptr);
    EXPECT_EQ(front->node()->nvrChannel()->id(), QStringLiteral("n-3000#1"));
    EXPECT_EQ(front->node()->fullName(), QStringLiteral("北京王府井店_前台"));
    EXPECT_EQ(find(root, "d-hidden"), nullptr);
    EXPECT_EQ(counts(root)[0], 9);
    EXPECT_EQ(manager_->findNode(QStringLiteral("s-390")), find(root, "s-390"));
}

TEST_F(StoreManagerSimTest, SecondRefreshKeepsNodeIdentity)
{
    const Node first = load();
    ASSERT_NE(first, nullptr);
    const auto camera = find(first, "d-1001")->node();
    camera->setVideoStatus(DeviceNode::Opened);
    camera->setCredentials(QStringLiteral("admin"), QStringLiteral("pw"));
    const Node second = load();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(find(second, "d-1001")->node(), camera);
    EXPECT_EQ(camera->videoStatus(), DeviceNode::Opened);
    EXPECT_EQ(camera->data()->user, QStringLiteral("admin"));
    EXPECT_EQ(camera->fullName(), QStringLiteral("上海南京路店_收银台"));
    // The first tree still stands for whoever holds it.
    EXPECT_EQ(find(first, "d-1001")->node(), camera);

    // A single-device refresh through the platform reaches the same object.
    std::promise<DeviceManager::NodePtr> refreshed;
    devices_.updateDeviceInfo(QStringLiteral("HVX1001"), 0,
                              [&](DeviceManager::NodePtr n) { refreshed.set_value(n); }, true);
    auto future = refreshed.get_future();
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get(), camera);
    // And one of a recorder channel that records a camera returns the link.
    std::promise<DeviceManager::NodePtr> linked;
    devices_.updateDeviceInfo(QStringLiteral("NVR3000"), 1,
                              [&](DeviceManager::NodePtr n) { linked.set_value(n); }, true);
    auto linkFuture = linked.get_future();
    ASSERT_EQ(linkFuture.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(linkFuture.get(), find(second, "d-3001")->node()->nvrChannel());
}

TEST_F(StoreManagerSimTest, SearchFindsStoresAndDevices)
{
    const Node root = load();
    ASSERT_NE(root, nullptr);
    // A store's name: the path to it, with all its devices.
    const Node byStore = searchFor(QStringLiteral("南京"));
    ASSERT_NE(byStore, nullptr);
    EXPECT_EQ(childIds(byStore), (QStringList{"g-east"}));
    EXPECT_EQ(childIds(find(byStore, "g-shanghai")), (QStringList{"s-101"}));
    EXPECT_EQ(find(byStore, "s-101")->childCount(), 3);
    // A device's name in a store that does not match: only that device.
    const Node byDevice = searchFor(QStringLiteral("前台"));
    ASSERT_NE(byDevice, nullptr);
    EXPECT_EQ(childIds(find(byDevice, "s-301")), (QStringList{"d-3001"}));
    EXPECT_EQ(childIds(byDevice), (QStringList{"g-north"}));
    // Nothing: a null result. The same keyword again is dropped, the next one runs.
    EXPECT_EQ(searchFor(QStringLiteral("不存在")), nullptr);
    manager_->search(QStringLiteral("不存在"));
    EXPECT_EQ(searchFor(QStringLiteral("")), root);
    // Searching leaves the tree as it was.
    EXPECT_EQ(find(root, "d-3001")->parent(), find(root, "s-301"));
    EXPECT_EQ(find(root, "d-3001")->row(), 2);
    // After a refresh the same keyword runs again, on the new tree.
    EXPECT_EQ(searchFor(QStringLiteral("前台")) != nullptr, true);
    const Node fresh = load();
    const Node again = searchFor(QStringLiteral("前台"));
    ASSERT_NE(again, nullptr);
    // A device found in a store that does not match comes as a copy with its own node.
    const Node found = std::static_pointer_cast<DeviceTreeNode>(again->findNode(QStringLiteral("d-3001")));
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found->node(), find(fresh, "d-3001")->node());
    EXPECT_EQ(found->node()->name(), QStringLiteral("前台"));
    EXPECT_EQ(log_->pending(), 0u);
}

// The ids of a tree, depth first, with its shape: equal strings mean equal trees.
QString shape(const TreeNode::Ptr &n)
{
    if (!n)
        return QStringLiteral("null");
    QString out = n->id() + QLatin1Char('(');
    n->forEachChild([&](const TreeNode::Ptr &c) { out += shape(c) + QLatin1Char(' '); });
    return out + QLatin1Char(')');
}

TEST_F(StoreManagerSimTest, KeywordsTypedDuringASearchEndWithTheLast)
{
    const Node root = load();
    ASSERT_NE(root, nullptr);
    struct Case {
        const char *label;
        QString running;
        QStringList typed;  // given while the running search is held
        bool searchesAgain;
    };
    const Case cases[] = {
        {"last keyword searched", QStringLiteral("北"), {"北京", "前", "前台"}, true},
        {"back to the running keyword", QStringLiteral("南京"), {"南", "南京"}, false},
        {"cleared field", QStringLiteral("前台"), {"前", ""}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        drainGlobalQueue();
        // The latch holds the queue, so the first search is under way (posted, flagged)
        // while the others come in.
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        postGlobalTask([open] { open.wait_for(30s); });
        manager_->search(c.running);
        for (const QString &k : c.typed)
            manager_->search(k);
        gate.set_value();

        SignalLog::Entry first;
        ASSERT_TRUE(log_->next(&first));
        EXPECT_FALSE(first.load);
        EXPECT_EQ(shape(first.node), shape(c.running.isEmpty() ? root : root->searchNode(c.running, nullptr)));
        drainGlobalQueue();
        drainGlobalQueue();
        if (c.searchesAgain) {
            SignalLog::Entry last;
            ASSERT_TRUE(log_->next(&last, 5s));
            EXPECT_FALSE(last.load);
            const QString keyword = c.typed.last();
            const Node expected = keyword.isEmpty() ? root : std::static_pointer_cast<DeviceTreeNode>(
                                                                 root->searchNode(keyword, nullptr));
            EXPECT_EQ(shape(last.node), shape(expected));
            if (keyword.isEmpty()) {
                EXPECT_EQ(last.node, root);
            }
        }
        EXPECT_EQ(log_->pending(), 0u);  // intermediate keywords were skipped
    }
    // The manager is free again: the next keyword runs at once.
    EXPECT_NE(searchFor(QStringLiteral("收银")), nullptr);
}

TEST_F(StoreManagerSimTest, CopyTreeIsADeepCopy)
{
    EXPECT_EQ(manager_->copyTree(), nullptr);  // no tree yet
    const Node root = load();
    ASSERT_NE(root, nullptr);
    const TreeNode::Ptr copy = manager_->copyTree();
    ASSERT_NE(copy, nullptr);
    // Same shape and ids, no node or device record shared.
    std::function<void(const TreeNode::Ptr &, const TreeNode::Ptr &)> same = [&](const TreeNode::Ptr &a,
                                                                                  const TreeNode::Ptr &b) {
        ASSERT_NE(a, b);
        EXPECT_EQ(a->id(), b->id());
        const auto da = std::static_pointer_cast<DeviceTreeNode>(a);
        const auto db = std::static_pointer_cast<DeviceTreeNode>(b);
        EXPECT_NE(da->node(), db->node());
        EXPECT_EQ(da->node()->name(), db->node()->name());
        ASSERT_EQ(childIds(a), childIds(b));
        for (int row = 0; row < a->childCount(); ++row) {
            EXPECT_EQ(b->child(row)->parent(), b);
            same(a->child(row), b->child(row));
        }
    };
    same(root, copy);
    // Editing the copy leaves the published tree alone.
    copy->removeChild(QStringLiteral("d-1001"), true);
    EXPECT_EQ(copy->findNode(QStringLiteral("d-1001")), nullptr);
    EXPECT_NE(find(root, "d-1001"), nullptr);
    EXPECT_EQ(manager_->root(), root);
    EXPECT_NE(manager_->copyTree()->findNode(QStringLiteral("d-1001")), nullptr);
}

TEST_F(StoreManagerSimTest, StoreNamedInMegabytesLoadsCut)
{
    // 5 MB of one Chinese character (3 bytes each) and counts past 32 bits, from the
    // platform itself: the store loads with 341 whole characters of its name.
    std::string name;
    while (name.size() < (5u << 20))
        name += "\xe5\xba\x97";
    sim::Fault f;
    f.path = "/webapp/stores/native/tree";
    f.kind = sim::FaultKind::Status;
    f.status = 200;
    f.body = R"([{"id":"g","context":{"name":"g","stores":[{"id":"s-101","name":")" + name +
             R"(","deviceNumber":4294967296,"channelNumber":2147483647},{"id":"s-x","channelNumber":1}]}}])";
    server_->addFault(f);
    const Node root = load();
    ASSERT_NE(root, nullptr);
    const Node store = find(root, "s-101");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->node()->name().size(), 341);
    EXPECT_EQ(store->node()->name().toUtf8().size(), 1023);
    EXPECT_EQ(childIds(store), (QStringList{"d-1003", "d-1002", "d-1001"}));  // its cached devices
    EXPECT_EQ(counts(store), (std::vector<int>{INT_MAX, 0, INT_MAX, 0}));
    EXPECT_EQ(counts(root), (std::vector<int>{INT_MAX, 0, INT_MAX, 0}));
    EXPECT_EQ(find(root, "d-1001")->node()->fullName().toUtf8().size(), 1023 + 1 + int(strlen("收银台")));
}

TEST_F(StoreManagerSimTest, FailedRequestsEndTheRefresh)
{
    const Node root = load();
    ASSERT_NE(root, nullptr);
    struct Case {
        const char *label;
        sim::Fault fault;
        bool storeTreeAsked;
    };
    auto fault = [](const char *path, sim::FaultKind kind, int status) {
        sim::Fault f;
        f.path = path;
        f.kind = kind;
        f.status = status;
        return f;
    };
    const Case cases[] = {
        {"device list 500", fault("/webapp/devices", sim::FaultKind::Status, 500), false},
        // A 401 goes to the unauthorised handler and never to the callback.
        {"device list 401", fault("/webapp/devices", sim::FaultKind::Status, 401), false},
        {"store tree 503", fault("/webapp/stores/native/tree", sim::FaultKind::Status, 503), true},
        {"store tree 401", fault("/webapp/stores/native/tree", sim::FaultKind::Status, 401), true},
        {"store tree not json", fault("/webapp/stores/native/tree", sim::FaultKind::NonJson, 200), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server_->clearFaults();
        server_->clearRequests();
        server_->addFault(c.fault);
        ASSERT_TRUE(manager_->refresh());
        drainGlobalQueue();
        drainGlobalQueue();
        drainGlobalQueue();
        EXPECT_TRUE(manager_->isReady());
        EXPECT_EQ(manager_->root(), root);
        EXPECT_EQ(log_->pending(), 0u);
        bool asked = false;
        for (const auto &r : server_->requests())
            asked = asked || r.path == "/webapp/stores/native/tree";
        EXPECT_EQ(asked, c.storeTreeAsked);
    }
    server_->clearFaults();
    // An object where the array belongs: an empty tree, still announced.
    sim::Fault object;
    object.path = "/webapp/stores/native/tree";
    object.status = 200;
    object.body = "{\"content\":[]}";
    server_->addFault(object);
    const Node empty = load();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isLeaf());
}

TEST_F(StoreManagerSimTest, RefreshWhileRefreshingIsRefused)
{
    // Two refreshes before the first task starts both run, one after the other.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    postGlobalTask([open] { open.wait_for(30s); });
    EXPECT_TRUE(manager_->refresh());
    EXPECT_TRUE(manager_->refresh());
    gate.set_value();
    SignalLog::Entry first;
    SignalLog::Entry second;
    ASSERT_TRUE(log_->next(&first));
    ASSERT_TRUE(log_->next(&second));
    EXPECT_TRUE(first.load && second.load);
    EXPECT_NE(first.node, second.node);
    drainGlobalQueue();

    // While a refresh waits for its answer, another is refused and searches are dropped.
    sim::Fault slow;
    slow.path = "/webapp/devices";
    slow.kind = sim::FaultKind::Delay;
    slow.delayMs = 1500;
    slow.count = 1;
    server_->addFault(slow);
    ASSERT_TRUE(manager_->refresh());
    std::promise<void> started;
    // Runs after requestAllDevices has begun: the queue is serial, so post from inside.
    bool refused = false;
    auto probe = std::make_shared<std::promise<void>>();
    auto probeDone = probe->get_future();
    std::thread asker([&] {
        // ready turns false inside the refresh task; wait for it (bounded).
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (manager_->isReady() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        refused = !manager_->refresh();
        manager_->search(QStringLiteral("前台"));
        EXPECT_EQ(manager_->findNode(QStringLiteral("s-101")), nullptr);
        EXPECT_EQ(manager_->copyTree(), nullptr);
        probe->set_value();
    });
    ASSERT_EQ(probeDone.wait_for(30s), std::future_status::ready);
    asker.join();
    EXPECT_TRUE(refused);
    SignalLog::Entry e;
    ASSERT_TRUE(log_->next(&e));
    EXPECT_TRUE(e.load);
    drainGlobalQueue();
    EXPECT_EQ(log_->pending(), 0u);
}

} // namespace
