// A local recording whose disk fills up, through libstrevo against the device simulator:
// the recording stops at the first failed write, the error callback says so every time,
// the file (which would lack its index) is gone, and the channel plays on.
#include "tests/FullDisk.h"
#include "tests/strevo/StrevoTestUtil.h"

#include "include/SdkErrorCode.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kSn = "SVTEST1";

struct Events : CallbackLog {
    int pictures = 0;
    std::vector<int> errors;
    size_t recordReports = 0;

    static void onFrame(unsigned, const AVRealFrame *f, void *user)
    {
        auto *self = static_cast<Events *>(user);
        if (f && f->kind == 0)
            self->update([&] { ++self->pictures; });
    }
    static void onError(unsigned, int code, void *user)
    {
        auto *self = static_cast<Events *>(user);
        self->update([&] { self->errors.push_back(code); });
    }
    static void onRecord(unsigned, uint64_t, void *user)
    {
        auto *self = static_cast<Events *>(user);
        self->update([&] { ++self->recordReports; });
    }
    static StrevoPlayerCallbacks table()
    {
        StrevoPlayerCallbacks cbs{};
        cbs.frame = &Events::onFrame;
        cbs.error = &Events::onError;
        cbs.recordProgress = &Events::onRecord;
        return cbs;
    }
    int writeErrors()
    {
        return read<int>([&] { return static_cast<int>(std::count(errors.begin(), errors.end(), SDK_ERR_MP4_WRITE)); });
    }
};

bool exists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

class StrevoRecordFault : public StrevoSimTest {};

TEST_F(StrevoRecordFault, AFullDiskEndsTheRecordingAndLeavesNoFile)
{
    unsigned login = 0;
    ASSERT_EQ(tryLogin(kSn, &login), 0);
    Events ev;
    const unsigned media = openLive(login, ev, PreviewVideoParams{1, 2, 0, 0, 0, 0});
    ASSERT_NE(media, 0u);
    ASSERT_TRUE(ev.waitFor([&] { return ev.pictures >= 3; }, 15000));

    // Each recording on the same channel fails on its own and is reported on its own; a
    // recording with room is written whole and reports nothing.
    struct Case {
        const char *name;
        bool full;
    };
    const Case cases[] = {{"first", true}, {"again", true}, {"with room", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            std::string(::testing::TempDir()) + "svfault_" + std::to_string(::getpid()) + "_" + c.name + ".mp4";
        const int failedBefore = ev.writeErrors();
        const size_t reportsBefore = ev.read<size_t>([&] { return ev.recordReports; });
        {
            // A disk with no room left: the file is made, its first write fails. (A disk
            // that fills after some samples is the codec library's test; at this stream's
            // rate the writer's first flush takes half a minute.)
            FullDisk disk(c.full ? 1 : RLIM_INFINITY);
            ASSERT_TRUE(disk.ok());
            ASSERT_EQ(Strevo_LocalRecordStart(media, path.c_str()), 0);
            Strevo_ForceKeyFrame(media);
            if (c.full) {
                // The recorder starts at a key frame.
                auto failed = [&] {
                    return std::count(ev.errors.begin(), ev.errors.end(), SDK_ERR_MP4_WRITE) > failedBefore;
                };
                for (int i = 0; i < 60 && !ev.waitFor(failed, 500); ++i)
                    Strevo_ForceKeyFrame(media);
                ASSERT_TRUE(ev.waitFor(failed, 0));
            } else {
                ASSERT_TRUE(ev.waitFor([&] { return ev.recordReports >= reportsBefore + 25; }, 20000));
            }
            EXPECT_EQ(Strevo_LocalRecordStop(media), 0);
        }
        EXPECT_EQ(ev.writeErrors(), failedBefore + (c.full ? 1 : 0));
        EXPECT_EQ(exists(path), !c.full) << path;
        std::remove(path.c_str());
    }
    // the stream itself went on throughout
    const int pictures = ev.read<int>([&] { return ev.pictures; });
    EXPECT_TRUE(ev.waitFor([&] { return ev.pictures > pictures + 2; }, 15000));
    EXPECT_EQ(Strevo_CloseVideo(media), 0);
    Strevo_Logout(login);
}

} // namespace
