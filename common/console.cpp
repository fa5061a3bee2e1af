// The console of the run: the terminal when the process has one it can take over, and
// otherwise the plain console, the transcript that the tools write when there is no
// terminal to draw on (scripts, pipes, tests), with the keyboard as lines of standard
// input.
//
// The transcript holds no control sequences. ClearScreen writes nothing, and
// MoveCursor ends the current line when the cursor is not at column 1, so that every
// message stands on a line of its own, in the order the screen would show them. A line
// goes out when it ends, unless the last write came after the layer last worked on a
// file: then it waits for that, so that the messages of a burst (an archive switch on
// every line of a log) go out together, at points that are the same on every run.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "console.h"
#include "in_process.h"
#include "linefile.h"

namespace {

constexpr int kKeyboardLineMax = 126;
constexpr int kKeyWaitMs = 100;
constexpr std::size_t kHeldMost = 16384;  // held back at most

bool onTerminal = false;
// Names come from standard input whenever it is not a terminal, so that a script can
// pipe them in even where the screen is a terminal.
bool keyboardOnTerminal = false;
int outFd = STDOUT_FILENO;
int column = 1;
// The terminal the console is drawn on, plain or not: the controlling terminal, or
// without one a terminal on standard output, known by its device.
bool screenIsControlling = false;
bool screenIsTerminal = false;
dev_t screenDevice = 0;
// The transcript's text not yet written, and whether the layer has worked on a file
// since the last write. Everything goes out when the tool reads the keyboard, waits or
// ends.
std::string shown;
bool workedSinceWrite = true;

void FlushShown();

void WriteOut(const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(outFd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the console does not fail: a lost transcript is no error
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The first count bytes of the transcript's text go out.
void WriteShown(std::size_t count) {
    WriteOut(shown.data(), count);
    shown.erase(0, count);
    workedSinceWrite = false;
}

void FlushShown() {
    if (!shown.empty()) WriteShown(shown.size());
}

// At the end of a line: written, unless it belongs to a burst.
void FlushShownLine() {
    if (workedSinceWrite || shown.size() >= kHeldMost) FlushShown();
}

// Typed bytes in the locale's character set as code page 866 characters; control
// characters are left out, as the line editor ignores them.
Text DecodeTyped(const std::string& raw) {
    Text line;
    const char* p = raw.c_str();
    const char* end = p + raw.size();
    while (p < end && line.length < kKeyboardLineMax) {
        unsigned char b = 0;
        if (CharsetIsUtf8()) {
            char32_t c = 0;
            p = DecodeUtf8(p, c);
            b = Cp866FromUnicodeOr0(c);
            if (b == 0 && c != 0) b = '?';
        } else {
            b = Cp866FromLocaleByte(static_cast<unsigned char>(*p++));
        }
        if (b >= 0x20) line.bytes[line.length++] = b;
    }
    return line;
}

}  // namespace

void ConsoleStart() {
    CharsetStart();
    onTerminal = TermUsable() && TermStart();
    keyboardOnTerminal = onTerminal && isatty(STDIN_FILENO) != 0;
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    screenIsControlling = tty >= 0;
    if (tty < 0 && isatty(STDOUT_FILENO) != 0 && fstat(STDOUT_FILENO, &st) == 0) {
        screenIsTerminal = true;
        screenDevice = st.st_rdev;
    }
    // The screen is the controlling terminal even when standard output is redirected.
    if (onTerminal || tty < 0) {
        if (tty >= 0) close(tty);
        return;
    }
    outFd = tty;
}

void ConsoleEndLine() {
    if (onTerminal || column == 1) return;
    shown.push_back('\n');
    FlushShown();
    column = 1;
}

bool ConsoleScreenIs(int fd) {
    if (isatty(fd) == 0) return false;
    // /dev/tty stands for the controlling terminal; that is the one whose session is ours.
    if (screenIsControlling) return tcgetsid(fd) == getsid(0);
    struct stat st {};
    return screenIsTerminal && fstat(fd, &st) == 0 && st.st_rdev == screenDevice;
}

void ConsoleShow(const unsigned char* bytes, std::size_t count) {
    if (onTerminal) {
        TermShow(bytes, count);
        return;
    }
    bool lineEnded = false;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        switch (b) {
            case '\n':
                shown.push_back('\n');
                column = 1;
                lineEnded = true;
                break;
            case '\r':
                column = 1;
                break;
            case 0x07:
                break;
            case 0x08:
                if (column > 1) --column;
                break;
            default: {
                // A run of glyphs at once: the messages are mostly that.
                const std::size_t run = GlyphRun(bytes + i, count - i);
                AppendGlyphs(shown, bytes + i, run);
                column += static_cast<int>(run);
                i += run - 1;
            }
        }
    }
    if (lineEnded) FlushShownLine();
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

void ConsoleTick() {
    if (onTerminal) {
        TermTick();
        return;
    }
    // Whole lines only: a line that has not ended waits for its end, as it always has.
    const std::size_t whole = shown.rfind('\n');
    if (whole != std::string::npos) WriteShown(whole + 1);
    workedSinceWrite = true;
}

void ConsoleSettle() {
    if (onTerminal) {
        TermSettle();
        return;
    }
    FlushShown();
}

void ConsoleClear() {
    if (onTerminal) TermClear();
}

void ConsoleMove(int toColumn, int toRow) {
    if (onTerminal) {
        TermMove(toColumn, toRow);
        return;
    }
    if (column != 1) {
        shown.push_back('\n');
        FlushShownLine();
        column = 1;
    }
}

int ConsoleColumn() {
    return onTerminal ? TermColumn() : column;
}

Text ConsoleReadLine() {
    if (keyboardOnTerminal) return TermReadLine();
    FlushShown();  // the prompt is on the screen before the keyboard is read
    static std::string raw;
    raw.clear();
    for (;;) {
        CheckBreak();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {BreakWakeFd(), POLLIN, 0}};
        if (poll(fds, BreakWakeFd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
        if (BreakPending()) ActOnBreak();
        if (fds[0].revents == 0) continue;
        // One byte at a time, so that what follows the line stays for the next reader.
        char b = 0;
        const ssize_t n = read(STDIN_FILENO, &b, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || b == '\n') break;
        if (raw.size() < 4 * kKeyboardLineMax + 8) raw.push_back(b);
    }
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const Text line = DecodeTyped(raw);
    static constexpr unsigned char kLineEnd[] = {'\r', '\n'};
    // Without a terminal nothing echoes the typing; the transcript shows it instead.
    if (isatty(STDIN_FILENO) == 0) {
        ConsoleShow(line.bytes.data(), line.length);
        ConsoleShow(kLineEnd, sizeof kLineEnd);
    } else {
        column = 1;
    }
    CheckBreak();
    return line;
}

bool ConsoleKeyWaiting() {
    if (keyboardOnTerminal) return TermKeyWaiting();
    FlushShown();
    if (BreakPending()) return true;  // the break stands for a key, as Ctrl-Break queues one
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {BreakWakeFd(), POLLIN, 0}};
    const int n = poll(fds, BreakWakeFd() >= 0 ? 2 : 1, kKeyWaitMs);
    return BreakPending() || (n > 0 && fds[0].revents != 0);
}

void ConsoleFlushInput() {
    if (onTerminal) {
        TermFlushInput();
        return;
    }
    if (isatty(STDIN_FILENO) != 0) tcflush(STDIN_FILENO, TCIFLUSH);
}

void ConsoleFinish() {
    FlushShown();
    if (onTerminal) TermFinish();
}

#ifdef CALLLOG_IN_PROCESS
void ResetConsoleForNextInput() {
    if (outFd != STDOUT_FILENO) close(outFd);
    outFd = STDOUT_FILENO;
    onTerminal = false;
    keyboardOnTerminal = false;
    column = 1;
    shown.clear();
}
#endif
