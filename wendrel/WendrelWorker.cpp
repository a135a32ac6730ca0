/*
 * Runs one worker thread that carries connections and listeners, and keeps the library's clock
 * that their deadlines use. post queues tasks from any thread and wakes the loop through an
 * eventfd. Each loop turn arms one timerfd for the earliest client deadline, then waits in epoll.
 * It dispatches readable descriptors to the watching client, runs the queued batch, serves due
 * deadlines and flushes every client. stop sets quit_ and wakes the loop. run then abandons the
 * remaining clients and drops leftover tasks on the worker thread before the descriptors are
 * closed.
 */
#include "wendrel/WendrelWorker.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace wendrel {
namespace {

// How far the library's clock runs ahead of CLOCK_MONOTONIC: 0 unless a test has moved it.
std::atomic<uint64_t> g_clockLeadNs{0};

// Converts the timespec to nanoseconds; for example, 3 s and 250 ns gives 3000000250.
uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

uint64_t wendrelNowNs() { return monotonicNs() + g_clockLeadNs.load(); }

// The lead only grows, so the library's clock never runs backwards.
void wendrelAdvanceClock(uint64_t ns) { g_clockLeadNs.fetch_add(ns); }

WendrelWorker::WendrelWorker(int index) : index_(index) {}

WendrelWorker::~WendrelWorker()
{
    stop();
}

// Registers the eventfd and the timerfd for EPOLLIN with their fd as event data, so run can tell
// them from watched descriptors.
bool WendrelWorker::start()
{
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epfd_ < 0 || eventFd_ < 0 || timerFd_ < 0)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = eventFd_;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, eventFd_, &ev);
    ev.data.fd = timerFd_;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, timerFd_, &ev);
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // accepting_ is set before the thread starts, so a task posted right after start is queued
        // and runs once the loop wakes.
        accepting_ = true;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// The eventfd write wakes a loop blocked in epoll_wait so it sees quit_. The join lets run's
// cleanup finish before the descriptors close. Resetting them to -1 makes a second call, such as
// the destructor's, skip the write and the closes.
void WendrelWorker::stop()
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        accepting_ = false;
        quit_ = true;
    }
    if (eventFd_ >= 0) {
        uint64_t one = 1;
        (void)!write(eventFd_, &one, sizeof one);
    }
    if (thread_.joinable())
        thread_.join();
    for (int *fd : {&epfd_, &eventFd_, &timerFd_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool WendrelWorker::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!accepting_)
            return false;
        // Several eventfd writes before one read merge into a single wake-up, and that wake-up
        // runs the whole queued batch.
        tasks_.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!write(eventFd_, &one, sizeof one);
    return true;
}

void WendrelWorker::add(const std::shared_ptr<Client> &client) { clients_.push_back(client); }

// The reference moves into a no-op task, so the client is destroyed later, in the worker's task
// batch.
void WendrelWorker::remove(Client *client)
{
    // The last reference may go here: keep the object alive until the caller returns.
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->get() == client) {
            std::shared_ptr<Client> keep = *it;
            clients_.erase(it);
            post([keep] {});
            return;
        }
    }
}

bool WendrelWorker::watch(int fd, Client *client)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // A descriptor already in the epoll set makes epoll_ctl fail, and it is then not recorded.
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return false;
    watches_.push_back({fd, client});
    return true;
}

void WendrelWorker::unwatch(int fd)
{
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    // Removes every record for fd, so an event for it already fetched in the current batch finds
    // no target and is ignored.
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [fd](const Watch &w) { return w.fd == fd; }),
                   watches_.end());
}

void WendrelWorker::run()
{
    // Recorded on the thread itself, so inThread is true only for calls made from this loop.
    threadId_ = std::this_thread::get_id();
    std::string name = "wd-worker-" + std::to_string(index_);
    pthread_setname_np(pthread_self(), name.c_str());

    epoll_event events[64];
    for (;;) {
        // Arm the timer for the earliest deadline. A deadline that only moved later (the loss
        // timer does with every acknowledgement) keeps the armed time: that wake-up finds
        // nothing due and arms again, which costs less than a timerfd_settime per turn.
        uint64_t earliest = UINT64_MAX;
        for (auto &c : clients_)
            earliest = std::min(earliest, c->deadlineNs());
        // The timer runs on CLOCK_MONOTONIC, the deadlines on the library's clock: armed in
        // the timer's time, a clock moved ahead brings the armed time nearer.
        if (earliest != UINT64_MAX) {
            const uint64_t lead = g_clockLeadNs.load();
            // For example, a deadline of 10 s on the library's clock with a 3 s lead arms at 7 s
            // monotonic. A deadline at or below the lead is already past, so it maps to 1 ns and
            // fires at once.
            earliest = earliest > lead ? earliest - lead : 1;
        }
        // Re-arms only when the deadline moved earlier or the timer is idle. With no deadline and
        // no armed timer nothing is done.
        if (earliest < armedNs_ || (armedNs_ == 0 && earliest != UINT64_MAX)) {
            itimerspec its{};
            if (earliest != UINT64_MAX) {
                // The minimum of 1 matters because an all-zero it_value disarms a timerfd instead
                // of firing it.
                uint64_t at = std::max<uint64_t>(earliest, 1);
                its.it_value.tv_sec = time_t(at / 1000000000ull);
                its.it_value.tv_nsec = long(at % 1000000000ull);
            }
            timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &its, nullptr);
            armedNs_ = earliest;
        }

        // There is no time-out: only the eventfd, the timer or a watched descriptor wakes the
        // loop. More than 64 ready events are returned by the next call.
        int n = epoll_wait(epfd_, events, 64, -1);
        bool runTasks = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == eventFd_) {
                uint64_t v;
                (void)!read(eventFd_, &v, sizeof v);
                runTasks = true;
            } else if (fd == timerFd_) {
                uint64_t v;
                (void)!read(timerFd_, &v, sizeof v);
                // The timer has fired and is now idle, so the next turn arms it for whatever is
                // earliest then.
                armedNs_ = 0;
            } else {
                Client *target = nullptr;
                // If several watches share fd, the last one wins; a descriptor with no watch is
                // ignored.
                for (auto &w : watches_)
                    if (w.fd == fd)
                        target = w.client;
                if (target)
                    target->onReadable(fd);
            }
        }
        if (runTasks) {
            std::deque<std::function<void()>> batch;
            bool quit;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                // Taking the whole queue at once means tasks posted by this batch run on a later
                // wake-up, which their own eventfd write triggers.
                batch.swap(tasks_);
                // quit_ is read under the same lock, so the batch holding stop's wake-up still
                // runs before the loop exits.
                quit = quit_;
            }
            for (auto &t : batch)
                t();
            batch.clear();
            if (quit)
                break;
        }
        const uint64_t now = wendrelNowNs();
        // Iterates a copy because onDeadline and flush may add or remove clients; the copy also
        // keeps removed clients alive through the pass.
        auto snapshot = clients_;
        for (auto &c : snapshot) {
            // A due deadline is served whatever woke the loop, measured on the library's clock
            // rather than the timer's.
            if (c->deadlineNs() <= now)
                c->onDeadline(now);
        }
        for (auto &c : snapshot)
            c->flush();
    }

    // Each client still carried is abandoned from a copy, so an abandon that removes clients does
    // not disturb the iteration.
    auto remaining = clients_;
    for (auto &c : remaining)
        c->abandon();
    clients_.clear();
    watches_.clear();
    std::deque<std::function<void()>> rest;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        rest.swap(tasks_);
    }
    // Dropped tasks may hold the last references to connections: release them here.
    rest.clear();
}

}  // namespace wendrel
