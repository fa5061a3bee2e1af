#include "number.h"

namespace {

constexpr int kShortestKept = 4;

}  // namespace

Text KeepDigits(const Text& t) {
    Text digits;
    for (int i = 0; i < t.length; ++i) {
        const unsigned char c = t.bytes[i];
        if (c >= '0' && c <= '9') digits.bytes[digits.length++] = c;
    }
    return digits;
}

bool StaysInLog(const Text& line) {
    const Text digits = KeepDigits(TailFrom(line, kNumberColumn));
    if (digits.length < kShortestKept) return false;
    return digits.bytes[0] == '8' || (digits.bytes[0] == '0' && digits.bytes[1] == '7');
}
