#include <gtest/gtest.h>

#include <string>

#include "record.h"

namespace {

Text T(const std::string& s) {
    return MakeText(s);
}

// Columns 1-18, then the duration field from column 19.
const std::string kHead = "20/05/24 12:34:56 ";

TEST(CallDuration, CountsSecondsInThirtyTwoBits) {
    const struct {
        std::string line;
        int seconds;
    } cases[] = {
        {kHead + "00:00:00:  rest", 0},
        {kHead + "00:01:30:  rest", 90},
        {kHead + "01x02y03:  rest", 3723},  // the separators are not read
        {kHead + "09:06:07:  rest", 32767},
        {kHead + "09:06:08:  rest", 32768},
        {kHead + "10:00:00:  rest", 36000},
        {kHead + "18:12:16:  rest", 65536},
        {kHead + "99:99:99:  rest", 362439},
        {kHead + "-9:-9:-9:  rest", -32949},
        {kHead + " 1: 2: 3:  rest", 3723},
        {kHead + "1 :2 :3 :  rest", 0},  // a blank behind a digit is no number
        {kHead + "ab:cd:ef:  rest", 0},
        {kHead + "01", 3600},  // groups beyond the end read as blanks
        {kHead + "0", 0},
        {kHead + "00:01:5", 60},
        {kHead + "00:01:05", 65},
        {"", 0},
    };
    for (const auto& c : cases) {
        Text line = T(c.line);
        EXPECT_EQ(CallDuration(SpanOf(line)), c.seconds) << c.line;
    }
}

TEST(CorrectYear, ChangesOnlyColumnsSevenAndEightAndKeepsTheLength) {
    const struct {
        std::string line;
        int currentYear;
        std::string corrected;
    } cases[] = {
        {"20/05/00 12:34", 2024, "20/05/24 12:34"},
        {"20/05/25 12:34", 2024, "20/05/25 12:34"},
        {"20/05/00 12:34", 2009, "20/05/09 12:34"},
        {"20/05/99 12:34", 2100, "20/05/10 12:34"},  // three digits: the first two are kept
        {"20/05/-5 12:34", 2000, "20/05/00 12:34"},
        {"20/05/-5 12:34", 1999, "20/05/00 12:34"},  // a year before 2000 reads 00
        {"20/05/00 12:34", 1999, "20/05/00 12:34"},
        {"20/05/98", 2024, "20/05/98"},
        {"20/05/9", 2024, "20/05/2"},  // column 8 lies beyond the end: a blank, no number
        {"20/05/", 2024, "20/05/"},
        {"", 2024, ""},
    };
    for (const auto& c : cases) {
        Text line = T(c.line);
        CorrectYear(SpanOf(line), static_cast<std::uint16_t>(c.currentYear));
        EXPECT_EQ(std::string(View(line)), c.corrected) << c.line << " in " << c.currentYear;
    }
}

}  // namespace
