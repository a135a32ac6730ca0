#include "halvex/core/CrashHandler.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/os/CrashHandler.h"

#include <QCoreApplication>
#include <QStringList>

#include <chrono>

namespace {

// As close to the process start as static initialisation gets; the crash-loop window
// counts from here.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

const char kCrashArgument[] = "AppCrash";

} // namespace

void installCrashHandler()
{
    const QStringList arguments = QCoreApplication::arguments();
    os::CrashConfig config;
    config.dumpFolder = appDataPath();
    config.restartProgram = appFilePath();
    config.restartArguments = QStringList{QLatin1String(kCrashArgument)};
    config.crashRestart = arguments.size() == 2 && arguments.at(1) == QLatin1String(kCrashArgument);
    config.startTime = kProcessStart;
    os::installCrashHandler(config);
}
