/*
 * Checks the date arithmetic with tables of cases: the day number, the decoding of a line's
 * columns, the two text forms and the two decisions. Each test walks its table and compares every
 * result with the expected value beside it. The dates for names, texts and decisions come from one
 * helper that takes the day number from DayNumberOf, so a change there also moves the outcome of
 * the decisions.
 */
#include "dates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Takes plain ints so that a table can hold 65531, the 16-bit form of -5. DayNumber is worked out
// last, from the three fields set before it; RecordIsOld and ScanDue compare nothing else.
CallDate Date(int day, int month, int year) {
    CallDate d;
    d.Day = static_cast<std::uint16_t>(day);
    d.Month = static_cast<std::uint16_t>(month);
    d.Year = static_cast<std::uint16_t>(year);
    d.DayNumber = DayNumberOf(d);
    return d;
}

// Makes a std::string of its own, which can be compared with a literal and printed when a case
// fails.
std::string S(const Text& t) {
    return std::string(View(t));
}

// 20/05/2024 is 738760 + 150 + 20 = 738930, less 11 * 65536 gives 18034. The pair 3 and 4/10/2064
// stands on either side of the wrap from 32767 to -32768, and years 99 and 100 on either side of
// the two-digit rule.
TEST(DayNumberOf, CountsThirtyDayMonthsInSixteenBits) {
    const struct {
        int day, month, year;
        int number;
    } cases[] = {
        {1, 1, 2000, 9135},    {20, 5, 2024, 18034}, {19, 4, 2024, 18003},   {18, 4, 2024, 18002},
        {31, 5, 2024, 18045},  {1, 6, 2024, 18045},  {0, 0, 2000, 9104},     {3, 10, 2064, 32767},
        {4, 10, 2064, -32768}, {1, 1, 2065, -32676}, {15, 12, 2099, -19922}, {11, 7, 2154, -1},
        {12, 7, 2154, 0},      {20, 5, 24, 18034},   {1, 1, 0, 9135},        {1, 1, 99, -20266},
        {31, 12, 1999, 9130},  {1, 1, 100, -29005},
    };
    for (const auto& c : cases) {
        CallDate d;
        d.Day = static_cast<std::uint16_t>(c.day);
        d.Month = static_cast<std::uint16_t>(c.month);
        d.Year = static_cast<std::uint16_t>(c.year);
        // Arbitrary values: the result must come from Year, Month and Day alone, whatever these
        // two fields hold.
        d.DayOfWeek = 3;
        d.DayNumber = 777;
        EXPECT_EQ(DayNumberOf(d), c.number) << c.day << '/' << c.month << '/' << c.year;
        EXPECT_EQ(d.Year, c.year) << "the record passed in is not changed";
    }
}

// A blank before a digit is accepted (" 7" is 7), but a digit with the line's end behind it reads
// 0, so "20/05/2" falls in 2000. Negative fields wrap in the unsigned day and month (-5 is 65531),
// yet the day number comes out as if they were signed, since 65536 drops out of the 16-bit sum.
TEST(DecodeCallDate, ReadsTheDateColumnsOfALine) {
    const struct {
        std::string line;
        int day, month, year;
        int number;
    } cases[] = {
        {"20/05/24 09:15  0001  00:03:12:  ", 20, 5, 2024, 18034},
        {"18/04/24", 18, 4, 2024, 18002},
        {"15/12/99 12:00", 15, 12, 2099, -19922},
        {"01/01/00", 1, 1, 2000, 9135},
        {"ab/cd/ef rest of the line", 0, 0, 2000, 9104},
        {"", 0, 0, 2000, 9104},
        {"2", 0, 0, 2000, 9104},  // a column past the end reads as a blank
        {"20/0", 20, 0, 2000, 9124},
        {"20/05/2", 20, 5, 2000, 9274},
        {" 7-05- 4", 7, 5, 2004, 10721},
        {"-5/-3/-9", 65531, 65533, 1991, Wrap16(1991 * 365 - 3 * 30 - 5)},
        {"20.05.24", 20, 5, 2024, 18034},  // the separators are not read
    };
    for (const auto& c : cases) {
        Text line = MakeText(c.line);
        const CallDate d = DecodeCallDate(SpanOf(line));
        EXPECT_EQ(d.Day, c.day) << c.line;
        EXPECT_EQ(d.Month, c.month) << c.line;
        EXPECT_EQ(d.Year, c.year) << c.line;
        EXPECT_EQ(d.DayNumber, c.number) << c.line;
        EXPECT_EQ(d.DayOfWeek, 0) << c.line;
    }
}

// The month is padded to two digits but the year is not: 24 becomes 2024, while 100 is already
// taken as a full year and gives "Dt01100.tel". The day never shows in the name.
TEST(ArchiveFileName, JoinsPrefixMonthAndFullYear) {
    const struct {
        const char* prefix;
        CallDate date;
        const char* name;
    } cases[] = {
        {"Dt", Date(15, 3, 2024), "Dt032024.tel"},    {"QU", Date(15, 3, 2024), "QU032024.tel"},
        {"Dt", Date(15, 3, 24), "Dt032024.tel"},      {"Dt", Date(0, 0, 2000), "Dt002000.tel"},
        {"QU", Date(15, 12, 2099), "QU122099.tel"},   {"Dt", Date(1, 11, 1991), "Dt111991.tel"},
        {"Dt", Date(1, 65531, 2024), "Dt-52024.tel"}, {"Dt", Date(1, 1, 100), "Dt01100.tel"},
        {"", Date(1, 10, 2025), "102025.tel"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S(ArchiveFileName(MakeText(c.prefix), c.date)), c.name);
    }
}

// Year 100 is 1900 below the century and so ends as 00, whereas 24 is used as it stands. Two
// digits are a minimum, not a limit: 2100 gives 100.
TEST(DateText, GivesTwoDigitsForDayMonthAndYear) {
    const struct {
        CallDate date;
        const char* text;
    } cases[] = {
        {Date(20, 5, 2024), "20/05/24"}, {Date(1, 1, 2000), "01/01/00"},
        {Date(20, 5, 24), "20/05/24"},   {Date(31, 12, 1999), "31/12/00"},
        {Date(1, 1, 100), "01/01/00"},   {Date(1, 1, 2100), "01/01/100"},
        {Date(1, 1, 0), "01/01/00"},     {Date(0, 0, 0), "00/00/00"},
        {Date(9, 12, 2099), "09/12/99"}, {Date(65535, 7, 2007), "-1/07/07"},
    };
    for (const auto& c : cases) EXPECT_EQ(S(DateText(c.date)), c.text);
}

// The limits differ: a record whose sum equals today's number is kept (18003 + 31 = 18034), but a
// scan whose sum equals it is due (18034 + 7 = 18041).
TEST(Decisions, CompareTheSumsWithoutWrapping) {
    const CallDate today = Date(20, 5, 2024);  // 18034
    const struct {
        CallDate record;
        std::int16_t savingDayCount;
        bool old;
    } records[] = {
        {Date(19, 4, 2024), 31, false},    {Date(18, 4, 2024), 31, true},
        {Date(20, 5, 2024), 0, false},     {Date(19, 5, 2024), 0, true},
        {Date(16, 4, 2024), 32767, false},  // 18000 + 32767 would wrap to -14769
        {Date(3, 9, 2064), 31, false},      // 32737 + 31 would wrap below zero
        {Date(15, 12, 2099), 31, true},     // the day number itself stays negative
        {Date(0, 0, 2000), 31, true},
    };
    for (const auto& c : records) {
        EXPECT_EQ(RecordIsOld(c.record, c.savingDayCount, today), c.old)
            << S(DateText(c.record)) << " + " << c.savingDayCount;
    }
    // A negative period makes a scan due even before the last update: 18034 - 5 = 18029 is not
    // above 18030, the number of 16/05/2024.
    const struct {
        CallDate lastUpdate;
        CallDate today;
        std::int16_t scanPeriod;
        bool due;
    } scans[] = {
        {Date(20, 5, 2024), Date(20, 5, 2024), 0, true},
        {Date(20, 5, 2024), Date(20, 5, 2024), 1, false},
        {Date(20, 5, 2024), Date(21, 5, 2024), 1, true},
        {Date(20, 5, 2024), Date(26, 5, 2024), 7, false},
        {Date(20, 5, 2024), Date(27, 5, 2024), 7, true},
        {Date(20, 5, 2024), Date(16, 5, 2024), -5, true},
        {Date(20, 5, 2024), Date(20, 5, 2024), 32767, false},  // would wrap to -14735
        {Date(1, 1, 2000), Date(3, 10, 2064), 0, true},
        {Date(1, 1, 2000), Date(4, 10, 2064), 0, false},  // today's number is negative
    };
    for (const auto& c : scans) {
        EXPECT_EQ(ScanDue(c.lastUpdate, c.scanPeriod, c.today), c.due)
            << S(DateText(c.lastUpdate)) << " + " << c.scanPeriod << " vs " << S(DateText(c.today));
    }
}

}  // namespace
