#include "number.h"

#include <string_view>

namespace {

constexpr int kShortestKept = 4;

// The first `most` digits of at most 255 bytes, so that a line's number field is read in
// place. The store is unconditional and only a digit moves the end on: no branch on the
// byte's kind.
Text DigitsOf(std::string_view bytes, int most) {
    Text digits;
    int n = 0;
    for (std::size_t i = 0; i < bytes.size() && n < most; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        digits.bytes[n] = c;
        n += static_cast<int>(static_cast<unsigned>(c - '0') <= 9U);
    }
    digits.length = static_cast<std::uint8_t>(n);
    return digits;
}

}  // namespace

Text KeepDigits(const Text& t) {
    return DigitsOf(View(t), kMaxText);
}

bool StaysInLog(const LineSpan& line) {
    // KeepDigits of the number field, but only its first four digits decide, and the
    // first two can already say no: most local numbers are dropped at their first digit.
    int found = 0;
    unsigned char first = 0;
    for (int i = kNumberColumn - 1; i < line.length; ++i) {
        const unsigned char c = line.bytes[i];
        if (static_cast<unsigned>(c - '0') > 9U) continue;
        if (found == 0) {
            if (c != '8' && c != '0') return false;
            first = c;
        } else if (found == 1 && first == '0' && c != '7') {
            return false;
        }
        if (++found == kShortestKept) return true;
    }
    return false;
}
