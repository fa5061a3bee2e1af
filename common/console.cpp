// The console of the run: which of the two consoles draws it, the keyboard and the
// screen as the tools use them, and which terminal is the screen.
#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "charset.h"
#include "console_plain.h"
#include "console_term.h"
#include "in_process.h"
#include "linefile.h"
#include "signals.h"

Console ConsoleIn;
Console ConsoleOut;

namespace {

struct Front {
    bool onTerminal = false;  // drawn on the terminal; otherwise the plain transcript
    // Names come from standard input whenever it is not a terminal, so that a script can
    // pipe them in even where the screen is a terminal.
    bool keyboardOnTerminal = false;
    // The terminal the console is drawn on, plain or not: the controlling terminal, or
    // without one a terminal on standard output, known by its device.
    bool screenIsControlling = false;
    bool screenIsTerminal = false;
    dev_t screenDevice = 0;
};

Front front;

}  // namespace

void ConsoleStart() {
    CharsetStart();
    front.onTerminal = TermUsable() && TermStart();
    front.keyboardOnTerminal = front.onTerminal && isatty(STDIN_FILENO) != 0;
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    front.screenIsControlling = tty >= 0;
    if (tty < 0 && isatty(STDOUT_FILENO) != 0 && fstat(STDOUT_FILENO, &st) == 0) {
        front.screenIsTerminal = true;
        front.screenDevice = st.st_rdev;
    }
    ConsoleIn.open = true;
    ConsoleOut.open = true;
    // The screen is the controlling terminal even when standard output is redirected.
    if (front.onTerminal || tty < 0) {
        if (tty >= 0) close(tty);
        return;
    }
    PlainStart(tty);
}

void ConsoleShow(const unsigned char* bytes, std::size_t count) {
    if (front.onTerminal) {
        TermShow(bytes, count);
    } else {
        PlainShow(bytes, count);
    }
}

void ConsoleTick() {
    if (front.onTerminal) {
        TermTick();
    } else {
        PlainTick();
    }
}

void ConsoleSettle() {
    if (front.onTerminal) {
        TermSettle();
    } else {
        PlainSettle();
    }
}

void ConsoleShowGlyphs(const unsigned char* bytes, std::size_t count, std::string_view glyphs) {
    if (front.onTerminal) {
        TermShowGlyphs(bytes, count, glyphs);
    } else {
        PlainShowGlyphs(count, glyphs);
    }
}

int ConsoleColumn() {
    return front.onTerminal ? TermColumn() : PlainColumn();
}

void ConsoleFlushInput() {
    if (front.onTerminal) {
        TermFlushInput();
        return;
    }
    if (isatty(STDIN_FILENO) != 0) tcflush(STDIN_FILENO, TCIFLUSH);
}

void ConsoleEndLine() {
    if (!front.onTerminal) PlainEndLine();
}

void ConsoleFinish() {
    PlainFinish();
    if (front.onTerminal) TermFinish();
}

bool ConsoleScreenIs(int fd) {
    if (isatty(fd) == 0) return false;
    // /dev/tty stands for the controlling terminal; that is the one whose session is ours.
    if (front.screenIsControlling) return tcgetsid(fd) == getsid(0);
    struct stat st {};
    return front.screenIsTerminal && fstat(fd, &st) == 0 && st.st_rdev == front.screenDevice;
}

void ClearScreen() {
    if (front.onTerminal) TermClear();
}

void MoveCursor(int column, int row) {
    if (front.onTerminal) {
        TermMove(column, row);
    } else {
        PlainMove();
    }
}

Text ReadKeyboardLine() {
    if (front.keyboardOnTerminal) return TermReadLine();
    const Text line = PlainReadLine();
    // Without a terminal nothing echoes the typing; the transcript shows it instead.
    if (isatty(STDIN_FILENO) == 0) {
        static constexpr unsigned char kLineEnd[] = {'\r', '\n'};
        ConsoleShow(line.bytes.data(), line.length);
        ConsoleShow(kLineEnd, sizeof kLineEnd);
    }
    CheckBreak();
    return line;
}

bool KeyWaiting() {
    return front.keyboardOnTerminal ? TermKeyWaiting() : PlainKeyWaiting();
}

void WriteText(Console& c, const Text& text) {
    if (!c.open) return;
    ConsoleShow(text.bytes.data(), text.length);
    CheckBreak();
}

void WriteLine(Console& c, const Text& text) {
    if (!c.open) return;
    static constexpr unsigned char kLineEnd[] = {'\r', '\n'};
    ConsoleShow(text.bytes.data(), text.length);
    ConsoleShow(kLineEnd, sizeof kLineEnd);
    CheckBreak();
}

void WriteLineOf(Console& c, std::initializer_list<Text> pieces) {
    for (const Text& piece : pieces) WriteText(c, piece);
    WriteLine(c);
}

ConsoleText ForConsole(const Text& text) {
    ConsoleText shown{.text = text, .glyphs = {}};
    if (GlyphRun(text.bytes.data(), text.length) == text.length) {
        AppendGlyphs(shown.glyphs, text.bytes.data(), text.length);
    }
    return shown;
}

void WriteText(Console& c, const ConsoleText& text) {
    if (!c.open) return;
    if (text.glyphs.empty()) {
        ConsoleShow(text.text.bytes.data(), text.text.length);
    } else {
        ConsoleShowGlyphs(text.text.bytes.data(), text.text.length, text.glyphs);
    }
    CheckBreak();
}

void ReadLine(Console& c, Text& line) {
    line.length = 0;
    if (c.open) line = ReadKeyboardLine();
}

#ifdef CALLLOG_IN_PROCESS
void ResetConsoleForNextInput() {
    ConsoleIn = Console{};
    ConsoleOut = Console{};
    front = Front{};
    ResetPlainConsoleForNextInput();
}
#endif
