// The first window of the client: collects the enterprise code, the account and the
// password and starts the login with them.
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

signals:
    // The login to start, with trimmed texts. The login manager takes it from here.
    void loginRequested(const QString &corpId, const QString &account, const QString &password);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void onMinBtnClicked();
    void onCloseBtnClicked();
    void onLoginBtnClicked();
    void onCorpIdEditChanged(const QString &text);

private:
    void buildForm();
    void enableInput(bool enable);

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
