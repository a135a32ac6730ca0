// The two rolling number boxes: wheel and drag steps, the settle animation, the ends of
// the range, row picking, and painting without invalid colours at any height.
#include "WidgetTestSupport.h"

#include "halvex/widgets/DateRollingBox.h"
#include "halvex/widgets/NumRollingBox.h"

#include <QPropertyAnimation>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The time box's hour column: 38 x 200, so one row is 28 px, the settle threshold 20 px
// and the settle start 24 px.
class NumRollingBoxTest : public ::testing::Test {
protected:
    NumRollingBox box;
    QSignalSpy changed{&box, &NumRollingBox::currentValueChanged};

    NumRollingBoxTest()
    {
        box.resize(38, 200);
        box.setRange(0, 23, 12);
    }
    void finishAnimation() { box.animation()->setCurrentTime(box.animation()->duration()); }
};

TEST_F(NumRollingBoxTest, SettleAnimationIs300MsOutQuadToZero)
{
    sendWheel(&box, 120);
    QPropertyAnimation *animation = box.animation();
    EXPECT_EQ(animation->duration(), 300);
    EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::OutQuad);
    EXPECT_EQ(animation->propertyName(), QByteArray("offset"));
    EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(box.offset(), 24 - 28); // the start value applies at once
    animation->setCurrentTime(150);
    EXPECT_GT(box.offset(), -4);
    EXPECT_LE(box.offset(), 0);
    finishAnimation();
    EXPECT_EQ(box.offset(), 0);
}

TEST_F(NumRollingBoxTest, WheelStepsOneValue)
{
    struct Step {
        int angle;
        int value;
    } const steps[] = {{120, 11}, {120, 10}, {-120, 11}, {56, 12} /* under 15 degrees: down */, {-360, 13}};
    for (const Step &s : steps) {
        sendWheel(&box, s.angle);
        finishAnimation();
        EXPECT_EQ(box.value(), s.value) << s.angle;
        ASSERT_FALSE(changed.isEmpty());
        EXPECT_EQ(changed.takeLast().at(0).toInt(), s.value);
    }
}

TEST_F(NumRollingBoxTest, DragSettles)
{
    struct Case {
        const char *name;
        int toY;       // from a press at y 100
        int offset;    // while dragging
        int value;     // after the release
    } const cases[] = {
        {"short drag stays", 80, -20, 12},
        {"long drag clamps to a row and steps", 50, -28, 13},
        {"downwards steps back", 125, 25, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        changed.clear();
        press(&box, QPoint(10, 100));
        EXPECT_TRUE(box.isDragging());
        dragTo(&box, QPoint(10, c.toY));
        EXPECT_EQ(box.offset(), c.offset);
        release(&box, QPoint(10, c.toY));
        EXPECT_FALSE(box.isDragging());
        finishAnimation();
        EXPECT_EQ(box.value(), c.value);
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed.at(0).at(0).toInt(), c.value);
    }
}

TEST_F(NumRollingBoxTest, EndsOfTheRangeHoldTheColumn)
{
    box.setValue(0);
    EXPECT_EQ(box.value(), 0); // the minimum is a value like any other
    press(&box, QPoint(10, 100));
    dragTo(&box, QPoint(10, 130)); // towards smaller values: blocked
    EXPECT_EQ(box.offset(), 0);
    dragTo(&box, QPoint(10, 90));
    release(&box, QPoint(10, 90));
    EXPECT_EQ(box.offset(), -10); // too short to step: kept, no settle
    EXPECT_EQ(changed.count(), 0);

    box.setValue(23);
    box.setOffset(0);
    press(&box, QPoint(10, 100));
    dragTo(&box, QPoint(10, 80)); // towards larger values: blocked
    EXPECT_EQ(box.offset(), 0);
    release(&box, QPoint(10, 80));
    EXPECT_EQ(changed.count(), 0);

    box.setValue(24); // outside the range
    box.setValue(-1);
    EXPECT_EQ(box.value(), 23);
}

TEST_F(NumRollingBoxTest, PaintingAFullDragStepsTheValue)
{
    press(&box, QPoint(10, 100));
    dragTo(&box, QPoint(10, 72)); // -28: a whole row
    box.grab();
    EXPECT_EQ(box.value(), 13);
    EXPECT_EQ(box.offset(), 0);
    EXPECT_EQ(changed.count(), 0); // painting signals nothing
}

TEST(NumRollingBoxPaint, AlphaClampedAndNothingBelowHeightTwo)
{
    struct Case {
        int distance;
        int height;
        int alpha;
    } const cases[] = {{0, 200, 255}, {39, 200, 156}, {99, 200, 2}, {100, 200, 0}, {112, 200, 0},
                       {0, 1, 0},     {5, 0, 0},      {0, 2, 255}, {1, 2, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(NumRollingBox::alphaAt(c.distance, c.height), c.alpha) << c.distance << " at " << c.height;

    // Far numbers at a full drag, and degenerate heights: no invalid colour, no
    // division by zero.
    QtWarnings warnings;
    for (int height : {200, 30, 2, 1, 0}) {
        NumRollingBox box;
        box.resize(38, height);
        box.setRange(0, 59, 30);
        box.setOffset(height / 7 - 1);
        box.grab();
        box.setOffset(-(height / 7 - 1));
        box.grab();
    }
    EXPECT_TRUE(warnings.all().isEmpty()) << warnings.all().join(QLatin1Char('\n')).toStdString();
}

// The calendar picker's year column: 123 x 259, rows of 43 px, middle at 129.
class DateRollingBoxTest : public ::testing::Test {
protected:
    DateRollingBox box;
    QSignalSpy selected{&box, &DateRollingBox::valueSelected};

    DateRollingBoxTest()
    {
        box.resize(123, 259);
        box.setRange(1970, 2099, 2024);
    }
};

TEST_F(DateRollingBoxTest, WheelMovesOneValueAtThePaint)
{
    struct Step {
        int angle;
        int value;
    } const steps[] = {{120, 2023}, {360, 2022}, {-120, 2023}, {100, 2024} /* under 15 degrees: down */};
    for (const Step &s : steps) {
        sendWheel(&box, s.angle);
        box.grab();
        EXPECT_EQ(box.value(), s.value) << s.angle;
        EXPECT_EQ(box.offset(), 0);
    }
    EXPECT_EQ(selected.count(), 0);
}

TEST_F(DateRollingBoxTest, WheelUpOnTheMinimumLeavesTheOffset)
{
    box.setValue(1970);
    sendWheel(&box, 120);
    box.grab();
    EXPECT_EQ(box.value(), 1970);
    EXPECT_EQ(box.offset(), 43);
    sendWheel(&box, -120);
    box.grab();
    EXPECT_EQ(box.value(), 1971);
}

TEST_F(DateRollingBoxTest, PressPicksTheRowUnderIt)
{
    box.grab();
    struct Case {
        int y;
        int value;
    } const cases[] = {
        {0, 2024},  // the top pixel row: no row contains it, so the first row tested wins
        {100, 2024}, // 86 < y < 129
        {150, 2025}, {200, 2026}, {60, 2023}, {20, 2022},
    };
    for (const auto &c : cases) {
        selected.clear();
        press(&box, QPoint(50, c.y));
        ASSERT_EQ(selected.count(), 1) << c.y;
        EXPECT_EQ(selected.at(0).at(0).toInt(), c.value) << c.y;
        EXPECT_EQ(box.value(), 2024);
    }
    EXPECT_EQ(box.selectY(), 20);
    box.setValue(2030);
    EXPECT_EQ(box.selectY(), 0);
}

TEST_F(DateRollingBoxTest, RowsStopAtTheRange)
{
    box.setRange(1, 12, 12);
    box.setType(1);
    press(&box, QPoint(50, 150)); // below the last month: nothing there
    EXPECT_EQ(selected.count(), 0);
    press(&box, QPoint(50, 100));
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toInt(), 12);
}

} // namespace
