// A fixture for window sessions against the in-process device simulator: every permission
// granted, the demo cameras served on 127.0.0.1 and the real media library; each node made
// through it is closed (and waited for) before the simulator stops.
#pragma once

#include "halvex/platform/PermissionManager.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoNode.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/video/VideoTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

inline void grantAllVideoPermissions()
{
    PermissionManager::instance()->parse(
        "OLD", "real_time_video,audio_control,videotape_manager,video_download,yuntai_operation,"
               "yuntai_preset_position,video_recording,voice_intercom,video_carousel_operation_pc");
}

class SimNodeFixture : public ::testing::Test
{
protected:
    // Loads the demo cameras, starts the simulator and the media library.
    void startSim()
    {
        ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json")));
        server = std::make_unique<devsim::DeviceServer>(fixture);
        ASSERT_TRUE(server->start("127.0.0.1", 0));
        StrevoManager::instance().setApi(MediaApi::real());
        StrevoManager::instance().init();
    }
    void TearDown() override
    {
        closeNodes();
        StrevoManager::instance().cleanup();
        server->stop();
    }
    // Closes every node made through the fixture (and waits for each close).
    void closeNodes()
    {
        EXPECT_TRUE(closeVideoNodes(nodes));
    }
    // Camera `sn` opened live on `sink` (named `fullName` when given); its errors go to
    // `errors` as "part:code". Waits for the opening (a failed wait is a test failure).
    std::shared_ptr<VideoNode> openLive(const std::string &sn, RecordingSink &sink, EventLog &errors,
                                        const QString &fullName = {})
    {
        auto device = cameraNode(sn, 1, url(sn));
        if (!fullName.isNull())
            device->setFullName(fullName);
        auto node = std::make_shared<VideoNode>();
        node->initialize(device);
        sink.bind(node);
        node->setErrorCallback([&errors](QWidget *, VideoType, VideoChildType part, int code) {
            errors.add(std::to_string(part) + ":" + std::to_string(code));
        });
        nodes.push_back(node);
        std::atomic<bool> opened{false};
        node->playReal(true, [&opened] { opened = true; });
        EXPECT_TRUE(waitUntil([&] { return opened.load(); }));
        return node;
    }
    // A play URL of the camera valid for ten minutes.
    std::string url(const std::string &sn)
    {
        return server->playUrl(sn, static_cast<int64_t>(std::time(nullptr)) + 600);
    }

    sim::SimFixture fixture;
    std::unique_ptr<devsim::DeviceServer> server;
    std::vector<std::shared_ptr<VideoNode>> nodes;
};
