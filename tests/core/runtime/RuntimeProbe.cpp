// Helper program for the runtime tests: takes the single-instance guard, crashes under
// the crash handler, or plays the instance that a restart starts. The mode is argv[1]:
//   guard | guard-restarted      take the guard (as a first / restarted instance), print
//                                "ready", run until a line or EOF arrives on stdin
//   restart                      take the guard, restartApplication(""), print
//                                "restarted", run until stdin says otherwise
//   crash <kind> <restarted 0|1> <age s> <marker>
//                                install the handler with the restart pointed at
//                                "marker <marker> AppCrash", then crash (kind segv|abort)
//   crash-app                    take the guard, installCrashHandler(), crash (segv)
//   marker <file> <words...>     write the words and our pid to <file>
//   qt-env <0|1>                 initQtEnvironment(false, qtWarnings), print attributes
//                                and emit a Qt warning
//   "" | "AppCrash"              a restarted program: take the guard, then write
//                                "restarted:<argument>" and our pid to $RUNTIME_PROBE_MARKER
#include "halvex/core/AppPaths.h"
#include "halvex/core/CrashHandler.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/Runtime.h"
#include "halvex/core/SingleInstance.h"
#include "halvex/core/os/CrashHandler.h"

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

namespace {

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Runs the event loop until the test writes a line or closes our stdin, so a holder of
// the guard ends normally and its segment goes away.
int runUntilStdin()
{
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, qApp, [] { QCoreApplication::quit(); });
    return QCoreApplication::exec();
}

bool writeMarker(const QString &file, const QString &text)
{
    return writeFile(file, (text + QLatin1Char('\n') + QString::number(::getpid()) + QLatin1Char('\n')).toUtf8());
}

// A fault on the first page, which no process maps; the address is not null so that the
// undefined-behaviour checks of sanitizer builds let the access through to the CPU.
void crash(const char *kind)
{
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (std::strcmp(kind, "abort") == 0)
        std::abort();
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile int *>(address) = 1;
}

} // namespace

int main(int argc, char **argv)
{
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    if (mode == QLatin1String("qt-env")) {
        initQtEnvironment(false, argc > 2 && std::strcmp(argv[2], "1") == 0);
        static QApplication *app = new QApplication(argc, argv);
        (void)app;
        std::printf("attributes %d %d %d angle=%s\n",
                    int(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling)),
                    int(QCoreApplication::testAttribute(Qt::AA_UseHighDpiPixmaps)),
                    int(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts)),
                    qgetenv("QT_ANGLE_PLATFORM").constData());
        std::printf("locale=%s system=%s\n", qPrintable(QLocale().name()), qPrintable(QLocale::system().name()));
        std::fflush(stdout);
        qWarning("probe warning");
        return 0;
    }

    // Never deleted: destroying the application makes Qt 5.15's offscreen platform plugin
    // leak its screen objects, which LeakSanitizer would report. A global keeps it
    // reachable until exit.
    static QApplication *app = new QApplication(argc, argv);
    (void)app;
    const QStringList args = QCoreApplication::arguments();

    if (argc == 2 && (mode.isEmpty() || mode == QLatin1String("AppCrash"))) {
        checkSingleInstance();
        return writeMarker(qEnvironmentVariable("RUNTIME_PROBE_MARKER"), QStringLiteral("restarted:") + mode) ? 0 : 2;
    }
    if (mode == QLatin1String("marker") && argc > 2) {
        return writeMarker(args.at(2), args.mid(3).join(QLatin1Char(' '))) ? 0 : 2;
    }
    if (mode == QLatin1String("guard") || mode == QLatin1String("guard-restarted")) {
        checkSingleInstance(mode == QLatin1String("guard-restarted"));
        say("ready");
        return runUntilStdin();
    }
    if (mode == QLatin1String("restart")) {
        checkSingleInstance(false);
        say("ready");
        restartApplication(QString());
        say("restarted");
        return runUntilStdin();
    }
    if (mode == QLatin1String("crash") && argc == 6) {
        QDir().mkpath(appDataPath());
        os::CrashConfig config;
        config.dumpFolder = appDataPath();
        config.restartProgram = appFilePath();
        config.restartArguments = QStringList{QStringLiteral("marker"), args.at(5), QStringLiteral("AppCrash")};
        config.crashRestart = std::strcmp(argv[3], "1") == 0;
        config.startTime = std::chrono::steady_clock::now() - std::chrono::seconds(std::atoi(argv[4]));
        if (!os::installCrashHandler(config))
            return 3;
        say("armed");
        crash(argv[2]);
        return 4;
    }
    if (mode == QLatin1String("crash-app")) {
        QDir().mkpath(appDataPath());
        checkSingleInstance(false);
        installCrashHandler();
        say("armed");
        crash("segv");
        return 4;
    }
    std::fprintf(stderr, "runtime_probe: unknown mode\n");
    return 64;
}
