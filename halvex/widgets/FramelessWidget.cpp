/*
 * A base for frameless top-level windows that does dragging, edge resizing, double-click
 * maximising and resize cursors itself. The widget filters its own events and those of its native
 * QWindow, which is looked up again on show and on WinIdChange. Mouse events on that window go
 * through windowMouseEvent, which classifies the point with hitTestAt and first lets systemDrag_
 * hand the move or resize to the window system. If that fails, it falls back to a manual drag that
 * followManualDrag replays against the geometry saved at the press. manualArea_ marks a manual
 * drag in progress, and cursorOverridden_ tracks the single override cursor this widget pushes.
 */
#include "halvex/widgets/FramelessWidget.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWindow>

// Corners are tested before sides, so a point in two bands gets the corner: with border 4 on a 200
// x 100 window, (2, 98) is HitBottomLeft and (100, 2) is HitTop. When the window is not resizable
// there are no bands, only the caption or nothing.
FramelessWidget::HitArea FramelessWidget::hitTest(const QPoint &p, const QSize &size, int border, bool resizable,
                                                  bool onCaption)
{
    const int x = p.x();
    const int y = p.y();
    const int w = size.width();
    const int h = size.height();
    if (resizable) {
        if (x < border && y < border)
            return HitTopLeft;
        if (x < border && y > h - border)
            return HitBottomLeft;
        if (x > w - border && y < border)
            return HitTopRight;
        if (x > w - border && y > h - border)
            return HitBottomRight;
        if (x < border)
            return HitLeft;
        if (x > w - border)
            return HitRight;
        if (y < border)
            return HitTop;
        if (y > h - border)
            return HitBottom;
    }
    return onCaption ? HitCaption : HitNone;
}

Qt::Edges FramelessWidget::edgesOf(HitArea area)
{
    switch (area) {
    case HitLeft: return Qt::LeftEdge;
    case HitRight: return Qt::RightEdge;
    case HitTop: return Qt::TopEdge;
    case HitBottom: return Qt::BottomEdge;
    case HitTopLeft: return Qt::TopEdge | Qt::LeftEdge;
    case HitTopRight: return Qt::TopEdge | Qt::RightEdge;
    case HitBottomLeft: return Qt::BottomEdge | Qt::LeftEdge;
    case HitBottomRight: return Qt::BottomEdge | Qt::RightEdge;
    // The caption and HitNone give no edges, which the default systemDrag_ treats as a move.
    default: return {};
    }
}

namespace {

bool &followSystemSleep()
{
    // One flag for the whole process, read only by the constructor, so a change affects only
    // windows created afterwards.
    static bool on = true;
    return on;
}

} // namespace

void FramelessWidget::setFollowSystemSleep(bool on)
{
    followSystemSleep() = on;
}

FramelessWidget::FramelessWidget(QWidget *parent) : QWidget(parent)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    installEventFilter(this);
    systemDrag_ = [](QWindow *window, Qt::Edges edges) {
        // A false return from startSystemResize or startSystemMove sends windowMouseEvent to the
        // manual drag.
        return edges ? window->startSystemResize(edges) : window->startSystemMove();
    };
    // The native window is not forced into existence here: a subclass may still set
    // attributes that must precede it (translucency picks the visual). The window's mouse
    // filter is installed when the window is shown or replaced.
    if (followSystemSleep())
        watchSleep();
}

FramelessWidget::~FramelessWidget()
{
    // Pops an override cursor that is still pushed, so the resize cursor does not outlive the
    // window.
    restoreCursor();
}

void FramelessWidget::setTitleBar(QWidget *bar)
{
    titleBar_ = bar;
    if (bar)
        bar->installEventFilter(this);
}

void FramelessWidget::setSystemDrag(SystemDrag drag)
{
    systemDrag_ = std::move(drag);
}

FramelessWidget::HitArea FramelessWidget::hitTestAt(const QPoint &p) const
{
    // The point is used in window coordinates against the bar's own rectangle.
    const bool onCaption = titleBar_ && titleBar_->rect().contains(p) && !titleBar_->childAt(p);
    // A point over one of the bar's child widgets is not caption, so outside the bands its press
    // reaches that child.
    return hitTest(p, size(), borderWidth_, resizable_, onCaption);
}

void FramelessWidget::watchWindow()
{
    // The native window may be recreated (flag changes): follow the current one.
    QWindow *window = windowHandle();
    if (window == watchedWindow_)
        return;
    // The filter moves from the old native window to the new one, so only the current window is
    // watched.
    if (watchedWindow_)
        watchedWindow_->removeEventFilter(this);
    watchedWindow_ = window;
    if (window)
        window->installEventFilter(this);
}

void FramelessWidget::showEvent(QShowEvent *event)
{
    setAttribute(Qt::WA_Mapped, true);
    watchWindow();
    QWidget::showEvent(event);
}

bool FramelessWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == this && event->type() == QEvent::WindowStateChange) {
        // WindowActive is masked out so a change of focus alone is not a state change. Band
        // resizing is allowed only in the normal state, and windowStateChange fires only when the
        // state differs, carrying whether it is no longer normal.
        const Qt::WindowStates state = windowState() & ~Qt::WindowActive;
        resizable_ = state == Qt::WindowNoState;
        if (state != lastState_) {
            lastState_ = state;
            emit windowStateChange(state != Qt::WindowNoState);
        }
    } else if (watched == this && event->type() == QEvent::Hide) {
        // Hiding ends any manual drag and pops the override cursor.
        manualArea_ = HitNone;
        restoreCursor();
    } else if (watched == this && event->type() == QEvent::WinIdChange) {
        watchWindow();
    } else if (watched && watched == watchedWindow_) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            // A handled mouse event is consumed, so the widgets under the bands or caption do not
            // also receive it.
            if (windowMouseEvent(static_cast<QMouseEvent *>(event)))
                return true;
            break;
        case QEvent::Leave:
            // During a manual drag the pointer can leave the window while the resize cursor has to
            // stay.
            if (manualArea_ == HitNone)
                restoreCursor();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool FramelessWidget::windowMouseEvent(QMouseEvent *event)
{
    const QPoint p = event->pos();
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        if (event->button() != Qt::LeftButton)
            return false;
        const HitArea area = hitTestAt(p);
        // Outside the bands and the caption, the press goes on to the child widgets.
        if (area == HitNone)
            return false;
        // An empty systemDrag_, or one that returns false, falls back to the manual drag; the
        // press is consumed either way.
        const Qt::Edges edges = edgesOf(area);
        const bool normal = (windowState() & ~Qt::WindowActive) == Qt::WindowNoState;
        // By hand only a normal window moves: a maximised or full-screen one stays put.
        if ((!systemDrag_ || !systemDrag_(watchedWindow_, edges)) && normal) {
            manualArea_ = area;
            // The press point and geometry are kept so that every move is computed from the press
            // rather than added up step by step.
            manualStartGlobal_ = event->globalPos();
            manualStartGeometry_ = geometry();
        }
        return true;
    }
    case QEvent::MouseButtonDblClick:
        if (event->button() != Qt::LeftButton || hitTestAt(p) != HitCaption)
            return false;
        // Cancels any manual drag that the double-click's first press started.
        manualArea_ = HitNone;
        if (isMaximized())
            showNormal();
        else
            showMaximized();
        return true;
    case QEvent::MouseMove:
        if (manualArea_ != HitNone) {
            if (event->buttons() & Qt::LeftButton) {
                followManualDrag(event->globalPos());
                return true;
            }
            manualArea_ = HitNone; // the release went elsewhere
        }
        if (event->buttons() == Qt::NoButton)
            updateHoverCursor(p);
        return false;
    case QEvent::MouseButtonRelease:
        if (manualArea_ != HitNone && event->button() == Qt::LeftButton) {
            manualArea_ = HitNone;
            updateHoverCursor(p);
            return true;
        }
        return false;
    default:
        return false;
    }
}

void FramelessWidget::followManualDrag(const QPoint &globalPos)
{
    const QPoint delta = globalPos - manualStartGlobal_;
    if (manualArea_ == HitCaption) {
        move(manualStartGeometry_.topLeft() + delta);
        return;
    }
    const Qt::Edges edges = edgesOf(manualArea_);
    QRect g = manualStartGeometry_;
    // The window never gets smaller than its minimum size, its size hint or twice the border, so
    // the bands of opposite edges cannot overlap.
    const QSize minSize = minimumSize().expandedTo(minimumSizeHint()).expandedTo(QSize(2 * borderWidth_, 2 * borderWidth_));
    const QSize maxSize = maximumSize();
    if (edges & Qt::LeftEdge) {
        const int width = qBound(minSize.width(), g.width() - delta.x(), maxSize.width());
        // Left and top drags keep the opposite edge fixed: at x 100 with width 400 (right 499), a
        // delta of +50 gives width 350 and a new left of 150.
        g.setLeft(g.right() + 1 - width);
    }
    if (edges & Qt::RightEdge)
        g.setWidth(qBound(minSize.width(), g.width() + delta.x(), maxSize.width()));
    if (edges & Qt::TopEdge) {
        const int height = qBound(minSize.height(), g.height() - delta.y(), maxSize.height());
        g.setTop(g.bottom() + 1 - height);
    }
    if (edges & Qt::BottomEdge)
        g.setHeight(qBound(minSize.height(), g.height() + delta.y(), maxSize.height()));
    setGeometry(g);
}

void FramelessWidget::updateHoverCursor(const QPoint &p)
{
    Qt::CursorShape shape = Qt::ArrowCursor;
    switch (hitTestAt(p)) {
    case HitLeft:
    case HitRight: shape = Qt::SizeHorCursor; break;
    case HitTop:
    case HitBottom: shape = Qt::SizeVerCursor; break;
    case HitTopLeft:
    case HitBottomRight: shape = Qt::SizeFDiagCursor; break;
    case HitTopRight:
    case HitBottomLeft: shape = Qt::SizeBDiagCursor; break;
    default:
        restoreCursor();
        return;
    }
    // An override: a child entered through the band would otherwise put its own cursor
    // back right after this.
    if (!cursorOverridden_) {
        // Only one override is ever pushed, and later shapes replace it in place, so a single
        // restore undoes it.
        QGuiApplication::setOverrideCursor(shape);
        cursorOverridden_ = true;
    } else if (QGuiApplication::overrideCursor()->shape() != shape) {
        QGuiApplication::changeOverrideCursor(shape);
    }
}

void FramelessWidget::restoreCursor()
{
    if (!cursorOverridden_)
        return;
    QGuiApplication::restoreOverrideCursor();
    cursorOverridden_ = false;
}

void FramelessWidget::onPrepareForSleep(bool sleeping)
{
    // On true the window is minimised; on false it is shown normal, which also leaves any earlier
    // maximised state.
    if (sleeping)
        showMinimized();
    else
        showNormal();
}
