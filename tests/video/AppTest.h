// The video tests that run the whole client in one process against the simulators: the
// client's "system.ini" for a platform simulator, and their main (a private home folder,
// one event poller, the application, the task pools, the dispatch queues and the local
// database, all stopped again after the tests).
#pragma once

#include "halvex/core/AppPaths.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/LocalDatabase.h"
#include "halvex/core/System.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/video/VideoTypes.h"
#include "sim/PlatformServer.h"
#include "sim/SimTls.h"
#include "tests/WaitScale.h"
#include "toolkit/EventPollerPool.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Writes the platform's CA and a "system.ini" naming the platform into dir, loads it and
// starts the platform helper; false when a file cannot be written.
inline bool usePlatform(const sim::PlatformServer &platform, const QTemporaryDir &dir)
{
    const std::string ca = dir.filePath(QStringLiteral("ca.pem")).toStdString();
    if (!sim::writeTextFile(ca, platform.caPem()))
        return false;
    const QString ini = dir.filePath(QStringLiteral("system.ini"));
    {
        QFile file(ini);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral("[platform]\nurl=%1\ncaFile=%2\n")
                       .arg(QString::fromStdString(platform.baseUrl()), QString::fromStdString(ca))
                       .toUtf8());
    }
    System::instance().load(ini);
    PlatformHelper::instance()->init();
    return true;
}

inline int runAppTests(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    // The device link counts as dead after 6 s without a byte, a deadline these tests do
    // not test: under a sanitizer on a loaded machine the in-process simulator was silent
    // that long, and a device was logged in a second time. Scaled like the waits, unless set.
    ::setenv("QUORRAL_DEAD_MS", std::to_string(halvextest::scaledMs(6000)).c_str(), 0);
    toolkit::EventPollerPool::setPoolSize(1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    registerVideoMetaTypes();
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    QDir().mkpath(accountRootPath());
    LocalDatabase::instance().open((appDataPath() + QStringLiteral("Halvex.db")).toStdString());
    const int rc = RUN_ALL_TESTS();
    LocalDatabase::instance().close();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return rc;
}
