// Shared helpers of the Quorral tests: the in-process device simulator on a free port, a
// packet collector with bounded waits, and a decoder that reads the pictures' time marks.
#pragma once

#include "include/quorral.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/quorral/QuorralSimLogin.h"
#include "tests/WaitScale.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef QUORRAL_TEST_FIXTURE
#error "QUORRAL_TEST_FIXTURE must name the test fixture file"
#endif

struct Packet {
    uint32_t kind = 0;
    uint32_t type = 0;
    uint64_t time = 0;
    uint64_t dts = 0;
    uint64_t pts = 0;
    std::vector<uint8_t> data;
    bool end = false;  // the null packet
};

// Collects what a data callback delivers. Thread-safe; waits are bounded.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Packet> packets;
    std::vector<uint8_t> bytes;
    // Called on the delivering thread for every packet (after it was stored).
    std::function<void(unsigned stream, const Packet &)> onPacket;

    static void data(unsigned, unsigned stream, const NetRawPacket *p, void *user)
    {
        auto *self = static_cast<Collector *>(user);
        Packet pk;
        if (!p) {
            pk.end = true;
        } else {
            pk.kind = p->reserved;
            pk.type = p->frameType;
            pk.time = p->time;
            pk.dts = p->dts;
            pk.pts = p->pts;
            if (p->data && p->size)
                pk.data.assign(p->data, p->data + p->size);
        }
        std::function<void(unsigned, const Packet &)> hook;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->packets.push_back(pk);
            hook = self->onPacket;
        }
        self->changed.notify_all();
        if (hook)
            hook(stream, pk);
    }
    static void download(unsigned, unsigned, const uint8_t *data, uint64_t size, void *user)
    {
        auto *self = static_cast<Collector *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->bytes.insert(self->bytes.end(), data, data + size);
        }
        self->changed.notify_all();
    }
    bool waitFor(const std::function<bool()> &pred, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), pred);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
    std::vector<Packet> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }
};

// Decodes H.264/H.265 access units and reads the time mark of each picture.
class MarkReader {
public:
    explicit MarkReader(bool h265);
    ~MarkReader();
    // The marks of the pictures this packet completed (usually one).
    std::vector<uint64_t> decode(const std::vector<uint8_t> &au);

private:
    struct Impl;
    Impl *impl_;
};

// The simulator in-process, with short link timings for the client.
class QuorralEnv {
public:
    QuorralEnv()
    {
        useShortLinkTimings();
        fixture.load(QString::fromUtf8(QUORRAL_TEST_FIXTURE));
        server = std::make_unique<devsim::DeviceServer>(fixture);
        started = server->start("127.0.0.1", 0);
        QUORRAL_Init();
    }
    ~QuorralEnv()
    {
        QUORRAL_UnInit();
        server->stop();
    }
    std::string url(const std::string &sn, int64_t validSec = 600) const { return simPlayUrl(*server, sn, validSec); }
    int login(const std::string &url, unsigned *handle, const QuorralLoginCallbacks *cbs = nullptr, void *user = nullptr)
    {
        const LoginParamsV2 p = playUrlLogin(url);
        return QUORRAL_LoginV2(&p, handle, cbs, user);
    }

    sim::SimFixture fixture;
    std::unique_ptr<devsim::DeviceServer> server;
    bool started = false;
};
