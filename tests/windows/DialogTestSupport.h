// Runs a modal dialog with an action that the dialog's own event loop carries out once
// it is shown; a dialog still open after 5 s ends with kStillOpen, so no test hangs.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QList>
#include <QMouseEvent>
#include <QTimer>

#include <functional>

constexpr int kStillOpen = -99;

template <typename T>
QList<T> repeated(int count, const T &value)
{
    QList<T> out;
    for (int i = 0; i < count; ++i)
        out << value;
    return out;
}

inline int runModal(QDialog &dialog, const std::function<void()> &action)
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &dialog, [&dialog] { dialog.done(kStillOpen); });
    guard.start(5000);
    QTimer::singleShot(0, &dialog, action);
    const int result = dialog.exec();
    guard.stop();
    return result;
}

inline void sendMouse(QWidget *widget, QEvent::Type type, Qt::MouseButton button)
{
    const QPoint pos = widget->rect().center();
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}
