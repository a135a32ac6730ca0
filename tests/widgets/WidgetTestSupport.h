// Small helpers of the widget tests: a pinned wall clock, synthesised mouse and wheel
// events, and a capture of Qt's warnings.
#pragma once

#include "halvex/widgets/WidgetClock.h"

#include <QApplication>
#include <QMouseEvent>
#include <QStringList>
#include <QWheelEvent>
#include <QWidget>

// Pins widgetclock::now() for the lifetime of the object.
class PinnedClock {
public:
    explicit PinnedClock(const QDateTime &now) { set(now); }
    ~PinnedClock() { widgetclock::setSource({}); }
    PinnedClock(const PinnedClock &) = delete;
    PinnedClock &operator=(const PinnedClock &) = delete;
    void set(const QDateTime &now)
    {
        widgetclock::setSource([now] { return now; });
    }
};

inline void sendMouse(QWidget *widget, QEvent::Type type, const QPoint &pos,
                      Qt::MouseButton button = Qt::LeftButton, Qt::MouseButtons buttons = Qt::LeftButton)
{
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

inline void press(QWidget *widget, const QPoint &pos)
{
    sendMouse(widget, QEvent::MouseButtonPress, pos);
}

inline void dragTo(QWidget *widget, const QPoint &pos)
{
    sendMouse(widget, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton);
}

inline void release(QWidget *widget, const QPoint &pos)
{
    sendMouse(widget, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
}

// A vertical wheel turn of `angle` eighths of a degree (120 = one notch up).
inline void sendWheel(QWidget *widget, int angle, const QPoint &pos = QPoint(5, 5))
{
    QWheelEvent event(QPointF(pos), QPointF(widget->mapToGlobal(pos)), QPoint(), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

// Collects Qt's messages while alive. One at a time.
class QtWarnings {
public:
    QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::handler); }
    ~QtWarnings()
    {
        qInstallMessageHandler(previous_);
        messages().clear();
    }
    QtWarnings(const QtWarnings &) = delete;
    QtWarnings &operator=(const QtWarnings &) = delete;
    const QStringList &all() const { return messages(); }

private:
    static QStringList &messages()
    {
        static QStringList list;
        return list;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message) { messages().append(message); }
    QtMessageHandler previous_ = nullptr;
};
