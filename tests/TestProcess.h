// A QProcess for the children of tests (simulators, the program, daemons): the child gets
// SIGKILL when the test program ends (tests/EndWithParent.h). Start it from the test's
// main thread. Known limit: Qt forks a QProcess subclass's child through forkfd, which
// holds the child until the parent has noted it, before setupChildProcess runs; a parent
// killed in that moment leaves the child waiting for ever (bench/BenchChild.h forks
// directly for that reason).
#pragma once

#include "tests/EndWithParent.h"

#include <QProcess>

#include <unistd.h>

namespace halvextest {

// A QProcess whose child gets SIGKILL when the test program ends.
class TestProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override { halvextest::endWithParent(parent_); }

private:
    const pid_t parent_ = ::getpid();
};

}  // namespace halvextest
