// The ordered shutdown: stops the busy parts of the program one after the other before
// the event loop ends (video wall, downloads, and last the login, so the platform
// session is ended), then destroys the main window and ends the event loop.
//
// Life: idle -> exiting (first exit(); never reset, one shutdown per process) ->
// components stopped one by one -> event loop ended.
//
// Each component gets a bounded time to report (componentTimeoutMs, 20 s): a manager that
// never reports would otherwise keep the hidden process, and with it the single-instance
// guard, alive for ever. One that did not finish is logged and passed over; a late report
// of it is ignored. When the component that feeds the main window's tiles (the video
// front end) did not finish, the main window is not destroyed at the end, since its tiles
// may still be fed.
#pragma once

#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

class LoginManager;
class QuitManager;

// exit() and quitOne() run on the GUI thread. Managers report (quit, logoutOk) from any
// thread; each report is queued in reports_ under mutex_ and handed to the GUI thread by
// an event of our own, allocated before the report is queued, so the hand-over is
// ordered for ThreadSanitizer as well (Qt's queued connections hand their events over
// under a lock it cannot see; a manager answering while the GUI thread is still busy
// then shows as a race on Qt's event).
class Exit : public QObject
{
    Q_OBJECT
public:
    static Exit *instance();

    // The program uses instance(); tests make objects of their own.
    Exit();
    ~Exit() override;

    // Called once by the application start: the login manager becomes the last
    // component, and its logoutOk ends the program.
    void init();
    void init(LoginManager *loginManager);
    // Registers a manager that stops before the login manager, after those registered
    // earlier (the video front end, then the downloads). Call before any exit(). A manager
    // registered already (or the login manager itself) is refused with a log line: a
    // second entry would wait for a second report that never comes. feedsMainWindow: the
    // manager feeds the main window's tiles (see the top of this file).
    void addComponent(QuitManager *manager, bool feedsMainWindow = false);
    // How the main window is destroyed at the end; it must do nothing when there is none,
    // so a second call is harmless. Empty until the main window provides it.
    void setMainWindowDestroyer(std::function<void()> destroyer);

    // Starts the shutdown; later calls do nothing (the first decides whether the program
    // restarts). logout: the operator logged out or was signed out by the platform, so
    // "Restart" is set and a new instance starts after the cleanup.
    void exit(bool logout);
    bool exiting() const;

    // How long each component may take to report before the sequence goes on without it.
    // Set before exit(); GUI thread.
    static constexpr int kDefaultComponentTimeoutMs = 20000;
    void setComponentTimeout(int timeoutMs);

public slots:
    // Stops the next component, or ends the program when none is left.
    void quitOne();

protected:
    bool event(QEvent *event) override;

private slots:
    void onLogoutOk();

private:
    enum class Report { Quit, LogoutOk };
    struct Component {
        QuitManager *manager = nullptr;  // not owned: process-wide managers
        bool feedsMainWindow = false;
    };
    // Any thread: queues the report of that manager and posts its event.
    void handOver(Report report, QuitManager *from);
    void onQuitReport(QuitManager *from);
    void onComponentTimeout();
    void finish();
    static std::string componentName(const QuitManager *manager);

    mutable std::mutex mutex_;
    // guarded by mutex_
    std::deque<std::pair<Report, QuitManager *>> reports_;  // handed to the GUI thread in order
    bool exiting_ = false;
    std::deque<Component> components_;
    QuitManager *last_ = nullptr;  // the login manager, always stopped last
    std::function<void()> mainWindowDestroyer_;

    // GUI thread only
    Component current_;              // the component being stopped; none before and after
    QTimer waitTimer_;               // bounds the wait for current_
    int componentTimeoutMs_ = kDefaultComponentTimeoutMs;
    bool keepMainWindow_ = false;    // a component feeding the main window did not finish
    bool finished_ = false;
};
