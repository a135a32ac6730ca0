// The device simulator: a TCP server on loopback that serves the fixture's devices,
// recorders and channels over Quorral's framed protocol (live video and sound, talk,
// recordings with query, playback and download, PTZ and presets, device information),
// and a control interface for tests, as C++ calls and as text lines (control()).
//
// Public calls are thread-safe. The server runs its own threads: "dv-accept", per link
// "dv-rd"/"dv-wr", per live stream "dv-live", per sound source "dv-audio", per playback
// "dv-play" and per download "dv-dl" with its encoders "dv-enc"; stop() joins them all.
#pragma once

#include "sim/SimFixture.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

// Opens a listening TCP socket on host:port, host a numeric IPv4 or IPv6 address (IPv6
// sockets take IPv6 only); port 0 picks a free one. Returns the socket, or -1; the bound
// port goes to *boundPort.
int listenTcp(const std::string &host, int port, int backlog, int *boundPort);


struct StreamConfig {
    int codec = 1;  // raw codec: 1 H.264, 4 H.265
    int width = 640;
    int height = 360;
    int fps = 25;
};

struct ChannelConfig {
    int number = 1;
    std::string name;
    bool online = true;
    StreamConfig main;
    StreamConfig sub;
    StreamConfig record;
    int audioCodec = -1;  // raw codec, -1 without sound
    int audioRate = 8000;
    bool talk = false;
    bool ptz = false;
    std::vector<std::pair<int, int>> schedule;  // seconds of the day [from, to)
    int fileSec = 300;
    std::map<int, std::string> presets;  // initial table
};

struct DeviceConfig {
    std::string sn;
    std::string name;
    std::string model;
    std::string firmware;
    bool online = true;
    bool streamDownload = false;
    std::vector<ChannelConfig> channels;
};

// Reads the device side of a fixture: the devices of every enterprise.
std::vector<DeviceConfig> readDevices(const sim::SimFixture &fixture);

struct TalkFrameRecord {
    int channel = 0;
    std::vector<uint8_t> frame;  // as sent: 16-byte header + Speex payload
};

struct PtzRecord {
    int command = 0;
    int channel = 0;
    int value = 0;
    std::string text;
};

class DeviceServer {
public:
    explicit DeviceServer(const sim::SimFixture &fixture);
    ~DeviceServer();
    DeviceServer(const DeviceServer &) = delete;
    DeviceServer &operator=(const DeviceServer &) = delete;

    // Listens on host:port (0: a free port); host is a numeric IPv4 or IPv6 address
    // ("127.0.0.1", "::1"). false when the port cannot be bound.
    bool start(const std::string &host = "127.0.0.1", int port = 0);
    // Closes every link and joins every thread. Idempotent.
    void stop();
    int port() const { return port_; }

    // A play URL for the device, signed with the fixture's secret, pointing at this server
    // (the address it listens on, "[::1]" style for IPv6; a wildcard gives its loopback).
    std::string playUrl(const std::string &sn, int64_t expiresUnix) const;

    // Control. Each acts at once and returns without waiting for the client.
    void dropLinks(const std::string &sn);                // close every link of the device
    void setStalled(const std::string &sn, bool stalled); // media stops, the link stays
    // URLs seen so far answer 13 (those expiring at or before the latest seen, or now);
    // with `upTo`, those expiring at or before that time (seconds since the epoch).
    void makeUrlsStale(const std::string &sn, int64_t upTo = -1);
    void clearStaleUrls(const std::string &sn);           // undoes makeUrlsStale
    void setOffline(const std::string &sn, bool offline); // links close, logins fail (100)
    void setRefuseLogin(const std::string &sn, bool refuse); // logins answer 16
    void sendGarbage(const std::string &sn);              // malformed bytes on every link
    void setSlowLink(const std::string &sn, int bytesPerSec); // 0: full speed
    // Playback resumes are answered (and continue) this many ms from the position asked
    // for; 0 answers them exactly.
    void setResumeShift(const std::string &sn, int64_t ms);

    // Read back.
    std::vector<TalkFrameRecord> talkFrames(const std::string &sn) const;
    std::vector<PtzRecord> ptzCommands(const std::string &sn) const;
    std::map<int, std::string> presets(const std::string &sn, int channel) const;
    int loginCount(const std::string &sn) const;         // logins accepted
    int loginAttemptCount(const std::string &sn) const;  // login requests, accepted or refused
    int linkCount(const std::string &sn) const;
    // The bytes of a recording file as downloads serve them (made whole here: meant for
    // short files); null for a bad name.
    std::shared_ptr<const std::vector<uint8_t>> recordingFile(const std::string &sn, const std::string &name);

    // The control interface as text, one command per line; the answer starts with "ok"
    // or "error". Commands: drop SN | stall SN on|off | stale SN | offline SN on|off |
    // refuse SN on|off | garbage SN | slow SN BYTES_PER_SEC | resumeshift SN MS | talk SN | ptz SN |
    // presets SN CH | logins SN | url SN SECONDS.
    std::string control(const std::string &line);

    // Internal parts, public for the implementation's helpers.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace devsim
