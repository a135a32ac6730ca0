// Shared harness of the Strevo tests against the device simulator: the simulator started
// in-process on a free loopback port and libstrevo initialised around every test, play-URL
// logins, live opens, and the base of the callback collectors (one mutex, bounded waits).
#pragma once

#include "include/StrevoApi.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "sim/device/TimeMark.h"
#include "tests/quorral/QuorralSimLogin.h"
#include "tests/WaitScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef STREVO_TEST_FIXTURE
#error "STREVO_TEST_FIXTURE must name the test fixture file"
#endif

using SteadyClock = std::chrono::steady_clock;

// Wall-clock ms since 1970: the unit of the simulator's time marks.
inline uint64_t wallMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The time mark the simulator painted into a decoded picture (luma plane first, rows of
// the picture's width). false for sound, for the null frame and for a picture without a
// readable mark.
inline bool pictureMark(const AVRealFrame *f, uint64_t *mark)
{
    return f && f->kind == 0 && f->data && devsim::readTimeMark(f->data, f->width, f->width, f->height, mark);
}

// The base of a callback collector: one mutex over everything the callbacks record and a
// notice on every change. Thread-safe; waits are bounded.
struct CallbackLog {
    std::mutex mutex;
    std::condition_variable changed;

    // Runs `fn` under the lock and notifies. The notice goes out under the lock: some
    // reports run on pool threads nobody joins, and a test may destroy the collector as
    // soon as its wait returns.
    template <typename Fn>
    void update(Fn fn)
    {
        std::lock_guard<std::mutex> lock(mutex);
        fn();
        changed.notify_all();
    }
    // `pred` runs under the lock.
    bool waitFor(const std::function<bool()> &pred, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), pred);
    }
    // Lets `ms` pass (not scaled), for what must not happen meanwhile.
    void idle(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(ms), [] { return false; });
    }
    template <typename T>
    T read(const std::function<T()> &fn)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return fn();
    }
};

// The states and errors a player channel reports. The callbacks' user is the Derived
// collector, whose note(handle) records the media handle each callback carries.
template <typename Derived>
struct PlayerLog : CallbackLog {
    std::vector<int> states;
    std::vector<int> errors;

    static void onState(unsigned handle, int state, void *user)
    {
        auto *self = static_cast<Derived *>(user);
        self->update([&] {
            self->note(handle);
            self->states.push_back(state);
        });
    }
    static void onError(unsigned handle, int code, void *user)
    {
        auto *self = static_cast<Derived *>(user);
        self->update([&] {
            self->note(handle);
            self->errors.push_back(code);
        });
    }
    // Whether `state` was reported at index `from` or later. Called with the mutex held.
    bool hasStateAfter(size_t from, int state)
    {
        return std::find(states.begin() + std::min(from, states.size()), states.end(), state) != states.end();
    }
};

// The simulator with the devices of STREVO_TEST_FIXTURE on a free loopback port, and
// libstrevo initialised, for the length of each test.
class StrevoSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.load(QString::fromUtf8(STREVO_TEST_FIXTURE)));
        server = std::make_unique<devsim::DeviceServer>(fixture);
        ASSERT_TRUE(server->start("127.0.0.1", 0));
        ASSERT_EQ(Strevo_Init(), 0);
    }
    void TearDown() override
    {
        Strevo_UnInit();
        if (server)
            server->stop();
    }
    // Logs in to device `sn` through its play URL; the library's code.
    int tryLogin(const std::string &sn, unsigned *handle)
    {
        const std::string url = simPlayUrl(*server, sn);
        const LoginParamsV2 p = playUrlLogin(url);
        LoginCallbacks cbs{};
        return Strevo_LoginV2(&p, handle, &cbs, nullptr);
    }
    // The login handle of device `sn`; a failed login fails the test and gives 0.
    unsigned login(const std::string &sn)
    {
        unsigned handle = 0;
        EXPECT_EQ(tryLogin(sn, &handle), 0) << sn;
        return handle;
    }
    // Opens a live channel reporting to `ev` (with Events::table()); the media handle, or
    // 0 and a failure.
    template <typename Events>
    static unsigned openLive(unsigned loginHandle, Events &ev, const PreviewVideoParams &params)
    {
        const auto cbs = Events::table();
        unsigned media = 0;
        EXPECT_EQ(Strevo_OpenVideo(loginHandle, &params, &media, &cbs, &ev), 0);
        return media;
    }

    sim::SimFixture fixture;
    std::unique_ptr<devsim::DeviceServer> server;
};
