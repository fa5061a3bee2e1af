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
    std::string_view numberField;
    if (line.length >= kNumberColumn) {
        numberField = {reinterpret_cast<const char*>(line.bytes) + (kNumberColumn - 1),
                       static_cast<std::size_t>(line.length - (kNumberColumn - 1))};
    }
    // KeepDigits of the field, but only its first four digits decide.
    const Text digits = DigitsOf(numberField, kShortestKept);
    if (digits.length < kShortestKept) return false;
    return digits.bytes[0] == '8' || (digits.bytes[0] == '0' && digits.bytes[1] == '7');
}
