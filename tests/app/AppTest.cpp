// The application object's drag filter on a frameless window.
#include "halvex/core/App.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace {

// Builds the event at the widget-local point mapped from `global` and delivers it synchronously,
// so the filter on qApp has acted before this returns; a release reports no held buttons.
void sendMouse(QWidget *widget, QEvent::Type type, Qt::MouseButton button, QPoint global)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, widget->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

struct DragCase {
    const char *name;
    Qt::MouseButton pressButton;
    // Set as the window's dynamic "canMove" property; the cases expect a move only when it is
    // true.
    bool canMove;
    QPoint expectedMove;  // how far the window moves for a drag of (30, 20)
};

class DragFilterTest : public ::testing::TestWithParam<DragCase> {};

TEST_P(DragFilterTest, MovesOnlyFramelessWindowsWithTheLeftButton)
{
    const DragCase &c = GetParam();
    QWidget window;
    window.setProperty("canMove", c.canMove);
    window.move(100, 100);
    window.resize(200, 100);
    // Installed on the application, the filter sees events sent to any object; it is removed at
    // the end, which still runs when an EXPECT fails.
    qApp->installEventFilter(App::instance());

    // With the window at (100, 100), the press is at global (110, 110) and the move goes to (140,
    // 130), a drag of (30, 20).
    const QPoint start = window.pos() + QPoint(10, 10);
    const QPoint before = window.pos();
    sendMouse(&window, QEvent::MouseButtonPress, c.pressButton, start);
    sendMouse(&window, QEvent::MouseMove, Qt::NoButton, start + QPoint(30, 20));
    EXPECT_EQ(window.pos() - before, c.expectedMove);

    // Releasing any button ends the drag: a later move does nothing.
    sendMouse(&window, QEvent::MouseButtonRelease, c.pressButton, start + QPoint(30, 20));
    const QPoint afterRelease = window.pos();
    sendMouse(&window, QEvent::MouseMove, Qt::NoButton, start + QPoint(80, 80));
    EXPECT_EQ(window.pos(), afterRelease);
    qApp->removeEventFilter(App::instance());
}

// The name lambda gives each case its suffix, as in
// Cases/DragFilterTest.MovesOnlyFramelessWindowsWithTheLeftButton/LeftDrag.
INSTANTIATE_TEST_SUITE_P(Cases, DragFilterTest,
                         ::testing::Values(DragCase{"LeftDrag", Qt::LeftButton, true, QPoint(30, 20)},
                                           DragCase{"RightDoesNotDrag", Qt::RightButton, true, QPoint(0, 0)},
                                           DragCase{"NotFrameless", Qt::LeftButton, false, QPoint(0, 0)}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    // Widgets need a QApplication, so it exists before any test creates a window.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
