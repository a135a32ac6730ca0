// Shared set-up of the download tests: a private data folder and account, the device
// simulator in-process on a free port with short recording files, the libraries
// started, "system.ini" overrides, task nodes for the fixture's channels, a status
// watcher with bounded waits, and an MP4 reader that checks tracks and time marks.
#pragma once

#include "halvex/download/DownloadNode.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dltest {

// Once per process: data folder, account, pools, Quorral, Tarvel, the simulator.
struct Env {
    static Env &get();
    sim::SimFixture fixture;
    std::unique_ptr<devsim::DeviceServer> server;
    QString dataDir;
    bool started = false;
    std::string url(const std::string &sn, int64_t validSec = 600) const;
    // Writes a system.ini with the given [download] lines (and the receive watchdog) and
    // loads it. The watchdog is timeoutSec times the wait scale (tests/WaitScale.h), long
    // unless a case is about it: a loaded machine under a sanitizer leaves a link silent
    // for seconds.
    void system(const std::string &downloadLines, int timeoutSec = 30) const;
};

// A channel node of the fixture: "c1" (DLCAM1: H.264, G.711 A, a gap 10:00:00-10:00:30),
// "c2" (DLCAM2: H.265, AAC, stream download), "c3" (DLCAM3: PCM), "n1#2" (the camera
// recorded on DLNVR1 channel 2).
std::shared_ptr<DeviceNode> channelNode(const std::string &which, int64_t urlValidSec = 600);

// Yesterday at hh:mm:ss (local time); recordings of every day are served.
QDateTime at(int h, int m, int s);

// Status and progress of one task, as its hooks report them.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> statuses;
    int progress = 0;
    // Every progress the task reported, in order, and whether it had received everything
    // by then (false: the download's share of the bar, true: the conversion's).
    struct ProgressReport {
        int value;
        bool allReceived;
    };
    std::vector<ProgressReport> progressReports;
    int auth = 0;
    int stopped = 0;
    void attach(DownloadNode &task, int index = 0);
    // Waits until the status is one of `wanted` (or ms pass); the status seen.
    int waitStatus(std::initializer_list<int> wanted, int ms);
    bool waitProgressAtLeast(int p, int ms);
    bool waitStopped(int ms);
};

struct Mp4Info {
    bool opened = false;
    std::string videoCodec;  // "h264" / "hevc"
    std::string videoTag;    // "avc1" / "hvc1"
    std::string audioCodec;  // "aac" or empty
    int videoPackets = 0;
    bool firstIsKey = false;
    int64_t firstPtsMs = -1;
    int64_t lastPtsMs = -1;
    uint64_t firstMark = 0;  // time marks of the first and last pictures (ms since 1970)
    uint64_t lastMark = 0;
    std::vector<std::vector<uint8_t>> videoPayloads;  // every video packet, in order
};
Mp4Info readMp4(const std::string &path, bool keepPayloads = false);

std::vector<uint8_t> readAll(const std::string &path);

}  // namespace dltest
