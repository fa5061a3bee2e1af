/*
 * Builds, compares, cuts and joins Text values, which carry a length beside a fixed byte array,
 * and converts them to and from 16-bit numbers. Results that would exceed kMaxText are clipped,
 * not refused. Reading a number goes through ParseInt, whether the caller wants the value or just
 * whether there is one; two-column fields of a raw line take the same path by way of ColumnPair.
 */
#include "text/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

Text MakeText(std::string_view bytes) {
    Text t;
    t.length = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), kMaxText));
    std::memcpy(t.bytes.data(), bytes.data(), t.length);
    return t;
}

bool operator==(const Text& a, const Text& b) {
    // Bytes behind the length take no part, so leftovers there cannot make equal texts differ.
    return a.length == b.length && std::memcmp(a.bytes.data(), b.bytes.data(), a.length) == 0;
}

bool Contains(const Text& t, const Text& pattern) {
    return View(t).find(View(pattern)) != std::string_view::npos;
}

Text TailFrom(const Text& t, int column) {
    // Columns count from 1: column 3 of "ABCD" gives "CD", and a column below 1 gives the whole
    // text.
    if (column < 1) column = 1;
    if (column > t.length) return Text{};
    return MakeText(View(t).substr(static_cast<std::size_t>(column - 1)));
}

Text CharText(unsigned char c) {
    Text t;
    t.length = 1;
    t.bytes[0] = c;
    return t;
}

void Append(Text& t, const Text& tail) {
    // The room left bounds the copy; a full text stays as it is.
    const int n = std::min<int>(tail.length, kMaxText - t.length);
    std::memcpy(t.bytes.data() + t.length, tail.bytes.data(), static_cast<std::size_t>(n));
    t.length = static_cast<std::uint8_t>(t.length + n);
}

Text Join(const Text& a, const Text& b) {
    Text t = a;
    Append(t, b);
    return t;
}

Text IntToText(std::int16_t n) {
    Text t;
    char* first = reinterpret_cast<char*>(t.bytes.data());
    // The longest result, "-32768", takes six characters, so eight are enough.
    const auto res = std::to_chars(first, first + 8, static_cast<int>(n));
    t.length = static_cast<std::uint8_t>(res.ptr - first);
    return t;
}

namespace {

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// TextToInt's rules; false, and value untouched, where they give no number.
bool ParseInt(const Text& t, std::int16_t& result) {
    int i = 0;
    const int n = t.length;
    while (i < n && t.bytes[i] == ' ') ++i;
    if (i == n) return false;
    bool negative = false;
    if (t.bytes[i] == '+' || t.bytes[i] == '-') {
        negative = t.bytes[i] == '-';
        if (++i == n) return false;
    }
    std::uint32_t value = 0;
    const int digitsFrom = (t.bytes[i] == '$') ? i + 1 : i;
    if (t.bytes[i] == '$') {
        for (i = digitsFrom; i < n && HexDigit(t.bytes[i]) >= 0; ++i) {
            if (value > 0x0FFFFFFFU) return false;  // needs more than 32 bits
            value = (value << 4) | static_cast<std::uint32_t>(HexDigit(t.bytes[i]));
        }
    } else {
        for (; i < n && t.bytes[i] >= '0' && t.bytes[i] <= '9'; ++i) {
            // Checked before the multiplication so that value * 10 + 9 still fits 32 bits; the
            // exact limit is tested after the loop.
            if (value >= 0x10000000U) return false;
            value = value * 10 + (t.bytes[i] - '0');
        }
        // The signed 32-bit range: up to 2147483647, or 2147483648 behind a minus.
        if (value > (negative ? 0x80000000U : 0x7FFFFFFFU)) return false;
    }
    // Refuses a sign or "$" without digits and anything behind the digits, even a space: "12 " is
    // no number.
    if (i == digitsFrom || i != n) return false;
    if (negative) value = 0U - value;
    // Keeps the low 16 bits, so "65535" and "$FFFF" both give -1, and "40000" gives -25536.
    result = static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFFU));
    return true;
}

}  // namespace

std::int16_t TextToInt(const Text& t) {
    std::int16_t value = 0;
    // The result is not looked at: value stays 0 when the text is no number.
    ParseInt(t, value);
    return value;
}

bool ReadsAsNumber(const Text& t) {
    std::int16_t value = 0;
    return ParseInt(t, value);
}

Text TwoDigitText(std::int16_t n) {
    // Numbers that two digits cannot hold are written in full: 7 gives "07", 123 gives "123".
    if (n < 0 || n > 99) return IntToText(n);
    Text t;
    t.length = 2;
    t.bytes[0] = static_cast<unsigned char>('0' + n / 10);
    t.bytes[1] = static_cast<unsigned char>('0' + n % 10);
    return t;
}

Text ColumnPair(const unsigned char* line, int length, int column) {
    Text t;
    t.length = 2;
    for (int k = 0; k < 2; ++k) {
        const int at = column - 1 + k;
        // A column outside the line reads as a space, so a short line needs no check by the
        // caller.
        t.bytes[k] = (at >= 0 && at < length) ? line[at] : ' ';
    }
    return t;
}

std::int16_t FieldValueOfPair(const unsigned char* line, int length, int column) {
    // " 7" gives 7, as leading spaces are skipped, but "7 " gives 0, and so does a blank pair.
    return TextToInt(ColumnPair(line, length, column));
}
