/*
 * Builds the program's folder paths from the OS user-data root and the executable's location, and
 * creates or tightens folders through the private-file helpers. The executable paths come from a
 * mutex-guarded cache.
 */
#include "halvex/core/AppPaths.h"

#include "halvex/core/os/OsPaths.h"
#include "halvex/core/os/PrivateFile.h"

#include <QCoreApplication>
#include <QDir>

#include <mutex>

namespace {
const char kVendor[] = "Corvane";
const char kProduct[] = "Halvex";

// Kept after the first non-empty answer: the application object may be gone by the
// time a restart asks for the path.
QString cachedAppPath(bool dirOnly)
{
    static std::mutex mutex;
    static QString dir;
    static QString file;
    std::lock_guard<std::mutex> lock(mutex);
    // Filled once an application object exists; before that, calls return an empty text and try
    // again on the next call.
    if (dir.isEmpty() && QCoreApplication::instance()) {
        dir = QCoreApplication::applicationDirPath();
        file = QCoreApplication::applicationFilePath();
    }
    return dirOnly ? dir : file;
}
} // namespace

QString appDataPath()
{
    return os::userDataRoot() + QLatin1Char('/') + QLatin1String(kVendor) + QLatin1Char('/') +
           QLatin1String(kProduct) + QLatin1Char('/');
}

QString accountRootPath()
{
    return appDataPath() + QStringLiteral("Account/");
}

QString accountPath(const QString &name)
{
    return appDataPath() + QStringLiteral("Account/") + name + QLatin1Char('/');
}

QString appDirPath()
{
    return cachedAppPath(true) + QLatin1Char('/');
}

QString appFilePath()
{
    return cachedAppPath(false);
}

void ensureDir(const QString &path)
{
    // An existing folder keeps its current permissions.
    if (!QDir(path).exists())
        os::makePrivateDir(path);
}

bool secureDataFolder()
{
    const QString folder = appDataPath();
    // Tightening runs only once the folder exists, and its outcome does not change the return
    // value.
    if (!os::makePrivatePath(folder))
        return false;
    os::tightenTree(folder);
    return true;
}
