// One device login of libquorral: the TCP link to the device, its reader thread
// ("qr-io-<n>"), the requests waiting for answers, the streams opened on it and the
// silent reconnect.
#pragma once

#include "include/quorral.h"
#include "quorral/QuorralWire.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class QuorralStreamKind { Video, Audio, Talk, Playback, Download };

// One open stream. Packets are delivered only on the login's reader thread; close()
// waits for a delivery in progress unless it is called from inside that delivery.
class QuorralStream {
public:
    QuorralStream(unsigned handle, unsigned login, QuorralStreamKind kind)
        : handle_(handle), login_(login), kind_(kind) {}

    unsigned handle() const { return handle_; }
    unsigned login() const { return login_; }
    QuorralStreamKind kind() const { return kind_; }

    void setCallbacks(QuorralDataCallback data, QuorralDownloadDataCallback download, void *user);
    // Called by the open once its result is written: deliveries may start.
    void arm();
    // After it returns no delivery runs (except the caller's own) or starts.
    void close();
    bool closed() const;

    // Reader thread only. Before arm() packets are kept (bounded) and delivered later.
    void deliverMedia(uint32_t kindWord, uint32_t frameType, uint64_t time, uint64_t pts,
                      const uint8_t *data, size_t size);
    void deliverEnd();
    void deliverDownload(const uint8_t *data, size_t size);
    // Reader thread only: delivers what arrived before arm().
    void flushPending();

private:
    struct Pending {
        int what = 0;  // 0 media, 1 end, 2 download
        uint32_t kindWord = 0;
        uint32_t frameType = 0;
        uint64_t time = 0;
        uint64_t pts = 0;
        std::vector<uint8_t> data;
    };
    // Runs one delivery unless closed; false when closed or not armed yet.
    bool enter();
    void leave();
    void deliver(const Pending &p);

    const unsigned handle_;
    const unsigned login_;
    const QuorralStreamKind kind_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    // guarded by mutex_
    QuorralDataCallback data_ = nullptr;
    QuorralDownloadDataCallback download_ = nullptr;
    void *user_ = nullptr;
    bool armed_ = false;
    bool closed_ = false;
    bool busy_ = false;
    std::thread::id deliverer_;
    std::deque<Pending> pending_;
    size_t pendingBytes_ = 0;
};

class QuorralLogin : public std::enable_shared_from_this<QuorralLogin> {
public:
    QuorralLogin(unsigned handle, std::string url, const QuorralLoginCallbacks &callbacks, void *user,
                 int connectTimeoutMs, int replyTimeoutMs);
    ~QuorralLogin();

    unsigned handle() const { return handle_; }

    // Connects and logs in on the caller's thread, then starts the reader thread.
    int start();
    // Closes every stream, ends the link and joins the reader thread. 16 when called on
    // the reader thread itself. A reconnect try in progress (name lookup, connect, wait for
    // the login's answer) ends at once: stop() returns within a few milliseconds plus the
    // reader's callback in progress, if any.
    int stop();
    // The first half of stop() without waiting: the reader thread starts to end. Lets a
    // caller ending many logins have them end together, then stop() each.
    void requestStop();
    bool onReaderThread() const { return std::this_thread::get_id() == readerId_.load(); }

    // Sends a request and waits for its answer (at most timeoutMs). The answer body
    // (after the code) goes to `body`. Returns the device's code or 6/101/16.
    int call(uint16_t type, quorral_wire::Writer &payload, std::vector<uint8_t> &body, int timeoutMs);
    // Sends a request whose answer is handed to `done` on the reader thread (code, body)
    // exactly once: the answer, 6 at the time-out or 101 when the link drops. Not after stop().
    int callAsync(uint16_t type, quorral_wire::Writer &payload, int timeoutMs,
                  std::function<void(int, const std::vector<uint8_t> &)> done);
    // Sends without waiting. 101 when the link is down.
    int post(uint16_t type, quorral_wire::Writer &payload);

    void addStream(const std::shared_ptr<QuorralStream> &stream);
    void removeStream(unsigned handle);
    std::vector<std::shared_ptr<QuorralStream>> streams() const;

    void kpi(QuorralKpi &out) const;
    void setDeviceText(const std::string &model, const std::string &firmware, int channels);
    int replyTimeoutMs() const { return replyTimeoutMs_; }

private:
    struct Waiter {
        bool done = false;
        int code = 0;
        std::vector<uint8_t> body;
        std::function<void(int, const std::vector<uint8_t> &)> async;
        std::chrono::steady_clock::time_point deadline;
    };

    // Resolve + connect (together within timeoutConnectMs) + login on a fresh socket; the
    // socket in fd on 0. `report` logs why the device could not be reached.
    int connectAndLogin(int &fd, int timeoutConnectMs, int timeoutReplyMs, bool report);
    void readerLoop();
    // false when the link must be dropped.
    bool handleFrame(const quorral_wire::FrameHeader &h, const std::vector<uint8_t> &payload);
    void dropLink();
    // Retries until logged in again, refused or stop() is called; a device that misses the
    // first try is reported (101) once. 0 on success, else the refusal to report.
    int reconnect();
    void completeWaiters(int code, bool onlyExpired);
    void wake();
    int sendFrame(const std::vector<uint8_t> &frame);

    const unsigned handle_;
    const std::string url_;
    const QuorralLoginCallbacks callbacks_;
    void *const user_;
    const int connectTimeoutMs_;
    const int replyTimeoutMs_;
    quorral_wire::PlayUrl parsed_;

    std::thread reader_;
    std::atomic<std::thread::id> readerId_{};
    int wakeFd_ = -1;           // eventfd: stop, pending flushes
    std::atomic<bool> stopping_{false};

    std::mutex sendMutex_;
    // guarded by sendMutex_
    int fd_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    // guarded by mutex_
    bool linkUp_ = false;
    bool gaveUp_ = false;  // refused on reconnect: no more tries until stop()
    uint32_t nextRequest_ = 1;
    std::map<uint32_t, std::shared_ptr<Waiter>> waiters_;
    std::map<unsigned, std::shared_ptr<QuorralStream>> streams_;
    std::string model_;
    std::string firmware_;
    int channels_ = 0;
    uint32_t loginMs_ = 0;
    uint32_t reconnects_ = 0;
};
