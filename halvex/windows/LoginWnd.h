// The first window of the client: collects the enterprise code, the account and the
// password, hands them to the login manager and reacts to the manager's signals (errors,
// remembering the login, hiding, the MFA binding notice). Closing it ends the program
// through the login manager's logout.
#pragma once

#include "halvex/core/LoginRecord.h"

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QLabel;

class LoginWnd : public QWidget {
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
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void onMinBtnClicked();
    void onCloseBtnClicked();
    void onLoginBtnClicked();
    void onCorpIdEditChanged(const QString &text);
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
    void buildForm();
    void enableInput(bool enable);
    // A modal notice over this window that does not block the caller.
    void showNotice(const QString &text);

    QLineEdit *corpIdEdit_ = nullptr;
    QLineEdit *accountEdit_ = nullptr;
    QLineEdit *passwordEdit_ = nullptr;
    QCheckBox *rememberChb_ = nullptr;
    QCheckBox *autoChb_ = nullptr;
    QPushButton *loginBtn_ = nullptr;
    QPushButton *minBtn_ = nullptr;
    QPushButton *closeBtn_ = nullptr;
    QLabel *logo_ = nullptr;
};
