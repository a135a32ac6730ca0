// Child processes of a bench program: simulators, example servers, the ffmpeg CLI, runs of
// the bench itself. Each gets SIGKILL when the program ends, however it ends (its end,
// an exception, SIGINT, SIGTERM, SIGPIPE from a closed pipe, SIGKILL), so none is left
// behind; see tests/EndWithParent.h. (Not a QProcess: Qt holds a forked child until
// the parent has noted it, and a parent killed in that moment would leave it waiting.)
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Starts argv[0] (looked up in PATH when it has no '/') with argv. Its standard output
// goes to outFd and its standard error to errFd (-1: this program's own; both may be the
// same descriptor). Call from the main thread: the child ends when the starting thread
// does. -1 when it could not be started; a program that cannot be run exits 127.
pid_t startChild(const std::vector<std::string> &argv, int outFd = -1, int errFd = -1);

// Runs argv to its end: its exit code; -1 when it did not start or a signal ended it.
int runChild(const std::vector<std::string> &argv, int outFd = -1, int errFd = -1);

// Runs argv to its end with its standard output read into *out: as runChild. The child's
// resource use (its peak memory) goes to *usage when given.
int runChildOutput(const std::vector<std::string> &argv, std::string *out, rusage *usage = nullptr);

// Waits at most ms for the child to end (-1: no bound), then kills it (SIGKILL); reaps it.
// True when it ended by itself within ms, or had been reaped already.
bool waitChild(pid_t pid, int ms);

// True once the child has ended (then reaped); false while it runs.
bool childEnded(pid_t pid);

// Asks the child to end (SIGTERM), kills it after graceMs; reaps it. True when it ended
// within graceMs.
bool stopChild(pid_t pid, int graceMs);

}  // namespace bench
