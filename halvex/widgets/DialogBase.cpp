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

} // namespace

DialogBase::DialogBase(QWidget *parent) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
}

void DialogBase::keyPressEvent(QKeyEvent *event)
{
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
        button->installEventFilter(this);
    QDialog::showEvent(event);
}

bool DialogBase::eventFilter(QObject *watched, QEvent *event)
{
    if (isReturnKey(event) && qobject_cast<QPushButton *>(watched)) {
        event->accept();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
