// Helpers of the login window and MFA dialog tests: acting on a modal window that a slot
// runs with exec() (the test cannot reach it after the call, only from a timer), and
// reading the message boxes the login window shows.
#pragma once

#include "halvex/windows/SimpleMessageBox.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace logintest {

// The first visible top-level widget of class T (and object name, when given).
template <typename T>
T *visibleTopLevel(const QString &name = QString())
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *t = qobject_cast<T *>(w);
        if (t && t->isVisible() && (name.isEmpty() || t->objectName() == name))
            return t;
    }
    return nullptr;
}

// Watches for visible top-level widgets of class T from the event loop (including the
// nested loop of a dialog's exec()) and hands each new one to `act` once.
template <typename T>
class ModalDriver : public QObject
{
public:
    explicit ModalDriver(std::function<void(T *)> act, const QString &name = QString())
        : act_(std::move(act)), name_(name)
    {
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            T *found = visibleTopLevel<T>(name_);
            if (!found)
                last_ = nullptr;  // a later window may reuse the address of a closed one
            if (!found || found == last_)
                return;
            last_ = found;
            ++seen_;
            act_(found);
        });
        timer_.start(10);
    }
    int seen() const { return seen_; }

private:
    std::function<void(T *)> act_;
    QString name_;
    QTimer timer_;
    T *last_ = nullptr;
    int seen_ = 0;
};

// Closes every SimpleMessageBox that shows up with its "确认" button and keeps its text.
class MessageBoxCloser
{
public:
    MessageBoxCloser()
        : driver_([this](SimpleMessageBox *box) {
              const QLabel *label = box->findChild<QLabel *>();
              texts_ << (label ? label->text() : QString());
              parents_ << box->parentWidget();
              for (QPushButton *b : box->findChildren<QPushButton *>())
                  if (b->text() == QStringLiteral("确认"))
                      QTimer::singleShot(0, b, &QPushButton::click);
          })
    {
    }
    const QStringList &texts() const { return texts_; }
    const QList<QWidget *> &parents() const { return parents_; }

private:
    QStringList texts_;
    QList<QWidget *> parents_;
    ModalDriver<SimpleMessageBox> driver_;
};

} // namespace logintest
