// The store tree's search index against the plain tree walk it stands in for, over a
// generated world with Latin names added; and refreshes that rename a camera.
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/DirectorySearchIndex.h"
#include "halvex/platform/StoreManager.h"
#include "sim/SimFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Node = DeviceTreeNodePtr;

// Ids, kinds, display texts and shape of a tree; equal strings mean equal trees.
QString describeTree(const TreeNode::Ptr &n)
{
    if (!n)
        return QStringLiteral("null");
    const auto d = std::static_pointer_cast<DeviceTreeNode>(n);
    QString out = QStringLiteral("%1:%2:%3(").arg(n->id()).arg(d->type()).arg(d->displayText());
    n->forEachChild([&](const TreeNode::Ptr &c) { out += describeTree(c) + QLatin1Char(' '); });
    return out + QLatin1Char(')');
}

std::string describe(const TreeNode::Ptr &n)
{
    return describeTree(n).toStdString();
}

QJsonObject camera(const QString &id, const QString &store, const QString &name)
{
    return QJsonObject{{QStringLiteral("display"), true},    {QStringLiteral("id"), id},
                       {QStringLiteral("storeId"), store},   {QStringLiteral("name"), name},
                       {QStringLiteral("sn"), id + "-sn"},   {QStringLiteral("online"), true},
                       {QStringLiteral("ip"), QStringLiteral("192.168.9.") + id.right(2)}};
}

// A generated world of 40 stores and 400 cameras (with recorders) plus cameras whose names
// mix Latin letters of both cases, digits and Chinese.
class GeneratedWorld : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        const QString path = dir_.filePath(QStringLiteral("world.json"));
        sim::SimFixture fixture;
        QString error;
        ASSERT_TRUE(sim::generateFixture(path, 40, 400, &error)) << error.toStdString();
        ASSERT_TRUE(fixture.load(path, &error)) << error.toStdString();
        QJsonArray items = fixture.deviceItems(0, 4102444800);
        const char *extra[] = {"Front Door", "front door 2", "FRONT", "Cam-A1", "cam-a10", "门口Cam1", "收银台cam",
                               "0号", "00", "Ａ全角"};
        int n = 0;
        for (const char *name : extra) {
            items.append(camera(QStringLiteral("x%1").arg(n, 2, 10, QLatin1Char('0')),
                                QStringLiteral("s%1").arg(n % 3), QString::fromUtf8(name)));
            ++n;
        }
        devices_.parseAllDevices(QJsonDocument(QJsonObject{{QStringLiteral("content"), items}}).toJson());
        storeDoc_ = QJsonDocument(fixture.storeTree(0)).toJson(QJsonDocument::Compact);
        root_ = manager_.buildTree(storeDoc_);
        ASSERT_NE(root_, nullptr);
    }

    QTemporaryDir dir_;
    DeviceManager devices_;
    StoreManager manager_{devices_};
    QByteArray storeDoc_;
    Node root_;
};

TEST_F(GeneratedWorld, IndexGivesWhatTheTreeWalkGives)
{
    const DirectorySearchIndex index(root_);
    const QString keywords[] = {
        // Chinese, whole and partial; a store's name brings all its devices
        QStringLiteral("摄像机1"), QStringLiteral("门店1"), QStringLiteral("华东"), QStringLiteral("通道"),
        QStringLiteral("录像机"), QStringLiteral("片区"),  // groups never match by their own names
        // pinyin initials and spellings are not names: nothing, as the walk finds
        QStringLiteral("sxj"), QStringLiteral("shexiangji"),
        // digits
        QStringLiteral("1"), QStringLiteral("12"), QStringLiteral("0"), QStringLiteral("399"), QStringLiteral("00"),
        // case is significant
        QStringLiteral("Front"), QStringLiteral("front"), QStringLiteral("FRONT"), QStringLiteral("cam"),
        QStringLiteral("Cam"), QStringLiteral("A1"), QStringLiteral("a1"), QStringLiteral("Ａ"),
        // mixed
        QStringLiteral("门口C"), QStringLiteral("台cam"),
        // across two names the buffer holds back to back (a digit ends one, a syllable
        // begins the next), and U+3000, whose bytes sit inside "10" one byte off
        QStringLiteral("1华"), QString(QChar(0x3000)), QStringLiteral("不存在"),
        // the whole tree under its stores
        QString(),
    };
    for (const QString &k : keywords) {
        SCOPED_TRACE(k.toStdString());
        EXPECT_EQ(describe(index.search(k)), describe(root_->searchNode(k, nullptr)));
    }
    // The tree searched is left as it was.
    const Node store = std::static_pointer_cast<DeviceTreeNode>(root_->findNode(QStringLiteral("s1")));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->child(0)->parent(), store);
}

TEST_F(GeneratedWorld, RenameInPlaceMakesTheIndexStale)
{
    const DirectorySearchIndex index(root_);
    EXPECT_FALSE(index.stale());
    DeviceManager::NodeList cached;
    devices_.devicesOfStore(QStringLiteral("s2"), cached);
    ASSERT_FALSE(cached.empty());
    cached[0]->setVideoStatus(DeviceNode::Opened);  // not a name: still current
    EXPECT_FALSE(index.stale());
    cached[0]->update([](DeviceNodeData &d) { d.name = QStringLiteral("Renamed Zed"); });
    EXPECT_TRUE(index.stale());
    const DirectorySearchIndex fresh(root_);
    EXPECT_FALSE(fresh.stale());
    EXPECT_EQ(describe(fresh.search(QStringLiteral("Zed"))), describe(root_->searchNode(QStringLiteral("Zed"), nullptr)));
    EXPECT_NE(fresh.search(QStringLiteral("Zed")), nullptr);
}

TEST_F(GeneratedWorld, UnchangedRebuildCopiesTheLastTree)
{
    auto find = [](const Node &root, const char *id) {
        return std::static_pointer_cast<DeviceTreeNode>(root->findNode(QString::fromLatin1(id)));
    };
    // Nothing changed: a copy of the last tree, equal to what a full build gives.
    const Node again = manager_.buildTree(storeDoc_);
    StoreManager other(devices_);
    const Node full = other.buildTree(storeDoc_);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, root_);
    EXPECT_EQ(describe(again), describe(full));
    const Node before = find(root_, "d7");
    const Node now = find(again, "d7");
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, before);                    // new tree nodes ...
    EXPECT_EQ(now->node(), before->node());    // ... holding the same records
    EXPECT_EQ(now->parent(), find(again, "s7"));  // linked into the new tree
    EXPECT_EQ(before->parent(), find(root_, "s7"));  // the last tree is left as it was

    // A camera renamed in place: the next build is a full one and sorts by the new name.
    DeviceManager::NodeList cached;
    devices_.devicesOfStore(QStringLiteral("s7"), cached);
    ASSERT_GE(cached.size(), 2u);
    const QString lastId = find(again, "s7")->child(find(again, "s7")->childCount() - 1)->id();
    for (const auto &n : cached) {
        if (n->id() == lastId)
            n->update([](DeviceNodeData &d) {
                d.name = QStringLiteral("0 first");
                DeviceNode::setPinyinKeys(d);
            });
    }
    const Node renamed = manager_.buildTree(storeDoc_);
    EXPECT_EQ(find(renamed, "s7")->child(0)->id(), lastId);
    EXPECT_EQ(describe(renamed), describe(StoreManager(devices_).buildTree(storeDoc_)));
}

// A refreshed tree's index made from the last one: taken over when the tree is a copy of
// the last one's shape, read anew when the tree differs or a name changed; every way it
// answers as the walk over the new tree does, with the last tree and index gone.
TEST_F(GeneratedWorld, IndexFromTheLastIndexAnswersForTheNewTree)
{
    const QString keywords[] = {QStringLiteral("摄像机1"), QStringLiteral("门店1"), QStringLiteral("Front"),
                                QStringLiteral("1"), QStringLiteral("Zed"), QString()};
    enum Change { Nothing, OtherBuild, RenameBefore, RenameAfter };
    for (const Change change : {Nothing, OtherBuild, RenameBefore, RenameAfter}) {
        SCOPED_TRACE(static_cast<int>(change));
        auto last = std::make_unique<DirectorySearchIndex>(manager_.buildTree(storeDoc_));
        DeviceManager::NodeList cached;
        devices_.devicesOfStore(QStringLiteral("s3"), cached);
        ASSERT_FALSE(cached.empty());
        auto rename = [&](const char *name) {
            cached[0]->update([name](DeviceNodeData &d) {
                d.name = QString::fromUtf8(name);
                DeviceNode::setPinyinKeys(d);
            });
        };
        if (change == RenameBefore)
            rename("Zed before");
        StoreManager other(devices_);
        const Node next = change == OtherBuild ? other.buildTree(storeDoc_) : manager_.buildTree(storeDoc_);
        ASSERT_NE(next, nullptr);
        DirectorySearchIndex index(next, *last);
        last.reset();  // the last index and, with it, the last tree
        root_.reset();
        EXPECT_EQ(index.root(), next);
        if (change == RenameAfter) {
            rename("Zed after");
            EXPECT_TRUE(index.stale());
            continue;
        }
        EXPECT_FALSE(index.stale());
        for (const QString &k : keywords) {
            SCOPED_TRACE(k.toStdString());
            EXPECT_EQ(describe(index.search(k)), describe(next->searchNode(k, nullptr)));
        }
        if (change == RenameBefore) {
            EXPECT_NE(index.search(QStringLiteral("Zed")), nullptr);
        }
    }
}

// A second device list in which one camera has a new name (and every other item is as it
// was): the new tree shows the new name on the same node object, which keeps the
// operator's state; the unchanged cameras keep their objects and their pinyin keys.
TEST(DirectoryRefreshTest, RenamedCameraKeepsItsLocalState)
{
    auto list = [](const char *renamed) {
        return QStringLiteral(R"({"content":[)"
                              R"({"display":true,"id":"c1","storeId":"s1","name":"%1","online":true,"ip":"10.0.0.1"},)"
                              R"({"display":true,"id":"c2","storeId":"s1","name":"前台","online":true},)"
                              R"({"display":true,"id":"c3","storeId":"s2","name":"仓库","online":false}]})")
            .arg(QString::fromUtf8(renamed));
    };
    const QByteArray stores = R"([{"id":"g","context":{"name":"华东","stores":[
        {"id":"s1","name":"南京路店","channelNumber":2,"channelOnlineNum":2},
        {"id":"s2","name":"北京店","channelNumber":1}]}}])";
    DeviceManager devices;
    StoreManager manager(devices);
    devices.parseAllDevices(list("收银台"));
    const Node first = manager.buildTree(stores);
    ASSERT_NE(first, nullptr);
    const auto node = [](const Node &root, const char *id) {
        return std::static_pointer_cast<DeviceTreeNode>(root->findNode(QString::fromLatin1(id)));
    };
    const auto cam = node(first, "c1")->node();
    const auto other = node(first, "c2")->node();
    const auto elsewhere = node(first, "c3")->node();
    const QString otherSpelling = other->pinyinFull();
    const QString elsewhereSpelling = elsewhere->pinyinFull();
    cam->setVideoStatus(DeviceNode::Opened);
    cam->setCredentials(QStringLiteral("admin"), QStringLiteral("secret"));
    EXPECT_EQ(node(first, "s1")->child(0)->id(), QStringLiteral("c2"));  // qiantai before shouyintai

    devices.parseAllDevices(list("安全门"));
    const Node second = manager.buildTree(stores);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, first);
    const Node renamed = node(second, "c1");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->node(), cam);
    EXPECT_EQ(renamed->displayText(), QStringLiteral("安全门"));
    EXPECT_EQ(cam->videoStatus(), DeviceNode::Opened);
    EXPECT_EQ(cam->data()->user, QStringLiteral("admin"));
    EXPECT_EQ(cam->data()->password, QStringLiteral("secret"));
    EXPECT_EQ(cam->fullName(), QStringLiteral("南京路店_安全门"));
    EXPECT_EQ(cam->data()->pinyinInitials, QStringLiteral("aqm"));
    EXPECT_EQ(node(second, "s1")->child(0)->id(), QStringLiteral("c1"));  // anquanmen now sorts first
    // The others: same objects, keys not spelt again (the same string data).
    EXPECT_EQ(node(second, "c2")->node(), other);
    EXPECT_EQ(node(second, "c3")->node(), elsewhere);
    EXPECT_EQ(other->pinyinFull().constData(), otherSpelling.constData());
    EXPECT_EQ(elsewhere->pinyinFull().constData(), elsewhereSpelling.constData());
    // Searches of the new tree find the new name, not the old one.
    const DirectorySearchIndex index(second);
    EXPECT_NE(index.search(QStringLiteral("安全")), nullptr);
    EXPECT_EQ(index.search(QStringLiteral("收银")), nullptr);
}

} // namespace
