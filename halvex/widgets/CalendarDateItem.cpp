/*
 * Draws one day cell of the calendar: a background rectangle, a centred circle image when the cell
 * is selected, and the day number in a colour set by its day type and selection. setData and
 * setSelected store state and schedule a repaint, and a press reports the cell's date and day type
 * through clicked.
 */
#include "halvex/widgets/CalendarDateItem.h"

#include "halvex/core/StyleManager.h"
#include "halvex/widgets/WidgetClock.h"

#include <QImage>
#include <QPainter>

CalendarDateItem::CalendarDateItem(QWidget *parent)
    : QWidget(parent),
      circleImagePath_(StyleManager::instance().imagePrefix() + QStringLiteral("circle.png")),
      date_(widgetclock::today())
{
}

void CalendarDateItem::setData(const QDate &date, DayType dayType)
{
    date_ = date;
    dayType_ = dayType;
    update();
}

void CalendarDateItem::setSelected(bool selected)
{
    if (selected_ == selected)
        return;
    selected_ = selected;
    update();
}

void CalendarDateItem::mousePressEvent(QMouseEvent *)
{
    emit clicked(date_, dayType_);
    update();
}

void CalendarDateItem::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(backgroundColor_);
    painter.drawRect(rect());

    if (selected_) {
        // The image is read from its path on every paint of a selected cell; a file that fails to
        // load leaves the cell without a circle.
        const QImage circle(circleImagePath_);
        if (!circle.isNull())
            painter.drawImage((width() - circle.width()) / 2, (height() - circle.height()) / 2, circle);
    }

    QFont font = painter.font();
    font.setPixelSize(16);
    font.setWeight(50);
    painter.setFont(font);
    QColor color = textColor_;
    if (dayType_ == PrevMonth || dayType_ == NextMonth)
        color = otherMonthTextColor_;
    // Selection overrides the colour for days of the previous or next month.
    if (selected_)
        color = selectedTextColor_;
    painter.setPen(color);
    painter.drawText(rect(), Qt::AlignCenter, QString::number(date_.day()));
}
