/*
 * Pairs a QDateEdit, which holds the shown day and whose dateChanged is re-emitted as this
 * widget's own, with a CalendarWidget popup. The button syncs the calendar to the field's day
 * before showing it. A day picked there is written back into the field, which then emits. setDate
 * writes with the field's signals blocked, then moves the calendar to the same day.
 */
#include "halvex/widgets/DateEdit.h"

#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/widgets/CalendarWidget.h"
#include "halvex/widgets/WidgetClock.h"

#include "ui_DateEdit.h"

#include <QDateEdit>
#include <QPushButton>

DateEdit::DateEdit(QWidget *parent) : QWidget(parent), ui_(new Ui::DateEdit)
{
    ui_->setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    ui_->dateEdit->setFocusPolicy(Qt::NoFocus);
    ui_->calendarBtn->setFocusPolicy(Qt::NoFocus);
    // The day in the program's language and in a form the 84 px field shows whole; the
    // locale's own short form would follow the system ("15 Dec 2026" in English).
    ui_->dateEdit->setLocale(programLocale());
    ui_->dateEdit->setDisplayFormat(QString::fromLatin1(kDisplayFormat));

    const QDate today = widgetclock::today();
    ui_->dateEdit->setDate(today);
    // The field starts on today and refuses any later day until setMaximumDate changes the limit.
    ui_->dateEdit->setMaximumDate(today);

    connect(ui_->dateEdit, &QDateEdit::dateChanged, this, [this](const QDate &date) { emit dateChanged(date); });
    connect(ui_->calendarBtn, &QPushButton::clicked, this, &DateEdit::onCalendarBtnClicked);

    calendar_ = new CalendarWidget(this);
    calendar_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    calendar_->hide();
    // QDateEdit emits only when the day differs from the shown one.
    connect(calendar_, &CalendarWidget::clicked, ui_->dateEdit, &QDateEdit::setDate);
}

DateEdit::~DateEdit()
{
    delete ui_;
}

QDateEdit *DateEdit::dateEdit() const
{
    return ui_->dateEdit;
}

QPushButton *DateEdit::calendarBtn() const
{
    return ui_->calendarBtn;
}

QDate DateEdit::date() const
{
    return ui_->dateEdit->date();
}

void DateEdit::setDate(const QDate &date)
{
    {
        const QSignalBlocker blocker(ui_->dateEdit);
        ui_->dateEdit->setDate(date);
    }
    // onDateChanged ignores an invalid date, leaving the calendar on its previous month; a valid
    // day is clamped the way setCurrentDate clamps it.
    calendar_->onDateChanged(date);
}

void DateEdit::setMaximumDate(const QDate &date)
{
    ui_->dateEdit->setMaximumDate(date);
    calendar_->setMaximumDate(date);
}

void DateEdit::onCalendarBtnClicked()
{
    const QPoint p = mapToGlobal(QPoint(0, 0)) - QPoint(0, kCalendarRisePx);
    // Each opening resets the calendar to the field's day, discarding any month the arrows moved
    // to since the last opening.
    calendar_->onDateChanged(ui_->dateEdit->date());
    // Today is the last selectable day, whatever maximum the field was given.
    calendar_->setMaximumDate(widgetclock::today());
    calendar_->move(p);
    calendar_->show();
}

void DateEdit::applyLook(bool hover)
{
    const QString prefix = StyleManager::instance().imagePrefix();
    const QString background = hover ? QStringLiteral("background: #5B5C63;border-radius: 4px;")
                                     : QStringLiteral("background: #313235;border-radius: 4px;");
    // The widget and the content area get the same background, and the day text and calendar icon
    // switch to their hover look together.
    setStyleSheet(background);
    ui_->dateEditContentLayout->setStyleSheet(background);
    ui_->dateEdit->setStyleSheet(hover ? QStringLiteral("color: #15B0BC;") : QStringLiteral("color: #BBBBBB;"));
    ui_->calendarBtn->setStyleSheet(
        QStringLiteral("image:url(%1)").arg(prefix + (hover ? QStringLiteral("calendar_hover.png") : QStringLiteral("calendar.png"))));
}

void DateEdit::enterEvent(QEvent *event)
{
    // A disabled field keeps whichever look was last applied.
    if (isEnabled())
        applyLook(true);
    QWidget::enterEvent(event);
}

void DateEdit::leaveEvent(QEvent *event)
{
    if (isEnabled())
        applyLook(false);
    QWidget::leaveEvent(event);
}

void DateEdit::focusInEvent(QFocusEvent *event)
{
    // Only forwards to QWidget, so focus-in behaves as it does in the base class.
    QWidget::focusInEvent(event);
}
