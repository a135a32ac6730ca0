// The MFA dialog against the platform simulator, after a real "NEED" sign-in: tabs per
// method, labels and remember boxes, the shared resend countdown, code checks accepted,
// refused and unanswered (with the GUI thread free meanwhile), and the code validator.
#include "tests/platform/SignInSupport.h"
#include "tests/windows/LoginTestSupport.h"

#include "halvex/platform/MFAManager.h"
#include "halvex/windows/MFAWnd.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QValidator>

#include <memory>

using namespace signin;
using namespace logintest;
using sim::FaultKind;

namespace {

// The phone and e-mail code-check endpoint, used by several tests to count requests, read their
// bodies and inject faults.
const char kCaptchaCheckPath[] = "/webapp/users/mfa_config/captcha_check";

// Builds an extra fixture account. Its password matches the one open() signs in with, and its MFA
// status NEED makes the sign-in stop at jumpMFA() with the given methods.
QJsonObject account(const char *name, const char *userId, const QJsonArray &methods)
{
    return QJsonObject{{QStringLiteral("account"), QLatin1String(name)},
                       {QStringLiteral("password"), QStringLiteral("Mfa@12345")},
                       {QStringLiteral("userId"), QLatin1String(userId)},
                       {QStringLiteral("name"), QLatin1String(name)},
                       {QStringLiteral("navigationStatus"), QStringLiteral("OLD")},
                       {QStringLiteral("authorities"), QJsonArray{QStringLiteral("real_time_video")}},
                       {QStringLiteral("mfa"), QJsonObject{{QStringLiteral("status"), QStringLiteral("NEED")},
                                                           {QStringLiteral("methods"), methods}}}};
}

// Method entries for the added accounts, each with a type, an id, a masked target and a code
// field.
const QJsonObject kPhone{{QStringLiteral("type"), QStringLiteral("MOBILE")},
                         {QStringLiteral("id"), QStringLiteral("m-sms")},
                         {QStringLiteral("mobile"), QStringLiteral("139****0009")},
                         {QStringLiteral("code"), QStringLiteral("111111")}};
const QJsonObject kMail{{QStringLiteral("type"), QStringLiteral("EMAIL")},
                        {QStringLiteral("id"), QStringLiteral("m-mail")},
                        {QStringLiteral("email"), QStringLiteral("p**@demo.example")},
                        {QStringLiteral("code"), QStringLiteral("222222")}};

// Each test calls open(), which signs in through the simulator and creates the dialog. TearDown
// destroys the dialog before the base fixture stops the server, and it resets the manager's
// timeout because tests shorten it on a shared singleton.
class MFAWndTest : public SignInTest
{
protected:
    // Two more accounts of "demo": a phone only, and phone and e-mail.
    void adjustFixture(QJsonObject &root) override
    {
        // QJsonArray and QJsonObject hand out copies, so each level is edited and then written
        // back: the account list into "demo", "demo" into the enterprises, and the enterprises
        // into the root.
        QJsonArray enterprises = root.value(QStringLiteral("enterprises")).toArray();
        QJsonObject demo = enterprises.at(0).toObject();
        QJsonArray accounts = demo.value(QStringLiteral("accounts")).toArray();
        accounts.append(account("phone", "u-2001", QJsonArray{kPhone}));
        accounts.append(account("mailphone", "u-2002", QJsonArray{kMail, kPhone}));
        demo.insert(QStringLiteral("accounts"), accounts);
        adjustEnterprise(demo);
        enterprises.replace(0, demo);
        root.insert(QStringLiteral("enterprises"), enterprises);
    }
    // A hook that lets subclasses change the demo enterprise before it is written back; the
    // default leaves it unchanged.
    virtual void adjustEnterprise(QJsonObject &) {}

    void TearDown() override
    {
        dlg_.reset();
        MFAManager::instance()->setRequestTimeoutSec(MFAManager::kRequestTimeoutSec);
        SignInTest::TearDown();
    }

    // Signs in as `who` through a login manager of the test's own, then opens the dialog.
    void open(const char *who)
    {
        // The third recorded step must be jumpMFA(). QStringList::value returns an empty string
        // when fewer steps were recorded, so a short sign-in fails the assertion instead of
        // reading out of range.
        const QStringList got = loginAndWait(manager_, QLatin1String(who), QStringLiteral("Mfa@12345"), 3);
        ASSERT_EQ(got.value(2), QStringLiteral("jumpMFA()")) << got.join(' ').toStdString();
        // Drops the sign-in traffic, so request assertions see only what the dialog sends.
        server_->clearRequests();
        dlg_ = std::make_unique<MFAWnd>(nullptr);
        dlg_->show();
        // The test drives the countdown; the dialog's own timer must never fire.
        timer()->setInterval(3600 * 1000);
    }

    // A missing child is reported as a failure naming the object, but the null pointer is still
    // returned.
    template <typename T>
    T *child(const char *name) const
    {
        T *found = dlg_->findChild<T *>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QTabWidget *tabs() const { return child<QTabWidget>("mfaTabWidget"); }
    QLabel *errorLabel() const { return child<QLabel>("mfaErrorLabel"); }
    QPushButton *confirm() const { return child<QPushButton>("mfaConfirmBtn"); }
    QTimer *timer() const { return child<QTimer>("mfaCountdownTimer"); }
    // Calls the countdown slot by name, exactly as the timer's timeout would, so tests step the
    // countdown one second at a time.
    void tick(int times = 1)
    {
        for (int i = 0; i < times; ++i)
            QMetaObject::invokeMethod(dlg_.get(), "onCountdownTimer");
    }
    void showTab(const char *page) { tabs()->setCurrentWidget(child<QWidget>(page)); }

    // Submits `code` on the current tab and waits until the check has ended.
    void submit(const char *edit, const QString &code)
    {
        // The confirm button is disabled while a check runs, so waiting until it is enabled again
        // means the answer has been handled.
        child<QLineEdit>(edit)->setText(code);
        confirm()->click();
        ASSERT_TRUE(waitUntil([&] { return confirm()->isEnabled(); }));
    }

    // A login manager owned by the test, so the sign-in does not go through any shared manager.
    LoginManager manager_;
    std::unique_ptr<MFAWnd> dlg_;
};

TEST_F(MFAWndTest, TabsFollowTheMethodsAndTheFirstShownIsCurrent)
{
    struct Case {
        const char *who;
        bool totp, phone, mail;
        const char *current;
    } const cases[] = {
        {"mfa", true, true, true, "mfaTotpTab"},
        {"phone", false, true, false, "mfaPhoneTab"},
        {"mailphone", false, true, true, "mfaPhoneTab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        open(c.who);
        // An ASSERT inside open() only returns from open(), so the fatal failure is checked here.
        ASSERT_FALSE(HasFatalFailure());
        QTabWidget *t = tabs();
        EXPECT_EQ(t->isTabVisible(t->indexOf(child<QWidget>("mfaTotpTab"))), c.totp);
        EXPECT_EQ(t->isTabVisible(t->indexOf(child<QWidget>("mfaPhoneTab"))), c.phone);
        EXPECT_EQ(t->isTabVisible(t->indexOf(child<QWidget>("mfaEmailTab"))), c.mail);
        EXPECT_EQ(t->currentWidget()->objectName(), QLatin1String(c.current));
        EXPECT_EQ(child<QLabel>("mfaTitleLabel")->text(),
                  QStringLiteral("确保账号 %1 是您本人操作，请任意选择一种方式验证").arg(QLatin1String(c.who)));
        EXPECT_FALSE(errorLabel()->isVisible());
        // Closes this dialog so the next case opens a fresh one for another account.
        dlg_.reset();
    }
}

TEST_F(MFAWndTest, LabelsAndRememberBoxesOfEachMethod)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    // These texts come from the fixture's own "mfa" account of the demo enterprise.
    EXPECT_EQ(child<QLabel>("mfaTotpAccountLabel")->text(), QStringLiteral("用户名：安全员"));
    EXPECT_EQ(child<QLabel>("mfaPhoneAccountLabel")->text(), QStringLiteral("手机号：138****0002"));
    EXPECT_EQ(child<QLabel>("mfaEmailAccountLabel")->text(), QStringLiteral("邮箱：m**@demo.example"));
    // The demo enterprise allows 30 days without verification.
    for (const char *name : {"mfaTotpRememberCheckBox", "mfaPhoneRememberCheckBox", "mfaEmailRememberCheckBox"}) {
        EXPECT_FALSE(child<QCheckBox>(name)->isHidden()) << name;
        EXPECT_EQ(child<QCheckBox>(name)->text(), QStringLiteral("30天免验证登录"));
    }
    // The form keeps its odd top-bar limits; Qt lays it out at the minimum.
    auto *top = child<QWidget>("mfaTopLayout");
    EXPECT_EQ(top->minimumHeight(), 70);
    EXPECT_EQ(top->maximumHeight(), 50);
    EXPECT_EQ(top->height(), 70);

    // For looking at it: HALVEX_SHOT_DIR=DIR writes the dialog on each tab.
    const QString shots = qEnvironmentVariable("HALVEX_SHOT_DIR");
    // Screenshots are taken only when the variable is set. The send click starts the countdown and
    // the error label is filled in, so the grabs also show those states.
    if (!shots.isEmpty()) {
        child<QPushButton>("mfaPhoneSendCodeBtn")->click();
        errorLabel()->setText(QStringLiteral("验证码错误"));
        errorLabel()->show();
        for (const char *page : {"mfaTotpTab", "mfaPhoneTab", "mfaEmailTab"}) {
            showTab(page);
            QApplication::processEvents();
            EXPECT_TRUE(dlg_->grab().save(shots + QStringLiteral("/mfa_%1.png").arg(QLatin1String(page))));
        }
    }
}

TEST_F(MFAWndTest, EmptyCodeIsRefusedWithoutARequest)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    // Clicks confirm on the default tab with an empty field.
    confirm()->click();
    EXPECT_TRUE(errorLabel()->isVisible());
    EXPECT_EQ(errorLabel()->text(), QStringLiteral("验证码不能为空"));
    EXPECT_TRUE(confirm()->isEnabled());
    // Running the global queue dry first means any request the click had queued would already have
    // reached the server.
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(MFAWndTest, RefusedCodeShowsThePlatformsTextThenTheRightCodeAccepts)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    showTab("mfaPhoneTab");
    // The simulator refuses 000000 and accepts 123456, so the same tab shows the refusal first and
    // then closes with result 1.
    submit("mfaPhoneLineEdit", QStringLiteral("000000"));
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_TRUE(errorLabel()->isVisible());
    EXPECT_EQ(errorLabel()->text(), QStringLiteral("验证码错误"));

    submit("mfaPhoneLineEdit", QStringLiteral("123456"));
    EXPECT_FALSE(dlg_->isVisible());
    EXPECT_EQ(dlg_->result(), 1);
    const auto checks = requestsTo("POST", kCaptchaCheckPath);
    ASSERT_EQ(checks.size(), 2u);
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(checks[1].body)).object();
    EXPECT_EQ(body.value(QStringLiteral("code")).toString(), QStringLiteral("123456"));
    EXPECT_EQ(body.value(QStringLiteral("type")).toString(), QStringLiteral("MOBILE"));
    // The default of true makes a missing field fail just as a true value would; the flag must be
    // present and false, since the remember box was left unticked.
    EXPECT_FALSE(body.value(QStringLiteral("mfaValidDays")).toBool(true));
}

TEST_F(MFAWndTest, AuthenticatorCodeAcceptsThroughExec)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    // exec() shows the dialog modally itself, so it is hidden first. The single shot runs inside
    // exec's loop and types the authenticator code the server currently expects.
    dlg_->hide();
    child<QCheckBox>("mfaTotpRememberCheckBox")->setChecked(true);
    QTimer::singleShot(0, dlg_.get(), [this] {
        child<QLineEdit>("mfaTotpLineEdit")->setText(QString::fromStdString(server_->currentTotp("demo", "mfa")));
        confirm()->click();
    });
    QTimer guard;
    guard.setSingleShot(true);
    // If the check never ends, the guard ends exec with -1 after kWaitMs, so the test fails
    // instead of hanging.
    QObject::connect(&guard, &QTimer::timeout, dlg_.get(), [this] { dlg_->done(-1); });
    guard.start(kWaitMs);
    EXPECT_EQ(dlg_->exec(), 1);
    const auto checks = requestsTo("POST", "/webapp/users/mfa_config/totp_auth_check");
    ASSERT_EQ(checks.size(), 1u);
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(checks[0].body)).object();
    // The ticked remember box must arrive as true; the default of false makes a missing field
    // fail.
    EXPECT_TRUE(body.value(QStringLiteral("mfaValidDays")).toBool(false));
}

TEST_F(MFAWndTest, ReturnDoesNotSubmitAndEscapeRejects)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    QLineEdit *code = child<QLineEdit>("mfaTotpLineEdit");
    code->setText(QStringLiteral("123456"));
    QTest::keyClick(code, Qt::Key_Return);
    QTest::keyClick(code, Qt::Key_Enter);
    // If Return or Enter had submitted the code, the request would be on the server once the queue
    // ran dry.
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(dlg_->isVisible());
    QTest::keyClick(code, Qt::Key_Escape);
    EXPECT_FALSE(dlg_->isVisible());
    // Escape rejects, and a rejected QDialog's result is 0.
    EXPECT_EQ(dlg_->result(), 0);
}

// No answer: the check runs off the GUI thread (a timer keeps ticking while the platform
// holds the request), the button is disabled meanwhile, and the end says so.
TEST_F(MFAWndTest, UnansweredCheckKeepsTheGuiResponsiveAndSaysSo)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    // A 2 s timeout together with the NoAnswer fault means the server holds the request until the
    // client gives up.
    MFAManager::instance()->setRequestTimeoutSec(2);
    fault("POST", kCaptchaCheckPath, FaultKind::NoAnswer);
    showTab("mfaPhoneTab");
    child<QLineEdit>("mfaPhoneLineEdit")->setText(QStringLiteral("123456"));

    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    // The probe ticks every 10 ms only while the GUI thread is running its event loop.
    probe.start(10);
    confirm()->click();
    EXPECT_FALSE(confirm()->isEnabled());
    confirm()->click();  // ignored while the check runs
    ASSERT_TRUE(waitUntil([&] { return !requestsTo("POST", kCaptchaCheckPath).empty(); }));
    // A snapshot taken once the held request has reached the server.
    const int ticksWhenHeld = ticks;
    EXPECT_FALSE(errorLabel()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return errorLabel()->isVisible(); }));
    EXPECT_GE(ticks - ticksWhenHeld, 5);  // the GUI thread ran while the request was held
    EXPECT_EQ(errorLabel()->text(), QStringLiteral("请检查网络连接是否正常"));
    EXPECT_TRUE(confirm()->isEnabled());
    EXPECT_TRUE(dlg_->isVisible());
    // Only one request was sent, even though confirm was clicked twice.
    EXPECT_EQ(requestsTo("POST", kCaptchaCheckPath).size(), 1u);
}

// The answer of a check whose dialog was closed meanwhile goes nowhere.
TEST_F(MFAWndTest, CheckEndingAfterTheDialogIsGoneIsDropped)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    MFAManager::instance()->setRequestTimeoutSec(1);
    fault("POST", kCaptchaCheckPath, FaultKind::NoAnswer);
    showTab("mfaPhoneTab");
    child<QLineEdit>("mfaPhoneLineEdit")->setText(QStringLiteral("123456"));
    confirm()->click();
    ASSERT_TRUE(waitUntil([&] { return !requestsTo("POST", kCaptchaCheckPath).empty(); }));
    // The dialog is destroyed while its request is still held. Draining the queue waits for the 1
    // s timeout, and processEvents then delivers whatever the finished check posts back; the test
    // passes if nothing reaches the destroyed dialog.
    dlg_.reset();
    ASSERT_TRUE(drainGlobalQueue());
    QCoreApplication::processEvents();
}

// One countdown serves both send buttons. After the first tick 60 becomes 59, and 57 more ticks
// leave 60 − 1 − 57 = 2.
TEST_F(MFAWndTest, SendButtonsShareOneSixtySecondLock)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    auto *phone = child<QPushButton>("mfaPhoneSendCodeBtn");
    auto *mail = child<QPushButton>("mfaEmailSendCodeBtn");
    showTab("mfaPhoneTab");
    phone->click();
    EXPECT_FALSE(phone->isEnabled());
    EXPECT_EQ(phone->text(), QStringLiteral("60s 后重新获取"));
    EXPECT_TRUE(timer()->isActive());
    tick();
    EXPECT_EQ(phone->text(), QStringLiteral("59s 后重新获取"));
    tick(57);
    EXPECT_EQ(phone->text(), QStringLiteral("2s 后重新获取"));

    // The e-mail button takes the lock over: the phone button is free again at once.
    showTab("mfaEmailTab");
    mail->click();
    EXPECT_TRUE(phone->isEnabled());
    EXPECT_EQ(phone->text(), QStringLiteral("获取验证码"));
    EXPECT_FALSE(mail->isEnabled());
    EXPECT_EQ(mail->text(), QStringLiteral("60s 后重新获取"));
    // The new lock starts again at 60: 59 ticks show 1s, and one more frees the button and stops
    // the shared timer.
    tick(59);
    EXPECT_EQ(mail->text(), QStringLiteral("1s 后重新获取"));
    EXPECT_FALSE(mail->isEnabled());
    tick();
    EXPECT_TRUE(mail->isEnabled());
    EXPECT_EQ(mail->text(), QStringLiteral("获取验证码"));
    EXPECT_FALSE(timer()->isActive());

    // Both requests went out from the queue, one per click, naming their method.
    ASSERT_TRUE(drainGlobalQueue());
    const auto sent = requestsTo("POST", "/webapp/users/mfa_config/captcha");
    ASSERT_EQ(sent.size(), 2u);
    // The bodies arrive in click order: phone first, then e-mail.
    EXPECT_NE(sent[0].body.find("MOBILE"), std::string::npos);
    EXPECT_NE(sent[1].body.find("EMAIL"), std::string::npos);
}

// A code request the platform does not answer does not hold up the GUI thread.
TEST_F(MFAWndTest, UnansweredCodeRequestDoesNotBlock)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    MFAManager::instance()->setRequestTimeoutSec(1);
    fault("POST", "/webapp/users/mfa_config/captcha", FaultKind::NoAnswer);
    showTab("mfaPhoneTab");
    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(10);
    child<QPushButton>("mfaPhoneSendCodeBtn")->click();
    // The countdown starts at the click, before any answer, so the held request does not delay the
    // button.
    EXPECT_EQ(child<QPushButton>("mfaPhoneSendCodeBtn")->text(), QStringLiteral("60s 后重新获取"));
    EXPECT_FALSE(child<QPushButton>("mfaPhoneSendCodeBtn")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !requestsTo("POST", "/webapp/users/mfa_config/captcha").empty(); }));
    const int ticksWhenHeld = ticks;
    // The queue is busy until the request times out; the GUI thread runs all the while.
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_GE(ticks - ticksWhenHeld, 5);
}

TEST_F(MFAWndTest, CodeFieldsTakeAtMostSixDigits)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *text;
        bool acceptable;
    } const cases[] = {
        {"123456", true}, {"000001", true}, {"", true},       {"12", true},
        {"+12345", false}, {"-12345", false}, {"12,345", false}, {"12 345", false},
        {"abc", false},   {"12a", false},    {"1234567", false}, {"１２３", false},
    };
    for (const char *name : {"mfaTotpLineEdit", "mfaPhoneLineEdit", "mfaEmailLineEdit"}) {
        QLineEdit *edit = child<QLineEdit>(name);
        ASSERT_NE(edit->validator(), nullptr);
        EXPECT_EQ(edit->maxLength(), 6);
        EXPECT_EQ(edit->contextMenuPolicy(), Qt::NoContextMenu);
        for (const Case &c : cases) {
            // validate() takes the text by non-const reference, so each case is copied into a
            // local string first.
            QString text = QString::fromUtf8(c.text);
            int pos = 0;
            EXPECT_EQ(edit->validator()->validate(text, pos) == QValidator::Acceptable, c.acceptable)
                << name << " " << c.text;
        }
        // Typing: only the digits stay.
        edit->clear();
        // Each typed key goes through the validator, so only the six digits of "+1a2,3 4b5-6"
        // remain.
        QTest::keyClicks(edit, QStringLiteral("+1a2,3 4b5-6"));
        EXPECT_EQ(edit->text(), QStringLiteral("123456")) << name;
    }
}

// Runs every MFAWndTest test with the demo enterprise's mfa settings replaced by ones that turn
// off the 30-day permission.
class MFAWndNoValidDaysTest : public MFAWndTest
{
protected:
    void adjustEnterprise(QJsonObject &demo) override
    {
        demo.insert(QStringLiteral("mfa"), QJsonObject{{QStringLiteral("mfaEnable"), true},
                                                       {QStringLiteral("mfaValidDays"), false}});
    }
};

// Without the enterprise's 30-day permission no remember box shows, and a check is sent
// with the flag off even when the hidden box was ticked.
TEST_F(MFAWndNoValidDaysTest, NoRememberBoxAndTheFlagStaysOff)
{
    open("mfa");
    ASSERT_FALSE(HasFatalFailure());
    for (const char *name : {"mfaTotpRememberCheckBox", "mfaPhoneRememberCheckBox", "mfaEmailRememberCheckBox"})
        EXPECT_TRUE(child<QCheckBox>(name)->isHidden()) << name;
    // The hidden box is ticked anyway, to show that the flag ignores it when the enterprise
    // forbids remembering.
    child<QCheckBox>("mfaPhoneRememberCheckBox")->setChecked(true);
    showTab("mfaPhoneTab");
    submit("mfaPhoneLineEdit", QStringLiteral("123456"));
    EXPECT_EQ(dlg_->result(), 1);
    const auto checks = requestsTo("POST", kCaptchaCheckPath);
    ASSERT_EQ(checks.size(), 1u);
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(checks[0].body)).object();
    EXPECT_FALSE(body.value(QStringLiteral("mfaValidDays")).toBool(true));
}

} // namespace
