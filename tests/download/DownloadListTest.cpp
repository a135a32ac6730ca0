// The download list's model and delegate, offscreen: the model under Qt's model tester
// while rows come and go, its cells and headers, the cells a status or progress change
// reports (by row and by task id); the delegate's painting read back as pixels and as the
// text runs it drew (status texts, button texts and their colours), its hit test, its
// mouse handling and its sizes.
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/download/DownloadListItem.h"
#include "halvex/download/DownloadListItemDelegate.h"
#include "halvex/download/DownloadListModel.h"
#include "tests/download/PaintRecorder.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTableView>

#include <gtest/gtest.h>

namespace {

// Expected text colours of the three action buttons. The cases below pair kGrey with presses that
// emit nothing, and kBlue with presses that act. kBlue is also the colour counted as the progress
// chunk, and the Delete text is always kRed.
const QColor kBlue(0x15, 0xB0, 0xBC);
const QColor kBlueHover(0x1A, 0xC8, 0xD5);
const QColor kRed(0xEB, 0x3B, 0x3B);
const QColor kRedHover(0xFF, 0x3F, 0x3F);
const QColor kGrey(0x8F, 0x8F, 0x8F);

// For id "a" this gives "a.mp4" and "/videos/a/", which CellsAndHeaders expects back from columns
// 0 and 3.
DownloadListItem *makeItem(const QString &id, int status, int progress = 0)
{
    auto *item = new DownloadListItem;
    item->setTaskId(id);
    item->setFileName(id + QStringLiteral(".mp4"));
    item->setSaveDir(QStringLiteral("/videos/") + id + QLatin1Char('/'));
    item->setStatus(status);
    item->setProgress(progress);
    return item;
}

// Warnings of QAbstractItemModelTester, collected instead of printed.
QStringList g_modelWarnings;
// Debug and info messages are dropped. Warnings, critical and fatal messages are kept, so any
// failure the model tester reports through qWarning fails the test later instead of only being
// printed.
void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_modelWarnings << msg;
}

// Fixture shared by all tests below: one model shown in one QTableView, with one delegate
// installed on it.
class DownloadListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The delegate is parented to the view, so the view deletes it.
        delegate = new DownloadListItemDelegate(&view);
        view.setItemDelegate(delegate);
        view.setModel(&model);
        view.resize(1000, 400);
    }
    // Rows "t0".."t<n-1>" with the given statuses.
    void addRows(std::initializer_list<int> statuses)
    {
        // Numbering starts at the current row count, so a second call continues the ids. After
        // clear() it restarts at t0: addRows({0, s}) always yields t0 and t1.
        int i = model.rowCount();
        for (int s : statuses)
            model.addItem(makeItem(QStringLiteral("t%1").arg(i++), s));
    }
    // initFrom takes the view's palette, font and direction. The state is always Enabled, plus any
    // extra flag such as State_Selected, so every paint and event sees the same kind of option.
    QStyleOptionViewItem option(const QRect &rect, QStyle::State extra = {}) const
    {
        QStyleOptionViewItem opt;
        opt.initFrom(&view);
        opt.widget = &view;
        opt.rect = rect;
        opt.state = QStyle::State_Enabled | extra;
        return opt;
    }
    // The cell painted alone on black, at (0, 0), 51 px high like the window's rows.
    QImage paintCell(int row, int column, int width, QStyle::State extra = {}) const
    {
        // RGB32 on a black fill, so any pixel the delegate leaves alone reads exactly black.
        // SelectionFillAndRowSeparator relies on this.
        QImage image(width, 51, QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        delegate->paint(&painter, option(image.rect(), extra), model.index(row, column));
        return image;
    }
    // Paints the same way as paintCell, but onto a PaintRecorder, which records the text runs and
    // their colours instead of pixels.
    void recordCell(PaintRecorder &rec, int row, int column) const
    {
        QPainter painter(&rec);
        delegate->paint(&painter, option(QRect(0, 0, rec.width(), rec.height())), model.index(row, column));
    }
    // Sends a synthetic mouse event straight to editorEvent, bypassing the view. The result is
    // whether the delegate consumed it. The cell is always 130x51, the same rect the tests pass to
    // buttonRect and hitTest, so button centres line up.
    bool press(int row, const QPoint &pos, Qt::MouseButton button = Qt::LeftButton,
               QEvent::Type type = QEvent::MouseButtonPress, int column = 4)
    {
        // A move carries no button, either as the trigger or as held. A press or release carries
        // the given button as both.
        const Qt::MouseButtons held = type == QEvent::MouseMove ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, pos, view.viewport()->mapToGlobal(pos),
                          type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
        return delegate->editorEvent(&event, &model, option(QRect(0, 0, 130, 51)), model.index(row, column));
    }

    // Members are destroyed in reverse order, so the view and its delegate go before the model
    // they show.
    DownloadListModel model;
    QTableView view;
    DownloadListItemDelegate *delegate = nullptr;
};

// ------------------------------------------------------------------------- model

TEST_F(DownloadListTest, ModelStaysConsistentWhileRowsComeAndGo)
{
    // Earlier runs may have left messages, so the list is emptied before the handler is swapped
    // in.
    g_modelWarnings.clear();
    const QtMessageHandler old = qInstallMessageHandler(collectWarnings);
    {
        // Warning mode makes the tester report problems through qWarning rather than QTest
        // failures. Ending the block destroys the tester before the old handler is restored at the
        // end of the block.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
        addRows({0, 1, 2, 3, 4});
        model.setProgress(1, 50);
        model.setStatus(3, 2);
        model.setStatusOf(QStringLiteral("t4"), 0);
        // Removing row 0 leaves four rows. The out-of-range index and the invalid index must
        // change nothing, hence the count of 4.
        model.removeItem(model.index(0, 0));
        model.removeItem(model.index(9, 0));  // outside: nothing
        model.removeItem(QModelIndex());
        EXPECT_EQ(model.rowCount(), 4);
        model.clear();
        EXPECT_TRUE(model.isEmpty());
        // The list is empty after clear(), so ids restart at t0. This one row is what the check
        // after the block counts.
        addRows({2});
    }
    qInstallMessageHandler(old);
    EXPECT_TRUE(g_modelWarnings.isEmpty()) << g_modelWarnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(model.rowCount(), 1);
}

TEST_F(DownloadListTest, CellsAndHeaders)
{
    // Status 4 and progress 37. Columns 2 and 4 both report the status number, column 1 the
    // progress, and column 3 the save folder.
    model.addItem(makeItem(QStringLiteral("a"), 4, 37));
    const QString dir = QStringLiteral("/videos/a/");
    struct Case {
        int row, column, role;
        QVariant want;
    } cases[] = {
        {0, 0, Qt::DisplayRole, QStringLiteral("a.mp4")},
        {0, 1, Qt::DisplayRole, 37},
        {0, 2, Qt::DisplayRole, 4},
        {0, 3, Qt::DisplayRole, dir},
        {0, 4, Qt::DisplayRole, 4},
        {0, 3, Qt::ToolTipRole, dir},
        {0, 0, Qt::ToolTipRole, QVariant()},
        {0, 1, Qt::EditRole, QVariant()},
        {0, 2, Qt::DecorationRole, QVariant()},
        {1, 0, Qt::DisplayRole, QVariant()},  // row outside the list
        {-1, 0, Qt::DisplayRole, QVariant()},  // invalid index
    };
    // Roles or positions a column does not serve must give an invalid QVariant, not an empty
    // string.
    for (const Case &c : cases) {
        const QModelIndex index = model.index(c.row, c.column);
        EXPECT_EQ(model.data(index, c.role), c.want) << c.row << "," << c.column << " role " << c.role;
    }
    const QStringList headers{QStringLiteral("文件名称"), QStringLiteral("进度"), QStringLiteral("下载状态"),
                              QStringLiteral("下载地址"), QStringLiteral("操作")};
    EXPECT_EQ(model.columnCount(), 5);
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(model.headerData(s, Qt::Horizontal, Qt::DisplayRole).toString(), headers[s]);
    // Section 5 is past columnCount, so it must not repeat the last header.
    EXPECT_FALSE(model.headerData(5, Qt::Horizontal, Qt::DisplayRole).toString() == QStringLiteral("操作"));
    EXPECT_NE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), headers[0]);
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    // Cells are selectable but never editable. The buttons act through editorEvent, not through an
    // editor.
    EXPECT_EQ(model.flags(model.index(0, 0)) & Qt::ItemIsEditable, Qt::ItemFlags());
    EXPECT_TRUE(model.flags(model.index(0, 0)) & Qt::ItemIsSelectable);
}

TEST_F(DownloadListTest, ChangesReportTheirCellsAndNothingForMissingRows)
{
    addRows({0, 0, 0});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    // Rows 3, -1 and 7 lie outside the three rows, so none of these calls may emit.
    model.setStatus(3, 2);
    model.setStatus(-1, 2);
    model.setProgress(7, 10);
    EXPECT_EQ(changed.count(), 0);

    // A status change reports two single cells: the status text in column 2 and the buttons in
    // column 4, whose look depends on the status. Each has the same top-left and bottom-right
    // index, and the empty roles vector means all roles.
    model.setStatus(2, 3);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed[0][0].toModelIndex(), model.index(2, 2));
    EXPECT_EQ(changed[0][1].toModelIndex(), model.index(2, 2));
    EXPECT_EQ(changed[1][0].toModelIndex(), model.index(2, 4));
    EXPECT_EQ(changed[1][1].toModelIndex(), model.index(2, 4));
    EXPECT_TRUE(changed[0][2].value<QVector<int>>().isEmpty());
    EXPECT_EQ(model.itemAt(2)->status(), 3);

    changed.clear();
    // A progress change touches only column 1 of its row.
    model.setProgress(1, 64);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), model.index(1, 1));
    EXPECT_EQ(changed[0][1].toModelIndex(), model.index(1, 1));
    EXPECT_EQ(model.itemAt(1)->progress(), 64);
}

// An update queued before a removal must reach its own task's row, not the row that moved
// into the removed one's place, and one for the removed task must change nothing.
TEST_F(DownloadListTest, UpdatesByTaskIdFollowTheirRowAcrossARemoval)
{
    addRows({2, 2, 2});
    // After this removal t2 sits at row 1. An update addressed by row 1 for t1 would therefore
    // land on t2.
    model.removeItem(model.index(1, 0));  // t1 goes; t2 is now row 1
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    // A removed or empty task id returns false and emits nothing.
    EXPECT_FALSE(model.setProgressOf(QStringLiteral("t1"), 90));
    EXPECT_FALSE(model.setStatusOf(QStringLiteral("t1"), 3));
    EXPECT_FALSE(model.setStatusOf(QString(), 3));
    EXPECT_EQ(changed.count(), 0);

    // Updates by id reach row 1, where t2 now is, and leave t0 at row 0 untouched.
    EXPECT_TRUE(model.setProgressOf(QStringLiteral("t2"), 55));
    EXPECT_TRUE(model.setStatusOf(QStringLiteral("t2"), 4));
    EXPECT_EQ(model.itemAt(1)->progress(), 55);
    EXPECT_EQ(model.itemAt(1)->status(), 4);
    EXPECT_EQ(model.itemAt(0)->progress(), 0);
    EXPECT_EQ(model.itemAt(0)->status(), 2);
    EXPECT_EQ(model.rowOfTask(QStringLiteral("t2")), 1);
    // Only rows 0 and 1 remain, so row 2 and row -1 give null.
    EXPECT_EQ(model.itemAt(2), nullptr);
    EXPECT_EQ(model.itemAt(-1), nullptr);
}

// ---------------------------------------------------------------------- delegate

TEST_F(DownloadListTest, StatusAndButtonsPerStatus)
{
    // Per status: the dot and status-text colour, the status text, the first button's text, and
    // the colours of the first and Retry buttons. Status 7 is expected to draw exactly like status
    // 1. Status 4 alone shows a different first-button text.
    struct Case {
        int status;
        QColor dot;
        QString text;
        QString first;
        QColor firstColor, retryColor;
    } cases[] = {
        {0, QColor(225, 160, 31), QStringLiteral("等待下载"), QStringLiteral("暂停"), kBlue, kGrey},
        {1, QColor(12, 191, 143), QStringLiteral("已完成"), QStringLiteral("暂停"), kGrey, kGrey},
        {2, QColor(21, 176, 188), QStringLiteral("进行中"), QStringLiteral("暂停"), kBlue, kGrey},
        {3, QColor(235, 59, 59), QStringLiteral("失败"), QStringLiteral("暂停"), kGrey, kBlue},
        {4, QColor(151, 185, 216), QStringLiteral("已暂停"), QStringLiteral("开始"), kBlue, kGrey},
        {7, QColor(12, 191, 143), QStringLiteral("已完成"), QStringLiteral("暂停"), kGrey, kGrey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        model.clear();
        addRows({c.status});

        // In a 100 px status cell, pixel (23, 23) falls inside the status dot.
        const QImage status = paintCell(0, 2, 100);
        EXPECT_EQ(QColor(status.pixel(23, 23)), c.dot);
        PaintRecorder statusRec(100, 51);
        recordCell(statusRec, 0, 2);
        // The status cell draws a single text run, in the dot's colour.
        EXPECT_EQ(statusRec.words(), QStringList{c.text});
        EXPECT_EQ(statusRec.colorOf(c.text), c.dot);

        // The button cell draws exactly three runs: first button, Delete, Retry, in that order.
        PaintRecorder buttons(130, 51);
        recordCell(buttons, 0, 4);
        EXPECT_EQ(buttons.words(), (QStringList{c.first, QStringLiteral("删除"), QStringLiteral("重试")}));
        EXPECT_EQ(buttons.colorOf(c.first), c.firstColor);
        EXPECT_EQ(buttons.colorOf(QStringLiteral("删除")), kRed);
        EXPECT_EQ(buttons.colorOf(QStringLiteral("重试")), c.retryColor);
        // Each text inside its button, left to right.
        ASSERT_EQ(buttons.texts().size(), 3);
        // buttonRect numbers buttons from 1. Each text must start no more than 2 px left of its
        // button and not past the button's right edge.
        for (int b = 0; b < 3; ++b) {
            const QRect r = DownloadListItemDelegate::buttonRect(QRect(0, 0, 130, 51), b + 1);
            EXPECT_GE(buttons.texts()[b].at.x(), r.left() - 2);
            EXPECT_LE(buttons.texts()[b].at.x(), r.right());
        }
    }
}

TEST_F(DownloadListTest, HoveredButtonTakesItsHoverColour)
{
    addRows({2});
    const QRect cell(0, 0, 130, 51);
    // The delegate keeps the button under the last move and uses it in the next paint. Hovering
    // button 2 turns Delete kRedHover while the first button stays kBlue.
    EXPECT_TRUE(press(0, DownloadListItemDelegate::buttonRect(cell, 2).center(), Qt::NoButton, QEvent::MouseMove));
    PaintRecorder rec(130, 51);
    recordCell(rec, 0, 4);
    EXPECT_EQ(rec.colorOf(QStringLiteral("删除")), kRedHover);
    EXPECT_EQ(rec.colorOf(QStringLiteral("暂停")), kBlue);

    // Moving onto button 1 moves the hover: the first button turns kBlueHover and Delete returns
    // to kRed.
    EXPECT_TRUE(press(0, DownloadListItemDelegate::buttonRect(cell, 1).center(), Qt::NoButton, QEvent::MouseMove));
    PaintRecorder again(130, 51);
    recordCell(again, 0, 4);
    EXPECT_EQ(again.colorOf(QStringLiteral("暂停")), kBlueHover);
    EXPECT_EQ(again.colorOf(QStringLiteral("删除")), kRed);
}

TEST_F(DownloadListTest, ProgressBarFillsItsShareAndReadsPercent)
{
    // Progress 37 in a 170 px progress cell.
    model.addItem(makeItem(QStringLiteral("p"), 2, 37));
    PaintRecorder rec(170, 51);
    recordCell(rec, 0, 1);
    // The progress cell's only text is the percentage.
    EXPECT_EQ(rec.words(), QStringList{QStringLiteral("37%")});

    // The same cell painted to pixels, to measure the bar itself.
    const QImage image = paintCell(0, 1, 170);
    // The bar spans x 10..159 at mid-height; the chunk is in the accent colour.
    int chunk = 0;
    // A column counts as chunk if any pixel in rows 18..32 is kBlue. For 37 % of the 150 px bar,
    // about 55 columns are expected. The bounds accept 45 to 67 (integer 150*30/100 and
    // 150*45/100).
    for (int x = 0; x < image.width(); ++x) {
        bool hit = false;
        for (int y = 18; y < 33 && !hit; ++y)
            hit = QColor(image.pixel(x, y)) == kBlue;
        chunk += hit ? 1 : 0;
    }
    EXPECT_GT(chunk, 150 * 30 / 100);
    EXPECT_LT(chunk, 150 * 45 / 100);
}

TEST_F(DownloadListTest, SelectionFillAndRowSeparator)
{
    addRows({1});
    const QImage plain = paintCell(0, 0, 260);
    const QImage selected = paintCell(0, 0, 260, QStyle::State_Selected);
    // Unselected, the fill is left alone, so the black background shows.
    EXPECT_EQ(QColor(plain.pixel(2, 2)), QColor(Qt::black));
    const QColor fill(selected.pixel(2, 2));
    // A selected cell is filled with a neutral grey whose red channel is within 1 of 100*40/255
    // (15), with red equal to green.
    EXPECT_NEAR(fill.red(), 100 * 40 / 255, 1);
    EXPECT_EQ(fill.red(), fill.green());
    // The separator is grey 100 on the bottom pixel row (y 50) at both ends of the cell. y 49 is
    // still black, so the separator is one pixel thick.
    EXPECT_EQ(QColor(plain.pixel(5, 50)), QColor(100, 100, 100));
    EXPECT_EQ(QColor(plain.pixel(255, 50)), QColor(100, 100, 100));
    EXPECT_EQ(QColor(plain.pixel(5, 49)), QColor(Qt::black));
}

TEST_F(DownloadListTest, FileNameAndFolderAreOneCentredLine)
{
    // A file name far wider than the 260 px name column.
    auto *item = makeItem(QStringLiteral("long"), 1);
    item->setFileName(QStringLiteral("01_20261214_100000_110000 with a name far too long for its column.mp4"));
    model.addItem(item);
    PaintRecorder rec(260, 51);
    recordCell(rec, 0, 0);
    // The long name must come out as one run ending in an ellipsis (U+2026), not wrap onto a
    // second line.
    ASSERT_EQ(rec.texts().size(), 1);  // elided, not wrapped onto a second line
    EXPECT_TRUE(rec.texts()[0].text.contains(QChar(0x2026)));
}

TEST_F(DownloadListTest, PressesOnButtonsPerStatus)
{
    // Want's values 0..3 are compared directly with hitTest's result, so hitTest returns 0 for no
    // action and 1, 2, 3 for Start, Delete, Retry.
    enum Want { None, Start, Delete, Retry };
    const QRect cell(0, 0, 130, 51);
    const QPoint b1 = DownloadListItemDelegate::buttonRect(cell, 1).center();
    const QPoint b2 = DownloadListItemDelegate::buttonRect(cell, 2).center();
    const QPoint b3 = DownloadListItemDelegate::buttonRect(cell, 3).center();
    // (5, 5) lies outside all three buttons of the 130x51 cell.
    const QPoint off(5, 5);
    // Button 1 acts for statuses 0, 2 and 4, with its second argument true only for status 4.
    // Button 2 deletes in every status listed. Button 3 retries only in status 3.
    struct Case {
        int status;
        QPoint pos;
        Want want;
        bool pause;
    } cases[] = {
        {0, b1, Start, false}, {2, b1, Start, false}, {4, b1, Start, true}, {1, b1, None, false},
        {3, b1, None, false},  {0, b2, Delete, false}, {1, b2, Delete, false}, {3, b2, Delete, false},
        {7, b2, Delete, false}, {3, b3, Retry, false}, {2, b3, None, false},  {4, b3, None, false},
        {2, off, None, false},
    };
    QSignalSpy start(delegate, &DownloadListItemDelegate::startClicked);
    QSignalSpy del(delegate, &DownloadListItemDelegate::deleteClicked);
    QSignalSpy retry(delegate, &DownloadListItemDelegate::retryClicked);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << c.status << " at " << c.pos.x());
        model.clear();
        // The pressed row is row 1, not row 0. This checks that the emitted index is the pressed
        // row's column 4.
        addRows({0, c.status});
        start.clear();
        del.clear();
        retry.clear();
        const int hit = DownloadListItemDelegate::hitTest(c.pos, cell, c.status);
        EXPECT_EQ(hit, int(c.want));
        // editorEvent reports the press as consumed only when it hits an active button.
        EXPECT_EQ(press(1, c.pos), c.want != None);  // consumed only on a button
        EXPECT_EQ(start.count(), c.want == Start ? 1 : 0);
        EXPECT_EQ(del.count(), c.want == Delete ? 1 : 0);
        EXPECT_EQ(retry.count(), c.want == Retry ? 1 : 0);
        if (c.want == Start) {
            EXPECT_EQ(start[0][0].toModelIndex(), model.index(1, 4));
            EXPECT_EQ(start[0][1].toBool(), c.pause);
        }
        if (c.want == Delete) {
            EXPECT_EQ(del[0][0].toModelIndex(), model.index(1, 4));
        }
        if (c.want == Retry) {
            EXPECT_EQ(retry[0][0].toModelIndex(), model.index(1, 4));
        }
    }

    // Other buttons, other events, other columns: nothing emitted.
    model.clear();
    // A single status-2 row, where buttons 1 and 2 are both active.
    addRows({2});
    start.clear();
    del.clear();
    // Right-button presses and left releases on Delete are not consumed and emit nothing.
    EXPECT_FALSE(press(0, b2, Qt::RightButton));
    EXPECT_FALSE(press(0, b2, Qt::LeftButton, QEvent::MouseButtonRelease));
    // Moves in column 4 are consumed even off the buttons, since they update the hovered button.
    // Presses and moves in other columns are not consumed.
    EXPECT_TRUE(press(0, b1, Qt::NoButton, QEvent::MouseMove));  // a move in the button column is consumed
    EXPECT_TRUE(press(0, off, Qt::NoButton, QEvent::MouseMove));
    EXPECT_FALSE(press(0, b2, Qt::LeftButton, QEvent::MouseButtonPress, 0));
    EXPECT_FALSE(press(0, b2, Qt::NoButton, QEvent::MouseMove, 1));
    EXPECT_EQ(start.count() + del.count(), 0);
}

TEST_F(DownloadListTest, SizeHintPerColumn)
{
    addRows({0});
    // Fixed width per column and height 40 for every cell, whatever the option's rect. The paint
    // tests use 51 px rows independently of this.
    const int widths[] = {260, 170, 100, 340, 130};
    for (int column = 0; column < 5; ++column)
        EXPECT_EQ(delegate->sizeHint(option(QRect()), model.index(0, column)), QSize(widths[column], 40));
}

} // namespace

// InitGoogleTest first strips gtest's flags from argc/argv. The QApplication must exist before any
// fixture creates the view.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // Font and style are set once, before RUN_ALL_TESTS, so every test paints under the same
    // settings.
    setApplicationFont(14);
    StyleManager::instance().apply(0);
    return RUN_ALL_TESTS();
}
