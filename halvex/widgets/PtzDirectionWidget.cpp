/*
 * Draws a direction pad from theme pixmaps and reports what is pressed through direction(int). A
 * press records the point and repaints. paintEvent both draws and hit-tests that point, emitting
 * the matching value on every repaint while pressed, so one held press can emit the same value
 * many times. A release, hide, disable or lost mouse grab emits 0 through releasePress.
 */
#include "halvex/widgets/PtzDirectionWidget.h"

#include "halvex/core/StyleManager.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>

namespace {
QPixmap themeImage(const char *name)
{
    // Images are loaded once, in the constructor, from the style manager's current prefix.
    return QPixmap(StyleManager::instance().imagePrefix() + QLatin1String(name));
}
}  // namespace

PtzDirectionWidget::PtzDirectionWidget(QWidget *parent)
    : QWidget(parent),
      bg_(themeImage("ptz_bg.png")),
      centre_(themeImage("round_rect.png")),
      centrePressed_(themeImage("round_rect_hover.png")),
      up_(themeImage("arrow_up.png")),
      upPressed_(themeImage("arrow_up_hover.png")),
      down_(themeImage("arrow_down.png")),
      downPressed_(themeImage("arrow_down_hover.png")),
      left_(themeImage("arrow_left.png")),
      leftPressed_(themeImage("arrow_left_hover.png")),
      right_(themeImage("arrow_right.png")),
      rightPressed_(themeImage("arrow_right_hover.png"))
{
    // No mouseMoveEvent is handled: pressPos_ changes only on press, so sliding onto another arrow
    // while held keeps the first choice.
    setAttribute(Qt::WA_MouseTracking);
}

QSize PtzDirectionWidget::sizeHint() const { return QSize(92, 92); }

QSize PtzDirectionWidget::minimumSizeHint() const { return QSize(92, 92); }

void PtzDirectionWidget::mousePressEvent(QMouseEvent *event)
{
    pressed_ = true;
    pressPos_ = event->pos();
    update();
}

void PtzDirectionWidget::mouseReleaseEvent(QMouseEvent *)
{
    pressed_ = false;
    // A real release always emits a stop, even if the press was never seen.
    emit direction(0);
    update();
}

void PtzDirectionWidget::releasePress()
{
    // The guard makes hide, disable and ungrab emit at most one stop per press.
    if (!pressed_)
        return;
    pressed_ = false;
    emit direction(0);
    update();
}

void PtzDirectionWidget::hideEvent(QHideEvent *event)
{
    releasePress();
    QWidget::hideEvent(event);
}

void PtzDirectionWidget::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        releasePress();
    QWidget::changeEvent(event);
}

bool PtzDirectionWidget::event(QEvent *event)
{
    if (event->type() == QEvent::UngrabMouse)
        releasePress();
    return QWidget::event(event);
}

void PtzDirectionWidget::paintEvent(QPaintEvent *)
{
    const int W = width();
    const int H = height();
    const int S = qMin(W, H);
    // The centre square's side is 9/23 of the shorter edge: 92 px gives 36 px.
    const qreal side = S / (23.0 / 9.0);
    centreSquare_ = QRectF(0, 0, side, side);
    centreSquare_.moveCenter(QRectF(rect()).center());

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(W / 2, H / 2);
    // Integer scale. 92 to 183 px gives 1 and 184 gives 2. A side below 92 gives 0, which
    // collapses the drawing.
    const int factor = S / 92;
    p.scale(factor, factor);

    p.drawPixmap(-bg_.width() / 2, -bg_.height() / 2, bg_);

    // A press in the centre square shows the pressed centre and emits stop, and the lambda below
    // then excludes it from every arrow.
    const bool inCentre = pressed_ && centreSquare_.contains(pressPos_);
    const QPixmap &c = inCentre ? centrePressed_ : centre_;
    p.drawPixmap(-c.width() / 2, -c.height() / 2, c);
    if (inCentre)
        emit direction(0);

    auto hit = [&](const QPolygonF &tri) {
        // pressPos_ is in widget coordinates, so the triangles use unscaled widget corners rather
        // than the painter's translated and scaled space.
        return pressed_ && !centreSquare_.contains(pressPos_) && tri.containsPoint(pressPos_, Qt::WindingFill);
    };
    const QPointF mid(W / 2, H / 2);
    struct Arrow {
        QPolygonF tri;
        const QPixmap *plain;
        const QPixmap *pressedImg;
        int value;
        bool horizontal;
        int offset;
    };
    // Each triangle runs from two widget corners to the middle and carries the value the pad
    // emits: left 1, up 2, right 3, down 4.
    const Arrow arrows[] = {
        {QPolygonF({QPointF(0, 0), mid, QPointF(0, H)}), &left_, &leftPressed_, 1, true, W / -3},
        {QPolygonF({QPointF(W, 0), mid, QPointF(W, H)}), &right_, &rightPressed_, 3, true, W / 3},
        {QPolygonF({QPointF(0, 0), QPointF(W, 0), mid}), &up_, &upPressed_, 2, false, H / -3},
        {QPolygonF({QPointF(0, H), mid, QPointF(W, H)}), &down_, &downPressed_, 4, false, H / 3},
    };
    for (const Arrow &a : arrows) {
        const bool on = hit(a.tri);
        const QPixmap &img = on ? *a.pressedImg : *a.plain;
        const int w = img.width();
        const int h = img.height();
        if (a.horizontal)
            p.drawPixmap(a.offset - w / 2, -h / 2, img);
        else
            p.drawPixmap(-w / 2, a.offset - h / 2, img);
        // Emitted from paint, so every repaint while held repeats the value.
        if (on)
            emit direction(a.value);
    }
}
