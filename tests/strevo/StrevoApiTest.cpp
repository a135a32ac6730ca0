// Registry and argument checks of every export, without a device: before Strevo_Init,
// after it with null pointers and unknown handles, and after Strevo_UnInit.
#include "include/StrevoApi.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

namespace {

// A handle value the tests never get from the library, so every call that takes a handle goes down
// the unknown-handle path.
constexpr unsigned kUnknown = 424242;

// Expected return codes for each row: beforeInit while the library is not initialised,
// unknownHandle once it is, for the same call.
struct ExportCase {
    const char *name;
    std::function<int()> call;
    int beforeInit;
    int unknownHandle;
};

std::vector<ExportCase> exportCases()
{
    // These are static, so the pointers the capture-less lambdas pass stay valid on every call.
    static const PreviewVideoParams preview{1, 2, 0, 0, 0, 0};
    static PlaybackParams playback{};
    static const TalkParams talk{1, 8000, 1, 0};
    static const StrevoPlayerCallbacks cbs{};
    static const PlayerPrivateCallbacks priv{};
    static MediaKpiRecord kpi{};
    static const unsigned char pcm[320] = {0};
    static const LoginCallbacks lcb{};
    // A non-empty URL; rows pass its length or 0, so the empty-URL case differs from the others
    // only in length.
    static const std::string url = "zq://127.0.0.1:1/X?expires=1&sign=0";
    // A null argument and an unknown handle are separate rows because, once initialised, they
    // return different codes.
    return {
        {"LoginV2 null params", [] { unsigned h = 0; return Strevo_LoginV2(nullptr, &h, &lcb, nullptr); }, 1, 7},
        {"LoginV2 null handle", [] { LoginParamsV2 p{1, url.c_str(), url.size(), 100, 100, {}};
                                     return Strevo_LoginV2(&p, nullptr, &lcb, nullptr); }, 1, 10},
        {"LoginV2 empty URL", [] { LoginParamsV2 p{1, url.c_str(), 0, 100, 100, {}}; unsigned h = 0;
                                   return Strevo_LoginV2(&p, &h, &lcb, nullptr); }, 1, 7},
        {"LoginV2 null URL", [] { LoginParamsV2 p{1, nullptr, 10, 100, 100, {}}; unsigned h = 0;
                                  return Strevo_LoginV2(&p, &h, &lcb, nullptr); }, 1, 7},
        {"Login null params", [] { unsigned h = 0; return Strevo_Login(nullptr, &h, &lcb, nullptr); }, 1, 7},
        {"Login null handle", [] { LoginParams p{}; return Strevo_Login(&p, nullptr, &lcb, nullptr); }, 1, 10},
        {"Logout", [] { return Strevo_Logout(kUnknown); }, 1, 4},
        {"CheckLoginHandle", [] { return Strevo_CheckLoginHandle(kUnknown); }, 1, 7},
        {"CheckStrevoHandle", [] { return Strevo_CheckStrevoHandle(kUnknown); }, 1, 7},
        {"EnableAVSync", [] { return Strevo_EnableAVSync(kUnknown, true); }, 1, 4},
        {"LocalStreamingScreenshot", [] { return Strevo_LocalStreamingScreenshot(kUnknown, 1, 1, AV_IMAGE_FMT_JPEG, 1, nullptr, nullptr); }, 1, 4},
        {"OpenVideo null params", [] { unsigned h = 0; return Strevo_OpenVideo(kUnknown, nullptr, &h, &cbs, nullptr); }, 1, 7},
        {"OpenVideo null handle", [] { return Strevo_OpenVideo(kUnknown, &preview, nullptr, &cbs, nullptr); }, 1, 10},
        {"OpenVideo unknown login", [] { unsigned h = 0; return Strevo_OpenVideo(kUnknown, &preview, &h, &cbs, nullptr); }, 1, 4},
        {"OpenPlayback null params", [] { unsigned h = 0; return Strevo_OpenPlayback(kUnknown, nullptr, &h, &cbs, nullptr); }, 1, 7},
        {"OpenPlayback null handle", [] { return Strevo_OpenPlayback(kUnknown, &playback, nullptr, &cbs, nullptr); }, 1, 10},
        {"OpenPlayback unknown login", [] { unsigned h = 0; return Strevo_OpenPlayback(kUnknown, &playback, &h, &cbs, nullptr); }, 1, 4},
        {"CloseVideo", [] { return Strevo_CloseVideo(kUnknown); }, 1, 10},
        {"ClosePlayback", [] { return Strevo_ClosePlayback(kUnknown); }, 1, 10},
        {"OpenAudio", [] { return Strevo_OpenAudio(kUnknown, 1); }, 1, 10},
        {"CloseAudio", [] { return Strevo_CloseAudio(kUnknown); }, 1, 10},
        {"OpenTalk null params", [] { return Strevo_OpenTalk(kUnknown, nullptr); }, 1, 7},
        {"OpenTalk", [] { return Strevo_OpenTalk(kUnknown, &talk); }, 1, 10},
        {"CloseTalk", [] { return Strevo_CloseTalk(kUnknown); }, 1, 10},
        {"SendTalk", [] { return Strevo_SendTalk(kUnknown, pcm, sizeof(pcm)); }, 1, 10},
        {"ForceKeyFrame", [] { return Strevo_ForceKeyFrame(kUnknown); }, 1, 10},
        {"ForceResetVideoDecoder", [] { return Strevo_ForceResetVideoDecoder(kUnknown, 7); }, 1, 10},
        {"LowLatencyPlay", [] { return Strevo_LowLatencyPlay(kUnknown, true); }, 1, 10},
        {"Speed", [] { return Strevo_Speed(kUnknown, 2.0f); }, 1, 10},
        {"Pause", [] { return Strevo_Pause(kUnknown, true); }, 1, 10},
        {"SetSpeedFrameType", [] { return Strevo_SetSpeedFrameType(kUnknown, 1); }, 1, 10},
        {"LocalScreenshot", [] { return Strevo_LocalScreenshot(kUnknown); }, 1, 10},
        {"LocalRecordStart", [] { return Strevo_LocalRecordStart(kUnknown, "/tmp/x.mp4"); }, 1, 10},
        {"LocalRecordStop", [] { return Strevo_LocalRecordStop(kUnknown); }, 1, 10},
        {"SetPlayerPrivateCallbacks", [] { return Strevo_SetPlayerPrivateCallbacks(kUnknown, &priv, nullptr); }, 1, 10},
        {"GetKpi null out", [] { return Strevo_GetKpi(kUnknown, nullptr); }, 1, 7},
        {"GetKpi", [] { return Strevo_GetKpi(kUnknown, &kpi); }, 1, 10},
        {"EnableAVStatistics", [] { return Strevo_EnableAVStatistics(kUnknown, true); }, 1, 10},
        {"DumpAVPacketInfoOpen", [] { return Strevo_DumpAVPacketInfoOpen(kUnknown, "/tmp/x.txt", 0); }, 1, 10},
        {"DumpAVPacketInfoClose", [] { return Strevo_DumpAVPacketInfoClose(kUnknown); }, 1, 10},
    };
}

TEST(StrevoApi, EveryExportChecksInitArgumentsAndHandles)
{
    // The cases are built once and run three times: before init, initialised, and after UnInit.
    const auto cases = exportCases();
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), c.beforeInit) << "before init: " << c.name;
    // UnInit without a prior Init returns the same code as every export before init.
    EXPECT_EQ(Strevo_UnInit(), 1);

    ASSERT_EQ(Strevo_Init(), 0);
    EXPECT_EQ(Strevo_Init(), 0) << "a second init does nothing";
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), c.unknownHandle) << "initialised: " << c.name;

    ASSERT_EQ(Strevo_UnInit(), 0);
    // After UnInit every export returns its before-init code again.
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), c.beforeInit) << "after uninit: " << c.name;

    // Initialising again works (the toolkit pools restart on use).
    ASSERT_EQ(Strevo_Init(), 0);
    // The unknown-handle code comes back after the re-init.
    EXPECT_EQ(Strevo_CheckLoginHandle(kUnknown), 7);
    ASSERT_EQ(Strevo_UnInit(), 0);
}

TEST(StrevoApi, VersionTextNeedsNoInitAndCarriesTheBuildTime)
{
    // Called before any Strevo_Init in this test.
    const char *v = Strevo_VersionStr();
    ASSERT_NE(v, nullptr);
    // The text must be 8.2.0 followed by a 12-digit stamp: year 20xx, month 01–12, then day, hour
    // and minute, checked by digit range only.
    EXPECT_TRUE(std::regex_match(v, std::regex(R"(8\.2\.0\.20\d{2}(0[1-9]|1[0-2])[0-3]\d[0-2]\d[0-5]\d)"))) << v;
    // EXPECT_EQ on two const char* compares pointers, so both calls must return the same storage,
    // not just equal text.
    EXPECT_EQ(v, Strevo_VersionStr()) << "built once, same storage";
}

}  // namespace
