// The ordered shutdown: stops the busy parts of the program one after the other before
// the event loop ends (video wall, downloads, and last the login, so the platform
// session is ended), then destroys the main window and ends the event loop.
//
// Life: idle -> exiting (first exit(); never reset, one shutdown per process) ->
// components stopped one by one -> event loop ended.
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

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
    // earlier (the video front end, then the downloads). Call before any exit().
    void addComponent(QuitManager *manager);
    // How the main window is destroyed at the end; it must do nothing when there is none,
    // so a second call is harmless. Empty until the main window provides it.
    void setMainWindowDestroyer(std::function<void()> destroyer);

    // Starts the shutdown; later calls do nothing (the first decides whether the program
    // restarts). logout: the operator logged out or was signed out by the platform, so
    // "Restart" is set and a new instance starts after the cleanup.
    void exit(bool logout);
    bool exiting() const;

public slots:
    // Stops the next component, or ends the program when none is left.
    void quitOne();

protected:
    bool event(QEvent *event) override;

private slots:
    void onLogoutOk();

private:
    enum class Report { Quit, LogoutOk };
    // Any thread: queues the report and posts its event.
    void handOver(Report report);
    void finish();

    mutable std::mutex mutex_;
    // guarded by mutex_
    std::deque<Report> reports_;  // handed to the GUI thread in order
    bool exiting_ = false;
    std::deque<QuitManager *> components_;  // not owned: process-wide managers
    QuitManager *last_ = nullptr;           // the login manager, always stopped last
    std::function<void()> mainWindowDestroyer_;
};
