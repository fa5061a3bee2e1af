// The plain console: the transcript that the tools write when there is no terminal to
// draw on (scripts, pipes, tests), with the keyboard as lines of standard input
// (internal to the layer; console.cpp chooses it).
#pragma once

#include <cstddef>
#include <string_view>

#include "text/text.h"

void PlainShow(const unsigned char* bytes, std::size_t count);
// count bytes that are all glyphs, as the glyphs given.
void PlainShowGlyphs(std::size_t count, std::string_view glyphs);
// Whole lines go out (the layer worked on a file); PlainSettle writes everything now.
void PlainTick();
void PlainSettle();
// Ends the current line when the cursor is not at column 1.
void PlainMove();
int PlainColumn();

// Ends the current line, so that what follows it (the run-time error report) starts a
// line of its own.
void PlainEndLine();

// One line of standard input, without its line end and control characters, at most
// kTypedLineMax characters; the break is acted upon while it waits. Not echoed; echoed
// tells that the terminal's echo has shown it, and its line end, on the transcript.
Text PlainReadLine(bool echoed);

// True when standard input has data or has ended, or the break is pending; otherwise
// false after a short wait.
bool PlainKeyWaiting();

// Writes what waits; safe to call more than once.
void PlainFinish();
