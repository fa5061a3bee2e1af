// Code page 866, the character set of every text the tools hold, and its meeting
// points with the host: UTF-8 names and terminals, and DOS's case-blind names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Unicode of the bytes 80h to FFh.
inline constexpr std::array<char32_t, 128> kCp866High = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B,
    0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433,
    0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B,
    0x044C, 0x044D, 0x044E, 0x044F, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

// The pictures that a text screen shows for the control bytes 00h to 1Fh.
inline constexpr std::array<char32_t, 32> kCp866ControlGlyphs = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
inline constexpr char32_t kCp866DeleteGlyph = 0x2302;

// Unicode of a byte as data: ASCII as itself, 80h to FFh from the table.
constexpr char32_t UnicodeOf(unsigned char b) {
    return b < 0x80 ? b : kCp866High[b - 0x80];
}

// Unicode of a byte as a screen shows it: the control bytes become pictures.
constexpr char32_t GlyphOf(unsigned char b) {
    if (b < 0x20) return kCp866ControlGlyphs[b];
    if (b == 0x7F) return kCp866DeleteGlyph;
    return UnicodeOf(b);
}

// The byte of a character, or 0 when the code page has none.
constexpr unsigned char Cp866FromUnicodeOr0(char32_t c) {
    if (c < 0x80) return static_cast<unsigned char>(c);
    for (unsigned i = 0; i < kCp866High.size(); ++i) {
        if (kCp866High[i] == c) return static_cast<unsigned char>(0x80 + i);
    }
    return 0;
}

// As above for compile-time texts, where a missing character is an error.
consteval unsigned char Cp866FromUnicode(char32_t c) {
    const unsigned char b = Cp866FromUnicodeOr0(c);
    if (b == 0 && c != 0) throw "character outside code page 866";
    return b;
}

// Decodes one UTF-8 character at p into c and returns the position behind it. A
// malformed sequence gives U+FFFD for its first byte.
constexpr const char* DecodeUtf8(const char* p, char32_t& c) {
    const auto b0 = static_cast<unsigned char>(*p);
    int extra = 0;
    if (b0 < 0x80) {
        c = b0;
        return p + 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        c = b0 & 0x1F;
        extra = 1;
    } else if ((b0 & 0xF0) == 0xE0) {
        c = b0 & 0x0F;
        extra = 2;
    } else if ((b0 & 0xF8) == 0xF0) {
        c = b0 & 0x07;
        extra = 3;
    } else {
        c = 0xFFFD;
        return p + 1;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if ((b & 0xC0) != 0x80) {
            c = 0xFFFD;
            return p + 1;
        }
        c = (c << 6) | (b & 0x3F);
    }
    return p + 1 + extra;
}

// Appends the UTF-8 encoding of c.
void AppendUtf8(std::string& out, char32_t c);

// A code page 866 byte string as UTF-8 (data: control bytes stay themselves).
std::string Cp866ToUtf8(std::string_view cp866);

// A UTF-8 string as code page 866; false when a character is malformed or has no
// byte in the code page (such a name cannot be the name of a tool's file).
bool Utf8ToCp866(std::string_view utf8, std::string& cp866);

// The byte with letter case removed, as DOS compares names: Latin and Cyrillic
// letters of the code page fold to their capitals.
unsigned char FoldCase(unsigned char b);
