/*
 * Draws a timeline in four passes per paint: bar, scale, recorded spans and play pointer. Static
 * helpers derive all geometry from the centre time, the width and the zoom level. drawScale stores
 * the first tick's x and time; selectAtPointer and drawPointer read them to convert between pixels
 * and times, so they rely on a paint having run first. A press moves the pointer and opens the
 * time popup, and a drag shifts the centre. The wheel changes the zoom level, and play-duration
 * reports queue pointer steps that the next paint applies.
 */
#include "halvex/widgets/Timeline.h"

#include "halvex/core/StyleManager.h"
#include "halvex/widgets/TimeBox.h"
#include "halvex/widgets/WheelSteps.h"
#include "halvex/widgets/WidgetClock.h"

#include <QAction>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>
#include <QTimer>

#include <cstdlib>
#include <limits>

namespace {

// How long a clicked-time popup stays open before the timer hides it.
constexpr int kPopupMs = 5000;
// Below this many seconds a reported duration does not move the pointer.
constexpr qint64 kMinPointerStepSec = 10;
// Smaller mouse moves after a press do not start a drag, so a click never shifts the scale.
constexpr int kMinDragPx = 2;
// A label starts this far left of its tick.
constexpr int kLabelOffsetPx = 14;
// The least room between two labels.
constexpr int kLabelGapPx = 4;

// Puts dt's time of day on another date; an invalid dt gets midnight.
QDateTime withDate(const QDateTime &dt, const QDate &date)
{
    return QDateTime(date, dt.isValid() ? dt.time() : QTime(0, 0, 0));
}

} // namespace

QVector<Timeline::ZoomLevel> Timeline::defaultZoomLevels()
{
    return {{3600, 80.0f}, {1800, 90.0f}, {600, 100.0f}, {300, 110.0f}, {60, 120.0f}};
}

// Ticks fall on multiples of secondsPerTick counted from midnight. Example: 3600 s per 80 px is 45
// s/px; width 800 centred on 12:00:00 puts the left edge at 12:00 - 400 × 45 s = 07:00:00. There s
// % 3600 is 0, so d is 3600, the first tick is at 08:00 and x is 80.
Timeline::Scale Timeline::scaleAt(const QDateTime &centre, int width, const ZoomLevel &level)
{
    const float spp = level.secondsPerPixel();
    Scale scale;
    scale.leftTime = centre.addSecs(static_cast<qint64>(-(width / 2) * spp));
    const QTime t = scale.leftTime.time();
    const int s = t.hour() * 3600 + t.minute() * 60 + t.second();
    const int d = level.secondsPerTick - s % level.secondsPerTick;
    scale.firstTickX = static_cast<int>(d / spp);
    scale.firstTickTime = scale.leftTime.addSecs(d);
    return scale;
}

// Example: width 800 at 80 px per tick gives 11 ticks, the last possibly past the right edge,
// where the painter clips it.
QVector<int> Timeline::majorTickXs(int width, int firstTickX, const ZoomLevel &level)
{
    QVector<int> xs;
    const int count = static_cast<int>(width / level.pixelsPerTick);
    for (int i = 0; i <= count; ++i)
        xs.append(static_cast<int>(i * level.pixelsPerTick + firstTickX));
    return xs;
}

QVector<Timeline::TickLabel> Timeline::tickLabels(int width, const Scale &scale, const ZoomLevel &level,
                                                  const QFontMetricsF &metrics)
{
    QVector<TickLabel> labels;
    // Starts far left so the first label is never skipped, and adding the gap cannot overflow.
    int previousRight = std::numeric_limits<int>::min() / 2;
    QDateTime tickTime = scale.firstTickTime;
    const int count = static_cast<int>(width / level.pixelsPerTick);
    for (int i = 0; i <= count; ++i, tickTime = tickTime.addSecs(level.secondsPerTick)) {
        const float xf = i * level.pixelsPerTick + scale.firstTickX;
        // Ticks are in ascending x, so the first one past the right edge ends the loop.
        if (static_cast<int>(xf) >= width)
            break;
        const QString text = tickTime.toString(QStringLiteral("HH:mm"));
        const int textWidth = qCeil(metrics.horizontalAdvance(text));
        // Clamps the label inside the widget. Example: width 800, text 30 px wide. A tick at 10
        // would start at -4 and moves to 0; a tick at 795 would start at 781 and moves to 770.
        const int x = qBound(0, static_cast<int>(xf - kLabelOffsetPx), qMax(0, width - textWidth));
        // Moved labels can collide with the previous one; such a label is dropped rather than
        // overlapping.
        if (x < previousRight + kLabelGapPx)
            continue;
        labels.append({x, text});
        previousRight = x + textWidth;
    }
    return labels;
}

QFont Timeline::labelFont()
{
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPointSize(11);
    font.setWeight(50);
    return font;
}

// Example: 45 s/px, width 800, centre 12:00, span 11:00–11:30 give a = -3600 and b = -1800, so x =
// 400 - 80 = 320 and width 1800 / 45 = 40.
QRect Timeline::recordRect(const TimeRange &range, const QDateTime &centre, int width,
                           const ZoomLevel &level, int barHeight)
{
    const float spp = level.secondsPerPixel();
    const qint64 a = centre.secsTo(range.start);
    const qint64 b = centre.secsTo(range.end);
    return QRect(static_cast<int>(width / 2 + a / spp), 1, static_cast<int>((b - a) / spp), barHeight - 1);
}

int Timeline::pointerXAt(const QDateTime &playTime, const Scale &scale, const ZoomLevel &level)
{
    // Seconds from the first tick divided by seconds per pixel, then offset by the first tick's x.
    return static_cast<int>(scale.firstTickTime.secsTo(playTime) / level.secondsPerPixel() + scale.firstTickX);
}

Timeline::Timeline(QWidget *parent) : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
    setZoomLevels(defaultZoomLevels());
    centreTime_ = widgetclock::now();
    const QString prefix = StyleManager::instance().imagePrefix();
    pointerImage_.load(prefix + QStringLiteral("scale_pointer.png"));

    // No parent, so the popup is a separate top-level window; the destructor deletes it.
    timeEdit_ = new QLineEdit();
    timeEdit_->setWindowFlags(Qt::SubWindow | Qt::FramelessWindowHint);
    timeEdit_->resize(110, 40);
    timeEdit_->setReadOnly(true);
    timeEdit_->setStyleSheet(QStringLiteral(
        "background: #313235;border-radius: 2px;border: 1px solid #646464;font-weight: 400;"
        "font-size: 14px;color: #BDBDBD;padding-left: 10px;"));
    timeEdit_->hide();
    QAction *search = timeEdit_->addAction(QIcon(prefix + QStringLiteral("search.png")), QLineEdit::TrailingPosition);
    connect(search, &QAction::triggered, this, &Timeline::onSelectTimeTriggered);

    timeBox_ = new TimeBox(this);
    // As a Popup window the picker takes global coordinates in move().
    timeBox_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    timeBox_->hide();
    connect(timeBox_, &TimeBox::sureBtnClicked, this, &Timeline::onTimeBoxSureBtnClicked);

    popupTimer_ = new QTimer(this);
    popupTimer_->setSingleShot(true);
    // Runs once per popup start; a new click restarts the 5 s.
    connect(popupTimer_, &QTimer::timeout, this, [this] {
        // Only a popup opened by a click; the picker keeps it open.
        if (popupShown_)
            timeEdit_->hide();
    });
}

Timeline::~Timeline()
{
    // Stopped first because the timeout handler uses timeEdit_, which is deleted next.
    popupTimer_->stop();
    delete timeEdit_;
}

void Timeline::setZoomLevels(const QVector<ZoomLevel> &levels)
{
    zoomLevels_.clear();
    zoomLevels_ = levels;
    zoomCount_ = zoomLevels_.size();
    // Keeps the current index valid when the new list is shorter.
    if (zoomIndex_ >= zoomCount_)
        zoomIndex_ = zoomCount_ - 1;
}

void Timeline::setZoomLevel(int index)
{
    // Out-of-range requests are ignored, so wheeling past either end leaves the zoom as it is.
    if (index < 0 || index >= zoomCount_ || index == zoomIndex_)
        return;
    zoomIndex_ = index;
    update();
}

void Timeline::reset()
{
    pointerX_ = 0;
    zoomIndex_ = 0;
    firstTickX_ = 0;
    lastDuration_ = 0;
    pendingDelta_ = 0;
    centreTime_ = widgetclock::now();
    selectedTime_ = withDate(selectedTime_, widgetclock::today());
    clearRecord();
}

void Timeline::clearRecord()
{
    records_.clear();
    pendingDelta_ = 0;
    lastDuration_ = 0;
    pendingMove_ = false;
    hidePopups();
    popupTimer_->stop();
    update();
}

void Timeline::setData(const QVector<TimeRange> &ranges)
{
    records_ = ranges;
    update();
}

void Timeline::setDate(const QDate &date)
{
    // The same date is ignored, so the centre's time of day is not disturbed.
    if (date == centreTime_.date())
        return;
    centreTime_ = withDate(centreTime_, date);
    selectedTime_ = withDate(selectedTime_, date);
    update();
}

void Timeline::setTime(const QDateTime &dt)
{
    if (dt == playTime_)
        return;
    playTime_ = dt;
    // A step queued for the old position must not move the pointer away from the new one.
    pendingDelta_ = 0;
    lastDuration_ = 0;
    pendingMove_ = false;
    update();
}

void Timeline::updatePlayDuration(qint64 seconds)
{
    // Example: after 0, a report of 5 is ignored; 12 is accepted (step 12); then 15 is ignored
    // (step 3); 25 is accepted (step 13).
    const qint64 step = seconds - lastDuration_;
    if (std::llabs(step) < kMinPointerStepSec)
        return;
    lastDuration_ = seconds;
    // Accepted steps add up until a paint applies them: a hidden window gets no paint,
    // and a later short report must not replace a step that is still waiting.
    pendingDelta_ += step;
    pendingMove_ = true;
    // During a drag no paint is asked for here; the step waits for the drag's next repaint.
    if (!dragged_)
        update();
}

void Timeline::resetPlayTime()
{
    pendingDelta_ = 0;
    lastDuration_ = 0;
    pendingMove_ = false;
    update();
}

bool Timeline::isInRecords(const QDateTime &t) const
{
    for (const TimeRange &range : records_) {
        // Both ends count as inside the range.
        if (range.start <= t && t <= range.end)
            return true;
    }
    return false;
}

void Timeline::hidePopups()
{
    popupShown_ = false;
    if (timeBox_->isVisible())
        timeBox_->hide();
    if (timeEdit_->isVisible())
        timeEdit_->hide();
}

void Timeline::selectAtPointer()
{
    const float spp = zoomLevel().secondsPerPixel();
    // Converts the pointer's x back to a time using the scale that the last paint stored.
    selectedTime_ = firstTickTime_.addSecs(static_cast<qint64>((pointerX_ - firstTickX_) * spp));
    timeEdit_->setText(selectedTime_.toString(QStringLiteral("HH:mm:ss")));
    // Only a time inside a recording moves the play position and is reported.
    if (isInRecords(selectedTime_)) {
        playTime_ = selectedTime_;
        emit timeClicked(selectedTime_);
    }
    // timeEdit_ is top-level, so the spot centred under the pointer and 14 px below the bar is
    // mapped to global coordinates.
    timeEdit_->move(mapToGlobal(QPoint(pointerX_ - timeEdit_->width() / 2, barHeight_ + 14)));
    timeEdit_->show();
    timeEdit_->raise();
    popupShown_ = true;
    popupTimer_->start(kPopupMs);
    update();
}

void Timeline::onSelectTimeTriggered()
{
    // The picker keeps the popup open: the timer no longer hides it.
    popupShown_ = false;
    // Unparseable text leaves the picker's previous values.
    const QTime t = QTime::fromString(timeEdit_->text(), QStringLiteral("HH:mm:ss"));
    if (t.isValid())
        timeBox_->setTime(t.hour(), t.minute(), t.second());
    timeBox_->show();
    // timeEdit_ is top-level, so its x and y are already global; the picker opens 10 px above it.
    timeBox_->move(timeEdit_->x() - 4, timeEdit_->y() - timeBox_->height() - 10);
}

void Timeline::onTimeBoxSureBtnClicked(int h, int m, int s)
{
    hidePopups();
    // The picked time gets the date shown on the scale.
    const QDateTime dt(centreTime_.date(), QTime(h, m, s), Qt::LocalTime);
    if (isInRecords(dt))
        emit timeClicked(dt);
}

void Timeline::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        pressCentreTime_ = centreTime_;
        // The pointer jumps to the click, and any queued duration step is dropped so it cannot
        // move the pointer away.
        pointerX_ = event->pos().x();
        pendingDelta_ = 0;
        lastDuration_ = 0;
        pendingMove_ = false;
        update();
        if (!records_.isEmpty())
            selectAtPointer();
    }
    QWidget::mousePressEvent(event);
}

void Timeline::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        pressed_ = false;
        dragged_ = false;
    }
    QWidget::mouseReleaseEvent(event);
}

void Timeline::mouseMoveEvent(QMouseEvent *event)
{
    // Hovering without the left button only repaints.
    if (!(pressed_ && (event->buttons() & Qt::LeftButton))) {
        update();
        return;
    }
    if (records_.isEmpty())
        return;
    // The offset is measured from the press point and applied to pressCentreTime_, so each move
    // recomputes rather than accumulates. Example: at 45 s/px, 10 px to the right moves the centre
    // 450 s earlier.
    const int diff = event->pos().x() - pointerX_;
    if (std::abs(diff) < kMinDragPx)
        return;
    // Dragging to the right shows earlier times; the pointer stays where it is.
    centreTime_ = pressCentreTime_.addSecs(static_cast<qint64>(-zoomLevel().secondsPerPixel() * diff));
    dragged_ = true;
    hidePopups();
    update();
}

void Timeline::wheelEvent(QWheelEvent *event)
{
    // Zooming keeps centreTime in the middle of the widget.
    if (wheelSteps(event) > 0)
        setZoomLevel(zoomIndex_ + 1);
    else
        setZoomLevel(zoomIndex_ - 1);
    QWidget::wheelEvent(event);
}

void Timeline::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // drawScale must run before drawPointer, which uses the first tick it stores.
    drawBar(painter);
    drawScale(painter);
    drawRecords(painter);
    drawPointer(painter);
}

void Timeline::drawBar(QPainter &painter)
{
    painter.save();
    if (borderWidth_ > 0)
        painter.setPen(QPen(borderColor_, borderWidth_));
    else
        painter.setPen(Qt::NoPen);
    // A transparent background leaves no brush, so only the border is drawn.
    if (backgroundColor_.alpha() != 0)
        painter.setBrush(backgroundColor_);
    QRect rect = contentsRect();
    rect.setHeight(barHeight_);
    // Kept for the embedding window and for tests.
    barRect_ = rect.adjusted(1, 1, -1, -1);
    painter.drawRoundedRect(barRect_, radius_, radius_, Qt::AbsoluteSize);
    painter.restore();
}

void Timeline::drawScale(QPainter &painter)
{
    const ZoomLevel &level = zoomLevel();
    const Scale scale = scaleAt(centreTime_, width(), level);
    firstTickX_ = scale.firstTickX;
    firstTickTime_ = scale.firstTickTime;

    painter.save();
    painter.setPen(QPen(scaleColor_, 1));
    painter.setFont(labelFont());

    for (const int x : majorTickXs(width(), firstTickX_, level)) {
        painter.drawLine(x, majorTickTop_, x, barHeight_ - majorTickTop_);
        // Five minor ticks per interval, at sixths. Example: at 80 px per tick they fall about 13,
        // 26, 40, 53 and 66 px right of the major tick.
        for (int j = 1; j <= 5; ++j) {
            const int xm = static_cast<int>(j * level.pixelsPerTick / 6 + x);
            painter.drawLine(xm, minorTickTop_, xm, barHeight_ - minorTickTop_);
        }
    }
    for (const TickLabel &label : tickLabels(width(), scale, level, QFontMetricsF(painter.font(), painter.device())))
        painter.drawText(label.x, barHeight_ + 20, label.text);
    painter.restore();
}

void Timeline::drawRecords(QPainter &painter)
{
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(recordColor_);
    // Spans are placed from the widget's middle, so they slide with centreTime_.
    for (const TimeRange &range : records_)
        painter.drawRect(recordRect(range, centreTime_, width(), zoomLevel(), barHeight_));
    painter.restore();
}

void Timeline::drawPointer(QPainter &painter)
{
    // Without records no pointer is drawn and queued steps wait.
    if (records_.isEmpty())
        return;
    if (pendingMove_) {
        pendingMove_ = false;
        // Applies the whole queued step at once, then places the pointer on the scale just drawn.
        playTime_ = playTime_.addSecs(pendingDelta_);
        pendingDelta_ = 0;
        Scale scale;
        scale.firstTickX = firstTickX_;
        scale.firstTickTime = firstTickTime_;
        pointerX_ = pointerXAt(playTime_, scale, zoomLevel());
    }
    painter.drawImage(pointerX_ - pointerImage_.width() / 2, 0, pointerImage_);
}
