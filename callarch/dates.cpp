/*
 * Turns call dates into the text of archive names and of day/month/year dates, and decides from
 * 16-bit day numbers whether a scan is due.
 */
#include "dates.h"

namespace {

constexpr std::uint16_t kCentury = 2000;
constexpr std::uint16_t kFullYearFrom = 100;

constexpr Text kSlash = Cp866("/");
constexpr Text kArchiveExtension = Cp866(".tel");

// The year as a full number: two-digit years are years of this century.
std::uint16_t FullYear(std::uint16_t year) {
    return year < kFullYearFrom ? static_cast<std::uint16_t>(year + kCentury) : year;
}

}  // namespace

Text ArchiveFileName(const Text& prefix, const CallDate& date) {
    // Read as signed, so a month of 65531, decoded from "-5", shows as -5 in the name.
    return Join(prefix, TwoDigitText(static_cast<std::int16_t>(date.Month)),
                IntToText(static_cast<std::int16_t>(FullYear(date.Year))), kArchiveExtension);
}

Text DateText(const CallDate& date) {
    std::int16_t y = static_cast<std::int16_t>(date.Year);
    // 1999 gives -1 here, which the next line raises to 0.
    if (date.Year >= kFullYearFrom) y = Wrap16(date.Year - kCentury);
    if (y < 0) y = 0;
    return Join(TwoDigitText(static_cast<std::int16_t>(date.Day)), kSlash,
                TwoDigitText(static_cast<std::int16_t>(date.Month)), kSlash, TwoDigitText(y));
}

// The last day of the period counts: 18034 + 7 is due from 18041 on.
bool ScanDue(const CallDate& lastUpdate, std::int16_t scanPeriod, const CallDate& today) {
    return std::int32_t{lastUpdate.DayNumber} + scanPeriod <= today.DayNumber;
}
