// filejoin as a script runs it: the two typed names on standard input, the transcript
// on standard output, and the grown first file compared byte for byte.
#include <sys/wait.h>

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

// The transcript up to the two typed names, which the plain console echoes.
std::string Asked(const std::string& first, const std::string& second) {
    return "******************** Объединение двух файлов *******************\n"
           "\n"
           "Введите имя первого файла: " +
           first + "\nВведите имя второго файла: " + second + "\n";
}

std::string Added(const std::string& first, const std::string& second) {
    return "Файл " + second + " успешно добавлен в файл " + first + "\n";
}

// Each text as a line with CR LF.
// The name behind as many "./" (and one "/" more where the count is odd) as make it 126
// characters long, the most a typed line holds; it still finds the same file.
std::string LongName(const std::string& name) {
    constexpr std::size_t kTypedLineMax = 126;
    std::size_t characters = 0;
    for (const char c : name) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    std::string padded;
    while (characters + padded.size() + 2 <= kTypedLineMax) padded += "./";
    if (characters + padded.size() < kTypedLineMax) padded += "/";
    return padded + name;
}

struct Outcome {
    RunResult result;
    bool endedByItself = false;
};

// filejoin never waits for a key: its standard input stays open behind the two names,
// and the run must end by itself. The size limit stops a file that grows without end.
Outcome RunFilejoin(const Scratch& scratch, const std::string& first, const std::string& second,
                    long long sizeLimit = 1 << 20, long long openFileLimit = -1) {
    RunOptions options;
    options.input = first + "\n" + second + "\n";
    options.fileSizeLimit = sizeLimit;
    options.openFileLimit = openFileLimit;
    // A sanitized tool's leak check at its end needs a file of its own, which a limit
    // reached by a fail-stop does not leave it.
    if (openFileLimit >= 0) options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    Running run = StartTool("filejoin", scratch, options);
    Outcome outcome;
    outcome.endedByItself = WaitUntil([&] { return Ended(run); }, 10);
    outcome.result = FinishTool(run);
    return outcome;
}

TEST(FilejoinCopy, AppendsTheLinesOfTheSecondFileBehindTheFirst) {
    const std::string x255(255, 'x');
    const std::string far(200, 'f');
    const struct {
        const char* what;
        std::string first;
        std::string second;
        std::string joined;
    } cases[] = {
        {.what = "lines",
         .first = LogOf({"A", "B"}),
         .second = LogOf({"C", "D"}),
         .joined = LogOf({"A", "B", "C", "D"})},
        {.what = "first without line end",
         .first = "A",
         .second = LogOf({"B"}),
         .joined = LogOf({"AB"})},
        {.what = "empty first", .first = "", .second = LogOf({"C"}), .joined = LogOf({"C"})},
        {.what = "mark at the end of the first",
         .first = LogOf({"A"}) + "\x1A",
         .second = LogOf({"C"}),
         .joined = LogOf({"A", "C"})},
        {.what = "text behind the mark",
         .first = LogOf({"A"}) + "\x1A" + "junk\r\n\x1Amore",
         .second = LogOf({"C"}),
         .joined = LogOf({"A", "C"})},
        {.what = "mark before the last 128 bytes",
         .first = LogOf({"A"}) + "\x1A" + LogOf({far}),
         .second = LogOf({"C"}),
         .joined = LogOf({"A"}) + "\x1A" + LogOf({far, "C"})},
        {.what = "empty second", .first = LogOf({"A"}), .second = "", .joined = LogOf({"A"})},
        {.what = "empty second drops the mark",
         .first = LogOf({"A"}) + "\x1A",
         .second = "",
         .joined = LogOf({"A"})},
        {.what = "second without last line end",
         .first = LogOf({"A"}),
         .second = "C\r\nD",
         .joined = LogOf({"A", "C", "D"})},
        {.what = "a line of 255 in the second",
         .first = LogOf({"A"}),
         .second = LogOf({x255, "D"}),
         .joined = LogOf({"A", x255, "D"})},
        {.what = "mark in the second",
         .first = LogOf({"A"}),
         .second = "C\r\n\x1A" + LogOf({"D"}),
         .joined = LogOf({"A", "C"})},
        {.what = "empty lines of the second",
         .first = LogOf({"A"}),
         .second = "\r\n\r\n",
         .joined = LogOf({"A", "", ""})},
        {.what = "lines copied as they are",
         .first = LogOf({"A"}),
         .second = LogOf({Cp("Запись  _ "), "A"}),
         .joined = LogOf({"A", Cp("Запись  _ "), "A"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        scratch.Write("first.tel", c.first);
        scratch.Write("second.tel", c.second);
        const Outcome run = RunFilejoin(scratch, "first.tel", "second.tel");
        EXPECT_TRUE(run.endedByItself) << "waited for a key";
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.out,
                  Asked("first.tel", "second.tel") + Added("first.tel", "second.tel"));
        EXPECT_EQ(scratch.Read("first.tel"), c.joined);
        EXPECT_EQ(scratch.Read("second.tel"), c.second);
        EXPECT_EQ(scratch.Files(), (std::vector<std::string>{"first.tel", "second.tel"}));
    }
}

TEST(FilejoinNames, TheTypedNamesFindTheirFilesAndStandInTheMessage) {
    const struct {
        std::string first;
        std::string second;
    } cases[] = {
        {.first = "Data.tel", .second = "sub/Архив.tel"},
        {.first = "DATA.TEL", .second = "sub/АРХИВ.tel"},
        {.first = "sub/../Data.tel", .second = "./sub/Архив.tel"},
        // The line of two names of 126 characters is longer than one text holds.
        {.first = LongName("Data.tel"), .second = LongName("sub/Архив.tel")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " " + c.second);
        Scratch scratch;
        fs::create_directory(scratch.dir / "sub");
        scratch.Write("Data.tel", LogOf({"A"}));
        scratch.Write("sub/Архив.tel", LogOf({Cp("Б")}));
        const Outcome run = RunFilejoin(scratch, c.first, c.second);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.out, Asked(c.first, c.second) + Added(c.first, c.second));
        EXPECT_EQ(scratch.Read("Data.tel"), LogOf({"A", Cp("Б")}));
        EXPECT_EQ(scratch.Read("sub/Архив.tel"), LogOf({Cp("Б")}));
    }
}

TEST(FilejoinNames, AMissingFileIsNamedWithTheOtherAndNothingChanges) {
    const struct {
        std::string first;
        std::string second;
    } cases[] = {
        {.first = "a.tel", .second = "missing.tel"},
        {.first = "missing.tel", .second = "b.tel"},
        {.first = "x.tel", .second = "y.tel"},
        {.first = "", .second = ""},
        {.first = "a.tel", .second = ""},
        {.first = "", .second = "b.tel"},
        {.first = "sub", .second = "b.tel"},
        {.first = "a.tel", .second = "sub"},
        {.first = "missing.tel", .second = "missing.tel"},
        {.first = " a.tel", .second = "b.tel"},
        {.first = "a.tel", .second = "b.tel "},
        {.first = "nosuch/a.tel", .second = "b.tel"},
        {.first = std::string(126, 'm'), .second = std::string(126, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.first + "] [" + c.second + "]");
        Scratch scratch;
        fs::create_directory(scratch.dir / "sub");
        scratch.Write("a.tel", LogOf({"A"}) + "\x1A");
        scratch.Write("b.tel", LogOf({"B"}));
        const auto before = Snapshot(scratch);
        const Outcome run = RunFilejoin(scratch, c.first, c.second);
        EXPECT_TRUE(run.endedByItself) << "waited for a key";
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.out, Asked(c.first, c.second) + "Не найден файл " + c.first + " или " +
                                      c.second + "!!!\n");
        EXPECT_EQ(Snapshot(scratch), before);
    }
}

TEST(FilejoinLimits, OneFileNamedTwiceIsRefused) {
    enum class Link { None, Symbolic, Hard };
    const struct {
        std::string first;
        std::string second;
        Link link;
        std::string linkName;  // made for the case, to a.tel
    } cases[] = {
        {.first = "a.tel", .second = "a.tel", .link = Link::None, .linkName = ""},
        {.first = "a.tel", .second = "A.TEL", .link = Link::None, .linkName = ""},
        {.first = "./a.tel", .second = "a.tel", .link = Link::None, .linkName = ""},
        {.first = "a.tel", .second = "sub/../a.tel", .link = Link::None, .linkName = ""},
        {.first = "a.tel", .second = "link.tel", .link = Link::Symbolic, .linkName = "link.tel"},
        {.first = "sub/link.tel",
         .second = "a.tel",
         .link = Link::Symbolic,
         .linkName = "sub/link.tel"},
        {.first = "hard.tel", .second = "a.tel", .link = Link::Hard, .linkName = "hard.tel"},
        {.first = LongName("a.tel"),
         .second = LongName("sub/../A.TEL"),
         .link = Link::None,
         .linkName = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " " + c.second);
        Scratch scratch;
        fs::create_directory(scratch.dir / "sub");
        scratch.Write("a.tel", LogOf({"A", "B"}) + "\x1A");
        const fs::path link = scratch.dir / c.linkName;
        if (c.link == Link::Symbolic) fs::create_symlink(scratch.dir / "a.tel", link);
        if (c.link == Link::Hard) fs::create_hard_link(scratch.dir / "a.tel", link);
        const auto before = Snapshot(scratch);
        const Outcome run = RunFilejoin(scratch, c.first, c.second);
        EXPECT_TRUE(run.endedByItself);
        EXPECT_EQ(run.result.exitCode, 0);
        EXPECT_EQ(run.result.out, Asked(c.first, c.second) + "Файл " + c.second +
                                      " нельзя добавить в файл " + c.first +
                                      ": это один и тот же файл!!!\n");
        EXPECT_EQ(Snapshot(scratch), before);
    }
    // Two files that only look alike are joined.
    Scratch scratch;
    fs::create_directory(scratch.dir / "sub");
    scratch.Write("a.tel", LogOf({"A"}));
    scratch.Write("sub/a.tel", LogOf({"S"}));
    const Outcome run = RunFilejoin(scratch, "a.tel", "sub/a.tel");
    EXPECT_EQ(run.result.out, Asked("a.tel", "sub/a.tel") + Added("a.tel", "sub/a.tel"));
    EXPECT_EQ(scratch.Read("a.tel"), LogOf({"A", "S"}));
}

// No line is cut silently: a line over 255 characters in the second file stops the run,
// as a log's does in the tools that rewrite one (exit code 65, the same line on the
// console and on standard error), and the first file holds its old text, end-of-file mark
// included, wherever the line stands. Text behind a mark ends the copy as it always has.
TEST(FilejoinLimits, ALineOver255CharactersInTheSecondFileStopsTheRun) {
    std::string notes;  // a text file as Linux editors write it: LF line ends
    for (int i = 1; notes.size() < 1989; ++i) notes += "note " + std::to_string(i) + ", LF only\n";
    notes.resize(1989);
    int edge = 0;  // lines up to the end of the first buffer the tool reads
    const std::string upToTheEdge = LinesUpToTheEdge(100, edge);
    std::string beyond;  // more than a buffer's worth has reached the first file by then
    for (int i = 0; i < 2000; ++i)
        beyond += LogOf({"call " + std::to_string(i) + std::string(40, '.')});
    const std::string x255(255, 'x');
    const std::string longer = " длиннее 255 символов";
    const std::string first = LogOf({"A"}) + "\x1A";
    const struct {
        const char* what;
        std::string second;
        std::string said;  // behind "Файл second.tel не изменён: строка "; empty: none
        std::string joined;  // when the copy completes
    } cases[] = {
        {.what = "LF line ends",
         .second = notes,
         .said = "1" + longer + " (строки кончаются LF без CR?)",
         .joined = ""},
        {.what = "a line of 300",
         .second = LogOf({"B", std::string(300, 'y'), "C"}),
         .said = "2" + longer,
         .joined = ""},
        {.what = "a line of 300 beyond the first buffer",
         .second = beyond + LogOf({std::string(300, 'y')}),
         .said = "2001" + longer,
         .joined = ""},
        {.what = "256 across the end of the first buffer",
         .second = upToTheEdge + LogOf({std::string(256, 'y'), "next"}),
         .said = std::to_string(edge + 1) + longer,
         .joined = ""},
        {.what = "255 across the end of the first buffer",
         .second = upToTheEdge + LogOf({x255, "next"}),
         .said = "",
         .joined = LogOf({"A"}) + upToTheEdge + LogOf({x255, "next"})},
        {.what = "text behind a mark beyond the first buffer",
         .second = upToTheEdge + LogOf({"last"}) + "\x1A" + LogOf({std::string(300, 'y')}),
         .said = "",
         .joined = LogOf({"A"}) + upToTheEdge + LogOf({"last"})},
        {.what = "CR LF behind a mark beyond the first buffer",
         .second = upToTheEdge + LogOf({"last"}) + "\x1A\r\n",
         .said = "",
         .joined = LogOf({"A"}) + upToTheEdge + LogOf({"last"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        scratch.Write("first.tel", first);
        scratch.Write("second.tel", c.second);
        const auto before = Snapshot(scratch);
        const Outcome run = RunFilejoin(scratch, "first.tel", "second.tel");
        EXPECT_TRUE(run.endedByItself) << "waited for a key";
        if (c.said.empty()) {
            EXPECT_EQ(run.result.exitCode, 0);
            EXPECT_EQ(scratch.Read("first.tel"), c.joined);
            continue;
        }
        EXPECT_EQ(run.result.exitCode, 65);
        EXPECT_EQ(run.result.out, Asked("first.tel", "second.tel") +
                                      "Файл second.tel не изменён: строка " + c.said + "\n");
        EXPECT_EQ(run.result.err, "filejoin: second.tel: не изменён: строка " + c.said + "\n");
        EXPECT_EQ(Snapshot(scratch), before);
    }
}

// The lowest limit of open files under which filejoin joins two files: one below it, the
// tool can open one file more than it holds at the start, and not two.
long long JoiningOpenFileLimit() {
    for (long long limit = 3; limit < 64; ++limit) {
        Scratch scratch;
        scratch.Write("first.tel", LogOf({"A"}));
        scratch.Write("second.tel", LogOf({"B"}));
        if (RunFilejoin(scratch, "first.tel", "second.tel", 1 << 20, limit).result.exitCode == 0) {
            return limit;
        }
    }
    return -1;
}

TEST(FilejoinFailures, AFailingFileOperationStopsTheRunWithItsCode) {
    std::string second;
    for (int i = 10; i < 40; ++i)
        second += LogOf({"line " + std::to_string(i) + std::string(34, '.')});
    const std::string first = LogOf({"A"});
    constexpr long long kLimit = 515;  // room for the transcript and some lines behind A
    const long long oneMoreFile = JoiningOpenFileLimit() - 1;
    ASSERT_GT(oneMoreFile, 3);
    const struct {
        const char* what;
        std::string before;
        bool firstReadOnly;
        long long sizeLimit;
        long long openFileLimit;
        int code;
        std::string joined;
    } cases[] = {
        {.what = "first file read-only",
         .before = first,
         .firstReadOnly = true,
         .sizeLimit = 1 << 20,
         .openFileLimit = -1,
         .code = 5,
         .joined = first},
        // What reached the first file is taken back: it holds its old text only.
        {.what = "disk full",
         .before = first,
         .firstReadOnly = false,
         .sizeLimit = kLimit,
         .openFileLimit = -1,
         .code = 101,
         .joined = first},
        // The first file is opened, and its mark dropped, before the second fails to
        // open: the failure is met at the second open, and the mark put back.
        {.what = "only one more file",
         .before = first + "\x1A",
         .firstReadOnly = false,
         .sizeLimit = 1 << 20,
         .openFileLimit = oneMoreFile,
         .code = 4,
         .joined = first + "\x1A"},
    };
    std::vector<std::string> sites;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        scratch.Write("first.tel", c.before);
        scratch.Write("second.tel", second);
        if (c.firstReadOnly) fs::permissions(scratch.dir / "first.tel", fs::perms::owner_read);
        const Outcome run =
            RunFilejoin(scratch, "first.tel", "second.tel", c.sizeLimit, c.openFileLimit);
        EXPECT_TRUE(run.endedByItself);
        EXPECT_EQ(run.result.exitCode, c.code);
        const std::string asked = Asked("first.tel", "second.tel");
        const std::string& out = run.result.out;
        ASSERT_TRUE(out.starts_with(asked)) << out;
        const std::string tail = out.substr(asked.size());
        const std::optional<std::string> site = ReportSite(tail, c.code);
        EXPECT_TRUE(site) << tail;
        if (site) sites.push_back(*site);
        EXPECT_EQ(scratch.Read("first.tel"), c.joined);
        EXPECT_EQ(scratch.Read("second.tel"), second);
        EXPECT_EQ(scratch.Files(), (std::vector<std::string>{"first.tel", "second.tel"}));
    }
    ASSERT_EQ(sites.size(), 3U);
    EXPECT_NE(sites[0], sites[1]);
    EXPECT_NE(sites[1], sites[2]);
    EXPECT_NE(sites[0], sites[2]);
}

}  // namespace
