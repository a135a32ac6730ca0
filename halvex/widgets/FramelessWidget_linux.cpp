// Suspend and resume on Linux: logind announces both with PrepareForSleep(bool) on the
// system bus (true before the suspend, false after the resume).
#include "halvex/widgets/FramelessWidget.h"

#include <QDBusConnection>
#include <QDBusError>

#include <spdlog/spdlog.h>

namespace {

// A function-local static keeps one process-wide address, which each later call of sleepBus reads.
QString &sleepBusAddress()
{
    static QString address;
    return address;
}

QDBusConnection sleepBus()
{
    const QString &address = sleepBusAddress();
    if (address.isEmpty())
        return QDBusConnection::systemBus();
    // Qt returns the connection already open under this fixed name, so a later address reuses the
    // first connection made with this name.
    return QDBusConnection::connectToBus(address, QStringLiteral("halvex-sleep-bus"));
}

} // namespace

void FramelessWidget::setSleepBusAddress(const QString &address)
{
    sleepBusAddress() = address;
}

void FramelessWidget::watchSleep()
{
    QDBusConnection bus = sleepBus();
    // With no bus, or an unreachable address, suspend and resume are simply not followed; this is
    // logged at info level, not as an error.
    if (!bus.isConnected()) {
        spdlog::info("FramelessWidget: no system bus, suspend and resume are not followed");
        return;
    }
    // SLOT() names the slot as a string, so it must match onPrepareForSleep(bool) exactly.
    const bool ok = bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                                this, SLOT(onPrepareForSleep(bool)));
    if (!ok)
        spdlog::warn("FramelessWidget: cannot follow logind's PrepareForSleep: {}",
                     bus.lastError().message().toStdString());
}
