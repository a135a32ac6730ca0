// The PTZ panel through the real video engine to the in-process device simulator: what
// the camera receives is read back from the simulator's PTZ log and preset table.
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/PtzDirectionWidget.h"
#include "halvex/widgets/PtzWidget.h"
#include "halvex/widgets/VideoPanel.h"
#include "halvex/widgets/VideoWindow.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/WaitScale.h"
#include "tests/widgets/SimCamera.h"

#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>

namespace {

const int kWaitMs = halvextest::scaledMs(20000);

void mouse(QWidget *w, QEvent::Type type, QPoint pos)
{
    QMouseEvent e(type, pos, w->mapToGlobal(pos), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

int countPtz(const devsim::DeviceServer &server, const std::string &sn, int command, int value)
{
    int n = 0;
    for (const devsim::PtzRecord &r : server.ptzCommands(sn))
        n += (r.command == command && r.value == value) ? 1 : 0;
    return n;
}

TEST(PtzEngine, PanelToTheDeviceSimulator)
{
    PermissionManager::instance()->parse("OLD", "real_time_video,yuntai_operation,yuntai_preset_position");
    sim::SimFixture fixture;
    ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json")));
    devsim::DeviceServer server(fixture);
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    StrevoManager::instance().init();
    VideoManager *video = VideoManager::instance();
    video->init();
    const std::string sn = "HVX1002";
    {
        VideoPanel wall;
        wall.resize(800, 600);
        wall.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&wall));
        QList<QWidget *> tiles;
        wall.getWidgets(tiles);
        video->changeVideoLayout(tiles, nullptr);
        auto *first = static_cast<VideoWindow *>(tiles.at(0));
        QWidget *second = tiles.at(1);
        auto cam = simCamera(server, sn);
        video->playReal(cam.get());
        ASSERT_TRUE(QTest::qWaitFor([&] { return first->isPlaying(); }, kWaitMs));

        PtzWidget panel;
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        auto *list = panel.findChild<QListWidget *>("ptzPresetListWidget");
        auto *pad = panel.findChild<PtzDirectionWidget *>("ptzDirectionWidget");
        panel.setCurrentWidget(first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 3; }, kWaitMs));

        // Hold and release the left arrow.
        const QPoint left(8, 46);
        mouse(pad, QEvent::MouseButtonPress, left);
        pad->repaint();
        ASSERT_TRUE(QTest::qWaitFor([&] { return countPtz(server, sn, 2, 5) >= 2; }, kWaitMs))
            << "the held arrow is not repeated";
        mouse(pad, QEvent::MouseButtonRelease, left);
        ASSERT_TRUE(QTest::qWaitFor([&] { return countPtz(server, sn, 18, 0) == 1; }, kWaitMs));

        // Disabled while held: the stop still reaches the camera.
        mouse(pad, QEvent::MouseButtonPress, left);
        pad->repaint();
        pad->setEnabled(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return countPtz(server, sn, 18, 0) == 2; }, kWaitMs));
        pad->setEnabled(true);

        // Tile switch while turning: the first camera is stopped.
        mouse(pad, QEvent::MouseButtonPress, left);
        pad->repaint();
        panel.setCurrentWidget(second);
        ASSERT_TRUE(QTest::qWaitFor([&] { return countPtz(server, sn, 18, 0) == 3; }, kWaitMs));
        mouse(pad, QEvent::MouseButtonRelease, left);

        // Zoom started on the first tile: its stop goes there after a switch.
        panel.setCurrentWidget(first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 3; }, kWaitMs));
        panel.findChild<QPushButton *>("ptzZoomIncBtn")->click();
        panel.setCurrentWidget(second);
        ASSERT_TRUE(QTest::qWaitFor([&] { return countPtz(server, sn, 18, 0) == 4; }, kWaitMs));

        // The camera's table holds no free slot: adding a name sends nothing.
        panel.setCurrentWidget(first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 3; }, kWaitMs));
        panel.onPresetNameAdd(QStringLiteral("北门"));
        EXPECT_EQ(server.presets(sn, 1).size(), 3u);

        // Stale table: after a switch to a tile without video, delete addresses nothing.
        emit list->itemClicked(list->item(2));
        panel.setCurrentWidget(second);
        panel.findChild<QPushButton *>("ptzDelPresetBtn")->click();
        panel.setCurrentWidget(first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 3; }, kWaitMs));
        EXPECT_EQ(server.presets(sn, 1).size(), 3u) << "a preset deleted by the old table";

        // Delete by the fresh table: the third preset goes, the list follows.
        emit list->itemClicked(list->item(2));
        panel.findChild<QPushButton *>("ptzDelPresetBtn")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 2; }, kWaitMs));
        EXPECT_EQ(server.presets(sn, 1).count(3), 0u);

        // Advanced line without the preset right: no preset store reaches the camera.
        PermissionManager::instance()->parse("OLD", "real_time_video,yuntai_operation");
        panel.findChild<QLineEdit *>("ptzHighEdit")->setText("16:2:x");
        panel.findChild<QPushButton *>("ptzHighBtn")->click();
        panel.findChild<QLineEdit *>("ptzHighEdit")->setText("3:45");
        panel.findChild<QPushButton *>("ptzHighBtn")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return countPtz(server, sn, 3, 45) == 1; }, kWaitMs));
        for (const devsim::PtzRecord &r : server.ptzCommands(sn))
            EXPECT_FALSE(r.command == 16 && r.value == 2) << "a preset store without the right";

        video->closeAll();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !first->isPlaying(); }, kWaitMs));
    }
    StrevoManager::instance().cleanup();
    server.stop();
}

}  // namespace
