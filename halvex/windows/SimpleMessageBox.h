// The one-button message box: the text centred in a 240 px column (at most 100 px of it
// shown), "确认" below it; 378 x (text height + 140). No title bar and no close button:
// "确认" gives 1, Escape 0. Its dark look is its own, applied under theme 0 only.
// Built on the stack, run with exec(). GUI thread only.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class SimpleMessageBox : public QDialog {
    Q_OBJECT
public:
    SimpleMessageBox(QWidget *parent, const QString &text);

    static constexpr int kWidth = 378;
    static constexpr int kTextWidth = 240;
    static constexpr int kMaxTextHeight = 100;

private:
    QLabel *label_;
    QPushButton *confirmBtn_;
};
