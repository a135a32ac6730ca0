/*
 * Keeps the process-wide level and builds each line from local time to the millisecond, level
 * letter, thread name and file base name, then sends it to stderr in one write.
 */
#include "toolkit/Logger.h"

#include "toolkit/ThreadPool.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace toolkit {

namespace {
std::atomic<int> g_level{LDebug};
// Indexed by LogLevel, so its order must match LTrace to LError.
const char kLevelChar[] = {'T', 'D', 'I', 'W', 'E'};
}

void Logger::setLevel(LogLevel level)
{
    g_level.store(level, std::memory_order_relaxed);
}

LogLevel Logger::level()
{
    return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed));
}

void Logger::write(LogLevel level, const char *file, int line, const std::string &text)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    const char *base = file ? strrchr(file, '/') : nullptr;
    // With no slash the whole path is kept; a null file gives an empty name.
    base = base ? base + 1 : (file ? file : "");

    std::string out;
    out.reserve(text.size() + 96);
    char head[160];
    snprintf(head, sizeof(head), "%s.%03d %c [%s] %s:%d | ", stamp, int(tv.tv_usec / 1000),
             kLevelChar[level < LTrace || level > LError ? LError : level], getThreadName().c_str(),
             base, line);
    out += head;
    out += text;
    out += '\n';
    // One write per line keeps lines from different threads whole.
    ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
}

} // namespace toolkit
