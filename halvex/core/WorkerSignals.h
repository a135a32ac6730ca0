// Signals that worker threads emit to the GUI thread, told to ThreadSanitizer.
//
// The managers run their work on dispatch queues and report it by emitting their signals
// there; the receivers live on the GUI thread, so every such emit is a queued call. Qt
// makes the call's event and argument copies and appends it to the GUI thread's
// posted-event list on the emitting thread, while the GUI thread compacts that list, all
// under a futex-based lock inside the uninstrumented QtCore and in functions without
// symbols: the checker reports Qt's list against itself. An object that owns a
// WorkerSignals member has its signals emitted off its own thread handled with this
// thread's memory accesses unchecked for the emit alone (locks, atomics and hand-overs
// still count); the code before and after the emit, and the receiving slots on the GUI
// thread, stay checked. Emits on the object's own thread are not touched. Such an emit
// also tells the checker of the hand-over Qt's lock makes: what the worker wrote before
// it is ordered before the GUI thread's next queued call (its slot and the destruction
// of its argument copies, which run our destructors and stay checked); what the worker
// writes after it is not.
//
// A slot connected with Qt::DirectConnection to such a signal runs inside the emit on the
// worker: it starts with a CheckedSlot so that its own accesses are checked. Slots of
// old-style (SIGNAL/SLOT) connections are checked without it.
//
// Outside ThreadSanitizer builds all of this is empty.
#pragma once

#include "halvex/core/ThreadHandOver.h"

class QObject;

namespace threadcheck {

#if defined(HALVEX_THREAD_SANITIZER)

class WorkerSignals
{
public:
    explicit WorkerSignals(const QObject *sender);
    ~WorkerSignals();
    WorkerSignals(const WorkerSignals &) = delete;
    WorkerSignals &operator=(const WorkerSignals &) = delete;

private:
    const QObject *sender_;
};

class CheckedSlot
{
public:
    CheckedSlot();
    ~CheckedSlot();
    CheckedSlot(const CheckedSlot &) = delete;
    CheckedSlot &operator=(const CheckedSlot &) = delete;

private:
    int resumed_ = 0;
};

// Held by the task runners around each task. An emit whose sender another thread deleted
// during it never gets its end from Qt; at the task's end this ends what it left
// unchecked (and says so on stderr), so the thread's next task is checked again.
class SettleEmits
{
public:
    SettleEmits();
    ~SettleEmits();
    SettleEmits(const SettleEmits &) = delete;
    SettleEmits &operator=(const SettleEmits &) = delete;

private:
    int depth_ = 0;
    int ignoring_ = 0;
    int slots_ = 0;
};

#else

// Nothing to tell a checker: empty, and inlined away (the constructors are written out so
// that a scope object of these types counts as used).
class WorkerSignals
{
public:
    explicit WorkerSignals(const QObject *) {}
    WorkerSignals(const WorkerSignals &) = delete;
    WorkerSignals &operator=(const WorkerSignals &) = delete;
};

class CheckedSlot
{
public:
    CheckedSlot() {}
    CheckedSlot(const CheckedSlot &) = delete;
    CheckedSlot &operator=(const CheckedSlot &) = delete;
};

class SettleEmits
{
public:
    SettleEmits() {}
    SettleEmits(const SettleEmits &) = delete;
    SettleEmits &operator=(const SettleEmits &) = delete;
};

#endif

} // namespace threadcheck
