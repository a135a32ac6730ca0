/*
 * Runs the second-factor dialog: the constructor shows one tab per method MFAManager reports and
 * fills in its account line, the two send buttons share one countdown timer, and confirm posts the
 * code check to the global queue. The task pushes its outcome onto a mutex-guarded deque and posts
 * a data-free call to the GUI thread, which drains the deque and hands each outcome to its dialog
 * through a QPointer, so a dialog closed meanwhile is skipped. checking_ blocks a second confirm
 * until onCheckDone clears it.
 */
#include "halvex/windows/MFAWnd.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/GuiThreadCall.h"
#include "halvex/platform/MFAManager.h"
#include "halvex/platform/User.h"

#include "ui_MFAWnd.h"

#include <QPointer>
#include <QRegularExpressionValidator>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>

namespace {
// Finished code checks on their way from "global.serial.queue" to the GUI thread.
struct CheckResult {
    // Cleared by Qt when the dialog is destroyed; read only on the GUI thread.
    QPointer<MFAWnd> dialog;
    // Stays false when the completion never ran; accepted and error mean nothing then.
    bool answered;
    bool accepted;
    QString error;
};
std::mutex g_checkMutex;
// Several checks may queue results before one drain runs.
std::deque<CheckResult> g_checkResults;  // guarded by g_checkMutex
}  // namespace

const char MFAWnd::kEmptyCodeText[] = "验证码不能为空";
const char MFAWnd::kNoAnswerText[] = "请检查网络连接是否正常";

// The timer is parented to the dialog, so Qt deletes it; the destructor only stops it.
MFAWnd::MFAWnd(QWidget *parent) : DialogBase(parent), ui_(new Ui::MFAWnd), countdownTimer_(new QTimer(this))
{
    countdownTimer_->setObjectName(QStringLiteral("mfaCountdownTimer"));
    ui_->setupUi(this);

    ui_->mfaTitleLabel->setText(QStringLiteral("确保账号 %1 是您本人操作，请任意选择一种方式验证")
                                    .arg(User::instance()->info().account));
    ui_->mfaErrorLabel->hide();

    connect(ui_->mfaCloseBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui_->mfaConfirmBtn, &QPushButton::clicked, this, &MFAWnd::onConfirmBtnClicked);
    connect(ui_->mfaPhoneSendCodeBtn, &QPushButton::clicked, this, &MFAWnd::onPhoneSendCodeBtnClicked);
    connect(ui_->mfaEmailSendCodeBtn, &QPushButton::clicked, this, &MFAWnd::onEmailSendCodeBtnClicked);
    connect(countdownTimer_, &QTimer::timeout, this, &MFAWnd::onCountdownTimer);
    countdownTimer_->setInterval(1000);

    // One tab per configured method; the dialog opens on the first one shown.
    MFAManager *mfa = MFAManager::instance();
    QTabWidget *tabs = ui_->mfaTabWidget;
    const struct {
        int type;
        QWidget *page;
    } methods[] = {{TOTP, ui_->mfaTotpTab}, {MOBILE, ui_->mfaPhoneTab}, {EMAIL, ui_->mfaEmailTab}};
    // Stays -1 when no method is configured; the current tab is then left as the form has it.
    int first = -1;
    for (const auto &m : methods) {
        const int index = tabs->indexOf(m.page);
        const bool shown = mfa->hasType(m.type);
        tabs->setTabVisible(index, shown);
        if (shown && first < 0)
            first = index;
    }
    if (first >= 0)
        tabs->setCurrentIndex(first);

    // Any nonzero value from mfaValidDays shows the remember boxes.
    const bool validDays = mfa->mfaValidDays();
    if (mfa->hasType(TOTP)) {
        ui_->mfaTotpAccountLabel->setText(QStringLiteral("用户名：") + User::instance()->info().name);
        ui_->mfaTotpRememberCheckBox->setVisible(validDays);
    }
    if (mfa->hasType(MOBILE)) {
        ui_->mfaPhoneAccountLabel->setText(QStringLiteral("手机号：") +
                                           QString::fromStdString(mfa->info(MOBILE).mobile));
        ui_->mfaPhoneRememberCheckBox->setVisible(validDays);
    }
    if (mfa->hasType(EMAIL)) {
        ui_->mfaEmailAccountLabel->setText(QStringLiteral("邮箱：") + QString::fromStdString(mfa->info(EMAIL).email));
        ui_->mfaEmailRememberCheckBox->setVisible(validDays);
    }

    // Digits only: QIntValidator would take a sign and group separators ("+12345",
    // "12,345"), which the platform refuses as a code.
    auto *digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), this);
    // The pattern accepts zero to six digits, so an empty or partly typed code still edits.
    for (QLineEdit *edit : {ui_->mfaTotpLineEdit, ui_->mfaPhoneLineEdit, ui_->mfaEmailLineEdit}) {
        edit->setMaxLength(6);
        edit->setValidator(digits);
    }
}

MFAWnd::~MFAWnd()
{
    countdownTimer_->stop();
    delete ui_;
}

void MFAWnd::onConfirmBtnClicked()
{
    // A confirm while a check is pending does nothing.
    if (checking_)
        return;
    QWidget *page = ui_->mfaTabWidget->currentWidget();
    QString code;
    QCheckBox *remember = nullptr;
    // If the current page matches no tab, code stays empty and the empty-code error is shown.
    MFAType type = TOTP;
    if (page == ui_->mfaTotpTab) {
        code = ui_->mfaTotpLineEdit->text();
        remember = ui_->mfaTotpRememberCheckBox;
        type = TOTP;
    } else if (page == ui_->mfaPhoneTab) {
        code = ui_->mfaPhoneLineEdit->text();
        remember = ui_->mfaPhoneRememberCheckBox;
        type = MOBILE;
    } else if (page == ui_->mfaEmailTab) {
        code = ui_->mfaEmailLineEdit->text();
        remember = ui_->mfaEmailRememberCheckBox;
        type = EMAIL;
    }
    // Only emptiness is checked here; a code shorter than six digits is still sent.
    if (code.isEmpty()) {
        showError(QString::fromUtf8(kEmptyCodeText));
        return;
    }
    // A hidden box (the enterprise does not allow 30 days) counts as unchecked.
    const bool keep = remember && !remember->isHidden() && remember->isChecked();

    checking_ = true;
    ui_->mfaConfirmBtn->setEnabled(false);
    const QPointer<MFAWnd> self(this);
    // Converted on the GUI thread so the task carries plain bytes, not a QString.
    const std::string utf8 = code.toUtf8().toStdString();
    postGlobalTask([self, type, utf8, keep] {
        bool answered = false;
        bool accepted = false;
        QString error;
        // The completion writes into these locals by reference, so only a call made before
        // checkCode returns is seen.
        MFAManager::instance()->checkCode(type, utf8, keep, [&](bool ok, const QString &text) {
            answered = true;
            accepted = ok;
            error = text;
        });
        {
            std::lock_guard<std::mutex> lock(g_checkMutex);
            // Pushed whether or not an answer came, so the dialog always leaves the checking
            // state.
            g_checkResults.push_back(CheckResult{self, answered, accepted, error});
        }
        // The call carries no data: what it delivers crosses under g_checkMutex, which
        // orders it for the thread checker as well.
        postToGuiThread([] { MFAWnd::deliverCheckResults(); });
    });
}

void MFAWnd::deliverCheckResults()
{
    std::deque<CheckResult> results;
    {
        std::lock_guard<std::mutex> lock(g_checkMutex);
        // Swapping empties the shared deque under the lock; the dialogs are then called with the
        // lock released.
        results.swap(g_checkResults);
    }
    for (const CheckResult &r : results)
        if (r.dialog)  // a dialog closed meanwhile gets nothing
            r.dialog->onCheckDone(r.answered, r.accepted, r.error);
}

void MFAWnd::onCheckDone(bool answered, bool accepted, const QString &error)
{
    // Cleared before any branch, so every outcome re-enables confirm.
    checking_ = false;
    ui_->mfaConfirmBtn->setEnabled(true);
    if (!answered) {
        spdlog::warn("MFA: the code check got no answer");
        showError(QString::fromUtf8(kNoAnswerText));
        return;
    }
    if (accepted) {
        accept();
        return;
    }
    // The platform's text is shown as it comes, even if it is empty.
    showError(error);
}

void MFAWnd::onPhoneSendCodeBtnClicked()
{
    // The lock starts before the request is posted, whatever the request's outcome.
    startCountdown(ui_->mfaPhoneSendCodeBtn, QStringLiteral("获取验证码"));
    postGlobalTask([] { MFAManager::instance()->sendMobileCode(); });
}

void MFAWnd::onEmailSendCodeBtnClicked()
{
    startCountdown(ui_->mfaEmailSendCodeBtn, QStringLiteral("获取验证码"));
    postGlobalTask([] { MFAManager::instance()->sendEmailCode(); });
}

void MFAWnd::startCountdown(QPushButton *button, const QString &text)
{
    // Switching buttons mid-count: if phone was locked with 30 s left and e-mail is clicked, phone
    // gets its text back and is enabled, and e-mail starts a fresh 60 s.
    if (countdownTimer_->isActive() && countingBtn_) {
        countingBtn_->setEnabled(true);
        countingBtn_->setText(countingText_);
    }
    countingBtn_ = button;
    countingText_ = text;
    button->setEnabled(false);
    button->setText(QStringLiteral("%1s 后重新获取").arg(kCountdownSec));
    secondsLeft_ = kCountdownSec;
    countdownTimer_->start();
}

void MFAWnd::onCountdownTimer()
{
    // Starting from 60, the first tick after a second shows 59; the sixtieth tick reaches 0, stops
    // the timer and gives the button back.
    --secondsLeft_;
    if (secondsLeft_ < 1) {
        countdownTimer_->stop();
        if (countingBtn_) {
            countingBtn_->setEnabled(true);
            countingBtn_->setText(countingText_);
        }
        countingBtn_ = nullptr;
        return;
    }
    if (countingBtn_)
        countingBtn_->setText(QStringLiteral("%1s 后重新获取").arg(secondsLeft_));
}

void MFAWnd::showError(const QString &text)
{
    // The label keeps the text until the next error replaces it.
    ui_->mfaErrorLabel->setText(text);
    ui_->mfaErrorLabel->show();
}
