// Keeps the ThreadSanitizer suppressions honest: a race between our own threads must
// still fail a sanitizer run when Qt's code sits on one side of it. The test starts itself
// as a child under the project's suppression file, once per case, each child making one
// real race, and counts the child's first report only when its two accesses are the ones
// the case names (a child that meets a report of Qt's against itself first, or none, has
// not shown its race):
// - a worker writes into an event after posting it (the GUI thread's event loop may
//   already be freeing it). A suppression of a frame of Qt's event loop, or of a whole
//   library the event loop runs in, hides it;
// - a worker emits a signal queued to the GUI thread with a pointer to its data and then
//   writes into that data while the GUI thread's slot reads it. The checker is blind only
//   for the emit itself (threadcheck::WorkerSignals), not for what comes after it;
// - one thread reads a QString's characters while another appends to it (Qt reallocates
//   and frees the buffer the reader is in);
// - one thread writes into a QByteArray while another copies part of it with mid() (Qt's
//   memcpy reads what is being written);
// - one thread reads a QList's item while another appends to the list past its room (Qt
//   moves the list to a new block and frees the one being read).
//   These three hide behind a suppression of the C library's calls made from inside Qt
//   (called_from_lib), or of Qt's container functions (QListData::realloc_grow, which
//   Qt's pool also reaches when its threads file themselves as waiting);
// - a worker emits a value queued to the GUI thread from an object that does not declare
//   its worker signals, and the value's copy constructor reads a member that the GUI
//   thread writes. Qt copies the argument with QMetaType::create on the emitting thread,
//   so a suppression of that frame hides it;
// - a task on Qt's pool writes data that the GUI thread then reads, on the pool thread
//   that ran the task before it: the pool's own code between two tasks is unchecked
//   (TaskQPool), the next task must be checked again;
// - a task on Qt's pool leaves a thread_local of ours, or an object given deleteLater(),
//   whose destructor Qt's end of the pool thread runs: it writes data the GUI thread then
//   reads (the end of the thread is checked again from QThread::finished);
// - Qt destroys a queued argument's copy on the GUI thread and our destructor writes data
//   a worker then reads. A suppression of QMetaType::destroy hides it;
// - Qt calls a slot at once (invokeMethod with a functor on the object's own thread, or
//   by name with a direct connection) and the slot writes data a worker then reads. A
//   suppression of QMetaObject::invokeMethodImpl or QMetaMethod::invoke hides it;
// - a worker reads through a pointer into a byte array that its owner dropped, into the
//   block Qt's next allocation took. A suppression of QArrayData::allocate hides it;
// - a worker reads through a pointer to a pool thread's QThread object that the pool's
//   wait deleted. A suppression of QThreadPoolPrivate::reset hides it;
// - a worker reads through a pointer into a block its owner freed, which a queued call of
//   three arguments took for its argument array. A suppression of
//   QMetaCallEvent::QMetaCallEvent hides it;
// - a worker reads through a pointer into a block its owner freed, which a wait condition
//   made next on the owner's thread took for its private part (as a QThread made there
//   would). A suppression of QWaitCondition::QWaitCondition hides it;
// - a worker reads through a pointer into a block its owner freed, which Qt's pool took for
//   a new pool thread's wait condition (made inside QThreadPool::start, unchecked), and the
//   pool's wait then ends the thread and destroys the condition. A suppression of
//   QWaitCondition::~QWaitCondition hides it;
// - a thread writes into a buffer that libcrypto then digests on another thread (its
//   memcpy reads the byte). A called_from_lib line for libcrypto hides it.
// - a request handler that cpp-httplib runs on one of its threads writes data that another
//   thread then reads. Our code run by the library stays checked under the library's
//   called_from_lib line (which drops only the library's own C-library calls); a race:
//   line naming the library's module hides it (the library's frame calls the handler);
// And children without a race: a worker floods the GUI thread with queued signals of
// an object that declares its worker signals while the GUI thread posts to itself, which
// without that declaration shows Qt's posted-event list racing against itself; tasks
// on several of Qt's pool threads at once, whose threads then file themselves into the
// pool's list of waiting threads, which Qt grows under its own lock; and a worker that
// fills data before emitting an argument whose destructor, run by Qt on the GUI thread,
// writes that data.
// Only meaningful in a ThreadSanitizer build; elsewhere it is skipped.
//
// Qt 5 hands posted events over under a futex-based mutex that ThreadSanitizer cannot
// see, and only its wake-up of the receiving thread (an eventfd write and read) orders the
// hand-off for it. When the receiver is already awake, even an event filled before
// posting can be reported: the clean child therefore passes its data in the signal's
// arguments by value.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <httplib.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include "halvex/core/TaskQPool.h"
#include "halvex/core/ThreadHandOver.h"
#include "halvex/core/WorkerSignals.h"
#include "tests/WaitScale.h"

#include <openssl/evp.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#ifndef TSAN_SUPPRESSIONS
#error "TSAN_SUPPRESSIONS must name tests/sanitizers/tsan.supp"
#endif

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

const QEvent::Type kNoteType = static_cast<QEvent::Type>(QEvent::User + 17);

struct Note : QEvent {
    Note() : QEvent(kNoteType) {}
    int value = 0;
};

// Each side of a race a child makes is an access in a function of its own, which the
// child's row names: the parent counts a report only when one access's stack names one
// side and the other access's stack the other (a report of something else, of Qt's
// against itself say, does not count for the row). Kept out of the optimiser's reach
// across calls: neither inlined nor cloned (a clone may take the value read in place of
// the pointer, and the read then happens in the caller).
#define CANARY_SIDE __attribute__((noipa))

// Calls f from a frame of its own. ThreadSanitizer's stack of an access made inside an
// uninstrumented library (Qt, libcrypto) holds only the call sites of instrumented
// functions, so the function that calls into the library shows only when it calls through
// one more instrumented frame: this one.
template <typename F>
CANARY_SIDE void callIntoLibrary(F &&f)
{
    f();
    asm volatile("" ::: "memory");  // keeps the call a call, not a jump
}

// The children order their sides with a relaxed flag, which gives the checker no order
// between the threads, so the second side always runs after the first one's access and
// the report does not depend on timing. Waits at most 30 s (scaled); false when the flag
// (or pointer) was not set in time.
template <typename T>
bool waitFor(const std::atomic<T> &flag)
{
    const auto giveUp = std::chrono::steady_clock::now() + halvextest::scaled(std::chrono::seconds(30));
    while (!flag.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A child's own failure (not a finding): the case did not happen as it should.
constexpr int kCaseNotMade = 3;

// Lives on the GUI thread and takes the note. It reads nothing of the note, not even its
// type (it knows the note by its address): the GUI thread's only access to the note is
// the event loop's delete.
class Receiver : public QObject {
public:
    explicit Receiver(const QEvent *note) : note_(note) {}
    bool event(QEvent *e) override { return e == note_ || QObject::event(e); }

private:
    const QEvent *note_;
};

// The child: one worker hands one note to the GUI thread and writes into it after
// posting it, when the GUI thread may already be freeing it. The GUI thread takes the
// post while awake, without the wake-up that would order the post's hand-over for the
// checker (the case in which it sees least order). The note is made on the GUI thread
// before the worker starts, so its making is ordered before both threads' accesses: made
// on the worker, it would be unordered with the delete, and the checker could report the
// making against the delete first.
CANARY_SIDE void writeIntoPostedNote(Note *note)
{
    note->value = 1;
}

int runLateWrite(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto *note = new Note;
    Receiver receiver(note);
    std::atomic<bool> posted{false};
    std::thread worker([&receiver, &posted, note] {
        QCoreApplication::postEvent(&receiver, note);
        posted.store(true, std::memory_order_relaxed);
        writeIntoPostedNote(note);
    });
    const bool madeCase = waitFor(posted);
    if (madeCase)
        QCoreApplication::sendPostedEvents();
    worker.join();
    return madeCase ? 0 : kCaseNotMade;
}

// Emits from a worker to a receiver on the GUI thread (queued), as the managers do.
class Reporter : public QObject {
    Q_OBJECT
public:
    Reporter() = default;

signals:
    void progress(int value);
    void pointed(int *value);

private:
    threadcheck::WorkerSignals workerSignals_{this};
};

class ProgressSink : public QObject {
    Q_OBJECT
public:
    explicit ProgressSink(int last) : last_(last) {}
    int selfPosts = 0;

public slots:
    void onProgress(int value)
    {
        // The GUI thread posts to itself as well, so both threads work the list.
        QMetaObject::invokeMethod(this, [this] { ++selfPosts; }, Qt::QueuedConnection);
        if (value == last_)
            QCoreApplication::quit();
    }

private:
    int last_;
};

CANARY_SIDE void slotReadsPointedValue(const int *value)
{
    volatile int seen = *value;
    (void)seen;
}

CANARY_SIDE void writeAfterEmit(int *value)
{
    *value = 2;
}

// The child: a worker writes into data after emitting a pointer to it; the GUI thread's
// slot reads it. The write waits until the slot has read (a relaxed flag, no order for
// the checker), so the report does not depend on timing.
int runWriteAfterEmit(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Reporter reporter;
    QObject receiver;
    std::atomic<bool> read{false};
    QObject::connect(&reporter, &Reporter::pointed, &receiver, [&read](int *value) {
        slotReadsPointedValue(value);
        read.store(true, std::memory_order_relaxed);
        QCoreApplication::quit();
    });
    auto *value = new int(1);
    std::thread worker([&] {
        emit reporter.pointed(value);
        while (!read.load(std::memory_order_relaxed))
            std::this_thread::yield();
        writeAfterEmit(value);
    });
    const int code = app.exec();
    worker.join();
    delete value;
    return code;
}

// The child without a race: queued signals from a worker while the GUI thread posts.
int runWorkerSignals(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kSignals = 3000;
    Reporter reporter;
    ProgressSink sink(kSignals);
    QObject::connect(&reporter, &Reporter::progress, &sink, &ProgressSink::onProgress);
    std::thread worker([&reporter] {
        for (int i = 1; i <= kSignals; ++i)
            emit reporter.progress(i);
    });
    const int code = app.exec();
    worker.join();
    return code == 0 && sink.selfPosts > 0 ? 0 : 1;
}

CANARY_SIDE void readFirstChar(const QString &text)
{
    volatile ushort first = text.constData()[0].unicode();
    (void)first;
}

CANARY_SIDE void growString(QString &text)
{
    const QString more(64, QLatin1Char('x'));
    callIntoLibrary([&] { text.append(more); });
}

// The child: one thread reads a string's characters, another then grows the string,
// which reallocates and frees the buffer the first one read.
int runStringGrow()
{
    QString text = QString::fromLatin1("seed");
    std::atomic<bool> read{false};
    std::thread reader([&] {
        readFirstChar(text);
        read.store(true, std::memory_order_relaxed);
    });
    std::thread writer([&] {
        waitFor(read);
        growString(text);
    });
    reader.join();
    writer.join();
    return text.size() == 68 ? 0 : 1;
}

// The child: one thread writes into a byte array, another then copies a part of it
// with mid(), Qt's copy reading the byte written.
CANARY_SIDE void writeByte(QByteArray &bytes)
{
    bytes.data()[10] = 'b';
}

CANARY_SIDE void copyWithMid(const QByteArray &bytes, QByteArray &part)
{
    callIntoLibrary([&] { part = bytes.mid(1, 32); });
}

int runBytesMid()
{
    QByteArray bytes(64, 'a');
    std::atomic<bool> written{false};
    std::thread writer([&] {
        writeByte(bytes);
        written.store(true, std::memory_order_relaxed);
    });
    QByteArray part;
    std::thread copier([&] {
        waitFor(written);
        copyWithMid(bytes, part);
    });
    writer.join();
    copier.join();
    return part.size() == 32 ? 0 : 1;
}

// A value whose copy reads the original's member, as any copy constructor does.
struct Label {
    Label() = default;
    Label(const Label &other) : text(other.text) {}
    Label &operator=(const Label &) = default;
    int text = 0;
};

CANARY_SIDE void writeLabel(Label &label)
{
    label.text = 1;
}

// Emits from a worker without declaring it (no WorkerSignals).
class PlainReporter : public QObject {
    Q_OBJECT
signals:
    void labelled(const Label &label);
};

// The child: the GUI thread writes a label's member, a worker then emits the label queued
// to the GUI thread; Qt's copy of the argument, made on the worker, reads the member.
int runCopyInEmit(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<Label>("Label");
    PlainReporter reporter;
    QObject receiver;
    QObject::connect(&reporter, &PlainReporter::labelled, &receiver, [](const Label &) { QCoreApplication::quit(); });
    Label label;
    std::atomic<bool> written{false};
    std::thread worker([&] {
        waitFor(written);
        emit reporter.labelled(label);
    });
    writeLabel(label);
    written.store(true, std::memory_order_relaxed);
    const int code = app.exec();
    worker.join();
    return code;
}

// The GUI thread's side of a pool case: reads what the pool's thread wrote, then lets the
// pool end.
CANARY_SIDE int readThenEndPool(int *value)
{
    volatile int seen = *value;
    (void)seen;
    QThreadPool::globalInstance()->waitForDone();
    delete value;
    return 0;
}

CANARY_SIDE void writeInSecondTask(int *value)
{
    *value = 1;
}

// The child: a first task on Qt's pool ends and leaves its thread to the pool's code; a
// second one on that same thread (the pool has one) writes data that the GUI thread then
// reads. The pool is not waited for in between: in Qt 5 waiting for it ends its threads.
int runPoolTaskAfterAnother(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    std::atomic<bool> firstRan{false};
    std::atomic<QThread *> firstThread{nullptr};
    TaskQPool::instance().post(
        [&] {
            firstThread.store(QThread::currentThread(), std::memory_order_relaxed);
            firstRan.store(true, std::memory_order_relaxed);
        },
        TaskQPool::QtPool);
    if (!waitFor(firstRan))
        return kCaseNotMade;
    auto *value = new int(0);
    std::atomic<bool> written{false};
    std::atomic<QThread *> secondThread{nullptr};
    TaskQPool::instance().post(
        [&, value] {
            secondThread.store(QThread::currentThread(), std::memory_order_relaxed);
            writeInSecondTask(value);
            written.store(true, std::memory_order_relaxed);
        },
        TaskQPool::QtPool);
    // A second task on a new thread would be checked from its start anyway.
    if (!waitFor(written) || firstThread.load() != secondThread.load())
        return kCaseNotMade;
    return readThenEndPool(value);
}

// Writes into the given int as it is destroyed, then says so.
struct WritesAtItsEnd {
    int *target = nullptr;
    std::atomic<bool> *done = nullptr;
    ~WritesAtItsEnd()
    {
        if (!target)
            return;
        *target = 1;
        done->store(true, std::memory_order_relaxed);
    }
};

// Also a QObject, to be given deleteLater() on a thread without an event loop.
class DeletedLater : public QObject {
public:
    WritesAtItsEnd end;
};

// The children: a task on Qt's pool leaves something of ours that Qt's end of the thread
// destroys (a thread_local, an object given deleteLater()); its destructor writes data that
// the GUI thread then reads. The pool's thread ends when it has been idle for a moment.
enum class LeftToThreadEnd { ThreadLocal, DeleteLater };

int runPoolLeavesToThreadEnd(int argc, char **argv, LeftToThreadEnd what)
{
    QCoreApplication app(argc, argv);
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->setExpiryTimeout(50);
    auto *value = new int(0);
    std::atomic<bool> destroyed{false};
    TaskQPool::instance().post(
        [&, value, what] {
            if (what == LeftToThreadEnd::ThreadLocal) {
                thread_local WritesAtItsEnd left;
                left.target = value;
                left.done = &destroyed;
            } else {
                auto *object = new DeletedLater;
                object->end.target = value;
                object->end.done = &destroyed;
                object->deleteLater();
            }
        },
        TaskQPool::QtPool);
    if (!waitFor(destroyed))
        return kCaseNotMade;
    return readThenEndPool(value);
}

// A queued argument that writes into shared data when Qt destroys its copy, as the last
// reference to a device subtree ends the subtree (the original, passed by reference to
// the emit, does nothing).
struct Parting {
    Parting() = default;
    Parting(const Parting &other) : target(other.target), done(other.done), copy(true) {}
    Parting &operator=(const Parting &) = delete;
    ~Parting()
    {
        if (!copy || !target)
            return;
        *target = 1;
        done->store(true, std::memory_order_relaxed);
    }
    int *target = nullptr;
    std::atomic<bool> *done = nullptr;
    bool copy = false;
};

// Emits a Parting from a worker, declaring it (as the managers do).
class PartingReporter : public QObject {
    Q_OBJECT
signals:
    void parted(const Parting &value);

private:
    threadcheck::WorkerSignals workerSignals_{this};
};

CANARY_SIDE void readWhatTheArgumentLeft(const int *value)
{
    volatile int seen = *value;
    (void)seen;
}

// The children: a worker fills data and emits a Parting pointing at it, queued to the GUI
// thread; Qt destroys its copy there after the slot, the destructor writing the data.
// With a race the worker then reads what the destructor wrote; without one it only filled
// the data before its emit (ordered by Qt's hand-over, which the emit tells the checker of).
// The GUI thread takes the call while awake, without the wake-up that would otherwise
// order the two for the checker.
int runQueuedArgumentDestructor(int argc, char **argv, bool readAfter)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<Parting>("Parting");
    PartingReporter reporter;
    QObject receiver;
    QObject::connect(&reporter, &PartingReporter::parted, &receiver, [](const Parting &) {});
    auto *value = new int(0);
    std::atomic<bool> emitted{false};
    std::atomic<bool> destroyed{false};
    std::thread worker([&] {
        *value = 5;
        Parting parting;
        parting.target = value;
        parting.done = &destroyed;
        emit reporter.parted(parting);
        emitted.store(true, std::memory_order_relaxed);
        if (readAfter && waitFor(destroyed))
            readWhatTheArgumentLeft(value);
    });
    if (waitFor(emitted))
        QCoreApplication::sendPostedEvents();
    worker.join();
    const bool madeCase = destroyed.load() && *value == 1;
    delete value;
    return madeCase ? 0 : kCaseNotMade;
}

// A slot that writes into shared data.
class Recorder : public QObject {
    Q_OBJECT
public:
    int *target = nullptr;
    std::atomic<bool> *done = nullptr;

public slots:
    void record()
    {
        *target = 1;
        done->store(true, std::memory_order_relaxed);
    }
};

// The children: the GUI thread has Qt call a slot at once (invokeMethod with a functor on
// the object's own thread, or by name with a direct connection); the slot writes data that
// a worker then reads.
enum class DirectCall { Functor, ByName };

CANARY_SIDE void readWhatTheSlotWrote(const int *value)
{
    volatile int seen = *value;
    (void)seen;
}

int runDirectInvoke(int argc, char **argv, DirectCall how)
{
    QCoreApplication app(argc, argv);
    auto *value = new int(0);
    std::atomic<bool> written{false};
    Recorder recorder;
    recorder.target = value;
    recorder.done = &written;
    std::thread worker([&] {
        if (waitFor(written))
            readWhatTheSlotWrote(value);
    });
    if (how == DirectCall::Functor)
        QMetaObject::invokeMethod(&recorder, [&recorder] { recorder.record(); });
    else
        QMetaObject::invokeMethod(&recorder, "record", Qt::DirectConnection);
    worker.join();
    delete value;
    return 0;
}

CANARY_SIDE void readThroughKeptPointer(const char *kept)
{
    volatile char seen = kept[0];
    (void)seen;
}

// The child: a worker keeps a pointer into a byte array's characters; the owner drops the
// array and makes a new one of the same size, which Qt's allocation places in the freed
// block; the worker then reads through its dangling pointer.
int runDanglingConstData()
{
    auto *bytes = new QByteArray(64, 'a');
    const char *kept = bytes->constData();
    std::atomic<bool> decided{false};
    std::atomic<bool> sameBlock{false};
    std::thread worker([&] {
        if (waitFor(decided) && sameBlock.load(std::memory_order_relaxed))
            readThroughKeptPointer(kept);
    });
    delete bytes;
    QByteArray again(64, Qt::Uninitialized);
    sameBlock.store(again.constData() == kept, std::memory_order_relaxed);
    decided.store(true, std::memory_order_relaxed);
    worker.join();
    return sameBlock.load() ? 0 : kCaseNotMade;
}

// The child: a task on Qt's pool hands out its thread's QThread object; the GUI thread waits
// for the pool, which ends the thread and deletes the object (QThreadPoolPrivate::reset);
// a worker then reads through the pointer it kept.
int runDanglingPoolThread(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    std::atomic<QThread *> kept{nullptr};
    TaskQPool::instance().post([&kept] { kept.store(QThread::currentThread(), std::memory_order_relaxed); },
                               TaskQPool::QtPool);
    if (!waitFor(kept))
        return kCaseNotMade;
    QThread *thread = kept.load(std::memory_order_relaxed);
    std::atomic<bool> deleted{false};
    QObject::connect(thread, &QObject::destroyed, [&deleted] { deleted.store(true, std::memory_order_relaxed); });
    std::atomic<bool> waited{false};
    std::thread worker([&] {
        if (waitFor(waited) && deleted.load(std::memory_order_relaxed))
            readThroughKeptPointer(reinterpret_cast<const char *>(thread));
    });
    QThreadPool::globalInstance()->waitForDone();
    waited.store(true, std::memory_order_relaxed);
    worker.join();
    return deleted.load() ? 0 : kCaseNotMade;
}

// The arguments' array of a queued call of three (with the return value's slot first):
// Qt allocates it on the calling thread with calloc, when the event is made.
constexpr size_t kThreeArgumentsBlock = 4 * (sizeof(void *) + sizeof(int));

class ThreeArguments : public QObject {
    Q_OBJECT
signals:
    void three(int a, int b, int c);
};

// The child: a worker keeps a pointer into a block its owner frees; the GUI thread then
// emits a queued signal of three arguments, whose event takes the freed block for its
// arguments' array; the worker reads through its dangling pointer while the event waits
// in the slot (so the array is not freed yet).
int runDanglingQueuedCallArguments(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ThreeArguments sender;
    QObject receiver;
    auto *block = static_cast<char *>(std::malloc(kThreeArgumentsBlock));
    const char *kept = block;
    std::atomic<bool> decided{false};
    std::atomic<bool> sameBlock{false};
    std::atomic<bool> read{false};
    std::thread worker([&] {
        if (waitFor(decided) && sameBlock.load(std::memory_order_relaxed))
            readThroughKeptPointer(kept);
        read.store(true, std::memory_order_relaxed);
    });
    QObject::connect(
        &sender, &ThreeArguments::three, &receiver,
        [&](const int &a, const int &, const int &) {
            // The array holds the copies' addresses after the return value's slot.
            const void *first = nullptr;
            std::memcpy(&first, kept + sizeof(void *), sizeof first);
            sameBlock.store(first == &a, std::memory_order_relaxed);
            decided.store(true, std::memory_order_relaxed);
            waitFor(read);
        },
        Qt::QueuedConnection);
    std::free(block);
    emit sender.three(1, 2, 3);
    QCoreApplication::sendPostedEvents();
    decided.store(true, std::memory_order_relaxed);  // no call came: the worker ends
    worker.join();
    return sameBlock.load() ? 0 : kCaseNotMade;
}

// The private part of a QWaitCondition (Qt 5 on Unix: its pthread mutex and condition
// and two counters), which its constructor allocates; a QThread's constructor makes one
// for the wait on its end, Qt's pool one for each of its threads.
constexpr size_t kWaitConditionBlock = sizeof(pthread_mutex_t) + sizeof(pthread_cond_t) + 2 * sizeof(int);
static_assert(sizeof(QWaitCondition) == sizeof(void *), "QWaitCondition holds only the pointer to its private part");

// The child: a worker keeps a pointer into a block its owner frees; the owner then makes a
// wait condition, whose private part takes the freed block; the worker reads through its
// dangling pointer.
int runDanglingWaitCondition()
{
    auto *block = static_cast<char *>(std::malloc(kWaitConditionBlock));
    const char *kept = block;
    std::atomic<bool> decided{false};
    std::atomic<bool> sameBlock{false};
    std::thread worker([&] {
        if (waitFor(decided) && sameBlock.load(std::memory_order_relaxed))
            readThroughKeptPointer(kept);
    });
    std::free(block);
    QWaitCondition condition;
    const void *privatePart = nullptr;
    std::memcpy(&privatePart, static_cast<const void *>(&condition), sizeof privatePart);
    sameBlock.store(privatePart == kept, std::memory_order_relaxed);
    decided.store(true, std::memory_order_relaxed);
    worker.join();
    return sameBlock.load() ? 0 : kCaseNotMade;
}

// The child: a worker keeps pointers into blocks its owner frees; the owner then posts a
// task to Qt's pool, whose new thread's wait condition (the one the thread waits on for its
// next task) takes one of the freed blocks for its private part, made unchecked inside
// QThreadPool::start; the worker reads through its dangling pointer into that block; the
// pool's wait then ends the thread and destroys the wait condition, whose pthread mutex's
// destruction the checker takes as a write. Qt 5's pool thread (QThreadPoolThread) holds
// that wait condition right after its QThread part; the task reads its pointer there,
// unchecked, and the case is made only when it is one of the freed blocks.
int runDanglingPoolWaitCondition(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    static_assert(sizeof(QThread) == 2 * sizeof(void *), "QThread holds its vtable and private pointers only");
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    constexpr int kBlocks = 8;
    char *blocks[kBlocks];
    for (char *&block : blocks)
        block = static_cast<char *>(std::malloc(kWaitConditionBlock));
    const std::vector<const char *> kept(std::begin(blocks), std::end(blocks));
    for (char *block : blocks)
        std::free(block);
    std::atomic<const char *> privatePart{nullptr};
    TaskQPool::instance().post(
        [&privatePart] {
            const char *part = nullptr;
            {
                threadcheck::QtBookkeeping unchecked;
                std::memcpy(&part, reinterpret_cast<const char *>(QThread::currentThread()) + sizeof(QThread),
                            sizeof part);
            }
            privatePart.store(part, std::memory_order_relaxed);
        },
        TaskQPool::QtPool);
    const bool ran = waitFor(privatePart);
    const char *taken = privatePart.load(std::memory_order_relaxed);
    const bool sameBlock = ran && std::find(kept.begin(), kept.end(), taken) != kept.end();
    std::atomic<bool> read{false};
    std::thread worker([&] {
        if (sameBlock)
            readThroughKeptPointer(taken);
        read.store(true, std::memory_order_relaxed);
    });
    waitFor(read);  // relaxed: no order between the read and the pool's end for the checker
    QThreadPool::globalInstance()->waitForDone();
    worker.join();
    return sameBlock ? 0 : kCaseNotMade;
}

// The child: one thread writes into a buffer, another then digests it with libcrypto, whose
// copy of the bytes (memcpy inside the library) reads the byte written.
CANARY_SIDE void writeIntoBuffer(unsigned char *buffer)
{
    buffer[10] = 1;
}

CANARY_SIDE int digestBuffer(const unsigned char *buffer, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    int ok = 0;
    callIntoLibrary([&] { ok = EVP_Digest(buffer, size, digest, &length, EVP_sha256(), nullptr); });
    return ok;
}

int runDigestWhileWritten()
{
    unsigned char buffer[32] = {};
    std::atomic<bool> written{false};
    std::thread writer([&] {
        writeIntoBuffer(buffer);
        written.store(true, std::memory_order_relaxed);
    });
    int ok = 0;
    std::thread digester([&] {
        waitFor(written);
        ok = digestBuffer(buffer, sizeof buffer);
    });
    writer.join();
    digester.join();
    return ok == 1 ? 0 : kCaseNotMade;
}

CANARY_SIDE void handlerWrites(int *value)
{
    *value = 1;
}

CANARY_SIDE void readWhatTheHandlerWrote(const int *value)
{
    volatile int seen = *value;
    (void)seen;
}

// The child: cpp-httplib's server runs a handler of ours on its thread for a request over
// loopback; the handler writes data that another thread then reads.
int runHandlerWrite()
{
    auto *value = new int(0);
    std::atomic<bool> written{false};
    httplib::Server server;
    server.Get("/note", [value, &written](const httplib::Request &, httplib::Response &reply) {
        handlerWrites(value);
        written.store(true, std::memory_order_relaxed);
        reply.set_content("ok", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return kCaseNotMade;
    std::thread serving([&server] { server.listen_after_bind(); });
    std::thread reader([&] {
        if (waitFor(written))
            readWhatTheHandlerWrote(value);
    });
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(halvextest::scaledSec(10));
    client.set_read_timeout(halvextest::scaledSec(10));
    const httplib::Result reply = client.Get("/note");
    reader.join();
    server.stop();
    serving.join();
    delete value;
    return reply && reply->status == 200 ? 0 : kCaseNotMade;
}

// The child without a race: tasks on as many of Qt's pool threads at once, each holding
// its thread until all have started (relaxed, no order between them for the checker).
int runPoolBookkeeping(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kTasks = 6;
    QThreadPool::globalInstance()->setMaxThreadCount(kTasks);
    std::atomic<int> started{0};
    for (int i = 0; i < kTasks; ++i)
        TaskQPool::instance().post(
            [&started] {
                started.fetch_add(1, std::memory_order_relaxed);
                const auto giveUp = std::chrono::steady_clock::now() + halvextest::scaled(std::chrono::seconds(30));
                while (started.load(std::memory_order_relaxed) < kTasks && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::yield();
            },
            TaskQPool::QtPool);
    QThreadPool::globalInstance()->waitForDone();
    return started.load(std::memory_order_relaxed) == kTasks ? 0 : 1;
}

CANARY_SIDE void readFirstItem(const QList<int> &items)
{
    volatile int first = items.at(0);
    (void)first;
}

CANARY_SIDE void appendPastRoom(QList<int> &items)
{
    callIntoLibrary([&] {
        for (int i = 1; i <= 64; ++i)
            items.append(i);
    });
}

// The child: one thread reads a list's first item, another then appends to the list
// past its room, which moves the items to a new block and frees the one read.
int runListGrow()
{
    QList<int> items;
    items.append(0);
    std::atomic<bool> read{false};
    std::thread reader([&] {
        readFirstItem(items);
        read.store(true, std::memory_order_relaxed);
    });
    std::thread writer([&] {
        waitFor(read);
        appendPastRoom(items);
    });
    reader.join();
    writer.join();
    return items.size() == 65 ? 0 : 1;
}

struct ChildResult {
    int exitCode = -1;
    QString errors;
};

ChildResult runChild(const char *mode)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TSAN_OPTIONS"),
               QStringLiteral("suppressions=%1:halt_on_error=1:exitcode=66").arg(QStringLiteral(TSAN_SUPPRESSIONS)));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(mode)});
    ChildResult result;
    if (!child.waitForStarted(halvextest::scaledMs(10000)) || !child.waitForFinished(halvextest::scaledMs(60000))) {
        child.kill();
        child.waitForFinished(5000);
        result.errors = QStringLiteral("child did not finish");
        return result;
    }
    result.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    result.errors = QString::fromLocal8Bit(child.readAllStandardError());
    return result;
}

struct RaceCase {
    const char *mode;
    const char *name;
    // The functions of the two accesses the child's race is made of, as the checker names
    // them (without parameters; a member by its own name). Our side functions above, a
    // destructor or slot of ours that Qt runs, or the library's function for an access
    // that is the library's by design; "a|b" when either is the same finding. None for a
    // child without a race.
    const char *oneSide;
    const char *otherSide;
};

const RaceCase kRaces[] = {
    {"--late-write", "WriteIntoAPostedEvent", "writeIntoPostedNote", "~Note"},
    {"--write-after-emit", "WriteAfterEmittingToTheGuiThread", "writeAfterEmit", "slotReadsPointedValue"},
    {"--string-grow", "StringReadWhileAnotherThreadGrowsIt", "readFirstChar", "growString"},
    {"--bytes-mid", "ByteArrayWrittenWhileAnotherThreadCopiesWithMid", "writeByte", "copyWithMid"},
    {"--list-grow", "ListReadWhileAnotherThreadAppendsPastItsRoom", "readFirstItem", "appendPastRoom"},
    {"--copy-in-emit", "CopyOfAnArgumentEmittedWithoutWorkerSignalsReadsWhatTheGuiThreadWrites", "writeLabel",
     "Label"},
    {"--pool-task-after-another", "PoolTaskOnAReusedThreadWritesWhatTheGuiThreadReads", "writeInSecondTask",
     "readThenEndPool"},
    {"--pool-thread-local", "ThreadLocalOfAPoolTaskDestroyedAtTheThreadsEnd", "~WritesAtItsEnd", "readThenEndPool"},
    {"--pool-delete-later", "ObjectDeletedLaterInAPoolTaskDeletedAtTheThreadsEnd", "~DeletedLater",
     "readThenEndPool"},
    {"--queued-argument-destructor", "DestructorOfAQueuedArgumentRunByQtWritesWhatAWorkerReads", "~Parting",
     "readWhatTheArgumentLeft"},
    {"--direct-invoke", "FunctorInvokedAtOnceWritesWhatAWorkerReads", "record", "readWhatTheSlotWrote"},
    {"--direct-invoke-by-name", "SlotInvokedByNameAtOnceWritesWhatAWorkerReads", "record", "readWhatTheSlotWrote"},
    {"--dangling-const-data", "ReadThroughADanglingPointerIntoANewQtArray", "readThroughKeptPointer",
     "QArrayData::allocate"},
    {"--digest-while-written", "BufferWrittenWhileLibcryptoDigestsIt", "writeIntoBuffer", "digestBuffer"},
    {"--dangling-pool-thread", "ReadThroughADanglingPointerIntoAPoolThreadTheWaitDeleted", "readThroughKeptPointer",
     "QThreadPoolPrivate::reset"},
    // Against the array's making, or its freeing after the call when the checker did not
    // record the making (calloc's zeroing is not always taken as a write).
    {"--dangling-queued-call-arguments", "ReadThroughADanglingPointerIntoAQueuedCallsArguments",
     "readThroughKeptPointer", "QMetaCallEvent::QMetaCallEvent|QMetaCallEvent::~QMetaCallEvent"},
    {"--dangling-wait-condition", "ReadThroughADanglingPointerIntoANewWaitConditionsPrivatePart",
     "readThroughKeptPointer", "QWaitCondition::QWaitCondition"},
    {"--handler-write", "HandlerRunByCppHttplibWritesWhatAnotherThreadReads", "handlerWrites",
     "readWhatTheHandlerWrote"},
    {"--dangling-pool-wait-condition", "ReadThroughADanglingPointerIntoAPoolThreadsWaitConditionTheWaitDestroyed",
     "readThroughKeptPointer", "QWaitCondition::~QWaitCondition"},
};

void PrintTo(const RaceCase &c, std::ostream *os)
{
    *os << c.name;
}

// The function of one frame line of a report ("    #3 name file:line (module+0x...)"),
// without "(anonymous namespace)::" and without its parameters; empty for other lines.
QString frameFunction(const QString &line)
{
    static const QRegularExpression frame(QStringLiteral("^\\s+#\\d+ (.+) \\S+ \\(\\S+\\)$"));
    const QRegularExpressionMatch m = frame.match(line);
    if (!m.hasMatch())
        return {};
    QString name = m.captured(1);
    name.remove(QStringLiteral("(anonymous namespace)::"));
    const int parameters = name.indexOf(QLatin1Char('('));
    return parameters > 0 ? name.left(parameters) : name;
}

bool namesFunction(const QString &function, const char *side)
{
    for (const QString &wanted : QString::fromLatin1(side).split(QLatin1Char('|')))
        if (function == wanted || function.endsWith(QStringLiteral("::") + wanted))
            return true;
    return false;
}

// The stacks of the two accesses of the first report (a race, or a use after free, whose
// current and previous access come first; the heap block's allocation and the threads'
// creation stacks that follow are not accesses), one list of function names each.
QList<QStringList> accessStacks(const QString &errors)
{
    const int from = errors.indexOf(QStringLiteral("WARNING: ThreadSanitizer:"));
    if (from < 0)
        return {};
    static const QRegularExpression access(QStringLiteral("^  (Previous )?(atomic )?(read|write) of size"),
                                           QRegularExpression::CaseInsensitiveOption);
    QList<QStringList> stacks;
    bool inAccess = false;
    const QStringList lines = errors.mid(from).split(QLatin1Char('\n'));
    for (int i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.startsWith(QStringLiteral("SUMMARY:")) || line.startsWith(QStringLiteral("==========")))
            break;
        if (line.startsWith(QStringLiteral("  ")) && !line.startsWith(QStringLiteral("   "))) {
            inAccess = access.match(line).hasMatch();
            if (inAccess)
                stacks.append(QStringList());
            continue;
        }
        const QString function = frameFunction(line);
        if (inAccess && !function.isEmpty())
            stacks.last().append(function);
    }
    return stacks;
}

// Whether the report's two accesses are the row's: one stack names one side, the other
// stack the other.
bool isTheRowsRace(const QString &errors, const RaceCase &c)
{
    const QList<QStringList> stacks = accessStacks(errors);
    if (stacks.size() != 2)
        return false;
    auto names = [](const QStringList &stack, const char *side) {
        for (const QString &function : stack)
            if (namesFunction(function, side))
                return true;
        return false;
    };
    return (names(stacks[0], c.oneSide) && names(stacks[1], c.otherSide)) ||
           (names(stacks[1], c.oneSide) && names(stacks[0], c.otherSide));
}

class TsanCanaryTest : public ::testing::TestWithParam<RaceCase> {
protected:
    void SetUp() override
    {
        if (!kThreadSanitizer)
            GTEST_SKIP() << "not a ThreadSanitizer build";
    }
};

TEST_P(TsanCanaryTest, RaceIsReportedWithTheSuppressionsInForce)
{
    const RaceCase &c = GetParam();
    const ChildResult r = runChild(c.mode);
    EXPECT_NE(r.exitCode, kCaseNotMade) << "the child could not make its case (a post not made, a pool thread not "
                                           "reused or not ended in time, a block not reused)";
    EXPECT_EQ(r.exitCode, 66) << r.errors.toStdString();
    // A write into a freed event is reported as a use after free when the GUI thread was
    // quicker to free it: the same finding.
    EXPECT_TRUE(r.errors.contains(QStringLiteral("ThreadSanitizer: data race")) ||
                r.errors.contains(QStringLiteral("ThreadSanitizer: heap-use-after-free")))
        << r.errors.toStdString();
    // The child stops at its first report: another one (Qt's against itself, or of the
    // child's set-up) in its place means the checker missed the row's race.
    EXPECT_TRUE(isTheRowsRace(r.errors, c))
        << "the first report is not between " << c.oneSide << " and " << c.otherSide << "\n"
        << r.errors.toStdString();
}

std::string caseName(const ::testing::TestParamInfo<RaceCase> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(OurRaces, TsanCanaryTest, ::testing::ValuesIn(kRaces), caseName);

// Qt's own bookkeeping is not a finding: of a worker's queued signals, and of the pool
// threads that ran our tasks; nor is Qt's hand-over of a worker's queued argument.
const RaceCase kClean[] = {
    {"--worker-signals", "QueuedSignalsFromAWorkerWhileTheGuiThreadPosts", nullptr, nullptr},
    {"--pool-bookkeeping", "TasksOnSeveralPoolThreadsAtOnce", nullptr, nullptr},
    {"--queued-argument-handed-over", "QueuedArgumentDestroyedByQtAfterTheWorkerFilledIt", nullptr, nullptr},
};

class TsanCanaryCleanTest : public TsanCanaryTest {};

TEST_P(TsanCanaryCleanTest, NothingIsReported)
{
    const ChildResult r = runChild(GetParam().mode);
    EXPECT_EQ(r.exitCode, 0) << r.errors.toStdString();
    EXPECT_FALSE(r.errors.contains(QStringLiteral("ThreadSanitizer"))) << r.errors.toStdString();
}

INSTANTIATE_TEST_SUITE_P(QtBookkeeping, TsanCanaryCleanTest, ::testing::ValuesIn(kClean), caseName);

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--late-write") == 0)
        return runLateWrite(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--write-after-emit") == 0)
        return runWriteAfterEmit(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--worker-signals") == 0)
        return runWorkerSignals(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--string-grow") == 0)
        return runStringGrow();
    if (argc > 1 && std::strcmp(argv[1], "--bytes-mid") == 0)
        return runBytesMid();
    if (argc > 1 && std::strcmp(argv[1], "--list-grow") == 0)
        return runListGrow();
    if (argc > 1 && std::strcmp(argv[1], "--copy-in-emit") == 0)
        return runCopyInEmit(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--pool-task-after-another") == 0)
        return runPoolTaskAfterAnother(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--pool-thread-local") == 0)
        return runPoolLeavesToThreadEnd(argc, argv, LeftToThreadEnd::ThreadLocal);
    if (argc > 1 && std::strcmp(argv[1], "--pool-delete-later") == 0)
        return runPoolLeavesToThreadEnd(argc, argv, LeftToThreadEnd::DeleteLater);
    if (argc > 1 && std::strcmp(argv[1], "--queued-argument-destructor") == 0)
        return runQueuedArgumentDestructor(argc, argv, true);
    if (argc > 1 && std::strcmp(argv[1], "--queued-argument-handed-over") == 0)
        return runQueuedArgumentDestructor(argc, argv, false);
    if (argc > 1 && std::strcmp(argv[1], "--direct-invoke") == 0)
        return runDirectInvoke(argc, argv, DirectCall::Functor);
    if (argc > 1 && std::strcmp(argv[1], "--direct-invoke-by-name") == 0)
        return runDirectInvoke(argc, argv, DirectCall::ByName);
    if (argc > 1 && std::strcmp(argv[1], "--dangling-const-data") == 0)
        return runDanglingConstData();
    if (argc > 1 && std::strcmp(argv[1], "--dangling-pool-thread") == 0)
        return runDanglingPoolThread(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--dangling-queued-call-arguments") == 0)
        return runDanglingQueuedCallArguments(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--dangling-wait-condition") == 0)
        return runDanglingWaitCondition();
    if (argc > 1 && std::strcmp(argv[1], "--handler-write") == 0)
        return runHandlerWrite();
    if (argc > 1 && std::strcmp(argv[1], "--dangling-pool-wait-condition") == 0)
        return runDanglingPoolWaitCondition(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--digest-while-written") == 0)
        return runDigestWhileWritten();
    if (argc > 1 && std::strcmp(argv[1], "--pool-bookkeeping") == 0)
        return runPoolBookkeeping(argc, argv);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "TsanCanaryTest.moc"
