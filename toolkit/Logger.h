// The libraries' console logger: one line per message on stderr, stream style.
//
//   InfoL << "SN: " << sn << " channel: " << ch << " opened";
//
// Lines below the process-wide level (default: debug) are skipped without formatting.
// Safe from any thread; each line is written with one call.
#pragma once

#include <atomic>
#include <sstream>
#include <string>

namespace toolkit {

enum LogLevel { LTrace = 0, LDebug, LInfo, LWarn, LError };

class Logger {
public:
    static void setLevel(LogLevel level);
    static LogLevel level();
    static bool enabled(LogLevel level) { return level >= Logger::level(); }
    // Writes one finished line: "<time> <L> [<thread>] <file>:<line> | <text>".
    static void write(LogLevel level, const char *file, int line, const std::string &text);
};

// Collects one line and writes it when destroyed.
class LogContext {
public:
    LogContext(LogLevel level, const char *file, int line) : level_(level), file_(file), line_(line) {}
    ~LogContext() { Logger::write(level_, file_, line_, stream_.str()); }
    template <typename T>
    LogContext &operator<<(const T &value)
    {
        stream_ << value;
        return *this;
    }

private:
    LogLevel level_;
    const char *file_;
    int line_;
    std::ostringstream stream_;
};

} // namespace toolkit

#define TOOLKIT_LOG(lvl) \
    if (!::toolkit::Logger::enabled(lvl)) {} else ::toolkit::LogContext(lvl, __FILE__, __LINE__)
#define TraceL TOOLKIT_LOG(::toolkit::LTrace)
#define DebugL TOOLKIT_LOG(::toolkit::LDebug)
#define InfoL TOOLKIT_LOG(::toolkit::LInfo)
#define WarnL TOOLKIT_LOG(::toolkit::LWarn)
#define ErrorL TOOLKIT_LOG(::toolkit::LError)
