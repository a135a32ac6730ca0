// Store tree model, index finder and delegates on a hand-built store tree shown in a
// QTreeView.
#include "halvex/core/StyleManager.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/DeviceTreeNodeDelegate.h"
#include "halvex/platform/StoreTreeModel.h"
#include "halvex/platform/TreeModelHelper.h"

#include <QAbstractItemModelTester>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QThread>
#include <QTreeView>

#include <gtest/gtest.h>

#include <thread>

namespace {

using Node = DeviceTreeNode::Ptr;

// Builds a DeviceTreeNode and fills its data through update. Every node gets channelOnlineNum 1
// and channelNumber 3, and the label checks below expect group and store rows to read "(1/3)".
// online and video default to 0, which the icon tests read as "no icon".
Node makeNode(const QString &id, int type, const QString &name, int online = 0, int video = 0)
{
    auto node = std::make_shared<DeviceTreeNode>(id, type);
    node->node()->update([&](DeviceNodeData &d) {
        d.id = id;
        d.type = type;
        d.name = name;
        d.online = online;
        d.videoStatus = video;
        d.channelOnlineNum = 1;
        d.channelNumber = 3;
    });
    return node;
}

// root -> East (group) -> { Front door (store) -> cams, West (sub-group) -> Back (store) }
struct Tree {
    // The online and video values choose the camera icons CameraIcons checks: opened (1, 1),
    // online (1, 0) and offline (online 2) get icons; unknown (online 0) gets none.
    Node root = makeNode(QStringLiteral("root"), DeviceNode::Root, QStringLiteral("All"));
    Node east = makeNode(QStringLiteral("g1"), DeviceNode::TopGroup, QStringLiteral("East"));
    Node store = makeNode(QStringLiteral("s1"), DeviceNode::Store, QStringLiteral("Front door"));
    Node opened = makeNode(QStringLiteral("c1"), DeviceNode::Device, QStringLiteral("Gate"), 1, 1);
    Node online = makeNode(QStringLiteral("c2"), DeviceNode::Device, QStringLiteral("Hall"), 1, 0);
    // Yard is a Channel, not a Device, with online 2; the delegate tests still treat it as an
    // offline camera.
    Node offline = makeNode(QStringLiteral("c3"), DeviceNode::Channel, QStringLiteral("Yard"), 2);
    Node unknown = makeNode(QStringLiteral("c4"), DeviceNode::Device, QStringLiteral("Roof"), 0);
    Node west = makeNode(QStringLiteral("g2"), DeviceNode::SubGroup, QStringLiteral("West"));
    Node back = makeNode(QStringLiteral("s2"), DeviceNode::Store, QStringLiteral("Back"));
    Node backCam = makeNode(QStringLiteral("c5"), DeviceNode::Device, QStringLiteral("Dock"), 1);

    // The links are made in the body, after every member is built. The order of the children fixes
    // the rows: under East, Front door is row 0 and West row 1; under Front door, Gate, Hall, Yard
    // and Roof are rows 0 to 3.
    Tree()
    {
        root->addChild(east);
        east->addChildren({store, west});
        store->addChildren({opened, online, offline, unknown});
        west->addChild(back);
        back->addChild(backCam);
    }
};

// Without a root the model has no rows. clear emits no reset, and addRootChild adds nothing and
// sets no root.
TEST(StoreTreeModelTest, EmptyModel)
{
    StoreTreeModel model;
    // Fatal mode makes the tester abort the test on the first breach of the item model contract,
    // through every later call on the model.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.index(0, 0).isValid());
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.clear();
    EXPECT_EQ(reset.count(), 0);
    model.addRootChild(makeNode(QStringLiteral("x"), DeviceNode::Store, QStringLiteral("X")));
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.root());
}

// The root itself and a shallow copy of it (as the main window shows trees) give the
// same structure; parents of top-level items are invalid either way.
TEST(StoreTreeModelTest, StructureInView)
{
    // Runs every check twice: on the original root, and on a copy made with copyNode(..., false).
    for (bool shallow : {false, true}) {
        SCOPED_TRACE(shallow ? "shallow copy of the root" : "root");
        Tree tree;
        StoreTreeModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QTreeView view;
        view.setModel(&model);
        view.setItemDelegate(new DeviceTreeNodeDelegate(&view));
        view.resize(400, 600);
        // Even with the copy, nodeOf(yard) below still returns the original offline node. The copy
        // therefore shares the child nodes rather than duplicating them.
        model.setRoot(shallow ? DeviceTreeNode::copyNode(tree.root, false) : TreeNode::Ptr(tree.root));
        view.expandAll();
        view.show();
        view.grab();  // paints every visible row through the delegate

        ASSERT_EQ(model.rowCount(), 1);
        EXPECT_EQ(model.columnCount(), 1);
        const QModelIndex east = model.index(0, 0);
        EXPECT_FALSE(model.parent(east).isValid());
        // Groups and stores show the counts after the name; device and channel rows such as Yard
        // show the bare name.
        EXPECT_EQ(east.data().toString(), QStringLiteral("East (1/3)"));
        ASSERT_EQ(model.rowCount(east), 2);
        const QModelIndex store = model.index(0, 0, east);
        EXPECT_EQ(store.data().toString(), QStringLiteral("Front door (1/3)"));
        EXPECT_EQ(model.parent(store), east);
        ASSERT_EQ(model.rowCount(store), 4);
        const QModelIndex yard = model.index(2, 0, store);
        EXPECT_EQ(yard.data().toString(), QStringLiteral("Yard"));
        EXPECT_EQ(model.parent(yard), store);
        EXPECT_EQ(TreeModel::nodeOf(yard), tree.offline.get());
        // Walks East, then row 1 (West), then row 0 (Back), then row 0 (Dock). So the parent of
        // Dock's parent is West at row 1.
        const QModelIndex dock = model.index(0, 0, model.index(0, 0, model.index(1, 0, east)));
        EXPECT_EQ(dock.data().toString(), QStringLiteral("Dock"));
        EXPECT_EQ(model.parent(model.parent(dock)).row(), 1);

        // Front door has 4 children (rows 0 to 3) and the model has one column, so row 4 and
        // column 1 are both out of range.
        EXPECT_FALSE(model.index(4, 0, store).isValid());
        EXPECT_FALSE(model.index(0, 1, store).isValid());
        // sibling(0, 0) of Gate is Gate itself, a leaf, so it reports no rows.
        EXPECT_EQ(model.rowCount(model.index(0, 0, store).sibling(0, 0)), 0);
        EXPECT_FALSE(yard.data(Qt::ToolTipRole).isValid());
        EXPECT_FALSE(model.data(QModelIndex()).isValid());
        // Rows without children say they never have any: expandAll keeps no record of them.
        EXPECT_EQ(model.flags(yard), Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
        // Front door has children, so it lacks ItemNeverHasChildren and the view can expand it.
        EXPECT_EQ(model.flags(store), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);
        EXPECT_TRUE(model.hasChildren());
        EXPECT_TRUE(model.hasChildren(store));
        EXPECT_FALSE(model.hasChildren(yard));
        EXPECT_TRUE(view.isExpanded(store));
        EXPECT_TRUE(view.isExpanded(model.index(1, 0, east)));
        EXPECT_FALSE(view.isExpanded(yard));

        // Each change resets the model once.
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // Adds below the current root, so the top level goes from 1 row to 2. This call and clear
        // account for the two resets.
        model.addRootChild(makeNode(QStringLiteral("s9"), DeviceNode::Store, QStringLiteral("Nine")));
        EXPECT_EQ(model.rowCount(), 2);
        model.clear();
        EXPECT_EQ(model.rowCount(), 0);
        EXPECT_EQ(reset.count(), 2);
    }
}

TEST(StoreTreeModelTest, CameraIcons)
{
    Tree tree;
    StoreTreeModel model;
    model.setRoot(tree.root);
    const QModelIndex store = model.index(0, 0, model.index(0, 0));
    struct Case {
        int row;
        const char *file;  // null: no icon
    };
    const Case cases[] = {
        {0, "camera_opened.png"}, {1, "camera_online.png"}, {2, "camera_offline.png"}, {3, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        // Rows 0 to 3 of Front door are Gate, Hall, Yard and Roof, in the order the Tree
        // constructor added them.
        const QVariant value = model.index(c.row, 0, store).data(Qt::DecorationRole);
        if (!c.file) {
            EXPECT_FALSE(value.isValid());
            continue;
        }
        ASSERT_TRUE(value.canConvert<QIcon>());
        const QIcon icon = value.value<QIcon>();
        const QList<QSize> sizes = icon.availableSizes();
        ASSERT_FALSE(sizes.isEmpty());
        // Compares the icon's pixmap at its first available size with the file under the style's
        // image prefix. Both are converted to ARGB32 so that a difference in pixel format alone
        // does not fail the comparison.
        const QImage expected(StyleManager::instance().imagePrefix() + QLatin1String(c.file));
        ASSERT_FALSE(expected.isNull());
        EXPECT_EQ(icon.pixmap(sizes.first()).toImage().convertToFormat(QImage::Format_ARGB32),
                  expected.convertToFormat(QImage::Format_ARGB32));
    }
    // Stores and groups carry no decoration, only cameras do.
    EXPECT_FALSE(store.data(Qt::DecorationRole).isValid());
    EXPECT_FALSE(model.index(0, 0).data(Qt::DecorationRole).isValid());
}

TEST(TreeModelHelperTest, FindIndex)
{
    Tree tree;
    StoreTreeModel model;
    model.setRoot(tree.root);
    TreeModelHelper &helper = TreeModelHelper::instance();
    // The helper lives on the GUI thread, which is where the checks below expect every result to
    // be emitted.
    EXPECT_EQ(helper.thread(), qApp->thread());

    struct Case {
        const char *id;
        TreeNode *expected;  // null: invalid index
        bool fromWorker;
    };
    // "C5" does not find c5, so ids are matched case-sensitively. "nope" checks that a missing id
    // still emits one result, an invalid index.
    const Case cases[] = {
        {"c5", tree.backCam.get(), false}, {"s1", tree.store.get(), false}, {"C5", nullptr, false},
        {"nope", nullptr, false},          {"c3", tree.offline.get(), true}, {"nope", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.fromWorker ? " from a worker" : ""));
        std::vector<QThread *> emittedOn;
        // A direct connection runs the lambda on the thread that emits the signal. emittedOn
        // therefore records where each result was emitted, not where it was received.
        auto connection = QObject::connect(&helper, &TreeModelHelper::indexResult, &helper,
                                           [&](const QModelIndex &) { emittedOn.push_back(QThread::currentThread()); },
                                           Qt::DirectConnection);
        QSignalSpy spy(&helper, &TreeModelHelper::indexResult);
        if (c.fromWorker) {
            // The call made on the worker emits nothing before join returns. The search is posted
            // to the helper's thread, and spy.wait runs the event loop for up to 10 s until the
            // result arrives.
            std::thread worker([&] { helper.findIndex(&model, QString::fromLatin1(c.id)); });
            worker.join();
            EXPECT_EQ(spy.count(), 0);  // posted, not run on the worker
            ASSERT_TRUE(spy.wait(10000));
        }
        else {
            helper.findIndex(&model, QString::fromLatin1(c.id));
        }
        // Gives any second, queued emission a chance to arrive, so the count check below would see
        // a duplicate.
        QCoreApplication::processEvents();
        ASSERT_EQ(spy.count(), 1);
        const QModelIndex found = spy.at(0).at(0).value<QModelIndex>();
        EXPECT_EQ(TreeModel::nodeOf(found), c.expected);
        EXPECT_EQ(found.isValid(), c.expected != nullptr);
        ASSERT_EQ(emittedOn.size(), 1u);
        EXPECT_EQ(emittedOn[0], qApp->thread());
        QObject::disconnect(connection);
    }

    QSignalSpy spy(&helper, &TreeModelHelper::indexResult);
    // This call and the next one together emit a single result, and it is invalid. One passes a
    // null model; the other looks for s1 below s1's own index, where s1 itself is not found.
    helper.findIndex(nullptr, QStringLiteral("c1"));
    // Below a given parent only.
    helper.findIndex(&model, QStringLiteral("s1"), model.index(0, 0, model.index(0, 0)));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FALSE(spy.at(0).at(0).value<QModelIndex>().isValid());
}

// Paints one item into a black image with white text on a black palette.
class DelegatePaint : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model.setRoot(tree.root);
        // The same font goes to the option and to the painter. This makes the QFontMetrics widths
        // in the tests match the painted text.
        font.setPixelSize(24);
    }

    // Uses a new delegate for each paint, so a keyword set in one paint does not carry over to the
    // next. With every background role black, only text, highlight and icons differ from the fill.
    QImage paint(const QModelIndex &index, const QString &keyword, bool selected = false)
    {
        DeviceTreeNodeDelegate delegate;
        delegate.setKeyword(keyword);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 400, 40);
        option.state = QStyle::State_Enabled | QStyle::State_Active;
        if (selected)
            option.state |= QStyle::State_Selected;
        option.font = font;
        QPalette palette;
        for (QPalette::ColorRole role : {QPalette::Base, QPalette::Window, QPalette::Highlight,
                                         QPalette::AlternateBase, QPalette::Button})
            palette.setColor(role, Qt::black);
        palette.setColor(QPalette::Text, Qt::white);
        palette.setColor(QPalette::HighlightedText, Qt::white);
        option.palette = palette;
        // The black fill matches the palette, so any pixel that is not black was painted by the
        // delegate.
        QImage image(400, 40, QImage::Format_ARGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        painter.setFont(font);
        delegate.paint(&painter, option, index);
        return image;
    }

    // Compares channel by channel with a tolerance of 24 to absorb antialiased edges. For example,
    // (240, 230, 10) counts as near yellow (255, 255, 0), while (200, 200, 0) does not.
    static bool near(QRgb p, const QColor &c, int tolerance = 24)
    {
        return qAbs(qRed(p) - c.red()) <= tolerance && qAbs(qGreen(p) - c.green()) <= tolerance
            && qAbs(qBlue(p) - c.blue()) <= tolerance;
    }

    // Columns range [first, last] holding pixels near c; first > last when none.
    static std::pair<int, int> columnsOf(const QImage &image, const QColor &c)
    {
        // Starts from the empty range {width, -1}. A 400-pixel image with no matching pixel
        // therefore returns {400, -1}, where first > last.
        int first = image.width(), last = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (near(image.pixel(x, y), c)) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
        return {first, last};
    }

    // Brightest red channel left of column end.
    static int maxGrey(const QImage &image, int end = -1)
    {
        // On white or grey text over black, red equals green and blue, so red stands for
        // brightness. White text at alpha 128 over black lands near 128.
        int best = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < (end < 0 ? image.width() : end); ++x)
                best = std::max(best, qRed(image.pixel(x, y)));
        return best;
    }

    Tree tree;
    StoreTreeModel model;
    QFont font;
};

TEST_F(DelegatePaint, KeywordHighlightedWhereItMatches)
{
    const QModelIndex store = model.index(0, 0, model.index(0, 0));
    const QFontMetrics metrics(font);
    // Measures "door" inside "Front door (1/3)". The label is expected to start at the item's left
    // edge, and one pixel of slack is allowed at either end of the highlight.
    const int matchStart = metrics.horizontalAdvance(QStringLiteral("Front "));
    const int matchEnd = matchStart + metrics.horizontalAdvance(QStringLiteral("door"));

    const QImage image = paint(store, QStringLiteral("door"));
    const auto yellow = columnsOf(image, TreeNodeDelegate::keywordColor());
    ASSERT_LE(yellow.first, yellow.second) << "no highlight drawn";
    EXPECT_GE(yellow.first, matchStart - 1);
    EXPECT_LE(yellow.second, matchEnd + 1);
    const auto white = columnsOf(image, Qt::white);
    EXPECT_LT(white.first, matchStart);  // "Front " and " (1/3)" in the text colour
    EXPECT_GT(white.second, matchEnd);

    // Case-sensitive match: "Door" does not match, so nothing is highlighted.
    for (const QString &keyword : {QStringLiteral("Door"), QString()}) {
        const QImage plain = paint(store, keyword);
        const auto none = columnsOf(plain, TreeNodeDelegate::keywordColor());
        EXPECT_GT(none.first, none.second);
        // A keyword that does not match, or no keyword, leaves the text fully bright (200 or
        // more), not dimmed.
        EXPECT_GE(maxGrey(plain), 200);
    }
}

// A camera that is not online (online 0: no icon to disturb the pixels) has its text at
// alpha 128, in the normal and the keyword paint; selected, the keyword paint uses the
// opaque selection colour.
TEST_F(DelegatePaint, OfflineCamerasGreyed)
{
    // Roof is row 3 of Front door, with online 0, so it is offline and has no icon.
    const QModelIndex roof = model.index(3, 0, model.index(0, 0, model.index(0, 0)));
    ASSERT_EQ(roof.data().toString(), QStringLiteral("Roof"));

    // With keyword "of", "Ro" before the highlight is in the text colour.
    const int beforeMatch = QFontMetrics(font).horizontalAdvance(QStringLiteral("Ro"));
    for (const QString &keyword : {QString(), QStringLiteral("of")}) {
        SCOPED_TRACE(keyword.toStdString());
        // With keyword "of", only the columns left of "Ro" are scanned. The yellow highlight has a
        // high red channel and would otherwise hide the grey. The range 100 to 140 brackets alpha
        // 128.
        const int grey = maxGrey(paint(roof, keyword), keyword.isEmpty() ? -1 : beforeMatch);
        EXPECT_GE(grey, 100);
        EXPECT_LE(grey, 140);
    }
    // Here "Ro" is the keyword, so the highlight sits before the rest of the text, which is drawn
    // in the selection colour.
    const QImage selected = paint(roof, QStringLiteral("Ro"), true);
    const auto cyan = columnsOf(selected, TreeNodeDelegate::selectedTextColor());
    const auto yellow = columnsOf(selected, TreeNodeDelegate::keywordColor());
    ASSERT_LE(cyan.first, cyan.second);
    ASSERT_LE(yellow.first, yellow.second);
    EXPECT_LT(yellow.second, cyan.first);  // "Ro" highlighted, "of" in the selection colour

    // The option itself: online cameras and stores keep the palette; offline ones (online
    // 2 as well as 0) get the Text colour at the alpha in every colour group.
    DeviceTreeNodeDelegate delegate;
    QStyleOptionViewItem option;
    option.palette.setColor(QPalette::Text, Qt::white);
    for (TreeNode *node : {static_cast<TreeNode *>(tree.offline.get()), static_cast<TreeNode *>(tree.unknown.get())}) {
        // The third argument is the alpha. Both offline nodes (online 2 and online 0) come back
        // with white Text at alpha 77 in all three colour groups.
        const QStyleOptionViewItem opt = delegate.nodeStyleOption(node, option, 77);
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            EXPECT_EQ(opt.palette.color(group, QPalette::Text), QColor(255, 255, 255, 77));
    }
    for (TreeNode *node : {static_cast<TreeNode *>(tree.online.get()), static_cast<TreeNode *>(tree.store.get())})
        EXPECT_EQ(delegate.nodeStyleOption(node, option, 77).palette.color(QPalette::Text), QColor(Qt::white));
    // The base delegate leaves the palette alone, even for an offline node. The greying comes only
    // from DeviceTreeNodeDelegate.
    TreeNodeDelegate base;
    EXPECT_EQ(base.nodeStyleOption(tree.offline.get(), option, 77).palette.color(QPalette::Text),
              QColor(Qt::white));
}

} // namespace
