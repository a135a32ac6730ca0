// XDG autostart: a desktop entry in $XDG_CONFIG_HOME/autostart/ is launched by the
// session at login; removing the file turns it off.
#include "halvex/core/os/AutoStart.h"

#include "halvex/core/os/OsPaths.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace os {

namespace {
// Escapes of the desktop-entry "string" value type.
QString escapeStringValue(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\r': out += QLatin1String("\\r"); break;
        default: out += c; break;
        }
    }
    return out;
}

// One Exec argument: quoted, with the characters that are special inside quotes
// escaped, "%" doubled so it is no field code, then the string-value escapes on top
// (so a literal "$" ends up as \\$ in the file).
QString execArgument(const QString &arg)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : arg) {
        switch (c.unicode()) {
        case '"':
        case '`':
        case '$':
        case '\\':
            quoted += QLatin1Char('\\');
            quoted += c;
            break;
        case '%': quoted += QLatin1String("%%"); break;
        default: quoted += c; break;
        }
    }
    quoted += QLatin1Char('"');
    return escapeStringValue(quoted);
}
} // namespace

QString autoStartEntryPath(const QString &name)
{
    return userConfigRoot() + QStringLiteral("/autostart/") + name + QStringLiteral(".desktop");
}

bool setAutoStartEntry(const QString &name, const QString &exePath, bool enable)
{
    const QString path = autoStartEntryPath(name);
    if (!enable)
        return !QFile::exists(path) || QFile::remove(path);

    if (!QDir().mkpath(userConfigRoot() + QStringLiteral("/autostart")))
        return false;
    const QString content = QStringLiteral("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=%1\n"
                                           "Exec=%2\n"
                                           "X-GNOME-Autostart-enabled=true\n")
                                .arg(escapeStringValue(name), execArgument(QDir::toNativeSeparators(exePath)));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(content.toUtf8());
    return file.commit();
}

} // namespace os
