// Runs a program of the project on a pseudo-terminal, as an operator runs it in a
// terminal window, and shows what it draws on a terminal emulator (libvterm), so that a
// test reads the screen rows the operator would see and types at the keyboard.
//
//     Scratch scratch;
//     scratch.Write("Data.tel", ...);
//     Screen screen("filejoin", scratch);          // 80 x 25, LANG=ru_RU.UTF-8, TERM=xterm
//     ASSERT_TRUE(screen.WaitForText("первого файла:"));  // some row holds the text
//     screen.Type("Data.tel\r");                   // keys as the terminal sends them
//     screen.Ctrl('f');                            // Ctrl-F
//     screen.Press(VTERM_KEY_ENTER);               // a key as the emulator sends it
//     const ScreenEnd end = screen.Finish();       // waits for the end of the run
//     EXPECT_EQ(end.exitCode, 0);
//     EXPECT_TRUE(end.modesRestored);
//     EXPECT_EQ(screen.Row(4), "Введите имя второго файла: Data.tel");
//
// Rows are read without their trailing blanks, so a prompt that ends in a blank reads
// without it until something is typed behind it.
//
// Waits poll the terminal until a predicate on the screen holds or a deadline passes;
// no test needs a fixed sleep. The program runs in the scratch directory, in a session
// of its own with the pseudo-terminal as its controlling terminal and as its standard
// input, output and error.
#pragma once

#include <termios.h>
#include <vterm.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tool_run.h"

struct ScreenOptions {
    std::vector<std::string> args;
    std::string date;              // "2024-05-20": the program's clock shows that day
    std::vector<std::string> env;  // more NAME=value entries, or ones that replace
    int columns = 80;
    int rows = 25;
    std::string prompt;          // UTF-8 text shown before the program starts, as a shell's
    std::string typedAhead;      // keys typed before the program starts
    bool outputToFile = false;   // standard output to a file (ScreenEnd::out), not the screen
    bool inputFromFile = false;  // standard input from a file holding pipedInput
    std::string pipedInput;
    int timeoutSeconds = 20;  // for Finish
};

// How the run ended, and the terminal after it.
struct ScreenEnd {
    int exitCode = -1;  // the exit code, or 128 + the signal that ended it
    bool timedOut = false;
    termios before{};            // the terminal's modes before the start
    termios after{};             // and after the end
    bool modesRestored = false;  // after equals before: flags and control characters
    std::string leftInput;       // bytes still queued for the next reader (the shell)
    std::string out;             // standard output, with outputToFile
};

struct Screen {
    Screen(const std::string& program, const Scratch& scratch, const ScreenOptions& options = {});
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Keys: bytes as the terminal sends them (UTF-8 text, "\r" for Enter, any control
    // byte or escape sequence); a key as the emulator encodes it (VTERM_KEY_UP,
    // VTERM_KEY_FUNCTION(5), VTERM_KEY_BACKSPACE sends 7Fh, ...); a letter with Ctrl.
    void Type(std::string_view bytes);
    void Press(VTermKey key, VTermModifier modifiers = VTERM_MOD_NONE);
    void Ctrl(char letter);

    // The screen as far as the program's output has been read: a row from 1, as UTF-8
    // without trailing blanks; all rows; the cursor as column and row from 1.
    std::string Row(int row) const;
    std::vector<std::string> Rows() const;
    int CursorColumn() const;
    int CursorRow() const;
    // The rows that scrolled off the top, oldest first, the beeps so far, and the bytes
    // the program has written to the terminal so far.
    std::vector<std::string> scrolledOff;
    int bells = 0;
    std::size_t received = 0;

    // Reads the program's output until pred holds, at most seconds; true when it held.
    bool WaitFor(const std::function<bool(const Screen&)>& pred, int seconds = 20);
    bool WaitForText(std::string_view utf8, int seconds = 20);  // on any row

    // The terminal's modes now, as the program has set them.
    termios Modes() const;

    // Sends a signal to the program.
    void Signal(int signal) const;

    // Waits for the end of the run, reads the rest of its output, and reports.
    ScreenEnd Finish();

    // The inner state.
    int master = -1;
    int slave = -1;
    int pid = -1;
    bool ended = false;  // the program has ended and its output is read
    int status = 0;      // its wait status then
    int timeoutSeconds = 20;
    std::string outDir;     // holds the standard output file
    std::string inputFile;  // the standard input file, removed at the end
    termios before{};
    VTerm* vt = nullptr;
    VTermScreen* vtScreen = nullptr;
};

// The rows that hold something, by number from 1; every other row is empty.
using RowMap = std::map<int, std::string>;
RowMap Filled(const Screen& screen);
