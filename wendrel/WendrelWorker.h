// One worker thread: an epoll loop with an eventfd for queued tasks and one timerfd set to
// the earliest deadline of the connections it carries. Every ngtcp2/GnuTLS call of those
// connections runs here.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendrel {

// The library's clock in nanoseconds (ngtcp2's timestamps): CLOCK_MONOTONIC, plus the lead
// wendrelAdvanceClock has given it.
uint64_t wendrelNowNs();
// Moves the library's clock ahead by ns for good (it never goes back), as if that much time
// had passed at once: for tests of time-outs that stand for long waits. A worker takes its
// deadlines from the new time when it next wakes (WendrelRuntime::advanceClock wakes them).
void wendrelAdvanceClock(uint64_t ns);

class WendrelWorker {
public:
    // Something the worker carries (a connection or a listener). All calls on the worker.
    class Client {
    public:
        virtual ~Client() = default;
        virtual void onReadable(int fd) = 0;
        // Earliest time (wendrelNowNs) the client wants onDeadline; UINT64_MAX for none.
        virtual uint64_t deadlineNs() = 0;
        virtual void onDeadline(uint64_t nowNs) = 0;
        // After every loop turn: write what became ready.
        virtual void flush() = 0;
        // The worker is stopping: finish at once, silently.
        virtual void abandon() = 0;
    };

    explicit WendrelWorker(int index);
    ~WendrelWorker();

    bool start();
    // Abandons every client, ends the loop and joins the thread. Tasks posted later are dropped.
    void stop();

    // Queues a task for the worker thread; false (task dropped) once the worker stopped.
    bool post(std::function<void()> task);
    bool inThread() const { return std::this_thread::get_id() == threadId_.load(); }

    // Worker thread only.
    void add(const std::shared_ptr<Client> &client);
    void remove(Client *client);
    bool watch(int fd, Client *client);
    void unwatch(int fd);

private:
    void run();

    const int index_;
    int epfd_ = -1;
    int eventFd_ = -1;
    int timerFd_ = -1;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    bool accepting_ = false;                   // guarded by mutex_
    bool quit_ = false;                        // guarded by mutex_

    // worker thread only
    std::vector<std::shared_ptr<Client>> clients_;
    struct Watch {
        int fd;
        Client *client;
    };
    std::vector<Watch> watches_;
    uint64_t armedNs_ = 0;  // the timer's CLOCK_MONOTONIC time; 0: not armed
};

}  // namespace wendrel
