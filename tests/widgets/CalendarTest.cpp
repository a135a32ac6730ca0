// Calendar arithmetic, the month grid, navigation with today pinned to 15 March 2024, the
// year and month picker (the day is brought into the picked month), the maximum date,
// and the date field that drops the calendar down.
#include "WidgetTestSupport.h"

#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/widgets/CalendarDateBoxWidget.h"
#include "halvex/widgets/CalendarDateItem.h"
#include "halvex/widgets/CalendarDateSelectWidget.h"
#include "halvex/widgets/CalendarUtil.h"
#include "halvex/widgets/CalendarWidget.h"
#include "halvex/widgets/DateEdit.h"
#include "halvex/widgets/DateRollingBox.h"
#include "halvex/widgets/TimeBox.h"

#include <QDateEdit>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The pinned "now" for both fixtures. 15 March 2024 is a Friday, so the March grid has four
// leading cells (Monday 26 to Thursday 29 February) and today sits in cell 4 + 15 - 1 = 18.
const QDateTime kNow(QDate(2024, 3, 15), QTime(10, 0));

// 1900 is a century year not divisible by 400, so it is a common year, while 2000 is leap. January
// to November add up to 31+28+31+30+31+30+31+31+30+31+30 = 334 days in a common year, and one more
// in a leap year.
TEST(CalendarUtilTest, LeapYearsAndMonthLengths)
{
    const CalendarUtil &util = CalendarUtil::instance();
    struct Case {
        int year;
        bool leap;
        int february;
        int daysBeforeMarch;
    } const cases[] = {{1900, false, 28, 59}, {2000, true, 29, 60}, {2023, false, 28, 59}, {2024, true, 29, 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(util.isLeapYear(c.year), c.leap);
        EXPECT_EQ(util.daysOfMonth(c.year, 2), c.february);
        EXPECT_EQ(util.daysBeforeMonth(c.year, 3), c.daysBeforeMarch);
        EXPECT_EQ(util.daysBeforeMonth(c.year, 12), 334 + (c.leap ? 1 : 0));
    }
    EXPECT_EQ(util.daysOfMonth(2024, 4), 30);
    EXPECT_EQ(util.daysOfMonth(2024, 12), 31);
    // A month outside 1..12 is not rejected: daysOfMonth answers 30 for it, and daysBeforeMonth
    // answers 0 for month 13. The test pins that behaviour down.
    EXPECT_EQ(util.daysOfMonth(2024, 0), 30);
    EXPECT_EQ(util.daysOfMonth(2024, 13), 30);
    EXPECT_EQ(util.daysBeforeMonth(2024, 1), 0);
    EXPECT_EQ(util.daysBeforeMonth(2024, 13), 0);
}

// The loop runs across 1900 and 2100, which are not leap years, and 2000, which is. A slip in the
// century rules therefore shows up here.
TEST(CalendarUtilTest, FirstWeekDayAgreesWithQDate)
{
    const CalendarUtil &util = CalendarUtil::instance();
    for (int year = 1899; year <= 2101; ++year) {
        for (int month = 1; month <= 12; ++month) {
            const QDate first(year, month, 1);
            // QDate numbers the days 1 (Monday) to 7 (Sunday). firstWeekDay counts from Sunday =
            // 0, so % 7 turns 7 into 0 and leaves Monday to Saturday as 1 to 6.
            ASSERT_EQ(util.firstWeekDay(year, month), first.dayOfWeek() % 7) << year << "-" << month;
            ASSERT_EQ(util.daysOfMonth(year, month), first.daysInMonth()) << year << "-" << month;
        }
    }
    EXPECT_EQ(util.firstWeekDay(2024, 4), 1); // a Monday
    EXPECT_EQ(util.firstWeekDay(2024, 9), 0); // a Sunday
}

// Members are built in declaration order, so the clock is pinned before the calendar reads today,
// and it is destroyed after the calendar.
class CalendarTest : public ::testing::Test {
protected:
    PinnedClock clock{kNow};
    CalendarWidget calendar;

    // Returns the index of the one selected cell, or -1 if none is selected. A second selected
    // cell fails the test but the scan still returns the last one.
    int selectedIndex() const
    {
        int index = -1;
        for (int i = 0; i < calendar.items().size(); ++i) {
            if (calendar.items()[i]->isSelected()) {
                EXPECT_EQ(index, -1) << "two cells selected";
                index = i;
            }
        }
        return index;
    }
    // The comparison yields a bool, which adds 0 or 1 to the count.
    int countOf(CalendarDateItem::DayType type) const
    {
        int n = 0;
        for (CalendarDateItem *item : calendar.items())
            n += item->dayType() == type;
        return n;
    }
};

TEST_F(CalendarTest, FormAndObjectNames)
{
    EXPECT_EQ(calendar.objectName(), QStringLiteral("yCalendarWidget"));
    // The grid always holds 42 cells, six weeks of seven days, whatever the month's length or
    // starting weekday.
    EXPECT_EQ(calendar.items().size(), 42);
    EXPECT_EQ(calendar.sizeHint(), QSize(504, 320));
    for (const char *name : {"rootWidget", "topWidget", "weekWidget", "dateWidget", "prevMonthBtn", "nextMonthBtn"})
        EXPECT_NE(calendar.findChild<QWidget *>(QLatin1String(name)), nullptr) << name;
    QStringList week;
    // Labels come back in child order, so the joined text also checks that the week starts on
    // Monday.
    for (QLabel *label : calendar.findChild<QWidget *>(QStringLiteral("weekWidget"))->findChildren<QLabel *>())
        week << label->text();
    EXPECT_EQ(week.join(QLatin1Char(' ')), QStringLiteral("周一 周二 周三 周四 周五 周六 周日"));
    EXPECT_TRUE(calendar.styleSheet().startsWith(QStringLiteral("QWidget{background:#313235;}")));
    EXPECT_TRUE(calendar.styleSheet().contains(QStringLiteral("QWidget#rootWidget{border-radius: 4px;border:1px solid #646464;}")));
    // With no setCurrentDate call, the calendar opens on the pinned today.
    EXPECT_EQ(calendar.date(), kNow.date());
}

// The lead is the Monday-based weekday of the 1st. For example, 1 February 2024 is a Thursday, so
// three January cells (29, 30, 31) come first. A month starting on Monday gets no lead row at all,
// and one starting on Sunday gets six lead cells.
TEST_F(CalendarTest, GridLayoutOfMonths)
{
    struct Case {
        int year, month, day;
        int lead;          // previous-month cells
        int currentCells;  // of the shown month
        QDate first;       // of cell 0
    } const cases[] = {
        {2024, 4, 1, 0, 30, QDate(2024, 4, 1)},    // starts on a Monday
        {2024, 9, 1, 6, 30, QDate(2024, 8, 26)},   // starts on a Sunday
        {2024, 2, 10, 3, 29, QDate(2024, 1, 29)},
        {2023, 2, 10, 2, 28, QDate(2023, 1, 30)},
        {2024, 1, 5, 0, 31, QDate(2024, 1, 1)},    // previous month is December of 2023
        {2023, 12, 5, 4, 31, QDate(2023, 11, 27)}, // next month is January of 2024
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QDate(c.year, c.month, c.day).toString(Qt::ISODate).toStdString());
        calendar.setCurrentDate(c.year, c.month, c.day);
        EXPECT_EQ(countOf(CalendarDateItem::PrevMonth), c.lead);
        EXPECT_EQ(countOf(CalendarDateItem::CurrentMonth) + countOf(CalendarDateItem::CurrentMonthWeekend),
                  c.currentCells);
        // The next month fills the remainder. For February 2024 that is 42 - 3 - 29 = 10 cells, 1
        // to 10 March.
        EXPECT_EQ(countOf(CalendarDateItem::NextMonth), 42 - c.lead - c.currentCells);
        EXPECT_EQ(calendar.items()[0]->date(), c.first);
        for (int i = 0; i < 42; ++i) {
            CalendarDateItem *item = calendar.items()[i];
            ASSERT_TRUE(item->date().isValid());
            EXPECT_EQ(item->date(), c.first.addDays(i));
            if (item->date().month() == c.month) {
                // Columns 5 and 6 of each row are Saturday and Sunday. Only days of the shown
                // month get the weekend type; greyed days of neighbouring months stay PrevMonth or
                // NextMonth.
                EXPECT_EQ(item->dayType(), i % 7 >= 5 ? CalendarDateItem::CurrentMonthWeekend
                                                      : CalendarDateItem::CurrentMonth);
            }
        }
        // For example, 10 February 2024 is at 3 + 10 - 1 = 12.
        EXPECT_EQ(selectedIndex(), c.lead + c.day - 1);
    }
}

// Stepping to an earlier month lands on day 1. Stepping into today's month lands on today. Nothing
// steps past today's month.
TEST_F(CalendarTest, StepsForwardUpToTodaysMonth)
{
    calendar.setCurrentDate(2023, 12, 1);
    calendar.onNextMonthBtnClicked();
    EXPECT_EQ(calendar.date(), QDate(2024, 1, 1));
    calendar.onNextMonthBtnClicked();
    EXPECT_EQ(calendar.date(), QDate(2024, 2, 1));
    // Clicking the real button also checks that it is wired to the same slot.
    calendar.findChild<QPushButton *>(QStringLiteral("nextMonthBtn"))->click();
    EXPECT_EQ(calendar.date(), QDate(2024, 3, 15));
    EXPECT_EQ(selectedIndex(), 4 + 15 - 1); // March 2024 starts on a Friday
    calendar.onNextMonthBtnClicked();
    EXPECT_EQ(calendar.date(), QDate(2024, 3, 15));
    calendar.findChild<QPushButton *>(QStringLiteral("prevMonthBtn"))->click();
    EXPECT_EQ(calendar.date(), QDate(2024, 2, 1));
}

// January 1901 is the first month the calendar steps to: a step back from it changes nothing and
// keeps the day, and a step back from February lands on 1 January 1901.
TEST_F(CalendarTest, EndsOfTheRange)
{
    calendar.setCurrentDate(1901, 1, 10);
    calendar.onPrevMonthBtnClicked();
    EXPECT_EQ(calendar.date(), QDate(1901, 1, 10));
    calendar.setCurrentDate(1901, 2, 10);
    calendar.onPrevMonthBtnClicked();
    EXPECT_EQ(calendar.date(), QDate(1901, 1, 1));

    // Today is moved past 2099 so that the cap on today's month does not stop the forward step
    // before the December 2099 limit is reached.
    clock.set(QDateTime(QDate(2100, 6, 1), QTime(8, 0)));
    calendar.setCurrentDate(2099, 12, 3);
    calendar.onNextMonthBtnClicked();
    EXPECT_EQ(calendar.date(), QDate(2099, 12, 3));
    calendar.setCurrentDate(2099, 11, 3);
    calendar.onNextMonthBtnClicked();
    EXPECT_EQ(calendar.date(), QDate(2099, 12, 1));
}

// A day after today is brought back to today. A day in an earlier month is kept as given.
TEST_F(CalendarTest, SetCurrentDateNeverPassesToday)
{
    calendar.setCurrentDate(2024, 3, 20);
    EXPECT_EQ(calendar.date(), QDate(2024, 3, 15));
    calendar.setCurrentDate(2023, 3, 20);
    EXPECT_EQ(calendar.date(), QDate(2023, 3, 20));
    // The header shows the year and month as year年month月, with no zero padding.
    EXPECT_EQ(calendar.selectWidget()->monthYearBtn()->text(), QStringLiteral("2023年3月"));
}

TEST_F(CalendarTest, ClicksAndTheMaximumDate)
{
    QSignalSpy clicked(&calendar, &CalendarWidget::clicked);
    calendar.setCurrentDate(2024, 2, 10);
    calendar.show();
    // With no maximum every day is accepted, greyed days of the next month too.
    CalendarDateItem *nextMonthDay = calendar.items()[41];
    ASSERT_EQ(nextMonthDay->dayType(), CalendarDateItem::NextMonth);
    press(nextMonthDay, QPoint(5, 5));
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.takeFirst().at(0).toDate(), QDate(2024, 3, 10));
    // An accepted pick emits clicked with the date and hides the calendar.
    EXPECT_FALSE(calendar.isVisible());

    calendar.setMaximumDate(QDate(2024, 3, 15));
    calendar.setCurrentDate(2024, 3, 1);
    calendar.show();
    // itemClicked takes the date and day type directly, skipping the mouse. A day after the
    // maximum emits nothing and the calendar stays open.
    calendar.itemClicked(QDate(2024, 3, 16), CalendarDateItem::CurrentMonthWeekend);
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_TRUE(calendar.isVisible());
    // The maximum itself is accepted.
    calendar.itemClicked(QDate(2024, 3, 15), CalendarDateItem::CurrentMonth);
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_FALSE(calendar.isVisible());
}

TEST_F(CalendarTest, PickerBringsTheDayIntoThePickedMonth)
{
    struct Case {
        const char *name;
        QDate shown;
        // Exactly one of year and month is non-zero in each case, and it selects which picker slot
        // is called.
        int year;  // 0: pick the month
        int month; // 0: pick the year
        QDate expected;
    } const cases[] = {
        {"31st to April", QDate(2023, 1, 31), 0, 4, QDate(2023, 4, 30)},
        {"31st to February of a common year", QDate(2023, 1, 31), 0, 2, QDate(2023, 2, 28)},
        {"29 February to 2023", QDate(2024, 2, 29), 2023, 0, QDate(2023, 2, 28)},
        {"29 February to 2020", QDate(2024, 2, 29), 2020, 0, QDate(2020, 2, 29)},
        {"a day every month has", QDate(2022, 5, 12), 0, 9, QDate(2022, 9, 12)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // setCurrentDate keeps these days as given because each lies before the pinned today.
        calendar.setCurrentDate(c.shown.year(), c.shown.month(), c.shown.day());
        calendar.onDateBoxClicked();
        CalendarDateBoxWidget *box = calendar.dateBox();
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->date(), c.shown);
        // The spy is attached after the picker opens, so only the pick's emission is counted.
        QSignalSpy changed(box, &CalendarDateBoxWidget::dateChanged);
        if (c.year)
            box->onYearSelected(c.year);
        else
            box->onMonthSelected(c.month);
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed.at(0).at(0).toDate(), c.expected);
        EXPECT_FALSE(box->isVisible());
        EXPECT_EQ(calendar.date(), c.expected);
        // firstWeekDay counts from Sunday = 0, and adding 6 modulo 7 turns that into the
        // Monday-based lead. For example, 1 April 2023 is a Saturday (6), so (6 + 6) % 7 = 5 lead
        // cells, and 30 April is at 5 + 29 = 34.
        EXPECT_EQ(selectedIndex(), (CalendarUtil::instance().firstWeekDay(c.expected.year(), c.expected.month()) + 6) % 7
                                       + c.expected.day() - 1);
        // After a clamp, no cell may be left holding an invalid date such as 31 April.
        for (CalendarDateItem *item : calendar.items())
            ASSERT_TRUE(item->date().isValid());
    }
}

TEST_F(CalendarTest, PickerByPressingTheMonthColumn)
{
    calendar.setCurrentDate(2024, 1, 31);
    calendar.onDateBoxClicked();
    DateRollingBox *months = calendar.dateBox()->monthBox();
    EXPECT_EQ(months->size(), QSize(103, 259));
    EXPECT_EQ(calendar.dateBox()->yearBox()->size(), QSize(123, 259));
    // Month 1 is the current row (86 ... 129); month 4 is three rows below it.
    press(months, QPoint(50, 230));
    EXPECT_EQ(calendar.date(), QDate(2024, 4, 30));
}

TEST_F(CalendarTest, HeaderHoverKeepsOnlyTheColourRule)
{
    CalendarDateSelectWidget *header = calendar.selectWidget();
    // Before hover, the month button's sheet carries a font-size rule.
    EXPECT_TRUE(header->monthYearBtn()->styleSheet().contains(QStringLiteral("font-size: 16px")));
    QEvent enter(QEvent::Enter);
    // Enter replaces the whole sheet with a single colour rule and swaps the arrow to its selected
    // image. Leave then sets the grey colour.
    QApplication::sendEvent(header, &enter);
    EXPECT_EQ(header->monthYearBtn()->styleSheet(), QStringLiteral("color:#15acb8"));
    EXPECT_TRUE(header->monthYearSelectBtn()->styleSheet().endsWith(QStringLiteral("branch_open_selected.png)")));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(header, &leave);
    EXPECT_EQ(header->monthYearBtn()->styleSheet(), QStringLiteral("color:#bdbdbd"));
}

// Leaving the calendar hides it unless the year and month picker is open, so a move into the
// picker does not close everything.
TEST_F(CalendarTest, LeavingHidesUnlessThePickerIsOpen)
{
    QEvent leave(QEvent::Leave);
    calendar.show();
    calendar.onDateBoxClicked();
    QApplication::sendEvent(&calendar, &leave);
    EXPECT_TRUE(calendar.isVisible());
    calendar.dateBox()->hide();
    QApplication::sendEvent(&calendar, &leave);
    EXPECT_FALSE(calendar.isVisible());
}

TEST(CalendarImages, NamedImagesLoadAtTheirSize)
{
    struct Image {
        const char *name;
        int size;
    } const images[] = {{"circle.png", 32},         {"big_left_arrow.png", 24}, {"big_left_arrow_hover.png", 24},
                        {"big_right_arrow.png", 24}, {"big_right_arrow_hover.png", 24}, {"branch_open.png", 12},
                        {"branch_open_selected.png", 12}, {"calendar.png", 16}, {"calendar_hover.png", 16},
                        {"search.png", 16},          {"eye.png", 20},             {"eye_close.png", 20}};
    for (const Image &image : images) {
        // The ":/" prefix loads from Qt's compiled resources. A name that does not load gives a
        // null image of size 0 x 0, which fails the size check.
        const QImage loaded(QStringLiteral(":/qss/dark/") + QLatin1String(image.name));
        EXPECT_EQ(loaded.size(), QSize(image.size, image.size)) << image.name;
    }
    EXPECT_EQ(QImage(QStringLiteral(":/qss/dark/scale_pointer.png")).size(), QSize(12, 40));
}

// Declaration order matters: the clock is pinned before the edit reads today, and the spy is built
// after the edit it watches.
class DateEditTest : public ::testing::Test {
protected:
    PinnedClock clock{kNow};
    DateEdit edit;
    QSignalSpy changed{&edit, &DateEdit::dateChanged};
};

TEST_F(DateEditTest, FormAndToday)
{
    EXPECT_EQ(edit.size(), QSize(130, 40));
    EXPECT_EQ(edit.date(), kNow.date());
    // The inner QDateEdit cannot go past today.
    EXPECT_EQ(edit.dateEdit()->maximumDate(), kNow.date());
    EXPECT_EQ(edit.dateEdit()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(edit.calendarBtn()->focusPolicy(), Qt::NoFocus);
    for (const char *name : {"dateEditRootLayout", "dateEditContentLayout", "dateEdit", "calendarBtn"})
        EXPECT_NE(edit.findChild<QWidget *>(QLatin1String(name)), nullptr) << name;
    EXPECT_FALSE(edit.calendar()->isVisible());
}

TEST_F(DateEditTest, SetDateIsSilentAndTheCalendarFollows)
{
    // setDate changes the field and the calendar without emitting dateChanged.
    edit.setDate(QDate(2024, 3, 2));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(edit.date(), QDate(2024, 3, 2));
    EXPECT_EQ(edit.calendar()->date(), QDate(2024, 3, 2));
    edit.show();
    edit.onCalendarBtnClicked();
    EXPECT_EQ(edit.calendar()->date(), QDate(2024, 3, 2));
    // The calendar opens upwards, with its top-left 355 px above the field's top-left in global
    // coordinates.
    EXPECT_EQ(edit.calendar()->pos(), edit.mapToGlobal(QPoint(0, 0)) - QPoint(0, 355));
    EXPECT_TRUE(edit.calendar()->isVisible());
}

TEST_F(DateEditTest, CalendarPicksEmitOnlyForAnotherDay)
{
    edit.show();
    edit.onCalendarBtnClicked();
    // Picking the day already shown emits nothing.
    edit.calendar()->itemClicked(kNow.date(), CalendarDateItem::CurrentMonth);
    EXPECT_EQ(changed.count(), 0);
    // The calendar is reopened because the previous pick hid it.
    edit.onCalendarBtnClicked();
    edit.calendar()->itemClicked(QDate(2024, 3, 4), CalendarDateItem::CurrentMonth);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toDate(), QDate(2024, 3, 4));
}

TEST_F(DateEditTest, NoDayAfterTodayEvenWithALaterMaximum)
{
    // A maximum later than today does not lift the cap: the calendar's maximum stays at today.
    edit.setMaximumDate(QDate(2024, 12, 31));
    edit.show();
    edit.onCalendarBtnClicked();
    EXPECT_EQ(edit.calendar()->maximumDate(), kNow.date());
    edit.calendar()->itemClicked(QDate(2024, 3, 16), CalendarDateItem::CurrentMonthWeekend);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(edit.date(), kNow.date());
}

TEST_F(DateEditTest, HoverLookOnlyWhileEnabled)
{
    QEvent enter(QEvent::Enter);
    QEvent leave(QEvent::Leave);
    edit.setEnabled(false);
    QApplication::sendEvent(&edit, &enter);
    // While disabled, Enter leaves the inner field's sheet empty.
    EXPECT_TRUE(edit.dateEdit()->styleSheet().isEmpty());
    edit.setEnabled(true);
    QApplication::sendEvent(&edit, &enter);
    EXPECT_EQ(edit.dateEdit()->styleSheet(), QStringLiteral("color: #15B0BC;"));
    EXPECT_EQ(edit.styleSheet(), QStringLiteral("background: #5B5C63;border-radius: 4px;"));
    EXPECT_TRUE(edit.calendarBtn()->styleSheet().endsWith(QStringLiteral("calendar_hover.png)")));
    QApplication::sendEvent(&edit, &leave);
    EXPECT_EQ(edit.dateEdit()->styleSheet(), QStringLiteral("color: #BBBBBB;"));
    EXPECT_TRUE(edit.calendarBtn()->styleSheet().endsWith(QStringLiteral("calendar.png)")));
}

} // namespace

namespace {

// The application sheet's rules for the time box and the date field.
TEST(DarkSheetTest, TimeBoxAndDateFieldRules)
{
    // Applies sheet 0 to the whole application, so the widgets below are styled by the application
    // sheet rather than by their own sheets.
    StyleManager::instance().apply(0);
    {
        TimeBox box;
        box.show();
        // Lets polish and layout run so that the sizes and the grab reflect the sheet.
        QCoreApplication::processEvents();
        EXPECT_EQ(box.findChild<QPushButton *>(QStringLiteral("timeBoxSureBtn"))->size(), QSize(40, 20));
        const QImage image = box.grab().toImage();
        EXPECT_EQ(image.pixelColor(58, 150), QColor(0x31, 0x32, 0x35));
        EXPECT_EQ(image.pixelColor(0, 150), QColor(0x64, 0x64, 0x64)); // the 1 px border

        PinnedClock clock{kNow};
        DateEdit edit;
        edit.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(edit.size(), QSize(130, 40));
        EXPECT_EQ(edit.grab().toImage().pixelColor(2, 20), QColor(0x31, 0x32, 0x35));
    }
    // Clears the application sheet so later tests start unstyled.
    qApp->setStyleSheet(QString());
}

} // namespace

namespace {

// Whether a button's text fits the room its style leaves for it.
bool textFits(const QPushButton *button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // SE_PushButtonContents is the part of the button left for text and icon once the style's
    // bevel and margins are taken off.
    const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    const QFontMetricsF metrics(button->font());
    // Across, the text's advance; up and down, its ink (the header is only 13 px high).
    return metrics.horizontalAdvance(button->text()) <= room.width() &&
           metrics.tightBoundingRect(button->text()).height() <= room.height();
}

// Whether a line edit shows its whole text: the room inside its frame and text margins,
// less the 2 px QLineEdit keeps on either side.
bool textFits(const QLineEdit *edit)
{
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    // A frameless edit gets no frame width, so its contents rect is not shrunk by one.
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    room = room.marginsRemoved(edit->textMargins());
    return QFontMetricsF(edit->font()).horizontalAdvance(edit->text()) <= room.width() - 4;
}

// Dates follow the program's language, Chinese, whatever the system locale (this test
// runs under LANG=C.UTF-8 and again under zh_CN.UTF-8), and show whole: the calendar's
// month button in its first look, after a change of month and under the mouse, and the
// date field, in the program's font and under the dark sheet.
TEST(ProgramLocaleTest, MonthButtonAndDateFieldInChineseAndWhole)
{
    // The font and the sheet are changed for the whole application; both are restored at the end.
    const QFont savedFont = QApplication::font();
    setApplicationFont(14);
    StyleManager::instance().apply(0);
    struct Case {
        QDate today;
        const char *month;
        const char *field;
    } const cases[] = {
        {QDate(2024, 3, 15), "2024年3月", "2024-03-15"},
        {QDate(2026, 12, 15), "2026年12月", "2026-12-15"},
        {QDate(2088, 11, 28), "2088年11月", "2088-11-28"},
        {QDate(2000, 1, 1), "2000年1月", "2000-01-01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        // Each case pins its own today, so both the calendar and the field open on that date.
        PinnedClock clock{QDateTime(c.today, QTime(10, 0))};
        CalendarWidget calendar;
        calendar.show();
        QCoreApplication::processEvents();
        QPushButton *month = calendar.selectWidget()->monthYearBtn();
        EXPECT_EQ(month->text(), QString::fromUtf8(c.month));
        EXPECT_TRUE(textFits(month)) << "first look, " << month->width() << " px";
        // Setting the date again takes the header through a month update, so its text is checked
        // after a change as well as at first show.
        calendar.setCurrentDate(c.today.year(), c.today.month(), c.today.day());
        QCoreApplication::processEvents();
        EXPECT_EQ(month->text(), QString::fromUtf8(c.month));
        EXPECT_TRUE(textFits(month)) << "normal look, " << month->width() << " px";
        // The hover look drops the font-size rule, so the text is measured again in whatever font
        // then applies.
        calendar.selectWidget()->setHoverLook();
        EXPECT_TRUE(textFits(month)) << "hover look, " << month->width() << " px";

        DateEdit edit;
        edit.show();
        QCoreApplication::processEvents();
        // The visible text lives in the QLineEdit inside the QDateEdit.
        auto *field = edit.dateEdit()->findChild<QLineEdit *>();
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->text(), QLatin1String(c.field));
        EXPECT_TRUE(textFits(field)) << field->width() << " px";
        // Forty days back, for example from 15 March 2024, gives 4 February 2024, shown
        // zero-padded as 2024-02-04.
        edit.setDate(c.today.addDays(-40));
        EXPECT_EQ(field->text(), c.today.addDays(-40).toString(QStringLiteral("yyyy-MM-dd")));
        EXPECT_TRUE(textFits(field));

        // The checks see a clipped text: the month name in English, the day in the
        // system's long form.
        month->setText(QStringLiteral("December 2026"));
        EXPECT_FALSE(textFits(month));
        edit.dateEdit()->setDisplayFormat(QStringLiteral("dd MMMM yyyy"));
        EXPECT_FALSE(textFits(field)) << field->text().toStdString();
    }
    qApp->setStyleSheet(QString());
    QApplication::setFont(savedFont);
}

} // namespace
