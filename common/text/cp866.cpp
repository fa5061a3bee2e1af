/*
 * Turns code page 866 bytes into UTF-8 and back, and folds letter case. Going out, a byte becomes
 * its Unicode character through UnicodeOf and is encoded by AppendUtf8; coming in, DecodeUtf8
 * yields a character that Cp866FromUnicodeOr0 looks up. The functions share no state.
 */
#include "text/cp866.h"

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+0410 gives D0 90: the upper five bits go behind the C0 mark, the low six behind 80.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string Cp866ToUtf8(std::string_view cp866) {
    std::string out;
    out.reserve(cp866.size() * 2);
    for (const char ch : cp866) AppendUtf8(out, UnicodeOf(static_cast<unsigned char>(ch)));
    return out;
}

bool Utf8ToCp866(std::string_view utf8, std::string& cp866) {
    cp866.clear();
    // DecodeUtf8 reads up to three bytes ahead; a terminated copy keeps it in bounds.
    const std::string z(utf8);
    const char* p = z.c_str();
    const char* end = p + z.size();
    while (p < end) {
        char32_t c = 0;
        p = DecodeUtf8(p, c);
        const unsigned char b = Cp866FromUnicodeOr0(c);
        // A zero byte is a miss unless the character itself is NUL. On failure cp866 keeps the
        // characters converted so far.
        if (c == 0xFFFD || (b == 0 && c != 0)) return false;
        cp866.push_back(static_cast<char>(b));
    }
    return true;
}

unsigned char FoldCase(unsigned char b) {
    if (b >= 'a' && b <= 'z') return static_cast<unsigned char>(b - 'a' + 'A');
    if (b >= 0xA0 && b <= 0xAF) return static_cast<unsigned char>(b - 0x20);  // а-п
    if (b >= 0xE0 && b <= 0xEF) return static_cast<unsigned char>(b - 0x50);  // р-я
    // Here capital and small letter are neighbours, the capital even: F1h becomes F0h.
    if (b >= 0xF0 && b <= 0xF7) return static_cast<unsigned char>(b & 0xFE);  // Ё Є Ї Ў
    return b;
}
