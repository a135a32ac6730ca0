// toolkit::ThreadPool: a fixed set of named worker threads serving one FIFO queue.
//
// Threads: `count` workers named "<name>-<i>" (cut to 15 characters; the default name
// "thread pool" gives "tk-pool-<i>"), started by the constructor when autoRun is set,
// else by start(). The destructor stops accepting work, runs what is still queued, and
// joins every worker; a pool destroyed before it was started drops its queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace toolkit {

class ThreadPool {
public:
    using Task = std::function<void()>;

    enum Priority {
        PRIORITY_LOWEST = 0,
        PRIORITY_LOW,
        PRIORITY_NORMAL,
        PRIORITY_HIGH,
        PRIORITY_HIGHEST
    };

    ThreadPool(int count = 1, Priority priority = PRIORITY_HIGHEST, bool autoRun = true,
               bool setAffinity = true, std::string poolName = "thread pool");
    ~ThreadPool();

    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Runs `task` at once on the calling thread when maySync is set and the caller is
    // one of this pool's own threads; otherwise appends it to the queue. Returns false,
    // dropping the task, once shutdown has begun. A task that throws is logged; the
    // worker goes on with the next one.
    bool async(Task task, bool maySync = true);
    // Same, but puts the task at the head of the queue.
    bool async_first(Task task, bool maySync = true);

    // Starts the workers when the constructor did not.
    void start();
    // Stops accepting work, drains the queue and joins the workers. Idempotent. Calling
    // it (or destroying the pool) from one of the pool's own threads is a fatal error
    // (logged, then abort): the worker would wait for itself.
    void shutdown();

    // True on the pool's own worker threads.
    bool isCurrentThread() const;
    // Tasks waiting in the queue (not counting running ones).
    size_t size() const;
    int threadCount() const { return count_; }
    const std::string &name() const { return name_; }

    // Applies a priority to the calling thread; false when the system refuses it.
    static bool setPriority(Priority priority, std::thread::native_handle_type thread = 0);

private:
    void run(int index);
    bool enqueue(Task &&task, bool first, bool maySync);

    const int count_;
    const Priority priority_;
    const bool affinity_;
    const std::string name_;

    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable cond_;
    std::deque<Task> queue_;
    bool accepting_ = true;
    bool started_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::mutex joinMutex_;      // serialises shutdown()
};

// Gives the calling thread a name (at most 15 characters are kept).
void setThreadName(const std::string &name);
// The calling thread's name as the system keeps it.
std::string getThreadName();

} // namespace toolkit
