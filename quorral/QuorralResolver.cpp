/*
 * Resolves device host names with a deadline, then connects to one of the addresses found.
 * resolve() answers numeric addresses at once; for a name it queues a shared Job and wakes an idle
 * worker or starts one. The worker runs the lookup with mutex_ released, fills the job under the
 * job's own mutex and signals it through finish(). The caller waits on the job's condition
 * variable, or polls its eventfd together with a cancel fd. If the caller gives up, it only
 * removes the job from the queue. shutdown() fails the queued jobs and joins the workers, and
 * connectAny() then tries the addresses in order.
 */
#include "quorral/QuorralResolver.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorral_net {

namespace {

int getAddresses(const std::string &host, int port, int flags, std::vector<Address> &out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (code != 0)
        return code;
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    ::freeaddrinfo(res);
    // A successful getaddrinfo that gave only non-IP entries becomes EAI_NONAME, so a 0 result
    // always comes with at least one address.
    return out.empty() ? EAI_NONAME : 0;
}

int64_t msUntil(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

bool readable(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    // Because of the short-circuit, a cancel fd of -1 is never polled and reads as not cancelled.
    // The zero timeout makes this a check that never waits.
    return fd >= 0 && ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

// One non-blocking connect, waited for at most timeoutMs or until cancelFd (-1: none) is
// readable. The socket, or -1.
int connectOne(const Address &address, int timeoutMs, int cancelFd)
{
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int r = ::connect(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length);
    if (r < 0 && errno == EINPROGRESS) {
        pollfd pfds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        do {
            // When there is no cancel fd, only the socket entry is polled.
            r = ::poll(pfds, cancelFd >= 0 ? 2 : 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof(err);
        // Success needs poll to report the socket and SO_ERROR to be 0. A wake-up by the cancel fd
        // leaves pfds[0].revents at 0, and a time-out leaves r at 0, so both give -1.
        r = r >= 1 && (pfds[0].revents & (POLLOUT | POLLERR | POLLHUP)) &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
                ? 0
                : -1;
    }
    if (r < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Joins the resolver's threads when the library goes away (normal exit or unload), for
// programs that never call QUORRAL_UnInit.
struct ShutdownAtExit {
    ~ShutdownAtExit() { Resolver::instance().shutdown(); }
} g_shutdownAtExit;

}  // namespace

int systemLookup(const std::string &host, int port, std::vector<Address> &out)
{
    return getAddresses(host, port, 0, out);
}

bool numericAddress(const std::string &host, int port, Address &out)
{
    // AI_NUMERICHOST never asks the network, so it is safe on the caller's thread.
    std::vector<Address> found;
    // front() cannot be reached on an empty vector, because getAddresses returns non-zero when it
    // found nothing.
    if (getAddresses(host, port, AI_NUMERICHOST, found) != 0)
        return false;
    out = found.front();
    return true;
}

Resolver &Resolver::instance()
{
    // Never destroyed: a login's reader thread that outlives static destruction (a
    // program that exits without logging out) must still find a live resolver.
    static Resolver *resolver = new Resolver;
    return *resolver;
}

Resolver::Resolver() = default;

Resolver::Job::~Job()
{
    // The eventfd belongs to the job and is closed by whichever holder, caller or worker, drops
    // the job last.
    if (doneFd >= 0)
        ::close(doneFd);
}

Resolver::~Resolver()
{
    shutdown();
}

void Resolver::setLookup(LookupFn lookup)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lookup_ = std::move(lookup);
}

int Resolver::threadCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
}

ResolveStatus Resolver::resolve(const std::string &host, int port, Clock::time_point deadline,
                                std::vector<Address> &out, int cancelFd)
{
    out.clear();
    Address numeric;
    if (numericAddress(host, port, numeric)) {
        out.push_back(numeric);
        return ResolveStatus::Ok;
    }
    // 253 characters is the longest DNS name. An empty or longer host fails without using a
    // thread.
    if (host.empty() || host.size() > 253)
        return ResolveStatus::Failed;

    auto job = std::make_shared<Job>();
    job->host = host;
    job->port = port;
    if (cancelFd >= 0)
        job->doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No job is queued while shutdown() is joining the threads.
        if (stopping_)
            return ResolveStatus::Failed;
        queue_.push_back(job);
        // An idle worker is woken when the idle count covers the queue, or the job simply waits in
        // the queue when the pool is full. Otherwise a new thread is started. With 0 idle, a queue
        // of 1 and 2 threads, a thread named "qr-dns-2" starts.
        if (idle_ >= static_cast<int>(queue_.size()) || threads_.size() >= static_cast<size_t>(kMaxThreads)) {
            work_.notify_one();
        } else {
            const int index = static_cast<int>(threads_.size());
            threads_.emplace_back([this, index] { workerLoop(index); });
        }
    }

    // Leaving either wait without an answer means the deadline passed, unless the cancel fd fired.
    ResolveStatus abandoned = ResolveStatus::TimedOut;
    if (job->doneFd < 0) {
        std::unique_lock<std::mutex> lock(job->mutex);
        if (job->done.wait_until(lock, deadline, [&] { return job->finished; })) {
            if (job->code != 0)
                return ResolveStatus::Failed;
            out = job->addresses;
            return ResolveStatus::Ok;
        }
    } else {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(job->mutex);
                if (job->finished) {
                    if (job->code != 0)
                        return ResolveStatus::Failed;
                    out = job->addresses;
                    return ResolveStatus::Ok;
                }
            }
            // Rounded up: the wait never ends short of the deadline.
            const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd pfds[2] = {{job->doneFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
            // The wait is capped at 1,000,000 ms to fit in an int. After each wake the loop checks
            // finished again and recomputes the time left.
            const int r = ::poll(pfds, 2, static_cast<int>(std::min<int64_t>(left, 1000000)));
            if (r > 0 && (pfds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
                abandoned = ResolveStatus::Cancelled;
                break;
            }
        }
    }
    // Abandoned: a lookup nobody has started is dropped; one in progress finishes into
    // the job, which its thread still holds.
    std::lock_guard<std::mutex> lock(mutex_);
    // If a worker has already taken the job, erase finds nothing and the worker's reference keeps
    // the job alive.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
    return abandoned;
}

void Resolver::finish(Job &job)
{
    job.done.notify_all();
    if (job.doneFd >= 0) {
        // Writing 1 to the eventfd counter makes doneFd readable for the polling caller.
        const uint64_t one = 1;
        (void)!::write(job.doneFd, &one, sizeof(one));
    }
}

void Resolver::shutdown()
{
    std::vector<std::thread> threads;
    std::deque<std::shared_ptr<Job>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // The queue and threads are taken out under the lock, so the joins below run without
        // mutex_, which the workers need in order to see stopping_.
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    work_.notify_all();
    for (auto &job : dropped) {
        {
            std::lock_guard<std::mutex> lock(job->mutex);
            job->finished = true;
            // Queued jobs finish with EAI_AGAIN, so their callers return Failed at once instead of
            // waiting for their deadlines.
            job->code = EAI_AGAIN;
        }
        finish(*job);
    }
    for (auto &t : threads)
        t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Reset so that a later resolve() starts threads again.
    stopping_ = false;
}

void Resolver::workerLoop(int index)
{
    const std::string name = "qr-dns-" + std::to_string(index);
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // resolve() reads idle_ to decide whether a new thread is needed.
        ++idle_;
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_)
            return;
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        // The lookup is copied under mutex_, so a setLookup() call does not change a lookup
        // already running.
        const LookupFn lookup = lookup_ ? lookup_ : LookupFn(systemLookup);
        lock.unlock();

        std::vector<Address> addresses;
        const int code = lookup(job->host, job->port, addresses);
        {
            std::lock_guard<std::mutex> jobLock(job->mutex);
            job->finished = true;
            // A 0 result with no addresses becomes EAI_NONAME, so resolve() reports Failed.
            job->code = code == 0 && addresses.empty() ? EAI_NONAME : code;
            job->addresses = std::move(addresses);
        }
        finish(*job);
        // The worker drops its reference before locking again. If the caller has already left, the
        // job is destroyed here, closing doneFd.
        job.reset();
        lock.lock();
    }
}

int connectAny(const std::vector<Address> &addresses, Clock::time_point deadline, int cancelFd)
{
    for (size_t i = 0; i < addresses.size(); ++i) {
        const int64_t left = msUntil(deadline);
        if (left <= 0)
            return -1;
        // Each try gets an even share of the time left. With 3000 ms and 3 addresses the first
        // gets 1000; if it fails after 200 ms, the second gets 2800 / 2 = 1400.
        const int64_t share = left / static_cast<int64_t>(addresses.size() - i);
        const int fd = connectOne(addresses[i], static_cast<int>(std::max<int64_t>(share, 1)), cancelFd);
        if (fd < 0) {
            // A try that ended because of the cancel fd stops every remaining try.
            if (readable(cancelFd))
                return -1;
            continue;
        }
        // The socket is returned to blocking mode before it is handed back.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        timeval tv{5, 0};  // a device that stops reading must not block a sender for ever
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        return fd;
    }
    // An empty list, or every address failing, gives -1.
    return -1;
}

}  // namespace quorral_net
