// A host program that ends with Wendrel initialised: returning from main or calling exit()
// without CleanUp ends the process normally (status 0, its buffered output written), after
// Init alone, after clients and servers came and went, with a connection still open, after
// Init → CleanUp → Init, and with exit() called from a hook on the library's own thread;
// and a child forked from a program with the library started ends normally after CleanUp.
// Each case runs the probe program as a child, linked to the shared library as a host is and
// to the static one the other tests use.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "WendrelTestSupport.h"

using namespace wendrel_test;

namespace {

struct Way {
    const char *name;
    const char *meaning;
};

const Way kWays[] = {
    {"init", "Init alone"},
    {"cleanup", "Init and CleanUp"},
    {"reinit", "Init, CleanUp, Init and a connection made and ended"},
    {"client", "a connection by host name (the resolver thread) made and ended"},
    {"live", "a connection and its server left open"},
    {"hook-exit", "exit() from the client's connected hook"},
    {"fork-cleanup", "CleanUp and _exit in a child forked with a connection open"},
};

const char *const kProbes[] = {WENDREL_EXIT_PROBE_SHARED, WENDREL_EXIT_PROBE_STATIC};

}  // namespace

TEST(WendrelExit, ProgramEndsNormallyWithOrWithoutCleanUp)
{
    Scratch scratch;
    ASSERT_TRUE(scratch.ok());
    for (const char *probe : kProbes) {
        for (const Way &way : kWays) {
            SCOPED_TRACE(std::string(probe) + " " + way.name + ": " + way.meaning);
            Child child({probe, way.name, scratch.cert(), scratch.key()}, scratch.dir() + "/out-" + way.name);
            int status = 0;
            ASSERT_TRUE(child.wait(60000, &status)) << "still running";
            const std::string output = child.output();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "status " + std::to_string(WEXITSTATUS(status)))
                << "\n"
                << output;
            EXPECT_NE(output.find(std::string("probe: ") + way.name + " done\n"), std::string::npos) << output;
        }
    }
}
