#include "halvex/core/os/CrashHandler.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

// Everything below the "handler side" marker runs inside a fatal-signal handler: only
// async-signal-safe calls, no allocation, no locks, no Qt, no logging.

namespace os {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr size_t kAltStackSize = 256 * 1024;

// Prepared by installCrashHandler, read-only for the handler.
struct HandlerState {
    std::string dumpFolder;          // local 8-bit encoding, ends in "/"
    std::string program;             // local 8-bit encoding
    std::vector<std::string> arguments;
    std::vector<char *> argv;        // program, arguments, nullptr; points into the above
    bool crashRestart = false;
    int64_t startNs = 0;             // CLOCK_MONOTONIC, as steady_clock counts it
    int64_t crashLoopWindowNs = 0;
    int64_t utcOffsetSecs = 0;       // local time at install minus UTC
};

std::atomic<HandlerState *> g_state{nullptr};
std::atomic<const void *> g_detachSegment{nullptr};
std::atomic<int> g_handling{0};
alignas(64) char g_altStack[kAltStackSize];

// ---- handler side ----

// A line assembled in place; overlong text is cut.
struct LineBuffer {
    char text[4352]; // room for a full path and the text around it
    size_t size = 0;

    void append(const char *s)
    {
        while (*s && size < sizeof(text))
            text[size++] = *s++;
    }
    void appendDec(uint64_t value)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && size < sizeof(text))
            text[size++] = digits[--n];
    }
    void appendHex(uintptr_t value)
    {
        static const char kHex[] = "0123456789abcdef";
        char digits[2 * sizeof(uintptr_t)];
        int n = 0;
        do {
            digits[n++] = kHex[value & 0xf];
            value >>= 4;
        } while (value != 0);
        append("0x");
        while (n > 0 && size < sizeof(text))
            text[size++] = digits[--n];
    }
};

void writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writeLine(int fd, const LineBuffer &line)
{
    writeAll(fd, line.text, line.size);
}

void writeText(int fd, const char *text)
{
    writeAll(fd, text, std::strlen(text));
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "unknown signal";
    }
}

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void copyFile(const char *path, int toFd)
{
    const int fromFd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fromFd < 0)
        return;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fromFd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        writeAll(toFd, chunk, static_cast<size_t>(n));
    }
    ::close(fromFd);
}

void writeReport(int fd, const char *path, int signal, const siginfo_t *info, bool restart)
{
    LineBuffer line;
    line.append("Write dump file: ");
    line.append(path);
    line.append("\nSignal: ");
    line.appendDec(static_cast<uint64_t>(signal));
    line.append(" (");
    line.append(signalName(signal));
    line.append(")\nFault address: ");
    line.appendHex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    line.append("\nProcess: ");
    line.appendDec(static_cast<uint64_t>(::getpid()));
    line.append(restart ? "\nRestart: started\n" : "\nRestart: skipped, crashed again soon after a crash restart\n");
    writeLine(fd, line);

    writeText(fd, "\nBacktrace:\n");
    void *frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    backtrace_symbols_fd(frames, count, fd);

    writeText(fd, "\nMemory map (/proc/self/maps):\n");
    copyFile("/proc/self/maps", fd);
}

// In the forked child: a clean signal mask (exec keeps it, and the crashing signal is
// blocked here), its own session, none of our descriptors beyond the standard three.
[[noreturn]] void execRestart(const HandlerState &state)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
    }
    execv(state.argv[0], state.argv.data());
    _exit(127);
}

void onFatalSignal(int signal, siginfo_t *info, void *)
{
    if (g_handling.exchange(1) != 0) {
        // Another thread is already writing the report and will end the process; give
        // it time, then end the process ourselves.
        for (int i = 0; i < 30; ++i) {
            timespec second{1, 0};
            nanosleep(&second, nullptr);
        }
    } else if (const HandlerState *state = g_state.load()) {
        if (const void *segment = g_detachSegment.exchange(nullptr))
            shmdt(segment);

        const bool crashLoop =
            state->crashRestart && monotonicNs() - state->startNs < state->crashLoopWindowNs;

        char name[kDumpFileNameSize];
        formatDumpFileName(static_cast<int64_t>(time(nullptr)), state->utcOffsetSecs, name);
        LineBuffer path;
        path.append(state->dumpFolder.c_str());
        path.append(name);
        path.text[path.size < sizeof(path.text) ? path.size : sizeof(path.text) - 1] = '\0';

        const int fd = ::open(path.text, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            writeReport(fd, path.text, signal, info, !crashLoop);
            ::close(fd);
        }

        if (!crashLoop) {
            // The parent does not wait: it is about to die, and the child is re-parented.
            const pid_t child = _Fork();
            if (child == 0)
                execRestart(*state);
        }
    }

    // SA_RESETHAND already restored the default action; the raised signal stays pending
    // until we return and then ends the process with this signal.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    raise(signal);
}

} // namespace

void formatDumpFileName(int64_t unixSecs, int64_t utcOffsetSecs, char (&out)[kDumpFileNameSize])
{
    const int64_t local = unixSecs + utcOffsetSecs;
    int64_t days = local / 86400;
    int64_t secondOfDay = local % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153; // March = 0
    const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    const int64_t fields[] = {year, month, day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    int pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            out[pos++] = '_';
        int64_t value = fields[i] < 0 ? 0 : fields[i];
        for (int digit = widths[i] - 1; digit >= 0; --digit) {
            out[pos + digit] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        pos += widths[i];
    }
    std::memcpy(out + pos, ".dmp", 5);
}

void setCrashDetachSegment(const void *address)
{
    g_detachSegment.store(address);
}

bool installCrashHandler(const CrashConfig &config)
{
    auto *state = new HandlerState;
    state->dumpFolder = QFile::encodeName(config.dumpFolder).toStdString();
    state->program = QFile::encodeName(config.restartProgram).toStdString();
    for (const QString &argument : config.restartArguments)
        state->arguments.push_back(argument.toLocal8Bit().toStdString());
    state->argv.push_back(&state->program[0]);
    for (std::string &argument : state->arguments)
        state->argv.push_back(&argument[0]);
    state->argv.push_back(nullptr);
    state->crashRestart = config.crashRestart;
    state->startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(config.startTime.time_since_epoch()).count();
    state->crashLoopWindowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(config.crashLoopWindow).count();

    // The handler may not call localtime (locks, file access); a change of daylight
    // saving time after this point shifts the dump name by that hour.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    state->utcOffsetSecs = local.tm_gmtoff;

    // The first backtrace() loads libgcc's unwinder with dlopen, which must not happen
    // inside the handler.
    void *frame[1];
    backtrace(frame, 1);

    delete g_state.exchange(state);

    // A stack overflow would leave the handler no stack of its own.
    stack_t altStack{};
    altStack.ss_sp = g_altStack;
    altStack.ss_size = sizeof(g_altStack);
    altStack.ss_flags = 0;
    bool ok = sigaltstack(&altStack, nullptr) == 0;

    struct sigaction action {};
    action.sa_sigaction = &onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    // A second fault while the handler runs kills the process instead of re-entering.
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals)
        sigaddset(&action.sa_mask, signal);
    for (int signal : kFatalSignals)
        ok = sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
}

} // namespace os
