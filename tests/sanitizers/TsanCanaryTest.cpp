// Keeps the ThreadSanitizer suppressions honest: a race in our own code at a hand-off to
// Qt's event loop must still fail a sanitizer run. The test starts itself as a child
// under the project's suppression file with a worker that writes into an event after
// posting it (a real race: the GUI thread's event loop may already be freeing it). A
// suppression broad enough to hide it (a frame of Qt's event loop, a whole library the
// event loop runs in) fails this test. Only meaningful in a ThreadSanitizer build;
// elsewhere it is skipped.
//
// There is no clean counterpart: Qt 5 hands posted events over under a futex-based mutex
// that ThreadSanitizer cannot see, and only its wake-up of the receiving thread (an
// eventfd write and read) orders the hand-off for it. When the receiver is already awake,
// even an event filled before posting can be reported.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstring>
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

class TsanCanaryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kThreadSanitizer)
            GTEST_SKIP() << "not a ThreadSanitizer build";
    }
};

TEST_F(TsanCanaryTest, WriteIntoAPostedEventIsReported)
{
    const ChildResult r = runChild("--late-write");
    EXPECT_EQ(r.exitCode, 66) << r.errors.toStdString();
    EXPECT_TRUE(r.errors.contains(QStringLiteral("data race"))) << r.errors.toStdString();
    EXPECT_TRUE(r.errors.contains(QStringLiteral("TsanCanaryTest.cpp"))) << r.errors.toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--late-write") == 0)
        return runLateWrite(argc, argv);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
