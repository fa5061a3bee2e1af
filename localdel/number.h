// The dialled number of a call record line, and which calls localdel keeps.
#pragma once

#include "text/text.h"

// The characters 0 to 9 of t, in their order; everything else is left out.
Text KeepDigits(const Text& t);

// True for a call that stays in the log: the digits of its number field (column 41 to
// the end, whatever follows the number) are at least four and begin with "07" or "8".
bool StaysInLog(const LineSpan& line);
