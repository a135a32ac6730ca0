/*
 * Drives the drop-down month calendar. The constructor builds 42 day cells in a 6 x 7 grid, the
 * year and month popup, and the connections. Every change of the shown month goes through
 * setCurrentDate, which clamps the day, resets the header and calls updateDays to refill all cells
 * and mark the selected one. A click on a day instead stores it in date_, emits clicked and hides
 * the calendar, without refilling the grid.
 */
#include "halvex/widgets/CalendarWidget.h"

#include "halvex/core/StyleManager.h"
#include "halvex/widgets/CalendarDateBoxWidget.h"
#include "halvex/widgets/CalendarDateSelectWidget.h"
#include "halvex/widgets/CalendarUtil.h"
#include "halvex/widgets/WidgetClock.h"

#include "ui_CalendarWidget.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace {

// Six rows of seven cells fit any month, because lead is at most 6 and a month has at most 31
// days, so at most 37 cells are used.
constexpr int kCells = 42;
constexpr int kFirstYear = 1901; // January of this year does not step back
constexpr int kLastYear = 2099;  // December of this year does not step forward

} // namespace

CalendarWidget::CalendarWidget(QWidget *parent) : QWidget(parent), ui_(new Ui::CalendarWidget)
{
    const QString prefix = StyleManager::instance().imagePrefix();
    prevImage_ = prefix + QStringLiteral("big_left_arrow.png");
    prevHoverImage_ = prefix + QStringLiteral("big_left_arrow_hover.png");
    nextImage_ = prefix + QStringLiteral("big_right_arrow.png");
    nextHoverImage_ = prefix + QStringLiteral("big_right_arrow_hover.png");
    date_ = widgetclock::today();

    ui_->setupUi(this);
    selectWidget_ = ui_->selectWidget;
    weekLabels_ = ui_->weekWidget->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    // Cell i sits at row i / 7, column i % 7, so updateDays can fill items_ in order; each cell's
    // click reaches itemClicked.
    for (int i = 0; i < kCells; ++i) {
        auto *item = new CalendarDateItem(ui_->dateWidget);
        item->setObjectName(QStringLiteral("dateItem%1").arg(i));
        ui_->gridLayout->addWidget(item, i / 7, i % 7);
        connect(item, &CalendarDateItem::clicked, this, &CalendarWidget::itemClicked);
        items_.append(item);
    }

    // The year and month picker is a separate popup window, hidden until onDateBoxClicked shows
    // it; its dateChanged comes back through onDateChanged.
    dateBox_ = new CalendarDateBoxWidget(this);
    dateBox_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    dateBox_->hide();
    connect(dateBox_, &CalendarDateBoxWidget::dateChanged, this, &CalendarWidget::onDateChanged);

    connect(ui_->prevMonthBtn, &QPushButton::clicked, this, &CalendarWidget::onPrevMonthBtnClicked);
    connect(ui_->nextMonthBtn, &QPushButton::clicked, this, &CalendarWidget::onNextMonthBtnClicked);
    connect(selectWidget_, &CalendarDateSelectWidget::dateClicked, this, &CalendarWidget::onDateBoxClicked);

    // The sheet reads the arrow image paths, so they must be set first; updateDays needs all 42
    // cells already in items_.
    setStyleSheet(styleSheetText());
    updateDays();
}

CalendarWidget::~CalendarWidget()
{
    delete ui_;
}

QString CalendarWidget::styleSheetText() const
{
    return QStringLiteral("QWidget{background:#313235;}")
        + QStringLiteral("QWidget#rootWidget{border-radius: 4px;border:1px solid %1;}").arg(borderColor_.name())
        + QStringLiteral("QWidget#topWidget{border-bottom:1px solid %1;}").arg(borderColor_.name())
        + QStringLiteral("QPushButton#prevMonthBtn{image:url(%1)} QPushButton#prevMonthBtn:hover{image:url(%2)}")
              .arg(prevImage_, prevHoverImage_)
        + QStringLiteral("QPushButton#nextMonthBtn{image:url(%1)} QPushButton#nextMonthBtn:hover{image:url(%2)}")
              .arg(nextImage_, nextHoverImage_)
        + QStringLiteral("QWidget#weekWidget QLabel{background:%1;color:%2;font-weight: 400;font-size: 16px;}")
              .arg(backgroundColor_.name(), textColor_.name());
}

void CalendarWidget::setMaximumDate(const QDate &date)
{
    if (maximumDate_ != date)
        maximumDate_ = date;
}

void CalendarWidget::setCurrentDate(int year, int month, int day)
{
    // In today's month no day after today is selected: if today is the 15th, a request for the
    // 20th selects the 15th.
    const QDate today = widgetclock::today();
    if (year == today.year() && month == today.month() && day > today.day())
        day = today.day();
    // The grid needs a real day of the month.
    day = std::clamp(day, 1, CalendarUtil::instance().daysOfMonth(year, month));
    date_ = QDate(year, month, day);
    selectWidget_->setNormalLook();
    selectWidget_->setDate(date_);
    updateDays();
}

void CalendarWidget::updateDays()
{
    const CalendarUtil &util = CalendarUtil::instance();
    const int y = date_.year();
    const int m = date_.month();
    // firstWeekDay counts from Sunday; adding 6 mod 7 counts from Monday instead, which is the
    // number of leading cells. A month starting on Friday (5) gives lead 4; one starting on Sunday
    // (0) gives 6.
    const int lead = (util.firstWeekDay(y, m) + 6) % 7;

    const int prevYear = m == 1 ? y - 1 : y;
    const int prevMonth = m == 1 ? 12 : m - 1;
    const int prevDays = util.daysOfMonth(prevYear, prevMonth);
    int cell = 0;
    // These cells take the last lead days of the previous month in order; a 29-day previous month
    // with lead 4 gives 26, 27, 28, 29.
    for (; cell < lead; ++cell)
        items_[cell]->setData(QDate(prevYear, prevMonth, prevDays - lead + 1 + cell), CalendarDateItem::PrevMonth);

    const int days = util.daysOfMonth(y, m);
    for (int day = 1; day <= days && cell < kCells; ++day, ++cell) {
        const int column = cell % 7;
        // The grid starts on Monday, so columns 5 and 6 are Saturday and Sunday.
        items_[cell]->setData(QDate(y, m, day), column >= 5 ? CalendarDateItem::CurrentMonthWeekend
                                                           : CalendarDateItem::CurrentMonth);
    }

    const int nextYear = m == 12 ? y + 1 : y;
    const int nextMonth = m == 12 ? 1 : m + 1;
    // The remaining cells take the next month from its 1st, which is between 5 and 14 of them.
    for (int day = 1; cell < kCells; ++day, ++cell)
        items_[cell]->setData(QDate(nextYear, nextMonth, day), CalendarDateItem::NextMonth);

    // The selected cell is always one of the current month's: the 15th with lead 4 is cell 18, row
    // 2, column 4 (Friday).
    const int selected = lead + date_.day() - 1;
    for (int i = 0; i < kCells; ++i)
        items_[i]->setSelected(i == selected);
}

void CalendarWidget::onPrevMonthBtnClicked()
{
    if (date_.month() == 1 && date_.year() <= kFirstYear)
        return;
    if (date_.month() == 1)
        setCurrentDate(date_.year() - 1, 12, 1);
    else
        setCurrentDate(date_.year(), date_.month() - 1, 1);
}

void CalendarWidget::onNextMonthBtnClicked()
{
    if (date_.month() == 12 && date_.year() >= kLastYear)
        return;
    const int year = date_.month() == 12 ? date_.year() + 1 : date_.year();
    const int month = date_.month() == 12 ? 1 : date_.month() + 1;
    const QDate today = widgetclock::today();
    // Months are compared as year * 12 + month, so any month after today's is refused: from
    // today's month 3, month 4 scores one more.
    if (year * 12 + month > today.year() * 12 + today.month())
        return;
    const bool thisMonth = year == today.year() && month == today.month();
    // Entering today's month selects today; any earlier month selects its 1st.
    setCurrentDate(year, month, thisMonth ? today.day() : 1);
}

void CalendarWidget::onDateChanged(QDate date)
{
    if (!date.isValid())
        return;
    setCurrentDate(date.year(), date.month(), date.day());
}

void CalendarWidget::onDateBoxClicked()
{
    // The picker is placed at a fixed offset from the calendar's top-left in screen coordinates,
    // and it receives date_ before it is shown so it opens on the shown month.
    dateBox_->move(mapToGlobal(QPoint(0, 0)) + QPoint(141, 61));
    dateBox_->setDate(date_);
    dateBox_->show();
}

void CalendarWidget::itemClicked(QDate date, CalendarDateItem::DayType)
{
    // With no maximum set (an invalid QDate), every day is accepted; a later day is ignored and
    // the calendar stays open.
    if (maximumDate_.isValid() && date > maximumDate_)
        return;
    date_ = date;
    emit clicked(date);
    hide();
}

void CalendarWidget::leaveEvent(QEvent *event)
{
    // Leaving the calendar closes it, except while the year and month picker is visible.
    if (!dateBox_->isVisible())
        hide();
    QWidget::leaveEvent(event);
}
