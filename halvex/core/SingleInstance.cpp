#include "halvex/core/SingleInstance.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/os/CrashHandler.h"
#include "halvex/core/os/OsPaths.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QSharedMemory>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace {

constexpr unsigned long kStartDelayMs = 1000;
// How long a restarted instance waits for its predecessor to let go of the guard.
constexpr qint64 kRestartWindowMs = 5000;
constexpr unsigned long kRetryIntervalMs = 200;
constexpr int kMessageSeconds = 5;

// Process-wide; its destruction at exit detaches, which removes the segment once no
// other process is attached. GUI thread only.
QSharedMemory &guard()
{
    static QSharedMemory memory;
    return memory;
}

bool startedAsRestart()
{
    const QStringList arguments = QCoreApplication::arguments();
    return arguments.size() == 2 &&
           (arguments.at(1).isEmpty() || arguments.at(1) == QLatin1String("AppCrash"));
}

// On Unix a segment outlives a holder that died without detaching. Attaching and
// detaching again removes such a segment (the detach leaves no attachment), so only a
// live holder makes the create fail with AlreadyExists. The segment's system key comes
// from the key file's inode: before the file exists the attach finds nothing, yet a new
// file that reuses a dead file's inode meets that file's stale segment in the create. So
// after a refused create the stale segment is looked for once more, through the file the
// create left.
bool tryTakeGuard(QSharedMemory &memory)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (memory.attach(QSharedMemory::ReadWrite))
            memory.detach();
        if (memory.create(1, QSharedMemory::ReadWrite))
            return true;
        if (memory.error() != QSharedMemory::AlreadyExists)
            return false;
    }
    return false;
}

} // namespace

QString singleInstanceKey(const QString &exeName, const QString &userId)
{
    return exeName + QLatin1Char('-') + userId;
}

void checkSingleInstance()
{
    checkSingleInstance(startedAsRestart());
}

void checkSingleInstance(bool restarted)
{
    QThread::msleep(kStartDelayMs);

    QSharedMemory &memory = guard();
    if (memory.key().isEmpty())
        memory.setKey(singleInstanceKey(QFileInfo(appFilePath()).fileName(), os::userId()));

    QElapsedTimer waited;
    waited.start();
    bool announcedRetry = false;
    while (!tryTakeGuard(memory)) {
        if (memory.error() != QSharedMemory::AlreadyExists) {
            // Better two instances than none.
            qWarning() << "QSharedMemory create failed with error:" << memory.errorString();
            return;
        }
        if (!restarted || waited.elapsed() + static_cast<qint64>(kRetryIntervalMs) > kRestartWindowMs) {
            spdlog::info("Another instance is running, exit");
            showMessageBox(QStringLiteral("程序已运行, 软件将自动关闭!"), kMessageSeconds);
            if (auto logger = spdlog::default_logger())
                logger->flush();
            std::exit(0);
        }
        if (!announcedRetry) {
            spdlog::info("Single instance guard busy, retrying for up to {} ms", kRestartWindowMs);
            announcedRetry = true;
        }
        QThread::msleep(kRetryIntervalMs);
    }
    os::setCrashDetachSegment(memory.constData());
}

void releaseSingleInstance()
{
    os::setCrashDetachSegment(nullptr);
    QSharedMemory &memory = guard();
    if (memory.isAttached())
        memory.detach();
}

void showMessageBox(const QString &text, int autoCloseSec)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), text);
    box.addButton(QStringLiteral("确 定"), QMessageBox::AcceptRole);
    if (autoCloseSec > 0)
        QTimer::singleShot(autoCloseSec * 1000, &box, [&box] { box.close(); });
    box.exec();
}
