// The video grid, offscreen: layouts, maximise, selection, double-clicks, keys and the
// bottom-bar actions.
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/VideoBox.h"
#include "halvex/widgets/VideoPanel.h"
#include "tests/widgets/TileSupport.h"
#include "tests/widgets/WidgetTestSupport.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Maps each widget to its object name and writes "null" for a null entry, so a failed list
// comparison prints readable names and shows an empty slot without crashing the helper.
QStringList names(const QList<QWidget *> &list)
{
    QStringList out;
    for (QWidget *w : list)
        out << (w ? w->objectName() : QStringLiteral("null"));
    return out;
}

// Builds expected names for an inclusive range: tilesNamed(1, 4) gives videoWindow1 to
// videoWindow4, and a first above last gives an empty list.
QStringList tilesNamed(int first, int last)
{
    QStringList out;
    for (int i = first; i <= last; ++i)
        out << QStringLiteral("videoWindow%1").arg(i);
    return out;
}

// Tiles are numbered from 1 as in their object names, so tile(panel, 1) is allWidgets().at(0). The
// cast relies on every entry being a VideoWindow.
VideoWindow *tile(VideoPanel &panel, int i)
{
    return static_cast<VideoWindow *>(panel.allWidgets().at(i - 1));
}

// Returns the names of the tiles the panel currently lays out, as getWidgets fills them. This can
// be fewer than allWidgets.
QStringList shown(VideoPanel &panel)
{
    QList<QWidget *> list;
    panel.getWidgets(list);
    return names(list);
}

// Sends the four events Qt produces for a real left double-click, in order, at a point well inside
// the tile, so handlers that track press and release see a complete sequence.
void doubleClick(QWidget *w)
{
    sendMouse(w, QEvent::MouseButtonPress, {20, 20});
    sendMouse(w, QEvent::MouseButtonRelease, {20, 20}, Qt::LeftButton, Qt::NoButton);
    sendMouse(w, QEvent::MouseButtonDblClick, {20, 20});
    sendMouse(w, QEvent::MouseButtonRelease, {20, 20}, Qt::LeftButton, Qt::NoButton);
}

// Members are built in declaration order. The call recorder and the granted authorities therefore
// exist before the panel builds its tiles, and they outlive the panel, which is destroyed first.
struct PanelFixture : ::testing::Test
{
    void SetUp() override
    {
        // A shown, exposed 800 x 600 window lets the tests check visibility and full-screen state
        // on real geometry. The assertion stops the test if the window never appears.
        panel.resize(800, 600);
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    }
    EngineRecorder engine;
    // All four authorities are granted, so each tile gets every bottom-bar button that
    // BottomBarActions clicks.
    Granted granted{QStringLiteral("videotape_manager,video_recording,audio_control,voice_intercom")};
    VideoPanel panel;
};

// Checks the default: sixteen tiles exist, the first four are laid out as "1_4", the rest are
// hidden, and no tile is current yet.
TEST_F(PanelFixture, StartsWithFourTilesOfSixteen)
{
    EXPECT_EQ(names(panel.allWidgets()), tilesNamed(1, 16));
    EXPECT_EQ(shown(panel), tilesNamed(1, 4));
    EXPECT_EQ(panel.getCurrentLayoutName(), "1_4");
    EXPECT_EQ(panel.getCurrentWidget(), nullptr);
    EXPECT_FALSE(tile(panel, 5)->isVisible());
    EXPECT_EQ(panel.sizeHint(), QSize(800, 600));
    EXPECT_EQ(panel.minimumSizeHint(), QSize(400, 400));
}

TEST_F(PanelFixture, LayoutNames)
{
    // name and force go to setLayout; announced says whether the box emits layoutChanged; tiles
    // are the names then laid out; cells is the signal's first argument. Rows run in order on one
    // panel, so a rejected name keeps the previous row's layout, as "2_4" keeps the single tile of
    // "1_1".
    struct Row { QString name; bool force; bool announced; QStringList tiles; int cells; };
    const Row rows[] = {
        {"1_4", false, false, tilesNamed(1, 4), 0},  // the current name: nothing
        {"1_4", true, true, tilesNamed(1, 4), 4},    // forced: again
        {"1_9", false, true, tilesNamed(1, 9), 9},
        {"1_16", false, true, tilesNamed(1, 16), 16},
        {"1_25", false, true, tilesNamed(1, 16), 25}, // sixteen tiles in a 5 x 5 grid
        {"1_1", false, true, tilesNamed(1, 1), 1},
        {"2_4", false, false, tilesNamed(1, 1), 0},   // not one of the five
        {"1_5", false, false, tilesNamed(1, 1), 0},
        {"abc", false, false, tilesNamed(1, 1), 0},
        {"", false, true, tilesNamed(1, 4), 4},       // empty: the default
    };
    // Both signals are watched: the box announces the cell count, and the panel forwards the tiles
    // it actually laid out.
    QSignalSpy boxSpy(panel.getBox(), &VideoBox::layoutChanged);
    QSignalSpy panelSpy(&panel, &VideoPanel::layoutChanged);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name.toStdString());
        // Cleared per row so that each count belongs to one setLayout call.
        boxSpy.clear();
        panelSpy.clear();
        panel.getBox()->setLayout(r.name, r.force);
        // A fatal check, so the indexing into boxSpy below only runs when a signal came.
        ASSERT_EQ(boxSpy.count(), r.announced ? 1 : 0);
        EXPECT_EQ(shown(panel), r.tiles);
        if (r.announced) {
            // Argument 2 is the maximised flag, which is 0 because none of these calls maximise.
            // "1_25" reports 25 cells though only 16 tiles fill them.
            EXPECT_EQ(boxSpy[0][0].toInt(), r.cells);
            EXPECT_EQ(boxSpy[0][2].toInt(), 0);
            ASSERT_EQ(panelSpy.count(), 1);
            EXPECT_EQ(names(panelSpy[0][0].value<QList<QWidget *>>()), r.tiles);
            EXPECT_EQ(panelSpy[0][2].toInt(), 0);
        }
    }
    // 1_25: three full rows and one tile in the fourth.
    panel.getBox()->setLayout("1_25", false);
    // The cast assumes the panel lays its tiles out in a QGridLayout.
    auto *grid = static_cast<QGridLayout *>(panel.layout());
    int row = 0, column = 0, rs = 0, cs = 0;
    // Tile 16 is at index 15 in a five-column grid: row 15 / 5 = 3, column 15 % 5 = 0.
    grid->getItemPosition(grid->indexOf(tile(panel, 16)), &row, &column, &rs, &cs);
    EXPECT_EQ(QPoint(column, row), QPoint(0, 3));
}

TEST_F(PanelFixture, SelectionMaximiseAndDoubleClicks)
{
    QSignalSpy current(&panel, &VideoPanel::currentWidget);
    QSignalSpy layout(&panel, &VideoPanel::layoutChanged);
    QSignalSpy auth(&panel, &VideoPanel::authWidget);

    // A right-button press sets the current tile, nothing more.
    sendMouse(tile(panel, 2), QEvent::MouseButtonPress, {5, 5}, Qt::RightButton, Qt::RightButton);
    // The right press makes tile 2 current without selecting it or emitting currentWidget. The
    // left press then selects tile 3, emits once and leaves tile 2 unselected.
    EXPECT_EQ(panel.getCurrentWidget(), tile(panel, 2));
    EXPECT_FALSE(tile(panel, 2)->isSelected());
    EXPECT_EQ(current.count(), 0);

    press(tile(panel, 3), {5, 5});
    EXPECT_EQ(current.count(), 1);
    EXPECT_TRUE(tile(panel, 3)->isSelected());
    EXPECT_FALSE(tile(panel, 2)->isSelected());

    doubleClick(tile(panel, 3));
    // A double-click maximises the tile: only it is laid out and the layout signal's flag is 1. A
    // second double-click restores the four tiles with flag 0.
    EXPECT_TRUE(panel.isMaximised());
    EXPECT_EQ(shown(panel), QStringList{"videoWindow3"});
    ASSERT_GE(layout.count(), 1);
    EXPECT_EQ(layout.last()[2].toInt(), 1);
    doubleClick(tile(panel, 3));
    EXPECT_FALSE(panel.isMaximised());
    EXPECT_EQ(shown(panel), tilesNamed(1, 4));
    EXPECT_EQ(layout.last()[2].toInt(), 0);

    // change1Layout on a selected tile maximises it and names the layout "1_1": double
    // clicks do nothing until the box announces another layout.
    panel.change1Layout();
    EXPECT_EQ(shown(panel), QStringList{"videoWindow3"});
    EXPECT_EQ(panel.getCurrentLayoutName(), "1_1");
    doubleClick(tile(panel, 3));
    EXPECT_TRUE(panel.isMaximised());
    panel.change9Layout(); // leaves the maximised state, re-lays even unchanged names
    EXPECT_FALSE(panel.isMaximised());
    EXPECT_EQ(shown(panel), tilesNamed(1, 9));
    // Calling change9Layout again with the same name still lays out the nine tiles.
    panel.change9Layout();
    EXPECT_EQ(shown(panel), tilesNamed(1, 9));

    // A tile that needs credentials asks for them instead.
    emit VideoManager::instance()->videoError(tile(panel, 5), 1, 0, 16);
    deliver();
    doubleClick(tile(panel, 5));
    // Instead of maximising, the double-click emits authWidget once.
    EXPECT_EQ(auth.count(), 1);
    EXPECT_FALSE(panel.isMaximised());
    // Closing the tile clears its credentials flag, so it does not affect the steps below.
    emit VideoManager::instance()->videoCloseBefore(tile(panel, 5));
    deliver();

    // The panel full screen: no maximise, and no tile may go full screen on its own.
    panel.fullScreen();
    EXPECT_TRUE(panel.isPanelFullScreen());
    // While the panel is full screen, its tiles report full screen disabled and a double-click
    // does not maximise.
    EXPECT_FALSE(tile(panel, 1)->isFullScreenEnabled());
    doubleClick(tile(panel, 1));
    EXPECT_FALSE(panel.isMaximised());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Escape is sent only after the window reports full screen, waiting up to 5 s. The same event
    // object is then sent again to check Escape outside full screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isFullScreen(); }, 5000));
    QApplication::sendEvent(&panel, &escape);
    EXPECT_FALSE(panel.isPanelFullScreen());
    // Escape outside full screen does nothing.
    QApplication::sendEvent(&panel, &escape);
    EXPECT_FALSE(panel.isPanelFullScreen());
}

// changeLayout takes a tile count. Rows run in order, and 7, which is not one of the layouts, is
// expected to leave a single tile, as 1 does.
TEST_F(PanelFixture, ChangeLayoutByCount)
{
    struct Row { int n; QStringList tiles; };
    const Row rows[] = {{9, tilesNamed(1, 9)}, {16, tilesNamed(1, 16)}, {4, tilesNamed(1, 4)},
                        {7, tilesNamed(1, 1)}, {1, tilesNamed(1, 1)}};
    for (const Row &r : rows) {
        panel.changeLayout(r.n);
        EXPECT_EQ(shown(panel), r.tiles) << r.n;
    }
}

TEST_F(PanelFixture, CtrlF11TogglesEachVisibleTile)
{
    // Tiles 1 and 2 both play; tile 2 starts with its statistics shown and tile 1 with them
    // hidden.
    tile(panel, 1)->setPlaying(true);
    tile(panel, 2)->setPlaying(true);
    tile(panel, 2)->showStatistics(true);
    // Drops the calls recorded so far, so only the key's calls are compared.
    engine.take();
    QKeyEvent ctrlF11(QEvent::KeyPress, Qt::Key_F11, Qt::ControlModifier);
    // Ctrl+F11 flips each laid-out tile's statistics: tile 1 goes on and tile 2 goes off. Tiles 3
    // and 4 still send statistics(on) to the engine but keep the overlay hidden because they are
    // not playing. Hidden tiles 5 to 16 get no call.
    QApplication::sendEvent(&panel, &ctrlF11);
    EXPECT_TRUE(tile(panel, 1)->isStatisticsVisible());
    EXPECT_FALSE(tile(panel, 2)->isStatisticsVisible());
    EXPECT_FALSE(tile(panel, 3)->isStatisticsVisible()); // not playing
    EXPECT_EQ(engine.take(),
              (std::vector<std::string>{"statistics(on)@videoWindow1", "statistics(off)@videoWindow2",
                                        "statistics(on)@videoWindow3", "statistics(on)@videoWindow4"}));
}

TEST_F(PanelFixture, BottomBarActions)
{
    // Tile 2 plays so every button acts. Rows run in order on it: the second btnSound and btnTalk
    // clicks undo the first, and btnFull leaves the tile full screen for the checks after the
    // loop.
    VideoWindow *t = tile(panel, 2);
    t->setPlaying(true);
    struct Row { const char *button; std::vector<std::string> calls; };
    const Row rows[] = {
        {"btnSnap", {"snap@videoWindow2"}},
        {"btnLocalRecord", {"startLocalRecord@videoWindow2"}},
        {"btnSound", {"playAudio@videoWindow2"}},
        {"btnSound", {"closeAudioOutput@videoWindow2", "closeAudio@videoWindow2"}},
        {"btnTalk", {"openTalk@videoWindow2"}},
        {"btnTalk", {"closeTalk@videoWindow2"}},
        {"btnPause", {"pause(1)@videoWindow2"}},
        {"btnClose", {"closeVideo@videoWindow2"}},
        {"btnFull", {"stopLocalRecord@videoWindow2", "changeStream(0,main)@videoWindow2"}},
    };
    for (const Row &r : rows) {
        engine.take();
        // The button is found by object name under the tile. Each click must also leave the tile
        // current and selected.
        t->findChild<QPushButton *>(QString::fromLatin1(r.button))->click();
        EXPECT_EQ(engine.take(), r.calls) << r.button;
        EXPECT_EQ(panel.getCurrentWidget(), t);
        EXPECT_TRUE(t->isSelected());
    }
    // Back from full screen: the sub-stream while the page has more than one window.
    EXPECT_TRUE(t->isFullScreen());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Escape on a full-screen tile is accepted and leaves full screen, with full screen then
    // disabled. It stops local recording and asks for the sub stream because the grid holds more
    // than one window.
    QApplication::sendEvent(t, &escape);
    EXPECT_TRUE(escape.isAccepted());
    EXPECT_FALSE(t->isFullScreen());
    EXPECT_FALSE(t->isFullScreenEnabled());
    EXPECT_EQ(engine.take(), (std::vector<std::string>{"stopLocalRecord@videoWindow2", "changeStream(0,sub)@videoWindow2"}));
    // With the recorder reporting a one-window grid, leaving full screen again asks for the main
    // stream.
    engine.grid = 1;
    t->fullScreen();
    t->toggleFullScreen();
    EXPECT_EQ(engine.take().back(), "changeStream(0,main)@videoWindow2");
}

} // namespace
