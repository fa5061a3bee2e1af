// The locale's character set where the tools meet the host beyond the console: the
// names of files, which are stored in it, and the lines written to standard error.
// Before CharsetStart (console.h) runs, the character set is UTF-8.
#pragma once

#include <string>
#include <string_view>

// Appends the host bytes of a code page 866 name: each character in the locale's
// character set, or in UTF-8 where that set has no such character.
void HostNameBytes(std::string_view cp866, std::string& out);

// A name as the host stores it, in code page 866; false when it holds a byte or a
// character that has no code page 866 letter (no tool's name can be such a name).
bool HostNameToCp866(const char* host, std::string& cp866);

// UTF-8 text in the locale's character set; a character the set lacks is spelt
// with others where iconv knows how, and is '?' where it does not.
std::string LocaleText(std::string_view utf8);
