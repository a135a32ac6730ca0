/*
 * A scrolling column of numbers. paintEvent first turns a pending wheel offset into a one-step
 * change of value_, then paintNum draws the rows around value_ through forEachRow and highlights
 * the row containing selectY_. A press stores its y in selectY_, and checkSelect walks the same
 * rows to emit the value under it without changing value_. A selectY_ of zero means no press since
 * the value changed; isSelectedRow then pins it to the current value's row.
 */
#include "halvex/widgets/DateRollingBox.h"

#include "halvex/widgets/WheelSteps.h"

#include <QMouseEvent>
#include <QPainter>

DateRollingBox::DateRollingBox(QWidget *parent) : QWidget(parent) {}

void DateRollingBox::setType(int type)
{
    if (type_ == type)
        return;
    type_ = type;
    update();
}

void DateRollingBox::setRange(int minimum, int maximum, int value)
{
    minimum_ = minimum;
    maximum_ = maximum;
    value_ = value;
    update();
}

void DateRollingBox::setValue(int value)
{
    if (value < minimum_ || value > maximum_ || value == value_)
        return;
    // Clearing selectY_ makes the next paint highlight the new value's row.
    selectY_ = 0;
    value_ = value;
    update();
}

QString DateRollingBox::label(int number) const
{
    switch (type_) {
    case 0:
        return QString::number(number) + QStringLiteral("年");
    case 1:
        return QString::number(number) + QStringLiteral("月");
    default:
        return QString::number(number);
    }
}

bool DateRollingBox::isSelectedRow(int top)
{
    // No press since the last value change: the first row tested (the current value's
    // in painting) counts as selected.
    if (selectY_ == 0)
        selectY_ = top + 1;
    return top < selectY_ && selectY_ < top + cellHeight();
}

void DateRollingBox::forEachRow(int value, int offset, const RowVisitor &visit) const
{
    const int c = cellHeight();
    // The value's row sits one cell above middle(), earlier values stack upward and later ones
    // downward from middle(). At height 181 (cell 30, middle 90) the tops are 60, 30, 0 for value,
    // value - 1, value - 2, and 90, 120, 150 for value + 1 to value + 3.
    int top = middle() - c + offset;
    for (int k = 0; k <= 2; ++k, top -= c) {
        // At the range ends fewer rows are visited.
        if (value - k < minimum_)
            break;
        if (!visit(value - k, offset, top))
            return;
    }
    top = middle() + offset;
    for (int k = 1; k <= 3; ++k, top += c) {
        if (value + k > maximum_)
            break;
        if (!visit(value + k, offset, top))
            return;
    }
}

void DateRollingBox::paintNum(QPainter *painter, int value, int offset)
{
    QFont font = painter->font();
    font.setWeight(QFont::Normal);
    font.setPixelSize(16);
    painter->setFont(font);
    const int c = cellHeight();
    forEachRow(value, offset, [&](int rowValue, int, int top) {
        const QRect rect(0, top, width(), c);
        if (isSelectedRow(top)) {
            painter->fillRect(rect, selectedFillColor_);
            painter->setPen(selectedTextColor_);
        } else {
            painter->setPen(textColor_);
        }
        painter->drawText(rect, Qt::AlignCenter, label(rowValue));
        return true;
    });
}

void DateRollingBox::checkSelect(int value, int offset)
{
    forEachRow(value, offset, [&](int rowValue, int, int top) {
        if (!isSelectedRow(top))
            return true;
        emit valueSelected(rowValue);
        return false;
    });
}

void DateRollingBox::mousePressEvent(QMouseEvent *event)
{
    // The highlight repaints later, but checkSelect tests the same rows now. At height 181, a
    // press at y 100 lies in the row with top 90 and emits value + 1; a press exactly on a row's
    // top edge matches no row.
    selectY_ = event->pos().y();
    update();
    checkSelect(value_, offset_);
}

void DateRollingBox::wheelEvent(QWheelEvent *event)
{
    // Set, not added: one wheel event moves at most one value (applied when painting).
    offset_ = wheelSteps(event) > 0 ? cellHeight() : -cellHeight();
    update();
}

void DateRollingBox::paintEvent(QPaintEvent *)
{
    const int c = cellHeight();
    // Below 7 px of height the cell is 0, and offset_ >= 0 would then hold on every paint and move
    // the value each time.
    if (c > 0) {
        // A pending offset of one cell becomes one step of the value and is consumed, but only
        // while the value can still move that way.
        if (offset_ >= c && value_ > minimum_) {
            offset_ -= c;
            --value_;
        }
        if (offset_ <= -c && value_ < maximum_) {
            offset_ += c;
            ++value_;
        }
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintNum(&painter, value_, offset_);
}
