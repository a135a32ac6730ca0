#include "halvex/core/DispatchQueue.h"

#include "halvex/core/WorkerSignals.h"

#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>

struct DispatchQueue::Core {
    Core(std::string n, int f) : name(std::move(n)), flag(f) {}

    const std::string name;
    const int flag;

    mutable std::mutex mutex;
    // guarded by mutex
    std::deque<Task> pending;
    // guarded by mutex: true from the moment a task is handed to the pool until a task
    // finds `pending` empty after running; i.e. while a task of this queue is in flight.
    bool running = false;
};

namespace {
// Set only around the pool hand-off in scheduleNext: when the pool runs the handed task
// inline on this thread, the task parks itself in `slot` and returns, and the drain loop
// one frame up runs it. Only a task of `core` parks: while its queue is running nothing
// else can start a task of that queue.
struct Handoff {
    const void *core = nullptr;
    DispatchQueue::Task *slot = nullptr;
};
thread_local Handoff t_handoff;
} // namespace

void DispatchQueue::Task::operator()()
{
    if (t_handoff.slot && t_handoff.core == core_.get()) {
        Task *slot = t_handoff.slot;
        t_handoff = Handoff();
        *slot = std::move(*this);
        return;
    }
    Task current = std::move(*this);
    for (;;) {
        if (current.fn_) {
            threadcheck::SettleEmits settled;
            current.fn_();
        }
        Task next;
        if (!scheduleNext(current.core_, next))
            return;
        current = std::move(next);
    }
}

bool DispatchQueue::scheduleNext(const std::shared_ptr<Core> &core, Task &next)
{
    Task task;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->pending.empty()) {
            core->running = false;
            return false;
        }
        task = std::move(core->pending.front());
        core->pending.pop_front();
    }
    // On a toolkit thread the pool runs the task inline and it lands in `next`; elsewhere
    // it is queued on the toolkit pool. A dropped task (pool stopping) leaves the queue
    // marked running.
    Task parked;
    t_handoff = Handoff{core.get(), &parked};
    TaskQPool::instance().dispatch(std::move(task), TaskQPool::ToolkitPool, true);
    t_handoff = Handoff();
    if (!parked.valid())
        return false;
    next = std::move(parked);
    return true;
}

DispatchQueue::DispatchQueue(std::string name, int flag)
    : core_(std::make_shared<Core>(std::move(name), flag))
{
}

DispatchQueue::~DispatchQueue()
{
    // Pending tasks hold the core; clearing them breaks that cycle. Their functions are
    // destroyed outside the mutex, since a captured object's destructor may post.
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        dropped.swap(core_->pending);
    }
    if (!dropped.empty())
        spdlog::info("DispatchQueue '{}' cleaning up {} pending tasks", core_->name, dropped.size());
}

std::string DispatchQueue::name() const
{
    return core_->name;
}

int DispatchQueue::flag() const
{
    return core_->flag;
}

void DispatchQueue::post(const std::function<void()> &fn, TaskQPool::Mode mode)
{
    postTask(fn, mode);
}

void DispatchQueue::postTask(std::function<void()> fn, TaskQPool::Mode mode)
{
    Task task(core_, std::move(fn));
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->running) {
            core_->pending.push_back(std::move(task));
            return;
        }
        core_->running = true;
    }
    TaskQPool::instance().dispatch(std::move(task), mode, true);
}

void DispatchQueue::postAsync(std::function<void()> fn)
{
    Task task(core_, std::move(fn));
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->running) {
            core_->pending.push_back(std::move(task));
            return;
        }
        core_->running = true;
    }
    TaskQPool::instance().dispatch(std::move(task), TaskQPool::ToolkitPool, false);
}

size_t DispatchQueue::size() const
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->pending.size();
}

void DispatchQueue::terminate()
{
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->pending.empty())
            spdlog::info("DispatchQueue '{}' terminating {} pending tasks", core_->name,
                         core_->pending.size());
        dropped.swap(core_->pending);
        // `running` is left alone: the task in flight, if any, finds `pending` empty when
        // it returns and idles the queue; clearing it here would let the next post start
        // beside that task.
    }
}
