/*
 * Checks that PermissionManager::parse turns a comma-separated authority list into a bit set, and
 * that queries read single bits. Each case first loads every known name and confirms all nine bits
 * (0x1ff) are set. It then checks the bits a second reply leaves, so a reply is shown to replace
 * the whole set rather than add to it. The navigation argument is compared without regard to case.
 * A null text keeps the bits from the previous call. instance() returns the same pointer on each
 * call.
 */
#include "halvex/platform/PermissionManager.h"

#include <gtest/gtest.h>

namespace {

TEST(PermissionManagerTest, NameFormsAndWholeReplacement)
{
    struct Case {
        const char *navigation;
        const char *authorities;
        uint32_t expected;
    } cases[] = {
        // A "_v2" name contains the plain one, so the plain form finds it.
        {"OLD", "real_time_video_v2", PermissionManager::RealVideo},
        {"NEW", "audio_control", 0},
        {"new", "audio_control,voice_intercom", PermissionManager::Audio | PermissionManager::Talk},
        {"NEW", "videotape_manager_v2,yuntai_operation_v2,video_carousel_operation_pc_v2",
         PermissionManager::Playback | PermissionManager::Ptz | PermissionManager::LoopVideo},
        {"", "video_download,yuntai_preset_position,video_recording",
         PermissionManager::Download | PermissionManager::PtzPreset | PermissionManager::Record},
    };
    PermissionManager manager;
    for (const Case &c : cases) {
        // Starts from every bit set: the reply replaces the set, nothing is kept.
        manager.parse(QStringLiteral("OLD"), QStringLiteral(
            "real_time_video,audio_control,videotape_manager,video_download,yuntai_operation,"
            "yuntai_preset_position,video_recording,voice_intercom,video_carousel_operation_pc"));
        // This guard fails early if the full list ever stops setting exactly the nine bits, since
        // every expected value below assumes that starting point.
        ASSERT_EQ(manager.bits(), 0x1ffu);
        manager.parse(QString::fromLatin1(c.navigation), QString::fromLatin1(c.authorities));
        EXPECT_EQ(manager.bits(), c.expected) << c.navigation << " " << c.authorities;
    }
}

TEST(PermissionManagerTest, EmptyTextChangesNothingAndQueriesFollowBits)
{
    PermissionManager manager;
    manager.parse(QStringLiteral("OLD"), QStringLiteral("real_time_video,voice_intercom"));
    manager.parse(QStringLiteral("OLD"), QString());
    EXPECT_TRUE(manager.hasRealVideo());
    EXPECT_TRUE(manager.hasTalk());
    EXPECT_FALSE(manager.hasAudio());
    EXPECT_FALSE(manager.hasPlayback());
    EXPECT_FALSE(manager.hasDownload());
    EXPECT_FALSE(manager.hasPtz());
    EXPECT_FALSE(manager.hasPtzPreset());
    EXPECT_FALSE(manager.hasRecord());
    EXPECT_FALSE(manager.hasLoopVideo());
    EXPECT_EQ(PermissionManager::instance(), PermissionManager::instance());
}

} // namespace
