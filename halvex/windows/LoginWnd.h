// The first window of the client: collects the enterprise code, the account and the
// password, hands them to the login manager and reacts to the manager's signals (errors,
// remembering the login, hiding, the MFA dialog or the MFA binding notice, the main
// window). Closing it ends the program through the login manager's logout.
//
// A login is running exactly while the inputs are disabled: from onLoginBtnClicked until
// onErr, the end of the MFA dialog or the binding notice. Messages are SimpleMessageBox
// dialogs run modally with this window as parent; the MFA dialog runs without a parent.
// GUI thread only.
#pragma once

#include "halvex/core/LoginRecord.h"
#include "halvex/widgets/ShadowWidget.h"

namespace Ui {
class LoginWnd;
}

class LoginWnd : public ShadowWidget {
    Q_OBJECT
public:
    explicit LoginWnd(QWidget *parent = nullptr);
    ~LoginWnd() override;

    // Fills the form from a remembered login: each text only when it is not empty, the
    // two check boxes from the record's switches. No other effect.
    void initLoginData(const LoginRecord &record);
    // Starts the login with the trimmed texts of the form, without validating them,
    // disabling anything or showing the window.
    void autoLogin();

protected:
    // Return and Enter (also from a focused edit, which passes them on) log in.
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void onMinBtnClicked();
    void onCloseBtnClicked();
    void onLoginBtnClicked();
    void onCorpIdEditChanged(const QString &text);
    void onPasswordEyeToggled(bool checked);
    // The login manager's signals, all delivered queued on the GUI thread.
    void onErr(int err, const QString &str);
    void onOk(const QString &uid);
    void onCancel();
    void onHide();
    void onDestroy();
    void onMainWndShow();
    void onMFAWndShow();
    void onMFABindWndShow();

private:
    void enableInput(bool enable);
    // A SimpleMessageBox over this window, run modally until it is closed.
    void showMessage(const QString &text);

    Ui::LoginWnd *ui_;
};
