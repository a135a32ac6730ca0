// Fatal-signal handling: a crash report next to the other per-user data and a fresh
// instance of the program after the crash.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>

namespace os {

struct CrashConfig {
    // Folder of the reports, ending in "/". Created by the caller beforehand.
    QString dumpFolder;
    // Program started after a crash, and its arguments (the program itself with
    // "AppCrash"; tests point it elsewhere).
    QString restartProgram;
    QStringList restartArguments;
    // True when this process was itself started after a crash. Such a process that
    // crashes again within `crashLoopWindow` of `startTime` writes its report but starts
    // nothing, so a program that crashes at start does not respawn forever.
    bool crashRestart = false;
    std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
    std::chrono::seconds crashLoopWindow{60};
};

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. On such a signal
// the handler writes "<dumpFolder>yyyy_MM_dd_HH_mm_ss.dmp" (local time of the crash): a
// text report with the signal, the fault address, the backtrace and /proc/self/maps. It
// then starts the restart program (unless a crash loop is detected) and ends the process
// with the same signal. The handler uses async-signal-safe calls only, so it logs nothing:
// the report itself names its path.
// Everything the handler needs (paths, arguments, UTC offset) is prepared here; a later
// call replaces the configuration. The alternate signal stack covers the calling thread
// only. Returns false when the handler could not be installed.
bool installCrashHandler(const CrashConfig &config);

// The single-instance segment's address, detached by the handler before it starts the
// new instance so that one finds no live holder. nullptr when nothing is held. Any thread.
void setCrashDetachSegment(const void *address);

// Writes "yyyy_MM_dd_HH_mm_ss.dmp" and a terminating NUL for the moment `unixSecs` seen
// `utcOffsetSecs` east of UTC. Async-signal-safe.
constexpr int kDumpFileNameSize = 24;
void formatDumpFileName(int64_t unixSecs, int64_t utcOffsetSecs, char (&out)[kDumpFileNameSize]);

} // namespace os
