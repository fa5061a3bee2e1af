// Keys from the bytes that a terminal sends, and the keyboard line editor. Both are free
// of I/O: the console feeds them one byte or one key at a time and shows the echo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "text/text.h"

// --- Keys ------------------------------------------------------------------------

enum class KeyKind : std::uint8_t {
    None,          // the byte belongs to a key that is not complete yet
    Char,          // a character of code page 866, 20h to FFh, in byte
    Control,       // a control character, 00h to 1Fh or 7Fh, in byte
    Escape,        // the Esc key on its own
    Extended,      // a cursor, function or Alt key: an escape sequence, ignored whole
    CursorReport,  // the terminal's answer to a cursor position query, in row and column
};

struct Key {
    KeyKind kind = KeyKind::None;
    unsigned char byte = 0;
    int row = 0;
    int column = 0;
};

// How the terminal encodes typed characters: UTF-8, or one byte each in a character set
// whose bytes from 80h up stand for the code page 866 bytes in fromHigh.
struct KeyCharset {
    bool utf8 = true;
    std::array<unsigned char, 128> fromHigh{};
};

enum class DecodeState : std::uint8_t {
    Ground,
    Escape,    // after Esc: a lone Esc, or the start of a sequence
    Csi,       // Esc [ parameters, intermediates, then a final byte
    CsiLinux,  // Esc [ [ and one byte: the Linux console's F1 to F5
    Ss3,       // Esc O, optional parameters, then a final byte
    Utf8,      // inside a multi-byte character
    AltUtf8,   // inside a multi-byte character behind Esc: an Alt key, ignored
};

// A key half received. Every byte gives at most one key.
struct KeyDecoder {
    DecodeState state = DecodeState::Ground;
    int utf8Left = 0;  // continuation bytes still expected
    char32_t code = 0;
    bool plainCsi = true;  // no private marker and no intermediate byte
    int paramCount = 0;    // parameters begun
    std::array<int, 2> param{};
};

// Takes the next byte; gives the key that it completes, or None.
Key DecodeByte(KeyDecoder& decoder, unsigned char b, const KeyCharset& charset);

// No further byte came in time: a pending Esc is the Esc key, any other unfinished key
// is dropped (a cut sequence as Extended, a cut character as None).
Key DecodeTimeout(KeyDecoder& decoder);

// True while a key is half received, so that the next byte is waited for only briefly.
bool DecodeInKey(const KeyDecoder& decoder);

// --- The line editor -------------------------------------------------------------

// The longest line typed at the keyboard, on either console.
constexpr int kTypedLineMax = 126;

// A KeyWaiting that finds no key waits this long, on either console.
constexpr int kKeyWaitMs = 100;

// The keyboard line buffer. What earlier lines left in it serves as the template: the
// bytes from the end of the line up to the furthest position that this line or the line
// before it reached, as far as they are characters from 20h up.
struct KeyboardLine {
    std::array<unsigned char, kTypedLineMax + 2> buffer{};  // the line, then CR LF
    int length = 0;
    int reach = 0;          // the furthest length of this line
    int previousReach = 0;  // the furthest length of the line before
};

// The bytes to show for one key: characters, and BS, blank, BS for each removed one.
struct Echo {
    std::array<unsigned char, 3 * kTypedLineMax + 2> bytes{};
    std::size_t length = 0;
};

// Starts a new line; the buffer keeps what the last one left.
void BeginKeyboardLine(KeyboardLine& line);

// Applies one key; echo receives what to show. True when the key (Enter) ended the line.
bool EditKeyboardLine(KeyboardLine& line, const Key& key, Echo& echo);

// The characters of the line, without its end.
Text KeyboardLineText(const KeyboardLine& line);
