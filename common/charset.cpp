// The console's character set, from the locale: UTF-8 (also for the C and POSIX
// locales, whose ASCII cannot show the Cyrillic letters), code page 866 itself, or any
// other character set that iconv knows, one glyph at a time.
#include <iconv.h>
#include <langinfo.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>

#include "console.h"

namespace {

// Indexed by code page 866 byte; every entry is empty until CharsetStart has run.
std::array<std::string, 256> glyphs;
std::array<unsigned char, 256> fromLocale{};
bool utf8 = true;

bool SameName(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

}  // namespace

// Fills both tables for the run. The locale has to be set before the codeset is asked for, since a
// program starts in the C locale and nl_langinfo would report that one.
void CharsetStart() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    const bool raw866 = SameName(codeset, "IBM866") || SameName(codeset, "CP866");
    // ANSI_X3.4-1968 is the name glibc reports for the C locale's codeset.
    utf8 = !raw866 && (SameName(codeset, "UTF-8") || SameName(codeset, "ANSI_X3.4-1968") ||
                       SameName(codeset, "ASCII"));
    const bool convert = !utf8 && !raw866;
    iconv_t cd = convert ? iconv_open(codeset, "UTF-8") : iconv_t{};
    // iconv_open reports failure as -1, not null; the glyphs then stay in UTF-8.
    const bool haveConverter =
        convert && cd != iconv_t{} && reinterpret_cast<std::intptr_t>(cd) != -1;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        std::string& g = glyphs[byte];
        g.clear();
        fromLocale[byte] = byte < 0x80 ? byte : static_cast<unsigned char>('?');
        // Terminal and program share the code page here, so bytes pass unchanged both ways.
        if (raw866) {
            g.push_back(static_cast<char>(byte));
            fromLocale[byte] = byte;
            continue;
        }
        std::string u;
        AppendUtf8(u, GlyphOf(byte));
        if (!haveConverter) {
            g = u;
            continue;
        }
        char out[8];
        char* in = u.data();
        std::size_t inLeft = u.size();
        char* op = out;
        std::size_t outLeft = sizeof out;
        // Returns the converter to its initial state, so that neither a shift state nor a failed
        // conversion carries over into this glyph.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // Fails for a character the set lacks, or one needing more than the 8 bytes of out.
        if (iconv(cd, &in, &inLeft, &op, &outLeft) == static_cast<std::size_t>(-1)) {
            g = "?";
        } else {
            g.assign(out, static_cast<std::size_t>(op - out));
            if (g.size() == 1 && static_cast<unsigned char>(g[0]) >= 0x80) {
                fromLocale[static_cast<unsigned char>(g[0])] = byte;
            }
        }
    }
    if (haveConverter) iconv_close(cd);
}

// The view points into the table, so it holds only until CharsetStart runs again.
std::string_view GlyphBytes(unsigned char b) {
    return glyphs[b];
}

bool CharsetIsUtf8() {
    return utf8;
}

// Under UTF-8 a byte from 0x80 up gives '?', being only part of a character.
unsigned char Cp866FromLocaleByte(unsigned char b) {
    return fromLocale[b];
}
