// The break key and the signals that end a run (internal to the layer).
//
// Ctrl-C (SIGINT) only sets the break flag; the consoles act on it after every write and
// key. SIGTERM, SIGHUP and SIGQUIT end the tool as they would by default, but not with
// the terminal left in the modes of the run, and not in the middle of a change to files:
// while end signals are held they wait for the next point where the layer checks for
// them (every buffer of a file, every lock wait, every console write).
//
// This unit calls nothing of the layer: how a run ends at a break or at a signal that
// waited is the program's, given once at the start.
#pragma once

#include <termios.h>

// Takes over SIGINT, SIGTERM, SIGHUP and SIGQUIT (an ignored one stays ignored), and
// makes writes that fail come back as errors instead of SIGPIPE or SIGXFSZ. endRun ends
// the run when the layer acts on a break (with SIGINT) or on an end signal that waited
// (with that signal); it does not return.
void StartSignals(void (*endRun)(int signal));

// The break flag, set by Ctrl-C.
bool BreakPending();
// Clears the flag; true when it was set.
bool TakeBreak();

// Becomes readable when a break or an end signal arrives, for waits that must wake on it.
int BreakWakeFd();

// CheckEndSignal, then ActOnBreak when the break flag is set.
void CheckBreak();

// Clears the break flag and ends the run as the break does.
[[noreturn]] void ActOnBreak();

// Ends the run when an end signal has waited for this point.
void CheckEndSignal();

// The end signal that is waiting, or 0.
int PendingEndSignal();

// While held, an end signal waits for CheckEndSignal (a change to files is open).
void HoldEndSignals(bool held);

// The terminal modes that an end signal puts back before the process ends, while the
// console has the terminal in modes of its own.
void KeepTerminalModes(int fd, const termios& modes);
void ForgetTerminalModes();

// Ends the process by the signal, as its default action would, the terminal's modes put
// back first; safe in a signal handler.
[[noreturn]] void EndBySignal(int signal);
