/*
 * Keeps one TCP login to a device and carries requests and stream data over it. start() resolves
 * the host, connects and sends the login frame on the caller's thread, then starts a reader thread
 * that does all receiving: it parses frames, matches replies to waiting requests by id, routes
 * media, end and download frames to QuorralStream objects, sends pings, expires async requests,
 * and drops and reconnects the link when it breaks or goes quiet. Senders share the socket under
 * sendMutex_, while mutex_ guards the waiters, the streams, the link flag and the device details.
 * A QuorralStream queues what arrives before arm(), and while older entries wait, so its callbacks
 * keep arrival order; close() waits for a delivery running on another thread.
 */
#include "quorral/QuorralLogin.h"

#include "quorral/QuorralResolver.h"
#include "toolkit/Logger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace quorral_wire;
using Clock = std::chrono::steady_clock;

namespace {

// Link tuning. The environment may change them (tests do); values in ms.
int envMs(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    // An unset or empty variable keeps the fallback.
    if (!v || !*v)
        return fallback;
    const long n = std::strtol(v, nullptr, 10);
    // Only 1 to 3599999 ms is accepted; strtol gives 0 for text with no leading digits, so "abc",
    // "0" or "-5" all fall back.
    return n > 0 && n < 3600000 ? static_cast<int>(n) : fallback;
}
// Read once when the reader thread starts, as is deadLinkMs(), so a change takes effect only for
// later logins.
int pingIntervalMs() { return envMs("QUORRAL_PING_MS", 1000); }
int deadLinkMs() { return envMs("QUORRAL_DEAD_MS", 6000); }
// An outage is retried every retryIntervalMs for its first retryQuickMs, then every
// retrySlowMs until the device answers or the login ends: a device back after any outage
// is logged in again within retrySlowMs (plus one attempt's time-outs).
int retryQuickMs() { return envMs("QUORRAL_RETRY_MS", 30000); }
// With the defaults, attempts in the first 30000 ms after the link was lost are 300 ms apart, and
// later ones are 2000 ms apart.
int retryIntervalMs() { return envMs("QUORRAL_RETRY_INTERVAL_MS", 300); }
int retrySlowMs() { return envMs("QUORRAL_RETRY_SLOW_MS", 2000); }

// Refusals of the URL, the access key or the login itself: retrying will not change them.
bool isRefusal(int code)
{
    // Any code that lies numerically between the two bounds counts, as does SDK_ERR_NOT_ALLOWED;
    // reconnect() stops retrying on these.
    return (code >= SDK_ERR_URL_EXPIRED && code <= SDK_ERR_ACCESS_KEY_INVALID) || code == SDK_ERR_NOT_ALLOWED;
}
// The bound of a request's answer when the login block leaves it 0.
int defaultReplyMs() { return envMs("QUORRAL_REPLY_MS", 5000); }

// Cap on the bytes one stream queues. Media and download data past it are dropped, while end
// markers take no bytes and are always queued.
constexpr size_t kMaxPendingBytes = 4u << 20;  // kept before an open returns

int64_t msSince(Clock::time_point t)
{
    // Whole milliseconds, truncated toward zero.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool sendAll(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE. Partial writes loop until every byte is sent.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes before the deadline; gives up only once the deadline has passed
// (the time left is rounded up, so that a wait never ends short of its bound), or at once
// when cancelFd (polled, never read) is readable.
bool recvAll(int fd, uint8_t *p, size_t n, Clock::time_point deadline, int cancelFd)
{
    while (n > 0) {
        // Rounding up turns, for example, 0.4 ms left into a 1 ms poll, so the loop never gives up
        // before the deadline.
        const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd pfds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int r = ::poll(pfds, 2, static_cast<int>(left));
        // A cancel wins even when data is ready on fd at the same time.
        if (r > 0 && (pfds[1].revents & POLLIN))
            return false;
        // A time-out or signal loops back, and the recomputed time left ends the loop once the
        // deadline has passed.
        if (r == 0 || (r < 0 && errno == EINTR))
            continue;  // the deadline decides
        if (r < 0)
            return false;
        const ssize_t got = ::recv(fd, p, n, 0);
        // Zero means the peer closed the connection.
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- QuorralStream

void QuorralStream::setCallbacks(QuorralDataCallback data, QuorralDownloadDataCallback download, void *user)
{
    // Set under the lock so that deliver() and deliverMedia() always copy a matching set of
    // callbacks and user pointer.
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = data;
    download_ = download;
    user_ = user;
}

void QuorralStream::arm()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Until this is called, every frame is queued. The reader loop's flushPending() drains the
    // queue afterwards.
    armed_ = true;
}

void QuorralStream::close()
{
    // The queue is emptied first, so nothing queued is delivered after close() returns.
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    pending_.clear();
    pendingBytes_ = 0;
    const auto self = std::this_thread::get_id();
    // Waits for a delivery running on another thread. Called from inside the stream's own callback
    // (deliverer_ is this thread), it returns at once instead of deadlocking on itself.
    idle_.wait(lock, [&] { return !busy_ || deliverer_ == self; });
}

bool QuorralStream::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool QuorralStream::enter()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused once closed or before arm(). Otherwise busy_ is set, which makes close() wait until
    // leave().
    if (closed_ || !armed_)
        return false;
    busy_ = true;
    deliverer_ = std::this_thread::get_id();
    return true;
}

void QuorralStream::leave()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        deliverer_ = std::thread::id();
    }
    // Notified after the lock is released, so a woken close() can take it at once.
    idle_.notify_all();
}

void QuorralStream::deliver(const Pending &p)
{
    QuorralDataCallback data;
    QuorralDownloadDataCallback download;
    void *user;
    {
        // The callbacks are copied and then called with no lock held, so a callback may call
        // setCallbacks() or close() itself.
        std::lock_guard<std::mutex> lock(mutex_);
        data = data_;
        download = download_;
        user = user_;
    }
    // The what field tells the entry's kind: 2 is download data, 1 is the end of a playback, which
    // reaches the data callback with a null packet, and 0 is media.
    if (p.what == 2) {
        if (download)
            download(login_, handle_, p.data.data(), p.data.size(), user);
        return;
    }
    if (!data)
        return;
    if (p.what == 1) {
        data(login_, handle_, nullptr, user);
        return;
    }
    NetRawPacket pkt{};
    pkt.reserved = p.kindWord;
    pkt.frameType = p.frameType;
    pkt.time = p.time;
    pkt.dts = p.pts;
    // The dts field gets the pts value, as on the direct path in deliverMedia().
    pkt.pts = p.pts;
    pkt.size = p.data.size();
    // An empty payload is passed as a null pointer with size 0.
    pkt.data = p.data.empty() ? nullptr : p.data.data();
    data(login_, handle_, &pkt, user);
}

void QuorralStream::flushPending()
{
    // Takes one entry at a time under the lock and delivers it without the lock. Frames arriving
    // meanwhile queue behind it, because the queue is not empty.
    for (;;) {
        Pending p;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!armed_ || closed_ || pending_.empty())
                return;
            p = std::move(pending_.front());
            pending_.pop_front();
            // End markers carry no data, and std::min keeps the count from wrapping below zero.
            pendingBytes_ -= std::min(pendingBytes_, p.data.size());
        }
        // If close() ran in between, the popped entry is discarded.
        if (!enter())
            return;
        deliver(p);
        leave();
    }
}

namespace {
}  // namespace

void QuorralStream::deliverMedia(uint32_t kindWord, uint32_t frameType, uint64_t time, uint64_t pts,
                                 const uint8_t *data, size_t size)
{
    Pending p;
    p.what = 0;
    p.kindWord = kindWord;
    p.frameType = frameType;
    p.time = time;
    p.pts = pts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        // A backlog also forces queueing, so this packet cannot overtake older queued ones that
        // flushPending() has not yet delivered.
        if (!armed_ || !pending_.empty()) {
            // With the 4 MiB cap (4194304 bytes), 4194000 bytes queued plus a 500-byte packet
            // makes 4194500, which is over the cap, so the packet is dropped.
            if (pendingBytes_ + size > kMaxPendingBytes)
                return;  // an open that never returns must not grow memory without end
            p.data.assign(data, data + size);
            pendingBytes_ += size;
            pending_.push_back(std::move(p));
            return;
        }
        // busy_ is set here directly rather than through enter(), because closed_ and armed_ were
        // just checked under this same lock.
        busy_ = true;
        deliverer_ = std::this_thread::get_id();
    }
    // Zero-copy path: the payload stays in the reader's buffer for the call.
    QuorralDataCallback cb;
    void *user;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cb = data_;
        user = user_;
    }
    // With no data callback the packet is discarded, but busy_ is still cleared by leave().
    if (cb) {
        NetRawPacket pkt{};
        pkt.reserved = kindWord;
        pkt.frameType = frameType;
        pkt.time = time;
        pkt.dts = pts;
        pkt.pts = pts;
        pkt.size = size;
        pkt.data = size ? data : nullptr;
        cb(login_, handle_, &pkt, user);
    }
    leave();
}

void QuorralStream::deliverEnd()
{
    Pending p;
    p.what = 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        if (!armed_ || !pending_.empty()) {
            // No byte-cap check is made here, since an end marker holds no data.
            pending_.push_back(std::move(p));
            return;
        }
    }
    // close() may run between the unlock and this call; enter() then fails and the marker is
    // dropped.
    if (!enter())
        return;
    deliver(p);
    leave();
}

void QuorralStream::deliverDownload(const uint8_t *data, size_t size)
{
    Pending p;
    p.what = 2;
    // The payload is copied before the state is checked, because deliver() takes a queued entry
    // either way.
    p.data.assign(data, data + size);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        if (!armed_ || !pending_.empty()) {
            if (pendingBytes_ + size > kMaxPendingBytes)
                return;
            pendingBytes_ += size;
            pending_.push_back(std::move(p));
            return;
        }
    }
    if (!enter())
        return;
    deliver(p);
    leave();
}

// ---------------------------------------------------------------- QuorralLogin

QuorralLogin::QuorralLogin(unsigned handle, std::string url, const QuorralLoginCallbacks &callbacks, void *user,
                           int connectTimeoutMs, int replyTimeoutMs)
    : handle_(handle), url_(std::move(url)), callbacks_(callbacks), user_(user),
      connectTimeoutMs_(connectTimeoutMs > 0 ? connectTimeoutMs : 5000),
      replyTimeoutMs_(replyTimeoutMs > 0 ? replyTimeoutMs : defaultReplyMs())
{
    // A non-blocking eventfd that stop() writes to wake every wait. If it cannot be created it
    // stays -1 and start() returns SDK_ERR_INTERNAL.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

QuorralLogin::~QuorralLogin()
{
    // The reader thread is joined before wakeFd_ is closed, because the thread polls that
    // descriptor.
    stop();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

int QuorralLogin::connectAndLogin(int &fd, int timeoutConnectMs, int timeoutReplyMs, bool report)
{
    const auto started = Clock::now();
    // Name lookup and connect share the connect time-out: a resolver that never answers
    // costs no more than a device that never answers.
    const auto connectDeadline = started + std::chrono::milliseconds(timeoutConnectMs);
    // Filled by the resolver with every address of the host; connectAny() is given all of them.
    std::vector<quorral_net::Address> addresses;
    // Every wait below also ends when stop() writes the wake-up fd (never read here: the
    // reader loop sees it after this returns).
    const auto resolved = quorral_net::Resolver::instance().resolve(parsed_.host, parsed_.port, connectDeadline,
                                                                    addresses, wakeFd_);
    if (resolved != quorral_net::ResolveStatus::Ok) {
        // A cancellation comes from stop(), so it is not logged.
        if (report && resolved != quorral_net::ResolveStatus::Cancelled) {
            if (resolved == quorral_net::ResolveStatus::TimedOut)
                WarnL << "Quorral login " << handle_ << ": " << parsed_.host << " did not resolve within "
                      << timeoutConnectMs << " ms";
            else
                WarnL << "Quorral login " << handle_ << ": " << parsed_.host << " has no address";
        }
        fd = -1;
        return SDK_ERR_NET_CONNECT;
    }
    // Connecting shares the deadline left over from the name lookup.
    fd = quorral_net::connectAny(addresses, connectDeadline, wakeFd_);
    if (fd < 0)
        return SDK_ERR_NET_CONNECT;
    Writer w;
    w.text(url_);
    // The login frame carries the URL and request id 0.
    const auto frame = makeFrame(MSG_LOGIN, 0, w);
    if (!sendAll(fd, frame.data(), frame.size())) {
        ::close(fd);
        fd = -1;
        return SDK_ERR_NET_CONNECT;
    }
    // The first message after a login request is its answer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutReplyMs);
    uint8_t head[kHeaderSize];
    // Frames longer than 64 KiB are not accepted while logging in.
    FrameParser parser(64 * 1024);
    FrameHeader h;
    std::vector<uint8_t> payload;
    int code = SDK_ERR_TIMEOUT;
    if (recvAll(fd, head, sizeof(head), deadline, wakeFd_)) {
        parser.feed(head, sizeof(head));
        uint32_t len = 0;
        // The body length is read from header bytes 12 to 15 in host byte order, so the body can
        // be read exactly before the parser is fed.
        std::memcpy(&len, head + 12, 4);
        // An oversized length gets an empty buffer and fails with SDK_ERR_NET_OTHER without
        // reading the body.
        std::vector<uint8_t> body(len <= 64 * 1024 ? len : 0);
        if (len > 64 * 1024) {
            code = SDK_ERR_NET_OTHER;
        } else if (recvAll(fd, body.data(), body.size(), deadline, wakeFd_)) {
            parser.feed(body.data(), body.size());
            // Only a complete frame of type MSG_REPLY is accepted; anything else arriving first
            // fails the login.
            if (parser.next(h, payload) == 1 && h.type == MSG_REPLY) {
                Reader r(payload.data(), payload.size());
                // A nonzero code from the device is returned as it is, so reconnect() can tell
                // refusals from outages with isRefusal().
                code = r.i32();
                if (!r.ok()) {
                    code = SDK_ERR_NET_OTHER;
                } else if (code == 0) {
                    // On success the code is followed by the model, the firmware and the channel
                    // count; a short payload fails the login.
                    const std::string model = r.text();
                    const std::string firmware = r.text();
                    const int channels = r.i32();
                    if (r.ok())
                        setDeviceText(model, firmware, channels);
                    else
                        code = SDK_ERR_NET_OTHER;
                }
            } else {
                code = SDK_ERR_NET_OTHER;
            }
        }
    }
    // On every failure the socket is closed and fd is returned as -1.
    if (code != 0) {
        ::close(fd);
        fd = -1;
        return code;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Measured from before the name lookup, so the lookup time is included.
    loginMs_ = static_cast<uint32_t>(msSince(started));
    return 0;
}

int QuorralLogin::start()
{
    // The URL is parsed once; reconnect() reuses parsed_.
    if (!parsePlayUrl(url_, parsed_))
        return SDK_ERR_URL_INVALID;
    if (wakeFd_ < 0)
        return SDK_ERR_INTERNAL;
    int fd = -1;
    // report=true makes the first login log resolve failures, which reconnect() attempts do not.
    const int code = connectAndLogin(fd, connectTimeoutMs_, replyTimeoutMs_, true);
    if (code != 0)
        return code;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // fd_ is set before linkUp_, so a call() that sees the link up also finds a socket to send
        // on.
        fd_ = fd;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        linkUp_ = true;
    }
    // A host containing a colon is treated as IPv6 and shown in brackets.
    const bool v6 = parsed_.host.find(':') != std::string::npos;
    InfoL << "Quorral login " << handle_ << " to " << parsed_.sn << " at " << (v6 ? "[" : "") << parsed_.host
          << (v6 ? "]:" : ":") << parsed_.port;
    // The thread starts only after the login succeeded.
    reader_ = std::thread([this] { readerLoop(); });
    return 0;
}

void QuorralLogin::requestStop()
{
    // stopping_ is set before the wake-up, so the thread that wakes already sees it.
    stopping_ = true;
    wake();
}

int QuorralLogin::stop()
{
    // The reader thread cannot join itself.
    if (onReaderThread())
        return SDK_ERR_NOT_ALLOWED;
    std::vector<std::shared_ptr<QuorralStream>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &kv : streams_)
            all.push_back(kv.second);
        // Streams are taken out under the lock but closed outside it, since close() may wait for a
        // callback that itself takes this login's lock.
        streams_.clear();
    }
    for (auto &s : all)
        s->close();
    requestStop();
    // Joined before fd_ is closed, so the reader never polls a closed descriptor.
    if (reader_.joinable())
        reader_.join();
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        linkUp_ = false;
        // Outstanding async requests are dropped without their callbacks being called.
        waiters_.clear();  // no reply callback after logout
    }
    answered_.notify_all();
    return 0;
}

void QuorralLogin::wake()
{
    const uint64_t one = 1;
    // Adds 1 to the eventfd counter; each waiter drains it with read(). The result is ignored, and
    // the (void)! cast silences the unused-result warning.
    if (wakeFd_ >= 0)
        (void)!::write(wakeFd_, &one, sizeof(one));
}

int QuorralLogin::sendFrame(const std::vector<uint8_t> &frame)
{
    // Serialises senders so that frames from several threads never interleave on the socket.
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (fd_ < 0)
        return SDK_ERR_NET_DISCONNECTED;
    if (!sendAll(fd_, frame.data(), frame.size())) {
        // The reader notices the shut-down socket and reconnects.
        ::shutdown(fd_, SHUT_RDWR);
        return SDK_ERR_NET_DISCONNECTED;
    }
    return 0;
}

int QuorralLogin::call(uint16_t type, Writer &payload, std::vector<uint8_t> &body, int timeoutMs)
{
    // The reader thread must not block waiting for a reply it would itself have to read.
    if (onReaderThread())
        return SDK_ERR_NOT_ALLOWED;
    if (timeoutMs <= 0)
        timeoutMs = replyTimeoutMs_;
    auto waiter = std::make_shared<Waiter>();
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!linkUp_)
            return SDK_ERR_NET_DISCONNECTED;
        // Ids increase with each request and are matched against the id in the reply header. Login
        // frames and post() use 0.
        id = nextRequest_++;
        waiter->deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Registered before the send, so a reply that arrives quickly still finds its waiter.
        waiters_[id] = waiter;
    }
    const int sent = sendFrame(makeFrame(type, id, payload));
    std::unique_lock<std::mutex> lock(mutex_);
    if (sent != 0) {
        waiters_.erase(id);
        return sent;
    }
    // Woken when handleFrame() or completeWaiters() sets done. If the deadline passes first, the
    // result is SDK_ERR_TIMEOUT and a later reply is ignored, because the entry is erased.
    const bool done = answered_.wait_until(lock, waiter->deadline, [&] { return waiter->done; });
    waiters_.erase(id);
    if (!done)
        return SDK_ERR_TIMEOUT;
    // The reply body follows the result code in the reply payload.
    body = std::move(waiter->body);
    return waiter->code;
}

int QuorralLogin::callAsync(uint16_t type, Writer &payload, int timeoutMs,
                            std::function<void(int, const std::vector<uint8_t> &)> done)
{
    // Unlike call(), this may be used on the reader thread. done runs on the reader thread, from
    // handleFrame() or completeWaiters(), and not at all once stopping_ is set.
    if (timeoutMs <= 0)
        timeoutMs = replyTimeoutMs_;
    auto waiter = std::make_shared<Waiter>();
    waiter->async = std::move(done);
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!linkUp_)
            return SDK_ERR_NET_DISCONNECTED;
        id = nextRequest_++;
        waiter->deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        waiters_[id] = waiter;
    }
    if (sendFrame(makeFrame(type, id, payload)) != 0) {
        // Accepted all the same: the reader reports 101 with the link drop.
        return 0;
    }
    return 0;
}

int QuorralLogin::post(uint16_t type, Writer &payload)
{
    // Sent with id 0 and no waiter, so any answer is ignored.
    return sendFrame(makeFrame(type, 0, payload));
}

void QuorralLogin::addStream(const std::shared_ptr<QuorralStream> &stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A stream registered under a handle already in use replaces the older one.
    streams_[stream->handle()] = stream;
}

void QuorralLogin::removeStream(unsigned handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(handle);
}

std::vector<std::shared_ptr<QuorralStream>> QuorralLogin::streams() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A snapshot copy, so callers can iterate and deliver without holding mutex_.
    std::vector<std::shared_ptr<QuorralStream>> out;
    for (auto &kv : streams_)
        out.push_back(kv.second);
    return out;
}

void QuorralLogin::kpi(QuorralKpi &out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Zeroing first, then copying at most size-1 bytes, keeps each text null-terminated.
    std::memset(&out, 0, sizeof(out));
    std::strncpy(out.model, model_.c_str(), sizeof(out.model) - 1);
    std::strncpy(out.firmware, firmware_.c_str(), sizeof(out.firmware) - 1);
    // Clamped into the uint16_t range: for example -1 becomes 0 and 70000 becomes 65535.
    out.channelCount = static_cast<uint16_t>(channels_ < 0 ? 0 : channels_ > 65535 ? 65535 : channels_);
    out.loginMs = loginMs_;
    out.reconnects = reconnects_;
}

void QuorralLogin::setDeviceText(const std::string &model, const std::string &firmware, int channels)
{
    std::lock_guard<std::mutex> lock(mutex_);
    model_ = model;
    firmware_ = firmware;
    channels_ = channels;
}

void QuorralLogin::completeWaiters(int code, bool onlyExpired)
{
    std::vector<std::shared_ptr<Waiter>> asyncDone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            auto &w = it->second;
            // In expiry mode (each reader pass, code SDK_ERR_TIMEOUT) only async waiters past
            // their deadline are finished, since call() times out its own waiters. On a link drop
            // every waiter is finished.
            if (onlyExpired && (w->deadline > now || !w->async)) {
                ++it;
                continue;
            }
            w->done = true;
            w->code = code;
            if (w->async) {
                asyncDone.push_back(w);
                it = waiters_.erase(it);
            } else {
                ++it;  // the caller erases its own entry
            }
        }
    }
    // Wakes synchronous callers blocked in call() so they see done.
    answered_.notify_all();
    static const std::vector<uint8_t> empty;
    // Callbacks run after the lock is released, and are skipped once stop() has begun.
    for (auto &w : asyncDone)
        if (!stopping_)
            w->async(code, empty);
}

void QuorralLogin::dropLink()
{
    {
        // After this, fd_ is -1, and on its next pass the reader loop starts reconnect().
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        linkUp_ = false;
    }
    // Every request in flight fails with SDK_ERR_NET_DISCONNECTED, because its reply cannot come
    // over the new socket.
    completeWaiters(SDK_ERR_NET_DISCONNECTED, false);
}

int QuorralLogin::reconnect()
{
    const auto started = Clock::now();
    bool reported = false;
    while (!stopping_) {
        int fd = -1;
        // Attempts use shorter bounds (connect at most 2000 ms, reply at most 3000 ms) and
        // report=false, so failures are not logged each time.
        const int code =
            connectAndLogin(fd, std::min(connectTimeoutMs_, 2000), std::min(replyTimeoutMs_, 3000), false);
        if (code == 0) {
            {
                std::lock_guard<std::mutex> lock(sendMutex_);
                fd_ = fd;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            linkUp_ = true;
            // Counted for kpi(); only successful reconnects increment it.
            ++reconnects_;
            return 0;
        }
        if (stopping_)
            break;  // the try was cut short by stop(): nothing to report
        // A refusal of the URL or the login itself will not change by retrying.
        if (isRefusal(code))
            return code;
        // The device is away, not just the link blipped: said once per outage, so the
        // caller can show it, and retried on.
        if (!reported) {
            reported = true;
            WarnL << "Quorral login " << handle_ << ": " << parsed_.sn << " is away (" << code << "), retrying";
            if (callbacks_.status)
                callbacks_.status(SDK_ERR_NET_DISCONNECTED, handle_, user_);
        }
        // The wait is chosen per attempt from the time since this outage began.
        const int waitMs = msSince(started) < retryQuickMs() ? retryIntervalMs() : retrySlowMs();
        pollfd pfd{wakeFd_, POLLIN, 0};
        ::poll(&pfd, 1, waitMs);
        uint64_t v;
        (void)!::read(wakeFd_, &v, sizeof(v));
    }
    return SDK_ERR_NET_DISCONNECTED;
}

void QuorralLogin::readerLoop()
{
    readerId_ = std::this_thread::get_id();
    // Linux limits thread names to 15 characters. The handle modulo 100000000 has at most 8
    // digits, so with "qr-io-" the name fits in 14.
    const std::string name = "qr-io-" + std::to_string(handle_ % 100000000u);
    ::prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);

    FrameParser parser;
    FrameHeader h;
    std::vector<uint8_t> payload;
    // Each recv() reads at most 256 KiB; the parser joins frames split across reads.
    std::vector<uint8_t> buf(256 * 1024);
    auto lastRecv = Clock::now();
    auto lastPing = Clock::now();
    const int pingMs = pingIntervalMs();
    const int deadMs = deadLinkMs();

    while (!stopping_) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            fd = fd_;
        }
        // The fd is -1 after dropLink(), or after a refused reconnect.
        if (fd < 0) {
            bool gaveUp;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                gaveUp = gaveUp_;
            }
            // After a refusal, the thread only idles in 500 ms steps until stop().
            if (gaveUp) {
                pollfd pfd{wakeFd_, POLLIN, 0};
                ::poll(&pfd, 1, 500);
                uint64_t v;
                (void)!::read(wakeFd_, &v, sizeof(v));
                continue;
            }
            WarnL << "Quorral login " << handle_ << " lost the link to " << parsed_.sn << ", reconnecting";
            const int code = reconnect();
            if (stopping_)
                break;
            if (code == 0) {
                // A fresh parser drops any partial frame left from the old socket.
                parser = FrameParser();
                lastRecv = lastPing = Clock::now();
                InfoL << "Quorral login " << handle_ << " reconnected";
                if (callbacks_.reconnected)
                    callbacks_.reconnected(handle_, user_);
            } else {
                // Only a refusal ends the retries: the login stays dead until its logout.
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    gaveUp_ = true;
                }
                WarnL << "Quorral login " << handle_ << " refused on reconnect: " << code;
                if (callbacks_.status)
                    callbacks_.status(code, handle_, user_);
            }
            continue;
        }

        pollfd pfds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // The 100 ms bound lets pings, dead-link checks and request expiry run even when nothing
        // arrives.
        const int r = ::poll(pfds, 2, 100);
        if (r < 0 && errno != EINTR) {
            dropLink();
            continue;
        }
        // Drains the wake-up counter so the next poll does not return at once.
        if (pfds[1].revents & POLLIN) {
            uint64_t v;
            (void)!::read(wakeFd_, &v, sizeof(v));
        }
        if (stopping_)
            break;
        bool drop = false;
        if (pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
            if (got <= 0) {
                // EINTR and EAGAIN are harmless; zero bytes (peer closed) or any other error drops
                // the link.
                if (!(got < 0 && (errno == EINTR || errno == EAGAIN)))
                    drop = true;
            } else {
                parser.feed(buf.data(), static_cast<size_t>(got));
                for (;;) {
                    // A positive value is a complete frame, 0 means more bytes are needed, and a
                    // negative value is malformed data.
                    const int n = parser.next(h, payload);
                    if (n == 0)
                        break;
                    lastRecv = Clock::now();  // whole messages count, not trickling bytes
                    if (n < 0 || !handleFrame(h, payload)) {
                        WarnL << "Quorral login " << handle_ << ": malformed data from the device";
                        drop = true;
                        break;
                    }
                    if (stopping_)
                        break;
                }
            }
        }
        // Streams whose open returned after their first packets arrived.
        for (auto &s : streams())
            s->flushPending();
        completeWaiters(SDK_ERR_TIMEOUT, true);
        // With the defaults, more than 6000 ms without a whole message drops the link even though
        // pings still go out every 1000 ms.
        if (!drop && msSince(lastRecv) > deadMs)
            drop = true;
        if (!drop && msSince(lastPing) >= pingMs) {
            lastPing = Clock::now();
            Writer w;
            // A failed ping send has already shut the socket down; dropping the link here closes
            // it at once.
            if (post(MSG_PING, w) != 0)
                drop = true;
        }
        if (drop)
            dropLink();
    }
    // Cleared on exit, including after break on stop.
    readerId_ = std::thread::id();
}

bool QuorralLogin::handleFrame(const FrameHeader &h, const std::vector<uint8_t> &payload)
{
    // Returns false only when fixed fields are missing, which makes the reader drop the link.
    Reader r(payload.data(), payload.size());
    switch (h.type) {
    case MSG_PONG:
        return true;
    case MSG_REPLY: {
        const int code = r.i32();
        if (!r.ok())
            return false;
        std::shared_ptr<Waiter> w;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = waiters_.find(h.id);
            // Also covers replies to ids that were never asked for, or that completeWaiters() has
            // already finished.
            if (it == waiters_.end() || it->second->done)
                return true;  // late answer of a request that timed out
            w = it->second;
            w->done = true;
            w->code = code;
            size_t n = 0;
            const uint8_t *rest = r.rest(&n);
            w->body.assign(rest, rest + n);
            // Async waiters are erased here; synchronous ones stay for call() to erase.
            if (w->async)
                waiters_.erase(it);
        }
        // The async callback runs on the reader thread after the lock is released.
        if (w->async)
            w->async(code, w->body);
        else
            answered_.notify_all();
        return true;
    }
    case MSG_MEDIA: {
        const uint32_t stream = r.u32();
        const uint32_t kind = r.u32();
        const uint32_t frameType = r.u32();
        const uint64_t time = r.u64();
        const uint64_t pts = r.u64();
        if (!r.ok())
            return false;
        size_t n = 0;
        const uint8_t *data = r.rest(&n);
        std::shared_ptr<QuorralStream> s;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = streams_.find(stream);
            if (it != streams_.end())
                s = it->second;
        }
        // Media goes only to streams that are neither downloads nor talk; a frame for an unknown
        // handle is dropped.
        if (s && s->kind() != QuorralStreamKind::Download && s->kind() != QuorralStreamKind::Talk)
            s->deliverMedia(kind, frameType, time, pts, data, n);
        return true;
    }
    case MSG_END: {
        const uint32_t stream = r.u32();
        if (!r.ok())
            return false;
        std::shared_ptr<QuorralStream> s;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = streams_.find(stream);
            if (it != streams_.end())
                s = it->second;
        }
        // End markers are passed on only for playback streams.
        if (s && s->kind() == QuorralStreamKind::Playback)
            s->deliverEnd();
        return true;
    }
    case MSG_DOWNLOAD_DATA: {
        const uint32_t stream = r.u32();
        if (!r.ok())
            return false;
        size_t n = 0;
        const uint8_t *data = r.rest(&n);
        std::shared_ptr<QuorralStream> s;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = streams_.find(stream);
            if (it != streams_.end())
                s = it->second;
        }
        // Download data is passed on only for download streams.
        if (s && s->kind() == QuorralStreamKind::Download)
            s->deliverDownload(data, n);
        return true;
    }
    default:
        // Unknown message types are skipped: a newer device may send more.
        return true;
    }
}
