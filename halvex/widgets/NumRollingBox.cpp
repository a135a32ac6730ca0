/*
 * Implements a vertical number column that the user drags or wheels. A press stores the drag
 * origin. Moves set offset_ within about one row. Each paint turns every full row of offset into a
 * one-step change of value_, moving pressY_ so the drag carries on. A release or wheel turn calls
 * settle, which may step value_ once more, emits currentValueChanged and animates offset_ back to
 * 0 through the "offset" property, so every animation frame passes through setOffset and repaints.
 */
#include "halvex/widgets/NumRollingBox.h"

#include "halvex/widgets/WheelSteps.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>

#include <algorithm>
#include <cstdlib>

NumRollingBox::NumRollingBox(QWidget *parent) : QWidget(parent)
{
    // The animation is parented to the widget and writes the "offset" property, so each frame
    // lands in setOffset and schedules a repaint.
    animation_ = new QPropertyAnimation(this, "offset", this);
    animation_->setDuration(300);
    animation_->setEasingCurve(QEasingCurve::OutQuad);
    setStyleSheet(QStringLiteral("background:#020403;"));
}

void NumRollingBox::setRange(int minimum, int maximum, int value)
{
    minimum_ = minimum;
    maximum_ = maximum;
    value_ = value;
    update();
}

void NumRollingBox::setValue(int value)
{
    // An out-of-range value is dropped silently: value_ stays and nothing repaints.
    if (value < minimum_ || value > maximum_)
        return;
    value_ = value;
    update();
}

void NumRollingBox::setOffset(int offset)
{
    offset_ = offset;
    update();
}

int NumRollingBox::alphaAt(int distance, int height)
{
    if (height < 2)
        return 0;
    // Example with height 41: distance 10 gives 255 - 5100/40 = 255 - 127 = 128. Distance 20 gives
    // 255 - 255 = 0, so a number half the height away is invisible.
    return std::clamp(255 - distance * 510 / (height - 1), 0, 255);
}

void NumRollingBox::mousePressEvent(QMouseEvent *event)
{
    // Stopping a running settle lets a press catch the column mid-flight; offset_ keeps its
    // animated value until the first move.
    animation_->stop();
    dragging_ = true;
    // The drag origin; paintEvent shifts it by one row each time it steps the value, so later
    // moves measure from the new number.
    pressY_ = event->pos().y();
}

void NumRollingBox::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging_)
        return;
    const int y = event->pos().y();
    // No dragging past either end of the range.
    if ((value_ == minimum_ && y >= pressY_) || (value_ == maximum_ && y <= pressY_))
        return;
    // Example for a height of 100: (99)/7 = 14, so the offset stays within plus or minus 14
    // pixels.
    const int limit = (height() - 1) / rows_;
    offset_ = std::clamp(y - pressY_, -limit, limit);
    update();
}

void NumRollingBox::mouseReleaseEvent(QMouseEvent *)
{
    if (!dragging_)
        return;
    settle();
    dragging_ = false;
}

void NumRollingBox::wheelEvent(QWheelEvent *event)
{
    const int limit = (height() - 1) / rows_;
    // Any wheel step jumps the offset to a full limit. For a height of 100 that is ±14, past
    // settle's threshold of 10, so one notch moves the value by one.
    offset_ = wheelSteps(event) > 0 ? limit : -limit;
    settle();
    update();
}

void NumRollingBox::settle()
{
    // At either end the column stays where it was dragged, without a signal.
    if (value_ == minimum_ || value_ == maximum_)
        return;
    const int h = height();
    // Offsets of at most a tenth of the height (10 px for a height of 100) snap back without
    // changing the value.
    const int threshold = h / 10;
    int from = offset_;
    // A downward drag shows the smaller number, so the value drops. For h=100 and offset 14, from
    // = 12 - 14 = -2, and the animation runs -2 to 0.
    if (offset_ > threshold) {
        from = (h - 1) / 8 - offset_;
        --value_;
    } else if (offset_ < -threshold) {
        from = -((h - 1) / 8) - offset_;
        ++value_;
    }
    animation_->stop();
    animation_->setStartValue(from);
    animation_->setEndValue(0);
    // Emitted even when the offset stayed under the threshold and value_ did not change.
    emit currentValueChanged(value_);
    setOffset(from);
    // The offset is set to the start value first so the repaint before the animation's first frame
    // already shows it.
    animation_->start();
}

void NumRollingBox::paintEvent(QPaintEvent *)
{
    const int h = height();
    // Too low to hold a number: the fade below would divide by zero.
    if (h < 2)
        return;
    // One row's height. The neighbours and the value steps below use it.
    const int rowHeight = h / rows_;
    if (rowHeight > 0) {
        // One drag may run through many values: each full row moves the value by one.
        if (offset_ >= rowHeight && value_ > minimum_) {
            // Each direction is checked once per paint, so at most one step per repaint; a fast
            // drag catches up on following paints.
            pressY_ += rowHeight;
            offset_ -= rowHeight;
            --value_;
        }
        if (offset_ <= -rowHeight && value_ < maximum_) {
            pressY_ -= rowHeight;
            offset_ += rowHeight;
            ++value_;
        }
    }

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The current number and its direct neighbours sit one row apart. The ends of the range leave
    // the matching neighbour undrawn.
    paintNumber(painter, value_, offset_);
    if (value_ != minimum_)
        paintNumber(painter, value_ - 1, offset_ - h / rows_);
    if (value_ != maximum_)
        paintNumber(painter, value_ + 1, offset_ + h / rows_);
    // With rows_ = 7, i runs 2 to 3. Farther numbers are drawn only on the side the column is
    // moving from: smaller ones above when offset_ >= 0, larger ones below when offset_ <= 0.
    for (int i = 2; i <= rows_ / 2; ++i) {
        if (offset_ >= 0 && value_ - i >= minimum_)
            paintNumber(painter, value_ - i, offset_ - i * (h / rows_));
        if (offset_ <= 0 && value_ + i <= maximum_)
            paintNumber(painter, value_ + i, offset_ + i * (h / rows_));
    }

    painter.setPen(QPen(QColor(100, 100, 100), 1));
    // The two lines bound the centre band 15 px above and below the middle, around the 14 px text.
    painter.drawLine(0, h / 2 - 15, width(), h / 2 - 15);
    painter.drawLine(0, h / 2 + 15, width(), h / 2 + 15);
}

void NumRollingBox::paintNumber(QPainter &painter, int number, int displacement)
{
    const int h = height();
    const int distance = std::abs(displacement);
    // Cells shrink with distance. Example for h=100 and displacement 14: shrink 6, middle 49,
    // cellHeight 43, top 14 + 49 - 21 = 42.
    const int shrink = distance * 3 / rows_;
    const int middle = (h - 1) / 2;
    const int cellHeight = middle - shrink;
    if (cellHeight <= 0)
        return;
    const int top = displacement + middle - cellHeight / 2;

    QFont font = painter.font();
    font.setPixelSize(14);
    painter.setFont(font);
    QColor pen = textColor_;
    pen.setAlpha(alphaAt(distance, h));
    painter.setPen(pen);
    // Two digits, zero-padded: 5 is drawn as "05". Numbers with three or more digits are drawn
    // whole.
    painter.drawText(QRect(0, top, width() - 1, cellHeight), Qt::AlignCenter,
                     QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0')));
}
