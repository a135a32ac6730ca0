// Helpers shared by the bench programs: the command line (bench/BenchOptions.h), child
// processes that end with the program (bench/BenchChild.h), output and measures.
#pragma once

#include "bench/BenchChild.h"
#include "bench/BenchOptions.h"

#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Flushes standard output. When its reader has gone (a `| head` that had enough), the
// program ends as SIGPIPE ends it by default, also where a library set SIGPIPE to be
// ignored: its children end with it instead of a run going on that nobody reads.
inline void flushOutput()
{
    if (std::fflush(stdout) == 0 || errno != EPIPE)
        return;
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);  // SIGPIPE blocked in this thread
}

// CPU seconds of this process's threads whose name starts with one of the prefixes (a
// prefix ending in a newline matches the whole name).
inline double threadCpu(const std::vector<std::string> &prefixes)
{
    double total = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        bool match = false;
        for (const auto &p : prefixes) {
            if (!p.empty() && p.back() == '\n')  // a whole name
                match = match || name == p.substr(0, p.size() - 1);
            else
                match = match || name.compare(0, p.size(), p) == 0;
        }
        if (!match)
            continue;
        // Run time in nanoseconds (scheduler accounting, finer than the clock ticks of "stat").
        std::ifstream sched(base + "/schedstat");
        unsigned long long runNs = 0;
        if (sched >> runNs)
            total += runNs / 1e9;
    }
    closedir(dir);
    return total;
}

// The simulator's fixture of n H.264 cameras "S0".."S<n-1>", each with a 640x360 main and a
// 320x192 sub stream at 25 fps.
inline std::string streamCamerasFixture(int n)
{
    std::string devices;
    for (int i = 0; i < n; ++i)
        devices += std::string(i ? "," : "") + "{\"sn\":\"S" + std::to_string(i) +
                   "\",\"codec\":\"H264\",\"streams\":{\"main\":{\"width\":640,\"height\":360,\"fps\":25},"
                   "\"sub\":{\"width\":320,\"height\":192,\"fps\":25}}}";
    return "{\"playUrlSecret\":\"b\",\"enterprises\":[{\"code\":\"b\",\"devices\":[" + devices + "]}]}";
}

} // namespace bench
