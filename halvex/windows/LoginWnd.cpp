#include "halvex/windows/LoginWnd.h"

#include "halvex/core/LoginDataStore.h"
#include "halvex/core/WindowHelpers.h"
#include "halvex/platform/LoginManager.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

LoginWnd::LoginWnd(QWidget *parent) : QWidget(parent)
{
    buildForm();
    setFramelessWindow(this, false, false, true);

    connect(minBtn_, &QPushButton::clicked, this, &LoginWnd::onMinBtnClicked);
    connect(closeBtn_, &QPushButton::clicked, this, &LoginWnd::onCloseBtnClicked);
    connect(loginBtn_, &QPushButton::clicked, this, &LoginWnd::onLoginBtnClicked);
    connect(corpIdEdit_, &QLineEdit::textChanged, this, &LoginWnd::onCorpIdEditChanged);

    // The manager works on "global.serial.queue": queued, so the slots run here.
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

LoginWnd::~LoginWnd() = default;

void LoginWnd::buildForm()
{
    setObjectName(QStringLiteral("LoginWnd"));
    setWindowTitle(QStringLiteral("登录"));
    resize(690, 480);
    setBaseSize(690, 480);

    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *root = new QWidget(this);
    root->setObjectName(QStringLiteral("loginRootLayout"));
    outer->addWidget(root);
    auto *rootLayout = new QVBoxLayout(root);
    rootLayout->setSpacing(0);
    rootLayout->setContentsMargins(0, 0, 0, 0);

    // Title area: logo in the middle, minimise and close on the right.
    auto *title = new QWidget(root);
    title->setObjectName(QStringLiteral("loginTitleLayout"));
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    title->setMinimumHeight(110);
    title->setBaseSize(690, 110);
    auto *titleLayout = new QHBoxLayout(title);
    titleLayout->setSpacing(0);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->addItem(new QSpacerItem(232, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    auto *logoBox = new QWidget(title);
    logoBox->setObjectName(QStringLiteral("loginLogoLayout"));
    logoBox->setLayoutDirection(Qt::RightToLeft);
    auto *logoLayout = new QVBoxLayout(logoBox);
    logoLayout->setSpacing(0);
    logoLayout->setContentsMargins(0, 22, 0, 0);
    logo_ = new QLabel(logoBox);
    logo_->setObjectName(QStringLiteral("loginLogoIco"));
    logo_->setAlignment(Qt::AlignCenter);
    logo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    logo_->setMinimumSize(238, 68);
    logoLayout->addWidget(logo_);
    titleLayout->addWidget(logoBox);
    titleLayout->addItem(new QSpacerItem(140, 20, QSizePolicy::Preferred, QSizePolicy::Minimum));

    auto *menu = new QWidget(title);
    menu->setObjectName(QStringLiteral("loginTitleMenu"));
    auto *menuLayout = new QGridLayout(menu);
    menuLayout->setHorizontalSpacing(28);
    menuLayout->setVerticalSpacing(0);
    menuLayout->setContentsMargins(0, 18, 24, 9);
    minBtn_ = new QPushButton(menu);
    minBtn_->setObjectName(QStringLiteral("loginMinBtn"));
    minBtn_->setMinimumSize(16, 16);
    minBtn_->setIconSize(QSize(16, 16));
    minBtn_->setFixedSize(16, 16);
    closeBtn_ = new QPushButton(menu);
    closeBtn_->setObjectName(QStringLiteral("loginCloseBtn"));
    closeBtn_->setMinimumSize(12, 12);
    closeBtn_->setIconSize(QSize(16, 16));
    closeBtn_->setFixedSize(12, 12);
    menuLayout->addWidget(minBtn_, 0, 1);
    menuLayout->addWidget(closeBtn_, 0, 2);
    menuLayout->addItem(new QSpacerItem(20, 80, QSizePolicy::Minimum, QSizePolicy::Expanding), 1, 2);
    titleLayout->addWidget(menu);
    rootLayout->addWidget(title);

    // Content area: the form, centred.
    auto *contentArea = new QWidget(root);
    contentArea->setObjectName(QStringLiteral("loginContentLayout"));
    auto *contentAreaLayout = new QHBoxLayout(contentArea);
    contentAreaLayout->setSpacing(0);
    contentAreaLayout->setContentsMargins(0, 0, 0, 0);
    contentAreaLayout->addItem(new QSpacerItem(184, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    auto *content = new QWidget(contentArea);
    content->setObjectName(QStringLiteral("loginContent"));
    auto *form = new QVBoxLayout(content);
    form->setSpacing(24);
    form->setContentsMargins(0, 30, 0, 34);

    auto makeEdit = [content](const char *name, const QString &placeholder) {
        auto *edit = new QLineEdit(content);
        edit->setObjectName(QLatin1String(name));
        edit->setPlaceholderText(placeholder);
        edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        edit->setContextMenuPolicy(Qt::NoContextMenu);
        edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        edit->setMinimumWidth(340);
        edit->setFixedHeight(46);
        return edit;
    };
    corpIdEdit_ = makeEdit("loginCorpIdEdit", QStringLiteral("企业号"));
    accountEdit_ = makeEdit("loginAccountEdit", QStringLiteral("账号"));
    passwordEdit_ = makeEdit("loginPasswordEdit", QStringLiteral("密码"));
    passwordEdit_->setEchoMode(QLineEdit::Password);
    form->addWidget(corpIdEdit_);
    form->addWidget(accountEdit_);
    form->addWidget(passwordEdit_);

    auto *checks = new QWidget(content);
    checks->setObjectName(QStringLiteral("loginCheckBoxLayout"));
    checks->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *checksLayout = new QHBoxLayout(checks);
    checksLayout->setSpacing(10);
    checksLayout->setContentsMargins(0, 0, 0, 0);
    rememberChb_ = new QCheckBox(QStringLiteral("记住密码"), checks);
    rememberChb_->setObjectName(QStringLiteral("loginRememberChb"));
    rememberChb_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    rememberChb_->setFixedHeight(16);
    autoChb_ = new QCheckBox(QStringLiteral("自动登录"), checks);
    autoChb_->setObjectName(QStringLiteral("loginAutoChb"));
    autoChb_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    autoChb_->setFixedHeight(16);
    checksLayout->addWidget(rememberChb_);
    checksLayout->addWidget(autoChb_);
    checksLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    form->addWidget(checks);

    loginBtn_ = new QPushButton(QStringLiteral("登录"), content);
    loginBtn_->setObjectName(QStringLiteral("loginLoginBtn"));
    loginBtn_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    loginBtn_->setMinimumWidth(340);
    loginBtn_->setFixedHeight(50);
    form->addWidget(loginBtn_);

    contentAreaLayout->addWidget(content);
    contentAreaLayout->addItem(new QSpacerItem(166, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    rootLayout->addWidget(contentArea);
}

void LoginWnd::initLoginData(const LoginRecord &record)
{
    if (!record.corpid.empty())
        corpIdEdit_->setText(QString::fromStdString(record.corpid));
    if (!record.account.empty())
        accountEdit_->setText(QString::fromStdString(record.account));
    if (!record.password.empty())
        passwordEdit_->setText(QString::fromStdString(record.password));
    rememberChb_->setChecked(record.remember_password != 0);
    autoChb_->setChecked(record.auto_login != 0);
}

void LoginWnd::autoLogin()
{
    LoginManager::instance()->login(corpIdEdit_->text().trimmed(), accountEdit_->text().trimmed(),
                                    passwordEdit_->text().trimmed());
}

void LoginWnd::keyPressEvent(QKeyEvent *event)
{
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
    const QString corpId = corpIdEdit_->text().trimmed();
    if (corpId.isEmpty()) {
        corpIdEdit_->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QString account = accountEdit_->text().trimmed();
    if (account.isEmpty()) {
        accountEdit_->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QString password = passwordEdit_->text().trimmed();
    if (password.isEmpty()) {
        passwordEdit_->setFocus(Qt::OtherFocusReason);
        return;
    }
    enableInput(false);
    LoginManager::instance()->login(corpId, account, password);
}

void LoginWnd::onCorpIdEditChanged(const QString &text)
{
    if (!text.isEmpty() && corpIdEdit_->isVisible())
        corpIdEdit_->setFocus(Qt::OtherFocusReason);
}

void LoginWnd::enableInput(bool enable)
{
    corpIdEdit_->setEnabled(enable);
    accountEdit_->setEnabled(enable);
    passwordEdit_->setEnabled(enable);
    rememberChb_->setEnabled(enable);
    autoChb_->setEnabled(enable);
    loginBtn_->setEnabled(enable);
}

void LoginWnd::showNotice(const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::NoIcon, windowTitle(), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(true);
    box->show();
}

void LoginWnd::onErr(int err, const QString &str)
{
    spdlog::debug("LoginWnd::onErr err:{} str:{}", err, str.toStdString());
    show();
    enableInput(true);
    if (err != 0)
        showNotice(str);
}

void LoginWnd::onOk(const QString &uid)
{
    const std::string userId = uid.toStdString();
    if (rememberChb_->isChecked()) {
        LoginRecord record;
        record.uid = userId;
        record.corpid = corpIdEdit_->text().trimmed().toStdString();
        record.account = accountEdit_->text().trimmed().toStdString();
        record.password = passwordEdit_->text().trimmed().toStdString();
        record.remember_password = 1;
        record.auto_login = autoChb_->isChecked() ? 1 : 0;
        LoginDataStore::instance().save(record);
    } else {
        LoginDataStore::instance().remove(userId);
    }
}

void LoginWnd::onCancel() {}

void LoginWnd::onHide()
{
    hide();
}

void LoginWnd::onDestroy()
{
    // The object itself stays until main deletes it after the event loop.
    destroy(true, true);
}

void LoginWnd::onMainWndShow()
{
    spdlog::info("Login passed; the main window is not part of this build");
}

void LoginWnd::onMFAWndShow()
{
    spdlog::info("Login needs an MFA check; the MFA dialog is not part of this build");
}

void LoginWnd::onMFABindWndShow()
{
    show();
    enableInput(true);
    showNotice(QStringLiteral("请在web平台完成MFA绑定"));
}
