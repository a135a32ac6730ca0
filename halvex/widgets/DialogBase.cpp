/*
 * Makes Return and Enter inert in the dialog in two places: keyPressEvent swallows them when they
 * reach the dialog, and one ReturnKeyFilter owned by the dialog swallows them on each push button
 * found when the dialog is shown.
 */
#include "halvex/widgets/DialogBase.h"

#include <QKeyEvent>
#include <QPushButton>

namespace {

bool isReturnKey(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

class ReturnKeyFilter : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (isReturnKey(event)) {
            event->accept();
            // Returning true ends delivery, so the button never receives the key.
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

DialogBase::DialogBase(QWidget *parent) : QDialog(parent), returnFilter_(new ReturnKeyFilter(this))
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
}

void DialogBase::keyPressEvent(QKeyEvent *event)
{
    // Not passing these keys to QDialog keeps its default-button handling from running; every
    // other key, Escape included, goes on to the base class.
    if (isReturnKey(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DialogBase::showEvent(QShowEvent *event)
{
    // A focused push button handles Return itself before the dialog sees it.
    for (QPushButton *button : findChildren<QPushButton *>())
        button->installEventFilter(returnFilter_);
    QDialog::showEvent(event);
}
