// Bounded name resolution and connection for device links. getaddrinfo has no time-out
// of its own and cannot be cancelled, so a device given by name is resolved on one of the
// resolver's own threads ("qr-dns-<n>", at most kMaxThreads) while the caller waits no
// longer than its deadline. A lookup its caller gave up on runs to its end on its thread
// and writes only into its own job, which that thread co-owns: nothing of the caller is
// touched after the caller left. Numeric addresses (IPv4, IPv6) never reach a thread.
//
// Locks: Resolver::mutex_ and a Job's mutex are never held together, nor with any lock of
// the logins (connectAndLogin runs with none held).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace quorral_net {

using Clock = std::chrono::steady_clock;

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// A stream-socket lookup of host (a name or a numeric address, no brackets) and port:
// IPv4 and IPv6 answers, in the order to try. Returns 0 or an EAI_* code. Runs on a
// resolver thread; may block for as long as the system resolver takes.
using LookupFn = std::function<int(const std::string &host, int port, std::vector<Address> &out)>;

enum class ResolveStatus { Ok, Failed, TimedOut, Cancelled };

// The system resolver (getaddrinfo, any family, stream sockets).
int systemLookup(const std::string &host, int port, std::vector<Address> &out);

// A numeric IPv4 or IPv6 address (no brackets) as one Address; false for anything else.
bool numericAddress(const std::string &host, int port, Address &out);

class Resolver {
public:
    static constexpr int kMaxThreads = 4;

    // The library's one resolver. Its threads are joined by shutdown() (QUORRAL_UnInit)
    // or, at the latest, when the library is unloaded.
    static Resolver &instance();

    Resolver();
    ~Resolver();
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    // The addresses of host:port, at most until deadline. TimedOut when no answer came in
    // time (the lookup is abandoned), Failed when the name has no address. Any thread.
    // cancelFd (-1: none) ends the wait as soon as it is readable (Cancelled, the lookup
    // abandoned as at the deadline); it is polled, never read.
    ResolveStatus resolve(const std::string &host, int port, Clock::time_point deadline, std::vector<Address> &out,
                          int cancelFd = -1);

    // Drops the lookups nobody has started, waits for those in progress to end and joins
    // every thread. A later resolve() starts threads again. Not from a resolver thread.
    void shutdown();

    // Replaces the lookup the threads run (nullptr: the system resolver). Lookups already
    // running keep the one they started with. For tests.
    void setLookup(LookupFn lookup);

    // Threads running now (idle or busy). For tests.
    int threadCount() const;

private:
    struct Job {
        ~Job();
        std::string host;
        int port = 0;
        std::mutex mutex;
        std::condition_variable done;
        int doneFd = -1;  // eventfd written once finished, for a waiter that also polls a cancel fd
        // guarded by mutex
        bool finished = false;
        int code = 0;
        std::vector<Address> addresses;
    };

    void workerLoop(int index);
    // Tells the job's waiter that it finished (its fields set under its mutex).
    static void finish(Job &job);

    mutable std::mutex mutex_;
    std::condition_variable work_;
    // guarded by mutex_
    LookupFn lookup_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
    int idle_ = 0;
    bool stopping_ = false;
};

// Connects a stream socket to the first of `addresses` that answers before deadline,
// trying them in order; each try gets an even share of the time left, so one address
// that never answers cannot use up the others' time. Returns a blocking socket or -1.
// cancelFd (-1: none) ends the tries as soon as it is readable (-1); polled, never read.
int connectAny(const std::vector<Address> &addresses, Clock::time_point deadline, int cancelFd = -1);

}  // namespace quorral_net
