// The bench programs as programs. Every one answers --help with its options and exits
// without starting its benchmark, and refuses a command line it does not take (exit 2,
// the option named). bench_wall_churn, which runs the device simulator and runs of itself
// as children, leaves none of them behind however it ends: a signal, or its output read
// by nobody (a `| head` that had enough).
//
// This program is a child subreaper: what a bench leaves behind is re-parented to it, so
// it is found, checked and reaped here (and killed at the end of each test).
#include "tests/TestProcess.h"
#include "tests/WaitScale.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A command line a program refuses, and what its error names.
struct Refused {
    std::vector<std::string> args;
    std::string named;
};

// What each bench program must take and refuse: the options it has always accepted
// (listed by --help), and command lines with a missing or wrong value or an argument too
// many. Every program also refuses an unknown option.
struct Program {
    std::string name;
    std::vector<std::string> options;
    std::vector<Refused> refused;
};

const std::vector<Program> kPrograms = {
    {"bench_tarvel_decode",
     {"seconds", "rounds", "clip-name-filter", "sides"},
     {{{"x1"}, "'x1'"}, {{"4", "15", "h264", "all"}, "'all'"}, {{"4", "15", "h264", "both", "5"}, "'5'"}}},
    {"bench_tarvel_mp4", {"minutes", "audio"}, {{{"10", "loud"}, "'loud'"}, {{"10", "tone", "x"}, "'x'"}}},
    {"bench_devsim_streams",
     {"--seconds", "--max"},
     {{{"--max", "x1"}, "'x1'"}, {{"--seconds"}, "'--seconds'"}, {{"--seconds", "0"}, "'0'"}, {{"x"}, "'x'"}}},
    {"bench_strevo_live", {"--seconds"}, {{{"--seconds", "x1"}, "'x1'"}, {{"--seconds"}, "'--seconds'"}}},
    {"bench_directory",
     {"--stores", "--cameras", "--runs", "--profile", "--dump", "--gui", "--keyword"},
     {{{"--profile", "x1"}, "'x1'"}, {{"--runs"}, "'--runs'"}, {{"--gui=1"}, "'--gui'"}}},
    {"bench_wall_render",
     {"--seconds", "--rounds", "--no-skip"},
     {{{"--rounds", "x1"}, "'x1'"}, {{"--seconds"}, "'--seconds'"}}},
    {"bench_video_wall", {"--seconds", "--playback"}, {{{"--seconds=x1"}, "'x1'"}, {{"--seconds"}, "'--seconds'"}}},
    {"bench_wall_churn",
     {"--cycles", "--open-ms", "--singles", "--ways", "--way", "--port"},
     {{{"--ways", "defaults,x1"}, "'defaults,x1'"}, {{"--cycles"}, "'--cycles'"}, {{"--port", "0"}, "'0'"}}},
    {"bench_wendrel",
     {"--bytes", "--rounds", "--handshakes"},
     {{{"--bytes", "-1"}, "'-1'"}, {{"--rounds"}, "'--rounds'"}}},
    {"bench_download", {"minutes", "file-minutes"}, {{{"60", "x1"}, "'x1'"}, {{"60", "30", "10"}, "'10'"}}},
};

// Bounds of waits for a program's end (scaled: a sanitized program starts slowly). Far
// below what any benchmark runs for.
constexpr int kQuickMs = 20000;
constexpr int kStartMs = 60000;

std::vector<std::string> benchFiles()
{
    std::vector<std::string> files;
    for (const QString &f : QStringLiteral(HALVEX_BENCH_PROGRAMS).split(QLatin1Char('|'), Qt::SkipEmptyParts))
        files.push_back(f.toStdString());
    return files;
}

std::string baseName(const std::string &path)
{
    return QFileInfo(QString::fromStdString(path)).fileName().toStdString();
}

// A process as /proc shows it; an empty name when it is gone.
struct ProcState {
    std::string name;
    char state = 0;
    pid_t parent = 0;
};

ProcState procState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t open = stat.find('('), close = stat.rfind(')');
    ProcState s;
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
        return s;
    s.name = stat.substr(open + 1, close - open - 1);
    s.state = stat[close + 2];
    s.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    return s;
}

bool ended(pid_t pid)
{
    const ProcState s = procState(pid);
    return s.name.empty() || s.state == 'Z' || s.state == 'X';
}

// The processes below pid, through the parent-pid relation.
std::vector<pid_t> descendants(pid_t pid)
{
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR *dir = ::opendir("/proc")) {
        while (dirent *e = ::readdir(dir)) {
            const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
            if (p > 0)
                children[procState(p).parent].push_back(p);
        }
        ::closedir(dir);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> next{pid};
    while (!next.empty()) {
        const pid_t p = next.back();
        next.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            next.push_back(c);
        }
    }
    return out;
}

// Waits (bounded, scaled) until every pid has ended; the ones still running, one a line
// (empty when none).
std::string stillRunningAfter(const std::vector<pid_t> &pids, int ms)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        std::string running;
        for (pid_t p : pids) {
            if (ended(p))
                continue;
            const ProcState s = procState(p);
            running += std::to_string(p) + " " + s.name + " " + s.state + ", parent " + std::to_string(s.parent) + "\n";
        }
        if (running.empty() || t.elapsed() > halvextest::scaledMs(ms))
            return running;
        ::usleep(10000);  // nothing to wait on for a process that is not our child yet
    }
}

// A bench program as a child of the test: SIGINT, SIGTERM and SIGPIPE at their default
// actions whatever this program inherited (a background job ignores SIGINT). With
// `unread`, its standard output is a pipe nobody reads: its first write fails.
class BenchProcess : public halvextest::TestProcess
{
public:
    explicit BenchProcess(bool unread = false) : unread_(unread) {}

protected:
    void setupChildProcess() override
    {
        halvextest::TestProcess::setupChildProcess();
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int s : {SIGINT, SIGTERM, SIGPIPE})
            ::sigaction(s, &byDefault, nullptr);
        int fds[2];
        if (unread_ && ::pipe(fds) == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 1);
            ::close(fds[1]);
        }
    }

private:
    const bool unread_;
};

class BenchProgramsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    void TearDown() override { reapLeftovers(); }

    // What a bench left behind was re-parented to this program: killed and reaped.
    static void reapLeftovers()
    {
        for (pid_t p : descendants(::getpid())) {
            if (procState(p).parent != ::getpid())
                continue;
            if (!ended(p))
                ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }

    // A bench program run to its end (bounded): ended is false when it did not end in time.
    struct Run {
        Run(std::string f, std::vector<std::string> a) : file(std::move(f)), args(std::move(a)) {}
        std::string file;
        std::vector<std::string> args;
        bool ended = false;
        int code = -1;
        std::string out, err;
    };
    // Runs them all at once (each starts slowly: large libraries, a sanitizer).
    static void runAll(std::vector<Run> &runs)
    {
        std::vector<std::unique_ptr<BenchProcess>> processes;
        for (const Run &r : runs) {
            QStringList list;
            for (const std::string &a : r.args)
                list << QString::fromStdString(a);
            processes.push_back(std::make_unique<BenchProcess>());
            processes.back()->start(QString::fromStdString(r.file), list);
        }
        QElapsedTimer t;
        t.start();
        for (size_t i = 0; i < runs.size(); ++i) {
            BenchProcess &p = *processes[i];
            Run &r = runs[i];
            r.ended = p.waitForFinished(int(std::max<qint64>(1, halvextest::scaledMs(kQuickMs) - t.elapsed())));
            if (!r.ended) {
                p.kill();
                p.waitForFinished(-1);
            }
            r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
            r.out = p.readAllStandardOutput().toStdString();
            r.err = p.readAllStandardError().toStdString();
        }
    }

    static std::string wallChurn() { return HALVEX_BENCH_WALL_CHURN; }
};

const Program *programRow(const std::string &name)
{
    for (const Program &p : kPrograms)
        if (p.name == name)
            return &p;
    return nullptr;
}

std::string commandLine(const std::vector<std::string> &args)
{
    std::string line;
    for (const std::string &a : args)
        line += " " + a;
    return line;
}

// Every bench program prints its options for --help (and -h) and exits 0 at once, without
// starting anything.
TEST_F(BenchProgramsTest, HelpListsTheOptionsAndStartsNothing)
{
    std::vector<Run> runs;
    for (const std::string &file : benchFiles())
        for (const char *help : {"--help", "-h"})
            runs.emplace_back(file, std::vector<std::string>{help});
    ASSERT_FALSE(runs.empty());
    runAll(runs);
    for (const Run &r : runs) {
        const Program *row = programRow(baseName(r.file));
        ASSERT_NE(row, nullptr) << baseName(r.file) << " has no row in kPrograms";
        SCOPED_TRACE(row->name + commandLine(r.args));
        ASSERT_TRUE(r.ended) << "still running: the benchmark ran";
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("usage: " + row->name + " ", 0), 0u) << r.out;
        for (const std::string &option : row->options)
            EXPECT_NE(r.out.find("  " + option), std::string::npos) << option << " not listed:\n" << r.out;
    }
    EXPECT_TRUE(descendants(::getpid()).empty()) << "a child of a bench is left";
}

// A command line a bench does not take: exit 2, an error naming what is wrong and where
// the options are told.
TEST_F(BenchProgramsTest, RefusesWhatItDoesNotTake)
{
    std::vector<Run> runs;
    std::vector<std::string> named;
    for (const std::string &file : benchFiles()) {
        const Program *row = programRow(baseName(file));
        ASSERT_NE(row, nullptr) << baseName(file) << " has no row in kPrograms";
        std::vector<Refused> cases = row->refused;
        cases.push_back({{"--bogus"}, "unknown option '--bogus'"});
        for (const Refused &c : cases) {
            runs.emplace_back(file, c.args);
            named.push_back(c.named);
        }
    }
    runAll(runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run &r = runs[i];
        const std::string name = baseName(r.file);
        SCOPED_TRACE(name + commandLine(r.args));
        ASSERT_TRUE(r.ended) << "still running: the benchmark ran";
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(named[i]), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(name + " --help"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// bench_wall_churn ended by a signal right after its start (the device simulator up, the
// first run starting): the simulator and any run end with it.
TEST_F(BenchProgramsTest, WallChurnChildrenEndWithItsSignal)
{
    for (int signal : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        BenchProcess bench;
        bench.start(QString::fromStdString(wallChurn()), QStringList());
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (!out.contains('\n') && t.elapsed() < halvextest::scaledMs(kStartMs) &&
               bench.state() != QProcess::NotRunning) {
            bench.waitForReadyRead(100);
            out += bench.readAllStandardOutput();
        }
        ASSERT_TRUE(out.contains("cycles of close-all")) << "no first line: " << out.toStdString();
        const pid_t pid = static_cast<pid_t>(bench.processId());
        ASSERT_GT(pid, 0);  // never a signal to a process group
        const std::vector<pid_t> children = descendants(pid);
        bool simulator = false;
        for (pid_t c : children)
            simulator = simulator || procState(c).name == "halvex_devsim";
        ASSERT_TRUE(simulator) << "no device simulator below the bench";

        ::kill(pid, signal);
        ASSERT_TRUE(bench.waitForFinished(halvextest::scaledMs(kQuickMs)));
        // A run started after the look is this program's now.
        std::vector<pid_t> all = children;
        for (pid_t p : descendants(::getpid()))
            if (std::find(all.begin(), all.end(), p) == all.end())
                all.push_back(p);
        EXPECT_EQ(stillRunningAfter(all, kQuickMs), "") << "a child outlived the bench";
        reapLeftovers();
    }
}

// bench_wall_churn whose output nobody reads ends at its first line (the simulator is up
// by then) instead of running the benchmark, and the simulator ends with it.
TEST_F(BenchProgramsTest, WallChurnEndsWithItsOutputAndTakesItsChildren)
{
    BenchProcess bench(true);
    bench.start(QString::fromStdString(wallChurn()), QStringList());
    ASSERT_TRUE(bench.waitForFinished(halvextest::scaledMs(kStartMs))) << "still running with nobody reading";
    EXPECT_EQ(bench.exitStatus(), QProcess::CrashExit);  // SIGPIPE, as a closed pipe ends a program

    // The bench's children are this program's now.
    std::vector<pid_t> left;
    bool simulator = false;
    for (pid_t p : descendants(::getpid())) {
        simulator = simulator || procState(p).name == "halvex_devsim";
        left.push_back(p);
    }
    ASSERT_TRUE(simulator) << "the bench ended before its device simulator ran";
    EXPECT_EQ(stillRunningAfter(left, kQuickMs), "") << "a child outlived the bench";
}

}  // namespace
