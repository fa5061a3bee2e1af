// Call dates of the archiver: the 16-bit day number that every decision compares, the
// date of a call record line, the monthly archive names and the date of "Scan.cfg".
#pragma once

#include <cstdint>

#include "text/text.h"

// A date as five 16-bit words. A Year below 100 counts as 2000 + Year wherever it
// becomes a day number or an archive name; the field keeps the number it was given.
struct CallDate {
    std::uint16_t Year = 0;
    std::uint16_t Month = 0;
    std::uint16_t Day = 0;
    std::uint16_t DayOfWeek = 0;  // 0 = Sunday; only the system date fills it
    std::int16_t DayNumber = 0;
};

// Year * 365 + Month * 30 + Day, kept to 16 bits and read as signed: months of 30 days,
// years of 365, so 31/05/2024 and 01/06/2024 are the same day, 18045. A Year below 100
// counts as 2000 + Year.
inline std::int16_t DayNumberOf(const CallDate& date) {
    const std::uint32_t y = date.Year < 100 ? date.Year + 2000U : date.Year;
    return Wrap16(static_cast<std::int32_t>(y * 365U + date.Month * 30U + date.Day));
}

// The date in columns 1-2, 4-5 and 7-8 of a call record line (year 2000 + the two
// digits). A field that holds no number, or lies beyond the end of a short line,
// reads 0. DayOfWeek is 0. Inline: the archiver decodes every line of a log.
inline CallDate DecodeCallDate(const LineSpan& line) {
    CallDate date;
    date.Day = static_cast<std::uint16_t>(FieldValue(line, kDayColumn));
    date.Month = static_cast<std::uint16_t>(FieldValue(line, kMonthColumn));
    date.Year = static_cast<std::uint16_t>(FieldValue(line, kYearColumn) + 2000);
    date.DayNumber = DayNumberOf(date);
    return date;
}

// The monthly archive of a log's prefix and a date: "Dt" and 15/03/2024 give
// "Dt032024.tel".
Text ArchiveFileName(const Text& prefix, const CallDate& date);

// DD/MM/YY for the years 2000 to 2099; a year before 2000 gives 00, 2100 gives 100.
Text DateText(const CallDate& date);

// The two decisions of a run. The sums are taken in 32 bits, so a long saving period
// or scan period cannot wrap round to "due"; the day numbers stay 16-bit.
bool ScanDue(const CallDate& lastUpdate, std::int16_t scanPeriod, const CallDate& today);
inline bool RecordIsOld(const CallDate& record, std::int16_t savingDayCount,
                        const CallDate& today) {
    return std::int32_t{record.DayNumber} + savingDayCount < today.DayNumber;
}
