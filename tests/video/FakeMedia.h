// A scripted stand-in for the media library and the device SDK behind the gateway: counts
// calls, records the blocks it is handed, returns scripted codes and can hold a call on a
// latch. One object per process (the gateway is process-wide); reset() between tests.
#pragma once

#include "halvex/video/MediaApi.h"
#include "tests/WaitScale.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A one-shot gate: wait() blocks until open(); entered() tells the test a thread is inside.
class Latch
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits at most ms; true when opened.
    bool wait(int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m_);
        ++waiting_;
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return open_; });
    }
    bool waitEntered(int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), [this] { return waiting_ > 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

struct FakeMedia {
    std::mutex mutex;
    // guarded by mutex
    std::deque<int> loginCodes;       // next loginV2 results (0 when empty)
    std::deque<int> openCodes;        // next openVideo/openPlayback results (0 when empty)
    std::vector<std::string> loginUrls;
    std::vector<unsigned> logouts;
    std::vector<PreviewVideoParams> previews;
    std::vector<PlaybackParams> playbacks;
    std::vector<QuorralRecordQuery> queries;
    std::vector<std::vector<int>> ptz;  // command, channel, value, timeout
    std::vector<std::string> ptzTexts;
    std::vector<unsigned> closedVideos;
    std::vector<unsigned> closedPlaybacks;
    std::vector<std::pair<unsigned, bool>> pauses;   // media handle, paused
    std::vector<std::pair<unsigned, float>> speeds;  // media handle, speed
    std::function<void(QuorralDeviceInfo *)> deviceInfo;  // fills the block; empty: code 5
    int deviceInfoCalls = 0;
    int queryRecordCode = 0;  // what queryRecord returns (the query is recorded either way)
    unsigned nextHandle = 100;
    Latch *loginLatch = nullptr;   // loginV2 waits on it when set
    Latch *logoutLatch = nullptr;  // logout waits on it when set
    // Called by openVideo and openPlayback with the new handle, the callbacks and the user
    // data before they return (outside the mutex): what the library reports during an open.
    std::function<void(unsigned handle, const StrevoPlayerCallbacks *, void *user)> duringOpen;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        loginCodes.clear();
        openCodes.clear();
        loginUrls.clear();
        logouts.clear();
        previews.clear();
        playbacks.clear();
        queries.clear();
        ptz.clear();
        ptzTexts.clear();
        closedVideos.clear();
        closedPlaybacks.clear();
        pauses.clear();
        speeds.clear();
        deviceInfo = nullptr;
        deviceInfoCalls = 0;
        queryRecordCode = 0;
        loginLatch = nullptr;
        logoutLatch = nullptr;
        duringOpen = nullptr;
    }
    // Answers device-info requests with four channels, each with video.
    void answerFourVideoChannels()
    {
        std::lock_guard<std::mutex> lock(mutex);
        deviceInfo = [](QuorralDeviceInfo *out) {
            out->channelCount = 4;
            for (int i = 0; i < 4; ++i)
                out->channels[i].video = 1;
        };
    }
    int loginCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(loginUrls.size());
    }
    int logoutCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(logouts.size());
    }

    static FakeMedia &get()
    {
        static FakeMedia fake;
        return fake;
    }

    // Both opens: records the block, hands out the next handle (or fails with the next of
    // openCodes), runs duringOpen.
    template <typename Params>
    static int open(std::vector<Params> FakeMedia::*blocks, const Params *p, unsigned *h,
                    const StrevoPlayerCallbacks *cbs, void *user)
    {
        FakeMedia &f = get();
        std::function<void(unsigned, const StrevoPlayerCallbacks *, void *)> during;
        int code = 0;
        {
            std::lock_guard<std::mutex> lock(f.mutex);
            (f.*blocks).push_back(*p);
            if (!f.openCodes.empty()) {
                code = f.openCodes.front();
                f.openCodes.pop_front();
            }
            if (code == 0)
                *h = ++f.nextHandle;
            during = f.duringOpen;
        }
        if (during)
            during(code == 0 ? *h : 0, cbs, user);
        return code;
    }

    static MediaApi api()
    {
        MediaApi a = MediaApi::real();
        a.init = [] { return 0; };
        a.uninit = [] { return 0; };
        a.versionStr = [] { return "fake"; };
        a.loginV2 = [](const LoginParamsV2 *p, unsigned *h, const LoginCallbacks *, void *) {
            FakeMedia &f = get();
            Latch *latch = nullptr;
            int code = 0;
            {
                std::lock_guard<std::mutex> lock(f.mutex);
                const char *url = p->playUrl;  // the block is packed: copy, never bind
                const uint64_t length = p->playUrlLength;
                f.loginUrls.emplace_back(url, static_cast<size_t>(length));
                if (!f.loginCodes.empty()) {
                    code = f.loginCodes.front();
                    f.loginCodes.pop_front();
                }
                latch = f.loginLatch;
                if (code == 0)
                    *h = ++f.nextHandle;
            }
            if (latch)
                latch->wait();
            return code;
        };
        a.logout = [](unsigned h) {
            FakeMedia &f = get();
            Latch *latch = nullptr;
            {
                std::lock_guard<std::mutex> lock(f.mutex);
                f.logouts.push_back(h);
                latch = f.logoutLatch;
            }
            if (latch)
                latch->wait();
            return 0;
        };
        a.openVideo = [](unsigned, const PreviewVideoParams *p, unsigned *h, const StrevoPlayerCallbacks *cbs,
                         void *user) { return open(&FakeMedia::previews, p, h, cbs, user); };
        a.openPlayback = [](unsigned, const PlaybackParams *p, unsigned *h, const StrevoPlayerCallbacks *cbs,
                            void *user) { return open(&FakeMedia::playbacks, p, h, cbs, user); };
        a.closeVideo = [](unsigned h) {
            FakeMedia &f = get();
            std::lock_guard<std::mutex> lock(f.mutex);
            f.closedVideos.push_back(h);
            return 0;
        };
        a.closePlayback = [](unsigned h) {
            FakeMedia &f = get();
            std::lock_guard<std::mutex> lock(f.mutex);
            f.closedPlaybacks.push_back(h);
            return 0;
        };
        a.pause = [](unsigned h, bool on) {
            FakeMedia &f = get();
            std::lock_guard<std::mutex> lock(f.mutex);
            f.pauses.emplace_back(h, on);
            return 0;
        };
        a.speed = [](unsigned h, float speed) {
            FakeMedia &f = get();
            std::lock_guard<std::mutex> lock(f.mutex);
            f.speeds.emplace_back(h, speed);
            return 0;
        };
        a.setPlayerPrivateCallbacks = [](unsigned, const PlayerPrivateCallbacks *, void *) { return 0; };
        a.enableAVStatistics = [](unsigned, bool) { return 0; };
        a.closeAudio = [](unsigned) { return 0; };
        a.closeTalk = [](unsigned) { return 0; };
        a.localRecordStop = [](unsigned) { return 0; };
        a.ptzCtrl = [](unsigned, int command, int channel, int value, const char *text, int timeout) {
            FakeMedia &f = get();
            std::lock_guard<std::mutex> lock(f.mutex);
            f.ptz.push_back({command, channel, value, timeout});
            f.ptzTexts.push_back(text ? text : "<null>");
            return 0;
        };
        a.getPtzPreset = [](unsigned, int, int, QuorralPresetCallback, void *) { return 0; };
        a.queryRecord = [](unsigned, const QuorralRecordQuery *q, int, QuorralRecordCallback, void *) {
            FakeMedia &f = get();
            std::lock_guard<std::mutex> lock(f.mutex);
            f.queries.push_back(*q);
            return f.queryRecordCode;
        };
        a.getDeviceInfo = [](unsigned, QuorralDeviceInfo *out, int) {
            FakeMedia &f = get();
            std::lock_guard<std::mutex> lock(f.mutex);
            ++f.deviceInfoCalls;
            if (!f.deviceInfo)
                return 5;
            f.deviceInfo(out);
            return 0;
        };
        return a;
    }
};
