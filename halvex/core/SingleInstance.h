// The single-instance guard: a 1-byte shared-memory segment, held for the life of the
// process, keyed by the executable's file name and the user's id. So the guard is per
// user: another user's running instance never blocks this user's start, nor does it take
// this user's guard away.
#pragma once

#include <QString>

// The guard's key: "<exeName>-<userId>". Qt keeps its key files in the temporary folder
// under names derived from it.
QString singleInstanceKey(const QString &exeName, const QString &userId);

// Called by main after the QApplication exists, on the GUI thread. Waits 1 s, then takes
// the guard. When another instance holds it, tells the user ("程序已运行, 软件将自动关闭!",
// closing itself after 5 s) and ends the process with exit code 0.
// The overload without argument treats the process as restarted when it was started
// with exactly one argument, "" (after a logout) or "AppCrash" (after a crash).
// A restarted instance retries every 200 ms for up to 5 s, since its predecessor may
// still be ending. A segment left by a crashed holder does not count as a holder.
void checkSingleInstance();
void checkSingleInstance(bool restarted);

// Drops the guard (before a restart). Harmless when nothing is held. GUI thread.
void releaseSingleInstance();

// Modal critical box titled "错误" with one button "确 定"; closes itself after
// `autoCloseSec` seconds when that is above 0. Returns when the box closes. GUI thread.
void showMessageBox(const QString &text, int autoCloseSec);
