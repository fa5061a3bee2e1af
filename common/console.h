// Inside the layer: the console, drawn on the terminal when the process has one and
// written as a plain transcript to standard output otherwise, and the break key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text.h"

// Chooses the console for the run and takes it over.
void ConsoleStart();

// Console output: the bytes shown one by one at the cursor.
void ConsoleShow(const unsigned char* bytes, std::size_t count);
// Output is drawn at once when the console has been quiet for a display frame, and
// otherwise when a frame has passed: ConsoleTick draws what has waited that long (the
// layer calls it as it works through files), ConsoleSettle draws everything now (before
// the run waits). The break check after every console write is not moved by this.
void ConsoleTick();
void ConsoleSettle();
void ConsoleClear();
void ConsoleMove(int column, int row);
// The cursor's column, from 1.
int ConsoleColumn();

// One keyboard line, edited; the break is acted upon after every key.
Text ConsoleReadLine();
bool ConsoleKeyWaiting();

// Empties the keyboard queue (for the break).
void ConsoleFlushInput();

// Gives back what ConsoleStart took over; safe to call more than once.
void ConsoleFinish();

// Puts the terminal's modes back at once; safe in a signal handler.
void ConsoleRestoreAtSignal();

// Ends the current line of the plain transcript, so that what follows it (the run-time
// error report) starts a line of its own; on the terminal it does nothing.
void ConsoleEndLine();

// True when fd is the terminal that the console is drawn on.
bool ConsoleScreenIs(int fd);

// The console on the controlling terminal (console_term.cpp). TermUsable is false for
// a terminal that cannot be drawn on (TERM unset, dumb, or without cursor addressing),
// which gets the plain transcript. TermStart takes the terminal over and is false when
// there is none or it cannot be had (a tool in the background); the others are the
// operations above on it.
bool TermUsable();
bool TermStart();
void TermShow(const unsigned char* bytes, std::size_t count);
void TermTick();
void TermSettle();
void TermClear();
void TermMove(int column, int row);
int TermColumn();
Text TermReadLine();
bool TermKeyWaiting();
void TermFlushInput();
void TermFinish();

// The break flag, set by Ctrl-C (SIGINT). ActOnBreak clears it, empties the keyboard
// queue, shows "^C" and a line end and ends the run with exit code 255.
bool BreakPending();
void CheckBreak();
[[noreturn]] void ActOnBreak();

// Becomes readable when a break arrives, for waits that must wake on it.
int BreakWakeFd();

// SIGTERM, SIGHUP and SIGQUIT that come while a change to files is open wait for the
// next point where the layer checks for them (every buffer of a file, every lock wait,
// every console write); there the change is taken back and the signal ends the tool.
void CheckEndSignal();

// What made a log's rewrite stop, for the line that says so at the end.
enum class LostText { LongLine, BehindMark };
void NoteLostText(const Text& name, const std::string& hostPath, long line, LostText what,
                  bool lineEndsInLf);
// Writes that line on the console.
void ShowRefusal();

// Appends the glyphs of count bytes to out, as GlyphBytes gives them, in one step.
void AppendGlyphs(std::string& out, const unsigned char* bytes, std::size_t count);
// How many of the count bytes, from the first, show a glyph (no BEL, BS, LF or CR).
std::size_t GlyphRun(const unsigned char* bytes, std::size_t count);

// The locale's character set for the console: the bytes that show a code page 866
// byte's glyph, and the decoding of typed bytes into code page 866.
void CharsetStart();
std::string_view GlyphBytes(unsigned char b);
bool CharsetIsUtf8();
unsigned char Cp866FromLocaleByte(unsigned char b);  // for single-byte character sets
