// The console front (internal to the layer): the terminal console (console_term.cpp)
// when the process has a terminal it can take over, and otherwise the plain console
// (console_plain.cpp). The tools' console operations are in linefile.h.
#pragma once

#include <cstddef>
#include <string_view>

// Chooses the console for the run and takes it over; ConsoleIn and ConsoleOut are open
// from here on.
void ConsoleStart();

// Console output: the bytes shown one by one at the cursor.
void ConsoleShow(const unsigned char* bytes, std::size_t count);
// The same for bytes that are all glyphs, shown as glyphs (the character set's bytes for
// them, found before).
void ConsoleShowGlyphs(const unsigned char* bytes, std::size_t count, std::string_view glyphs);
// Output is drawn at once when the console has been quiet for a display frame, and
// otherwise when a frame has passed: ConsoleTick draws what has waited that long (the
// layer calls it as it works through files), ConsoleSettle draws everything now (before
// the run waits). The break check after every console write is not moved by this.
void ConsoleTick();
void ConsoleSettle();
// The cursor's column, from 1.
int ConsoleColumn();

// Empties the keyboard queue (for the break).
void ConsoleFlushInput();

// Ends the current line of the plain transcript, so that what follows it (the run-time
// error report) starts a line of its own; on the terminal it does nothing.
void ConsoleEndLine();

// Gives back what ConsoleStart took over; safe to call more than once.
void ConsoleFinish();

// True when fd is the terminal that the console is drawn on.
bool ConsoleScreenIs(int fd);
