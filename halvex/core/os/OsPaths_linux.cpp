/*
 * Resolves the per-user XDG roots from the environment, read afresh on each call, and gives the
 * numeric user id as text.
 */
#include "halvex/core/os/OsPaths.h"

#include <QDir>

#include <unistd.h>

namespace os {

namespace {
// The XDG base-directory rules ignore relative values.
QString xdgDir(const char *variable, const char *fallbackBelowHome)
{
    // An empty or relative value falls back on the home folder, e.g. XDG_DATA_HOME=data gives
    // $HOME/.local/share.
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackBelowHome);
}
} // namespace

QString userDataRoot()
{
    return xdgDir("XDG_DATA_HOME", ".local/share");
}

QString userConfigRoot()
{
    return xdgDir("XDG_CONFIG_HOME", ".config");
}

QString userId()
{
    return QString::number(::getuid());
}

} // namespace os
