// The console as an operator sees it in a terminal: the console test program runs on a
// pseudo-terminal and its screen is read from a terminal emulator.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "file_io.h"
#include "fixtures.h"
#include "screen.h"

namespace {

// Tests the console from outside, by what a person at the keyboard would see. A test names the
// steps of the probe program, starts them in a Screen, waits until the screen shows that the run
// has come far enough, and then types keys or sends a signal. Finish then waits for the end of the
// run and hands back its exit code, the keys it left unread and whether the terminal modes are
// back. The order counts: a key or signal sent before the awaited text shows could reach the run
// in another state than the one under test.
ScreenOptions Steps(std::vector<std::string> steps, int columns = 80, int rows = 25) {
    ScreenOptions options;
    options.args = std::move(steps);
    options.columns = columns;
    options.rows = rows;
    return options;
}

// Keys written as text with named keys in angle brackets: <Esc>, <Enter>, <BS> (as the
// emulator's Backspace key sends it), <Up>, <F5>, <C-f> (a letter with Ctrl), <S-Up>.
void Keys(Screen& screen, std::string_view keys) {
    // A name not listed here fails the test in Keys, so a new key needs an entry before a test can
    // use it. Ctrl letters need none, as they are taken from the name itself, and a Shift form
    // uses the entry of the plain key.
    static const std::map<std::string, VTermKey> kNamed = {
        {"Esc", VTERM_KEY_ESCAPE},
        {"Enter", VTERM_KEY_ENTER},
        {"BS", VTERM_KEY_BACKSPACE},
        {"Tab", VTERM_KEY_TAB},
        {"Up", VTERM_KEY_UP},
        {"Down", VTERM_KEY_DOWN},
        {"Left", VTERM_KEY_LEFT},
        {"Right", VTERM_KEY_RIGHT},
        {"Home", VTERM_KEY_HOME},
        {"End", VTERM_KEY_END},
        {"Ins", VTERM_KEY_INS},
        {"Del", VTERM_KEY_DEL},
        {"PgUp", VTERM_KEY_PAGEUP},
        {"PgDn", VTERM_KEY_PAGEDOWN},
        {"F1", static_cast<VTermKey>(VTERM_KEY_FUNCTION(1))},
        {"F5", static_cast<VTermKey>(VTERM_KEY_FUNCTION(5))},
        {"F12", static_cast<VTermKey>(VTERM_KEY_FUNCTION(12))},
    };
    // Takes one piece off the front at a time, either a stretch of plain text or one key in
    // brackets, so that the keys go out in the order written. For "abc<BS>d" that is the text abc,
    // the Backspace key and the text d.
    while (!keys.empty()) {
        const std::size_t open = keys.find('<');
        // With no bracket left, open is npos, which is also not 0: substr then yields the whole
        // rest and the prefix removed is all of it, which ends the loop. Raw escape bytes in the
        // text pass through here unchanged, which lets a test send sequences that no named key
        // gives. The character < itself cannot be typed, as it always opens a name.
        if (open != 0) {
            screen.Type(keys.substr(0, open));
            keys.remove_prefix(open == std::string_view::npos ? keys.size() : open);
            continue;
        }
        const std::size_t close = keys.find('>');
        std::string name(keys.substr(1, close - 1));
        keys.remove_prefix(close + 1);
        // Exactly three characters, so that only one character can follow the prefix: "C-f" gives
        // Ctrl with f, and "C-\" gives Ctrl with the backslash.
        if (name.size() == 3 && name.starts_with("C-")) {
            screen.Ctrl(name[2]);
            continue;
        }
        VTermModifier mods = VTERM_MOD_NONE;
        // "S-Up" loses its first two characters and is looked up as "Up", with Shift passed beside
        // it.
        if (name.starts_with("S-")) {
            mods = VTERM_MOD_SHIFT;
            name.erase(0, 2);
        }
        // ASSERT_TRUE leaves only this function: the rest of the keys is not typed, the failure is
        // recorded, and the calling test goes on. It also needs a function that returns void, so
        // Keys cannot hand back a result.
        ASSERT_TRUE(kNamed.contains(name)) << name;
        screen.Press(kNamed.at(name), mods);
    }
}

// Polls rather than compares once, since the run writes at its own pace. Rows come without their
// trailing blanks, so a prompt written as "Имя: " has to be awaited as "Имя:"; with the blank in
// the text the wait could not succeed.
bool RowIs(Screen& screen, int row, const std::string& text) {
    return screen.WaitFor([&](const Screen& s) { return s.Row(row) == text; });
}

// --- Output ------------------------------------------------------------------------

TEST(TerminalScreen, WritesWrapAndScrollAsOnTheTextScreen) {
    const std::string x20(20, 'x');
    const std::string c80(80, 'c');
    // A "text:" step leaves the cursor behind its last character, a "line:" step adds a line end.
    // In the case of raw bytes, 08 does nothing at column 1, 41 42 write AB, 08 steps back and 43
    // makes it AC; 0d 44 then turns the row into DC with the cursor at column 2, and 0a 45 puts E
    // into column 2 of the next row, which reads " E".
    const struct {
        ScreenOptions options;
        // Holds just the rows with something on them, by number from 1. A row the run leaves empty
        // is checked by its absence: 80 characters and a line end in a window of 80 columns give
        // rows 1 and 3, and a glyph wrongly left on row 2 would make the maps differ.
        RowMap rows;
        // Both count from 1, and a write into the last column moves on at once: Q at column 80 of
        // row 24 leaves the cursor at column 1 of row 25. In that same case the moves to 0,1 and
        // 81,1 and to 1,0 and 1,26 are ignored, so Y, Z and W simply follow X from column 11 on.
        int column, row;  // of the cursor at the end
        // Rows pushed out at the top, oldest first. Six lines in a window of five rows push out
        // two: the line end of the fifth moves "1" off, that of the sixth moves "2" off, and the
        // cursor stands on an empty row 5. A case that leaves this out expects no scrolling.
        std::vector<std::string> scrolledOff = {};
        int bells = 0;
    } cases[] = {
        {.options = Steps({"clear", "text:abc", "line:def", "text:x"}),
         .rows = {{1, "abcdef"}, {2, "x"}},
         .column = 2,
         .row = 2},
        {.options = Steps({"clear", "text:" + x20 + "tail"}, 20, 5),
         .rows = {{1, x20}, {2, "tail"}},
         .column = 5,
         .row = 2},
        // A line of the window's width and a line end leave an empty row behind it.
        {.options = Steps({"clear", "line:" + c80, "text:z"}),
         .rows = {{1, c80}, {3, "z"}},
         .column = 2,
         .row = 3},
        {.options = Steps({"clear", "line:" + x20, "line:next"}, 20, 5),
         .rows = {{1, x20}, {3, "next"}},
         .column = 1,
         .row = 4},
        // BS stops at column 1 and erases nothing, CR goes to column 1, LF keeps the column.
        {.options = Steps({"clear", "bytes:0841420843", "bytes:0d44", "bytes:0a45"}),
         .rows = {{1, "DC"}, {2, " E"}},
         .column = 3,
         .row = 2},
        {.options = Steps({"clear", "text:a", "bytes:07", "text:b"}),
         .rows = {{1, "ab"}},
         .column = 3,
         .row = 1,
         .scrolledOff = {},
         .bells = 1},
        // Scrolling: line ends on the last row, and a glyph in its last column.
        {.options =
             Steps({"clear", "line:1", "line:2", "line:3", "line:4", "line:5", "line:6"}, 20, 5),
         .rows = {{1, "3"}, {2, "4"}, {3, "5"}, {4, "6"}},
         .column = 1,
         .row = 5,
         .scrolledOff = {"1", "2"}},
        {.options = Steps({"clear", "line:top", "move:1,5", "text:" + x20, "text:y"}, 20, 5),
         .rows = {{4, x20}, {5, "y"}},
         .column = 2,
         .row = 5,
         .scrolledOff = {"top"}},
        // MoveCursor outside the window does nothing.
        {.options = Steps({"clear", "move:10,3", "text:X", "move:0,1", "text:Y", "move:81,1",
                           "text:Z", "move:1,0", "move:1,26", "text:W", "move:80,24", "text:Q"}),
         .rows = {{3, "         XYZW"}, {24, std::string(79, ' ') + "Q"}},
         .column = 1,
         .row = 25},
        {.options = Steps({"text:junk", "line:more", "clear", "text:ok"}),
         .rows = {{1, "ok"}},
         .column = 3,
         .row = 1},
        // Cursor addresses of one, two and three digits.
        {.options = Steps({"clear", "move:100,30", "text:A", "move:9,9", "text:B", "move:119,40",
                           "text:C", "move:10,10", "text:D"},
                          120, 40),
         .rows = {{9, "        B"},
                  {10, "         D"},
                  {30, std::string(99, ' ') + "A"},
                  {40, std::string(118, ' ') + "C"}},
         .column = 11,
         .row = 10},
        // Code page 866 glyphs: letters, box drawing, and the pictures of control bytes.
        {.options = Steps({"clear", "line:Привет, мир", "bytes:c9cdbb0d0a",
                           "bytes:01091b7f1aff0d0a", "bytes:b0b1b2dbf0f1fc"}),
         .rows = {{1, "Привет, мир"}, {2, "╔═╗"}, {3, "☺○←⌂→\u00a0"}, {4, "░▒▓█Ёё№"}},
         .column = 8,
         .row = 4},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        Screen screen("console_probe", scratch, c.options);
        // The run has to be over before the screen is compared; earlier, rows and cursor could be
        // those of a step in between.
        const ScreenEnd end = screen.Finish();
        const std::string steps = testing::PrintToString(c.options.args);
        EXPECT_EQ(end.exitCode, 0) << steps;
        EXPECT_EQ(Filled(screen), c.rows) << steps;
        EXPECT_EQ(screen.CursorColumn(), c.column) << steps;
        EXPECT_EQ(screen.CursorRow(), c.row) << steps;
        EXPECT_EQ(screen.scrolledOff, c.scrolledOff) << steps;
        EXPECT_EQ(screen.bells, c.bells) << steps;
    }
}

// Of messages that follow each other within a display frame, the terminal need not get
// those drawn over entirely at the same place, but the screen must end as if each had
// been drawn on its own: as in the same run with a pause behind every step.
TEST(TerminalScreen, ABurstOfMessagesLeavesTheScreenOfEachDrawnInTurn) {
    // In the second burst the later text is shorter, so the end of the earlier one must stay:
    // "short" over "a long message" gives "shortg message". In the one at column 75 of the last
    // row, only six of the ten characters fit and the other four wrap and scroll the window, so
    // leaving out the first text would lose a scroll as well as its glyphs.
    const std::vector<std::vector<std::string>> bursts = {
        {"clear", "move:1,5", "text:Запись в файл: Dt032024.tel", "move:1,5",
         "text:Запись в файл: Dt042024.tel"},
        {"clear", "move:1,5", "text:a long message", "move:1,5", "text:short"},
        {"clear", "move:1,5", "text:first", "move:1,6", "text:second", "move:1,5", "text:third"},
        {"clear", "move:1,5", "text:ab", "bytes:07", "move:1,5", "text:cd"},
        {"clear", "move:1,5", "text:ab", "bytes:0d0a", "move:1,5", "text:cdef"},
        {"clear", "move:75,25", "text:0123456789", "move:75,25", "text:abcdefghij"},
        {"clear", "move:1,5", "text:abc", "move:2,5", "text:X", "move:1,5", "text:abcd", "move:1,5",
         "text:"},
        {"clear", "move:1,5", "text:abc", "move:1,5", "text:xy", "text:z", "move:1,3", "line:done"},
    };
    for (const auto& burst : bursts) {
        const std::string steps = testing::PrintToString(burst);
        // The same steps with a pause after each, so that the messages do not fall together. This
        // run is the measure for the other, which is why no expected rows are written out here.
        std::vector<std::string> paced;
        for (const std::string& step : burst) {
            paced.push_back(step);
            paced.emplace_back("sleep:40");
        }
        Scratch first;
        Scratch second;
        Screen together("console_probe", first, Steps(burst));
        EXPECT_EQ(together.Finish().exitCode, 0) << steps;
        Screen inTurn("console_probe", second, Steps(paced));
        EXPECT_EQ(inTurn.Finish().exitCode, 0) << steps;
        // Compares the full set of rows, then cursor, scrolled rows and bells, because a message
        // left out wrongly may show in only one of them: a lost line end in the cursor, a lost
        // byte 07 in the bell count alone.
        EXPECT_EQ(together.Rows(), inTurn.Rows()) << steps;
        EXPECT_EQ(together.CursorColumn(), inTurn.CursorColumn()) << steps;
        EXPECT_EQ(together.CursorRow(), inTurn.CursorRow()) << steps;
        EXPECT_EQ(together.scrolledOff, inTurn.scrolledOff) << steps;
        EXPECT_EQ(together.bells, inTurn.bells) << steps;
    }
}

// A text made ready once for the console (an archive's name) leaves the screen that the
// text itself leaves: on its row, at the end of a row, past it, and in a burst.
TEST(TerminalScreen, ATextMadeReadyDrawsAsTheTextItself) {
    // The texts are cut to fit the window of 20 columns used below. "Запись в файл: " has 15
    // characters, so a name of 12 runs 7 over onto the next row; ten digits from column 11 end
    // exactly in column 20; and 15 and 5 letters on row 24 fill the last row, so that it scrolls.
    const std::vector<std::string> cases[] = {
        {"clear", "move:1,5", "text:Запись в файл: ", "text:Dt032024.tel", "move:1,5",
         "text:Запись в файл: ", "text:Dt042024.tel", "line: - Ok"},
        {"clear", "move:11,5", "text:0123456789", "move:15,5", "text:abcdef", "text:xyz"},
        {"clear", "move:1,5", "text:Dt032024.tel", "move:1,5", "text:Dt04", "move:1,6", "text:Q"},
        {"clear", "move:1,24", "text:" + std::string(15, 'a'), "text:" + std::string(5, 'b'),
         "text:tail", "move:1,1", "text:x"},
        {"clear", "text:ab", "bytes:07", "bytes:0d0a", "text:cd", "bytes:41084243"},
    };
    for (const auto& steps : cases) {
        std::vector<std::string> ready = steps;
        for (std::string& step : ready) {
            // Only the step's name is replaced and the colon stays: "text:abc" becomes "shown:abc"
            // and "bytes:07" becomes "shownbytes:07". Steps such as "move:" and "line:" are the
            // same in both runs, so a difference on the screen comes from the ready text.
            if (step.starts_with("text:")) step.replace(0, 4, "shown");
            if (step.starts_with("bytes:")) step.replace(0, 5, "shownbytes");
        }
        const std::string what = testing::PrintToString(steps);
        Scratch first;
        Scratch second;
        Screen asText("console_probe", first, Steps(steps, 20, 24));
        EXPECT_EQ(asText.Finish().exitCode, 0) << what;
        Screen asReady("console_probe", second, Steps(ready, 20, 24));
        EXPECT_EQ(asReady.Finish().exitCode, 0) << what;
        // Two blank screens would be equal too. This makes sure that the run used as the measure
        // has drawn something.
        EXPECT_FALSE(Filled(asText).empty()) << what;
        EXPECT_EQ(asReady.Rows(), asText.Rows()) << what;
        EXPECT_EQ(asReady.CursorColumn(), asText.CursorColumn()) << what;
        EXPECT_EQ(asReady.CursorRow(), asText.CursorRow()) << what;
        EXPECT_EQ(asReady.scrolledOff, asText.scrolledOff) << what;
        EXPECT_EQ(asReady.bells, asText.bells) << what;
    }
}

// No "clear" step here, so the run has to find out where the prompt left the cursor. The prompt
// takes columns 1 and 2, the 78 x fill columns 3 to 80, and yy wraps to row 2 with the A behind
// it. A run that took the cursor to be at column 1 would wrap two characters late.
TEST(TerminalScreen, OutputStartsWhereTheCursorStands) {
    Scratch scratch;
    ScreenOptions options = Steps({"text:" + std::string(78, 'x') + "yy", "text:A"});
    options.prompt = "$ ";
    Screen screen("console_probe", scratch, options);
    EXPECT_EQ(screen.Finish().exitCode, 0);
    EXPECT_EQ(Filled(screen), (RowMap{{1, "$ " + std::string(78, 'x')}, {2, "yyA"}}));
}

// The screen is drawn on the terminal only when standard output is that terminal: a
// command's output redirected to a file gets the plain transcript, as a script's does.
TEST(TerminalScreen, StandardOutputRedirectedGetsThePlainTranscript) {
    Scratch scratch;
    ScreenOptions options = Steps({"clear", "line:На экран", "move:1,5", "text:ниже"});
    options.outputToFile = true;
    Screen screen("console_probe", scratch, options);
    const ScreenEnd end = screen.Finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(Filled(screen), RowMap{});
    // Neither "clear" nor "move" leaves anything in the file, and the last text gets no line end
    // of its own.
    EXPECT_EQ(end.out, "На экран\nниже");
    EXPECT_TRUE(end.modesRestored);
}

// --- Program end -------------------------------------------------------------------

TEST(TerminalEnd, TheReportFollowsTheCursorAndTheModesAreBack) {
    // The four digits behind the colon may differ from run to run, so they are matched by their
    // form and not by value.
    const std::regex report("Runtime error 005 at 0000:[0-9A-F]{4}\\.");
    const struct {
        std::vector<std::string> steps;
        bool outputToFile;
        std::string firstRow;  // before the report
        // Row 1 when the report directly follows the text, row 2 when 80 characters have filled
        // the first row and moved the cursor on. 0 is no row but marks the case in which the
        // report goes to the file.
        int reportRow;
    } cases[] = {
        {.steps = {"text:Сообщение", "fail:5", "line:never"},
         .outputToFile = false,
         .firstRow = "Сообщение",
         .reportRow = 1},
        {.steps = {"text:" + std::string(80, 'm'), "fail:5"},
         .outputToFile = false,
         .firstRow = std::string(80, 'm'),
         .reportRow = 2},
        {.steps = {"line:Сообщение", "fail:5"},
         .outputToFile = true,
         .firstRow = "Сообщение",
         .reportRow = 0},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        ScreenOptions options = Steps(c.steps);
        options.outputToFile = c.outputToFile;
        Screen screen("console_probe", scratch, options);
        const ScreenEnd end = screen.Finish();
        EXPECT_EQ(end.exitCode, 5);
        EXPECT_TRUE(end.modesRestored);
        if (c.reportRow == 0) {  // the transcript and the report in the file
            // The terminal is standard error: the operator's line stands there.
            EXPECT_EQ(Filled(screen), (RowMap{{1, "console_probe: ошибка 5"}}));
            // Has to be an ASSERT: the next line cuts the output behind this text and its line
            // end, and substr throws when the output is shorter than that.
            ASSERT_TRUE(end.out.starts_with(c.firstRow + "\n")) << end.out;
            EXPECT_TRUE(IsReport(end.out.substr(c.firstRow.size() + 1), 5)) << end.out;
            continue;
        }
        const std::string rows = screen.Row(1) + "|" + screen.Row(2);
        const std::string reportLine = screen.Row(c.reportRow);
        // When the report shares row 1 with the message, the message is cut off before the match,
        // since regex_match must cover the whole string. On row 2 there is nothing to cut.
        const std::string lead = c.reportRow == 1 ? c.firstRow : "";
        EXPECT_TRUE(reportLine.starts_with(lead)) << rows;
        EXPECT_TRUE(std::regex_match(reportLine.substr(lead.size()), report)) << rows;
        EXPECT_EQ(screen.Row(1).substr(0, c.firstRow.size()), c.firstRow) << rows;
        // The report ends with a line end, so the row below is empty and the cursor waits there at
        // column 1, where a shell would write its prompt.
        EXPECT_EQ(screen.Row(c.reportRow + 1), "") << rows;
        EXPECT_EQ(screen.CursorColumn(), 1);
        EXPECT_EQ(screen.CursorRow(), c.reportRow + 1);
    }
}

// The signal is sent only once the prompt stands, when the run has taken the terminal over and
// there are modes to put back. The exit code follows the shell's rule of 128 plus the signal's
// number, 143 for SIGTERM with its 15. The row keeps its text: unlike the break key, these signals
// write no ^C.
TEST(TerminalEnd, EndingSignalsPutTheModesBack) {
    for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        Scratch scratch;
        Screen screen("console_probe", scratch, Steps({"clear", "text:Имя: ", "read"}));
        ASSERT_TRUE(RowIs(screen, 1, "Имя:"));
        screen.Signal(sig);
        const ScreenEnd end = screen.Finish();
        EXPECT_EQ(end.exitCode, 128 + sig) << sig;
        EXPECT_TRUE(end.modesRestored) << sig;
        EXPECT_EQ(screen.Row(1), "Имя:") << sig;
    }
}

TEST(TerminalEnd, TheRunTakesTheTerminalOverAndGivesItBack) {
    Scratch scratch;
    Screen screen("console_probe", scratch, Steps({"clear", "text:Имя: ", "read"}));
    // Modes read before the prompt shows could still be those from before the run.
    ASSERT_TRUE(RowIs(screen, 1, "Имя:"));
    const termios run = screen.Modes();
    // The run echoes and edits by itself. With ECHO left on, typed characters would appear twice,
    // and with ICANON on, the terminal would hold keys back until Enter.
    EXPECT_EQ(run.c_lflag & (ECHO | ICANON | IEXTEN), 0U);
    // ISIG has the terminal turn Ctrl-C into SIGINT even while the run is not reading. NOFLSH
    // keeps the terminal from throwing away waiting input when it does so, which leaves the run to
    // decide about those keys.
    EXPECT_EQ(run.c_lflag & (ISIG | NOFLSH), ISIG | NOFLSH);
    // With IXON on, Ctrl-S would stop the output instead of reaching the line editor, where it
    // deletes a character. With ICRNL on, Enter would arrive as LF instead of CR.
    EXPECT_EQ(run.c_iflag & (IXON | ICRNL), 0U);
    // 3 is the code that Ctrl-C sends.
    EXPECT_EQ(run.c_cc[VINTR], 3);
    EXPECT_EQ(run.c_cc[VSUSP], _POSIX_VDISABLE);
    EXPECT_EQ(run.c_cc[VQUIT], _POSIX_VDISABLE);
    EXPECT_EQ(run.c_oflag, screen.before.c_oflag);
    Keys(screen, "<Enter>");
    const ScreenEnd end = screen.Finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_TRUE(end.modesRestored);
    // Checked beside modesRestored, so that a terminal without echo both before and after the run
    // would not pass.
    EXPECT_NE(end.after.c_lflag & ECHO, 0U);
    // What was written stays, and the shell's prompt comes below it.
    EXPECT_EQ(Filled(screen), (RowMap{{1, "Имя:"}, {2, "[]"}}));
    // The "read" step shows the line it got in brackets and ends the row, so an empty line gives
    // "[]" on row 2 and leaves the cursor on row 3.
    EXPECT_EQ(screen.CursorRow(), 3);
}

// --- The keyboard ------------------------------------------------------------------

struct Stroke {
    // In the notation of Keys. The screen is compared after each stroke, so a case is split
    // wherever a state in between matters, such as the bare prompt after Esc.
    std::string keys;
    RowMap rows;  // the screen once the keys have been taken
};

TEST(TerminalKeyboard, TheLineEditorEchoesAndEditsAsTyped) {
    // A line takes at most 126 characters: of the 130 typed the last four are dropped, and Enter
    // still ends the line. With the prompt's two columns, 78 of them stand on row 1 and 48 on row
    // 2; the bracket then leaves room for 79 on row 3 and 47 on row 4.
    const std::string k126(126, 'k');
    const std::vector<std::string> oneLine = {"clear", "text:> ", "read"};
    // Recall needs an earlier line, hence two reads. It goes by position: after "first", two
    // Ctrl-D bring back "fi", the X typed then stands in the place of the r, and Ctrl-F adds what
    // follows from the fourth character on, which gives "fiXst".
    const std::vector<std::string> twoLines = {"clear", "text:> ", "read", "text:> ", "read"};
    const struct {
        std::vector<std::string> steps;
        std::vector<Stroke> strokes;
        // Set to 20 for the case at the row's edge. The prompt and 18 letters fill row 1 and the
        // cursor goes to row 2, from where the Backspace echo cannot return: the screen still
        // shows 18 letters, but the line read has 17, and its result stands on row 3.
        int columns = 80;
    } cases[] = {
        {.steps = oneLine,
         .strokes = {{"Data.tel<Enter>", {{1, "> Data.tel"}, {2, "[Data.tel]"}}}}},
        {.steps = oneLine,
         .strokes = {{"Отчёт.txt<Enter>", {{1, "> Отчёт.txt"}, {2, "[Отчёт.txt]"}}}}},
        {.steps = oneLine,
         .strokes = {{"abc<BS>d", {{1, "> abd"}}},
                     {"<C-h><C-s>x", {{1, "> ax"}}},
                     {"<Enter>", {{1, "> ax"}, {2, "[ax]"}}}}},
        {.steps = oneLine,
         .strokes = {{"abc", {{1, "> abc"}}},
                     {"<Esc>", {{1, ">"}}},
                     {"xy<C-a>", {{1, ">"}}},
                     {"z<Enter>", {{1, "> z"}, {2, "[z]"}}}}},
        {.steps = oneLine,
         .strokes = {{std::string(130, 'k') + "<Enter>",
                      {{1, "> " + k126.substr(0, 78)},
                       {2, k126.substr(78)},
                       {3, "[" + k126.substr(0, 79)},
                       {4, k126.substr(79) + "]"}}}}},
        // Cursor, editing and function keys, Alt keys, Ctrl-Z, Tab and Ctrl-\ are ignored.
        {.steps = oneLine,
         .strokes = {{"a<Up><Down><Left><Right><Home><End><Ins><Del><PgUp><PgDn><F1><F5><F12><S-Up>"
                      "\x1b[[A\x1b[1;2;3;4;5;6;7;8;9;10;11;12~\x1bx<C-z><Tab><C-\\>b€<Enter>",
                      {{1, "> ab?"}, {2, "[ab?]"}}}}},
        // Ctrl-F brings back the first line at the second prompt; Ctrl-D one character.
        {.steps = twoLines,
         .strokes = {{"first<Enter>", {{1, "> first"}, {2, "[first]"}, {3, ">"}}},
                     {"<C-f><Enter>",
                      {{1, "> first"}, {2, "[first]"}, {3, "> first"}, {4, "[first]"}}}}},
        {.steps = twoLines,
         .strokes = {{"first<Enter>", {{1, "> first"}, {2, "[first]"}, {3, ">"}}},
                     {"<C-d><C-d>X<C-f><Enter>",
                      {{1, "> first"}, {2, "[first]"}, {3, "> fiXst"}, {4, "[fiXst]"}}}}},
        // The Backspace echo does not move back over the start of a row.
        {.steps = oneLine,
         .strokes = {{std::string(18, 'w'), {{1, "> " + std::string(18, 'w')}}},
                     {"<BS><Enter>",
                      {{1, "> " + std::string(18, 'w')}, {3, "[" + std::string(17, 'w') + "]"}}}},
         .columns = 20},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        Screen screen("console_probe", scratch, Steps(c.steps, c.columns));
        ASSERT_TRUE(RowIs(screen, 1, ">"));
        for (const Stroke& stroke : c.strokes) {
            Keys(screen, stroke.keys);
            // Waits for the whole set of rows, as the echo comes some time after the keys. The
            // next stroke is typed only when this wait is over, so strokes do not run together.
            EXPECT_TRUE(screen.WaitFor([&](const Screen& s) { return Filled(s) == stroke.rows; }))
                << stroke.keys << "\n"
                << testing::PrintToString(Filled(screen));
        }
        const ScreenEnd end = screen.Finish();
        EXPECT_EQ(end.exitCode, 0) << c.strokes.front().keys;
        EXPECT_TRUE(end.modesRestored);
    }
}

// --- The break key and KeyWaiting --------------------------------------------------

TEST(TerminalBreak, ABreakShowsCaretCAndEndsWith255) {
    const struct {
        std::vector<std::string> steps;
        std::string shown;  // row 1 before the keys are typed
        // May be empty, in which case Keys does nothing and the break comes first. Where the steps
        // hold a "wait" followed by a "sleep", the typed text also ends the wait, so that the
        // break falls into the time of work.
        std::string typed;
        std::string rowBefore;  // row 1 before the break
        bool fromOutside;       // SIGINT sent rather than Ctrl-C typed
        RowMap rows;
    } cases[] = {
        {.steps = {"clear", "text:Введите имя: ", "read", "line:never"},
         .shown = "Введите имя:",
         .typed = "ab",
         .rowBefore = "Введите имя: ab",
         .fromOutside = false,
         .rows = {{1, "Введите имя: ab^C"}}},
        {.steps = {"clear", "text:Введите имя: ", "read", "line:never"},
         .shown = "Введите имя:",
         .typed = "",
         .rowBefore = "Введите имя:",
         .fromOutside = true,
         .rows = {{1, "Введите имя: ^C"}}},
        // During work the break waits for the next message; keys typed meanwhile are
        // dropped with it.
        {.steps = {"clear", "line:start", "wait", "sleep:300", "line:after", "line:never"},
         .shown = "start",
         .typed = "abc",
         .rowBefore = "start",
         .fromOutside = false,
         .rows = {{1, "start"}, {2, "after"}, {3, "^C"}}},
        {.steps = {"clear", "line:start", "wait", "sleep:300"},
         .shown = "start",
         .typed = "abc",
         .rowBefore = "start",
         .fromOutside = false,
         .rows = {{1, "start"}, {2, "^C"}}},
        // A KeyWaiting loop ends on the break, and the next message acts on it.
        {.steps = {"clear", "line:start", "wait", "line:done", "line:never"},
         .shown = "start",
         .typed = "",
         .rowBefore = "start",
         .fromOutside = false,
         .rows = {{1, "start"}, {2, "done"}, {3, "^C"}}},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        Screen screen("console_probe", scratch, Steps(c.steps));
        ASSERT_TRUE(RowIs(screen, 1, c.shown));
        ASSERT_TRUE(WaitUntilAsleep(screen.pid));  // past its writes and their break checks
        Keys(screen, c.typed);
        // At a prompt this waits for the echo, so that the run has taken the typed keys before the
        // break comes. In the cases without a prompt the row does not change and the wait is over
        // at once.
        ASSERT_TRUE(RowIs(screen, 1, c.rowBefore));
        if (c.fromOutside) {
            // Goes to the run without passing through the keyboard; the other way, the terminal
            // itself makes the SIGINT out of the typed character. Both have to end alike.
            screen.Signal(SIGINT);
        } else {
            screen.Ctrl('c');
        }
        const ScreenEnd end = screen.Finish();
        // The break has its own code, also when SIGINT comes from outside; the rule of 128 plus
        // the signal's number, which would give 130, does not hold for it.
        EXPECT_EQ(end.exitCode, 255) << c.rowBefore;
        EXPECT_EQ(Filled(screen), c.rows) << c.rowBefore;
        EXPECT_TRUE(end.modesRestored) << c.rowBefore;
        // Keys typed before the break must not turn up on the shell's command line afterwards.
        EXPECT_EQ(end.leftInput, "") << c.rowBefore;
    }
}

TEST(TerminalKeyWaiting, AWaitingKeyStaysForTheShell) {
    const struct {
        std::string typed;
        // The bytes the terminal still holds after the run. One key can be several: the Up key is
        // the three bytes ESC [ A, and Ж is two in UTF-8. Had the run taken just the first, the
        // shell would get a broken rest.
        std::string left;
    } cases[] = {
        {.typed = "q", .left = "q"},
        {.typed = "<Up>", .left = "\x1b[A"},
        {.typed = "Ж", .left = "Ж"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        Screen screen("console_probe", scratch,
                      Steps({"clear", "text:ready", "wait", "poll:3", "line:done"}));
        ASSERT_TRUE(RowIs(screen, 1, "ready"));
        Keys(screen, c.typed);
        const ScreenEnd end = screen.Finish();
        EXPECT_EQ(end.exitCode, 0);
        // KeyWaiting stays true on every call: the key is not taken.
        EXPECT_EQ(Filled(screen), (RowMap{{1, "ready[3 of 3]"}, {2, "done"}})) << c.typed;
        EXPECT_EQ(end.leftInput, c.left);
        EXPECT_TRUE(end.modesRestored);
    }
}

// A program that loops on KeyWaiting would keep the processor busy if each call came back at once.
// Five calls must take at least 400 ms together, 80 ms each on average. The clock starts only when
// "go" has been seen, by which time part of the first wait may be over, so the limit must stay
// below the full time of the waits.
TEST(TerminalKeyWaiting, WithNoKeyEachAnswerWaitsALittle) {
    Scratch scratch;
    Screen screen("console_probe", scratch, Steps({"clear", "line:go", "poll:5"}));
    ASSERT_TRUE(RowIs(screen, 1, "go"));
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(RowIs(screen, 2, "[0 of 5]"));
    const auto waited = std::chrono::steady_clock::now() - from;
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    EXPECT_EQ(screen.Finish().exitCode, 0);
}

// The key lies in the terminal's input before the run changes the modes. A change that flushes the
// input, as TCSAFLUSH does, would lose it: "wait" would then not end and nothing would be left for
// the shell.
TEST(TerminalKeyWaiting, KeysTypedBeforeTheStartAreKept) {
    Scratch scratch;
    ScreenOptions options = Steps({"wait", "line:done"});
    options.typedAhead = "k";
    Screen screen("console_probe", scratch, options);
    const ScreenEnd end = screen.Finish();
    EXPECT_EQ(end.exitCode, 0);
    // The terminal echoed the key before the start; the program writes behind it.
    EXPECT_EQ(Filled(screen), (RowMap{{1, "kdone"}}));
    EXPECT_EQ(end.leftInput, "k");
}

// With standard output redirected the keyboard is still the terminal's: the line editor
// echoes there and edits as on the screen, the break key ends the run, and a key that
// KeyWaiting sees stays for the shell; the transcript in the file shows the lines typed.
TEST(TerminalKeyboard, WithOutputToAFileTheKeyboardStaysTheTerminal) {
    const struct {
        const char* what;
        std::vector<std::string> steps;
        // Compared with the whole file, so it must be exactly what the run has written when it
        // begins to wait, with the blank or line end at its end. Unlike the rows of a screen, the
        // file keeps trailing blanks.
        std::string shown;  // in the file before the keys are typed
        std::string keys;
        bool breakKey;
        int exitCode;
        // A typed line enters the file once Enter has ended it, and as it then stands: "abc",
        // Backspace and d leave just "abd". A line cut off by the break key is not there: "ab"
        // shows on the terminal, but the file has ^C right behind the prompt.
        std::string out;
        RowMap rows;  // the terminal: the echo of the keys
        std::string left;
    } cases[] = {
        {.what = "the line editor",
         .steps = {"clear", "text:> ", "read", "text:> ", "read"},
         .shown = "> ",
         .keys = "abc<BS>d<Enter><C-f><Enter>",
         .breakKey = false,
         .exitCode = 0,
         .out = "> abd\n[abd]\n> abd\n[abd]\n",
         .rows = {{1, "abd"}, {2, "abd"}},
         .left = ""},
        {.what = "the break key at the prompt",
         .steps = {"text:Имя: ", "read", "line:never"},
         .shown = "Имя: ",
         .keys = "ab",
         .breakKey = true,
         .exitCode = 255,
         .out = "Имя: ^C\n",
         .rows = {{1, "ab"}},
         .left = ""},
        {.what = "the break key during work",
         .steps = {"line:start", "wait", "sleep:300", "line:after", "line:never"},
         .shown = "start\n",
         .keys = "",
         .breakKey = true,
         .exitCode = 255,
         .out = "start\nafter\n^C\n",
         .rows = {},
         .left = ""},
        {.what = "KeyWaiting",
         .steps = {"text:ready", "wait", "poll:3", "line:done"},
         .shown = "ready",
         .keys = "q",
         .breakKey = false,
         .exitCode = 0,
         .out = "ready[3 of 3]\ndone\n",
         .rows = {},
         .left = "q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        ScreenOptions options = Steps(c.steps);
        options.outputToFile = true;
        Screen screen("console_probe", scratch, options);
        const std::string file = screen.outDir + "/out";
        // The screen is read meanwhile, so that the terminal answers the run's questions.
        ASSERT_TRUE(screen.WaitFor(
            [&](const Screen&) { return ReadWholeFile(file).value_or("") == c.shown; }));
        ASSERT_TRUE(WaitUntilAsleep(screen.pid));  // waiting for the keyboard
        Keys(screen, c.keys);
        if (c.breakKey) {
            // The echo stands alone on row 1, since the prompt went to the file. This compares the
            // row with the keys as written, so a case with a break may use only plain text and no
            // key in brackets.
            if (!c.keys.empty()) {
                ASSERT_TRUE(RowIs(screen, 1, c.keys));
            }
            screen.Ctrl('c');
        }
        const ScreenEnd end = screen.Finish();
        EXPECT_EQ(end.exitCode, c.exitCode);
        EXPECT_EQ(end.out, c.out);
        EXPECT_EQ(Filled(screen), c.rows);
        EXPECT_EQ(end.leftInput, c.left);
        EXPECT_TRUE(end.modesRestored);
    }
}

// --- A tool ------------------------------------------------------------------------

// "tool > run.txt" typed in a shell: the file gets the plain transcript, the same as from
// a script, and the terminal only the echo of the names typed.
TEST(TerminalTools, OutputRedirectedToAFileGetsTheTranscript) {
    // One call, dated the same day as the run below. It goes into both files, so filejoin has a
    // second file to add.
    const std::string call = "20/05/24 10:15 L1 00:00:05:             8(495)1234567";
    const struct {
        std::string tool;
        std::string keys;
        std::string out;
        RowMap rows;
        std::string left;
    } cases[] = {
        {.tool = "callarch",
         .keys = "",
         .out = "Проверка базы переговоров на наличие старых записей (Разбивка по месяцам)\n"
                "Немного подождите, идет архивация Data.tel...\n - Ok\n"
                "Следующая проверка будет через 0 дней.\n",
         .rows = {},
         .left = ""},
        {.tool = "callfix",
         .keys = "",
         .out = "Немного подождите, идет коррекция 2000-го года и\n"
                "удаление разговоров малой продолжительности...\n",
         .rows = {},
         .left = ""},
        {.tool = "localdel",
         .keys = "",
         .out = "Удаление городских звонков. Немного подождите...\n",
         .rows = {},
         .left = ""},
        {.tool = "dupfind",
         .keys = "Data.tel<Enter>q",
         .out = "**************  Проверка на повторяющиеся записи **************\n\n"
                "Введите имя файла, с которым хотите поработать: Data.tel\n\n"
                "Файл с результатами - lalala.tmp\nФайл с найденными повторами - povtors.tmp\n",
         .rows = {{1, "Data.tel"}},
         .left = "q"},
        {.tool = "filejoin",
         .keys = "Data.tel<Enter>Other.tel<Enter>",
         .out = "******************** Объединение двух файлов *******************\n\n"
                "Введите имя первого файла: Data.tel\nВведите имя второго файла: Other.tel\n"
                "Файл Other.tel успешно добавлен в файл Data.tel\n",
         .rows = {{1, "Data.tel"}, {2, "Other.tel"}},
         .left = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        Scratch scratch;
        scratch.Write("Data.tel", LogOf({call}));
        scratch.Write("Other.tel", LogOf({call}));
        ScreenOptions options;
        options.outputToFile = true;
        // Fixes today's date for the run, so that the call does not grow older from one day to the
        // next and the output stays the same.
        options.date = "2024-05-20";
        Screen screen(c.tool, scratch, options);
        // The prompts go to the file, so the screen cannot tell when a tool is ready; that it
        // sleeps is the sign instead. Tools with no keys skip the loop.
        for (std::size_t from = 0; from < c.keys.size();) {
            // A name at a time, once the tool waits for it.
            const std::size_t enter = c.keys.find("<Enter>", from);
            // 7 is the length of "<Enter>", which goes with the name before it. "Data.tel<Enter>q"
            // is typed as the characters 0 to 14 and then, once the tool sleeps again, the q
            // alone, which has no Enter behind it and runs to the end of the keys.
            const std::size_t to = enter == std::string::npos ? c.keys.size() : enter + 7;
            ASSERT_TRUE(
                screen.WaitFor([&](const Screen&) { return WaitUntilAsleep(screen.pid, 1); }));
            Keys(screen, c.keys.substr(from, to - from));
            from = to;
        }
        const ScreenEnd end = screen.Finish();
        EXPECT_EQ(end.exitCode, 0);
        EXPECT_EQ(end.out, c.out);
        EXPECT_EQ(Filled(screen), c.rows);
        // The q typed for dupfind is expected here again: the tool does not take it.
        EXPECT_EQ(end.leftInput, c.left);
        EXPECT_TRUE(end.modesRestored);
    }
}

TEST(TerminalTools, FilejoinTakesTheFirstNameBackWithCtrlF) {
    Scratch scratch;
    scratch.Write("Data.tel", "A\r\nB\r\n");
    scratch.Write("Data.txt", "C\r\n");
    Screen screen("filejoin", scratch);
    const std::string first = "Введите имя первого файла: ";
    const std::string second = "Введите имя второго файла: ";
    // The prompt ends in a blank, which the row does not show, so the last byte is cut off before
    // comparing. A blank is one byte in UTF-8, so no letter is cut in half.
    ASSERT_TRUE(RowIs(screen, 3, first.substr(0, first.size() - 1)));
    Keys(screen, "Data.tel<Enter>");
    ASSERT_TRUE(RowIs(screen, 4, second.substr(0, second.size() - 1)));
    Keys(screen, "<C-f>");
    // The recalled name stands behind the prompt as if it had been typed, and can be edited like
    // typed text.
    ASSERT_TRUE(RowIs(screen, 4, second + "Data.tel"));
    // Two Backspaces turn "Data.tel" into "Data.t", and "xt" makes it "Data.txt".
    Keys(screen, "<BS><BS>xt<Enter>");
    const ScreenEnd end = screen.Finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_TRUE(end.modesRestored);
    EXPECT_EQ(Filled(screen),
              (RowMap{{1, "******************** Объединение двух файлов *******************"},
                      {3, first + "Data.tel"},
                      {4, second + "Data.txt"},
                      {5, "Файл Data.txt успешно добавлен в файл Data.tel"}}));
    // The second file's line comes behind those of the first, with the line ends kept.
    EXPECT_EQ(scratch.Read("Data.tel"), "A\r\nB\r\nC\r\n");
}

}  // namespace
