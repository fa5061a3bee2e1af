// The console drawn on the controlling terminal.
//
// The layer keeps its own cursor, as the text screen did, and moves the terminal's cursor
// to it wherever the terminal would behave otherwise: a glyph in the last column moves
// the cursor to the next row at once (the terminal would wait in the last column), and a
// line feed keeps the column. Nothing switches to an alternate screen and nothing sets
// colours, so what a tool wrote stays on the terminal after it, in the terminal's own
// colours.
//
// For the whole run the terminal neither echoes nor edits the input and passes Ctrl-S,
// Ctrl-Z and Ctrl-\ as keys; only Ctrl-C stays a signal, the break key. Its modes are put
// back at every end without flushing the input, so keys typed ahead stay for the shell.
//
// What is drawn goes to the terminal at once when the console has been quiet for a
// display frame, and otherwise once a frame has passed, in one write: a message that the
// next one draws over entirely within the frame (an archive name on its row, switched on
// every line) is left out, so that the terminal keeps up with the run. The screen it
// leaves, and every message that stays visible for a frame, are as if all were drawn.
// The clock is read on the frame tick (the layer calls it as it works through files) and
// at a draw, never for a message: a message finds out from the last tick whether the
// console is quiet.
//
// The start position of the cursor is asked of the terminal (a cursor position report);
// keys typed while the answer is awaited are kept as typed. A terminal that does not
// answer in time leaves the cursor assumed in column 1, where a shell starts a command.
//
// The sequences are those of ANSI terminals. A terminal that cannot place the cursor
// (TERM unset or dumb, as in an editor's shell buffer, or a terminfo entry without
// cursor_address) is not drawn on: the console writes the plain transcript to it.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "console/console_term.h"

#include "console/keys.h"
#include "system/signals.h"
#include "system/writeall.h"
#include "text/charset.h"

namespace {

constexpr int kEscWaitMs = 100;      // a lone Esc: no further byte within this time
constexpr int kReportWaitMs = 500;   // the answer to the cursor position query
constexpr int kDefaultColumns = 80;  // a terminal that reports no size
constexpr int kDefaultRows = 25;
constexpr long long kFrameMs = 20;        // a display frame
constexpr std::size_t kHeldMost = 65536;  // held back at most, whatever the time
constexpr int kNoByte = -1;               // the wait for a byte timed out
constexpr int kHungUp = -2;               // the terminal is gone

// What was drawn since the last cursor move, while it is glyphs on the row of the move
// and nothing else, and the segment before it when that was the same at the same place.
struct Segment {
    std::size_t start = 0;  // where its move begins in pending
    std::size_t end = 0;
    int column = 0;
    int row = 0;
    int glyphs = 0;
    bool plain = false;
};

// The console on the terminal, for the run.
struct Terminal {
    int tty = -1;                   // the controlling terminal, open from TermStart
    termios saved{};                // its modes before the run, put back at every end
    bool takenOver = false;         // the run's modes are set
    int columns = kDefaultColumns;  // the window, taken at the start as the text mode's
    int rows = kDefaultRows;
    int column = 1;             // the layer's own cursor column, from 1
    KeyCharset charset;         // how typed bytes become code page 866
    KeyDecoder decoder;         // the key being received
    KeyboardLine keyboardLine;  // the line editor's buffer, kept from line to line
    Echo echo;                  // what one key shows, reused
    std::string out;            // a query to the terminal, reused
    std::string typedEarly;     // keys that came while the start-up waited for the terminal
    std::string pending;        // drawn, not yet written to the terminal
    long long lastDrawMs = 0;   // when pending was last written
    bool quiet = true;          // nothing drawn yet, or a frame without a draw has passed
    Segment segment;            // the glyphs since the last cursor move
    Segment overwritten;        // the segment before, when the current one may cover it
};

Terminal terminal;

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The console does not fail: a terminal that takes nothing more is no error.
void WriteToTerminal(const std::string& s) {
    (void)WriteAll(terminal.tty, s.data(), s.size());
}

// Waits up to waitMs (-1: for ever) for a byte of the terminal and takes it. A break
// that comes meanwhile is acted upon at once, as the key it stands for.
int ReadByte(int waitMs, bool wakeOnBreak) {
    const long long deadline = waitMs < 0 ? 0 : NowMs() + waitMs;
    for (;;) {
        if (wakeOnBreak) CheckBreak();
        int timeout = -1;
        if (waitMs >= 0) timeout = static_cast<int>(std::max(0LL, deadline - NowMs()));
        pollfd fds[2] = {{terminal.tty, POLLIN, 0}, {BreakWakeFd(), POLLIN, 0}};
        const nfds_t count = wakeOnBreak && BreakWakeFd() >= 0 ? 2 : 1;
        const int n = poll(fds, count, timeout);
        if (n < 0 && errno != EINTR) return kHungUp;
        if (n == 0) return kNoByte;
        if (n < 0 || fds[0].revents == 0) continue;
        // One byte at a time, so that nothing behind the key is taken from the shell.
        unsigned char b = 0;
        const ssize_t r = read(terminal.tty, &b, 1);
        if (r == 1) return b;
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return kHungUp;
    }
}

// The next byte of the keyboard: first those typed during the start-up.
int NextByte(int waitMs) {
    if (!terminal.typedEarly.empty()) {
        const auto b = static_cast<unsigned char>(terminal.typedEarly.front());
        terminal.typedEarly.erase(0, 1);
        return b;
    }
    return ReadByte(waitMs, true);
}

// Asks where the cursor stands, keeping every other key that arrives before the answer.
void LearnColumn() {
    terminal.out.assign("\x1b[6n");
    WriteToTerminal(terminal.out);
    KeyDecoder answer;
    std::size_t keyStart = 0;
    const long long deadline = NowMs() + kReportWaitMs;
    for (;;) {
        const long long left = deadline - NowMs();
        if (left <= 0) return;
        const int b = ReadByte(static_cast<int>(left), false);
        if (b < 0) return;
        if (!DecodeInKey(answer)) keyStart = terminal.typedEarly.size();
        terminal.typedEarly.push_back(static_cast<char>(b));
        const Key key = DecodeByte(answer, static_cast<unsigned char>(b), terminal.charset);
        if (key.kind == KeyKind::CursorReport) {
            terminal.typedEarly.resize(keyStart);
            terminal.column = std::clamp(key.column, 1, terminal.columns);
            return;
        }
        if (key.kind != KeyKind::None && DecodeInKey(answer))
            keyStart = terminal.typedEarly.size() - 1;
    }
}

void LineFeed() {
    // A bare LF would take the cursor to column 1 where the terminal adds a CR to it.
    if (terminal.column == 1) {
        terminal.pending.push_back('\n');
    } else {
        terminal.pending.append(
            "\x1b"
            "D");  // index: one row down, scrolling on the last row
    }
}

// The compiled terminfo entry of a terminal, from the directories that ncurses
// searches; empty when there is none.
std::string TerminfoEntry(const std::string& term) {
    std::vector<std::string> dirs;
    if (const char* t = std::getenv("TERMINFO"); t != nullptr && *t != '\0') dirs.emplace_back(t);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dirs.push_back(std::string(home) + "/.terminfo");
    }
    if (const char* list = std::getenv("TERMINFO_DIRS"); list != nullptr) {
        std::string all = list;
        for (std::size_t from = 0; from <= all.size();) {
            const std::size_t colon = std::min(all.find(':', from), all.size());
            if (colon > from) dirs.push_back(all.substr(from, colon - from));
            from = colon + 1;
        }
    }
    for (const char* d : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
        dirs.emplace_back(d);
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term[0]));
    for (const std::string& dir : dirs) {
        for (const std::string& sub : {std::string(1, term[0]), std::string(hex)}) {
            std::string path = dir;
            path.append("/").append(sub).append("/").append(term);
            std::ifstream in(path, std::ios::binary);
            if (!in) continue;
            return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        }
    }
    return {};
}

// True when a compiled terminfo entry (term(5)) has the string cursor_address.
bool HasCursorAddress(const std::string& entry) {
    constexpr int kLegacyMagic = 0432;
    constexpr int kWideMagic = 01036;  // numbers of 32 bits
    constexpr int kCursorAddress = 10;
    const auto word = [&](std::size_t at) {
        if (at + 1 >= entry.size()) return -1;
        const int v = static_cast<unsigned char>(entry[at]) |
                      (static_cast<unsigned char>(entry[at + 1]) << 8);
        return v >= 0x8000 ? v - 0x10000 : v;
    };
    const int magic = word(0);
    if (magic != kLegacyMagic && magic != kWideMagic) return true;  // unknown: assume ANSI
    const int names = word(2);
    const int bools = word(4);
    const int numbers = word(6);
    const int strings = word(8);
    if (names < 0 || bools < 0 || numbers < 0 || strings <= kCursorAddress) return false;
    std::size_t at = 12 + static_cast<std::size_t>(names + bools);
    at += at % 2;
    at += static_cast<std::size_t>(numbers) * (magic == kWideMagic ? 4 : 2);
    return word(at + 2 * kCursorAddress) >= 0;
}

// The controlling terminal, when the run has one and is in its foreground: a tool
// started in the background cannot take the terminal over.
bool OpenTerminal() {
    if (terminal.tty >= 0) return true;
    terminal.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.tty < 0) return false;
    if (tcgetpgrp(terminal.tty) == getpgrp()) return true;
    close(terminal.tty);
    terminal.tty = -1;
    return false;
}

void CloseTerminal() {
    if (terminal.tty >= 0) close(terminal.tty);
    terminal.tty = -1;
}

// Output that is not glyphs on the row of the last move: no segment to leave out.
void EndSegments() {
    terminal.segment.plain = false;
    terminal.overwritten.plain = false;
}

void Draw() {
    if (terminal.pending.empty()) return;
    WriteToTerminal(terminal.pending);
    terminal.pending.clear();
    terminal.lastDrawMs = NowMs();
    terminal.quiet = false;
    EndSegments();
}

// After a message: drawn at once on a quiet console, otherwise left for the frame tick.
void DrawAtFrame() {
    if (terminal.pending.empty()) return;
    if (terminal.quiet || terminal.pending.size() >= kHeldMost) Draw();
}

// The decimal digits of n (from 0) written backwards, ending before p; where they begin.
char* DigitsBefore(char* p, int n) {
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    return p;
}

// "ESC [ row ; column H", made here from its end: a switch of archives on every line
// moves the cursor as often.
void AppendCursorMove(std::string& out, int column, int row) {
    char sequence[32];
    char* const end = sequence + sizeof sequence;
    char* p = end;
    *--p = 'H';
    p = DigitsBefore(p, column);
    *--p = ';';
    p = DigitsBefore(p, row);
    *--p = '[';
    *--p = '\x1b';
    out.append(p, static_cast<std::size_t>(end - p));
}

// Glyphs of the current segment: once they have covered every cell of the segment before
// at the same place, that one need not be drawn.
void CountGlyphs(int count) {
    if (!terminal.segment.plain) return;
    terminal.segment.glyphs += count;
    if (terminal.overwritten.plain && terminal.segment.glyphs >= terminal.overwritten.glyphs) {
        const std::size_t length = terminal.overwritten.end - terminal.overwritten.start;
        terminal.pending.erase(terminal.overwritten.start, length);
        terminal.segment.start -= length;
        terminal.overwritten.plain = false;
    }
}

// count glyphs that fit on the cursor's row, as the character set's bytes given, or found
// now when none are.
void ShowGlyphsInRow(const unsigned char* bytes, std::size_t count, std::string_view glyphs) {
    if (glyphs.empty()) {
        AppendGlyphs(terminal.pending, bytes, count);
    } else {
        terminal.pending.append(glyphs);
    }
    CountGlyphs(static_cast<int>(count));
    terminal.column += static_cast<int>(count);
    if (terminal.column > terminal.columns) {
        EndSegments();  // the cursor goes on to the next row, which may scroll
        terminal.column = 1;
        terminal.pending.append("\r\n");
    }
}

std::size_t RoomInRow() {
    return static_cast<std::size_t>(terminal.columns) - static_cast<std::size_t>(terminal.column) +
           1;
}

}  // namespace

bool TermUsable() {
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
    // The terminal's description is read only for a terminal there is to draw on.
    if (!OpenTerminal()) return false;
    if (std::strchr(term, '/') != nullptr) return true;  // not a name to look up
    const std::string entry = TerminfoEntry(term);
    if (entry.empty() || HasCursorAddress(entry)) return true;
    CloseTerminal();
    return false;
}

bool TermStart() {
    if (!OpenTerminal() || tcgetattr(terminal.tty, &terminal.saved) != 0) {
        CloseTerminal();
        return false;
    }
    termios run = terminal.saved;
    run.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP);
    run.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    // Ctrl-C is the break key; the keys typed before it stay until the break is acted on.
    run.c_lflag |= ISIG | NOFLSH;
    run.c_cc[VINTR] = 0x03;
    run.c_cc[VQUIT] = _POSIX_VDISABLE;
    run.c_cc[VSUSP] = _POSIX_VDISABLE;
    run.c_cc[VMIN] = 1;
    run.c_cc[VTIME] = 0;
    terminal.takenOver = true;
    KeepTerminalModes(terminal.tty, terminal.saved);  // an end signal puts them back
    if (tcsetattr(terminal.tty, TCSANOW, &run) != 0) {
        ForgetTerminalModes();
        terminal.takenOver = false;
        CloseTerminal();
        return false;
    }

    winsize ws{};
    if (ioctl(terminal.tty, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 0) terminal.columns = ws.ws_col;
        if (ws.ws_row > 0) terminal.rows = ws.ws_row;
    }
    terminal.charset.utf8 = CharsetIsUtf8();
    for (int b = 0x80; b < 0x100; ++b) {
        terminal.charset.fromHigh[static_cast<std::size_t>(b - 0x80)] =
            Cp866FromLocaleByte(static_cast<unsigned char>(b));
    }
    LearnColumn();
    return true;
}

void TermShow(const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        switch (b) {
            case 0x07:
                EndSegments();
                terminal.pending.push_back('\a');
                break;
            case 0x08:
                EndSegments();
                if (terminal.column > 1) {
                    --terminal.column;
                    terminal.pending.push_back('\b');
                }
                break;
            case 0x0D:
                EndSegments();
                terminal.column = 1;
                terminal.pending.push_back('\r');
                break;
            case 0x0A:
                EndSegments();
                LineFeed();
                break;
            default: {
                // The glyphs up to the end of the row at once.
                const std::size_t run = std::min(GlyphRun(bytes + i, count - i), RoomInRow());
                ShowGlyphsInRow(bytes + i, run, {});
                i += run - 1;
            }
        }
    }
    terminal.segment.end = terminal.pending.size();
    DrawAtFrame();
}

void TermShowGlyphs(const unsigned char* bytes, std::size_t count, std::string_view glyphs) {
    if (count > RoomInRow()) {
        TermShow(bytes, count);  // it goes on on the next row
        return;
    }
    ShowGlyphsInRow(bytes, count, glyphs);
    terminal.segment.end = terminal.pending.size();
    DrawAtFrame();
}

// The frame tick: what has waited a frame is drawn, and a frame without anything to draw
// makes the console quiet.
void TermTick() {
    if (terminal.quiet) return;
    if (NowMs() - terminal.lastDrawMs < kFrameMs) return;
    if (terminal.pending.empty()) {
        terminal.quiet = true;
    } else {
        Draw();
    }
}

void TermSettle() {
    Draw();
}

void TermClear() {
    EndSegments();
    terminal.pending.append("\x1b[H\x1b[2J");
    terminal.column = 1;
    DrawAtFrame();
}

void TermMove(int toColumn, int toRow) {
    if (toColumn < 1 || toColumn > terminal.columns || toRow < 1 || toRow > terminal.rows) return;
    // The segment that ends here may be drawn over by the next at the same place.
    terminal.overwritten = terminal.segment;
    terminal.overwritten.plain = terminal.segment.plain && terminal.segment.column == toColumn &&
                                 terminal.segment.row == toRow && terminal.segment.glyphs > 0;
    terminal.segment = {terminal.pending.size(), terminal.pending.size(), toColumn, toRow, 0, true};
    AppendCursorMove(terminal.pending, toColumn, toRow);
    terminal.segment.end = terminal.pending.size();
    terminal.column = toColumn;
    DrawAtFrame();
}

int TermColumn() {
    return terminal.column;
}

Text TermReadLine() {
    Draw();  // the prompt, before the keyboard is read
    BeginKeyboardLine(terminal.keyboardLine);
    for (;;) {
        const int b = NextByte(DecodeInKey(terminal.decoder) ? kEscWaitMs : -1);
        Key key;
        if (b == kHungUp) {
            key.kind = KeyKind::Control;  // nothing more can be typed: the line ends
            key.byte = '\r';
        } else if (b == kNoByte) {
            key = DecodeTimeout(terminal.decoder);
        } else {
            key = DecodeByte(terminal.decoder, static_cast<unsigned char>(b), terminal.charset);
        }
        if (key.kind == KeyKind::None) continue;
        const bool done = EditKeyboardLine(terminal.keyboardLine, key, terminal.echo);
        TermShow(terminal.echo.bytes.data(), terminal.echo.length);
        Draw();  // the echo of a key at once
        CheckBreak();
        if (done) break;
    }
    return KeyboardLineText(terminal.keyboardLine);
}

bool TermKeyWaiting() {
    Draw();
    if (BreakPending()) return true;  // the break stands for a key, as Ctrl-Break queues one
    if (!terminal.typedEarly.empty() || DecodeInKey(terminal.decoder)) return true;
    pollfd fds[2] = {{terminal.tty, POLLIN, 0}, {BreakWakeFd(), POLLIN, 0}};
    const int n = poll(fds, BreakWakeFd() >= 0 ? 2 : 1, kKeyWaitMs);
    return BreakPending() || (n > 0 && fds[0].revents != 0);
}

void TermFlushInput() {
    tcflush(terminal.tty, TCIFLUSH);
    terminal.typedEarly.clear();
    terminal.decoder = KeyDecoder{};
}

void TermFinish() {
    if (!terminal.takenOver) return;
    Draw();
    // Keys typed at the start that no one read go back to the queue, for the shell.
    for (const char c : terminal.typedEarly) {
        if (ioctl(terminal.tty, TIOCSTI, &c) != 0) break;
    }
    terminal.typedEarly.clear();
    tcsetattr(terminal.tty, TCSANOW, &terminal.saved);
    ForgetTerminalModes();
    terminal.takenOver = false;
}
