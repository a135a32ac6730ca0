// The base of the program's modal dialogs: a frameless QDialog on which Return and Enter
// do nothing (no default button fires, and a focused push button does not click itself,
// which QPushButton would do for an auto-default button); Escape still rejects.
// GUI thread only.
#pragma once

#include <QDialog>

class DialogBase : public QDialog {
    Q_OBJECT
public:
    explicit DialogBase(QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
};
