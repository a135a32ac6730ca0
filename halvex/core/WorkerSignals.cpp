#include "WorkerSignals.h"

#include "ThreadHandOver.h"

#if defined(HALVEX_THREAD_SANITIZER)

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <mutex>

// QtCore's hooks around every signal emission and every old-style slot call (the set
// QtTest's signal dumper uses). QtCore keeps the pointer: the set lives as long as the
// program. Only ThreadSanitizer builds install it.
struct QSignalSpyCallbackSet
{
    using BeginCallback = void (*)(QObject *caller, int signalOrMethodIndex, void **argv);
    using EndCallback = void (*)(QObject *caller, int signalOrMethodIndex);
    BeginCallback signal_begin_callback;
    BeginCallback slot_begin_callback;
    EndCallback signal_end_callback;
    EndCallback slot_end_callback;
};
__attribute__((visibility("default"))) void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet *callbackSet);

namespace {

// The objects whose off-thread emits are left unchecked, each with the number of its
// emissions in progress off the GUI thread. Read on every emission of every object, so
// with relaxed operations: a lock here would order every two emitting threads for the
// checker and hide their races.
constexpr int kSenders = 64;
struct Sender
{
    std::atomic<const QObject *> object{nullptr};
    std::atomic<int> emitting{0};
};
Sender senders[kSenders];

// The application object's thread, as of the last registration made while it existed.
std::atomic<QThread *> guiThread{nullptr};

// Stands for the GUI thread's posted-event lock: an unchecked emit releases it as it
// begins, the GUI thread acquires it as it takes a queued call. Qt's own lock orders the
// same way: whatever a thread wrote before posting is there for the thread that takes any
// later event from the list (the release comes just before Qt's post, not after it).
char queuedToGui;

int senderSlot(const QObject *object)
{
    for (int i = 0; i < kSenders; ++i)
        if (senders[i].object.load(std::memory_order_relaxed) == object)
            return i;
    return -1;
}

// Per thread: for each emission in progress (nested by directly connected slots that
// emit), the sender's slot when it began ignoring (-1 when not); for each old-style slot
// or CheckedSlot in progress, how many ignores it lifted.
constexpr int kLevels = 64;
thread_local int emitDepth = 0;
thread_local int emitIgnores[kLevels];
thread_local int slotDepth = 0;
thread_local int slotLifted[kLevels];
// Ignores begun by emissions on this thread and in force now.
thread_local int ignoring = 0;

bool offGuiThread(const QObject *caller)
{
    QThread *current = QThread::currentThread();
    QThread *gui = guiThread.load(std::memory_order_relaxed);
    return gui ? current != gui : current != caller->thread();
}

void signalBegin(QObject *caller, int, void **)
{
    const int slot = emitDepth < kLevels ? senderSlot(caller) : -1;
    const bool ignore = slot >= 0 && offGuiThread(caller);
    if (emitDepth < kLevels)
        emitIgnores[emitDepth] = ignore ? slot : -1;
    ++emitDepth;
    if (ignore) {
        senders[slot].emitting.fetch_add(1, std::memory_order_relaxed);
        __tsan_release(&queuedToGui);
        __tsan_ignore_thread_begin();
        ++ignoring;
    }
}

// Not called when the sender was deleted during the emission (Qt skips it then).
void signalEnd(QObject *, int)
{
    if (emitDepth == 0)
        return;  // the emission began before the hooks were installed
    --emitDepth;
    if (emitDepth < kLevels && emitIgnores[emitDepth] >= 0) {
        senders[emitIgnores[emitDepth]].emitting.fetch_sub(1, std::memory_order_relaxed);
        __tsan_ignore_thread_end();
        --ignoring;
    }
}

int liftIgnores()
{
    const int lifted = ignoring;
    for (int i = 0; i < lifted; ++i)
        __tsan_ignore_thread_end();
    ignoring = 0;
    return lifted;
}

void restoreIgnores(int lifted)
{
    for (int i = 0; i < lifted; ++i)
        __tsan_ignore_thread_begin();
    ignoring += lifted;
}

void slotBegin(QObject *, int, void **)
{
    const int lifted = liftIgnores();
    if (slotDepth < kLevels)
        slotLifted[slotDepth] = lifted;
    else
        restoreIgnores(lifted);  // too deep to remember: left as it was
    ++slotDepth;
}

void slotEnd(QObject *, int)
{
    if (slotDepth == 0)
        return;
    --slotDepth;
    if (slotDepth < kLevels)
        restoreIgnores(slotLifted[slotDepth]);
}

QSignalSpyCallbackSet hooks{&signalBegin, &slotBegin, &signalEnd, &slotEnd};

// QtCore's hook in front of every event it delivers ({receiver, event, result}); false
// lets the delivery go on. A queued call taken on the GUI thread is ordered after every
// unchecked emit begun before it, before its slot runs and its arguments are destroyed
// (by our destructors, checked).
bool takingEvent(void **data)
{
    if (QThread::currentThread() != guiThread.load(std::memory_order_relaxed))
        return false;
    // Read unchecked: the event may be one of ours whose own hand-over its handler takes
    // only after this (GuiThreadCall's events), and the type is Qt's header of it.
    __tsan_ignore_thread_begin();
    const bool queuedCall = static_cast<const QEvent *>(data[1])->type() == QEvent::MetaCall;
    __tsan_ignore_thread_end();
    if (queuedCall)
        __tsan_acquire(&queuedToGui);
    return false;
}

void installHooks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qt_register_signal_spy_callbacks(&hooks);
        QInternal::registerCallback(QInternal::EventNotifyCallback, &takingEvent);
    });
}

} // namespace

namespace threadcheck {

WorkerSignals::WorkerSignals(const QObject *sender) : sender_(sender)
{
    installHooks();
    if (const QCoreApplication *app = QCoreApplication::instance())
        guiThread.store(app->thread(), std::memory_order_relaxed);
    for (auto &slot : senders) {
        const QObject *empty = nullptr;
        if (slot.object.compare_exchange_strong(empty, sender, std::memory_order_relaxed))
            return;
    }
    std::fprintf(stderr, "threadcheck: more than %d objects emit from workers; the rest are checked as they are\n",
                 kSenders);
}

WorkerSignals::~WorkerSignals()
{
    for (auto &slot : senders) {
        const QObject *mine = sender_;
        if (slot.object.compare_exchange_strong(mine, nullptr, std::memory_order_relaxed)) {
            slot.emitting.store(0, std::memory_order_relaxed);
            return;
        }
    }
}

SettleEmits::SettleEmits() : depth_(emitDepth), ignoring_(ignoring), slots_(slotDepth) {}

SettleEmits::~SettleEmits()
{
    if (emitDepth == depth_ && ignoring == ignoring_)
        return;
    // Qt skips the end of an emission whose sender was deleted during it: an object
    // destroyed while another thread was still inside one of its emits. This thread's
    // accesses since have gone unchecked; from here on they are checked again.
    std::fprintf(stderr,
                 "threadcheck: %d signal emission(s) never ended on this thread (their sender was destroyed "
                 "while this thread was inside its emit)\n",
                 emitDepth - depth_);
    for (int i = ignoring_; i < ignoring; ++i)
        __tsan_ignore_thread_end();
    ignoring = ignoring_;
    emitDepth = depth_;
    slotDepth = slots_;
}

CheckedSlot::CheckedSlot() : resumed_(liftIgnores()) {}

CheckedSlot::~CheckedSlot()
{
    restoreIgnores(resumed_);
}

} // namespace threadcheck

#endif
