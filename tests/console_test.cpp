// The plain console and the program end, as a script sees them: the transcript on
// standard output, the keyboard as lines of standard input, the report, the break.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

// Each call has a Scratch of its own, so no run sees the files of another. Without an input
// argument the keyboard is at its end from the start.
RunResult Probe(std::vector<std::string> steps, std::string input = "") {
    Scratch scratch;
    RunOptions options;
    options.args = std::move(steps);
    options.input = std::move(input);
    return RunTool("console_probe", scratch, options);
}

// A move breaks the line only when something stands on it: after "Dt" it gives the break before
// "next", after "line:x" it adds nothing. A clear leaves no trace, and a last text without a line
// end gets none.
TEST(PlainConsole, TranscriptHoldsTheTextsLineByLine) {
    const struct {
        std::vector<std::string> steps;
        std::string out;
    } cases[] = {
        {.steps = {"line:Привет", "line:"}, .out = "Привет\n\n"},
        {.steps = {"clear", "text:a", "text:b", "line:c"}, .out = "abc\n"},
        {.steps = {"text:Запись в файл: ", "text:Dt", "move:1,5", "text:next"},
         .out = "Запись в файл: Dt\nnext"},
        {.steps = {"line:x", "move:1,3", "line:y"}, .out = "x\ny\n"},
        {.steps = {"bytes:4109420842", "line:"},
         .out = "A○BB\n"},  // tab shown as its glyph; BS erases nothing
        {.steps = {"bytes:07c9cdbb0d0a"}, .out = "╔═╗\n"},  // the beep shows nothing
    };
    for (const auto& c : cases) {
        const RunResult r = Probe(c.steps);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.steps);
    }
}

// The steps with every text made ready for the console before it is written.
std::vector<std::string> MadeReady(std::vector<std::string> steps) {
    for (std::string& step : steps) {
        // Only the verb changes, the colon and the text stay: "text:ab" becomes "shown:ab" and
        // "bytes:07" becomes "shownbytes:07". The "line:" steps pass unchanged, so they run alike
        // on both sides of the comparison.
        if (step.starts_with("text:")) step.replace(0, 4, "shown");
        if (step.starts_with("bytes:")) step.replace(0, 5, "shownbytes");
    }
    return steps;
}

// A text made ready once (an archive's name) is shown byte for byte as the text itself,
// in every character set.
TEST(PlainConsole, ATextMadeReadyShowsAsTheTextItself) {
    // The texts are split where state between two writes matters: a move between two names, a beep
    // and a line end as texts of their own, an empty text before a line.
    const std::vector<std::string> cases[] = {
        {"move:1,5", "text:Запись в файл: ", "text:Dt032024.tel", "move:1,5",
         "text:Запись в файл: ", "text:Dt042024.tel", "line:"},
        {"text:ab", "bytes:07", "bytes:0d0a", "text:cd", "bytes:41084243", "line:"},
        {"bytes:c9cdbb01091b7f", "bytes:b0b1b2dbf0f1fc", "text:", "line:№"},
    };
    for (const char* lang : {"LANG=C.UTF-8", "LANG=ru_RU.KOI8-R", "LANG=ru_RU.CP866"}) {
        for (const auto& steps : cases) {
            const std::string what = std::string(lang) + " " + testing::PrintToString(steps);
            Scratch plain;
            Scratch ready;
            RunOptions options;
            options.env = {lang};
            options.args = steps;
            const RunResult asText = RunTool("console_probe", plain, options);
            options.args = MadeReady(steps);
            const RunResult asReady = RunTool("console_probe", ready, options);
            EXPECT_EQ(asText.exitCode, 0) << what;
            EXPECT_EQ(asReady.exitCode, 0) << what;
            // Two empty outputs would be equal too, so the comparison below means something only
            // if the plain run showed text.
            EXPECT_FALSE(asText.out.empty()) << what;
            EXPECT_EQ(asReady.out, asText.out) << what;
        }
    }
}

// What was read is repeated in the transcript with a line end, then the probe shows it again in
// brackets. A carriage return and a tab are dropped, a last line needs no line end, the end of
// input reads as an empty line, and 130 characters come through as 126.
TEST(PlainConsole, KeyboardLinesComeFromStandardInput) {
    const struct {
        std::string input;
        std::vector<std::string> steps;
        std::string out;
    } cases[] = {
        {.input = "Data.tel\n",
         .steps = {"text:Имя: ", "read"},
         .out = "Имя: Data.tel\n[Data.tel]\n"},
        {.input = "a\r\nb\n", .steps = {"read", "read"}, .out = "a\n[a]\nb\n[b]\n"},
        {.input = "", .steps = {"text:> ", "read"}, .out = "> \n[]\n"},
        {.input = "last", .steps = {"read"}, .out = "last\n[last]\n"},
        {.input = "Отчёт.txt\n", .steps = {"read"}, .out = "Отчёт.txt\n[Отчёт.txt]\n"},
        {.input = std::string(130, 'k') + "\n",
         .steps = {"read"},
         .out = std::string(126, 'k') + "\n[" + std::string(126, 'k') + "]\n"},
        {.input = "a\tb\n", .steps = {"read"}, .out = "ab\n[ab]\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = Probe(c.steps, c.input);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.input);
    }
}

// The probe loops on KeyWaiting until it is true. With the empty input given here, a false answer
// would keep it in that loop and the run would end as timed out.
TEST(PlainConsole, KeyWaitingIsTrueAtTheEndOfInput) {
    const RunResult r = Probe({"wait", "line:done"});
    EXPECT_EQ(r.out, "done\n");
    EXPECT_FALSE(r.timedOut);
}

TEST(ProgramEnd, ExitCodesAndTheRunTimeErrorReport) {
    EXPECT_EQ(Probe({"end:0"}).exitCode, 0);
    EXPECT_EQ(Probe({"end:7"}).exitCode, 7);
    // The failed check ends the program with its own code as the exit code, so the line after it
    // must not appear.
    const RunResult first = Probe({"text:Сообщение", "fail:5", "line:never"});
    EXPECT_EQ(first.exitCode, 5);
    const std::string shown = "Сообщение\n";
    // The unfinished text gets a line end first, so the report starts on a line of its own.
    EXPECT_TRUE(first.out.starts_with(shown) && IsReport(first.out.substr(shown.size()), 5))
        << first.out;
    // Each check site has its own value, the same in every run.
    EXPECT_EQ(Probe({"fail:5"}).out, first.out.substr(first.out.find("Runtime")));
    const RunResult other = Probe({"other:104"});
    EXPECT_EQ(other.exitCode, 104);
    EXPECT_TRUE(other.out.starts_with("Runtime error 104 at 0000:"));
    // The first 26 characters are "Runtime error 104 at 0000:". The rest belongs to the check
    // site, so it is compared without the code, which differs anyway.
    EXPECT_NE(other.out.substr(26), first.out.substr(first.out.find("Runtime") + 26));
    // The code is padded to three digits, which makes this prefix 18 characters long.
    EXPECT_EQ(Probe({"fail:2"}).out.substr(0, 18), "Runtime error 002 ");
}

TEST(BreakKey, ABreakAtThePromptEndsTheRunAtOnce) {
    Scratch scratch;
    RunOptions options;
    options.args = {"text:Введите имя: ", "read", "line:never"};
    Running run = StartTool("console_probe", scratch, options);
    // Once the prompt is out, StartProgram has returned, so the signal cannot meet a program that
    // is still starting.
    ASSERT_TRUE(WaitForOutput(run, [](const std::string& s) { return s.ends_with("имя: "); }));
    run.Signal(SIGINT);
    const RunResult r = FinishTool(run);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "Введите имя: ^C\n");
}

TEST(BreakKey, ABreakDuringWorkActsAtTheNextConsoleWrite) {
    Scratch scratch;
    RunOptions options;
    // The sleep gives the signal 300 ms to arrive between two writes. The write after it still
    // shows its whole line, then the break ends the run before "never".
    options.args = {"line:start", "sleep:300", "line:after", "line:never"};
    Running run = StartTool("console_probe", scratch, options);
    ASSERT_TRUE(WaitForOutput(run, [](const std::string& s) { return s == "start\n"; }));
    ASSERT_TRUE(WaitUntilAsleep(run.pid));  // past the message's own break check
    run.Signal(SIGINT);
    const RunResult r = FinishTool(run);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "start\nafter\n^C\n");
}

TEST(BreakKey, ABreakWithNoLaterOutputActsAtTheEnd) {
    Scratch scratch;
    RunOptions options;
    // No write follows the sleep, so the break is left to EndProgram: the exit code is 255
    // although the probe asks for 0.
    options.args = {"line:start", "sleep:300"};
    Running run = StartTool("console_probe", scratch, options);
    ASSERT_TRUE(WaitForOutput(run, [](const std::string& s) { return s == "start\n"; }));
    ASSERT_TRUE(WaitUntilAsleep(run.pid));  // past the message's own break check
    run.Signal(SIGINT);
    const RunResult r = FinishTool(run);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "start\n^C\n");
}

}  // namespace
