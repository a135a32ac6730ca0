// Tree nodes: natural order, display texts, search, copies, removal and store extraction
// on hand-built trees.
#include "halvex/platform/DeviceTreeNode.h"

#include <gtest/gtest.h>

namespace {

// Maps any comparison result to -1, 0 or 1, so the cases depend only on order and not on how large
// naturalCompare's return is; for example, sign(-7) gives 0 - 1 = -1.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(DeviceTreeNodeTest, NaturalCompare)
{
    // One comparison: the two strings, the case rule and the expected sign of comparing a with b.
    struct Case {
        const char *a;
        const char *b;
        Qt::CaseSensitivity cs;
        int expected;  // sign
    };
    // Digit runs compare by value, so "cam2" comes before "cam10" (2 < 10). A digit sorts before a
    // letter. When values are equal, the shorter run "1" comes before "01". An empty string comes
    // before any other.
    const Case cases[] = {
        {"cam2", "cam10", Qt::CaseInsensitive, -1},
        {"A", "a", Qt::CaseInsensitive, 0},
        {"A", "a", Qt::CaseSensitive, -1},
        {"7", "a", Qt::CaseInsensitive, -1},
        {"a", "5", Qt::CaseInsensitive, 1},
        {"a1", "a01", Qt::CaseInsensitive, -1},
        {"x0", "x", Qt::CaseInsensitive, 1},
        {"", "a", Qt::CaseInsensitive, -1},
        {"", "", Qt::CaseInsensitive, 0},
        {"store9", "store9", Qt::CaseInsensitive, 0},
        {"a-b", "a_b", Qt::CaseInsensitive, -1},
        // Runs beyond 64 bits compare by length after leading zeros, then by digits.
        {"cam99999999999999999999", "cam100000000000000000000", Qt::CaseInsensitive, -1},
        {"cam123456789012345678901", "cam123456789012345678902", Qt::CaseInsensitive, -1},
        {"cam123456789012345678901x", "cam123456789012345678901y", Qt::CaseInsensitive, -1},
        {"cam0000000000000000000000000007", "cam8", Qt::CaseInsensitive, -1},
        {"cam18446744073709551616", "cam18446744073709551615", Qt::CaseInsensitive, 1},
    };
    // Each pair is checked in both directions, so swapping the arguments must negate the sign, and
    // 0 must stay 0.
    for (const Case &c : cases) {
        // Names the pair in any failure, because one loop covers every case.
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const QString a = QString::fromLatin1(c.a);
        const QString b = QString::fromLatin1(c.b);
        EXPECT_EQ(sign(naturalCompare(a, b, c.cs)), c.expected);
        EXPECT_EQ(sign(naturalCompare(b, a, c.cs)), -c.expected);
    }
}

using Node = DeviceTreeNode::Ptr;

// Id and type go to the constructor and are also written into the shared DeviceNodeData. The
// pinyin key falls back to the name, so Latin test names sort and search by themselves.
Node makeNode(const QString &id, int type, const QString &name, const QString &pinyin = QString())
{
    auto node = std::make_shared<DeviceTreeNode>(id, type);
    node->node()->update([&](DeviceNodeData &d) {
        d.id = id;
        d.type = type;
        d.name = name;
        d.pinyinFull = pinyin.isEmpty() ? name : pinyin;
    });
    return node;
}

// A node built with an empty id gets a numeric id one above the one before. Store type 4 shows
// online/total channels after its name; setPlainName suppresses that suffix; type 7 shows the bare
// name.
TEST(DeviceTreeNodeTest, IdsDisplayTextsAndSort)
{
    auto first = std::make_shared<DeviceTreeNode>(QString(), 2);
    auto second = std::make_shared<DeviceTreeNode>(QString(), 2);
    // Relies on the two constructions following each other with no other node made in between.
    EXPECT_EQ(second->id().toULongLong(), first->id().toULongLong() + 1);
    EXPECT_EQ(DeviceTreeNode(1).id(), QStringLiteral("-1"));

    auto store = makeNode(QStringLiteral("s1"), 4, QStringLiteral("Main"));
    store->node()->update([](DeviceNodeData &d) {
        d.channelOnlineNum = 3;
        d.channelNumber = 5;
    });
    EXPECT_EQ(store->displayText(), QStringLiteral("Main (3/5)"));
    auto group = makeNode(QStringLiteral("g1"), 2, QStringLiteral("East"));
    group->setPlainName(true);
    EXPECT_EQ(group->displayText(), QStringLiteral("East"));
    EXPECT_EQ(makeNode(QStringLiteral("d"), 7, QStringLiteral("ch")) ->displayText(), QStringLiteral("ch"));

    // "7up" sorts first because a digit comes before a letter. "cam02b" falls after "Cam2" and
    // before "cam10", since its run 02 has value 2.
    for (const char *name : {"cam10", "Cam2", "cam1", "7up", "cam02b"})
        store->addChild(makeNode(QString::fromLatin1(name), 6, QString::fromLatin1(name)));
    store->sort();
    QStringList order;
    store->forEachChild([&](const TreeNode::Ptr &c) { order << c->id(); });
    EXPECT_EQ(order, (QStringList{"7up", "cam1", "Cam2", "cam02b", "cam10"}));
    EXPECT_TRUE(store->hasChild(QStringLiteral("cam1")));
    EXPECT_FALSE(store->hasChild(QStringLiteral("s1")));
    // row() reports the child's position after sorting.
    EXPECT_EQ(store->child(0)->row(), 0);
    EXPECT_EQ(store->child(4)->row(), 4);
    // Out-of-range indices, negative ones included, give nullptr rather than failing.
    EXPECT_EQ(store->child(5), nullptr);
    EXPECT_EQ(store->child(-1), nullptr);
}

// root -> East(2) -> Shanghai(3) -> {Nanjing Rd(4): front, back; Xujiahui(4): door, hall}
//                 -> Lonely(4), no devices
//      -> Zeta(2) -> Tianjin(4): dock
struct SampleTree {
    // Handles on every original node, so tests can compare search results and copies against the
    // tree they came from.
    Node root, east, shanghai, nanjing, xujiahui, lonely, zeta, tianjin;
    Node front, back, door, hall, dock;

    // Lonely is a store with no devices, and hall is a type 7 node with id "n1#2". Searches rely
    // on both.
    SampleTree()
    {
        root = makeNode(QStringLiteral("-1"), 1, QString());
        east = makeNode(QStringLiteral("g-east"), 2, QStringLiteral("East"));
        shanghai = makeNode(QStringLiteral("g-sh"), 3, QStringLiteral("Shanghai"));
        nanjing = makeNode(QStringLiteral("s-nj"), 4, QStringLiteral("Nanjing Rd"));
        xujiahui = makeNode(QStringLiteral("s-xjh"), 4, QStringLiteral("Xujiahui"));
        lonely = makeNode(QStringLiteral("s-lonely"), 4, QStringLiteral("Lonely"));
        zeta = makeNode(QStringLiteral("g-zeta"), 2, QStringLiteral("Zeta"));
        tianjin = makeNode(QStringLiteral("s-tj"), 4, QStringLiteral("Tianjin"));
        front = makeNode(QStringLiteral("d-front"), 6, QStringLiteral("front cam"));
        back = makeNode(QStringLiteral("d-back"), 6, QStringLiteral("back cam"));
        door = makeNode(QStringLiteral("d-door"), 6, QStringLiteral("door"));
        hall = makeNode(QStringLiteral("n1#2"), 7, QStringLiteral("hall"));
        dock = makeNode(QStringLiteral("d-dock"), 6, QStringLiteral("dock"));
        root->addChild(east);
        root->addChild(zeta);
        east->addChild(shanghai);
        east->addChild(lonely);
        shanghai->addChild(nanjing);
        shanghai->addChild(xujiahui);
        nanjing->addChild(front);
        nanjing->addChild(back);
        xujiahui->addChild(door);
        xujiahui->addChild(hall);
        zeta->addChild(tianjin);
        tianjin->addChild(dock);
    }
};

QStringList pathIds(const TreeNode::Ptr &tree)
{
    // Pre-order ids of a result tree.
    QStringList ids;
    // The walk is held in a std::function so the lambda can call itself through walk.
    std::function<void(const TreeNode::Ptr &)> walk = [&](const TreeNode::Ptr &n) {
        ids << n->id();
        n->forEachChild(walk);
    };
    // A null result yields an empty list, which matches the cases that expect {}.
    if (tree)
        walk(tree);
    return ids;
}

// Each expected list is the pre-order of the result tree: ancestors of every hit, down from the
// root copy.
TEST(DeviceTreeNodeTest, SearchBuildsCopies)
{
    SampleTree t;
    struct Case {
        const char *keyword;
        QStringList ids;
    };
    // With "o", the hits are "front cam", "door" and "dock". "Lonely" also contains o but brings
    // no devices, so it is dropped. "back cam" and "hall" have no o and are left out.
    const Case cases[] = {
        {"Nanjing", {"-1", "g-east", "g-sh", "s-nj", "d-front", "d-back"}},
        {"door", {"-1", "g-east", "g-sh", "s-xjh", "d-door"}},
        {"hall", {"-1", "g-east", "g-sh", "s-xjh", "n1#2"}},
        {"cam", {"-1", "g-east", "g-sh", "s-nj", "d-front", "d-back"}},
        {"Lonely", {}},   // a matching store without devices
        {"East", {}},     // groups never match by their own names
        {"Zeta", {}},
        {"nothing", {}},
        {"o", {"-1", "g-east", "g-sh", "s-nj", "d-front", "s-xjh", "d-door", "g-zeta", "s-tj", "d-dock"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyword);
        const TreeNode::Ptr result = t.root->searchNode(QString::fromLatin1(c.keyword), nullptr);
        EXPECT_EQ(pathIds(result), c.ids);
        if (!result)
            continue;
        // A hit always comes back under a new root copy, never the searched root itself.
        EXPECT_NE(result, t.root);
    }

    // A matching store brings its devices sharing their DeviceNodes; a device found in a
    // store that does not match comes with a DeviceNode of its own.
    const auto store = std::static_pointer_cast<DeviceTreeNode>(
        t.root->searchNode(QStringLiteral("Nanjing"), nullptr)->findNode(QStringLiteral("s-nj")));
    // The matched store gets its own record, while its devices keep sharing theirs with the
    // original tree.
    ASSERT_NE(store, nullptr);
    EXPECT_NE(store->node(), t.nanjing->node());
    EXPECT_EQ(std::static_pointer_cast<DeviceTreeNode>(store->child(0))->node(), t.front->node());
    const auto result = t.root->searchNode(QStringLiteral("door"), nullptr);
    const auto door = std::static_pointer_cast<DeviceTreeNode>(result->findNode(QStringLiteral("d-door")));
    ASSERT_NE(door, nullptr);
    // door matched only by its own name, so its record is a copy with the same name, placed under
    // a copy of its store.
    EXPECT_NE(door->node(), t.door->node());
    EXPECT_EQ(door->node()->name(), QStringLiteral("door"));
    EXPECT_EQ(door->parent()->id(), QStringLiteral("s-xjh"));

    // The searched tree is untouched.
    EXPECT_EQ(t.door->parent(), t.xujiahui);
    EXPECT_EQ(t.door->row(), 0);
    EXPECT_EQ(t.xujiahui->row(), 1);
    EXPECT_EQ(t.shanghai->childCount(), 2);
}

// A shallow copy shares the record and the child list and keeps the parent. A deep copy clones
// records down the tree, recorder channel link included.
TEST(DeviceTreeNodeTest, CopiesShareOrOwnTheirNodes)
{
    SampleTree t;
    auto link = makeNode(QStringLiteral("n1#1"), 7, QStringLiteral("ch1"));
    t.front->node()->linkNvrChannel(link->node());

    const auto shallow = DeviceTreeNode::copyNode(t.nanjing, false);
    EXPECT_EQ(shallow->node(), t.nanjing->node());
    EXPECT_EQ(shallow->children(), t.nanjing->children());
    EXPECT_EQ(shallow->parent(), t.shanghai);
    EXPECT_EQ(t.front->parent(), t.nanjing);

    const auto deep = DeviceTreeNode::copyNode(t.nanjing, true);
    EXPECT_NE(deep->node(), t.nanjing->node());
    EXPECT_EQ(deep->node()->name(), QStringLiteral("Nanjing Rd"));
    ASSERT_EQ(deep->childCount(), 2);
    const auto frontCopy = std::static_pointer_cast<DeviceTreeNode>(deep->child(0));
    EXPECT_NE(frontCopy->node(), t.front->node());
    // Cloned children still report the original store as their parent.
    EXPECT_EQ(frontCopy->parent(), t.nanjing);
    ASSERT_NE(frontCopy->node()->nvrChannel(), nullptr);
    EXPECT_NE(frontCopy->node()->nvrChannel(), link->node());  // cloneNode copies the link
    EXPECT_EQ(DeviceTreeNode::copyNode(nullptr, true), nullptr);

    // The flag decides whether the channel link is shared (false) or cloned (true).
    EXPECT_EQ(t.front->copyWithoutChildren(false)->node()->nvrChannel(), link->node());
    EXPECT_NE(t.front->copyWithoutChildren(true)->node()->nvrChannel(), link->node());

    // A recorder record of type 5 with one channel. fromDeviceNode makes one child per channel,
    // each with a record of its own.
    auto recorder = std::make_shared<DeviceNode>();
    recorder->update([](DeviceNodeData &d) {
        d.id = QStringLiteral("n1");
        d.type = 5;
    });
    recorder->setChannels({link->node()});
    const auto fromDevice = DeviceTreeNode::fromDeviceNode(recorder);
    EXPECT_EQ(fromDevice->id(), QStringLiteral("n1"));
    ASSERT_EQ(fromDevice->childCount(), 1);
    EXPECT_EQ(fromDevice->child(0)->id(), QStringLiteral("n1#1"));
    EXPECT_NE(std::static_pointer_cast<DeviceTreeNode>(fromDevice->child(0))->node(), link->node());
    // A null record gives a null tree node.
    EXPECT_EQ(DeviceTreeNode::fromDeviceNode(nullptr), nullptr);
}

TEST(DeviceTreeNodeTest, RemoveChildPrunesOnlyDirectChildren)
{
    // The pruning rule: every d-front under east is removed, but only stores directly under east
    // are dropped when left empty.
    SampleTree t;
    // The same camera id in a store directly under the group and in one inside a sub-group.
    auto solo = makeNode(QStringLiteral("s-solo"), 4, QStringLiteral("Solo"));
    solo->addChild(makeNode(QStringLiteral("d-front"), 6, QStringLiteral("front again")));
    t.east->addChild(solo);
    // Shanghai and Nanjing are reduced so that removing front leaves s-nj empty one level down.
    t.shanghai->clearChildren();
    t.shanghai->addChild(t.nanjing);
    t.nanjing->clearChildren();
    t.nanjing->addChild(t.front);

    t.east->removeChild(QStringLiteral("d-front"), true);
    EXPECT_EQ(t.east->findNode(QStringLiteral("d-front")), nullptr);
    // s-solo lost its only camera. s-lonely had none to begin with; both sit directly under east
    // and are dropped.
    EXPECT_FALSE(t.east->hasChild(QStringLiteral("s-solo")));     // lost its last camera
    EXPECT_FALSE(t.east->hasChild(QStringLiteral("s-lonely")));   // was a leaf already
    EXPECT_TRUE(t.east->hasChild(QStringLiteral("g-sh")));
    // s-nj is empty now but sits inside g-sh, so it is kept.
    EXPECT_NE(t.east->findNode(QStringLiteral("s-nj")), nullptr);  // deeper levels stay
}

// extractStoreInfo replaces the vector's contents: the root placed in it first is gone after the
// call.
TEST(DeviceTreeNodeTest, ExtractStoreInfo)
{
    SampleTree t;
    // Xujiahui ends with 2 original children plus 8 added, so 10.
    for (int i = 0; i < 8; ++i)
        t.xujiahui->addChild(makeNode(QStringLiteral("d-x%1").arg(i), 6, QStringLiteral("x")));
    ASSERT_EQ(t.xujiahui->childCount(), 10);

    std::vector<Node> out{t.root};
    // From a device, the result is its store holding only that device.
    t.hall->extractStoreInfo(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->id(), QStringLiteral("s-xjh"));
    ASSERT_EQ(out[0]->childCount(), 1);
    EXPECT_EQ(out[0]->child(0)->id(), QStringLiteral("n1#2"));

    // From the root, the result lists every type 4 store in pre-order, empty s-lonely included.
    // Each store keeps all its children, but in a record of its own.
    t.root->extractStoreInfo(out);
    QStringList stores;
    for (const Node &n : out)
        stores << n->id();
    EXPECT_EQ(stores, (QStringList{"s-nj", "s-xjh", "s-lonely", "s-tj"}));
    EXPECT_EQ(out[1]->childCount(), 10);
    EXPECT_NE(out[0]->node(), t.nanjing->node());

    // A device with no parent and a bare recorder of type 5 both yield an empty list.
    auto orphan = makeNode(QStringLiteral("d-orphan"), 6, QStringLiteral("o"));
    orphan->extractStoreInfo(out);
    EXPECT_TRUE(out.empty());
    makeNode(QStringLiteral("n9"), 5, QStringLiteral("r"))->extractStoreInfo(out);
    EXPECT_TRUE(out.empty());
}

} // namespace
