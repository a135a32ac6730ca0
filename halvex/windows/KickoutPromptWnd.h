// The login-expired prompt: counts down four seconds and accepts by itself; "确认"
// accepts at once, Escape rejects (its caller logs out either way). Built on the stack,
// run with exec(). GUI thread only.
#pragma once

#include <QDialog>

class QTimer;

namespace Ui {
class KickoutPromptWnd;
}

class KickoutPromptWnd : public QDialog {
    Q_OBJECT
public:
    explicit KickoutPromptWnd(QWidget *parent = nullptr);
    ~KickoutPromptWnd() override;

    static constexpr int kCountdownSec = 4;
    static constexpr int kTickMs = 1000;

private slots:
    // One tick of the countdown: 3, 2, 1 seconds left on the label, then accept().
    void onTimeout();

private:
    Ui::KickoutPromptWnd *ui_;
    QTimer *timer_;
    int secondsLeft_ = kCountdownSec;
};
