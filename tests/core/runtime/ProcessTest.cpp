// Behaviour across processes, through runtime_probe: the single-instance guard, the
// restart, and the crash handler's report and restart.
#include "tests/TestProcess.h"
#include "tests/WaitScale.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ios>
#include <memory>
#include <ostream>
#include <vector>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Generous: the CI machine may be a loaded 2-core box running sanitizer builds.
constexpr int kStartTimeoutMs = 30000;
// A second instance: 1 s start delay + 5 s message, plenty of slack.
constexpr int kMessageExitTimeoutMs = 40000;

// Polls `condition` until it holds or `timeoutMs` passes (files and foreign processes
// give no notification we could wait on).
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(halvextest::scaledMs(timeoutMs));
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// One runtime_probe process; killed on destruction when still running. With an
// `outputFile` its stdout and stderr go there instead of a pipe: processes it starts
// inherit them and must not die writing to a pipe closed once it has ended.
class Probe
{
public:
    Probe(const QProcessEnvironment &environment, const QString &program, const QStringList &arguments,
          const QString &outputFile)
        : outputFile_(outputFile)
    {
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        if (!outputFile_.isEmpty())
            process_.setStandardOutputFile(outputFile_);
        process_.start(program, arguments);
    }
    ~Probe()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kStartTimeoutMs);
        }
    }

    bool started() { return process_.waitForStarted(kStartTimeoutMs); }
    bool running() const { return process_.state() == QProcess::Running; }

    // Waits until the probe's output holds `needle`.
    bool waitForOutput(const QByteArray &needle, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            output_ += process_.readAll();
            if (output_.contains(needle))
                return true;
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 200)));
        }
    }
    bool waitForFinished(int timeoutMs)
    {
        const bool finished = process_.waitForFinished(timeoutMs);
        output_ += process_.readAll();
        return finished;
    }
    // Asks a "guard" or "restart" probe to end normally (it quits on any stdin input).
    bool quit()
    {
        process_.write("quit\n");
        process_.closeWriteChannel();
        return waitForFinished(kStartTimeoutMs) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }
    void kill()
    {
        process_.kill();
        waitForFinished(kStartTimeoutMs);
    }

    QString output() const
    {
        if (outputFile_.isEmpty())
            return QString::fromUtf8(output_);
        QFile file(outputFile_);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QProcess &process() { return process_; }

private:
    QString outputFile_;
    halvextest::TestProcess process_;
    QByteArray output_;
};

// Every test gets its own home, data folder and temporary folder (where the shared-memory
// keys live), and removes the System V objects it leaves behind.
class ProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        ASSERT_TRUE(QDir().mkpath(path("home/.local/share")));
        ASSERT_TRUE(QDir().mkpath(path("tmp")));
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("HOME", path("home"));
        env_.insert("XDG_DATA_HOME", path("home/.local/share"));
        env_.insert("TMPDIR", path("tmp"));
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        ASSERT_TRUE(QDir().mkpath(path("runtime")));
        QFile::setPermissions(path("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env_.insert("XDG_RUNTIME_DIR", path("runtime"));
        env_.insert("RUNTIME_PROBE_MARKER", path("restarted-marker"));
        // The crash handler must see the fatal signals itself in sanitizer builds.
        QString asan = env_.value("ASAN_OPTIONS");
        if (!asan.isEmpty())
            asan += ':';
        env_.insert("ASAN_OPTIONS",
                    asan + "handle_segv=0:handle_sigbus=0:handle_abort=0:allow_user_segv_handler=1");
    }

    void TearDown() override
    {
        probes_.clear(); // kills what still runs
        removeSystemVObjects(path("tmp"));
    }

    // Removes the segments and semaphores whose owners were killed; their key files in
    // the temporary folder `folder` are all that is left of them. Qt derives the keys with
    // ftok(file, 'Q').
    static void removeSystemVObjects(const QString &folder)
    {
        QDirIterator it(folder, {QStringLiteral("qipc_*")}, QDir::Files | QDir::Hidden);
        while (it.hasNext()) {
            const key_t key = ftok(QFile::encodeName(it.next()).constData(), 'Q');
            if (key == -1)
                continue;
            const int shm = shmget(key, 0, 0);
            if (shm != -1)
                shmctl(shm, IPC_RMID, nullptr);
            const int sem = semget(key, 0, 0);
            if (sem != -1)
                semctl(sem, 0, IPC_RMID);
        }
    }

    QString path(const QString &relative) const { return root_.path() + QLatin1Char('/') + relative; }
    QString dataFolder() const { return path("home/.local/share/Corvane/Halvex/"); }

    Probe &start(const QStringList &arguments, const QString &outputFile = QString())
    {
        return startProgram(env_, QCoreApplication::applicationDirPath() + QStringLiteral("/runtime_probe"), arguments,
                            outputFile);
    }
    // `program` with `arguments`: runtime_probe, or a launcher that runs it.
    Probe &startProgram(const QProcessEnvironment &environment, const QString &program, const QStringList &arguments,
                        const QString &outputFile = QString())
    {
        probes_.push_back(std::make_unique<Probe>(environment, program, arguments, outputFile));
        Probe &probe = *probes_.back();
        EXPECT_TRUE(probe.started());
        return probe;
    }

    // The first line of a marker file and the pid of its writer.
    struct Marker {
        QString text;
        qint64 pid = 0;
    };
    Marker readMarker(const QString &file) const
    {
        QFile f(file);
        Marker marker;
        if (!f.open(QIODevice::ReadOnly))
            return marker;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        marker.text = lines.value(0);
        marker.pid = lines.value(1).toLongLong();
        return marker;
    }
    // Waits for a process that is not our child (reparented) to go away.
    static bool waitForPidGone(qint64 pid)
    {
        return waitUntil(
            [pid] {
                QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
                if (!stat.open(QIODevice::ReadOnly))
                    return true;
                const QByteArray line = stat.readAll();
                const int close = line.lastIndexOf(')');
                return close > 0 && line.size() > close + 2 && line.at(close + 2) == 'Z';
            },
            kStartTimeoutMs);
    }

    QTemporaryDir root_;
    QProcessEnvironment env_;
    std::vector<std::unique_ptr<Probe>> probes_;
};

// ---- single-instance guard ----

using GuardTest = ProcessTest;

TEST_F(GuardTest, SecondInstanceShowsMessageAndExitsWithZero)
{
    Probe &first = start({"guard"});
    ASSERT_TRUE(first.waitForOutput("ready", kStartTimeoutMs)) << first.output().toStdString();

    QElapsedTimer elapsed;
    elapsed.start();
    Probe &second = start({"guard"});
    ASSERT_TRUE(second.waitForFinished(kMessageExitTimeoutMs));
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_TRUE(second.output().contains("Another instance is running, exit")) << second.output().toStdString();
    EXPECT_FALSE(second.output().contains("ready"));
    // 1 s start delay, then the message for 5 s.
    EXPECT_GE(elapsed.elapsed(), 5500);

    EXPECT_TRUE(first.running());
    EXPECT_TRUE(first.quit());
}

TEST_F(GuardTest, SegmentOfKilledHolderDoesNotBlock)
{
    Probe &first = start({"guard"});
    ASSERT_TRUE(first.waitForOutput("ready", kStartTimeoutMs)) << first.output().toStdString();
    first.kill(); // no detach: the segment stays behind

    Probe &second = start({"guard"});
    EXPECT_TRUE(second.waitForOutput("ready", kStartTimeoutMs)) << second.output().toStdString();
    EXPECT_FALSE(second.output().contains("Another instance"));
    EXPECT_TRUE(second.quit());
}

// Copies `from` to `to` with `mode` (the copy's owner is the caller).
bool copyWithMode(const QString &from, const QString &to, mode_t mode)
{
    return QFile::copy(from, to) && ::chmod(QFile::encodeName(to).constData(), mode) == 0;
}

// The other user's sanitizer options in `environment`: every suppression file they name
// (inside the checkout, which may sit in a folder only its owner can enter, such as
// root's home) is replaced by a copy in `folder` that anyone can read. False when one
// cannot be copied.
bool shareSuppressionFiles(QProcessEnvironment &environment, const QString &folder)
{
    for (const char *variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const QString name = QString::fromLatin1(variable);
        if (!environment.contains(name))
            continue;
        QStringList options = environment.value(name).split(QLatin1Char(':'));
        for (QString &option : options) {
            const QString key = QStringLiteral("suppressions=");
            if (!option.startsWith(key))
                continue;
            const QString copy = folder + QLatin1Char('/') + name.toLower() + QStringLiteral(".supp");
            if (!copyWithMode(option.mid(key.size()), copy, 0644))
                return false;
            option = key + copy;
        }
        environment.insert(name, options.join(QLatin1Char(':')));
    }
    return true;
}

// The guard is per user: while this user's instance runs, another user's first start
// goes ahead and that user's second start is refused, like any user's. Another user needs
// a process of another uid, so this runs only as root. Both users' probes share a
// temporary folder open to all, as users share /tmp; the other user has a home of their
// own. What the other user runs comes from that folder too (the probe, and the
// suppression files its sanitizer options name), wherever the checkout is.
TEST_F(GuardTest, AnotherUsersInstanceNeitherBlocksNorBreaksTheGuard)
{
    constexpr uid_t kOtherUid = 65534; // "nobody"
    const QString probe = QCoreApplication::applicationDirPath() + QStringLiteral("/runtime_probe");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a probe as another user";
    if (setpriv.isEmpty())
        GTEST_SKIP() << "setpriv (util-linux) is missing";

    QTemporaryDir shared(QStringLiteral("/tmp/halvex-users-XXXXXX"));
    ASSERT_TRUE(shared.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
    struct statvfs sharedMount {};
    ASSERT_EQ(::statvfs(QFile::encodeName(shared.path()).constData(), &sharedMount), 0);
    if (sharedMount.f_flag & ST_NOEXEC)
        GTEST_SKIP() << "the shared temporary folder " << shared.path().toStdString()
                     << " is mounted noexec: the other user cannot run the probe from it";
    // The guard's key is the program's file name and the user: the copy keeps the name.
    const QString theirProbe = shared.filePath(QStringLiteral("runtime_probe"));
    ASSERT_TRUE(copyWithMode(probe, theirProbe, 0755)) << theirProbe.toStdString();
    const QString otherHome = shared.filePath(QStringLiteral("home-other"));
    ASSERT_TRUE(QDir().mkpath(otherHome + QStringLiteral("/.local/share")));
    for (const QString &folder : {otherHome, otherHome + QStringLiteral("/.local"), otherHome + QStringLiteral("/.local/share")})
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), kOtherUid, kOtherUid), 0);
    QProcessEnvironment mineEnv = env_;
    mineEnv.insert("TMPDIR", shared.path());
    QProcessEnvironment otherEnv = mineEnv;
    otherEnv.insert("HOME", otherHome);
    otherEnv.insert("XDG_DATA_HOME", otherHome + QStringLiteral("/.local/share"));
    otherEnv.remove("XDG_RUNTIME_DIR");
    ASSERT_TRUE(shareSuppressionFiles(otherEnv, shared.path()));
    const QStringList asOther = {QStringLiteral("--reuid=%1").arg(kOtherUid), QStringLiteral("--regid=%1").arg(kOtherUid),
                                 QStringLiteral("--clear-groups"), theirProbe, QStringLiteral("guard")};

    Probe &mine = startProgram(mineEnv, probe, {QStringLiteral("guard")});
    ASSERT_TRUE(mine.waitForOutput("ready", kStartTimeoutMs)) << mine.output().toStdString();

    Probe &theirs = startProgram(otherEnv, setpriv, asOther);
    EXPECT_TRUE(theirs.waitForOutput("ready", kStartTimeoutMs)) << theirs.output().toStdString();
    EXPECT_FALSE(theirs.output().contains("create failed")) << theirs.output().toStdString();

    Probe &theirSecond = startProgram(otherEnv, setpriv, asOther);
    EXPECT_TRUE(theirSecond.waitForFinished(kMessageExitTimeoutMs));
    EXPECT_EQ(theirSecond.process().exitCode(), 0);
    EXPECT_TRUE(theirSecond.output().contains("Another instance is running, exit"))
        << theirSecond.output().toStdString();

    EXPECT_TRUE(theirs.quit());
    EXPECT_TRUE(mine.running());
    EXPECT_TRUE(mine.quit());
    probes_.clear();
    removeSystemVObjects(shared.path());
}

struct RetryCase {
    const char *name;
    bool holderReleases;
};

void PrintTo(const RetryCase &c, std::ostream *out)
{
    *out << c.name;
}

class RestartedGuardTest : public ProcessTest, public ::testing::WithParamInterface<RetryCase>
{
};

// A restarted instance keeps trying while its predecessor ends; it gives up after 5 s.
TEST_P(RestartedGuardTest, RetriesWhileHolderEnds)
{
    Probe &holder = start({"guard"});
    ASSERT_TRUE(holder.waitForOutput("ready", kStartTimeoutMs)) << holder.output().toStdString();

    Probe &restarted = start({"guard-restarted"});
    ASSERT_TRUE(restarted.waitForOutput("retrying", kStartTimeoutMs)) << restarted.output().toStdString();
    QElapsedTimer sinceFirstRetry;
    sinceFirstRetry.start();

    if (GetParam().holderReleases) {
        ASSERT_TRUE(holder.quit());
        EXPECT_TRUE(restarted.waitForOutput("ready", kStartTimeoutMs)) << restarted.output().toStdString();
        EXPECT_FALSE(restarted.output().contains("Another instance"));
        EXPECT_TRUE(restarted.quit());
    } else {
        ASSERT_TRUE(restarted.waitForFinished(kMessageExitTimeoutMs));
        EXPECT_EQ(restarted.process().exitCode(), 0);
        EXPECT_TRUE(restarted.output().contains("Another instance is running, exit"))
            << restarted.output().toStdString();
        // About 5 s of retries, then 5 s of message (under 10 s here since the clock starts
        // only once the first retry was read from the probe; the slack is for a loaded machine,
        // and a probe that did not retry would take about 5 s).
        EXPECT_GE(sinceFirstRetry.elapsed(), 8000);
        EXPECT_TRUE(holder.running());
        EXPECT_TRUE(holder.quit());
    }
}

INSTANTIATE_TEST_SUITE_P(Guard, RestartedGuardTest,
                         ::testing::Values(RetryCase{"HolderReleases", true}, RetryCase{"HolderStays", false}),
                         [](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

// restartApplication lets go of the guard, so the new instance takes it while the old
// one is still running.
TEST_F(GuardTest, RestartStartsNewInstanceWithEmptyArgument)
{
    Probe &old = start({"restart"});
    ASSERT_TRUE(old.waitForOutput("restarted", kStartTimeoutMs)) << old.output().toStdString();

    const QString markerFile = path("restarted-marker");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(markerFile); }, kStartTimeoutMs));
    const Marker marker = readMarker(markerFile);
    EXPECT_EQ(marker.text, QStringLiteral("restarted:"));
    EXPECT_TRUE(old.running());
    EXPECT_TRUE(waitForPidGone(marker.pid));
    EXPECT_TRUE(old.quit());
}

// ---- Qt environment (must be set before the application object exists) ----

using QtEnvironmentTest = ProcessTest;

TEST_F(QtEnvironmentTest, AttributesSetAndWarningsFollowSwitch)
{
    for (bool qtWarnings : {true, false}) {
        SCOPED_TRACE(qtWarnings);
        Probe &probe = start({"qt-env", qtWarnings ? "1" : "0"});
        ASSERT_TRUE(probe.waitForFinished(kStartTimeoutMs));
        EXPECT_EQ(probe.process().exitCode(), 0);
        EXPECT_TRUE(probe.output().contains("attributes 1 1 1 angle=d3d11")) << probe.output().toStdString();
        EXPECT_EQ(probe.output().contains("probe warning"), qtWarnings) << probe.output().toStdString();
    }
}

// Dates and numbers in the windows are Chinese whatever the system's language.
TEST_F(QtEnvironmentTest, DefaultLocaleIsChineseInAnySystemLocale)
{
    for (const char *lang : {"C.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8"}) {
        SCOPED_TRACE(lang);
        env_.insert("LANG", QLatin1String(lang));
        env_.insert("LC_ALL", QLatin1String(lang));
        Probe &probe = start({"qt-env", "1"});
        ASSERT_TRUE(probe.waitForFinished(kStartTimeoutMs));
        EXPECT_TRUE(probe.output().contains("locale=zh_CN ")) << probe.output().toStdString();
    }
}

// ---- crash handler ----

struct CrashCase {
    const char *name;
    const char *kind; // what the probe does: segv | abort
    bool crashRestart;
    int ageSecs;      // how long ago the probe claims to have started
    int signal;
    const char *signalName;
    bool expectRestart;
};

void PrintTo(const CrashCase &c, std::ostream *out)
{
    *out << c.name;
}

class CrashTest : public ProcessTest, public ::testing::WithParamInterface<CrashCase>
{
protected:
    void SetUp() override
    {
        ProcessTest::SetUp();
        // A zone far from UTC, so a dump named in UTC would show.
        env_.insert("TZ", "CST-8");
    }

    QStringList dumps() const
    {
        return QDir(dataFolder()).entryList({QStringLiteral("*.dmp")}, QDir::Files, QDir::Name);
    }

    // Checks one report written between `before` and `after` (UTC) by a probe that died
    // of `signal`.
    void expectReport(const QString &name, const QDateTime &before, const QDateTime &after, int signal,
                      const char *signalName)
    {
        static const QRegularExpression pattern(QStringLiteral("^\\d{4}_\\d{2}_\\d{2}_\\d{2}_\\d{2}_\\d{2}\\.dmp$"));
        EXPECT_TRUE(pattern.match(name).hasMatch()) << name.toStdString();
        // The name is the local time in UTC+8.
        QDateTime named = QDateTime::fromString(name.left(19), QStringLiteral("yyyy_MM_dd_HH_mm_ss"));
        named.setTimeSpec(Qt::UTC);
        named = named.addSecs(-8 * 3600);
        EXPECT_GE(named, before.addSecs(-1)) << name.toStdString();
        EXPECT_LE(named, after.addSecs(1)) << name.toStdString();

        // The report holds the process's memory map: owner-only.
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(dataFolder() + name).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
        QFile file(dataFolder() + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString report = QString::fromUtf8(file.readAll());
        EXPECT_TRUE(report.contains(QStringLiteral("Write dump file: ") + dataFolder() + name));
        EXPECT_TRUE(report.contains(QStringLiteral("Signal: %1 (%2)").arg(signal).arg(QLatin1String(signalName))))
            << report.left(400).toStdString();
        const int backtrace = report.indexOf(QStringLiteral("Backtrace:"));
        const int maps = report.indexOf(QStringLiteral("Memory map (/proc/self/maps):"));
        ASSERT_GE(backtrace, 0);
        ASSERT_GT(maps, backtrace);
        EXPECT_TRUE(report.mid(backtrace, maps - backtrace).contains(QStringLiteral("runtime_probe")));
        EXPECT_TRUE(report.mid(maps).contains(QStringLiteral("[stack]")));
        EXPECT_TRUE(report.mid(maps).contains(QStringLiteral("runtime_probe")));
    }
};

TEST_P(CrashTest, WritesReportAndRestartsUnlessLooping)
{
    const CrashCase &c = GetParam();
    const QString markerFile = path("crash-marker");
    const QDateTime before = QDateTime::currentDateTimeUtc();
    Probe &probe = start({"crash", c.kind, c.crashRestart ? "1" : "0", QString::number(c.ageSecs), markerFile},
                         path("probe-output.txt"));
    ASSERT_TRUE(probe.waitForFinished(kStartTimeoutMs));
    const QDateTime after = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(probe.output().contains("armed")) << probe.output().toStdString();
    EXPECT_EQ(probe.process().exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(probe.process().exitCode(), c.signal); // the signal that ended it

    const QStringList names = dumps();
    ASSERT_EQ(names.size(), 1) << names.join(' ').toStdString();
    expectReport(names.first(), before, after, c.signal, c.signalName);
    const QByteArray report = [&] {
        QFile f(dataFolder() + names.first());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    if (std::string(c.kind) == "segv") {
        EXPECT_TRUE(report.contains("Fault address: 0x10"));
    }

    if (c.expectRestart) {
        EXPECT_TRUE(report.contains("Restart: started"));
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(markerFile); }, kStartTimeoutMs));
        const Marker marker = readMarker(markerFile);
        EXPECT_EQ(marker.text, QStringLiteral("AppCrash"));
        EXPECT_TRUE(waitForPidGone(marker.pid));
    } else {
        // The report is written before the restart would be started, and it says none was.
        EXPECT_TRUE(report.contains("Restart: skipped"));
        EXPECT_FALSE(QFileInfo::exists(markerFile));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crash, CrashTest,
    ::testing::Values(CrashCase{"SegvRestarts", "segv", false, 0, SIGSEGV, "SIGSEGV", true},
                      CrashCase{"AbortRestarts", "abort", false, 0, SIGABRT, "SIGABRT", true},
                      CrashCase{"CrashLoopStops", "segv", true, 0, SIGSEGV, "SIGSEGV", false},
                      CrashCase{"LateCrashAfterRestartRestarts", "segv", true, 120, SIGSEGV, "SIGSEGV", true}),
    [](const ::testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.name); });

// The program's own wiring: guard held, report in the data folder, the program started
// again with "AppCrash", and that instance gets the guard the crashed one held.
TEST_F(CrashTest, ProgramRestartsItselfAfterCrash)
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    Probe &probe = start({"crash-app"}, path("probe-output.txt"));
    ASSERT_TRUE(probe.waitForFinished(kStartTimeoutMs));
    const QDateTime after = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(probe.output().contains("armed")) << probe.output().toStdString();
    EXPECT_EQ(probe.process().exitStatus(), QProcess::CrashExit);

    const QStringList names = dumps();
    ASSERT_EQ(names.size(), 1) << names.join(' ').toStdString();
    expectReport(names.first(), before, after, SIGSEGV, "SIGSEGV");

    const QString markerFile = path("restarted-marker");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(markerFile); }, kStartTimeoutMs));
    const Marker marker = readMarker(markerFile);
    EXPECT_EQ(marker.text, QStringLiteral("restarted:AppCrash"));
    EXPECT_TRUE(waitForPidGone(marker.pid));
}

} // namespace
