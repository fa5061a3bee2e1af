/*
 * Patches the year and totals the duration of one call line straight from its fixed columns,
 * keeping nothing between calls.
 */
#include "record.h"

namespace {

constexpr int kCentury = 2000;
constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;

}  // namespace

void CorrectYear(const LineSpan& line, std::uint16_t currentYear) {
    // A year that is no number counts 0, so it reads as 2000 and rises to currentYear.
    int year = FieldValue(line, kYearColumn) + kCentury;
    if (year < currentYear) year = currentYear;
    std::int16_t shortYear = Wrap16(year - kCentury);
    if (shortYear < 0) shortYear = 0;  // a clock before 2000 brings years to 00
    // TwoDigitText, whose first two characters are all that fit: at once for 0 to 99.
    unsigned char digits[2] = {static_cast<unsigned char>('0' + shortYear / 10),
                               static_cast<unsigned char>('0' + shortYear % 10)};
    // For 100 the quotient 10 would give ':' as first digit; the text gives "10".
    if (shortYear > 99) {
        const Text text = TwoDigitText(shortYear);
        digits[0] = text.bytes[0];
        digits[1] = text.bytes[1];
    }
    for (int k = 0; k < 2; ++k) {
        const int at = kYearColumn - 1 + k;
        // A line of seven characters takes the first digit only.
        if (at < line.length) line.bytes[at] = digits[k];
    }
}

std::int32_t CallDuration(const LineSpan& line) {
    const std::int32_t hours = FieldValue(line, kHoursColumn);
    const std::int32_t minutes = FieldValue(line, kMinutesColumn);
    const std::int32_t seconds = FieldValue(line, kSecondsColumn);
    // Groups are not range-checked: 99:99:99 gives 362439, and minus signs can make the sum
    // negative.
    return hours * kSecondsPerHour + minutes * kSecondsPerMinute + seconds;
}
