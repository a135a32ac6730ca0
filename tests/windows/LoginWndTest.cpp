// The login window against the platform simulator, driven through its real widgets: empty
// fields, the platform's refusal in a message box, remembering the login, the MFA binding
// notice, the keys, the password eye, and the MFA dialog's two ends (main window, or the
// window again with the half-signed session ended).
#include "tests/platform/SignInSupport.h"
#include "tests/windows/LoginTestSupport.h"

#include "halvex/core/LoginDataStore.h"
#include "halvex/widgets/FormHelpers.h"
#include "halvex/windows/LoginWnd.h"
#include "halvex/windows/MFAWnd.h"
#include "halvex/windows/MainWnd.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace signin;
using namespace logintest;

namespace {

const char kTokenPath[] = "/webapp/client/pc/oauth/token";

// Each test gets a fresh, shown login window, and events() lists the login manager's signals from
// the first click on.
class LoginWndTest : public SignInTest
{
protected:
    void SetUp() override
    {
        SignInTest::SetUp();
        // If the base set-up failed fatally, stop before building the window; TearDown still runs,
        // and resetting an empty unique_ptr does nothing.
        if (HasFatalFailure())
            return;
        // The manager is handed to record before the window exists, so no signal it sends for a
        // click is missed.
        record(*LoginManager::instance());
        window_ = std::make_unique<LoginWnd>();
        window_->resize(690, 480);
        window_->show();
    }

    void TearDown() override
    {
        // The login window goes first, then any main window the accepted-MFA test opened, then the
        // base fixture.
        window_.reset();
        MainWnd::destroyInstance();
        SignInTest::TearDown();
    }

    // These lookups go by object name and return null if a name changes; the tests dereference
    // them without checking.
    QLineEdit *edit(const char *name) const { return window_->findChild<QLineEdit *>(QLatin1String(name)); }
    QCheckBox *box(const char *name) const { return window_->findChild<QCheckBox *>(QLatin1String(name)); }
    QPushButton *loginBtn() const { return window_->findChild<QPushButton *>(QStringLiteral("loginLoginBtn")); }

    // All three fields are set directly, with no key events, and each call replaces what the
    // previous case left.
    void fill(const QString &corp, const QString &account, const QString &password)
    {
        edit("loginCorpIdEdit")->setText(corp);
        edit("loginAccountEdit")->setText(account);
        edit("loginPasswordEdit")->setText(password);
    }

    // Every input enabled (true) or disabled (false) together.
    bool inputsEnabled(bool enabled) const
    {
        // Returns false at the first edit that does not match, then also requires both checkboxes
        // and the login button to match.
        for (const char *name : {"loginCorpIdEdit", "loginAccountEdit", "loginPasswordEdit"})
            if (edit(name)->isEnabled() != enabled)
                return false;
        return box("loginRememberChb")->isEnabled() == enabled && box("loginAutoChb")->isEnabled() == enabled &&
               loginBtn()->isEnabled() == enabled;
    }

    // Waits for `count` more signals of the login manager and runs their slots.
    void waitForSignals(int before, int count)
    {
        // The count is a running total, so a case that already saw `before` signals waits for
        // before + count; on a timeout the signals seen so far are printed, joined by spaces.
        ASSERT_TRUE(waitEvents(before + count)) << events().join(' ').toStdString();
        // Once the signals are in, this lets the slots that react to them run before the test
        // checks the window.
        ASSERT_TRUE(drainGlobalQueue());
    }

    std::unique_ptr<LoginWnd> window_;
};

// Every field is checked in the order corp, account, password, and whitespace counts as empty. For
// {"demo", " \t ", ""}, the account edit is the first blank field, so it takes the focus even
// though the password is empty too.
TEST_F(LoginWndTest, EmptyOrBlankFieldsTakeTheFocusAndNothingIsSent)
{
    struct Case {
        const char *corp;
        const char *account;
        const char *password;
        const char *focused;
    } const cases[] = {
        {"", "", "", "loginCorpIdEdit"},
        {"  ", "admin", "Admin@123", "loginCorpIdEdit"},
        {"demo", "", "Admin@123", "loginAccountEdit"},
        {"demo", " \t ", "", "loginAccountEdit"},
        {"demo", "admin", "", "loginPasswordEdit"},
        {"demo", "admin", "   ", "loginPasswordEdit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.corp) + "|" + c.account + "|" + c.password);
        fill(QString::fromUtf8(c.corp), QString::fromUtf8(c.account), QString::fromUtf8(c.password));
        // Focus is put on the button first, so an edit that holds the focus afterwards must have
        // been focused by the window.
        loginBtn()->setFocus();
        loginBtn()->click();
        ASSERT_NE(window_->focusWidget(), nullptr);
        EXPECT_EQ(window_->focusWidget()->objectName(), QLatin1String(c.focused));
        EXPECT_TRUE(inputsEnabled(true));
    }
    // No case may reach the platform or make the manager send a signal.
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(events().size(), 0);
}

TEST_F(LoginWndTest, WrongPasswordShowsThePlatformsTextOverTheWindow)
{
    // The closer is created before the click so that its timer is already polling when the box's
    // own modal loop starts.
    MessageBoxCloser boxes;
    fill(QStringLiteral("demo"), QStringLiteral("admin"), QStringLiteral("wrong"));
    loginBtn()->click();
    // This is checked straight after the click, before any event loop runs, so the inputs are
    // locked synchronously.
    EXPECT_TRUE(inputsEnabled(false));  // the login is running
    waitForSignals(0, 1);
    // The box shows up after the signal, so the test waits for the closer to record its text.
    ASSERT_TRUE(waitUntil([&] { return boxes.texts().size() == 1; }));
    EXPECT_EQ(boxes.texts().first(), QStringLiteral("企业编码、账号或密码错误"));
    // The box is parented to the login window rather than being left free-standing.
    EXPECT_EQ(boxes.parents().first(), window_.get());
    // The closer clicks "确认" on a zero timer, so the box can still be open here; the window is
    // checked only after the box has gone.
    ASSERT_TRUE(waitUntil([] { return visibleTopLevel<SimpleMessageBox>() == nullptr; }));
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(inputsEnabled(true));
    EXPECT_EQ(requestsTo("POST", kTokenPath).size(), 1u);
}

TEST_F(LoginWndTest, ReturnAndEnterLogInLikeTheButton)
{
    // With the account empty, either key does the same as the button: the focus moves to the
    // account edit and nothing is sent.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        fill(QStringLiteral("demo"), QString(), QStringLiteral("Admin@123"));
        QTest::keyClick(edit("loginPasswordEdit"), key);
        EXPECT_EQ(window_->focusWidget(), edit("loginAccountEdit"));
    }
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_TRUE(server_->requests().empty());

    // With every field filled the key sends the login.
    MessageBoxCloser boxes;
    fill(QStringLiteral("demo"), QStringLiteral("admin"), QStringLiteral("wrong"));
    // A wrong password is used so the attempt ends in a refusal box that the closer can dismiss.
    QTest::keyClick(edit("loginPasswordEdit"), Qt::Key_Return);
    EXPECT_TRUE(inputsEnabled(false));
    waitForSignals(0, 1);
    ASSERT_TRUE(waitUntil([&] { return boxes.texts().size() == 1; }));
    EXPECT_EQ(requestsTo("POST", kTokenPath).size(), 1u);
}

// "unbound" signs in and ends with the binding notice: loginOk remembers or forgets the
// login, the window stays shown and usable behind the notice.
TEST_F(LoginWndTest, LoginOkRemembersOrForgetsTheLoginAndShowsTheBindingNotice)
{
    // The cases run in order against one store. The first two leave a record, so the third, with
    // remember unchecked, shows that the record is removed even when auto-login is checked.
    struct Case {
        bool remember;
        bool autoLogin;
        bool stored;
    } const cases[] = {{true, true, true}, {true, false, true}, {false, true, false}};
    for (const Case &c : cases) {
        // The bools are printed as "1" and "0", so the trace reads, for example, "10".
        SCOPED_TRACE(std::to_string(c.remember) + std::to_string(c.autoLogin));
        // A new closer for each case, so texts() starts empty; the previous closer stops when it
        // leaves scope.
        MessageBoxCloser boxes;
        // The padding on all three values is there to show they are trimmed: " Unbound@123" is
        // stored as "Unbound@123".
        fill(QStringLiteral(" demo "), QStringLiteral("unbound "), QStringLiteral(" Unbound@123"));
        box("loginRememberChb")->setChecked(c.remember);
        box("loginAutoChb")->setChecked(c.autoLogin);
        // Each case waits only for the two signals it causes itself.
        const int before = events().size();
        loginBtn()->click();
        waitForSignals(before, 2);
        EXPECT_EQ(events().mid(before), (QStringList{QStringLiteral("loginOk(u-1004)"), QStringLiteral("jumpMFABind()")}));
        ASSERT_TRUE(waitUntil([&] { return boxes.texts().size() == 1; }));
        EXPECT_EQ(boxes.texts().first(), QStringLiteral("请在web平台完成MFA绑定"));
        EXPECT_EQ(boxes.parents().first(), window_.get());
        EXPECT_TRUE(window_->isVisible());
        EXPECT_TRUE(inputsEnabled(true));

        LoginRecord remembered;
        // Records are keyed by the id carried in loginOk (u-1004), and find reports whether one
        // exists.
        ASSERT_EQ(LoginDataStore::instance().find("u-1004", remembered), c.stored);
        if (c.stored) {
            EXPECT_EQ(remembered.corpid, "demo");
            EXPECT_EQ(remembered.account, "unbound");
            EXPECT_EQ(remembered.password, "Unbound@123");
            // The remember flag is stored as 1 whenever there is a record at all, and only
            // auto_login follows its checkbox.
            EXPECT_EQ(remembered.remember_password, 1);
            EXPECT_EQ(remembered.auto_login, c.autoLogin ? 1 : 0);
        }
    }
}

TEST_F(LoginWndTest, EyeShowsAndHidesThePassword)
{
    QLineEdit *password = edit("loginPasswordEdit");
    auto *eye = password->findChild<QAction *>(QStringLiteral("loginPasswordEyeAction"));
    ASSERT_NE(eye, nullptr);
    EXPECT_TRUE(eye->isCheckable());
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // QIcon has no value equality, so icons are compared by rendering both at 16x16 and comparing
    // the images.
    auto sameIcon = [](const QIcon &a, const QIcon &b) {
        return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
    };
    EXPECT_TRUE(sameIcon(eye->icon(), passwordEyeIcon(true)));
    password->setText(QStringLiteral("abc"));
    // The cursor is moved to 0 so the next check can show that the toggle puts it at the end,
    // position 3 after "abc".
    password->setCursorPosition(0);

    eye->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(password->cursorPosition(), 3);
    EXPECT_TRUE(sameIcon(eye->icon(), passwordEyeIcon(false)));
    eye->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(sameIcon(eye->icon(), passwordEyeIcon(true)));
    // The leading icons: one on each edit, the eye only on the password.
    EXPECT_EQ(edit("loginCorpIdEdit")->actions().size(), 1);
    EXPECT_EQ(edit("loginAccountEdit")->actions().size(), 1);
    EXPECT_EQ(password->actions().size(), 2);
}

// "mfa" needs a code: the window hides and runs the MFA dialog. Closing the dialog shows
// the window again and ends the half-signed session on the platform.
TEST_F(LoginWndTest, RejectedMFADialogShowsTheWindowAndEndsTheSession)
{
    // The click is posted on a zero timer, so it runs from the dialog's own exec() loop after the
    // driver's callback has returned.
    ModalDriver<MFAWnd> driver([](MFAWnd *dlg) {
        QTimer::singleShot(0, dlg->findChild<QPushButton *>(QStringLiteral("mfaCloseBtn")), &QPushButton::click);
    });
    fill(QStringLiteral("demo"), QStringLiteral("mfa"), QStringLiteral("Mfa@12345"));
    loginBtn()->click();
    // Three signals come in, and the last one is jumpMFA().
    waitForSignals(0, 3);
    EXPECT_EQ(events().last(), QStringLiteral("jumpMFA()"));
    // Exactly one dialog is seen, and the window is shown again once it closes.
    ASSERT_TRUE(waitUntil([&] { return driver.seen() == 1 && window_->isVisible(); }));
    EXPECT_TRUE(inputsEnabled(true));
    EXPECT_EQ(MainWnd::getInstance(), nullptr);
    // This waits rather than checking once, since the DELETE only has to arrive at some point
    // after the dialog closes.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("DELETE", std::string(kTokenPath) + "/*").size() == 1; }));
}

// The authenticator's code accepted: the main window opens and the session stays.
TEST_F(LoginWndTest, AcceptedMFADialogOpensTheMainWindow)
{
    // The code is the simulator's current one for demo/mfa, typed in before confirm is clicked on
    // a zero timer.
    ModalDriver<MFAWnd> driver([this](MFAWnd *dlg) {
        dlg->findChild<QLineEdit *>(QStringLiteral("mfaTotpLineEdit"))
            ->setText(QString::fromStdString(server_->currentTotp("demo", "mfa")));
        QTimer::singleShot(0, dlg->findChild<QPushButton *>(QStringLiteral("mfaConfirmBtn")), &QPushButton::click);
    });
    fill(QStringLiteral("demo"), QStringLiteral("mfa"), QStringLiteral("Mfa@12345"));
    loginBtn()->click();
    waitForSignals(0, 3);
    ASSERT_TRUE(waitUntil([] { return MainWnd::getInstance() != nullptr; }));
    EXPECT_TRUE(MainWnd::getInstance()->isVisible());
    EXPECT_FALSE(window_->isVisible());
    // Queued work is drained first, so a DELETE sent late would still be counted below.
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_TRUE(requestsTo("DELETE", std::string(kTokenPath) + "/*").empty());
    // Exactly one check of the code reaches the platform.
    EXPECT_EQ(requestsTo("POST", "/webapp/users/mfa_config/totp_auth_check").size(), 1u);
}

} // namespace
