// The locale's character set: UTF-8 (also for the C and POSIX locales, whose ASCII
// cannot show the Cyrillic letters), code page 866 itself, or any other character set
// that iconv knows, one character at a time. Single-byte sets (KOI8-R, CP1251,
// ISO-8859-5 ...) are also read back byte by byte: typed keys and names on disk.
#include "text/charset.h"

#include "text/cp866.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Set { Utf8, Cp866, SingleByte, Other };

std::array<std::string, 256> glyphs;     // a byte as the screen shows it
std::array<std::string, 256> nameBytes;  // a byte as data (names): control bytes as such
// The code page 866 byte of a locale byte, 0 where it has none (single-byte sets).
std::array<unsigned char, 256> fromLocale{};
Set set = Set::Utf8;
std::string codeset = "UTF-8";

bool SameName(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

iconv_t Open(const std::string& to) {
    return iconv_open(to.c_str(), "UTF-8");
}

bool Usable(iconv_t cd) {
    return reinterpret_cast<std::intptr_t>(cd) != -1;
}

// One character through the converter; false when the set has no such character.
bool Convert(iconv_t cd, char32_t c, std::string& to) {
    std::string u;
    AppendUtf8(u, c);
    char out[16];
    char* in = u.data();
    std::size_t inLeft = u.size();
    char* op = out;
    std::size_t outLeft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &inLeft, &op, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) {
        return false;
    }
    to = std::string(out, static_cast<std::size_t>(op - out));
    return true;
}

}  // namespace

void CharsetStart() {
    std::setlocale(LC_CTYPE, "");
    codeset = nl_langinfo(CODESET);
    if (SameName(codeset.c_str(), "IBM866") || SameName(codeset.c_str(), "CP866")) {
        set = Set::Cp866;
    } else if (SameName(codeset.c_str(), "UTF-8") || SameName(codeset.c_str(), "ANSI_X3.4-1968") ||
               SameName(codeset.c_str(), "ASCII")) {
        set = Set::Utf8;
    } else {
        set = MB_CUR_MAX == 1 ? Set::SingleByte : Set::Other;
    }
    iconv_t cd = set == Set::Utf8 || set == Set::Cp866 ? iconv_t{} : Open(codeset);
    const bool converter = cd != iconv_t{} && Usable(cd);
    if (!converter && set != Set::Cp866) set = Set::Utf8;  // a set iconv does not know
    // Every entry is reset before any is filled: a locale byte's entry is filled by the
    // pass of the code page byte that it stands for, which may come earlier or later.
    for (int b = 0; b < 256; ++b) fromLocale[static_cast<std::size_t>(b)] = b < 0x80 ? b : 0;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        std::string& glyph = glyphs[byte];
        std::string& data = nameBytes[byte];
        glyph.clear();
        data.clear();
        if (set == Set::Cp866) {
            glyph.push_back(static_cast<char>(byte));
            data = glyph;
            fromLocale[byte] = byte;
            continue;
        }
        AppendUtf8(glyph, GlyphOf(byte));
        AppendUtf8(data, UnicodeOf(byte));
        if (!converter || byte < 0x80) continue;
        std::string local;
        if (Convert(cd, GlyphOf(byte), local)) {
            glyph = local;
        } else {
            glyph.clear();
            glyph.push_back('?');  // no glyph for it in the set
        }
        if (Convert(cd, UnicodeOf(byte), local)) {
            data = local;
            if (local.size() == 1 && static_cast<unsigned char>(local[0]) >= 0x80) {
                fromLocale[static_cast<unsigned char>(local[0])] = byte;
            }
        }
    }
    if (converter) iconv_close(cd);
}

std::string_view GlyphBytes(unsigned char b) {
    return glyphs[b];
}

bool CharsetIsUtf8() {
    return set == Set::Utf8;
}

unsigned char Cp866FromLocaleByte(unsigned char b) {
    const unsigned char c = fromLocale[b];
    return c == 0 && b != 0 ? static_cast<unsigned char>('?') : c;
}

void HostNameBytes(std::string_view cp866, std::string& out) {
    if (set == Set::Utf8) {
        for (const char ch : cp866) AppendUtf8(out, UnicodeOf(static_cast<unsigned char>(ch)));
        return;
    }
    for (const char ch : cp866) out += nameBytes[static_cast<unsigned char>(ch)];
}

bool HostNameToCp866(const char* host, std::string& cp866) {
    switch (set) {
        case Set::Utf8:
            return Utf8ToCp866(host, cp866);
        case Set::Cp866:
            cp866 = host;
            return true;
        case Set::SingleByte:
        case Set::Other:
            break;
    }
    cp866.clear();
    for (const char* p = host; *p != '\0'; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        // A multibyte set is read as far as it is ASCII.
        const unsigned char c = set == Set::SingleByte || b < 0x80 ? fromLocale[b] : 0;
        if (c == 0) return false;
        cp866.push_back(static_cast<char>(c));
    }
    return true;
}

bool OperatorReadsRussian() {
    // The order in which the C library itself takes the locale of messages.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        // language[_territory][.codeset][@modifier]
        const std::string_view locale(value);
        return locale.substr(0, locale.find_first_of("_.@")) == "ru";
    }
    return false;
}

std::string LocaleText(std::string_view utf8) {
    if (set == Set::Utf8) return std::string(utf8);
    std::string out;
    iconv_t cd = Open(codeset + "//TRANSLIT");
    if (!Usable(cd)) cd = Open(codeset);
    const std::string z(utf8);  // DecodeUtf8 may look three bytes ahead
    const char* p = z.c_str();
    const char* end = p + z.size();
    std::string piece;
    while (p < end) {
        char32_t c = 0;
        p = DecodeUtf8(p, c);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (Usable(cd) && Convert(cd, c, piece)) {
            out += piece;
        } else {
            out.push_back('?');
        }
    }
    if (Usable(cd)) iconv_close(cd);
    return out;
}

std::size_t GlyphRun(const unsigned char* bytes, std::size_t count) {
    static constexpr auto kMovesTheCursor = [] {
        std::array<bool, 256> moves{};
        for (const unsigned char b : {0x07, 0x08, 0x0A, 0x0D}) moves[b] = true;
        return moves;
    }();
    std::size_t n = 0;
    while (n < count && !kMovesTheCursor[bytes[n]]) ++n;
    return n;
}

namespace {

// Every glyph in a slot of its own, taken whole (GlyphBytes gives at most 8 bytes), and
// whether it is its byte itself, as ASCII is in most character sets.
constexpr std::size_t kSlot = 8;
struct GlyphTable {
    std::array<std::array<char, kSlot>, 256> slots{};
    std::array<unsigned char, 256> lengths{};
    std::array<bool, 256> same{};
};

const GlyphTable& Glyphs() {
    static const GlyphTable table = [] {
        GlyphTable t;
        for (int b = 0; b < 256; ++b) {
            const auto byte = static_cast<unsigned char>(b);
            const std::string_view glyph = GlyphBytes(byte);
            const std::size_t n = std::min(glyph.size(), kSlot);
            std::memcpy(t.slots[byte].data(), glyph.data(), n);
            t.lengths[byte] = static_cast<unsigned char>(n);
            t.same[byte] = n == 1 && static_cast<unsigned char>(glyph[0]) == byte;
        }
        return t;
    }();
    return table;
}

// The last texts shown whole, with their glyphs: a tool shows the same few texts again
// and again (the words of a message).
struct ShownText {
    std::array<unsigned char, 64> bytes{};
    std::size_t count = 0;
    std::string glyphs;
};
std::array<ShownText, 4> recent;
std::size_t nextRecent = 0;

}  // namespace

void AppendGlyphs(std::string& out, const unsigned char* bytes, std::size_t count) {
    const bool remembered = count >= 4 && count <= recent[0].bytes.size();
    if (remembered) {
        for (const ShownText& r : recent) {
            if (r.count == count && std::memcmp(r.bytes.data(), bytes, count) == 0) {
                out += r.glyphs;
                return;
            }
        }
    }
    const GlyphTable& table = Glyphs();
    const std::size_t from = out.size();
    bool converted = false;  // a text of its bytes themselves costs nothing to show again
    for (std::size_t i = 0; i < count;) {
        std::size_t same = i;
        while (same < count && table.same[bytes[same]]) ++same;
        out.append(reinterpret_cast<const char*>(bytes) + i, same - i);
        std::size_t other = same;
        while (other < count && !table.same[bytes[other]]) ++other;
        if (other > same) {
            converted = true;
            const std::size_t at = out.size();
            out.resize(at + (other - same) * kSlot);
            char* to = out.data() + at;
            for (std::size_t k = same; k < other; ++k) {
                std::memcpy(to, table.slots[bytes[k]].data(), kSlot);
                to += table.lengths[bytes[k]];
            }
            out.resize(static_cast<std::size_t>(to - out.data()));
        }
        i = other;
    }
    if (remembered && converted) {
        ShownText& r = recent[nextRecent];
        nextRecent = (nextRecent + 1) % recent.size();
        std::memcpy(r.bytes.data(), bytes, count);
        r.count = count;
        r.glyphs.assign(out, from, std::string::npos);
    }
}
