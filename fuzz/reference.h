// Reference models of the line rules, the number conversions and the record fields,
// written plainly, with no code of the tools: the fuzz targets compare what the tools do
// with what these say.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr char kRefCR = '\r';
constexpr char kRefLF = '\n';
constexpr char kRefMark = '\x1A';
constexpr std::size_t kRefMaxLine = 255;
constexpr std::size_t kRefMarkScan = 128;

// The lines of a file as the line rules read them: the text ends at the first 1Ah; a
// line ends at CR (one LF right behind it belongs to the line end), holds at most 255
// bytes, and the rest of a longer line is dropped.
inline std::vector<std::string> ReferenceLines(std::string_view bytes) {
    const std::string_view text = bytes.substr(0, bytes.find(kRefMark));
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(kRefCR, at), text.size());
        lines.emplace_back(text.substr(at, std::min(end - at, kRefMaxLine)));
        at = end;
        if (at < text.size()) {
            ++at;
            if (at < text.size() && text[at] == kRefLF) ++at;
        }
    }
    return lines;
}

// The lines of a settings file: as ReferenceLines, but an LF alone ends a line too.
inline std::vector<std::string> ReferenceSettingsLines(std::string_view bytes) {
    const std::string_view text = bytes.substr(0, bytes.find(kRefMark));
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        lines.emplace_back(text.substr(at, std::min(end - at, kRefMaxLine)));
        at = end;
        if (at < text.size()) {
            const bool cr = text[at] == kRefCR;
            ++at;
            if (cr && at < text.size() && text[at] == kRefLF) ++at;
        }
    }
    return lines;
}

// Where a log's rewrite would lose text, which the rewriting tools refuse: the number of
// the first line (from 1) longer than 255 bytes, or of the line where the first 1Ah
// stands when anything but more marks follows it; 0 when nothing would be lost. inLf
// tells whether a long line's first 255 bytes hold an LF (a log with LF line ends).
struct ReferenceLoss {
    std::size_t line = 0;
    bool longLine = false;
    bool inLf = false;
};

inline ReferenceLoss ReferenceLostText(std::string_view bytes) {
    const std::size_t mark = bytes.find(kRefMark);
    const std::string_view text = bytes.substr(0, mark);
    std::size_t at = 0;
    std::size_t line = 0;
    bool ended = true;  // the text so far ends at a line end
    while (at < text.size()) {
        ++line;
        const std::size_t end = std::min(text.find(kRefCR, at), text.size());
        if (end - at > kRefMaxLine) {
            const bool lf = text.substr(at, kRefMaxLine).find(kRefLF) != std::string_view::npos;
            return {line, true, lf};
        }
        ended = end < text.size();
        at = end;
        if (at < text.size()) {
            ++at;
            if (at < text.size() && text[at] == kRefLF) ++at;
        }
    }
    if (mark == std::string_view::npos) return {};
    if (bytes.find_first_not_of(kRefMark, mark) == std::string_view::npos) return {};
    return {ended ? line + 1 : line, false, false};
}

// The line that says so, as the plain transcript shows it in UTF-8.
inline std::string ReferenceRefusal(const std::string& name, const ReferenceLoss& loss) {
    std::string s = "Файл " + name + " не изменён: строка " + std::to_string(loss.line);
    if (!loss.longLine) return s + ": за меткой конца текста (1Ah) есть ещё текст\n";
    s += " длиннее 255 символов";
    if (loss.inLf) s += " (строки кончаются LF без CR?)";
    return s + "\n";
}

// Lines as WriteLine writes them.
inline std::string ReferenceWritten(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

// What an existing file keeps when it is opened for appending: it is cut at the first
// 1Ah among its last 128 bytes.
inline std::string ReferenceAppendBase(std::string old) {
    const std::size_t from = old.size() > kRefMarkScan ? old.size() - kRefMarkScan : 0;
    const std::size_t mark = old.find(kRefMark, from);
    if (mark != std::string::npos) old.resize(mark);
    return old;
}

// The same for a file of records: a text that does not end in CR LF is ended first.
inline std::string ReferenceAppendOnNewLine(std::string old) {
    old = ReferenceAppendBase(std::move(old));
    if (old.empty() || old.ends_with("\r\n")) return old;
    old += old.back() == kRefCR ? "\n" : "\r\n";
    return old;
}

inline std::int16_t ReferenceWrap16(std::int64_t v) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
}

// TextToInt: blanks, one sign, decimal digits or '$' and hexadecimal digits, nothing
// behind; a hexadecimal value over 32 bits, a decimal value that is 10000000h or more
// before a further digit, or a decimal result outside the signed 32-bit range give 0,
// as does every other failure. The result is the low 16 bits.
inline std::int16_t ReferenceTextToInt(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) return 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
        if (i == s.size()) return 0;
    }
    std::int64_t value = 0;
    const bool hex = s[i] == '$';
    if (hex) ++i;
    const std::size_t first = i;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        if (hex) {
            value = value * 16 + digit;
            if (value > 0xFFFFFFFFLL) return 0;
        } else {
            if (value >= 0x10000000LL) return 0;
            value = value * 10 + digit;
        }
    }
    if (i == first || i != s.size()) return 0;
    if (negative) value = -value;
    if (!hex && (value < -2147483648LL || value > 2147483647LL)) return 0;
    return ReferenceWrap16(value);
}

inline std::string ReferenceIntToText(std::int16_t n) {
    return std::to_string(static_cast<int>(n));
}

inline std::string ReferenceTwoDigitText(std::int16_t n) {
    return (n >= 0 && n <= 9 ? "0" : "") + ReferenceIntToText(n);
}

// The text from column c (from 1) to the end.
inline std::string ReferenceTail(const std::string& line, std::size_t column) {
    return column - 1 < line.size() ? line.substr(column - 1) : std::string();
}

// A two-column field of a record; a column beyond the end of the line reads as a blank.
inline std::int16_t ReferenceField(const std::string& line, std::size_t column) {
    std::string pair;
    for (std::size_t at = column - 1; at <= column; ++at) {
        pair.push_back(at < line.size() ? line[at] : ' ');
    }
    return ReferenceTextToInt(pair);
}
