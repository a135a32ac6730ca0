#include "toolkit/ThreadPool.h"

#include "toolkit/Logger.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <exception>

namespace toolkit {

namespace {
thread_local const ThreadPool *t_currentPool = nullptr;
}

void setThreadName(const std::string &name)
{
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string getThreadName()
{
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return buf;
}

ThreadPool::ThreadPool(int count, Priority priority, bool autoRun, bool setAffinity,
                       std::string poolName)
    : count_(count > 0 ? count : 1), priority_(priority), affinity_(setAffinity),
      name_(std::move(poolName))
{
    if (autoRun)
        start();
}

ThreadPool::~ThreadPool()
{
    shutdown();
}

void ThreadPool::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stopping_)
        return;
    started_ = true;
    threads_.reserve(count_);
    for (int i = 0; i < count_; ++i)
        threads_.emplace_back([this, i] { run(i); });
}

bool ThreadPool::setPriority(Priority priority, std::thread::native_handle_type thread)
{
    // Linux threads share the scheduling policy; "nice" per thread is what an
    // unprivileged process may lower but not raise, so higher priorities fail quietly
    // unless the process has CAP_SYS_NICE.
    static const int niceOf[] = {19, 10, 0, -10, -20};
    (void)thread;
    return setpriority(PRIO_PROCESS, 0, niceOf[priority]) == 0;
}

void ThreadPool::run(int index)
{
    t_currentPool = this;
    std::string shortName = name_ == "thread pool" ? "tk-pool" : name_;
    setThreadName(shortName + "-" + std::to_string(index));
    if (priority_ != PRIORITY_NORMAL)
        setPriority(priority_);
    if (affinity_) {
        // Pin to the index-th CPU this process may use (a container or taskset may allow
        // fewer CPUs than the machine has; pinning outside that set would fail).
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
            int n = CPU_COUNT(&allowed);
            if (n > 0) {
                int want = index % n;
                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                    if (!CPU_ISSET(cpu, &allowed))
                        continue;
                    if (want-- == 0) {
                        cpu_set_t set;
                        CPU_ZERO(&set);
                        CPU_SET(cpu, &set);
                        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
                        break;
                    }
                }
            }
        }
    }

    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;  // stopping and drained
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception &e) {
            ErrorL << "ThreadPool " << name_ << " task threw: " << e.what();
        } catch (...) {
            ErrorL << "ThreadPool " << name_ << " task threw an unknown exception";
        }
    }
}

bool ThreadPool::enqueue(Task &&task, bool first, bool maySync)
{
    if (!task)
        return false;
    if (maySync && isCurrentThread()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!accepting_)
                return false;
        }
        try {
            task();
        } catch (const std::exception &e) {
            ErrorL << "ThreadPool " << name_ << " task threw: " << e.what();
        } catch (...) {
            ErrorL << "ThreadPool " << name_ << " task threw an unknown exception";
        }
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_)
            return false;
        if (first)
            queue_.push_front(std::move(task));
        else
            queue_.push_back(std::move(task));
    }
    cond_.notify_one();
    return true;
}

bool ThreadPool::async(Task task, bool maySync)
{
    return enqueue(std::move(task), false, maySync);
}

bool ThreadPool::async_first(Task task, bool maySync)
{
    return enqueue(std::move(task), true, maySync);
}

void ThreadPool::shutdown()
{
    if (isCurrentThread()) {
        // Joining would wait for the task that is calling us.
        ErrorL << "ThreadPool " << name_ << " shut down from its own thread";
        std::abort();
    }
    std::deque<Task> dropped;  // destroyed after the locks are released
    std::lock_guard<std::mutex> joinLock(joinMutex_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        if (!started_) {
            // Never started: nothing will run what is queued, and start() stays a no-op.
            stopping_ = true;
            dropped.swap(queue_);
            return;
        }
        stopping_ = true;
        threads.swap(threads_);
    }
    cond_.notify_all();
    // The workers run what is queued, then leave. Work posted from now on is refused,
    // also inline from the workers' own tasks.
    for (auto &t : threads) {
        if (t.joinable())
            t.join();
    }
}

bool ThreadPool::isCurrentThread() const
{
    return t_currentPool == this;
}

size_t ThreadPool::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

} // namespace toolkit
