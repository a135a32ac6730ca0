// Keeps the ThreadSanitizer suppressions honest: a race between our own threads must
// still fail a sanitizer run when Qt's code sits on one side of it. The test starts itself
// as a child under the project's suppression file, once per case, each child making one
// real race:
// - a worker writes into an event after posting it (the GUI thread's event loop may
//   already be freeing it). A suppression of a frame of Qt's event loop, or of a whole
//   library the event loop runs in, hides it;
// - a worker emits a signal queued to the GUI thread with a pointer to its data and then
//   writes into that data while the GUI thread's slot reads it. The checker is blind only
//   for the emit itself (threadcheck::WorkerSignals), not for what comes after it;
// - one thread reads a QString's characters while another appends to it (Qt reallocates
//   and frees the buffer the reader is in);
// - one thread writes into a QByteArray while another copies part of it with mid() (Qt's
//   memcpy reads what is being written).
//   Both of these hide behind a suppression of the C library's calls made from inside
//   Qt (called_from_lib), or of Qt's container functions.
// And one child without a race: a worker floods the GUI thread with queued signals of an
// object that declares its worker signals while the GUI thread posts to itself, which
// without that declaration shows Qt's posted-event list racing against itself.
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

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QThread>

#include "halvex/core/WorkerSignals.h"

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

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

// Lives on the GUI thread; the first note ends the event loop. It does not read the note:
// the only conflicting access is the event loop's delete.
class Receiver : public QObject {
public:
    bool event(QEvent *e) override
    {
        if (e->type() != kNoteType)
            return QObject::event(e);
        QCoreApplication::quit();
        return true;
    }
};

// The child: one worker hands one note to the GUI thread and writes into it after
// posting it, when the GUI thread may already be freeing it.
int runLateWrite(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Receiver receiver;
    std::thread worker([&receiver] {
        auto *note = new Note;
        QCoreApplication::postEvent(&receiver, note);
        note->value = 1;
    });
    const int code = app.exec();
    worker.join();
    return code;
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
        volatile int seen = *value;
        (void)seen;
        read.store(true, std::memory_order_relaxed);
        QCoreApplication::quit();
    });
    auto *value = new int(1);
    std::thread worker([&] {
        emit reporter.pointed(value);
        while (!read.load(std::memory_order_relaxed))
            std::this_thread::yield();
        *value = 2;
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

// The two container races order their sides with a relaxed flag, which gives the checker
// no order between the threads, so the second side always runs after the first one's
// access and the report does not depend on timing.
void waitFor(const std::atomic<bool> &flag)
{
    while (!flag.load(std::memory_order_relaxed))
        std::this_thread::yield();
}

// The child: one thread reads a string's characters, another then grows the string,
// which reallocates and frees the buffer the first one read.
int runStringGrow()
{
    QString text = QString::fromLatin1("seed");
    std::atomic<bool> read{false};
    std::thread reader([&] {
        volatile ushort first = text.constData()[0].unicode();
        (void)first;
        read.store(true, std::memory_order_relaxed);
    });
    std::thread writer([&] {
        waitFor(read);
        text.append(QString(64, QLatin1Char('x')));
    });
    reader.join();
    writer.join();
    return text.size() == 68 ? 0 : 1;
}

// The child: one thread writes into a byte array, another then copies a part of it
// with mid(), Qt's copy reading the byte written.
int runBytesMid()
{
    QByteArray bytes(64, 'a');
    std::atomic<bool> written{false};
    std::thread writer([&] {
        bytes.data()[10] = 'b';
        written.store(true, std::memory_order_relaxed);
    });
    QByteArray part;
    std::thread copier([&] {
        waitFor(written);
        part = bytes.mid(1, 32);
    });
    writer.join();
    copier.join();
    return part.size() == 32 ? 0 : 1;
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
    if (!child.waitForStarted(10000) || !child.waitForFinished(60000)) {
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
};

const RaceCase kRaces[] = {
    {"--late-write", "WriteIntoAPostedEvent"},
    {"--write-after-emit", "WriteAfterEmittingToTheGuiThread"},
    {"--string-grow", "StringReadWhileAnotherThreadGrowsIt"},
    {"--bytes-mid", "ByteArrayWrittenWhileAnotherThreadCopiesWithMid"},
};

void PrintTo(const RaceCase &c, std::ostream *os)
{
    *os << c.name;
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
    const ChildResult r = runChild(GetParam().mode);
    EXPECT_EQ(r.exitCode, 66) << r.errors.toStdString();
    // A write into a freed event is reported as a use after free when the GUI thread was
    // quicker to free it: the same finding.
    EXPECT_TRUE(r.errors.contains(QStringLiteral("ThreadSanitizer: data race")) ||
                r.errors.contains(QStringLiteral("ThreadSanitizer: heap-use-after-free")))
        << r.errors.toStdString();
    EXPECT_TRUE(r.errors.contains(QStringLiteral("TsanCanaryTest.cpp"))) << r.errors.toStdString();
}

std::string caseName(const ::testing::TestParamInfo<RaceCase> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(OurRaces, TsanCanaryTest, ::testing::ValuesIn(kRaces), caseName);

// Qt's own bookkeeping of a worker's queued signals is not a finding.
TEST(TsanCanaryCleanTest, QueuedSignalsFromAWorkerWhileTheGuiThreadPosts)
{
    if (!kThreadSanitizer)
        GTEST_SKIP() << "not a ThreadSanitizer build";
    const ChildResult r = runChild("--worker-signals");
    EXPECT_EQ(r.exitCode, 0) << r.errors.toStdString();
    EXPECT_FALSE(r.errors.contains(QStringLiteral("ThreadSanitizer"))) << r.errors.toStdString();
}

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
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "TsanCanaryTest.moc"
