#include "record.h"

namespace {

constexpr int kCentury = 2000;
constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;

}  // namespace

Text CorrectYear(const Text& line, std::uint16_t CurrentYear) {
    int year = FieldValue(line, kYearColumn) + kCentury;
    if (year < CurrentYear) year = CurrentYear;
    std::int16_t shortYear = Wrap16(year - kCentury);
    if (shortYear < 0) shortYear = 0;  // a clock before 2000 brings years to 00
    const Text digits = TwoDigitText(shortYear);
    Text corrected = line;
    for (int k = 0; k < 2; ++k) {
        const int at = kYearColumn - 1 + k;
        if (at < corrected.length) corrected.bytes[at] = digits.bytes[k];
    }
    return corrected;
}

std::int32_t CallDuration(const Text& line) {
    const std::int32_t hours = FieldValue(line, kHoursColumn);
    const std::int32_t minutes = FieldValue(line, kMinutesColumn);
    const std::int32_t seconds = FieldValue(line, kSecondsColumn);
    return hours * kSecondsPerHour + minutes * kSecondsPerMinute + seconds;
}
