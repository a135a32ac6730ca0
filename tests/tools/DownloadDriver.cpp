// A headless driver of the download manager, for the kill-and-restart tests: signs in to
// the platform simulator, loads the directory and the saved download queue, then either
// creates one task (--create) or starts the saved ones (--resume), and reports every
// status and progress on stdout, one line each ("status <s>", "progress <p>"). It exits
// 0 when the first task finishes, 1 when it fails, 2 on a set-up error. With
// --pause-at P it pauses the task once its progress reaches P; a pause prints
// "paused <progress at the pause>". With --kill-at P it kills itself (SIGKILL) from the
// thread that reports a progress of P or more, after printing "killed <progress>": in
// the conversion stage (P above 89) that is the conversion thread, between two chunks.
// --delete deletes the first saved task instead, as the list's "删除" does, and exits 0
// once it is gone. It gives up (exit 1) when the task has neither finished nor failed
// after --wait seconds (default 120).
//
// Usage: halvex_download_driver --data DIR --system INI --store ID --camera ID
//          (--create "yyyy-MM-dd HH:mm:ss" "yyyy-MM-dd HH:mm:ss" | --resume | --delete)
//          [--pause-at P] [--kill-at P] [--wait SECONDS]
#include "tests/WaitScale.h"
#include "halvex/core/AppPaths.h"
#include "halvex/core/Ciphers.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/Setting.h"
#include "halvex/core/System.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/platform/User.h"
#include "include/TarvelApi.h"
#include "include/quorral.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
int g_result = -1;  // guarded by g_mutex

void say(const char *fmt, int value)
{
    std::printf(fmt, value);
    std::printf("\n");
    std::fflush(stdout);
}

bool signIn()
{
    const char zeros[16] = {};
    const QJsonObject body{
        {QStringLiteral("account"), QStringLiteral("admin")},
        {QStringLiteral("enterpriseCode"), QStringLiteral("demo")},
        {QStringLiteral("password"),
         QString::fromStdString(encryptLoginPassword("Admin@123", loginCipherKey().c_str(), zeros))},
        {QStringLiteral("deviceFingerprint"), QStringLiteral("fp-download-driver")}};
    QString reply;
    int status = 0;
    PlatformHelper::instance()->login(
        QJsonDocument(body).toJson().toStdString(),
        [&](int s, const QString &b) {
            status = s;
            reply = b;
        },
        10);
    if (status != 200)
        return false;
    const QJsonObject object = QJsonDocument::fromJson(reply.toUtf8()).object();
    PlatformHelper::instance()->setAccessToken(object.value(QStringLiteral("accessToken")).toString().toStdString());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    QString data, system, store, camera, from, to;
    bool create = false;
    bool remove = false;
    int pauseAt = -1;
    int waitSec = 120;
    int killAt = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? QString::fromUtf8(argv[++i]) : QString(); };
        if (a == "--data")
            data = next();
        else if (a == "--system")
            system = next();
        else if (a == "--store")
            store = next();
        else if (a == "--camera")
            camera = next();
        else if (a == "--create") {
            create = true;
            from = next();
            to = next();
        } else if (a == "--resume")
            create = false;
        else if (a == "--delete")
            remove = true;
        else if (a == "--pause-at")
            pauseAt = next().toInt();
        else if (a == "--wait")
            waitSec = std::max(1, next().toInt());
        else if (a == "--kill-at")
            killAt = next().toInt();
    }
    if (data.isEmpty() || system.isEmpty() || store.isEmpty() || camera.isEmpty()) {
        std::fprintf(stderr, "usage: see the head of DownloadDriver.cpp\n");
        return 2;
    }
    // A TLS close alert written to a socket the platform already closed must fail with
    // EPIPE, not end the driver (seen under the address checker's slower timing).
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("XDG_DATA_HOME", data.toUtf8().constData(), 1);
    ::setenv("XDG_CONFIG_HOME", data.toUtf8().constData(), 1);
    // The device SDK's bound of an answer (5 s) and of a silent link (6 s): deadlines of
    // the program that the driver's tests do not test, while a loaded machine under a
    // sanitizer can keep the simulator longer (the first file of a picture setting waits
    // for the simulator's calibration, and its request ended in a time-out). Scaled like
    // the waits, unless set.
    ::setenv("QUORRAL_REPLY_MS", std::to_string(halvextest::scaledMs(5000)).c_str(), 0);
    ::setenv("QUORRAL_DEAD_MS", std::to_string(halvextest::scaledMs(6000)).c_str(), 0);
    QCoreApplication app(argc, argv);
    QDir().mkpath(appDataPath() + QStringLiteral("Account/"));
    Setting::instance().load(appDataPath());
    System::instance().load(system);
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    QUORRAL_Init();
    TARVEL_Init();
    PlatformHelper::instance()->init();
    if (!signIn()) {
        std::fprintf(stderr, "sign-in failed\n");
        return 2;
    }
    User::instance()->setAccount(QStringLiteral("demo"), QStringLiteral("admin"));

    // The directory: the store list and the devices, as the main window loads them.
    StoreManager stores(DeviceManager::instance());
    std::atomic<bool> loaded{false};
    QObject::connect(&stores, &StoreManager::storeLoad, [&](DeviceTreeNodePtr) {
        loaded = true;
        g_changed.notify_all();
    });
    stores.refresh();
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (!g_changed.wait_for(lock, halvextest::scaled(std::chrono::seconds(30)), [&] { return loaded.load(); })) {
            std::fprintf(stderr, "directory not loaded\n");
            return 2;
        }
    }
    DownloadManager *manager = DownloadManager::instance();
    manager->setDeviceLookup([](const QString &sid, const QString &id) {
        std::shared_ptr<DeviceNode> node;
        DeviceManager::instance().findDevice(sid, id, [&](const std::shared_ptr<DeviceNode> &n) { node = n; });
        return node;
    });
    std::atomic<bool> pausedOnce{false};
    std::atomic<int> lastProgress{0};
    QObject::connect(manager, &DownloadManager::taskStatusChange, [&](int, int status, QString) {
        say("status %d", status);
        if (status == DownloadPaused)
            say("paused %d", lastProgress.load());
        if (status == DownloadFinished || status == DownloadFailed) {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_result < 0)
                g_result = status == DownloadFinished ? 0 : 1;
            g_changed.notify_all();
        }
    });
    QObject::connect(manager, &DownloadManager::taskProgressChange, [&](int index, int progress, QString) {
        say("progress %d", progress);
        lastProgress = progress;
        if (killAt >= 0 && progress >= killAt) {
            say("killed %d", progress);
            ::kill(::getpid(), SIGKILL);
        }
        if (pauseAt >= 0 && progress >= pauseAt && !pausedOnce.exchange(true))
            manager->pauseTask(index);
    });
    manager->loadAllTask();
    int result = 1;
    if (remove) {
        // The quit ends once the deleted task has stopped and removed its files.
        if (manager->taskCount() > 0) {
            manager->deleteTask(0);
            result = 0;
        }
    } else if (create) {
        std::shared_ptr<DeviceNode> node;
        DeviceManager::instance().findDevice(store, camera, [&](const std::shared_ptr<DeviceNode> &n) { node = n; });
        if (!node) {
            std::fprintf(stderr, "camera not in the directory\n");
            return 2;
        }
        const QString fmt = QStringLiteral("yyyy-MM-dd HH:mm:ss");
        manager->createTask(node, TimeRange{QDateTime::fromString(from, fmt), QDateTime::fromString(to, fmt)});
    } else {
        manager->startAllTask();
    }
    if (!remove) {
        std::unique_lock<std::mutex> lock(g_mutex);
        g_changed.wait_for(lock, halvextest::scaled(std::chrono::seconds(waitSec)), [] { return g_result >= 0; });
        result = g_result < 0 ? 1 : g_result;
    }
    // Ordered stop: save the list, stop the tasks.
    std::atomic<bool> quit{false};
    QObject::connect(manager, &QuitManager::quit, [&] {
        quit = true;
        g_changed.notify_all();
    });
    manager->startQuit();
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        g_changed.wait_for(lock, halvextest::scaled(std::chrono::seconds(30)), [&] { return quit.load(); });
    }
    say("exit %d", result);
    std::_Exit(result);  // the process-wide managers are not torn down one by one
}
