// The frameless base follows logind's PrepareForSleep over D-Bus: a private bus daemon
// stands in for the system bus, and a second connection that owns logind's name sends
// the signal.
#include "halvex/widgets/FramelessWidget.h"
#include "tests/TestProcess.h"
#include "tests/WaitScale.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>

// Counts PrepareForSleep signals from any sender.
class SignalProbe : public QObject {
    Q_OBJECT
public:
    // Counts PrepareForSleep signals delivered to the probe.
    int received = 0;
public slots:
    void onSignal(bool) { ++received; }
};

namespace {

// Runs the event loop until `done` or 5 s (scaled).
bool waitFor(const std::function<bool()> &done)
{
    // The 5 s limit is scaled for slow runs. Events are processed in 20 ms slices, and done() is
    // checked once more so that a condition met at the deadline still counts.
    QDeadlineTimer deadline(halvextest::scaledMs(5000));
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Each test starts its own dbus-daemon and reads the bus address from the daemon's standard
// output.
class FramelessSleepTest : public ::testing::Test {
protected:
    halvextest::TestProcess daemon;
    QString address;

    void SetUp() override
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        ASSERT_FALSE(program.isEmpty()) << "dbus-daemon is missing: run scripts/deps.sh";
        // --nofork keeps the daemon as this process's child so it can be stopped, and
        // --print-address=1 writes the address to standard output.
        daemon.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                               QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        QDeadlineTimer deadline(5000);
        // Waits for a whole line, so the address is never read half-written.
        while (!daemon.canReadLine() && !deadline.hasExpired())
            daemon.waitForReadyRead(100);
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
    }
    void TearDown() override
    {
        // Qt reuses a connection that already has the same name, so stale named connections are
        // dropped before the next test connects.
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        QDBusConnection::disconnectFromBus(QStringLiteral("halvex-sleep-bus"));
        FramelessWidget::setSleepBusAddress(QString());
        daemon.terminate();
        // If the daemon does not exit within 5 s of terminate, it is killed.
        if (!daemon.waitForFinished(5000)) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
    }
};

TEST_F(FramelessSleepTest, PrepareForSleepMinimisesAndRestores)
{
    QDBusConnection logind = QDBusConnection::connectToBus(address, QStringLiteral("logind"));
    ASSERT_TRUE(logind.isConnected());
    // Owning org.freedesktop.login1 makes this connection the sender of logind's signals.
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    FramelessWidget::setSleepBusAddress(address);
    FramelessWidget::setFollowSystemSleep(true);
    FramelessWidget window;
    window.resize(400, 300);
    window.showMaximized();

    auto announce = [&](bool sleeping) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        ASSERT_TRUE(logind.send(signal));
    };
    announce(true);
    EXPECT_TRUE(waitFor([&] { return window.isMinimized(); }));
    announce(false);
    // WindowActive is masked out because activation may or may not be set.
    EXPECT_TRUE(waitFor([&] { return (window.windowState() & ~Qt::WindowActive) == Qt::WindowNoState; }));

    // The same signal from a sender that is not logind changes nothing. A probe on the
    // widget's own connection that takes the signal from any sender shows when it has
    // been dispatched.
    SignalProbe probe;
    // Constructing with a name looks up the existing named connection, the one the widget uses.
    QDBusConnection widgetBus(QStringLiteral("halvex-sleep-bus"));
    ASSERT_TRUE(widgetBus.connect(QString(), QStringLiteral("/org/freedesktop/login1"),
                                  QStringLiteral("org.freedesktop.login1.Manager"),
                                  QStringLiteral("PrepareForSleep"), &probe, SLOT(onSignal(bool))));
    QDBusConnection other = QDBusConnection::connectToBus(address, QStringLiteral("other"));
    QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    forged << true;
    ASSERT_TRUE(other.send(forged));
    // Once the probe has seen the signal, it has been dispatched on the widget's connection, so
    // the check that follows does not pass merely by running too early.
    EXPECT_TRUE(waitFor([&] { return probe.received > 0; }));
    EXPECT_FALSE(window.isMinimized());
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
}

} // namespace

#include "FramelessSleepTest.moc"
