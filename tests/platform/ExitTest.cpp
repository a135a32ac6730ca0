// The ordered shutdown with the login manager as its last step, and the login window's
// wiring to the login manager: signing in through the form, remembering the login, and
// the close button ending the event loop through the logout.
#include "tests/platform/SignInSupport.h"

#include "halvex/core/Exit.h"
#include "halvex/core/LoginDataStore.h"
#include "halvex/core/QuitManager.h"
#include "halvex/core/Runtime.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/windows/LoginWnd.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <mutex>

using namespace signin;

namespace {

const char kTokenPath[] = "/webapp/client/pc/oauth/token";

// Records the order in which the shutdown reaches the managers.
struct StopOrder {
    std::mutex mutex;
    std::vector<std::string> names;  // guarded by mutex
    void add(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(name);
    }
};

class FakeManager : public QuitManager
{
public:
    FakeManager(std::string name, StopOrder &order) : name_(std::move(name)), order_(order) {}
    void onQuit() override
    {
        order_.add(name_);
        quitFinished();
        quitFinished();  // a second report must not advance the shutdown twice
    }

private:
    const std::string name_;
    StopOrder &order_;
};

// Runs the application's event loop until something ends it; false after kWaitMs.
bool runEventLoop()
{
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    guard.start(kWaitMs);
    QCoreApplication::exec();
    return !timedOut;
}

class ExitTest : public SignInTest
{
protected:
    void TearDown() override
    {
        setRuntimeFlag(QStringLiteral("Restart"), QString());
        SignInTest::TearDown();
    }
};

TEST_F(ExitTest, LogoutStopsEveryManagerInOrderThenEndsTheEventLoop)
{
    StopOrder order;
    FakeManager video("video", order);
    FakeManager download("download", order);
    LoginManager login;
    record(login);
    loginAndWait(login, QStringLiteral("admin"), QStringLiteral("Admin@123"), 4);
    QObject::connect(&login, &LoginManager::logoutOk, [&] { order.add("login"); });

    Exit exit;
    exit.init(&login);
    exit.addComponent(&video);
    exit.addComponent(&download);
    int destroyed = 0;
    exit.setMainWindowDestroyer([&] { ++destroyed; });

    exit.exit(true);
    exit.exit(false);  // ignored: the first call decides
    EXPECT_TRUE(exit.exiting());
    ASSERT_TRUE(runEventLoop());
    EXPECT_EQ(order.names, (std::vector<std::string>{"video", "download", "login"}));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(getRuntimeFlag(QStringLiteral("Restart")), QStringLiteral("true"));
    EXPECT_EQ(login.status(), LoginManager::Exiting);
    EXPECT_EQ(requestsTo("DELETE", std::string(kTokenPath) + "/*").size(), 1u);
}

TEST_F(ExitTest, CloseBeforeLoginEndsWithoutRestart)
{
    LoginManager login;
    Exit exit;
    exit.init(&login);
    exit.exit(false);
    ASSERT_TRUE(runEventLoop());
    EXPECT_TRUE(getRuntimeFlag(QStringLiteral("Restart")).isEmpty());
    EXPECT_TRUE(server_->requests().empty());
}

// The window talks to the process-wide login manager, which can log out only once per
// process: this is the one test that uses it.
TEST_F(ExitTest, LoginWindowSignsInAndItsCloseButtonEndsTheProgram)
{
#if defined(__SANITIZE_THREAD__)
    // The window's queued connections carry texts across threads through Qt's event
    // queue, whose locks this Qt build does not show to ThreadSanitizer.
    GTEST_SKIP() << "Qt's queued signal delivery is not visible to ThreadSanitizer";
#endif
    Exit::instance()->init();
    LoginWnd window;
    window.show();
    window.findChild<QLineEdit *>(QStringLiteral("loginCorpIdEdit"))->setText(QStringLiteral("demo"));
    window.findChild<QLineEdit *>(QStringLiteral("loginAccountEdit"))->setText(QStringLiteral(" admin "));
    window.findChild<QLineEdit *>(QStringLiteral("loginPasswordEdit"))->setText(QStringLiteral("Admin@123"));
    window.findChild<QCheckBox *>(QStringLiteral("loginRememberChb"))->setChecked(true);
    window.findChild<QCheckBox *>(QStringLiteral("loginAutoChb"))->setChecked(true);
    auto *loginBtn = window.findChild<QPushButton *>(QStringLiteral("loginLoginBtn"));
    record(*LoginManager::instance());
    loginBtn->click();
    EXPECT_FALSE(loginBtn->isEnabled());
    ASSERT_TRUE(waitEvents(4));
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_EQ(events().first(), QStringLiteral("loginOk(u-1001)"));
    EXPECT_FALSE(window.isVisible());  // loginHide

    LoginRecord remembered;
    ASSERT_TRUE(LoginDataStore::instance().find("u-1001", remembered));
    EXPECT_EQ(remembered.account, "admin");
    EXPECT_EQ(remembered.password, "Admin@123");
    EXPECT_EQ(remembered.auto_login, 1);

    window.findChild<QPushButton *>(QStringLiteral("loginCloseBtn"))->click();
    ASSERT_TRUE(runEventLoop());
    EXPECT_EQ(LoginManager::instance()->status(), LoginManager::Exiting);
    EXPECT_EQ(requestsTo("DELETE", std::string(kTokenPath) + "/*").size(), 1u);
    // The close cleared the auto-login, so the next start shows the window.
    ASSERT_TRUE(LoginDataStore::instance().find("u-1001", remembered));
    EXPECT_EQ(remembered.auto_login, 0);
}

} // namespace
