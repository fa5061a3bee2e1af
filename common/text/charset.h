// The locale's character set, where the tools meet the host: the glyphs the console
// shows, the typed bytes it decodes, the names of files, which are stored in it, and the
// lines written to standard error (internal to the layer). Before CharsetStart runs, the
// character set is UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Learns the locale's character set; the console calls it first.
void CharsetStart();

// The bytes that show a code page 866 byte's glyph.
std::string_view GlyphBytes(unsigned char b);

// Appends the glyphs of count bytes to out, as GlyphBytes gives them, in one step.
void AppendGlyphs(std::string& out, const unsigned char* bytes, std::size_t count);

// How many of the count bytes, from the first, show a glyph (no BEL, BS, LF or CR).
std::size_t GlyphRun(const unsigned char* bytes, std::size_t count);

// The decoding of typed bytes into code page 866.
bool CharsetIsUtf8();
unsigned char Cp866FromLocaleByte(unsigned char b);  // for single-byte character sets

// Appends the host bytes of a code page 866 name: each character in the locale's
// character set, or in UTF-8 where that set has no such character.
void HostNameBytes(std::string_view cp866, std::string& out);

// A name as the host stores it, in code page 866; false when it holds a byte or a
// character that has no code page 866 letter (no tool's name can be such a name).
bool HostNameToCp866(const char* host, std::string& cp866);

// The operator's language, for the lines on standard error: true for Russian, as the
// first of LC_ALL, LC_MESSAGES and LANG that is set names it; English otherwise (also
// for C and POSIX). The console's texts are Russian in any locale.
bool OperatorReadsRussian();

// UTF-8 text in the locale's character set; a character the set lacks is spelt
// with others where iconv knows how, and is '?' where it does not.
std::string LocaleText(std::string_view utf8);
