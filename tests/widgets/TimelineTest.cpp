// The recording timeline: scale geometry, records and pointer, drags, the wheel, the
// play-position steps, clicks and the time picker; and the click-to-position slider.
#include "WidgetTestSupport.h"

#include "halvex/widgets/NumRollingBox.h"
#include "halvex/widgets/Slider.h"
#include "halvex/widgets/TimeBox.h"
#include "halvex/widgets/Timeline.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The fixed day that every test time falls on, unless a case passes another day.
const QDate kDay(2024, 3, 15);

// Builds a time of day on kDay, or on the given day, so that cases read as clock times.
QDateTime at(int h, int m, int s = 0, const QDate &day = kDay)
{
    return QDateTime(day, QTime(h, m, s));
}

// Going by the cases below, level 0 is 3600 s per 80 px (45 s per px), level 1 is 20 s per px,
// level 3 is 300 s per 110 px and level 4 is 0.5 s per px. The wheel stops at index 4.
const QVector<Timeline::ZoomLevel> kLevels = Timeline::defaultZoomLevels();

// A timeline 800 px wide whose "now" is 15 March 2024 12:00:00, so its centre starts there.
class TimelineTest : public ::testing::Test {
protected:
    // Declared before timeline because members initialise in declaration order, so the clock is
    // already pinned when the timeline is constructed and reads its "now".
    PinnedClock clock{at(12, 0)};
    Timeline timeline;

    // At 800 px the centre is x 400. At level 0 the half width covers 400 × 45 s = 5 h, so the
    // scale starts at 07:00.
    TimelineTest() { timeline.resize(800, 78); }
    // grab() runs the paint event, which is where the timeline stores its scale and applies
    // pending pointer steps, so tests paint before reading those.
    void paint() { timeline.grab(); }
};

// One row of the first-tick table: the scale centre, widget width and zoom level go in; the
// expected left-edge time, first tick x and first tick time come out.
struct ScaleCase {
    const char *name;
    QDateTime centre;
    int width;
    int level;
    QDateTime leftTime;
    int firstTickX;
    QDateTime firstTickTime;
};

TEST(TimelineGeometry, FirstTickTable)
{
    const ScaleCase cases[] = {
        // 800 px at level 0: the left edge (07:00) lies on a tick, so the first tick is
        // one interval (80 px) to the right.
        {"edge on a tick", at(12, 0), 800, 0, at(7, 0), 80, at(8, 0)},
        {"half an hour off", at(12, 30), 800, 0, at(7, 30), 40, at(8, 0)},
        {"one second past a tick", at(12, 0, 1), 800, 0, at(7, 0, 1), 79, at(8, 0)},
        // 300 s per 110 px: 400 x 2.7272727 = 1090.9 s, truncated to 1090.
        {"level 3", at(12, 0), 800, 3, at(11, 41, 50), 69, at(11, 45)},
        // An odd width halves down: 400 px x 0.5 s.
        {"level 4, odd width", at(12, 0), 801, 4, at(11, 56, 40), 40, at(11, 57)},
        // The scale runs into the previous day.
        {"just after midnight", at(1, 0), 800, 0, at(20, 0, 0, kDay.addDays(-1)), 80, at(21, 0, 0, kDay.addDays(-1))},
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(c.name);
        // scaleAt is static, so the geometry is checked without a widget. Traces: "half an hour
        // off" starts at 12:30 − 5 h = 07:30, and 08:00 is 1800 / 45 = 40 px in. "one second past"
        // puts 08:00 at 3599 / 45 = 79.98 px, which truncates to 79.
        const Timeline::Scale scale = Timeline::scaleAt(c.centre, c.width, kLevels[c.level]);
        EXPECT_EQ(scale.leftTime, c.leftTime);
        EXPECT_EQ(scale.firstTickX, c.firstTickX);
        EXPECT_EQ(scale.firstTickTime, c.firstTickTime);
    }
}

TEST(TimelineGeometry, MajorTicksEvery80PxAtLevel0)
{
    // Ticks start at firstTickX and step one interval each. The count runs one tick past the right
    // edge, so the last tick, at 880, lies outside the 800 px widget.
    const QVector<int> xs = Timeline::majorTickXs(800, 80, kLevels[0]);
    ASSERT_EQ(xs.size(), 11); // i = 0 ... 800 / 80
    for (int i = 0; i < xs.size(); ++i)
        EXPECT_EQ(xs[i], 80 + 80 * i);
    // 110 px per tick at level 3: 800 / 110 = 7, so eight ticks.
    const QVector<int> fine = Timeline::majorTickXs(800, 69, kLevels[3]);
    ASSERT_EQ(fine.size(), 8);
    // 69 + 7 × 110 = 839, which again lies past the right edge.
    EXPECT_EQ(fine.back(), 69 + 770);
}

TEST(TimelineGeometry, RecordRectanglesFromTheMiddle)
{
    struct Case {
        const char *name;
        TimeRange range;
        int level;
        QRect rect;
    } const cases[] = {
        {"two hours around the centre", {at(11, 0), at(13, 0)}, 0, QRect(320, 1, 160, 29)},
        {"30 s at 45 s per px is zero wide", {at(12, 0, 30), at(12, 1)}, 0, QRect(400, 1, 0, 29)},
        {"30 s at 0.5 s per px", {at(12, 0, 30), at(12, 1)}, 4, QRect(460, 1, 60, 29)},
        {"before the centre", {at(10, 0), at(10, 30)}, 1, QRect(40, 1, 90, 29)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The range is placed relative to the centre (12:00 at x 400) at the level's seconds per
        // pixel, and the bar height of 30 gives y 1 and height 29. Examples: 11:00 is 3600 / 45 =
        // 80 px left, giving x 320, and two hours span 160 px. At level 1, 10:00 is 7200 / 20 =
        // 360 px left, giving x 40, and 30 minutes span 90 px.
        EXPECT_EQ(Timeline::recordRect(c.range, at(12, 0), 800, kLevels[c.level], 30), c.rect);
    }
}

TEST_F(TimelineTest, PaintStoresTheScaleAndBar)
{
    paint();
    EXPECT_EQ(timeline.firstTickX(), 80);
    EXPECT_EQ(timeline.firstTickTime(), at(8, 0));
    // The bar is the widget inset by 1 px on every side: 800 − 2 = 798 wide.
    EXPECT_EQ(timeline.barRect(), QRect(1, 1, 798, 28));
    // The width is half the test width; the height matches the 78 px the fixture uses.
    EXPECT_EQ(timeline.minimumSizeHint(), QSize(400, 78));
}

TEST_F(TimelineTest, PaintedRecordsAndPointer)
{
    timeline.setData({{at(11, 0), at(13, 0)}}); // x 320 ... 480 at level 0
    timeline.setTime(at(10, 0));
    timeline.updatePlayDuration(3600);          // the pointer to 11:00, x 320
    const QImage image = timeline.grab().toImage();
    // Pixel row 4 lies inside the bar; x 300 is left of the record and x 400 is inside it.
    const QColor plainBar = image.pixelColor(300, 4);
    const QColor recorded = image.pixelColor(400, 4);
    EXPECT_NE(plainBar, recorded);
    EXPECT_GT(recorded.green(), recorded.red() + 40); // the teal of the recordings
    EXPECT_EQ(image.pixelColor(330, 4), recorded);
    EXPECT_EQ(image.pixelColor(470, 4), recorded);
    // x 490 is past the record's end at x 480.
    EXPECT_EQ(image.pixelColor(490, 4), plainBar);
    EXPECT_EQ(timeline.pointerX(), 320);
    // The pointer image (12 px wide) is centred on it from the top.
    bool pointerDrawn = false;
    // Scans the 12 px around x 320 on row 35, below the bar, for any pixel that differs from the
    // empty spot at x 250.
    for (int x = 314; x < 326; ++x)
        pointerDrawn = pointerDrawn || image.pixelColor(x, 35) != image.pixelColor(250, 35);
    EXPECT_TRUE(pointerDrawn);
}

TEST_F(TimelineTest, PointerFollowsAcceptedDurationSteps)
{
    timeline.setData({{at(9, 0), at(11, 0)}});
    timeline.setTime(at(10, 0));
    paint();

    // 9 s does not move; 10 s does; a 9 s report after an accepted one leaves it.
    timeline.updatePlayDuration(9);
    // A report under 10 s after the last accepted one sets no pending move.
    EXPECT_FALSE(timeline.pendingMove());
    paint();
    EXPECT_EQ(timeline.playTime(), at(10, 0));

    timeline.updatePlayDuration(10);
    EXPECT_TRUE(timeline.pendingMove());
    paint();
    // The step is applied only by a paint: the play time becomes the base time plus the accepted
    // duration.
    EXPECT_EQ(timeline.playTime(), at(10, 0, 10));
    // 08:00 at x 80, 45 s per px: 7210 s -> 160.2 px.
    EXPECT_EQ(timeline.pointerX(), 80 + 160);
    // The paint that applied the step also cleared it.
    EXPECT_FALSE(timeline.pendingMove());
}

TEST_F(TimelineTest, StepsBeforeAPaintAddUp)
{
    timeline.setData({{at(9, 0), at(11, 0)}});
    timeline.setTime(at(10, 0));
    struct Case {
        const char *name;
        QVector<qint64> reports; // no paint between them
        int advanceSec;
    } const cases[] = {
        {"two accepted steps", {10, 20}, 20},
        {"a short report after an accepted one", {10, 15}, 10},
        {"accepted, short, accepted", {12, 15, 30}, 30},
        {"one step back", {-10}, -10},
    };
    // Each case sets the base to 10:00 and reports without painting. The advance is the last
    // accepted duration, not a sum. In "accepted, short, accepted", 12 is accepted, 15 is only 3
    // past it and is dropped, and 30 is 18 past it and accepted, giving +30. A report of −10 is
    // also accepted and moves the time back.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        timeline.setTime(at(10, 0));
        for (qint64 seconds : c.reports)
            timeline.updatePlayDuration(seconds);
        paint();
        EXPECT_EQ(timeline.playTime(), at(10, 0).addSecs(c.advanceSec));
        EXPECT_EQ(timeline.pendingDelta(), 0);
        timeline.setTime(QDateTime()); // next case starts from scratch
    }
}

TEST_F(TimelineTest, StepWaitsForAPaintWithRecords)
{
    timeline.setTime(at(10, 0));
    timeline.updatePlayDuration(30);
    paint(); // no records: no pointer, the step stays pending
    EXPECT_TRUE(timeline.pendingMove());
    EXPECT_EQ(timeline.playTime(), at(10, 0));
    timeline.setData({{at(9, 0), at(11, 0)}});
    paint();
    // The pending 30 s is applied by the first paint once records exist.
    EXPECT_EQ(timeline.playTime(), at(10, 0, 30));
}

TEST_F(TimelineTest, ResetPlayTimeAndSetTimeDropThePendingStep)
{
    timeline.setData({{at(9, 0), at(11, 0)}});
    timeline.setTime(at(10, 0));
    timeline.updatePlayDuration(20);
    // resetPlayTime drops the pending 20 s before any paint, so the play time stays at 10:00.
    timeline.resetPlayTime();
    paint();
    EXPECT_EQ(timeline.playTime(), at(10, 0));
    timeline.updatePlayDuration(20); // the last accepted duration is 0 again
    // setTime drops the second report's step, which had been accepted because the last accepted
    // duration was back to 0.
    timeline.setTime(at(10, 30));
    paint();
    EXPECT_EQ(timeline.playTime(), at(10, 30));
}

TEST_F(TimelineTest, DragMovesTheScaleFromTwoPixels)
{
    timeline.setData({{at(9, 0), at(11, 0)}});
    press(&timeline, QPoint(400, 10));
    // A 1 px move is below the drag threshold: the centre stays put and no drag starts.
    dragTo(&timeline, QPoint(401, 10));
    EXPECT_EQ(timeline.centreTime(), at(12, 0));
    EXPECT_FALSE(timeline.isDragged());
    dragTo(&timeline, QPoint(402, 10));
    EXPECT_EQ(timeline.centreTime(), at(11, 58, 30)); // 2 px x 45 s, to the right is earlier
    EXPECT_TRUE(timeline.isDragged());
    EXPECT_FALSE(timeline.isPopupShown());
    dragTo(&timeline, QPoint(380, 10));
    // From the press at 400 to 380 is 20 px to the left, which is 20 × 45 = 900 s later: 12:15.
    EXPECT_EQ(timeline.centreTime(), at(12, 15));
    EXPECT_EQ(timeline.pointerX(), 400); // the pointer stays under the mouse's press
    release(&timeline, QPoint(380, 10));
    EXPECT_FALSE(timeline.isDragged());
}

TEST_F(TimelineTest, WithoutRecordsNothingDragsOrSelects)
{
    // Without records, the press, drag and release change nothing: no scroll, no popup, no
    // selection and no signal.
    QSignalSpy clicked(&timeline, &Timeline::timeClicked);
    press(&timeline, QPoint(400, 10));
    dragTo(&timeline, QPoint(450, 10));
    release(&timeline, QPoint(450, 10));
    EXPECT_EQ(timeline.centreTime(), at(12, 0));
    EXPECT_FALSE(timeline.isPopupShown());
    EXPECT_FALSE(timeline.timeEdit()->isVisible());
    EXPECT_FALSE(timeline.getSelectTime().isValid());
    EXPECT_EQ(clicked.count(), 0);
}

TEST_F(TimelineTest, ClicksEmitOnlyInsideRecords)
{
    // The records are 09:00–10:00 (x 160 to 240) and 13:00–13:30 (x 480 to 520) at level 0.
    timeline.setData({{at(9, 0), at(10, 0)}, {at(13, 0), at(13, 30)}});
    paint(); // first tick 08:00 at x 80, 45 s per px
    QSignalSpy clicked(&timeline, &Timeline::timeClicked);
    struct Case {
        int x;
        QDateTime selected;
        bool inside;
    } const cases[] = {
        {160, at(9, 0), true},    // the start is inside
        {200, at(9, 30), true},
        {240, at(10, 0), true},   // so is the end
        {241, at(10, 0, 45), false},
        {400, at(12, 0), false},
        {480, at(13, 0), true},
    };
    // Each x maps to 08:00 + (x − 80) × 45 s. x 241 gives 161 × 45 = 7245 s, which is 10:00:45,
    // just past the first record's end, so it selects but does not emit.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        const QDateTime playBefore = timeline.playTime();
        clicked.clear();
        press(&timeline, QPoint(c.x, 10));
        release(&timeline, QPoint(c.x, 10));
        EXPECT_EQ(timeline.getSelectTime(), c.selected);
        // The popup text shows the selected time as HH:mm:ss.
        EXPECT_EQ(timeline.timeEdit()->text(), c.selected.toString(QStringLiteral("HH:mm:ss")));
        // The popup opens on every click while records exist.
        EXPECT_TRUE(timeline.isPopupShown());
        EXPECT_TRUE(timeline.timeEdit()->isVisible());
        EXPECT_TRUE(timeline.popupTimer()->isActive());
        // The popup hides itself after 5 s.
        EXPECT_EQ(timeline.popupTimer()->interval(), 5000);
        if (c.inside) {
            ASSERT_EQ(clicked.count(), 1);
            EXPECT_EQ(clicked.at(0).at(0).toDateTime(), c.selected);
            // A click that emits also moves the play position; a click outside the records leaves
            // it unchanged.
            EXPECT_EQ(timeline.playTime(), c.selected);
        } else {
            EXPECT_EQ(clicked.count(), 0);
            EXPECT_EQ(timeline.playTime(), playBefore);
        }
    }
}

TEST_F(TimelineTest, PopupTimerHidesOnlyAClickedPopup)
{
    timeline.setData({{at(9, 0), at(10, 0)}});
    paint();
    press(&timeline, QPoint(200, 10));
    ASSERT_TRUE(timeline.timeEdit()->isVisible());
    // QTimer::timeout is a signal, so invoking it emits it at once instead of waiting 5 s.
    QMetaObject::invokeMethod(timeline.popupTimer(), "timeout");
    EXPECT_FALSE(timeline.timeEdit()->isVisible());

    // With the picker opened from the popup the timer leaves both open.
    press(&timeline, QPoint(200, 10));
    // Opening the picker from the popup clears the popup flag, so the timeout that follows hides
    // neither the popup nor the picker.
    timeline.onSelectTimeTriggered();
    EXPECT_FALSE(timeline.isPopupShown());
    QMetaObject::invokeMethod(timeline.popupTimer(), "timeout");
    EXPECT_TRUE(timeline.timeEdit()->isVisible());
    EXPECT_TRUE(timeline.timeBox()->isVisible());
    // clearRecord hides both the popup and the picker and stops the timer.
    timeline.clearRecord();
    EXPECT_FALSE(timeline.timeEdit()->isVisible());
    EXPECT_FALSE(timeline.timeBox()->isVisible());
    EXPECT_FALSE(timeline.popupTimer()->isActive());
}

TEST_F(TimelineTest, PickerStartsAtThePopupTime)
{
    struct Case {
        const char *text;
        int h, m, s;
    } const cases[] = {{"08:05:09", 8, 5, 9}, {"00:00:00", 0, 0, 0}, {"23:59:59", 23, 59, 59}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The picker is placed relative to the popup, so the popup is first moved to a known
        // point.
        timeline.timeEdit()->move(300, 400);
        timeline.timeEdit()->setText(QString::fromLatin1(c.text));
        // The picker takes the popup's HH:mm:ss text into its three columns; the cases include
        // both ends of the day.
        timeline.onSelectTimeTriggered();
        TimeBox *box = timeline.timeBox();
        EXPECT_EQ(box->hourBox()->value(), c.h);
        EXPECT_EQ(box->minuteBox()->value(), c.m);
        EXPECT_EQ(box->secondBox()->value(), c.s);
        EXPECT_TRUE(box->isVisible());
        // The picker sits 4 px left of the popup and above it by its own height plus 10 px.
        EXPECT_EQ(box->pos(), QPoint(300 - 4, 400 - box->height() - 10));
        box->hide();
    }
}

TEST_F(TimelineTest, PickerConfirmEmitsInsideRecordsOnCentreDate)
{
    timeline.setData({{at(9, 0), at(10, 0)}});
    // Confirming a time emits it but, unlike a click, leaves the play position unchanged.
    const QDateTime playBefore = timeline.playTime();
    QSignalSpy clicked(&timeline, &Timeline::timeClicked);
    timeline.timeEdit()->setText(QStringLiteral("09:15:20"));
    timeline.onSelectTimeTriggered();
    // The confirm button emits 09:15:20 on the centre date, which lies inside 09:00–10:00, and
    // hides the picker.
    timeline.timeBox()->findChild<QPushButton *>(QStringLiteral("timeBoxSureBtn"))->click();
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toDateTime(), at(9, 15, 20));
    EXPECT_FALSE(timeline.timeBox()->isVisible());
    EXPECT_EQ(timeline.playTime(), playBefore);

    // 11:00 is outside the only record, so no further signal follows.
    timeline.onTimeBoxSureBtnClicked(11, 0, 0);
    EXPECT_EQ(clicked.count(), 1);
}

TEST_F(TimelineTest, WheelZoomsWithinTheTable)
{
    // Up zooms in, down (or a turn under 15 degrees) zooms out; never past either end.
    struct Step {
        int angle;
        int index;
    } const steps[] = {{-120, 0}, {120, 1}, {120, 2}, {100, 1}, {120, 2}, {120, 3}, {120, 4}, {120, 4}, {-120, 3}};
    for (const Step &s : steps) {
        sendWheel(&timeline, s.angle);
        EXPECT_EQ(timeline.zoomIndex(), s.index) << s.angle;
    }
    // Zooming keeps the centre time.
    EXPECT_EQ(timeline.centreTime(), at(12, 0));
}

TEST_F(TimelineTest, SetDateKeepsTimesOfDay)
{
    timeline.setData({{at(9, 0), at(10, 0)}});
    paint();
    press(&timeline, QPoint(200, 10)); // selects 09:30:00
    timeline.setDate(kDay);
    EXPECT_EQ(timeline.getSelectTime(), at(9, 30));
    // Moving the date two days back carries the times of day of both the centre and the selection
    // to the new date.
    timeline.setDate(kDay.addDays(-2));
    EXPECT_EQ(timeline.centreTime(), at(12, 0, 0, kDay.addDays(-2)));
    EXPECT_EQ(timeline.getSelectTime(), at(9, 30, 0, kDay.addDays(-2)));
}

TEST_F(TimelineTest, ResetReturnsToTodayAndTheCoarsestZoom)
{
    timeline.setData({{at(9, 0), at(10, 0)}});
    sendWheel(&timeline, 120);
    paint();
    press(&timeline, QPoint(200, 10));
    timeline.setDate(kDay.addDays(-3));
    // The clock moves to 18:00 before reset, so reset recentres on the new "now".
    clock.set(at(18, 0));
    // reset restores zoom 0, clears the records and the popup, recentres on the clock and drops
    // the pointer to x 0.
    timeline.reset();
    EXPECT_EQ(timeline.zoomIndex(), 0);
    EXPECT_EQ(timeline.zoomLevel().secondsPerTick, 3600);
    EXPECT_TRUE(timeline.records().isEmpty());
    EXPECT_FALSE(timeline.timeEdit()->isVisible());
    EXPECT_EQ(timeline.centreTime(), at(18, 0));
    // The selection's date goes back to the clock's day, kDay, undoing the setDate three days
    // back.
    EXPECT_EQ(timeline.getSelectTime().date(), kDay);
    EXPECT_EQ(timeline.pointerX(), 0);
}

// Records where a painting puts its texts: the baseline start (device pixels), the text
// and the font. Everything else drawn is dropped.
class TextRecorder : public QPaintDevice {
public:
    // One drawn text: where its baseline starts after the painter's transform, its string and its
    // font.
    struct Text {
        QPointF baseline;
        QString text;
        QFont font;
    };

    explicit TextRecorder(QSize size) : size_(size) {}
    // The engine is mutable because Qt asks for it through a const method. Every painter on this
    // device shares it, so texts collect across paints.
    QPaintEngine *paintEngine() const override { return &engine_; }
    const QVector<Text> &texts() const { return engine_.texts; }

protected:
    // The reported device metrics are the size given, a 32-bit depth, a pixel ratio of 1 and 96
    // dpi.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmDepth: return 32;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        case PdmNumColors: return 0;
        // Millimetres at 96 dpi: 800 px × 254 / 960 = 211.66, truncated to 211 mm.
        case PdmWidthMM: return size_.width() * 254 / 960;
        case PdmHeightMM: return size_.height() * 254 / 960;
        default: return 96; // dpi, as the screens the tests run on
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        // Claiming all features keeps QPainter from emulating any of them through other draw
        // calls.
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &state) override
        {
            // Keeps the latest world transform so that text positions can be mapped to device
            // pixels.
            if (state.state() & QPaintEngine::DirtyTransform)
                transform = state.transform();
        }
        // Pixmaps, paths and polygons are discarded; only text is recorded.
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPath(const QPainterPath &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF &p, const QTextItem &item) override
        {
            // map() turns the painter's logical point into a device position, so labels drawn
            // under a translation land at their widget x.
            texts.append({transform.map(p), item.text(), item.font()});
        }
        Type type() const override { return QPaintEngine::User; }

        QTransform transform;
        QVector<Text> texts;
    };
    QSize size_;
    mutable Engine engine_;
};

// The hour labels are painted whole inside the widget at every width, position and zoom
// level ("17:00" at the right edge of an 800 px scale centred on 12:00 was cut to "17"),
// each where its tick asks unless an edge or its neighbour is in the way.
TEST(TimelineLabels, PaintedWholeInsideTheWidget)
{
    // The widths include odd ones, 1003 and 1211, that the tick spacing does not divide evenly.
    const int widths[] = {400, 800, 1003, 1211};
    // The centres include times just after midnight and just before the next one, so the scale
    // crosses day boundaries.
    const QDateTime centres[] = {at(12, 0), at(12, 7, 30), at(0, 0, 10), at(23, 59, 50)};
    for (const int width : widths) {
        for (const QDateTime &centre : centres) {
            for (int level = 0; level < kLevels.size(); ++level) {
                SCOPED_TRACE(QStringLiteral("width %1, centre %2, level %3")
                                 .arg(width)
                                 .arg(centre.toString(QStringLiteral("HH:mm:ss")))
                                 .arg(level)
                                 .toStdString());
                // Each combination gets its own clock and timeline, with the clock built first so
                // the timeline centres on the given time.
                PinnedClock clock{centre};
                Timeline timeline;
                timeline.resize(width, 78);
                // Each upward turn zooms in one level from 0.
                for (int i = 0; i < level; ++i)
                    sendWheel(&timeline, 120);
                ASSERT_EQ(timeline.zoomIndex(), level);
                TextRecorder recorder(timeline.size());
                // Rendering into the recorder captures only the label texts and their positions.
                timeline.render(&recorder);

                const Timeline::Scale scale = Timeline::scaleAt(centre, width, kLevels[level]);
                const QVector<int> ticks = Timeline::majorTickXs(width, scale.firstTickX, kLevels[level]);
                int inside = 0;
                // Ticks past the width, like 880 at 800 px, have no label inside the widget.
                for (const int x : ticks)
                    inside += x < width ? 1 : 0;
                const auto &texts = recorder.texts();
                ASSERT_FALSE(texts.isEmpty());
                // At most one label makes way, at an edge.
                EXPECT_GE(texts.size(), inside - 1);
                EXPECT_LE(texts.size(), inside);
                qreal previousRight = -1;
                for (const TextRecorder::Text &t : texts) {
                    SCOPED_TRACE(t.text.toStdString());
                    // The text's width in its own font gives its right end for the edge and
                    // overlap checks.
                    const qreal advance = QFontMetricsF(t.font).horizontalAdvance(t.text);
                    EXPECT_EQ(t.text.size(), 5);
                    EXPECT_TRUE(QTime::fromString(t.text, QStringLiteral("HH:mm")).isValid());
                    EXPECT_GE(t.baseline.x(), 0);
                    EXPECT_LE(t.baseline.x() + advance, width);
                    // Labels come left to right, and none overlaps the previous one.
                    EXPECT_GT(t.baseline.x(), previousRight);
                    // Every label sits on baseline 50.
                    EXPECT_EQ(t.baseline.y(), 50);
                    previousRight = t.baseline.x() + advance;
                }
                // Labels away from the edges stay 14 px left of their ticks.
                for (int i = 0; i < ticks.size(); ++i) {
                    // The label expected at tick i is the first tick time plus i intervals,
                    // written as HH:mm.
                    const QString text = scale.firstTickTime.addSecs(qint64(i) * kLevels[level].secondsPerTick)
                                             .toString(QStringLiteral("HH:mm"));
                    const qreal advance = QFontMetricsF(Timeline::labelFont()).horizontalAdvance(text);
                    // Labels that would cross either edge may be shifted, so only labels clear of
                    // both edges are checked at their ticks.
                    if (ticks[i] - 14 < 0 || ticks[i] - 14 + advance > width)
                        continue;
                    const bool found = std::any_of(texts.begin(), texts.end(), [&](const TextRecorder::Text &t) {
                        // The recorded x is truncated so it can be compared with the integer tick
                        // position.
                        return t.text == text && int(t.baseline.x()) == ticks[i] - 14;
                    });
                    EXPECT_TRUE(found) << text.toStdString() << " at " << ticks[i] - 14;
                }
            }
        }
    }
}

TEST(SliderTest, PressJumpsToThePosition)
{
    struct Case {
        Qt::Orientation orientation;
        QPoint pos;
        QSize size;
        int value;
    } const cases[] = {
        {Qt::Horizontal, {50, 5}, {200, 20}, 25},
        {Qt::Horizontal, {0, 5}, {200, 20}, 0},
        {Qt::Horizontal, {199, 5}, {200, 20}, 99},
        {Qt::Vertical, {5, 50}, {20, 200}, 75},
        {Qt::Vertical, {5, 0}, {20, 200}, 100},
    };
    // valueAt maps the press along the slider's length into the range. On a horizontal slider, 50
    // of 200 px gives 25, and 199 gives 99.5, which comes out as 99. The vertical slider runs
    // bottom to top, so y 50 gives 75 and y 0 gives 100.
    for (const Case &c : cases)
        EXPECT_EQ(Slider::valueAt(c.orientation, 0, 100, c.pos, c.size), c.value);

    Slider slider(Qt::Horizontal);
    slider.setRange(0, 100);
    slider.resize(200, 20);
    QSignalSpy changed(&slider, &QSlider::valueChanged);
    // A single press sets the value to the pressed position, and 25 arrives as the first
    // valueChanged.
    press(&slider, QPoint(50, 10));
    ASSERT_GE(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toInt(), 25);
}

} // namespace

namespace {

TEST(TimeBoxTest, FormAndColumns)
{
    TimeBox box;
    // The box has a fixed size of 116 × 284.
    EXPECT_EQ(box.size(), QSize(116, 284));
    // Every named child of the form must exist.
    for (const char *name : {"timeboxRootLayout", "timeboxContentLayout", "timeBoxTimeTip", "timeBoxHourLbl",
                             "timeBoxMinLbl", "timeBoxSecLbl", "timeBoxRollingRect", "widget_2", "timeBoxSureBtn"})
        EXPECT_NE(box.findChild<QWidget *>(QLatin1String(name)), nullptr) << name;
    EXPECT_EQ(box.findChild<QPushButton *>(QStringLiteral("timeBoxSureBtn"))->text(), QStringLiteral("确认"));
    struct Column {
        NumRollingBox *box;
        int x, maximum, value;
    } const columns[] = {{box.hourBox(), 0, 23, 12}, {box.minuteBox(), 38, 59, 30}, {box.secondBox(), 76, 59, 30}};
    for (const Column &c : columns) {
        EXPECT_EQ(c.box->geometry(), QRect(c.x, 0, 38, 200));
        EXPECT_EQ(c.box->minimum(), 0);
        EXPECT_EQ(c.box->maximum(), c.maximum);
        EXPECT_EQ(c.box->value(), c.value);
    }
    QSignalSpy sure(&box, &TimeBox::sureBtnClicked);
    box.setTime(0, 59, 7);
    // The out-of-range values leave the earlier 0:59:07 in place.
    box.setTime(24, 60, 60); // out of range: kept
    box.findChild<QPushButton *>(QStringLiteral("timeBoxSureBtn"))->click();
    ASSERT_EQ(sure.count(), 1);
    // The signal carries the columns' hour, minute and second.
    EXPECT_EQ(sure.at(0), (QList<QVariant>{0, 59, 7}));
}

} // namespace
