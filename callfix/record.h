// The two fields of a call record line that callfix works on: the year and the duration.
#pragma once

#include <cstdint>

#include "text/text.h"

// A year in columns 7-8 that lies before currentYear (a full year) replaced by the
// current year's two digits, in place. Only columns 7 and 8 may change, and only as far
// as the line reaches: the length stays.
void CorrectYear(const LineSpan& line, std::uint16_t currentYear);

// The call's duration in seconds from hours (19-20), minutes (22-23) and seconds (25-26);
// a group that holds no number, or lies beyond the end of the line, counts 0. Computed
// in 32 bits: a 16-bit sum turns calls of 9:06:08 and longer negative.
std::int32_t CallDuration(const LineSpan& line);
