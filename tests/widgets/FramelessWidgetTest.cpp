// The frameless main-window base on a real X display (Xvfb, no window manager): the hit
// test, presses that resize and move through the window manager or, when it refuses, by
// hand, the caption double click, the state signal and the suspend slot. Without a window
// manager, states are asserted, not frame geometry.
#include "halvex/widgets/FramelessWidget.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

using Hit = FramelessWidget::HitArea;

TEST(FramelessHitTest, Table800)
{
    const QSize size(800, 600);
    struct Case {
        QPoint p;
        bool resizable;
        bool onCaption;
        Hit hit;
    } const cases[] = {
        {{7, 100}, true, false, FramelessWidget::HitLeft},
        {{8, 100}, true, false, FramelessWidget::HitNone},
        {{792, 100}, true, false, FramelessWidget::HitNone},
        {{793, 100}, true, false, FramelessWidget::HitRight},
        {{799, 100}, true, false, FramelessWidget::HitRight},
        {{400, 7}, true, true, FramelessWidget::HitTop},
        {{400, 592}, true, false, FramelessWidget::HitNone},
        {{400, 593}, true, false, FramelessWidget::HitBottom},
        // Corners win over edges.
        {{2, 2}, true, true, FramelessWidget::HitTopLeft},
        {{2, 595}, true, false, FramelessWidget::HitBottomLeft},
        {{795, 2}, true, true, FramelessWidget::HitTopRight},
        {{795, 595}, true, false, FramelessWidget::HitBottomRight},
        // Inside: the caption where the title bar is empty.
        {{400, 20}, true, true, FramelessWidget::HitCaption},
        {{400, 20}, true, false, FramelessWidget::HitNone},
        // Not normal (maximised): no band anywhere, the caption still.
        {{2, 2}, false, true, FramelessWidget::HitCaption},
        {{7, 100}, false, false, FramelessWidget::HitNone},
        {{799, 599}, false, false, FramelessWidget::HitNone},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FramelessWidget::hitTest(c.p, size, 8, c.resizable, c.onCaption), c.hit)
            << c.p.x() << "," << c.p.y() << " resizable " << c.resizable << " caption " << c.onCaption;
    }
    EXPECT_EQ(FramelessWidget::edgesOf(FramelessWidget::HitTopLeft), Qt::TopEdge | Qt::LeftEdge);
    EXPECT_EQ(FramelessWidget::edgesOf(FramelessWidget::HitRight), Qt::Edges(Qt::RightEdge));
    EXPECT_EQ(FramelessWidget::edgesOf(FramelessWidget::HitCaption), Qt::Edges());
}

// An 800 x 600 window with a 40 px title bar at the top that holds one button.
class FramelessTest : public ::testing::Test {
protected:
    FramelessWidget window;
    QWidget *bar = new QWidget(&window);
    QPushButton *button = new QPushButton(QStringLiteral("X"), bar);
    QSignalSpy states{&window, &FramelessWidget::windowStateChange};

    static void SetUpTestSuite() { FramelessWidget::setFollowSystemSleep(false); }

    FramelessTest()
    {
        bar->setGeometry(0, 0, 800, 40);
        button->setGeometry(700, 5, 30, 30);
        window.setTitleBar(bar);
        window.setMinimumSize(200, 150);
        window.setGeometry(100, 100, 800, 600);
    }
    void showWindow()
    {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWindow *handle() { return window.windowHandle(); }
    // Mouse events at global positions: the window moves under the mouse while it follows
    // it, so each event's window position is taken afresh.
    QPoint local(const QPoint &global) { return handle()->mapFromGlobal(global); }
    QPoint global(const QPoint &localPos) { return handle()->mapToGlobal(localPos); }
    void pressAt(const QPoint &g) { QTest::mousePress(handle(), Qt::LeftButton, Qt::NoModifier, local(g)); }
    void moveTo(const QPoint &g) { QTest::mouseMove(handle(), local(g)); }
    void releaseAt(const QPoint &g) { QTest::mouseRelease(handle(), Qt::LeftButton, Qt::NoModifier, local(g)); }
};

TEST_F(FramelessTest, HitTestUsesTheTitleBar)
{
    EXPECT_EQ(window.hitTestAt({400, 20}), FramelessWidget::HitCaption);
    EXPECT_EQ(window.hitTestAt({710, 20}), FramelessWidget::HitNone); // the button gets it
    EXPECT_EQ(window.hitTestAt({400, 100}), FramelessWidget::HitNone);
    EXPECT_EQ(window.hitTestAt({7, 100}), FramelessWidget::HitLeft);
    window.setTitleBar(nullptr);
    EXPECT_EQ(window.hitTestAt({400, 20}), FramelessWidget::HitNone);
}

TEST_F(FramelessTest, PressAsksTheWindowManagerFirst)
{
    showWindow();
    QVector<Qt::Edges> asked;
    window.setSystemDrag([&](QWindow *w, Qt::Edges edges) {
        EXPECT_EQ(w, handle());
        asked.append(edges);
        return true;
    });
    QSignalSpy clicked(button, &QPushButton::clicked);
    QTest::mousePress(handle(), Qt::LeftButton, Qt::NoModifier, QPoint(795, 300));
    QTest::mouseRelease(handle(), Qt::LeftButton, Qt::NoModifier, QPoint(795, 300));
    QTest::mousePress(handle(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 20));
    QTest::mouseRelease(handle(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 20));
    QTest::mouseClick(handle(), Qt::LeftButton, Qt::NoModifier, QPoint(710, 20));
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0], Qt::Edges(Qt::RightEdge));
    EXPECT_EQ(asked[1], Qt::Edges());
    EXPECT_EQ(clicked.count(), 1); // a title-bar button keeps its clicks
    EXPECT_FALSE(window.isManualDragActive());
}

TEST_F(FramelessTest, RefusedResizeAndMoveFollowTheMouse)
{
    showWindow();
    // No window manager runs under Xvfb: the system refuses and the window follows by hand.
    const QRect start = window.geometry();
    QPoint g = global(QPoint(796, 300));
    pressAt(g);
    EXPECT_TRUE(window.isManualDragActive());
    moveTo(g + QPoint(50, 0));
    releaseAt(g + QPoint(50, 0));
    EXPECT_FALSE(window.isManualDragActive());
    EXPECT_EQ(window.width(), start.width() + 50);
    EXPECT_EQ(window.x(), start.x());

    // The top-left corner, not below the minimum size; the opposite corner stays.
    const QRect before = window.geometry();
    g = global(QPoint(2, 2));
    pressAt(g);
    moveTo(g + QPoint(2000, 100));
    releaseAt(g + QPoint(2000, 100));
    EXPECT_EQ(window.width(), 200);
    EXPECT_EQ(window.height(), before.height() - 100);
    EXPECT_EQ(window.geometry().right(), before.right());
    EXPECT_EQ(window.geometry().bottom(), before.bottom());

    // The caption moves the window.
    const QRect beforeMove = window.geometry();
    g = global(QPoint(100, 20));
    pressAt(g);
    moveTo(g + QPoint(30, 25));
    releaseAt(g + QPoint(30, 25));
    EXPECT_EQ(window.size(), beforeMove.size());
    EXPECT_EQ(window.pos(), beforeMove.topLeft() + QPoint(30, 25));
    EXPECT_FALSE(window.isManualDragActive());

    // A maximised window does not follow a caption drag by hand.
    window.showMaximized();
    pressAt(global(QPoint(100, 20)));
    EXPECT_FALSE(window.isManualDragActive());
    releaseAt(global(QPoint(100, 20)));
    EXPECT_TRUE(window.isMaximized());
}

TEST_F(FramelessTest, BandShowsResizeCursors)
{
    showWindow();
    struct Case {
        QPoint p;
        Qt::CursorShape shape;
    } const cases[] = {
        {{796, 300}, Qt::SizeHorCursor}, {{400, 595}, Qt::SizeVerCursor},
        {{2, 2}, Qt::SizeFDiagCursor},   {{796, 2}, Qt::SizeBDiagCursor},
        {{400, 300}, Qt::ArrowCursor}, {{2, 300}, Qt::SizeHorCursor}, {{710, 20}, Qt::ArrowCursor},
    };
    for (const Case &c : cases) {
        QTest::mouseMove(handle(), c.p);
        const QCursor *cursor = QGuiApplication::overrideCursor();
        EXPECT_EQ(cursor ? cursor->shape() : Qt::ArrowCursor, c.shape) << c.p.x() << "," << c.p.y();
    }
    QTest::mouseMove(handle(), QPoint(796, 300));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(handle(), &leave);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    QTest::mouseMove(handle(), QPoint(2, 300));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    window.hide();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(FramelessTest, CaptionDoubleClickTogglesMaximised)
{
    showWindow();
    window.setSystemDrag([](QWindow *, Qt::Edges) { return true; });
    QTest::mouseDClick(handle(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 20));
    EXPECT_TRUE(window.isMaximized());
    EXPECT_FALSE(window.isResizable());
    ASSERT_EQ(states.count(), 1);
    EXPECT_TRUE(states.at(0).at(0).toBool());
    // Maximised: no band, so the edge press is the caption's or nothing.
    EXPECT_EQ(window.hitTestAt({2, 2}), FramelessWidget::HitCaption);
    QTest::mouseDClick(handle(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 20));
    EXPECT_FALSE(window.isMaximized());
    EXPECT_TRUE(window.isResizable());
    ASSERT_EQ(states.count(), 2);
    EXPECT_FALSE(states.at(1).at(0).toBool());
    // Not on the caption: nothing.
    QTest::mouseDClick(handle(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 300));
    EXPECT_FALSE(window.isMaximized());
}

TEST_F(FramelessTest, OneSignalPerStateChange)
{
    showWindow();
    window.showMaximized();
    window.showMaximized();
    window.showFullScreen();
    window.showNormal();
    window.showMinimized();
    QCoreApplication::processEvents();
    ASSERT_EQ(states.count(), 4);
    const bool expected[] = {true, true, false, true};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(states.at(i).at(0).toBool(), expected[i]) << i;
    EXPECT_FALSE(window.isResizable());
}

TEST_F(FramelessTest, SuspendMinimisesAndResumeShowsNormal)
{
    showWindow();
    window.showMaximized();
    window.onPrepareForSleep(true);
    EXPECT_TRUE(window.isMinimized());
    window.onPrepareForSleep(false);
    EXPECT_EQ(window.windowState() & ~Qt::WindowActive, Qt::WindowNoState);
    EXPECT_TRUE(window.isResizable());
}

} // namespace
