/*
 * Turns the bytes a terminal sends into keys, and keys into an edited line with the echo to show
 * for it. DecodeByte picks a handler by the decoder's state; each handler either stores progress
 * in the KeyDecoder and gives None, or completes a key. DecodeTimeout settles what silence leaves
 * unfinished. Completed keys go to EditKeyboardLine, which works in a KeyboardLine whose old bytes
 * outlive BeginKeyboardLine and serve as the template for the next line.
 */
#include "console/keys.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBS = 0x08;
constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kLF = 0x0A;
constexpr unsigned char kDel = 0x7F;
constexpr int kParamCap = 9999;  // keeps a runaway parameter from overflowing

Key MakeKey(KeyKind kind, unsigned char b = 0) {
    Key k;
    k.kind = kind;
    k.byte = b;
    return k;
}

// A character that the code page lacks is typed as '?', as the plain console reads it.
Key FromUnicode(char32_t c) {
    const unsigned char b = Cp866FromUnicodeOr0(c);
    return MakeKey(KeyKind::Char, b >= 0x20 ? b : static_cast<unsigned char>('?'));
}

// The continuation bytes that a UTF-8 lead byte announces, 0 for no lead byte.
int Utf8Tail(unsigned char b, char32_t& code) {
    // D0h announces one continuation byte and leaves 10h in code; the continuation bytes shift in
    // six bits each.
    if ((b & 0xE0) == 0xC0) {
        code = b & 0x1F;
        return 1;
    }
    if ((b & 0xF0) == 0xE0) {
        code = b & 0x0F;
        return 2;
    }
    if ((b & 0xF8) == 0xF0) {
        code = b & 0x07;
        return 3;
    }
    return 0;
}

Key Ground(KeyDecoder& d, unsigned char b, const KeyCharset& charset) {
    // Interrupted comes here from the middle of a sequence, so the old state must go before the
    // byte is judged.
    d.state = DecodeState::Ground;
    if (b == kEsc) {
        d.state = DecodeState::Escape;
        return {};
    }
    if (b < 0x20 || b == kDel) return MakeKey(KeyKind::Control, b);
    if (b < 0x80) return MakeKey(KeyKind::Char, b);
    if (!charset.utf8) return MakeKey(KeyKind::Char, charset.fromHigh[b - 0x80]);
    d.utf8Left = Utf8Tail(b, d.code);
    if (d.utf8Left == 0) return MakeKey(KeyKind::Char, '?');  // a stray byte
    d.state = DecodeState::Utf8;
    return {};
}

// A byte that cannot continue the current sequence: the sequence is given up and the
// byte starts afresh. An Esc or a control byte inside a sequence ends it that way.
Key Interrupted(KeyDecoder& d, unsigned char b, const KeyCharset& charset, bool wasSequence) {
    // One byte can give only one key: the cut sequence is reported now and this Esc stays pending.
    // With any other byte the cut sequence vanishes and only the byte's own key is given.
    if (b == kEsc && wasSequence) {
        d.state = DecodeState::Escape;
        return MakeKey(KeyKind::Extended);
    }
    return Ground(d, b, charset);
}

// Clears what the previous sequence left, or its parameters would be counted into this one.
void StartCsi(KeyDecoder& d) {
    d.state = DecodeState::Csi;
    d.plainCsi = true;
    d.paramCount = 0;
    d.param = {};
}

Key AfterEscape(KeyDecoder& d, unsigned char b, const KeyCharset& charset) {
    // The state stays Escape for the second Esc, so Esc Esc [ A gives Escape and then one
    // Extended.
    if (b == kEsc) return MakeKey(KeyKind::Escape);  // the first Esc was alone
    if (b == '[') {
        StartCsi(d);
        return {};
    }
    if (b == 'O') {
        d.state = DecodeState::Ss3;
        return {};
    }
    // The whole character behind Esc has to be swallowed; otherwise its continuation bytes would
    // reach Ground and be typed as '?'.
    if (b >= 0x80 && charset.utf8) {
        d.utf8Left = Utf8Tail(b, d.code);
        if (d.utf8Left > 0) {
            d.state = DecodeState::AltUtf8;
            return {};
        }
    }
    // Esc and any other byte is an Alt key.
    d.state = DecodeState::Ground;
    return MakeKey(KeyKind::Extended);
}

Key InCsi(KeyDecoder& d, unsigned char b, const KeyCharset& charset) {
    if (b == '[' && d.paramCount == 0 && d.plainCsi) {
        d.state = DecodeState::CsiLinux;
        return {};
    }
    if (b >= '0' && b <= '9') {
        // For Esc [ 12;40R the first digit opens parameter 1, the semicolon opens parameter 2, and
        // R reports row 12, column 40.
        if (d.paramCount == 0) d.paramCount = 1;
        // Only two parameters are stored; digits of later ones are consumed without touching the
        // array.
        if (d.paramCount <= 2) {
            int& p = d.param[static_cast<std::size_t>(d.paramCount - 1)];
            p = std::min(kParamCap, p * 10 + (b - '0'));
        }
        return {};
    }
    if (b == ';' || b == ':') {
        // A separator with nothing before it still ends an empty first parameter, so the count
        // goes from 0 to 2 and that parameter reads 0.
        d.paramCount = std::min(kParamCap, std::max(d.paramCount, 1) + 1);
        return {};
    }
    if (b >= 0x20 && b <= 0x3F) {  // private markers and intermediate bytes
        d.plainCsi = false;
        return {};
    }
    if (b >= 0x40 && b <= 0x7E) {
        d.state = DecodeState::Ground;
        // The exact count and plainCsi keep a sequence such as Esc [ ? 1;2R from passing for a
        // cursor report.
        if (b == 'R' && d.plainCsi && d.paramCount == 2) {
            Key k = MakeKey(KeyKind::CursorReport);
            k.row = d.param[0];
            k.column = d.param[1];
            return k;
        }
        return MakeKey(KeyKind::Extended);
    }
    return Interrupted(d, b, charset, true);
}

Key InUtf8(KeyDecoder& d, unsigned char b, const KeyCharset& charset, bool alt) {
    if ((b & 0xC0) != 0x80) return Interrupted(d, b, charset, alt);
    // D0h 90h gives 10h shifted left by six, plus 10h: 410h.
    d.code = (d.code << 6) | (b & 0x3F);
    if (--d.utf8Left > 0) return {};
    d.state = DecodeState::Ground;
    return alt ? MakeKey(KeyKind::Extended) : FromUnicode(d.code);
}

}  // namespace

Key DecodeByte(KeyDecoder& d, unsigned char b, const KeyCharset& charset) {
    switch (d.state) {
        case DecodeState::Ground:
            return Ground(d, b, charset);
        case DecodeState::Escape:
            return AfterEscape(d, b, charset);
        case DecodeState::Csi:
            return InCsi(d, b, charset);
        case DecodeState::CsiLinux:
            if (b >= 0x20 && b < kDel) {
                d.state = DecodeState::Ground;
                return MakeKey(KeyKind::Extended);
            }
            return Interrupted(d, b, charset, true);
        case DecodeState::Ss3:
            if (b >= 0x20 && b <= 0x3F) return {};  // modifier parameters
            if (b >= 0x40 && b <= 0x7E) {
                d.state = DecodeState::Ground;
                return MakeKey(KeyKind::Extended);
            }
            return Interrupted(d, b, charset, true);
        case DecodeState::Utf8:
            return InUtf8(d, b, charset, false);
        case DecodeState::AltUtf8:
            return InUtf8(d, b, charset, true);
    }
    return {};
}

Key DecodeTimeout(KeyDecoder& d) {
    const DecodeState was = d.state;
    d.state = DecodeState::Ground;
    switch (was) {
        case DecodeState::Ground:
        case DecodeState::Utf8:
            return {};
        case DecodeState::Escape:
            return MakeKey(KeyKind::Escape);
        default:
            return MakeKey(KeyKind::Extended);
    }
}

bool DecodeInKey(const KeyDecoder& d) {
    return d.state != DecodeState::Ground;
}

// --- The line editor -------------------------------------------------------------

namespace {

void Put(Echo& echo, unsigned char b) {
    // The array holds the worst case, Esc on a full line: 126 characters at three bytes each make
    // 378 of its 380.
    if (echo.length < echo.bytes.size()) echo.bytes[echo.length++] = b;
}

void Append(KeyboardLine& line, unsigned char c, Echo& echo) {
    // A character beyond the limit is dropped without an echo, which keeps the last two buffer
    // bytes free for CR LF.
    if (line.length >= kTypedLineMax) return;
    line.buffer[static_cast<std::size_t>(line.length++)] = c;
    // Never lowered by a removal, so characters just erased can be fetched back from the template.
    line.reach = std::max(line.reach, line.length);
    Put(echo, c);
}

// The next character of the template, when there is one.
bool NextTemplateChar(const KeyboardLine& line, unsigned char& c) {
    const int end = std::max(line.reach, line.previousReach);
    if (line.length >= end || line.length >= kTypedLineMax) return false;
    c = line.buffer[static_cast<std::size_t>(line.length)];
    // Stops at the CR of an earlier, shorter line. If ABC was cut back to A and entered, the
    // buffer holds A CR LF and the next line's template yields only A.
    return c >= 0x20;
}

void RemoveLast(KeyboardLine& line, Echo& echo) {
    if (line.length == 0) return;
    // The byte itself stays in the buffer; only the length shrinks.
    --line.length;
    Put(echo, kBS);
    Put(echo, ' ');
    Put(echo, kBS);
}

}  // namespace

void BeginKeyboardLine(KeyboardLine& line) {
    // Must come before reach is cleared. The template therefore looks back one line only.
    line.previousReach = line.reach;
    line.reach = 0;
    line.length = 0;
}

bool EditKeyboardLine(KeyboardLine& line, const Key& key, Echo& echo) {
    echo.length = 0;
    unsigned char c = 0;
    switch (key.kind) {
        case KeyKind::Char:
            if (key.byte >= 0x20) Append(line, key.byte, echo);
            return false;
        case KeyKind::Escape:
            while (line.length > 0) RemoveLast(line, echo);
            return false;
        case KeyKind::Control:
            break;
        default:
            return false;
    }
    switch (key.byte) {
        case kBS:
        case 0x13:  // Ctrl-S
        case kDel:  // what the Backspace key of most terminals sends
            RemoveLast(line, echo);
            break;
        case 0x01:  // Ctrl-A
            while (line.length > 0) RemoveLast(line, echo);
            break;
        case 0x04:  // Ctrl-D
            if (NextTemplateChar(line, c)) Append(line, c, echo);
            break;
        case 0x06:  // Ctrl-F
            while (NextTemplateChar(line, c)) Append(line, c, echo);
            break;
        case kCR: {
            // At most 126, so CR and LF land at 126 and 127, the last places in the buffer. The
            // length does not count them.
            const auto at = static_cast<std::size_t>(line.length);
            line.buffer[at] = kCR;
            line.buffer[at + 1] = kLF;
            Put(echo, kCR);
            Put(echo, kLF);
            return true;
        }
        default:
            break;  // Ctrl-Z and every other control character
    }
    return false;
}

// To be called before the next BeginKeyboardLine, which sets the length to 0.
Text KeyboardLineText(const KeyboardLine& line) {
    return MakeText(std::string_view(reinterpret_cast<const char*>(line.buffer.data()),
                                     static_cast<std::size_t>(line.length)));
}
