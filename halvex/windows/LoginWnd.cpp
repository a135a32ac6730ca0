/*
 * Drives the login form. The constructor decorates the edits, connects the buttons directly and
 * connects the login manager's signals queued. onLoginBtnClicked checks the fields and hands the
 * trimmed texts to the manager. The manager's answers come back to the on… slots, which re-enable
 * the form, save or forget the login, hide or tear down the window, or open the MFA dialog or the
 * main window. The account's saved downloads, layout and loop set-up are always loaded before the
 * main window is built.
 */
#include "halvex/windows/LoginWnd.h"

#include "halvex/core/LoginDataStore.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/WindowHelpers.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/platform/LoginManager.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/widgets/FormHelpers.h"
#include "halvex/windows/MFAWnd.h"
#include "halvex/windows/MainWnd.h"
#include "halvex/windows/SimpleMessageBox.h"

#include "ui_LoginWnd.h"

#include <QAction>
#include <QKeyEvent>

#include <spdlog/spdlog.h>

LoginWnd::LoginWnd(QWidget *parent) : ShadowWidget(parent), ui_(new Ui::LoginWnd)
{
    ui_->setupUi(this);
    setFramelessWindow(this, false, false, true);
    setShadow(ui_->loginRootLayout);

    const QString images = StyleManager::instance().imagePrefix();
    ui_->loginCorpIdEdit->addAction(QIcon(images + QStringLiteral("login_corpid.png")), QLineEdit::LeadingPosition);
    ui_->loginAccountEdit->addAction(QIcon(images + QStringLiteral("login_account.png")), QLineEdit::LeadingPosition);
    ui_->loginPasswordEdit->addAction(QIcon(images + QStringLiteral("login_password.png")),
                                      QLineEdit::LeadingPosition);
    QAction *eye = ui_->loginPasswordEdit->addAction(QIcon(), QLineEdit::TrailingPosition);
    eye->setObjectName(QStringLiteral("loginPasswordEyeAction"));
    initPasswordEyeAction(eye, true, true);

    connect(ui_->loginMinBtn, &QPushButton::clicked, this, &LoginWnd::onMinBtnClicked);
    connect(ui_->loginCloseBtn, &QPushButton::clicked, this, &LoginWnd::onCloseBtnClicked);
    connect(ui_->loginLoginBtn, &QPushButton::clicked, this, &LoginWnd::onLoginBtnClicked);
    connect(ui_->loginCorpIdEdit, &QLineEdit::textChanged, this, &LoginWnd::onCorpIdEditChanged);
    connect(eye, &QAction::toggled, this, &LoginWnd::onPasswordEyeToggled);

    // The manager works on "global.serial.queue": queued, so the slots run here, one
    // after another in the order the manager emitted them.
    LoginManager *manager = LoginManager::instance();
    connect(manager, &LoginManager::loginErr, this, &LoginWnd::onErr, Qt::QueuedConnection);
    connect(manager, &LoginManager::loginOk, this, &LoginWnd::onOk, Qt::QueuedConnection);
    connect(manager, &LoginManager::loginCancel, this, &LoginWnd::onCancel, Qt::QueuedConnection);
    connect(manager, &LoginManager::loginHide, this, &LoginWnd::onHide, Qt::QueuedConnection);
    connect(manager, &LoginManager::loginDestroy, this, &LoginWnd::onDestroy, Qt::QueuedConnection);
    connect(manager, &LoginManager::jump, this, &LoginWnd::onMainWndShow, Qt::QueuedConnection);
    connect(manager, &LoginManager::jumpMFA, this, &LoginWnd::onMFAWndShow, Qt::QueuedConnection);
    connect(manager, &LoginManager::jumpMFABind, this, &LoginWnd::onMFABindWndShow, Qt::QueuedConnection);
}

LoginWnd::~LoginWnd()
{
    delete ui_;
}

void LoginWnd::initLoginData(const LoginRecord &record)
{
    // An empty field in the record leaves the text already in the edit.
    if (!record.corpid.empty())
        ui_->loginCorpIdEdit->setText(QString::fromStdString(record.corpid));
    if (!record.account.empty())
        ui_->loginAccountEdit->setText(QString::fromStdString(record.account));
    if (!record.password.empty())
        ui_->loginPasswordEdit->setText(QString::fromStdString(record.password));
    ui_->loginRememberChb->setChecked(record.remember_password != 0);
    ui_->loginAutoChb->setChecked(record.auto_login != 0);
}

void LoginWnd::autoLogin()
{
    // Trimmed as onLoginBtnClicked trims, so a remembered login is sent as a click would send it.
    LoginManager::instance()->login(ui_->loginCorpIdEdit->text().trimmed(), ui_->loginAccountEdit->text().trimmed(),
                                    ui_->loginPasswordEdit->text().trimmed());
}

void LoginWnd::keyPressEvent(QKeyEvent *event)
{
    // Goes through onLoginBtnClicked, so the empty-field checks and the disabling of the inputs
    // run as for a click.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        onLoginBtnClicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LoginWnd::onMinBtnClicked()
{
    showMinimized();
}

void LoginWnd::onCloseBtnClicked()
{
    // The login manager logs out (revoking a token it still holds); its logoutOk ends
    // the event loop through Exit.
    LoginManager::instance()->startQuit();
}

void LoginWnd::onLoginBtnClicked()
{
    // Fields are checked in form order. The focus goes to the first one that is empty after
    // trimming, and nothing is sent; a password of only spaces counts as empty.
    const QString corpId = ui_->loginCorpIdEdit->text().trimmed();
    if (corpId.isEmpty()) {
        ui_->loginCorpIdEdit->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QString account = ui_->loginAccountEdit->text().trimmed();
    if (account.isEmpty()) {
        ui_->loginAccountEdit->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QString password = ui_->loginPasswordEdit->text().trimmed();
    if (password.isEmpty()) {
        ui_->loginPasswordEdit->setFocus(Qt::OtherFocusReason);
        return;
    }
    // A second request while one runs is ignored by the manager; the inputs stay
    // disabled until the first one ends.
    enableInput(false);
    LoginManager::instance()->login(corpId, account, password);
}

void LoginWnd::onCorpIdEditChanged(const QString &text)
{
    // Only a visible edit takes the focus, so filling the form with initLoginData before the
    // window shows moves nothing.
    if (!text.isEmpty() && ui_->loginCorpIdEdit->isVisible())
        ui_->loginCorpIdEdit->setFocus(Qt::OtherFocusReason);
}

void LoginWnd::onPasswordEyeToggled(bool checked)
{
    // sender() is the eye action only when this runs from its toggled signal; a direct call would
    // pass null.
    setPasswordVisible(ui_->loginPasswordEdit, qobject_cast<QAction *>(sender()), checked);
}

void LoginWnd::enableInput(bool enable)
{
    ui_->loginCorpIdEdit->setEnabled(enable);
    ui_->loginAccountEdit->setEnabled(enable);
    ui_->loginPasswordEdit->setEnabled(enable);
    ui_->loginRememberChb->setEnabled(enable);
    ui_->loginAutoChb->setEnabled(enable);
    ui_->loginLoginBtn->setEnabled(enable);
}

void LoginWnd::showMessage(const QString &text)
{
    SimpleMessageBox box(this, text);
    box.setModal(true);
    box.exec();
}

void LoginWnd::onErr(int err, const QString &str)
{
    spdlog::debug("LoginWnd::onErr err:{} str:{}", err, str.toStdString());
    // An error may arrive while the window is hidden, so it is shown again before the inputs come
    // back.
    show();
    enableInput(true);
    // An err of 0 only returns the form to input, with no message.
    if (err != 0)
        showMessage(str);
}

void LoginWnd::onOk(const QString &uid)
{
    const std::string userId = uid.toStdString();
    // With "remember" checked, the whole form is saved under the uid. Unchecked, any record under
    // this uid is removed. Either way the inputs stay disabled here.
    if (ui_->loginRememberChb->isChecked()) {
        LoginRecord record;
        record.uid = userId;
        record.corpid = ui_->loginCorpIdEdit->text().trimmed().toStdString();
        record.account = ui_->loginAccountEdit->text().trimmed().toStdString();
        record.password = ui_->loginPasswordEdit->text().trimmed().toStdString();
        record.remember_password = 1;
        record.auto_login = ui_->loginAutoChb->isChecked() ? 1 : 0;
        record.last_login_time = 0;  // the store stamps the time
        LoginDataStore::instance().save(record);
    } else {
        LoginDataStore::instance().remove(userId);
    }
}

// Nothing is done on loginCancel; the inputs stay as they are.
void LoginWnd::onCancel() {}

void LoginWnd::onHide()
{
    hide();
}

// Releases the native windows of this widget and of its child widgets.
void LoginWnd::onDestroy()
{
    // The object itself stays until the entry point deletes it after the event loop.
    destroy(true, true);
}

void LoginWnd::onMainWndShow()
{
    // The account's saved state first: the main window shows it when it is built.
    DownloadManager::instance()->loadAllTask();
    VideoList::instance()->loadVideoLayout();
    LoopVideoManager::instance()->init();

    // Made without a parent, so hiding this window or destroying its native window does not take
    // the main window along. It is registered as the instance only after show().
    auto *wnd = new MainWnd(nullptr);
    wnd->show();
    MainWnd::setInstance(wnd);
}

void LoginWnd::onMFAWndShow()
{
    int result = 0;
    {
        // Scoped so the dialog is destroyed before the manager hears the outcome and before the
        // main window is built.
        MFAWnd dlg(nullptr);
        result = dlg.exec();
    }
    // Without success the half-signed session ends; the remembered login stays saved.
    LoginManager::instance()->onMFAEnded(result == 1);
    // 1 is QDialog::Accepted.
    if (result == 1) {
        onMainWndShow();
        return;
    }
    show();
    enableInput(true);
}

void LoginWnd::onMFABindWndShow()
{
    show();
    enableInput(true);
    // The window comes back for input first, then the notice runs modally over it.
    showMessage(QStringLiteral("请在web平台完成MFA绑定"));
}
