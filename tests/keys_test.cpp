// Key decoding and the line editor, fed with tables of bytes and keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keys.h"
#include "tool_run.h"

namespace {

std::string Describe(const Key& k) {
    switch (k.kind) {
        case KeyKind::None:
            return "";
        case KeyKind::Char:
            return Utf8Of(std::string(1, static_cast<char>(k.byte)));
        case KeyKind::Control: {
            static const char* const kHex = "0123456789ABCDEF";
            return std::string("^") + kHex[k.byte >> 4] + kHex[k.byte & 15];
        }
        case KeyKind::Escape:
            return "<Esc>";
        case KeyKind::Extended:
            return "<Ext>";
        case KeyKind::CursorReport:
            return "<R" + std::to_string(k.row) + "," + std::to_string(k.column) + ">";
    }
    return "<?>";
}

// The keys of byte chunks that arrive with a pause behind each one.
std::string Decode(const std::vector<std::string>& chunks, const KeyCharset& charset) {
    KeyDecoder d;
    std::string keys;
    for (const std::string& chunk : chunks) {
        for (const char c : chunk)
            keys += Describe(DecodeByte(d, static_cast<unsigned char>(c), charset));
        keys += Describe(DecodeTimeout(d));
        EXPECT_FALSE(DecodeInKey(d));
    }
    return keys;
}

TEST(KeyDecoding, BytesBecomeKeys) {
    const KeyCharset utf8;
    const struct {
        std::vector<std::string> chunks;
        std::string keys;
    } cases[] = {
        {.chunks = {"Hi! ~"}, .keys = "Hi! ~"},
        {.chunks = {"\x01\x04\x06\x08\x13\x7f\r\n\t\x1a"},
         .keys = "^01^04^06^08^13^7F^0D^0A^09^1A"},
        {.chunks = {"Привет, ёЁ №"}, .keys = "Привет, ёЁ №"},
        {.chunks = {"\u00a0░╬"}, .keys = "\u00a0░╬"},
        // Characters that the code page lacks, and malformed UTF-8.
        {.chunks = {"€😀"}, .keys = "??"},
        {.chunks = {"\x80"
                    "a"},
         .keys = "?a"},
        {.chunks = {"\xd0"
                    "A",
                    "\xd0"},
         .keys = "A"},
        // Cursor, editing and function keys, as xterm, the Linux console and others send
        // them, with and without modifiers.
        {.chunks = {"\x1b[A\x1b[B\x1b[C\x1b[D"}, .keys = "<Ext><Ext><Ext><Ext>"},
        {.chunks = {"\x1bOA\x1bOH\x1bOP\x1bO2P"}, .keys = "<Ext><Ext><Ext><Ext>"},
        {.chunks = {"\x1b[2~\x1b[3~\x1b[15~\x1b[24~\x1b[1;5A\x1b[3;2~"},
         .keys = "<Ext><Ext><Ext><Ext><Ext><Ext>"},
        {.chunks = {"a\x1b[[Ab\x1b[[E"}, .keys = "a<Ext>b<Ext>"},
        {.chunks = {"\x1b[" + std::string(300, '1') + ";" + std::string(300, '2') + "~z"},
         .keys = "<Ext>z"},
        {.chunks = {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20~"}, .keys = "<Ext>"},
        // Alt keys: Esc and one character.
        {.chunks = {"\x1bx\x1b\r\x1b\x7f\x1bж!"}, .keys = "<Ext><Ext><Ext><Ext>!"},
        // A lone Esc is told from a sequence by the pause behind it.
        {.chunks = {"\x1b"}, .keys = "<Esc>"},
        {.chunks = {"a\x1b", "[A"}, .keys = "a<Esc>[A"},
        {.chunks = {"\x1b\x1b"}, .keys = "<Esc><Esc>"},
        {.chunks = {"\x1b\x1b[A"}, .keys = "<Esc><Ext>"},
        // Sequences cut short: by a pause, by a new Esc, by a control byte.
        {.chunks = {"\x1b[1", "x"}, .keys = "<Ext>x"},
        {.chunks = {"\x1bO", "x"}, .keys = "<Ext>x"},
        {.chunks = {"\x1b[1\x1b[B"}, .keys = "<Ext><Ext>"},
        {.chunks = {"\x1b[1\r"}, .keys = "^0D"},
        // The terminal's answer to a cursor position query, and what only looks like one.
        {.chunks = {"\x1b[12;40R"}, .keys = "<R12,40>"},
        {.chunks = {"\x1b[1;1R\x1b[25;80R"}, .keys = "<R1,1><R25,80>"},
        {.chunks = {"\x1b[?12;40R\x1b[5R\x1b[1;2;3R\x1b[1;2 R"}, .keys = "<Ext><Ext><Ext><Ext>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decode(c.chunks, utf8), c.keys) << testing::PrintToString(c.chunks);
    }
}

TEST(KeyDecoding, SingleByteCharacterSets) {
    KeyCharset koi8;
    koi8.utf8 = false;
    koi8.fromHigh.fill('?');
    koi8.fromHigh[0xC1 - 0x80] = 0xA0;  // KOI8-R а
    koi8.fromHigh[0xF1 - 0x80] = 0x9F;  // KOI8-R Я
    EXPECT_EQ(Decode({"\xc1\xf1z\x80"}, koi8), "аЯz?");
    EXPECT_EQ(Decode({"\x1b\xc1"
                      "a"},
                     koi8),
              "<Ext>a");
}

TEST(KeyDecoding, AKeyInProgressIsReported) {
    const KeyCharset utf8;
    KeyDecoder d;
    EXPECT_FALSE(DecodeInKey(d));
    for (const char c : std::string("\x1b[1;")) {
        DecodeByte(d, static_cast<unsigned char>(c), utf8);
        EXPECT_TRUE(DecodeInKey(d));
    }
    EXPECT_EQ(DecodeByte(d, 'B', utf8).kind, KeyKind::Extended);
    EXPECT_FALSE(DecodeInKey(d));
    DecodeByte(d, 0xD0, utf8);
    EXPECT_TRUE(DecodeInKey(d));
}

// --- The line editor -------------------------------------------------------------

Key CharKey(unsigned char b) {
    Key k;
    k.kind = KeyKind::Char;
    k.byte = b;
    return k;
}

Key Ctl(unsigned char b) {
    Key k;
    k.kind = KeyKind::Control;
    k.byte = b;
    return k;
}

Key Of(KeyKind kind) {
    Key k;
    k.kind = kind;
    return k;
}

using Keys = std::vector<Key>;

Keys Chars(const std::string& utf8) {
    Keys keys;
    for (const char c : Cp(utf8)) keys.push_back(CharKey(static_cast<unsigned char>(c)));
    return keys;
}

Keys operator+(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Keys operator+(Keys a, const Key& b) {
    a.push_back(b);
    return a;
}

const Key kBackspace = Ctl(0x08);
const Key kEnter = Ctl(0x0D);
const Key kEsc = Of(KeyKind::Escape);
const Key kCtrlD = Ctl(0x04);
const Key kCtrlF = Ctl(0x06);

std::string Rubout(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\b \b";
    return s;
}

struct Edited {
    std::string text;  // UTF-8
    std::string echo;  // UTF-8, control bytes as themselves
    bool ended = false;
};

// Edits the lines one after the other; gives the last one.
Edited EditLines(const std::vector<Keys>& lines) {
    KeyboardLine line;
    Edited result;
    for (const Keys& keys : lines) {
        BeginKeyboardLine(line);
        result = Edited{};
        Echo echo;
        for (const Key& key : keys) {
            EXPECT_FALSE(result.ended) << "a key after the line's end";
            result.ended = EditKeyboardLine(line, key, echo);
            result.echo +=
                Utf8Of(std::string(reinterpret_cast<const char*>(echo.bytes.data()), echo.length));
        }
        const Text text = KeyboardLineText(line);
        result.text = Utf8Of(std::string(View(text)));
    }
    return result;
}

TEST(LineEditor, KeysEditTheLineAndEchoIt) {
    const std::string k126(126, 'k');
    const struct {
        Keys keys;
        std::string text;
        std::string echo;
    } cases[] = {
        {.keys = Chars("Data.tel") + kEnter, .text = "Data.tel", .echo = "Data.tel\r\n"},
        {.keys = Keys{kEnter}, .text = "", .echo = "\r\n"},
        {.keys = Chars("Отчёт №5") + kEnter, .text = "Отчёт №5", .echo = "Отчёт №5\r\n"},
        {.keys = Chars("abc") + kBackspace + Chars("d") + kEnter,
         .text = "abd",
         .echo = "abc\b \bd\r\n"},
        {.keys = Chars("abc") + Ctl(0x13) + Ctl(0x7F) + kEnter,
         .text = "a",
         .echo = "abc" + Rubout(2) + "\r\n"},
        {.keys = Keys{kBackspace, Ctl(0x7F)} + Chars("x") + kEnter, .text = "x", .echo = "x\r\n"},
        {.keys = Chars("abc") + kEsc + Chars("d") + kEnter,
         .text = "d",
         .echo = "abc" + Rubout(3) + "d\r\n"},
        {.keys = Chars("ab") + Ctl(0x01) + kEsc + kEnter,
         .text = "",
         .echo = "ab" + Rubout(2) + "\r\n"},
        {.keys = Chars(std::string(130, 'k')) + kEnter, .text = k126, .echo = k126 + "\r\n"},
        {.keys = Chars(k126) + kBackspace + Chars("xy") + kEnter,
         .text = std::string(125, 'k') + "x",
         .echo = k126 + Rubout(1) + "x\r\n"},
        // Keys without effect: Ctrl-Z, other control characters, extended keys, and a
        // template that is empty on the first line.
        {.keys = Chars("a") + Ctl(0x1A) + Ctl(0x09) + Ctl(0x0A) + Ctl(0x03) + Ctl(0x1B) +
                 Of(KeyKind::Extended) + Of(KeyKind::CursorReport) + Of(KeyKind::None) + kCtrlD +
                 kCtrlF + Chars("b") + kEnter,
         .text = "ab",
         .echo = "ab\r\n"},
    };
    for (const auto& c : cases) {
        const Edited e = EditLines({c.keys});
        EXPECT_EQ(e.text, c.text) << c.echo;
        EXPECT_EQ(e.echo, c.echo);
        EXPECT_TRUE(e.ended) << c.echo;
    }
}

TEST(LineEditor, TheTemplateIsWhatThisLineAndTheLineBeforeLeft) {
    const std::string k126(126, 'k');
    const struct {
        std::vector<Keys> lines;
        std::string text;
        std::string echo;  // of the last line
    } cases[] = {
        {.lines = {Chars("first") + kEnter, Keys{kCtrlF, kEnter}},
         .text = "first",
         .echo = "first\r\n"},
        {.lines = {Chars("first") + kEnter, Keys{kCtrlD, kCtrlD, kEnter}},
         .text = "fi",
         .echo = "fi\r\n"},
        // A typed character takes the place of the template's character.
        {.lines = {Chars("first") + kEnter, Chars("X") + kCtrlF + kEnter},
         .text = "Xirst",
         .echo = "Xirst\r\n"},
        {.lines = {Chars("first") + kEnter, Keys{kCtrlD, kCtrlD} + Chars("X") + kCtrlF + kEnter},
         .text = "fiXst",
         .echo = "fiXst\r\n"},
        {.lines = {Chars("first") + kEnter, Chars("first and more") + kCtrlF + kEnter},
         .text = "first and more",
         .echo = "first and more\r\n"},
        // Removed characters of this line come back first.
        {.lines = {Chars("abc") + kBackspace + kBackspace + kCtrlD + kEnter},
         .text = "ab",
         .echo = "abc" + Rubout(2) + "b\r\n"},
        {.lines = {Chars("abc") + kEsc + kCtrlF + kEnter},
         .text = "abc",
         .echo = "abc" + Rubout(3) + "abc\r\n"},
        {.lines = {Chars("abcdef") + kEnter,
                   Chars("abcdefgh") + kEsc + Chars("AB") + kCtrlF + kEnter},
         .text = "ABcdefgh",
         .echo = "abcdefgh" + Rubout(8) + "ABcdefgh\r\n"},
        // The template ends at the line end that the line before left in the buffer, and
        // reaches only as far as the line before reached, not to what older lines left.
        {.lines = {Chars("abcde") + kBackspace + kBackspace + kEnter, Keys{kCtrlF, kEnter}},
         .text = "abc",
         .echo = "abc\r\n"},
        {.lines = {Chars("abcdef") + kEnter, Chars("x") + kEnter, Keys{kCtrlF, kEnter}},
         .text = "x",
         .echo = "x\r\n"},
        {.lines = {Chars("abcdef") + kEnter,
                   Chars("xyz") + kBackspace + kBackspace + kBackspace + kEnter,
                   Keys{kCtrlF, kEnter}},
         .text = "",
         .echo = "\r\n"},
        {.lines = {Chars("abc") + kEnter, Keys{kEnter}, Keys{kCtrlF, kEnter}},
         .text = "",
         .echo = "\r\n"},
        // A full line takes nothing more from the template.
        {.lines = {Chars(k126) + kEnter, Chars("x") + kCtrlF + kEnter},
         .text = "x" + std::string(125, 'k'),
         .echo = "x" + std::string(125, 'k') + "\r\n"},
        {.lines = {Chars(k126) + kEnter, Chars(k126) + kCtrlD + kEnter},
         .text = k126,
         .echo = k126 + "\r\n"},
    };
    for (const auto& c : cases) {
        const Edited e = EditLines(c.lines);
        EXPECT_EQ(e.text, c.text) << c.echo;
        EXPECT_EQ(e.echo, c.echo);
    }
}

}  // namespace
