// The console drawn on the controlling terminal (internal to the layer; console.cpp
// chooses it).
#pragma once

#include <cstddef>
#include <string_view>

#include "text/text.h"

// False for a terminal that cannot be drawn on (TERM unset, dumb, or without cursor
// addressing), which gets the plain transcript.
bool TermUsable();

// Takes the terminal over; false when there is none or it cannot be had (a tool in the
// background).
bool TermStart();

// The console's operations, on the terminal.
void TermShow(const unsigned char* bytes, std::size_t count);
void TermShowGlyphs(const unsigned char* bytes, std::size_t count, std::string_view glyphs);
void TermTick();
void TermSettle();
void TermClear();
void TermMove(int column, int row);
int TermColumn();
Text TermReadLine();
bool TermKeyWaiting();
void TermFlushInput();

// Puts the terminal's modes back; safe to call more than once.
void TermFinish();
