/*
 * Checks the text helpers: reading and printing numbers, cutting, searching and joining texts,
 * reading record columns, and converting between code page 866 and UTF-8. Literals are turned into
 * Text by one small helper and back into std::string by another, so that failures show plain
 * strings. The number-reading tests are tables walked by one loop, where a new rule is a new row.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/text.h"
#include "tool_run.h"

namespace {

Text T(std::string_view s) {
    return MakeText(s);
}
std::string S(const Text& t) {
    return std::string(View(t));
}

// Leading blanks are skipped, but a tab or anything after the last digit gives 0. The value must
// first fit a wide range, up to 2147483647 in decimal or $FFFFFFFF in hex; then its low 16 bits
// are read as signed: 40000 - 65536 = -25536, and 99999 - 131072 = -31073.
TEST(TextToInt, FollowsEveryRule) {
    const struct {
        const char* in;
        int out;
    } cases[] = {
        {.in = "12", .out = 12},
        {.in = " 12", .out = 12},
        {.in = "+12", .out = 12},
        {.in = "12 ", .out = 0},
        {.in = "1 2", .out = 0},
        {.in = "1.0", .out = 0},
        {.in = "", .out = 0},
        {.in = "   ", .out = 0},
        {.in = "\t5", .out = 0},
        {.in = "-", .out = 0},
        {.in = "+", .out = 0},
        {.in = "-5", .out = -5},
        {.in = "+9", .out = 9},
        {.in = "007", .out = 7},
        {.in = "1a", .out = 0},
        {.in = "--5", .out = 0},
        {.in = "- 5", .out = 0},
        {.in = "$F", .out = 15},
        {.in = "$1F", .out = 31},
        {.in = "$-1", .out = 0},
        {.in = "$", .out = 0},
        {.in = "-$10", .out = -16},
        {.in = "$ffff", .out = -1},
        {.in = "$FFFFFFFF", .out = -1},
        {.in = "$100000000", .out = 0},
        {.in = "$000000001", .out = 1},
        {.in = "32767", .out = 32767},
        {.in = "32768", .out = -32768},
        {.in = "40000", .out = -25536},
        {.in = "65535", .out = -1},
        {.in = "65536", .out = 0},
        {.in = "70000", .out = 4464},
        {.in = "-32769", .out = 32767},
        {.in = "99999", .out = -31073},
        {.in = "100000", .out = -31072},
        {.in = "2147483647", .out = -1},
        {.in = "2147483648", .out = 0},
        {.in = "-2147483648", .out = 0},
        {.in = "4294967296", .out = 0},
        {.in = "268435455", .out = -1},
        {.in = "2684354560", .out = 0},
        {.in = "-2147483649", .out = 0},
        {.in = "5 ", .out = 0},
        {.in = " 5", .out = 5},
    };
    for (const auto& c : cases) EXPECT_EQ(TextToInt(T(c.in)), c.out) << '"' << c.in << '"';
}

// A settings value that is told as no number is one where TextToInt fails, not one that
// reads as 0 or wraps.
TEST(TextToInt, ReadsAsNumberTellsAFailureFromAZero) {
    // 65536 shows the difference: TextToInt gives 0 for it after wrapping, yet it is a number.
    // 2147483648 also gives 0, but because it is out of range.
    const struct {
        const char* in;
        bool number;
    } cases[] = {
        {.in = "0", .number = true},           {.in = " 12", .number = true},
        {.in = "-5", .number = true},          {.in = "$A", .number = true},
        {.in = "65536", .number = true},       {.in = "-2147483648", .number = true},
        {.in = "", .number = false},           {.in = "12 ", .number = false},
        {.in = "3l", .number = false},         {.in = "seven", .number = false},
        {.in = "-", .number = false},          {.in = "$", .number = false},
        {.in = "2147483648", .number = false}, {.in = "$100000000", .number = false},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadsAsNumber(T(c.in)), c.number) << '"' << c.in << '"';
}

TEST(IntToText, DecimalWithSign) {
    EXPECT_EQ(S(IntToText(0)), "0");
    EXPECT_EQ(S(IntToText(-1)), "-1");
    EXPECT_EQ(S(IntToText(32767)), "32767");
    EXPECT_EQ(S(IntToText(-32768)), "-32768");
    EXPECT_EQ(S(IntToText(Wrap16(65535))), "-1");
}

TEST(TwoDigitText, LeadingZeroOnlyFrom0To9) {
    EXPECT_EQ(S(TwoDigitText(0)), "00");
    EXPECT_EQ(S(TwoDigitText(7)), "07");
    EXPECT_EQ(S(TwoDigitText(9)), "09");
    EXPECT_EQ(S(TwoDigitText(10)), "10");
    EXPECT_EQ(S(TwoDigitText(100)), "100");
    EXPECT_EQ(S(TwoDigitText(-3)), "-3");
}

TEST(TextOperations, ContainsTailJoinEqual) {
    EXPECT_TRUE(Contains(T(" SavingDayCount=10"), T("SavingDayCount=")));
    EXPECT_FALSE(Contains(T("savingdaycount=10"), T("SavingDayCount=")));
    EXPECT_FALSE(Contains(T("ab"), T("abc")));
    EXPECT_TRUE(Contains(T("abc"), T("")));
    EXPECT_EQ(S(TailFrom(T("123456789012"), 13)), "");
    // Positions count from 1: "MinDuration=" has 12 characters, so its value starts at 13. A start
    // just past the end, as in the line above, gives an empty text.
    EXPECT_EQ(S(TailFrom(T("MinDuration=30"), 13)), "30");
    EXPECT_EQ(S(TailFrom(T("abc"), 1)), "abc");
    const Text a = T(std::string(200, 'a'));
    const Text b = T(std::string(200, 'b'));
    // A Text holds at most 255 characters, so the join keeps 200 + 55 and drops the other 145 from
    // the right.
    EXPECT_EQ(S(Join(a, b)), std::string(200, 'a') + std::string(55, 'b'));
    EXPECT_EQ(S(Join(T("Dt"), T("03"), T("2024"), T(".tel"))), "Dt032024.tel");
    EXPECT_TRUE(T("abc") == T("abc"));
    EXPECT_FALSE(T("abc") == T("abc "));
    EXPECT_FALSE(T("abc") == T("abC"));
    EXPECT_EQ(Length(T(std::string(300, 'x'))), 255);
}

TEST(RecordColumns, ShortLinesReadBlanks) {
    EXPECT_EQ(S(ColumnPair(T("15/03/24"), kYearColumn)), "24");
    // The year pair starts at position 7, the last one here, so its second character reads as a
    // blank. FieldValue below then gives 0 and not 2, because a trailing blank is refused while a
    // leading one is skipped.
    EXPECT_EQ(S(ColumnPair(T("15/03/2"), kYearColumn)), "2 ");
    EXPECT_EQ(S(ColumnPair(T(""), kDayColumn)), "  ");
    EXPECT_EQ(FieldValue(T("15/03/2"), kYearColumn), 0);
    EXPECT_EQ(FieldValue(T("ab/cd/ef"), kDayColumn), 0);
    EXPECT_EQ(FieldValue(T(" 5"), kDayColumn), 5);
}

TEST(Cp866, SourceTextsBecomeCodePageBytes) {
    constexpr Text kWord = Cp866("Файл ёЁ №");
    EXPECT_EQ(S(kWord), "\x94\xA0\xA9\xAB\x20\xF1\xF0\x20\xFC");
    // Every byte of the code page goes to Unicode and back.
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string utf8 = Cp866ToUtf8(all);
    std::string back;
    ASSERT_TRUE(Utf8ToCp866(utf8, back));
    EXPECT_EQ(back, all);
    EXPECT_EQ(Utf8Of("\x80\xAF\xE0\xEF"), "Апря");
    EXPECT_EQ(GlyphOf(0x09), U'○');
    EXPECT_EQ(GlyphOf(0xC9), U'╔');
    // Small letters lie at different distances from their capitals: 0xA0 - 0x20 = 0x80, but 0xEF -
    // 0x50 = 0x9F, and ё is just one above Ё. One offset cannot fold them all.
    EXPECT_EQ(FoldCase(0xA0), 0x80);  // а → А
    EXPECT_EQ(FoldCase(0xEF), 0x9F);  // я → Я
    EXPECT_EQ(FoldCase(0xF1), 0xF0);  // ё → Ё
    EXPECT_EQ(FoldCase('d'), 'D');
    std::string bad;
    EXPECT_FALSE(Utf8ToCp866("\xFF", bad));
    EXPECT_FALSE(Utf8ToCp866("€", bad));
}

}  // namespace
