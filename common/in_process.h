// For the fuzz targets only, which run a tool's main many times in one process. Nothing
// here is built unless CALLLOG_IN_PROCESS is defined, and only the fuzz build defines it.
#pragma once

// Where a run ends (EndProgram, RunError, the break), the layer calls this when it is
// set, in place of ending the process. It must not return: the fuzz harness throws, so
// that control goes back to it with the run's exit code.
extern void (*endOfRunHook)(int exitCode);

// Puts the layer's file-scope state back as a new process finds it, before the next
// run. Each unit that holds such state has its part; ResetForNextInput does them all.
void ResetForNextInput();
void ResetSignalsForNextInput();
void ResetConsoleForNextInput();
void ResetPlainConsoleForNextInput();
void ResetFilesForNextInput();
void ResetLineIoForNextInput();
void ResetNamesForNextInput();
