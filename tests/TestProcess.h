// A QProcess for the children of tests (simulators, the program, daemons): the child gets
// SIGKILL when the test program ends (tests/EndWithParent.h). Start it from the test's
// main thread.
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
    void setupChildProcess() override { endWithParent(parent_); }

private:
    const pid_t parent_ = ::getpid();
};

}  // namespace halvextest
