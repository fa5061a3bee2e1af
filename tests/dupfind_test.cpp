// dupfind as a script runs it: the typed name on standard input, the transcript on
// standard output, and the two output files compared byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

// Both output names are relative, so the tests look for the files at the top of the scratch
// directory, whatever directory the typed name leads to.
const std::string kResultName = "lalala.tmp";
const std::string kDuplicatesName = "povtors.tmp";

// The transcript up to the typed name, which the plain console echoes.
std::string Asked(const std::string& typed) {
    // The last newline belongs to the echoed name. A completed run prints exactly this text
    // followed by kCompleted, while a refused run prints this text followed by one line that gives
    // the reason.
    return "**************  Проверка на повторяющиеся записи **************\n"
           "\n"
           "Введите имя файла, с которым хотите поработать: " +
           typed + "\n";
}

// The leading newline leaves a blank line between the echoed name and the closing report. The run
// waits for its key after the last of these lines.
const std::string kCompleted =
    "\n"
    "Файл с результатами - lalala.tmp\n"
    "Файл с найденными повторами - povtors.tmp\n";

// Each text as a line with CR LF.
// A call record with the given character at position 27, right behind the duration.
std::string Call(char mark) {
    // Date, time and duration take 8 + 10 + 8 = 26 characters, the two blanks before the time
    // included, which puts the mark at position 27. Changing the width of one of these fields
    // would move the mark off the position that the pass treats specially.
    return CallLine({.date = "20.05.24",
                     .time = "  10:15:31",
                     .duration = "00:02:31",
                     .mark = mark,
                     .tag = "",
                     .number = "0712345678"});
}

// The name is sent with its line end and nothing behind it, so a run that goes on to wait for a
// key finds none in its input. A sizeLimit of -1 is the value for runs that are not meant to hit a
// file size limit.
RunOptions Typed(const std::string& typed, long long sizeLimit = -1) {
    RunOptions options;
    options.input = typed + "\n";
    options.fileSizeLimit = sizeLimit;
    return options;
}

// A completed run: the end of standard input behind the name is the key it waits for.
RunResult RunDupfind(const Scratch& scratch, const std::string& typed) {
    return RunTool("dupfind", scratch, Typed(typed));
}

// A run that must end by itself: its standard input stays open behind the typed name,
// so that a wait for a key shows as a run that does not end.
struct Outcome {
    RunResult result;
    // False means that the run was still going when the waiting time was over, so the result next
    // to it comes from a run that had to be finished from outside.
    bool endedByItself = false;
};

// The flag is taken before FinishTool collects the result, because it must describe the run while
// its input was still open. A tool that wrongly waits for a key or a lock therefore gives a failed
// check with a clear text instead of a test that hangs.
Outcome RunToItsEnd(const Scratch& scratch, const std::string& typed, long long sizeLimit = -1) {
    Running run = StartTool("dupfind", scratch, Typed(typed, sizeLimit));
    Outcome outcome;
    outcome.endedByItself = WaitUntil([&] { return Ended(run); }, 10);
    outcome.result = FinishTool(run);
    return outcome;
}

// A line is compared with its neighbour, not with the whole file: of A A A B A the first A is
// kept, the next two go to the duplicates, and the last A is kept again because B stands before
// it. A '_' at position 27 becomes ':' before the comparison, so both outputs carry ':'. The table
// also fixes that empty input gives one empty line in the result.
TEST(DupfindPass, KeepsOneLineOfEveryRunAndSeparatesTheRepeats) {
    // 255 is the longest line the tool accepts, so this pair shows that a line of full length is
    // still compared and written whole.
    const std::string x255(255, 'x');
    const struct {
        const char* what;
        // Where text follows the end-of-file mark, the literal is split or joined with LogOf. A
        // hex escape takes in all hex digits behind it, so the mark and a following C in one
        // literal would be read as a single, too large character code.
        std::string input;
        std::string result;
        std::string duplicates;
    } cases[] = {
        {.what = "runs",
         .input = LogOf({"A", "A", "A", "B", "A"}),
         .result = LogOf({"A", "B", "A"}),
         .duplicates = LogOf({"A", "A"})},
        {.what = "one line", .input = LogOf({"A"}), .result = LogOf({"A"}), .duplicates = ""},
        {.what = "all different",
         .input = LogOf({"A", "B", "C"}),
         .result = LogOf({"A", "B", "C"}),
         .duplicates = ""},
        {.what = "empty lines",
         .input = "\r\n\r\n\r\n",
         .result = "\r\n",
         .duplicates = "\r\n\r\n"},
        {.what = "'_' at 27 equals ':'",
         .input = LogOf({Call('_'), Call(':')}),
         .result = LogOf({Call(':')}),
         .duplicates = LogOf({Call(':')})},
        {.what = "':' then '_' twice",
         .input = LogOf({Call(':'), Call('_'), Call('_')}),
         .result = LogOf({Call(':')}),
         .duplicates = LogOf({Call(':'), Call(':')})},
        {.what = "'_' at 27 is written as ':'",
         .input = LogOf({Call('_'), "B"}),
         .result = LogOf({Call(':'), "B"}),
         .duplicates = ""},
        {.what = "other marks stay",
         .input = LogOf({Call('.'), Call(':')}),
         .result = LogOf({Call('.'), Call(':')}),
         .duplicates = ""},
        {.what = "'_' at 26",
         .input = LogOf({std::string(25, 'x') + "_y", std::string(25, 'x') + ":y"}),
         .result = LogOf({std::string(25, 'x') + "_y", std::string(25, 'x') + ":y"}),
         .duplicates = ""},
        {.what = "'_' at 28",
         .input = LogOf({std::string(27, 'x') + "_", std::string(27, 'x') + ":"}),
         .result = LogOf({std::string(27, 'x') + "_", std::string(27, 'x') + ":"}),
         .duplicates = ""},
        {.what = "'_' at 26, 27 and 28",
         .input = LogOf({std::string(25, 'x') + "___"}),
         .result = LogOf({std::string(25, 'x') + "_:_"}),
         .duplicates = ""},
        {.what = "exactly 26 characters",
         .input = LogOf({std::string(25, 'x') + "_", std::string(25, 'x') + ":"}),
         .result = LogOf({std::string(25, 'x') + "_", std::string(25, 'x') + ":"}),
         .duplicates = ""},
        {.what = "exactly 27 characters",
         .input = LogOf({std::string(26, 'x') + "_", std::string(26, 'x') + ":"}),
         .result = LogOf({std::string(26, 'x') + ":"}),
         .duplicates = LogOf({std::string(26, 'x') + ":"})},
        {.what = "trailing blanks",
         .input = LogOf({"A", "A ", "A  ", "A"}),
         .result = LogOf({"A", "A ", "A  ", "A"}),
         .duplicates = ""},
        {.what = "letter case",
         .input = LogOf({"abc", "ABC", Cp("запись"), Cp("Запись")}),
         .result = LogOf({"abc", "ABC", Cp("запись"), Cp("Запись")}),
         .duplicates = ""},
        {.what = "lines of 255",
         .input = LogOf({x255, x255, "B"}),
         .result = LogOf({x255, "B"}),
         .duplicates = LogOf({x255})},
        {.what = "empty input", .input = "", .result = "\r\n", .duplicates = ""},
        {.what = "last line without line end",
         .input = "A\r\nB",
         .result = LogOf({"A", "B"}),
         .duplicates = ""},
        {.what = "repeat without line end",
         .input = "A\r\nA",
         .result = LogOf({"A"}),
         .duplicates = LogOf({"A"})},
        {.what = "mark ends the input",
         .input = "A\r\nA\r\n\x1A" + LogOf({"A", "B"}),
         .result = LogOf({"A"}),
         .duplicates = LogOf({"A"})},
        {.what = "mark inside a line",
         .input = "A\r\nB\x1A"
                  "C\r\n",
         .result = LogOf({"A", "B"}),
         .duplicates = ""},
        {.what = "mark alone", .input = "\x1A" + LogOf({"A"}), .result = "\r\n", .duplicates = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps the outputs of one run from satisfying the checks of
        // the next.
        Scratch scratch;
        scratch.Write("Data.tel", c.input);
        // Older and longer outputs are replaced without a question.
        scratch.Write(kResultName, std::string(1000, 'r'));
        // 1000 characters are more than any result expected in the table, so a file that was
        // overwritten without being emptied first would show a tail of old characters.
        scratch.Write(kDuplicatesName, std::string(1000, 'd'));
        const RunResult r = RunDupfind(scratch, "Data.tel");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, Asked("Data.tel") + kCompleted);
        EXPECT_EQ(scratch.Read(kResultName), c.result);
        EXPECT_EQ(scratch.Read(kDuplicatesName), c.duplicates);
        // The input keeps its own bytes, including a '_' at position 27 that the outputs show as
        // ':'.
        EXPECT_EQ(scratch.Read("Data.tel"), c.input);
        // The full list of names also proves that no work file or backup stays behind.
        EXPECT_EQ(scratch.Files(),
                  (std::vector<std::string>{"Data.tel", kResultName, kDuplicatesName}));
    }
}

// Letter case is ignored when the file is looked up, for Latin and Cyrillic names alike, but the
// transcript repeats the name as it was typed. The differing contents D, E F and G tell which file
// was really read.
TEST(DupfindNames, TheTypedNameFindsItsFileAndTheOutputsStayHere) {
    const struct {
        std::string typed;
        std::string result;
        std::string duplicates;
    } cases[] = {
        {.typed = "Data.tel", .result = LogOf({"D"}), .duplicates = LogOf({"D"})},
        {.typed = "data.TEL", .result = LogOf({"D"}), .duplicates = LogOf({"D"})},
        {.typed = "sub/Дата.tel", .result = LogOf({"E", "F"}), .duplicates = ""},
        {.typed = "sub/ДАТА.TEL", .result = LogOf({"E", "F"}), .duplicates = ""},
        // An output's name in another directory is another file.
        {.typed = "sub/lalala.tmp", .result = LogOf({"G"}), .duplicates = LogOf({"G", "G"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Scratch scratch;
        fs::create_directory(scratch.dir / "sub");
        scratch.Write("Data.tel", LogOf({"D", "D"}));
        scratch.Write("sub/Дата.tel", LogOf({"E", "F"}));
        scratch.Write("sub/lalala.tmp", LogOf({"G", "G", "G"}));
        // Neither output exists at the top yet, so this picture holds the inputs alone.
        const auto before = Snapshot(scratch);
        const RunResult r = RunDupfind(scratch, c.typed);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, Asked(c.typed) + kCompleted);
        EXPECT_EQ(scratch.Read(kResultName), c.result);
        EXPECT_EQ(scratch.Read(kDuplicatesName), c.duplicates);
        auto after = Snapshot(scratch);
        // With the two new outputs taken out, the rest must equal the first picture. This catches
        // a changed input as well as outputs written into sub, above all over sub/lalala.tmp.
        after.erase(kResultName);
        after.erase(kDuplicatesName);
        EXPECT_EQ(after, before);
    }
    // An absolute name works like any other.
    Scratch scratch;
    scratch.Write("Data.tel", LogOf({"A", "A", "B"}));
    const std::string typed = scratch.Path("Data.tel");
    const RunResult r = RunDupfind(scratch, typed);
    EXPECT_EQ(r.out, Asked(typed) + kCompleted);
    EXPECT_EQ(scratch.Read(kResultName), LogOf({"A", "B"}));
    EXPECT_EQ(scratch.Read(kDuplicatesName), LogOf({"A"}));
}

TEST(DupfindNames, ANameNotFoundEndsTheRunAtOnceAndMakesNoFile) {
    // The names cover an empty answer, blanks before and behind that must not be trimmed, a
    // directory, a missing directory and a long name that has to come back uncut. lalala.tmp is in
    // the list because no such file exists here: it is then reported as not found, not refused as
    // an output.
    for (const std::string& typed :
         std::vector<std::string>{"", "Nosuch.tel", " Data.tel", "Data.tel ", "sub",
                                  "nosuch/Data.tel", "lalala.tmp", std::string(126, 'n')}) {
        SCOPED_TRACE("[" + typed + "]");
        Scratch scratch;
        fs::create_directory(scratch.dir / "sub");
        scratch.Write("Data.tel", LogOf({"A", "A"}));
        // The old duplicates file must survive while the result file stays missing, so the
        // comparison at the end catches an output that was emptied or created too early.
        scratch.Write(kDuplicatesName, "old repeats\r\n");
        const auto before = Snapshot(scratch);
        const Outcome run = RunToItsEnd(scratch, typed);
        EXPECT_TRUE(run.endedByItself) << "waited for a key";
        // A name that is not found still ends with exit code 0, so a script can tell this case
        // only by the transcript.
        EXPECT_EQ(run.result.exitCode, 0);
        // The name is put in as typed, even when it is empty: the message then has two blanks in a
        // row between its words.
        EXPECT_EQ(run.result.out, Asked(typed) + "Файл " + typed + " не найден!!!\n");
        EXPECT_EQ(Snapshot(scratch), before);
    }
}

// The refusal depends on which file the name leads to, not on its spelling: other letter case, a
// path through sub, a symbolic link and a hard link all count as the output itself. The message
// shows the typed name first and then the output it was matched with.
TEST(DupfindLimits, AnOutputFileIsRefusedAsInputUnderAnyName) {
    enum class Link { None, Symbolic, Hard };
    const std::string asResult = " нельзя проверить: это файл с результатами lalala.tmp!!!\n";
    const std::string asRepeats =
        " нельзя проверить: это файл с найденными повторами povtors.tmp!!!\n";
    const struct {
        std::string typed;
        Link link;
        std::string linkName;
        // A symbolic link's target is resolved from the directory of the link, hence
        // "../povtors.tmp" for a link in sub. A hard link's target is taken from the scratch
        // directory.
        std::string linkTarget;
        std::string why;
    } cases[] = {
        {.typed = "lalala.tmp",
         .link = Link::None,
         .linkName = "",
         .linkTarget = "",
         .why = asResult},
        {.typed = "povtors.tmp",
         .link = Link::None,
         .linkName = "",
         .linkTarget = "",
         .why = asRepeats},
        {.typed = "LALALA.TMP",
         .link = Link::None,
         .linkName = "",
         .linkTarget = "",
         .why = asResult},
        {.typed = "./povtors.tmp",
         .link = Link::None,
         .linkName = "",
         .linkTarget = "",
         .why = asRepeats},
        {.typed = "sub/../lalala.tmp",
         .link = Link::None,
         .linkName = "",
         .linkTarget = "",
         .why = asResult},
        {.typed = "link.tel",
         .link = Link::Symbolic,
         .linkName = "link.tel",
         .linkTarget = "lalala.tmp",
         .why = asResult},
        {.typed = "sub/up.tel",
         .link = Link::Symbolic,
         .linkName = "sub/up.tel",
         .linkTarget = "../povtors.tmp",
         .why = asRepeats},
        {.typed = "copy.tel",
         .link = Link::Hard,
         .linkName = "copy.tel",
         .linkTarget = "povtors.tmp",
         .why = asRepeats},
        // The result file is a link to the input: making it would empty the input.
        {.typed = "Data.tel",
         .link = Link::Symbolic,
         .linkName = "lalala.tmp",
         .linkTarget = "Data.tel",
         .why = asResult},
        {.typed = "Data.tel",
         .link = Link::Hard,
         .linkName = "povtors.tmp",
         .linkTarget = "Data.tel",
         .why = asRepeats},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed + " " + c.linkName);
        Scratch scratch;
        fs::create_directory(scratch.dir / "sub");
        scratch.Write("Data.tel", LogOf({"A", "A"}));
        scratch.Write(kResultName, LogOf({"R", "R"}));
        scratch.Write(kDuplicatesName, LogOf({"P", "P"}));
        const fs::path link = scratch.dir / c.linkName;
        // The last two cases put a link where an output was just written, and a link cannot be
        // created over an existing name. Without the condition, an empty linkName would make this
        // path the scratch directory itself.
        if (c.link != Link::None) fs::remove(link);
        if (c.link == Link::Symbolic) fs::create_symlink(c.linkTarget, link);
        if (c.link == Link::Hard) fs::create_hard_link(scratch.dir / c.linkTarget, link);
        // Taken after the links are in place, so that the comparison covers them too.
        const auto before = Snapshot(scratch);
        const Outcome run = RunToItsEnd(scratch, c.typed);
        EXPECT_TRUE(run.endedByItself) << "waited for a key";
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.out, Asked(c.typed) + "Файл " + c.typed + c.why);
        EXPECT_EQ(Snapshot(scratch), before);
    }
}

// The message is the same whichever of the two names is the link, and the exit code stays 0.
TEST(DupfindLimits, TwoOutputNamesOfOneFileAreRefusedNotWaitedFor) {
    // Each output is locked while it is written: one file under both names would wait
    // for its own lock.
    const std::string refused =
        "Файл povtors.tmp нельзя записать: это файл с результатами lalala.tmp!!!\n";
    const struct {
        const char* what;
        bool symbolic;
        std::string linkName;
        std::string linkTarget;
    } cases[] = {
        {.what = "a link to the result file",
         .symbolic = true,
         .linkName = kDuplicatesName,
         .linkTarget = kResultName},
        {.what = "a link to the duplicates file",
         .symbolic = true,
         .linkName = kResultName,
         .linkTarget = kDuplicatesName},
        {.what = "a second name",
         .symbolic = false,
         .linkName = kDuplicatesName,
         .linkTarget = kResultName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        scratch.Write("Data.tel", LogOf({"A", "A"}));
        // Only the target is written, since the link supplies the second name. Its old text shows
        // that the refusal comes before either output is emptied.
        scratch.Write(c.linkTarget, LogOf({"old"}));
        if (c.symbolic) {
            fs::create_symlink(c.linkTarget, scratch.dir / c.linkName);
        } else {
            fs::create_hard_link(scratch.dir / c.linkTarget, scratch.dir / c.linkName);
        }
        const auto before = Snapshot(scratch);
        const Outcome run = RunToItsEnd(scratch, "Data.tel");
        EXPECT_TRUE(run.endedByItself) << "waited for a key or a lock";
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.out, Asked("Data.tel") + refused);
        EXPECT_EQ(Snapshot(scratch), before);
    }
}

// No line is cut silently: a line over 255 characters stops the run before anything is
// written, as a log's does in the tools that rewrite one (exit code 65, the same line on
// the console and on standard error), wherever it stands; the outputs stay as they were.
// Text behind an end-of-file mark ends the input as it always has.
TEST(DupfindLimits, ALineOver255CharactersStopsTheRunBeforeAnythingIsWritten) {
    std::string notes;  // a text file as Linux editors write it: LF line ends
    for (int i = 1; notes.size() < 1989; ++i) notes += "note " + std::to_string(i) + ", LF only\n";
    notes.resize(1989);
    int edge = 0;  // lines up to the end of the first buffer the tool reads
    const std::string upToTheEdge = LinesUpToTheEdge(100, edge);
    // LinesUpToTheEdge stores its number of lines in edge, so a line placed behind that text has
    // the number edge + 1.
    const std::string next = std::to_string(edge + 1);
    std::string beyond;  // the result of a whole first buffer would be written by now
    // The lines run from "call 0" to "call 1999", 20890 bytes with their line ends, and no two
    // neighbours are equal. The long line added behind them is number 2001.
    for (int i = 0; i < 2000; ++i) beyond += LogOf({"call " + std::to_string(i)});
    const std::string beyondLines = std::to_string(2001);
    const std::string x255(255, 'x');
    const std::string longer = " длиннее 255 символов";
    const struct {
        const char* what;
        std::string input;
        // An empty text also selects the other branch of the loop, where the run is expected to
        // complete.
        std::string said;  // behind "Файл Data.tel не изменён: строка "; empty: none
        std::string result;  // when the run completes
    } cases[] = {
        {.what = "LF line ends",
         .input = notes,
         .said = "1" + longer + " (строки кончаются LF без CR?)",
         .result = ""},
        {.what = "a line of 300",
         .input = LogOf({"A", std::string(300, 'y'), "B"}),
         .said = "2" + longer,
         .result = ""},
        {.what = "a line of 256",
         .input = LogOf({std::string(256, 'y')}),
         .said = "1" + longer,
         .result = ""},
        {.what = "a line of 300 beyond the first buffer",
         .input = beyond + LogOf({std::string(300, 'y')}),
         .said = beyondLines + longer,
         .result = ""},
        {.what = "256 across the end of the first buffer",
         .input = upToTheEdge + LogOf({std::string(256, 'y'), "next"}),
         .said = next + longer,
         .result = ""},
        {.what = "255 across the end of the first buffer",
         .input = upToTheEdge + LogOf({x255, "next"}),
         .said = "",
         .result = upToTheEdge + LogOf({x255, "next"})},
        {.what = "text behind a mark beyond the first buffer",
         .input = upToTheEdge + LogOf({"last"}) + "\x1A" + LogOf({std::string(300, 'y')}),
         .said = "",
         .result = upToTheEdge + LogOf({"last"})},
        {.what = "CR LF behind a mark beyond the first buffer",
         .input = upToTheEdge + LogOf({"last"}) + "\x1A\r\n",
         .said = "",
         .result = upToTheEdge + LogOf({"last"})},
    };
    for (const auto& c : cases) {
        // With outputs in place the run must leave their old text alone; without them it must not
        // create any. Each half catches an early opening that the other could miss.
        for (const bool outputsThere : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (outputsThere ? ", outputs there" : ""));
            Scratch scratch;
            scratch.Write("Data.tel", c.input);
            if (outputsThere) {
                scratch.Write(kResultName, "old result\r\n");
                scratch.Write(kDuplicatesName, "old repeats\r\n");
            }
            if (c.said.empty()) {
                // A completed run waits for a key, so it goes through RunDupfind, where the end of
                // input serves as one. Its duplicates file is empty because no input in these
                // cases repeats a neighbouring line.
                EXPECT_EQ(RunDupfind(scratch, "Data.tel").exitCode, 0);
                EXPECT_EQ(scratch.Read(kResultName), c.result);
                EXPECT_EQ(scratch.Read(kDuplicatesName), "");
                continue;
            }
            const auto before = Snapshot(scratch);
            const Outcome run = RunToItsEnd(scratch, "Data.tel");
            EXPECT_TRUE(run.endedByItself) << "waited for a key";
            EXPECT_EQ(run.result.exitCode, 65);
            EXPECT_EQ(run.result.out,
                      Asked("Data.tel") + "Файл Data.tel не изменён: строка " + c.said + "\n");
            // Standard error carries the same reason in another frame, with the tool and the file
            // in front, so a script sees it even when the transcript is thrown away.
            EXPECT_EQ(run.result.err, "dupfind: Data.tel: не изменён: строка " + c.said + "\n");
            EXPECT_EQ(Snapshot(scratch), before);
        }
    }
}

TEST(DupfindRun, ACompletedRunWaitsForAKeyAndLeavesItUnread) {
    Scratch scratch;
    scratch.Write("Data.tel", LogOf({"A", "A", "B"}));
    RunOptions options;
    options.input = "Data.tel\n";
    Running run = StartTool("dupfind", scratch, options);
    // Once the last line of the report is out, the work is done and only the wait for the key
    // remains. Going on earlier would test a run that is still busy.
    ASSERT_TRUE(
        WaitForOutput(run, [](const std::string& s) { return s.ends_with("povtors.tmp\n"); }));
    // A second reader of the tool's keyboard, to see what is left in it afterwards.
    const int keyboard =
        open(("/proc/" + std::to_string(run.pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
    // The descriptor has to be opened while the tool is still running, because its /proc entry
    // goes away with it. It is non-blocking, so the read further down fails at once instead of
    // hanging if the tool has swallowed the key.
    ASSERT_GE(keyboard, 0);
    // This check uses up its full waiting time when the tool behaves as expected, hence the short
    // limit.
    EXPECT_FALSE(WaitUntil([&] { return Ended(run); }, 1)) << "ended without a key";
    // One byte without a line end must be enough: the tool waits for a key, not for a typed line.
    ASSERT_EQ(write(run.inputFd, "k", 1), 1);
    EXPECT_TRUE(WaitUntil([&] { return Ended(run); }));
    const RunResult r = FinishTool(run);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, Asked("Data.tel") + kCompleted);
    char left[8] = {};
    // The buffer is larger than the one byte expected, so anything else left over, such as the
    // line end behind the name, would show as a higher count.
    EXPECT_EQ(read(keyboard, left, sizeof left), 1);
    EXPECT_EQ(left[0], 'k');
    close(keyboard);
    EXPECT_EQ(scratch.Read(kResultName), LogOf({"A", "B"}));
}

TEST(DupfindFailures, AFailingFileOperationStopsTheRunWithItsCode) {
    std::string input;
    // Numbers from 10 to 39 keep every line at 7 + 34 + 2 = 43 bytes, 1290 in all, and make all
    // lines different, so nothing is due in the duplicates file.
    for (int i = 10; i < 40; ++i)
        input += LogOf({"line " + std::to_string(i) + std::string(34, '.')});
    // The expected remainder in the table follows from this limit. A line end must start at 510 or
    // earlier to fit into 512 bytes; the last one that does starts at 471, which leaves 473 bytes,
    // or 11 whole lines of 43.
    constexpr long long kLimit = 512;  // room for the transcript, not for the result
    const struct {
        const char* what;
        std::string readOnly;
        long long sizeLimit;
        int code;
        // The order of opening shows here. If the result file cannot be opened, the duplicates
        // file keeps its old text; if the duplicates file cannot be opened, the result file has
        // already been emptied.
        std::string result;      // afterwards
        std::string duplicates;  // afterwards
    } cases[] = {
        // The input is opened first, the result file before the duplicates file.
        {.what = "result file read-only",
         .readOnly = kResultName,
         .sizeLimit = -1,
         .code = 5,
         .result = "old result",
         .duplicates = "old repeats"},
        {.what = "duplicates file read-only",
         .readOnly = kDuplicatesName,
         .sizeLimit = -1,
         .code = 5,
         .result = "",
         .duplicates = "old repeats"},
        // Only whole lines reach the disk before the failing write.
        {.what = "disk full",
         .readOnly = "",
         .sizeLimit = kLimit,
         .code = 101,
         .result = input.substr(0, input.rfind("\r\n", kLimit - 2) + 2),
         .duplicates = ""},
    };
    std::vector<std::string> sites;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        scratch.Write("Data.tel", input);
        scratch.Write(kResultName, "old result");
        scratch.Write(kDuplicatesName, "old repeats");
        // Taking away the write permission stops an ordinary user but not root, so these cases
        // depend on the account that runs the tests.
        if (!c.readOnly.empty()) fs::permissions(scratch.dir / c.readOnly, fs::perms::owner_read);
        const Outcome run = RunToItsEnd(scratch, "Data.tel", c.sizeLimit);
        EXPECT_TRUE(run.endedByItself) << "waited for a key";
        EXPECT_EQ(run.result.exitCode, c.code);
        const std::string& out = run.result.out;
        // This has to be an ASSERT: a transcript shorter than the expected start would make substr
        // below throw.
        ASSERT_TRUE(out.starts_with(Asked("Data.tel"))) << out;
        const std::string tail = out.substr(Asked("Data.tel").size());
        // The tail must be a failure report with the expected code. An empty value means that it
        // was not recognised as one.
        const std::optional<std::string> site = ReportSite(tail, c.code);
        EXPECT_TRUE(site) << tail;
        if (site) sites.push_back(*site);
        EXPECT_EQ(scratch.Read(kResultName), c.result);
        EXPECT_EQ(scratch.Read(kDuplicatesName), c.duplicates);
        EXPECT_EQ(scratch.Read("Data.tel"), input);
    }
    // Each failure is reported at a check site of its own.
    ASSERT_EQ(sites.size(), 3U);
    EXPECT_NE(sites[0], sites[1]);
    EXPECT_NE(sites[1], sites[2]);
    EXPECT_NE(sites[0], sites[2]);
}

}  // namespace
