// The device-credential request of a download, as it happens: the device refuses the
// task's login (its first, or the link's reconnect after a drop mid-download), the
// download list shows "设备登录" once (whether the list window was open
// before the refusal or opens after it), the user types a name and a password
// and presses "确定", the task is tried again, the device now lets it in, and the MP4
// is written. The list window, the manager and the task run against the in-process
// device simulator.
#include "tests/download/DownloadTestSupport.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/core/WorkerSignals.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/windows/DeviceAuthWnd.h"
#include "halvex/windows/DownloadListWnd.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>

using namespace dltest;

namespace {

// Answers every DeviceAuthWnd when it shows: `act` runs from inside its event loop.
class AuthAnswer : public QObject {
public:
    explicit AuthAnswer(std::function<void(DeviceAuthWnd *)> act) : act_(std::move(act))
    {
        qApp->installEventFilter(this);
    }
    ~AuthAnswer() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<DeviceAuthWnd *>(watched);
        if (dialog && event->type() == QEvent::Show) {
            ++shown;
            QPointer<DeviceAuthWnd> guard(dialog);
            QTimer::singleShot(0, this, [this, guard] {
                if (guard)
                    act_(guard);
            });
        }
        return false;
    }

private:
    std::function<void(DeviceAuthWnd *)> act_;
};

// When the device's refusal comes relative to the list window: the request reaches the
// user once whichever comes first, also when the window connects between the refusal
// and its signal (it then finds the request open with its list, and the signal that
// follows finds it taken).
// AtAReconnect: the download is under way, the link drops, and the device refuses the
// login the link reconnects with (its play URL still valid).
enum class Refused { BeforeTheWindow, AfterTheWindowsList, BetweenConnectAndList, AtAReconnect };

TEST(DownloadCredentialTest, RefusedLoginAskedForOnceAndRetriedWithTheDialogsOk)
{
    Env &env = Env::get();
    ASSERT_TRUE(env.started);
    env.system("", 10);
    devsim::DeviceServer &server = *env.server;
    const struct {
        const char *name;
        Refused when;
        int minute;
    } cases[] = {
        {"refused before the window exists", Refused::BeforeTheWindow, 0},
        {"refused after the window has its list", Refused::AfterTheWindowsList, 1},
        {"refused between the window's connect and its list", Refused::BetweenConnectAndList, 2},
        {"refused at the link's reconnect mid-download", Refused::AtAReconnect, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Never destroyed, like the program's manager: a task's last hook may be on its way.
        auto *manager = new DownloadManager;
        QFile::remove(manager->listPath());
        manager->setDeviceLookup([](const QString &, const QString &id) { return channelNode(id.toStdString()); });
        // Set on the thread that emits: the request was made, whether or not a window
        // was there to receive it.
        std::mutex askedMutex;
        std::condition_variable askedChanged;
        int asked = 0;
        QObject::connect(manager, &DownloadManager::taskAuth, manager, [&](int, QString) {
            threadcheck::CheckedSlot checked;
            std::lock_guard<std::mutex> lock(askedMutex);
            ++asked;
            askedChanged.notify_all();
        }, Qt::DirectConnection);
        auto waitAsked = [&] {
            std::unique_lock<std::mutex> lock(askedMutex);
            return askedChanged.wait_for(lock, std::chrono::seconds(30), [&] { return asked > 0; });
        };

        int statusWhenAsked = -1;
        AuthAnswer answer([&](DeviceAuthWnd *dialog) {
            if (auto task = manager->taskAt(0))
                statusWhenAsked = task->status();
            server.setRefuseLogin("DLCAM1", false);  // the device takes the next login
            dialog->findChild<QLineEdit *>(QStringLiteral("deviceAuthUserNameEdt"))->setText(QStringLiteral("admin"));
            dialog->findChild<QLineEdit *>(QStringLiteral("deviceAuthPasswordEdt"))->setText(QStringLiteral("pw"));
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("deviceAuthOkBtn")), Qt::LeftButton);
        });

        const bool atReconnect = c.when == Refused::AtAReconnect;
        server.setRefuseLogin("DLCAM1", !atReconnect);
        const int loginsBefore = server.loginCount("DLCAM1");
        const QDateTime from = at(17, c.minute, 0);
        // Slow enough to be under way for seconds when its device goes away.
        if (atReconnect)
            server.setSlowLink("DLCAM1", 100000);
        auto refuse = [&] {
            manager->createTask(channelNode("c1"), TimeRange{from, at(17, c.minute, atReconnect ? 11 : 3)});
        };
        std::unique_ptr<DownloadListWnd> wnd;
        auto open = [&] {
            wnd = std::make_unique<DownloadListWnd>(nullptr, manager);
            wnd->show();
        };
        switch (c.when) {
        case Refused::BeforeTheWindow:
            refuse();
            ASSERT_TRUE(waitAsked());
            open();
            break;
        case Refused::AfterTheWindowsList:
            open();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return wnd->findChild<QTableView *>(QStringLiteral("downloadListView"))->model() != nullptr; },
                20000));
            refuse();
            break;
        case Refused::BetweenConnectAndList:
            // No event is handled until the request was made: the window's (empty) list and
            // the request's signal both wait in its queue.
            open();
            refuse();
            ASSERT_TRUE(waitAsked());
            break;
        case Refused::AtAReconnect:
            open();
            refuse();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    auto task = manager->taskAt(0);
                    return task && task->progress() >= 5;
                },
                20000));
            // The link drops and its reconnect, with the same valid URL, is refused.
            server.setRefuseLogin("DLCAM1", true);
            server.setSlowLink("DLCAM1", 0);
            server.dropLinks("DLCAM1");
            ASSERT_TRUE(QTest::qWaitFor([&] { return answer.shown > 0; }, 20000)) << "no credentials asked for";
            break;
        }
        const bool finished = QTest::qWaitFor(
            [&] {
                auto task = manager->taskAt(0);
                return task && task->status() == DownloadFinished;
            },
            30000);
        server.setRefuseLogin("DLCAM1", false);
        server.setSlowLink("DLCAM1", 0);
        EXPECT_TRUE(finished);
        QCoreApplication::processEvents();  // a second request would be shown by now
        EXPECT_EQ(answer.shown, 1);
        EXPECT_EQ(statusWhenAsked, DownloadFailed);
        EXPECT_GE(server.loginCount("DLCAM1") - loginsBefore, 1);
        EXPECT_TRUE(manager->credentialRequests().isEmpty());
        auto task = manager->taskAt(0);
        ASSERT_TRUE(task);
        const Mp4Info mp4 = readMp4(task->outputFilePath().toStdString());
        ASSERT_TRUE(mp4.opened);
        EXPECT_TRUE(mp4.firstIsKey);
        EXPECT_EQ(static_cast<int64_t>(mp4.firstMark), from.toMSecsSinceEpoch());

        std::atomic<bool> quit{false};
        QObject::connect(manager, &QuitManager::quit, [&quit] { quit = true; });
        manager->startQuit();
        EXPECT_TRUE(QTest::qWaitFor([&quit] { return quit.load(); }, 20000));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    Env::get();  // data folder, account, pools, the simulator
    DispatchQueueManager::instance().init();
    const int rc = RUN_ALL_TESTS();
    DispatchQueueManager::instance().stopAll();
    return rc;
}
