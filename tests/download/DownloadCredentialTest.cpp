// The device-credential request of a download, as it happens: the device refuses the
// task's login, the download list shows "设备登录", the user types a name and a password
// and presses "确定", the task is tried again, the device now lets it in, and the MP4
// is written. The list window, the manager and the task run against the in-process
// device simulator.
#include "tests/download/DownloadTestSupport.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/windows/DeviceAuthWnd.h"
#include "halvex/windows/DownloadListWnd.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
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

TEST(DownloadCredentialTest, RefusedLoginAskedForAndRetriedWithTheDialogsOk)
{
    Env &env = Env::get();
    ASSERT_TRUE(env.started);
    env.system("", 10);
    devsim::DeviceServer &server = *env.server;
    // Never destroyed, like the program's manager: a task's last hook may be on its way.
    auto *manager = new DownloadManager;
    QFile::remove(manager->listPath());
    manager->setDeviceLookup([](const QString &, const QString &id) { return channelNode(id.toStdString()); });

    DownloadListWnd wnd(nullptr, manager);
    wnd.show();
    int statusWhenAsked = -1;
    AuthAnswer answer([&](DeviceAuthWnd *dialog) {
        if (auto task = manager->taskAt(0))
            statusWhenAsked = task->status();
        server.setRefuseLogin("DLCAM1", false);  // the device takes the next login
        dialog->findChild<QLineEdit *>(QStringLiteral("deviceAuthUserNameEdt"))->setText(QStringLiteral("admin"));
        dialog->findChild<QLineEdit *>(QStringLiteral("deviceAuthPasswordEdt"))->setText(QStringLiteral("pw"));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("deviceAuthOkBtn")), Qt::LeftButton);
    });

    server.setRefuseLogin("DLCAM1", true);
    const int loginsBefore = server.loginCount("DLCAM1");
    const QDateTime from = at(17, 0, 0);
    manager->createTask(channelNode("c1"), TimeRange{from, at(17, 0, 3)});
    const bool finished = QTest::qWaitFor(
        [&] {
            auto task = manager->taskAt(0);
            return task && task->status() == DownloadFinished;
        },
        30000);
    server.setRefuseLogin("DLCAM1", false);
    EXPECT_TRUE(finished);
    EXPECT_EQ(answer.shown, 1);
    EXPECT_EQ(statusWhenAsked, DownloadFailed);
    EXPECT_GE(server.loginCount("DLCAM1") - loginsBefore, 1);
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
