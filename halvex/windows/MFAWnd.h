// The second-factor step of a login: one tab per method the operator has set up (an
// authenticator's TOTP code, a code sent to the phone, a code sent by e-mail), a shared
// 60 s resend lock on the two send buttons, and the check of the entered code.
// exec() gives 1 when the platform accepted a code, 0 for the close button or Escape;
// Return and Enter do nothing. Built on the stack by the login window, run with exec().
//
// The platform requests run on "global.serial.queue", never on the GUI thread: while a
// check runs the confirm button is disabled, and its outcome comes back queued to the
// GUI thread (dropped when the dialog is gone by then). A check that ends without an
// answer shows kNoAnswerText under the tabs. GUI thread only.
#pragma once

#include "halvex/widgets/DialogBase.h"

class QPushButton;
class QTimer;

namespace Ui {
class MFAWnd;
}

class MFAWnd : public DialogBase {
    Q_OBJECT
public:
    explicit MFAWnd(QWidget *parent = nullptr);
    ~MFAWnd() override;

    static constexpr int kCountdownSec = 60;
    static const char kEmptyCodeText[];   // "验证码不能为空"
    static const char kNoAnswerText[];    // "请检查网络连接是否正常"

private slots:
    void onConfirmBtnClicked();
    void onPhoneSendCodeBtnClicked();
    void onEmailSendCodeBtnClicked();
    // Every 1000 ms while a send button is locked (object "mfaCountdownTimer").
    void onCountdownTimer();

private:
    // Sets the text of mfaErrorLabel and shows it; it stays until the dialog closes.
    void showError(const QString &text);
    // Locks `button` for kCountdownSec seconds, giving back the other button (enabled,
    // with its saved text) when that one was counting; `text` is restored at the end.
    void startCountdown(QPushButton *button, const QString &text);
    // The outcome of a check, on the GUI thread. answered false: the completion was
    // never called (time-out, no network, or a 401 the unauthorised handler took).
    void onCheckDone(bool answered, bool accepted, const QString &error);
    // GUI thread: hands every finished check to its dialog (one still open).
    static void deliverCheckResults();

    Ui::MFAWnd *ui_;
    QTimer *countdownTimer_;
    int secondsLeft_ = 0;
    QPushButton *countingBtn_ = nullptr;  // the send button that is locked, if any
    QString countingText_;                // its text to restore
    bool checking_ = false;               // a check is on the queue or running
};
