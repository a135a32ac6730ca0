// The base of the program's modal dialogs: a frameless QDialog on which Return and Enter
// do nothing: no default button fires, and a focused push button (of those present when
// the dialog is shown) does not click itself, as QPushButton would for an auto-default
// button. Escape still rejects. GUI thread only.
#pragma once

#include <QDialog>

class DialogBase : public QDialog {
    Q_OBJECT
public:
    explicit DialogBase(QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Swallows Return and Enter on the dialog's push buttons; a separate object, so that
    // a subclass's own eventFilter does not have to pass them on.
    QObject *returnFilter_ = nullptr;
};
