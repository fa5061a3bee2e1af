// The console of the run: which of the two consoles draws it, the keyboard and the
// screen as the tools use them, and which terminal is the screen.
#include "console/console.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "console/console_plain.h"
#include "console/console_term.h"
#include "in_process.h"
#include "linefile.h"
#include "system/signals.h"
#include "text/charset.h"

Console ConsoleIn;
Console ConsoleOut;

namespace {

struct Front {
    // The terminal is taken over (its modes set for the run) when the screen or the
    // keyboard is the controlling terminal and it can be drawn on.
    bool terminalTaken = false;
    // Drawn on the terminal, which standard output is; otherwise the plain transcript on
    // standard output.
    bool onTerminal = false;
    // The keyboard is the terminal when standard input is one; names come from standard
    // input whenever it is not, so that a script can pipe them in.
    bool keyboardOnTerminal = false;
    // The screen as a terminal, when it is one: the controlling terminal, or another
    // terminal on standard output, known by its device.
    bool screenIsTerminal = false;
    bool screenIsControlling = false;
    dev_t screenDevice = 0;
};

Front front;

// True when fd is the controlling terminal of this run's session.
bool IsControllingTerminal(int fd) {
    return isatty(fd) != 0 && tcgetsid(fd) == getsid(0);
}

// The line typed, and its line end, on the transcript.
void ShowTyped(const Text& line) {
    static constexpr unsigned char kLineEnd[] = {'\r', '\n'};
    PlainShow(line.bytes.data(), line.length);
    PlainShow(kLineEnd, sizeof kLineEnd);
}

}  // namespace

void ConsoleStart() {
    CharsetStart();
    // The screen is drawn on the terminal only when standard output is that terminal;
    // redirected, standard output gets the transcript, and the keyboard stays where it is.
    const bool outputOnTerminal = IsControllingTerminal(STDOUT_FILENO);
    const bool inputOnTerminal = isatty(STDIN_FILENO) != 0;
    front.terminalTaken = (outputOnTerminal || inputOnTerminal) && TermUsable() && TermStart();
    front.onTerminal = front.terminalTaken && outputOnTerminal;
    front.keyboardOnTerminal = front.terminalTaken && inputOnTerminal;
    struct stat st {};
    front.screenIsTerminal = front.onTerminal || isatty(STDOUT_FILENO) != 0;
    front.screenIsControlling = front.onTerminal || outputOnTerminal;
    if (front.screenIsTerminal && fstat(STDOUT_FILENO, &st) == 0) front.screenDevice = st.st_rdev;
    ConsoleIn.open = true;
    ConsoleOut.open = true;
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
    if (front.terminalTaken) {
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
    if (!front.terminalTaken) return;
    if (!front.onTerminal && TermColumn() != 1) {
        // The echo of the keys ends its row, so that the shell's prompt starts one.
        static constexpr unsigned char kLineEnd[] = {'\r', '\n'};
        TermShow(kLineEnd, sizeof kLineEnd);
    }
    TermFinish();
}

bool ConsoleScreenIs(int fd) {
    if (!front.screenIsTerminal || isatty(fd) == 0) return false;
    // Opened as /dev/tty or by its own name, the controlling terminal is the one whose
    // session is ours.
    if (front.screenIsControlling) return tcgetsid(fd) == getsid(0);
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_rdev == front.screenDevice;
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
    if (front.keyboardOnTerminal) {
        // The line editor echoes on the terminal; a transcript elsewhere gets the line,
        // and has the prompt before the keyboard is read.
        if (!front.onTerminal) PlainSettle();
        const Text line = TermReadLine();
        if (!front.onTerminal) ShowTyped(line);
        return line;
    }
    // The terminal's own echo of standard input stands on the screen only when the screen
    // is that terminal; otherwise the screen shows the line typed.
    const bool echoed = isatty(STDIN_FILENO) != 0 && ConsoleScreenIs(STDIN_FILENO);
    const Text line = PlainReadLine(echoed);
    if (!echoed) {
        static constexpr unsigned char kLineEnd[] = {'\r', '\n'};
        ConsoleShow(line.bytes.data(), line.length);
        ConsoleShow(kLineEnd, sizeof kLineEnd);
    }
    CheckBreak();
    return line;
}

bool KeyWaiting() {
    if (!front.keyboardOnTerminal) return PlainKeyWaiting();
    if (!front.onTerminal) PlainSettle();  // the transcript is out before the wait
    return TermKeyWaiting();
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
