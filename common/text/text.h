// Texts, the call record line and the number conversions that every tool shares.
//
// A Text is 0 to 255 bytes of code page 866 with their length; it lives in place (no
// heap), so a tool can hold a line per pass without allocating. Every result longer
// than 255 bytes is cut. Positions (columns) count from 1. Numbers are 16-bit
// two's-complement values: sums and products wrap, as the tools have always computed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/cp866.h"

constexpr int kMaxText = 255;

// Only the first length bytes are ever read; the rest is left as it is, so that making
// a text costs nothing beyond its bytes. Text{} is the empty text with every byte zero.
struct Text {
    std::uint8_t length = 0;
    std::array<unsigned char, kMaxText> bytes;
};

// A code page 866 text from UTF-8 source, converted at compile time:
//     constexpr Text kHeading = Cp866("Проверка");
// A character outside the code page, or a text over 255 bytes, does not compile.
consteval Text Cp866(const char* utf8) {
    Text t{};
    int n = 0;
    for (const char* p = utf8; *p != '\0';) {
        char32_t c = 0;
        p = DecodeUtf8(p, c);
        if (n == kMaxText) throw "text over 255 bytes";
        t.bytes[n++] = Cp866FromUnicode(c);
    }
    t.length = static_cast<std::uint8_t>(n);
    return t;
}

// Raw bytes taken as a text, cut at 255.
Text MakeText(std::string_view bytes);

inline int Length(const Text& t) {
    return t.length;
}
inline std::string_view View(const Text& t) {
    return {reinterpret_cast<const char*>(t.bytes.data()), t.length};
}
bool operator==(const Text& a, const Text& b);

// True when pattern occurs in t, byte for byte; a longer pattern never occurs.
bool Contains(const Text& t, const Text& pattern);

// The characters from column c to the end; empty when t is shorter than c.
Text TailFrom(const Text& t, int column);

// The text of length 1 holding c.
Text CharText(unsigned char c);

// a and b one after the other, cut at 255; Append does the same in place.
Text Join(const Text& a, const Text& b);
void Append(Text& t, const Text& tail);

template <class... More>
Text Join(const Text& a, const Text& b, const More&... more) {
    Text t = Join(a, b);
    (Append(t, more), ...);
    return t;
}

// 16-bit arithmetic: the low 16 bits of v read as a signed value.
constexpr std::int16_t Wrap16(std::int32_t v) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

// Decimal digits of n, a minus sign in front when negative: -32768 gives "-32768".
Text IntToText(std::int16_t n);

// Parses the whole text: leading blanks, one optional sign, decimal digits or '$' and
// hexadecimal digits, accumulated in 32 bits; the low 16 bits are the result. Any
// failure (nothing to parse, a character left over, a value beyond 32 bits) gives 0.
std::int16_t TextToInt(const Text& t);

// True when TextToInt finds a number in the text, false where it fails and gives 0.
bool ReadsAsNumber(const Text& t);

// "0" and the digit for 0 to 9, otherwise IntToText: 7 gives "07", 100 gives "100".
Text TwoDigitText(std::int16_t n);

// The call record line, by columns.
constexpr int kDayColumn = 1;
constexpr int kMonthColumn = 4;
constexpr int kYearColumn = 7;
constexpr int kHoursColumn = 19;
constexpr int kMinutesColumn = 22;
constexpr int kSecondsColumn = 25;
constexpr int kMarkColumn = 27;
constexpr int kNumberColumn = 41;

// A line where it lies in a buffer (a line file's, read in place): its first length
// bytes, which may be looked at and changed where they are.
struct LineSpan {
    unsigned char* bytes = nullptr;
    int length = 0;
};

inline LineSpan SpanOf(Text& t) {
    return {t.bytes.data(), t.length};
}
inline std::string_view View(const LineSpan& s) {
    return {reinterpret_cast<const char*>(s.bytes), static_cast<std::size_t>(s.length)};
}

// The two-character text of columns c and c+1. A column beyond the end of the line
// reads as a blank, so a field cut short by the line's end is no number.
Text ColumnPair(const unsigned char* line, int length, int column);
inline Text ColumnPair(const Text& line, int column) {
    return ColumnPair(line.bytes.data(), line.length, column);
}

// TextToInt of ColumnPair: a two-column field, -9 to 99, or 0 when it holds no number.
// Two digits, the usual case, are read at once; the rest by the general rule.
std::int16_t FieldValueOfPair(const unsigned char* line, int length, int column);
inline std::int16_t FieldValue(const unsigned char* line, int length, int column) {
    if (column >= 1 && column < length) {
        const unsigned tens = line[column - 1] - '0';
        const unsigned units = line[column] - '0';
        if (tens <= 9 && units <= 9) return static_cast<std::int16_t>(tens * 10 + units);
    }
    return FieldValueOfPair(line, length, column);
}
inline std::int16_t FieldValue(const Text& line, int column) {
    return FieldValue(line.bytes.data(), line.length, column);
}
inline std::int16_t FieldValue(const LineSpan& line, int column) {
    return FieldValue(line.bytes, line.length, column);
}
