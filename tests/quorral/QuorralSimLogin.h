// Play-URL logins to the in-process device simulator through the device SDK's login
// block, with the short link timings the simulator tests run under. Shared by the tests of
// the device SDK and of the libraries built on it.
#pragma once

#include "include/quorral.h"
#include "sim/device/DeviceServer.h"
#include "tests/WaitScale.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

// Short link timings, so a dropped link is noticed and retried quickly. Set before the
// device SDK starts. The silence after which a link counts as dead grows with the wait
// scale: under a sanitizer on a loaded machine the in-process simulator can take longer
// than 2.5 s over a long answer (a whole day's records), and the link would be dropped
// under the query.
inline void useShortLinkTimings()
{
    ::setenv("QUORRAL_DEAD_MS", std::to_string(halvextest::scaledMs(2500)).c_str(), 1);
    ::setenv("QUORRAL_PING_MS", "500", 1);
    ::setenv("QUORRAL_RETRY_MS", "6000", 1);
    ::setenv("QUORRAL_RETRY_INTERVAL_MS", "100", 1);
    ::setenv("QUORRAL_RETRY_SLOW_MS", "300", 1);
}

// The simulator's play URL of device `sn`, valid for `validSec` seconds from now
// (negative: expired that long ago).
inline std::string simPlayUrl(const devsim::DeviceServer &server, const std::string &sn, int64_t validSec = 600)
{
    return server.playUrl(sn, static_cast<int64_t>(std::time(nullptr)) + validSec);
}

// The login block of a play-URL login with the tests' time-outs (connect 2 s, reply 5 s).
// It points into `url`, which must outlive it.
inline LoginParamsV2 playUrlLogin(const std::string &url)
{
    LoginParamsV2 p{};
    p.loginType = 1;
    p.playUrl = url.c_str();
    p.playUrlLength = url.size();
    p.connectTimeoutMs = 2000;
    p.replyTimeoutMs = 5000;
    return p;
}
