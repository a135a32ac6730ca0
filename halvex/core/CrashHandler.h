// Crash reports and the restart after a crash.
#pragma once

// Makes a fatal signal (segmentation fault, bus error, arithmetic fault, illegal
// instruction, abort) write "yyyy_MM_dd_HH_mm_ss.dmp" into appDataPath() and start the
// program again with the argument "AppCrash". An instance that was itself started with
// "AppCrash" and crashes within 60 s of its start writes the report but starts nothing.
// Call once on the GUI thread, after the single-instance guard is taken.
void installCrashHandler();
