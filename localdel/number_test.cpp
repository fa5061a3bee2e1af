#include <gtest/gtest.h>

#include <string>

#include "number.h"

namespace {

std::string Digits(const std::string& s) {
    return std::string(View(KeepDigits(MakeText(s))));
}

TEST(KeepDigits, KeepsTheTenDigitCharactersOnly) {
    // Every byte value, in two texts of 128; the bytes above 127 are code page 866
    // letters and glyphs, and none of them counts as a digit.
    std::string low;
    std::string high;
    for (int b = 0; b < 128; ++b) low.push_back(static_cast<char>(b));
    for (int b = 128; b < 256; ++b) high.push_back(static_cast<char>(b));
    EXPECT_EQ(Digits(low), "0123456789");
    EXPECT_EQ(Digits(high), "");
    EXPECT_EQ(Digits("8 (495) 123-45-67"), "84951234567");
    EXPECT_EQ(Digits(""), "");
    EXPECT_EQ(Digits("no digits here"), "");
}

}  // namespace
