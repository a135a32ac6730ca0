#include "halvex/core/TaskQPool.h"

#include "halvex/core/ThreadHandOver.h"
#include "halvex/core/WorkerSignals.h"

#include "toolkit/ThreadPool.h"

#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <spdlog/spdlog.h>

#include <memory>
#include <thread>

// Qt's pool hands a queued task to one of its threads under a futex-based lock that
// ThreadSanitizer cannot see. The task therefore travels boxed: Qt carries only the box's
// address (inside its own runnable), and the box's hand-off is announced to the sanitizer
// explicitly, so what the posting thread put into the task is ordered before the pool
// thread runs it.
using threadcheck::handOver;
using threadcheck::takeOver;

namespace {

// Between two of our tasks a thread of Qt's pool runs Qt's pool code: it files itself into
// the pool's list of waiting threads (a QList that whichever pool thread finishes grows or
// compacts, and the posting thread takes from) and, once expired, into that of expired
// ones, under the pool's futex-based mutex in functions of Qt without symbols. Two pool
// threads whose tasks shared no lock then show that list's block made by one and grown or
// freed by the other as a race with no frame of ours (QListData's detach_grow and
// realloc_grow; no suppression can name the pool's side, and naming those two would hide
// our own lists grown under a reader). So a pool thread's accesses are unchecked from the
// end of one of our tasks to the start of its next one (its locks still count), or, when
// the thread ends, to Qt's first step of the thread's end: QThread::finished, emitted on
// the ending thread before Qt deletes the objects given deleteLater() on it, before the
// thread's QThreadStorage and thread_local destructors run. Those are ours and run checked.
// What stays unchecked is Qt's pool code and a task that is given to Qt's pool other
// than through TaskQPool, when it runs on a thread that ran one of ours: our code gives Qt's
// pool no such task (no QThreadPool::start, no QtConcurrent), tsan.supp's header says so.
// QThreadPool::start runs a task only on the pool's own threads, never on the caller.
class PoolTaskTurn
{
public:
#if defined(HALVEX_THREAD_SANITIZER)
    PoolTaskTurn()
    {
        Between &between = betweenTasks();
        if (between.unchecked) {
            between.unchecked = false;
            __tsan_ignore_thread_end();
        }
        if (!between.watchingEnd)
            watchThreadEnd(between);
    }
    ~PoolTaskTurn()
    {
        __tsan_ignore_thread_begin();
        betweenTasks().unchecked = true;
    }
#else
    PoolTaskTurn() {}  // written out: a scope object of this type counts as used
#endif
    PoolTaskTurn(const PoolTaskTurn &) = delete;
    PoolTaskTurn &operator=(const PoolTaskTurn &) = delete;

#if defined(HALVEX_THREAD_SANITIZER)
private:
    // Per pool thread (a QThread object of the pool that expires and is started again
    // runs a new one). A thread that ends unchecked without QThread::finished is checked
    // again for its last steps (the checker refuses a thread that ends while ignoring).
    struct Between {
        bool unchecked = false;
        bool watchingEnd = false;
        ~Between() { endWindow(); }
        void endWindow()
        {
            if (!unchecked)
                return;
            unchecked = false;
            __tsan_ignore_thread_end();
        }
    };
    static Between &betweenTasks()
    {
        thread_local Between between;
        return between;
    }
    // The receiver of the pool threads' QThread::finished, connected directly (its slot
    // runs on the ending thread, inside Qt's end of the thread) and once per QThread object
    // (a member function, so Qt can tell the connection is there already). Never deleted:
    // Qt's pool ends its threads at exit in Qt's own static destructors, which may run
    // after ours.
    class ThreadEndWatch : public QObject
    {
    public:
        void threadEnds() { betweenTasks().endWindow(); }
    };
    // The connection is Qt's bookkeeping, made unchecked: Qt frees it on the thread that
    // deletes the pool's QThread object (the GUI thread, in QThreadPool's reset), after a
    // wait for the thread that the checker does not always see.
    static void watchThreadEnd(Between &between)
    {
        static ThreadEndWatch *const watch = new ThreadEndWatch;
        between.watchingEnd = true;
        threadcheck::QtBookkeeping unchecked;
        QObject::connect(QThread::currentThread(), &QThread::finished, watch, &ThreadEndWatch::threadEnds,
                         static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
    }
#endif
};

} // namespace

// Constructed before main(), so it is destroyed after Qt's global pool (created on first
// use) has waited for its threads.
TaskQPool TaskQPool::instance_;

TaskQPool &TaskQPool::instance()
{
    return instance_;
}

TaskQPool::~TaskQPool()
{
    // Normally stop() has run. At process exit without it, work is refused before the
    // toolkit pool's destruction joins its threads, so a draining task never reaches a
    // pool pointer that is being destroyed. No logging: the logger may be gone.
    stopping_ = true;
    std::shared_ptr<toolkit::ThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        pool.swap(toolkitPool_);
    }
    if (pool)
        pool->shutdown();
}

void TaskQPool::start()
{
    stopping_ = false;
    spdlog::info("TaskQPool starting...");

    unsigned n = std::thread::hardware_concurrency();
    if (n == 0)
        n = 1;  // unknown: one thread keeps Qt's pool usable
    QThreadPool::globalInstance()->setMaxThreadCount(static_cast<int>(n));
    spdlog::info("QtConcurrent thread count: {}", QThreadPool::globalInstance()->maxThreadCount());

    std::lock_guard<std::mutex> lock(poolMutex_);
    if (toolkitPool_)
        return;
    const int count = static_cast<int>(2 * n + 2);
    toolkitPool_ = std::make_shared<toolkit::ThreadPool>(
        count, toolkit::ThreadPool::PRIORITY_HIGHEST, true, true, "thread pool");
    spdlog::info("TaskQPool thread count: {}", count);
}

void TaskQPool::stop()
{
    stopping_ = true;
    spdlog::info("TaskQPool stopping, waiting for tasks to complete...");

    std::shared_ptr<toolkit::ThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        pool.swap(toolkitPool_);
    }
    if (pool) {
        // Joined here, on the calling thread: a dispatching thread may still hold a copy
        // and must never be the one whose release joins the workers. After this no
        // worker holds a copy; a late copy elsewhere only finds a pool refusing work.
        pool->shutdown();
        pool.reset();
    }
    spdlog::info("TaskQPool stop successful");
}

void TaskQPool::dispatch(std::function<void()> task, Mode mode, bool maySync)
{
    switch (mode) {
    case QtPool:
        dispatch_qt_impl(std::move(task));
        break;
    case ToolkitPool:
        dispatch_toolkit_impl(std::move(task), maySync);
        break;
    default:
        break;  // unknown mode: dropped
    }
}

void TaskQPool::post(std::function<void()> task, Mode mode)
{
    dispatch(std::move(task), mode, false);
}

void TaskQPool::dispatch_qt_impl(std::function<void()> task)
{
    if (stopping_)
        return;
    // Nothing waits for or reports a pool task's result. Qt's pool runs every queued task
    // before it is destroyed, so each box is taken over and freed exactly once.
    auto *box = new std::function<void()>(makeWeakCallback(weakFlag(), std::move(task)));
    handOver(box);
    std::function<void()> run([box] {
        PoolTaskTurn turn;  // declared first: its end comes after the box is freed
        takeOver(box);
        std::unique_ptr<std::function<void()>> owned(box);
        threadcheck::SettleEmits settled;
        (*owned)();
    });
    threadcheck::QtBookkeeping unchecked;  // the pool's queue, kept under Qt's lock
    QThreadPool::globalInstance()->start(std::move(run));
}

void TaskQPool::dispatch_toolkit_impl(std::function<void()> task, bool maySync)
{
    if (stopping_)
        return;
    std::shared_ptr<toolkit::ThreadPool> pool = toolkitPool();
    if (!pool)
        return;
    pool->async(
        [task = makeWeakCallback(weakFlag(), std::move(task))]() mutable {
            threadcheck::SettleEmits settled;
            task();
        },
        maySync);
}

std::shared_ptr<toolkit::ThreadPool> TaskQPool::toolkitPool() const
{
    std::lock_guard<std::mutex> lock(poolMutex_);
    return toolkitPool_;
}
