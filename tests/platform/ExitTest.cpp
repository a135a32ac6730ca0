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

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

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
    // reports false: the manager's shutdown work never ends (it never reports quit).
    FakeManager(std::string name, StopOrder &order, bool reports = true)
        : name_(std::move(name)), order_(order), reports_(reports)
    {
        setObjectName(QString::fromStdString(name_));
    }
    void onQuit() override
    {
        order_.add(name_);
        if (!reports_)
            return;
        quitFinished();
        quitFinished();  // a second report must not advance the shutdown twice
    }

private:
    const std::string name_;
    StopOrder &order_;
    const bool reports_;
};

// The default logger's lines while it lives (the previous logger comes back after).
class LogCapture
{
public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128)), previous_(spdlog::default_logger())
    {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    int count(const std::string &text) const
    {
        int n = 0;
        for (const std::string &line : sink_->last_formatted())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string all() const
    {
        std::string text;
        for (const std::string &line : sink_->last_formatted())
            text += line;
        return text;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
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

    // Remembered with auto-login: the restart after a logout must show the login window
    // filled, without signing in by itself.
    LoginRecord remembered{"u-1001", "demo", "admin", "Admin@123", 1, 1, 0};
    LoginDataStore::instance().save(remembered);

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
    LoginRecord latest;
    ASSERT_TRUE(LoginDataStore::instance().latest(latest));
    EXPECT_EQ(latest.uid, "u-1001");
    EXPECT_EQ(latest.password, "Admin@123");
    EXPECT_EQ(latest.auto_login, 0);
    // The logout task may still be inside its emit of logoutOk (after the slots ran) when
    // the event loop ends: it leaves it before login is destroyed.
    EXPECT_TRUE(drainGlobalQueue());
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

// A manager that never reports must not hold the process (and its single-instance guard)
// for ever: after its bound the next one is stopped and the log names the one passed
// over. When that was the video front end, whose tiles may still be fed, the main window
// is left alone.
TEST_F(ExitTest, ComponentThatNeverReportsIsPassedOverAfterItsBound)
{
    struct Case {
        const char *stuck;
        int destroyed;  // calls of the main-window destroyer
    };
    const Case cases[] = {{"video", 0}, {"download", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stuck);
        LogCapture log;
        StopOrder order;
        FakeManager video("video", order, std::string(c.stuck) != "video");
        FakeManager download("download", order, std::string(c.stuck) != "download");
        LoginManager login;
        QObject::connect(&login, &LoginManager::logoutOk, [&] { order.add("login"); });

        Exit exit;
        exit.init(&login);
        exit.addComponent(&video, true);
        exit.addComponent(&download);
        // Short for the stuck one, yet long enough for the others on a loaded machine.
        exit.setComponentTimeout(1000);
        int destroyed = 0;
        exit.setMainWindowDestroyer([&] { ++destroyed; });

        exit.exit(false);
        ASSERT_TRUE(runEventLoop());
        ASSERT_TRUE(drainGlobalQueue());
        EXPECT_EQ(order.names, (std::vector<std::string>{"video", "download", "login"}));
        EXPECT_EQ(log.count(std::string("Exit: ") + c.stuck + " did not finish"), 1);
        EXPECT_EQ(log.count("did not finish"), 1) << log.all();
        EXPECT_EQ(destroyed, c.destroyed);
        EXPECT_EQ(log.count("main window kept"), c.destroyed == 0 ? 1 : 0);
    }
}

// A second registration would be a second entry waiting for a report that never comes:
// it is refused, and the shutdown runs through without waiting for any bound.
TEST_F(ExitTest, SecondRegistrationIsIgnored)
{
    LogCapture log;
    StopOrder order;
    FakeManager video("video", order);
    FakeManager download("download", order);
    LoginManager login;
    QObject::connect(&login, &LoginManager::logoutOk, [&] { order.add("login"); });

    Exit exit;
    exit.init(&login);
    exit.addComponent(&video, true);
    exit.addComponent(&download);
    exit.addComponent(&video);
    exit.addComponent(&login);
    exit.init(&login);
    // A stall must show as a failed wait, not be covered by the bound.
    exit.setComponentTimeout(2 * kWaitMs);
    int destroyed = 0;
    exit.setMainWindowDestroyer([&] { ++destroyed; });

    exit.exit(false);
    ASSERT_TRUE(runEventLoop());
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_EQ(order.names, (std::vector<std::string>{"video", "download", "login"}));
    EXPECT_EQ(log.count("Exit: video is registered already"), 1);
    EXPECT_EQ(log.count("is registered already"), 2);
    EXPECT_EQ(destroyed, 1);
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
