// Suspend and resume on Linux: logind announces both with PrepareForSleep(bool) on the
// system bus (true before the suspend, false after the resume).
#include "halvex/widgets/FramelessWidget.h"

#include <QDBusConnection>
#include <QDBusError>

#include <spdlog/spdlog.h>

void FramelessWidget::watchSleep()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        spdlog::info("FramelessWidget: no system bus, suspend and resume are not followed");
        return;
    }
    const bool ok = bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                                this, SLOT(onPrepareForSleep(bool)));
    if (!ok)
        spdlog::warn("FramelessWidget: cannot follow logind's PrepareForSleep: {}",
                     bus.lastError().message().toStdString());
}
