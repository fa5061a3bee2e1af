#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "durable/journal.h"
#include "fixtures.h"
#include "linefile.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

// Lines as read by the loop every tool runs: AtEnd before every ReadLine.
struct Reading {
    std::vector<std::string> lines;
    bool atEndAfter = false;
    std::string readAtEnd = "?";
};

class LineFileTest : public ::testing::Test {
  protected:
    Scratch scratch;

    Text Name(const std::string& name) const { return MakeText(Cp(scratch.Path(name))); }

    // setUp, when given, makes the file one of a kind before it is opened.
    Reading ReadAll(const std::string& bytes, void (*setUp)(LineFile&) = nullptr) {
        scratch.Write("in", bytes);
        LineFile f;
        BindFile(f, Name("in"));
        if (setUp != nullptr) setUp(f);
        EXPECT_EQ(OpenRead(f), 0);
        Reading r;
        for (;;) {
            const Checked<bool> end = AtEnd(f);
            EXPECT_EQ(end.error, 0);
            if (end.value) break;
            Text line;
            EXPECT_EQ(ReadLine(f, line), 0);
            r.lines.emplace_back(View(line));
            if (r.lines.size() > 100000) break;
        }
        Text line = MakeText("junk");
        EXPECT_EQ(ReadLine(f, line), 0);
        r.readAtEnd = std::string(View(line));
        r.atEndAfter = AtEnd(f).value;
        EXPECT_EQ(CloseFile(f), 0);
        return r;
    }

    // Data.tel open as a log and DataTel.tmp open for writing, as a rewriting tool has them.
    void OpenForPass(LineFile& log, LineFile& temp) {
        BindFile(log, Name("Data.tel"));
        BindFile(temp, Name("DataTel.tmp"));
        ASSERT_EQ(OpenLog(log), 0);
        ASSERT_EQ(OpenTemporary(temp, log), 0);
    }

    std::string WriteAll(const std::vector<std::string>& lines) {
        LineFile f;
        BindFile(f, Name("out"));
        EXPECT_EQ(OpenRewrite(f), 0);
        for (const std::string& l : lines) EXPECT_EQ(WriteLine(f, MakeText(l)), 0);
        EXPECT_EQ(CloseFile(f), 0);
        return scratch.Read("out");
    }
};

TEST_F(LineFileTest, ReadLineSplitsAsTheLineRulesSay) {
    const std::string x300(300, 'x');
    std::string pastTheBuffer;  // lines that reach into the reader's second 64 KiB
    while (pastTheBuffer.size() < 70000) pastTheBuffer += std::string(98, 'a') + "\r\n";
    const struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {.bytes = "abc\r\ndef\r\n", .lines = {"abc", "def"}},
        {.bytes = x300 + "\r\nnext\r\n", .lines = {std::string(255, 'x'), "next"}},
        {.bytes = "A\nB\r\n", .lines = {"A\nB"}},
        {.bytes = "x\r\r\n", .lines = {"x", ""}},
        {.bytes = "last", .lines = {"last"}},
        {.bytes = "x\r", .lines = {"x"}},
        {.bytes = "x\r\n\x1Ay\r\n", .lines = {"x"}},
        {.bytes = "\x1A"
                  "abc",
         .lines = {}},
        {.bytes = "", .lines = {}},
        {.bytes = std::string("a\0b\r\n", 5), .lines = {std::string("a\0b", 3)}},
        {.bytes = "x\r\x1A\n", .lines = {"x"}},
        {.bytes = x300 + "\x1A\r\nnext", .lines = {std::string(255, 'x')}},
        // The rest of a cut line is skipped up to the mark, never into the next buffer.
        {.bytes = x300 + "\x1A" + pastTheBuffer, .lines = {std::string(255, 'x')}},
        {.bytes = "\r\n\r\n", .lines = {"", ""}},
        {.bytes = "\n\n", .lines = {"\n\n"}},
        {.bytes = "ab\x1A", .lines = {"ab"}},
    };
    for (const auto& c : cases) {
        const Reading r = ReadAll(c.bytes);
        EXPECT_EQ(r.lines, c.lines) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(r.atEndAfter);
        EXPECT_EQ(r.readAtEnd, "");
    }
}

TEST_F(LineFileTest, LineEndsAcrossBufferBoundaries) {
    // CR as the last byte of a 64 KiB buffer and LF as the first of the next; and a
    // cut line whose rest runs over the boundary.
    std::string bytes;
    std::vector<std::string> expected;
    for (int i = 0; i < 655; ++i) {
        bytes += std::string(98, 'a') + "\r\n";
        expected.emplace_back(98, 'a');
    }
    bytes += std::string(35, 'b') + "\r\n";  // CR at 65535, LF at 65536
    expected.emplace_back(35, 'b');
    bytes += "tail\r\n";
    expected.emplace_back("tail");
    ASSERT_EQ(bytes.find('\r', 65500), 65535U);
    EXPECT_EQ(ReadAll(bytes).lines, expected);

    std::string cut(65530, 'c');
    cut += "\r\n" + std::string(400, 'd') + "\r\nend";
    const Reading r = ReadAll(std::string(65000, 'z') + "\r\n" + cut);
    ASSERT_EQ(r.lines.size(), 4U);
    EXPECT_EQ(r.lines[1], std::string(255, 'c'));
    EXPECT_EQ(r.lines[2], std::string(255, 'd'));
    EXPECT_EQ(r.lines[3], "end");
}

TEST_F(LineFileTest, ASettingsFileEndsALineAtAnLfAloneToo) {
    const std::string x300(300, 'x');
    const struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {.bytes = "A=1\nB=2\n", .lines = {"A=1", "B=2"}},
        {.bytes = "A=1\r\nB=2\r\n", .lines = {"A=1", "B=2"}},
        {.bytes = "A=1\nB=2\r\nC=3", .lines = {"A=1", "B=2", "C=3"}},
        {.bytes = "A=1\n\nB=2\n", .lines = {"A=1", "", "B=2"}},
        {.bytes = "A=1\n\r\n", .lines = {"A=1", ""}},
        {.bytes = "A=1\r\n\n", .lines = {"A=1", ""}},
        {.bytes = "A=1\r\r\n", .lines = {"A=1", ""}},
        {.bytes = "A=1\rB=2\n", .lines = {"A=1", "B=2"}},
        {.bytes = x300 + "\nB=2\n", .lines = {std::string(255, 'x'), "B=2"}},
        {.bytes = x300 + "\r\nB=2\n", .lines = {std::string(255, 'x'), "B=2"}},
        {.bytes = "A=1\n\x1A"
                  "B=2\n",
         .lines = {"A=1"}},
    };
    for (const auto& c : cases) {
        const Reading r = ReadAll(c.bytes, AcceptLfLineEnds);
        EXPECT_EQ(r.lines, c.lines) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(r.atEndAfter);
    }
    // Any other file keeps LF as an ordinary byte.
    EXPECT_EQ(ReadAll("A=1\nB=2\n").lines, std::vector<std::string>{"A=1\nB=2\n"});
}

// --- Lines in place, runs of lines ----------------------------------------------------

// How a tool copies a file line by line: through a text, in place, or in runs.
enum class Copy { Text, InPlace, Runs };

// How the file read is opened: as any file, as one whose lines must not be cut, as a log,
// as a settings file (an LF alone also ends a line).
enum class Mode { Plain, Whole, Log, Settings };

// Reads "in" to its end as the tools do (AtEnd before every read) and writes each line
// to "out"; the lines read, and the first error (the read's or the write's).
struct Copied {
    std::vector<std::string> lines;
    std::string bytes;
    int error = 0;
};

// An input whose interesting bytes stand right at the end of the reader's 64 KiB buffer:
// lines of 98 bytes up to at bytes before it, then the rest.
std::string AtBoundary(std::size_t before, const std::string& rest) {
    std::string bytes;
    const std::string line = std::string(98, 'f') + "\r\n";
    while (bytes.size() + line.size() <= 65536 - before) bytes += line;
    bytes += std::string(65536 - before - bytes.size(), 'g');
    return bytes + rest;
}

class LinesInPlaceTest : public LineFileTest {
  protected:
    Copied CopyFile(const std::string& bytes, Copy how, Mode mode) {
        const bool asLog = mode == Mode::Log;
        scratch.Write(asLog ? "Data.tel" : "in", bytes);
        LineFile in;
        LineFile out;
        BindFile(in, Name(asLog ? "Data.tel" : "in"));
        BindFile(out, Name("out"));
        if (mode == Mode::Whole) RefuseLongLines(in);
        if (mode == Mode::Settings) AcceptLfLineEnds(in);
        EXPECT_EQ(asLog ? OpenLog(in) : OpenRead(in), 0);
        EXPECT_EQ(OpenRewrite(out), 0);
        Copied c;
        while (c.error == 0) {
            const Checked<bool> end = AtEnd(in);
            c.error = end.error;
            if (end.error != 0 || end.value) break;
            if (how == Copy::Text) {
                Text line;
                c.error = ReadLine(in, line);
                if (c.error == 0) c.lines.emplace_back(View(line));
                if (c.error == 0) c.error = WriteLine(out, line);
            } else if (how == Copy::InPlace) {
                LineInPlace line;
                c.error = ReadLine(in, line);
                if (c.error == 0) c.lines.emplace_back(View(line.text));
                if (c.error == 0) c.error = WriteLine(out, line);
            } else {
                LineRun run;
                c.error = ReadLines(in, run);
                if (c.error == 0) {
                    for (const unsigned char* at = run.bytes;
                         run.bytes != nullptr && at < run.bytes + run.length;) {
                        const auto* cr = static_cast<const unsigned char*>(std::memchr(
                            at, '\r', static_cast<std::size_t>(run.bytes + run.length - at)));
                        c.lines.emplace_back(reinterpret_cast<const char*>(at),
                                             static_cast<std::size_t>(cr - at));
                        at = cr + 2;
                    }
                    if (run.bytes == nullptr) c.lines.emplace_back(View(run.line.text));
                    c.error = WriteLines(out, run);
                }
            }
            if (c.lines.size() > 100000) break;
        }
        EXPECT_EQ(CloseFile(out), 0);
        (void)CloseFile(in);
        c.bytes = scratch.Read("out");
        return c;
    }

    // The three copies of every input agree with each other, as a file, as one whose
    // lines must not be cut, as a log and as a settings file.
    void ExpectSameCopies(const std::vector<std::string>& inputs) {
        for (const std::string& bytes : inputs) {
            for (const Mode mode : {Mode::Plain, Mode::Whole, Mode::Log, Mode::Settings}) {
                const Copied text = CopyFile(bytes, Copy::Text, mode);
                const Copied inPlace = CopyFile(bytes, Copy::InPlace, mode);
                const Copied runs = CopyFile(bytes, Copy::Runs, mode);
                const std::string what =
                    std::string(mode == Mode::Log        ? "as a log: "
                                : mode == Mode::Whole    ? "whole lines: "
                                : mode == Mode::Settings ? "settings: "
                                                         : "") +
                    testing::PrintToString(bytes.size() > 66000 ? bytes.substr(65000, 1000)
                                                                : bytes);
                EXPECT_EQ(inPlace.lines, text.lines) << what;
                EXPECT_EQ(inPlace.bytes, text.bytes) << what;
                EXPECT_EQ(inPlace.error, text.error) << what;
                EXPECT_EQ(runs.lines, text.lines) << what;
                EXPECT_EQ(runs.bytes, text.bytes) << what;
                EXPECT_EQ(runs.error, text.error) << what;
            }
        }
    }
};

TEST_F(LinesInPlaceTest, InPlaceAndInRunsTheLinesAndTheBytesAreThoseOfReadLine) {
    const std::string x300(300, 'x');
    std::vector<std::string> inputs = {
        "abc\r\ndef\r\n",
        x300 + "\r\nnext\r\n",
        "A\nB\r\n",
        "x\r\r\n",
        "last",
        "x\r",
        "x\r\n\x1Ay\r\n",
        "x\r\n\x1A\x1A",
        std::string("\x1A") + "abc",
        "",
        std::string("a\0b\r\n", 5),
        "x\r\x1A\n",
        x300 + "\x1A\r\nnext",
        "\r\n\r\n",
        "\n\n",
        "ab\x1A",
        std::string(255, 'm') + "\r\n" + std::string(256, 'n') + "\r\n",
        std::string(255, 'm') + "\r" + std::string(255, 'n'),
        "A=1\nB=2\r\nC=3\n",
        "A=1\r\n\nB=2\rC=3",
    };
    // What ends a line, or a text, right at the end of the buffer and across it.
    const std::vector<std::string> tails = {
        "\r\nnext\r\n",
        "\rx\r\n",
        "\r\x1A",
        "\r",
        "\x1A\r\n",
        "\r\r\n",
        x300 + "\r\nafter\r\n",
        std::string(200, 'y') + "\r\nz",
        "\n\r\n",
        "\nx\n",
        "",
    };
    for (const std::size_t before : {1U, 2U, 3U, 200U, 254U, 255U, 256U, 257U}) {
        for (const std::string& tail : tails) inputs.push_back(AtBoundary(before, tail));
    }
    // And bytes of every kind, in lines of every length.
    std::mt19937 random(17);
    for (int n = 0; n < 6; ++n) {
        std::string bytes;
        while (bytes.size() < 200000) {
            const int length =
                std::uniform_int_distribution<int>(0, n % 2 == 0 ? 120 : 300)(random);
            for (int i = 0; i < length; ++i) {
                const char pick[] = {'a', 'b', '\n', '\r', '\x1A', '\0', ' ', '\xA0'};
                const int k = std::uniform_int_distribution<int>(0, 199)(random);
                bytes.push_back(k < 192 ? static_cast<char>('a' + k % 26) : pick[k - 192]);
            }
            bytes += std::uniform_int_distribution<int>(0, 9)(random) == 0 ? "\r" : "\r\n";
        }
        inputs.push_back(bytes);
    }
    ExpectSameCopies(inputs);
}

// Where a line of 255 or 256 characters, or a mark, meets the end of the first buffer, as
// a file, as one whose lines must not be cut and as a log; and the same for every way of
// reading (text, in place, in runs).
TEST_F(LinesInPlaceTest, TheRulesHoldAcrossTheEndOfTheFirstBuffer) {
    const std::string x255(255, 'x');
    const std::string x256(256, 'x');
    const std::string late = "late\r\n";  // a call behind a mark, that a rewrite would lose
    const std::string marks(5000, '\x1A');
    // What a mode makes of it: the error (0 or 65) and the lines read before it.
    struct Outcome {
        int error;
        std::size_t more;  // lines read behind those up to the edge
    };
    const struct {
        const char* what;
        std::size_t before;  // where the tail starts: bytes before the end of the buffer
        std::string tail;
        Outcome plain, whole, log;
    } cases[] = {
        {.what = "255 across the edge",
         .before = 100,
         .tail = x255 + "\r\nnext\r\n",
         .plain = {0, 2},
         .whole = {0, 2},
         .log = {0, 2}},
        {.what = "255, its CR first in the second buffer",
         .before = 255,
         .tail = x255 + "\r\nnext\r\n",
         .plain = {0, 2},
         .whole = {0, 2},
         .log = {0, 2}},
        {.what = "255, its CR last in the first buffer",
         .before = 256,
         .tail = x255 + "\r\nnext\r\n",
         .plain = {0, 2},
         .whole = {0, 2},
         .log = {0, 2}},
        {.what = "255 from the last byte of the first buffer",
         .before = 1,
         .tail = x255 + "\r\nnext\r\n",
         .plain = {0, 2},
         .whole = {0, 2},
         .log = {0, 2}},
        {.what = "256 across the edge",
         .before = 100,
         .tail = x256 + "\r\nnext\r\n",
         .plain = {0, 2},
         .whole = {kTextWouldBeLost, 0},
         .log = {kTextWouldBeLost, 0}},
        {.what = "256, its CR first in the second buffer",
         .before = 256,
         .tail = x256 + "\r\nnext\r\n",
         .plain = {0, 2},
         .whole = {kTextWouldBeLost, 0},
         .log = {kTextWouldBeLost, 0}},
        {.what = "256, its last byte first in the second buffer",
         .before = 255,
         .tail = x256 + "\r\nnext\r\n",
         .plain = {0, 2},
         .whole = {kTextWouldBeLost, 0},
         .log = {kTextWouldBeLost, 0}},
        {.what = "text behind a mark in the second buffer",
         .before = 100,
         .tail = std::string(200, 'y') + "\r\n\x1A" + late,
         .plain = {0, 1},
         .whole = {0, 1},
         .log = {kTextWouldBeLost, 1}},
        {.what = "CR LF behind a mark in the second buffer",
         .before = 100,
         .tail = std::string(200, 'y') + "\r\n\x1A\r\n",
         .plain = {0, 1},
         .whole = {0, 1},
         .log = {kTextWouldBeLost, 1}},
        {.what = "a mark last in the first buffer, text first in the second",
         .before = 1,
         .tail = "\x1A" + late,
         .plain = {0, 0},
         .whole = {0, 0},
         .log = {kTextWouldBeLost, 0}},
        {.what = "marks over two buffers, then text",
         .before = 100,
         .tail = "\x1A" + marks + marks + marks + marks + marks + marks + marks + marks + marks +
                 marks + marks + marks + marks + marks + late,
         .plain = {0, 0},
         .whole = {0, 0},
         .log = {kTextWouldBeLost, 0}},
        {.what = "marks over two buffers and nothing else",
         .before = 100,
         .tail = "\x1A" + marks + marks + marks + marks + marks + marks + marks + marks + marks +
                 marks + marks + marks + marks + marks,
         .plain = {0, 0},
         .whole = {0, 0},
         .log = {0, 0}},
    };
    for (const auto& c : cases) {
        int lines = 0;
        const std::string bytes = LinesUpToTheEdge(c.before, lines) + c.tail;
        for (const Mode mode : {Mode::Plain, Mode::Whole, Mode::Log}) {
            const Outcome& want = mode == Mode::Plain   ? c.plain
                                  : mode == Mode::Whole ? c.whole
                                                        : c.log;
            const char* as = mode == Mode::Plain   ? "a file"
                             : mode == Mode::Whole ? "whole"
                                                   : "a log";
            for (const Copy how : {Copy::Text, Copy::InPlace, Copy::Runs}) {
                SCOPED_TRACE(std::string(c.what) + ", as " + as + ", copy " +
                             std::to_string(static_cast<int>(how)));
                const Copied copied = CopyFile(bytes, how, mode);
                EXPECT_EQ(copied.error, want.error);
                const auto upToTheEdge = static_cast<std::size_t>(lines);
                ASSERT_EQ(copied.lines.size(), upToTheEdge + want.more);
                if (want.more > 0 && c.tail.starts_with('x')) {
                    EXPECT_EQ(copied.lines[upToTheEdge], x255);
                    EXPECT_EQ(copied.lines[upToTheEdge + 1], "next");
                }
            }
        }
    }
}

// The check before a run (CheckLinesWhole) refuses exactly the files that reading them
// whole refuses, and leaves the file to be read from its start.
TEST_F(LinesInPlaceTest, TheCheckBeforeARunAgreesWithReadingTheFileWhole) {
    std::vector<std::string> inputs = {"",
                                       "x",
                                       "x\r",
                                       "\r\n",
                                       std::string(255, 'x'),
                                       std::string(256, 'x'),
                                       std::string(255, 'x') + "\r\n",
                                       std::string(256, 'x') + "\x1A",
                                       "\x1A" + std::string(300, 'x')};
    // Lines of about 255 bytes with every line end and marks, over several buffers.
    std::mt19937 random(29);
    for (int n = 0; n < 40; ++n) {
        std::string bytes;
        const int size = std::uniform_int_distribution<int>(100, 200000)(random);
        const bool fits = n % 2 == 0;  // most of them with no line too long
        while (static_cast<int>(bytes.size()) < size) {
            const int length =
                std::uniform_int_distribution<int>(fits ? 200 : 240, fits ? 255 : 258)(random);
            bytes += std::string(static_cast<std::size_t>(length), static_cast<char>('a' + n % 26));
            const int end = std::uniform_int_distribution<int>(0, 99)(random);
            const bool lfFits = length < 255 || !fits;  // an LF is a byte of its line
            bytes += end < 70 ? "\r\n" : end < 85 ? "\r" : end < 97 && lfFits ? "\n\r\n" : "\r\x1A";
        }
        inputs.push_back(bytes);
    }
    for (const std::string& bytes : inputs) {
        SCOPED_TRACE(testing::PrintToString(bytes.size() > 600 ? bytes.substr(0, 600) : bytes));
        const Copied whole = CopyFile(bytes, Copy::InPlace, Mode::Whole);
        scratch.Write("in", bytes);
        LineFile in;
        BindFile(in, Name("in"));
        RefuseLongLines(in);
        ASSERT_EQ(OpenRead(in), 0);
        const int checked = CheckLinesWhole(in);
        EXPECT_EQ(checked, whole.error);
        if (checked != 0) {
            (void)CloseFile(in);
            continue;  // the run ends here
        }
        // Read again from the start: the same lines as without the check.
        std::vector<std::string> lines;
        int error = 0;
        while (error == 0 && !AtEnd(in).value) {
            LineInPlace line;
            error = ReadLine(in, line);
            if (error == 0) lines.emplace_back(View(line.text));
        }
        EXPECT_EQ(lines, whole.lines);
        EXPECT_EQ(error, whole.error);
        EXPECT_EQ(CloseFile(in), 0);
    }
}

// --- Files that share one buffer ------------------------------------------------------

TEST_F(LineFileTest, FilesSharingABufferEachGetTheirOwnLinesInOrder) {
    // More files than the shared buffer has blocks, written in a random turn and in runs:
    // the buffer fills up many times over.
    constexpr int kFiles = 150;
    std::vector<LineFile> files(kFiles);
    std::vector<std::string> expected(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        BindFile(files[i], Name(name));
        ShareBuffer(files[i]);
        if (i % 3 == 0) {
            scratch.Write(name, "old");  // a cut last line: the new lines start on their own
            expected[i] = "old\r\n";
            ASSERT_EQ(OpenAppendOnNewLine(files[i]), 0);
        } else {
            ASSERT_EQ(OpenRewrite(files[i]), 0);
        }
    }
    std::mt19937 random(5);
    for (int n = 0; n < 40000;) {
        const int i = std::uniform_int_distribution<int>(0, kFiles - 1)(random);
        for (int run = std::uniform_int_distribution<int>(1, 30)(random); run > 0; --run, ++n) {
            const std::string line(std::uniform_int_distribution<int>(0, 255)(random),
                                   static_cast<char>('a' + n % 26));
            ASSERT_EQ(WriteLine(files[i], MakeText(line)), 0);
            expected[i] += line + "\r\n";
        }
    }
    for (LineFile& f : files) ASSERT_EQ(CloseFile(f), 0);
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(scratch.Read("f" + std::to_string(i)), expected[i]) << "f" << i;
    }
}

TEST_F(LineFileTest, TwoNamesOfOneSharingFileAreOpenOneAtATime) {
    // Open at once, they would write over each other's bytes, and the second would wait for
    // the first one's lock for ever.
    scratch.Write("a", "");
    fs::create_hard_link(scratch.dir / "a", scratch.dir / "b");
    LineFile a;
    LineFile b;
    BindFile(a, Name("a"));
    BindFile(b, Name("b"));
    ShareBuffer(a);
    ShareBuffer(b);
    ASSERT_EQ(OpenAppendOnNewLine(a), 0);
    ASSERT_EQ(WriteLine(a, MakeText("1")), 0);
    ASSERT_EQ(OpenAppendOnNewLine(b), 0);
    EXPECT_EQ(a.state, FileState::Closed);
    ASSERT_EQ(WriteLine(b, MakeText("2")), 0);
    ASSERT_EQ(OpenAppendOnNewLine(a), 0);
    EXPECT_EQ(b.state, FileState::Closed);
    ASSERT_EQ(WriteLine(a, MakeText("3")), 0);
    ASSERT_EQ(CloseFile(a), 0);
    EXPECT_EQ(scratch.Read("a"), "1\r\n2\r\n3\r\n");
}

TEST_F(LineFileTest, ANewSharingFileOfAPassGetsItsNameAtItsClose) {
    scratch.Write("Data.tel", "a\r\n");
    for (const bool nameTakenMeanwhile : {false, true}) {
        SCOPED_TRACE(nameTakenMeanwhile ? "another program made the name" : "");
        LineFile log;
        LineFile temp;
        ASSERT_NO_FATAL_FAILURE(OpenForPass(log, temp));
        LineFile archive;
        BindFile(archive, Name("Dt012024.tel"));
        ShareBuffer(archive);
        ASSERT_EQ(OpenRewrite(archive), 0);
        ASSERT_EQ(WriteLine(archive, MakeText("line")), 0);
        EXPECT_FALSE(scratch.Exists("Dt012024.tel"));  // a stop now would leave nothing
        if (nameTakenMeanwhile) scratch.Write("Dt012024.tel", "theirs\r\n");
        const int closed = CloseFile(archive);
        if (nameTakenMeanwhile) {
            EXPECT_EQ(closed, kAccessDenied);
            AbandonChange();  // the end of the failed run: their file stays
            EXPECT_EQ(scratch.Read("Dt012024.tel"), "theirs\r\n");
        } else {
            EXPECT_EQ(closed, 0);
            EXPECT_EQ(scratch.Read("Dt012024.tel"), "line\r\n");
            AbandonChange();  // a pass taken back removes what it made
            EXPECT_FALSE(scratch.Exists("Dt012024.tel"));
        }
        (void)CloseFile(temp);
        (void)CloseFile(log);
        fs::remove(scratch.dir / "Dt012024.tel");
    }
}

TEST_F(LineFileTest, ASharingFileOnAFullDiskFailsWith101AndKeepsWholeLines) {
    // The file may grow to limit bytes; twenty lines of length characters are written.
    const struct {
        std::size_t length;
        rlim_t limit;
        std::uintmax_t kept;
    } cases[] = {
        {.length = 98, .limit = 1050, .kept = 1000},  // the whole lines below the limit
        // The last whole line's CR ends one block of the shared buffer, its LF starts the
        // next: 17 lines of 241 bytes.
        {.length = 239, .limit = 4197, .kept = 4097},
    };
    signal(SIGXFSZ, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        const rlimit small{c.limit, old.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        LineFile full;
        LineFile fits;
        BindFile(full, Name("full"));
        BindFile(fits, Name("fits"));
        ShareBuffer(full);
        ShareBuffer(fits);
        ASSERT_EQ(OpenRewrite(full), 0);
        ASSERT_EQ(OpenRewrite(fits), 0);
        const Text line = MakeText(std::string(c.length, 'q'));
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(WriteLine(full, line), 0);
            if (i < 5) {
                ASSERT_EQ(WriteLine(fits, line), 0);
            }
        }
        const int fullClosed = CloseFile(full);
        const int fitsClosed = CloseFile(fits);
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_EQ(fullClosed, kDiskWriteError);
        EXPECT_EQ(fitsClosed, 0);
        EXPECT_EQ(fs::file_size(scratch.dir / "full"), c.kept);
        EXPECT_EQ(fs::file_size(scratch.dir / "fits"), 5 * (c.length + 2));
    }
}

TEST_F(LineFileTest, WriteLineEndsEveryLineWithCrLf) {
    EXPECT_EQ(WriteAll({"", "a", "b"}), "\r\na\r\nb\r\n");
    EXPECT_EQ(WriteAll({}), "");
}

TEST_F(LineFileTest, DataReachesTheFileInWholeLines) {
    LineFile f;
    BindFile(f, Name("out"));
    ASSERT_EQ(OpenRewrite(f), 0);
    const Text line = MakeText(std::string(98, 'q'));
    for (int i = 0; i < 700; ++i) ASSERT_EQ(WriteLine(f, line), 0);  // 70000 bytes
    EXPECT_EQ(fs::file_size(scratch.dir / "out"), 65500U);           // the whole lines of 64 KiB
    ASSERT_EQ(CloseFile(f), 0);
    EXPECT_EQ(fs::file_size(scratch.dir / "out"), 70000U);
}

TEST_F(LineFileTest, FullDiskFailsWith101AndKeepsWholeLines) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const struct {
        rlim_t limit;
        std::uintmax_t kept;
    } cases[] = {{.limit = 1050, .kept = 1000},
                 {.limit = 1000, .kept = 1000},
                 {.limit = 99, .kept = 0},
                 {.limit = 65650, .kept = 65600}};
    for (const auto& c : cases) {
        const rlimit small{c.limit, old.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        LineFile f;
        BindFile(f, Name("out"));
        ASSERT_EQ(OpenRewrite(f), 0);
        int rc = 0;
        const Text line = MakeText(std::string(98, 'q'));
        for (int i = 0; i < 1400 && rc == 0; ++i) rc = WriteLine(f, line);
        if (rc == 0) rc = CloseFile(f);
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_EQ(rc, kDiskWriteError) << c.limit;
        (void)CloseFile(f);
        EXPECT_EQ(fs::file_size(scratch.dir / "out"), c.kept) << c.limit;
    }
}

TEST_F(LineFileTest, AnAppendThatFailsLeavesTheOldTextAndWholeNewLines) {
    // Behind a last line without a line end, a failed write takes back all it wrote.
    signal(SIGXFSZ, SIG_IGN);
    scratch.Write("log", "A\r\nB");
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const rlimit small{100, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    LineFile f;
    BindFile(f, Name("log"));
    ASSERT_EQ(OpenAppend(f), 0);
    EXPECT_EQ(WriteLine(f, MakeText(std::string(200, 'c'))), 0);
    EXPECT_EQ(CloseFile(f), kDiskWriteError);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(scratch.Read("log"), "A\r\nB");
}

TEST_F(LineFileTest, OpenAppendDropsAMarkInTheLastBlock) {
    const std::string x200(200, 'x');
    const struct {
        std::string before;
        std::string after;
    } cases[] = {
        {.before = "A\r\n\x1A", .after = "A\r\nB\r\n"},
        {.before = "A\r\n\x1Ajunk\x1A", .after = "A\r\nB\r\n"},
        {.before = "\x1A", .after = "B\r\n"},
        {.before = "A", .after = "AB\r\n"},
        {.before = "", .after = "B\r\n"},
        {.before = "A\x1A" + x200,
         .after = "A\x1A" + x200 + "B\r\n"},  // mark before the last 128 bytes stays
        {.before = x200 + "\x1A" + "y", .after = x200 + "B\r\n"},  // mark within them cuts the file
        {.before = "A\x1A" + std::string(127, 'y'),
         .after = "AB\r\n"},  // the first of the last 128 bytes
    };
    for (const auto& c : cases) {
        scratch.Write("log", c.before);
        LineFile f;
        BindFile(f, Name("log"));
        ASSERT_EQ(OpenAppend(f), 0);
        ASSERT_EQ(WriteLine(f, MakeText("B")), 0);
        ASSERT_EQ(CloseFile(f), 0);
        EXPECT_EQ(scratch.Read("log"), c.after) << testing::PrintToString(c.before);
    }
}

TEST_F(LineFileTest, ErrorCodesOfTheOperations) {
    scratch.Write("ro", "x\r\n");
    chmod(scratch.Path("ro").c_str(), 0444);
    scratch.Write("rw", "x\r\n");
    fs::create_directory(scratch.dir / "dir");
    LineFile f;
    EXPECT_EQ(OpenRead(f), kFileNotAssigned);
    EXPECT_EQ(CloseFile(f), kFileNotOpen);
    const struct {
        const char* name;
        int (*open)(LineFile&);
        int code;
    } opens[] = {
        {.name = "missing", .open = OpenRead, .code = kFileNotFound},
        {.name = "nodir/x", .open = OpenRead, .code = kPathNotFound},
        {.name = "dir", .open = OpenRead, .code = kAccessDenied},
        {.name = "ro", .open = OpenRead, .code = 0},
        {.name = "ro", .open = OpenRewrite, .code = kAccessDenied},
        {.name = "ro", .open = OpenAppend, .code = kAccessDenied},
        {.name = "ro", .open = OpenLog, .code = kAccessDenied},
        {.name = "dir", .open = OpenRewrite, .code = kAccessDenied},
        {.name = "nodir/x", .open = OpenRewrite, .code = kPathNotFound},
        {.name = "missing", .open = OpenAppend, .code = kFileNotFound},
        {.name = "dir", .open = OpenAppend, .code = kAccessDenied},
        {.name = "rw/x", .open = OpenRead, .code = kPathNotFound},
        {.name = "rw", .open = OpenLog, .code = 0},
        {.name = "missing", .open = OpenLog, .code = kFileNotFound},
    };
    for (const auto& c : opens) {
        BindFile(f, Name(c.name));
        EXPECT_EQ(c.open(f), c.code) << c.name;
        EXPECT_EQ(f.state == FileState::Closed, c.code != 0) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(CloseFile(f), 0);
        }
    }
    BindFile(f, Name("rw"));
    ASSERT_EQ(OpenRead(f), 0);
    EXPECT_EQ(WriteLine(f, MakeText("a")), kNotOpenForOutput);
    ASSERT_EQ(OpenRewrite(f), 0);  // an open file is closed first
    Text line;
    EXPECT_EQ(ReadLine(f, line), kNotOpenForInput);
    EXPECT_EQ(AtEnd(f).error, kNotOpenForInput);
    ASSERT_EQ(CloseFile(f), 0);
    EXPECT_EQ(CloseFile(f), kFileNotOpen);

    BindFile(f, Name("missing"));
    EXPECT_EQ(EraseFile(f), kFileNotFound);
    BindFile(f, Name("ro"));
    EXPECT_EQ(EraseFile(f), kAccessDenied);
    EXPECT_TRUE(scratch.Exists("ro"));
    BindFile(f, Name("dir"));
    EXPECT_EQ(EraseFile(f), kAccessDenied);
    BindFile(f, Name("rw"));
    EXPECT_EQ(RenameFile(f, Name("ro")), kAccessDenied);
    EXPECT_EQ(RenameFile(f, Name("nodir/x")), kPathNotFound);
    BindFile(f, Name("missing"));
    EXPECT_EQ(RenameFile(f, Name("new")), kFileNotFound);
    BindFile(f, Name("rw"));
    EXPECT_EQ(RenameFile(f, Name("new")), 0);
    EXPECT_TRUE(scratch.Exists("new"));
    EXPECT_FALSE(scratch.Exists("rw"));
    EXPECT_EQ(EraseFile(f), 0);  // bound to the new name now
    EXPECT_FALSE(scratch.Exists("new"));
    if (fs::is_directory("/dev/shm")) {
        scratch.Write("move", "x");
        BindFile(f, Name("move"));
        const std::string elsewhere = "/dev/shm/calllog-move-" + std::to_string(getpid());
        EXPECT_EQ(RenameFile(f, MakeText(elsewhere)), kNotSameDevice);
    }
}

TEST_F(LineFileTest, FileExistsOnlyForFiles) {
    scratch.Write("ro", "x");
    chmod(scratch.Path("ro").c_str(), 0444);
    fs::create_directory(scratch.dir / "dir");
    EXPECT_TRUE(FileExists(Name("ro")));
    EXPECT_FALSE(FileExists(Name("dir")));
    EXPECT_FALSE(FileExists(Name("missing")));
    EXPECT_FALSE(FileExists(MakeText("")));
    EXPECT_TRUE(FileExists(MakeText("/dev/null")));
}

TEST_F(LineFileTest, SameFileComparesTheFilesNotTheNames) {
    scratch.Write("a", "x");
    scratch.Write("b", "x");
    fs::create_directory(scratch.dir / "sub");
    fs::create_symlink(scratch.dir / "a", scratch.dir / "sub" / "link");
    fs::create_hard_link(scratch.dir / "a", scratch.dir / "hard");
    EXPECT_TRUE(SameFile(Name("a"), Name("A")));
    EXPECT_TRUE(SameFile(Name("a"), Name("sub/../a")));
    EXPECT_TRUE(SameFile(Name("a"), Name("sub/link")));
    EXPECT_TRUE(SameFile(Name("hard"), Name("a")));
    EXPECT_FALSE(SameFile(Name("a"), Name("b")));
    EXPECT_FALSE(SameFile(Name("missing"), Name("missing")));
    EXPECT_FALSE(SameFile(MakeText(""), MakeText("")));
}

TEST_F(LineFileTest, NamesFindTheirFilesWithoutRegardToCase) {
    scratch.Write("DATA.TEL", "upper\r\n");
    scratch.Write("SCAN.CFG", "old\r\n");
    scratch.Write("both", "lower\r\n");
    scratch.Write("BOTH", "upper\r\n");
    scratch.Write(Cp866ToUtf8(Cp("ОТЧЁТ.txt")), "report\r\n");
    LineFile f;
    Text line;
    const struct {
        std::string name;
        std::string first;
    } reads[] = {{.name = "Data.tel", .first = "upper"},
                 {.name = "both", .first = "lower"},
                 {.name = "BOTH", .first = "upper"},
                 {.name = "Both", .first = "upper"},
                 {.name = Cp("отчёт.TXT"), .first = "report"}};
    for (const auto& c : reads) {
        BindFile(f, MakeText(Cp(scratch.dir.string() + "/") + c.name));
        EXPECT_TRUE(FileExists(f.name)) << c.name;
        ASSERT_EQ(OpenRead(f), 0) << c.name;
        ASSERT_EQ(ReadLine(f, line), 0);
        EXPECT_EQ(View(line), c.first) << c.name;
        ASSERT_EQ(CloseFile(f), 0);
    }
    BindFile(f, Name("Scan.cfg"));
    ASSERT_EQ(OpenRewrite(f), 0);
    ASSERT_EQ(WriteLine(f, MakeText("new")), 0);
    ASSERT_EQ(CloseFile(f), 0);
    EXPECT_EQ(scratch.Read("SCAN.CFG"), "new\r\n");
    EXPECT_FALSE(scratch.Exists("Scan.cfg"));
    BindFile(f, Name("Fresh.tmp"));
    ASSERT_EQ(OpenRewrite(f), 0);
    ASSERT_EQ(CloseFile(f), 0);
    EXPECT_TRUE(scratch.Exists("Fresh.tmp"));
}

// A directory's names are read once for the lookups of missing names; every name made,
// removed or moved since, by the run at once or by another program a clock's tick later,
// is seen at the next lookup, also where a name of the directory comes to find another.
TEST_F(LineFileTest, CaseBlindLookupsSeeEveryChangeOfTheDirectory) {
    const auto exists = [&](const std::string& name) { return FileExists(Name(name)); };
    const auto later = [] { usleep(25000); };  // longer than a tick of the file times
    scratch.Write("OLD.TXT", "old\r\n");
    EXPECT_TRUE(exists("old.txt"));
    EXPECT_FALSE(exists("new.txt"));
    LineFile f;
    BindFile(f, Name("New.Txt"));  // made by the run
    ASSERT_EQ(OpenRewrite(f), 0);
    ASSERT_EQ(WriteLine(f, MakeText("new")), 0);
    ASSERT_EQ(CloseFile(f), 0);
    EXPECT_TRUE(exists("NEW.TXT"));
    later();
    scratch.Write("OTHER.DAT", "x");  // by another program
    EXPECT_TRUE(exists("other.dat"));
    later();
    fs::remove(scratch.dir / "OLD.TXT");
    EXPECT_FALSE(exists("old.txt"));
    later();
    fs::rename(scratch.dir / "OTHER.DAT", scratch.dir / "moved.dat");
    EXPECT_FALSE(exists("other.dat"));
    EXPECT_TRUE(exists("MOVED.DAT"));
    BindFile(f, Name("MOVED.dat"));  // renamed by the run
    ASSERT_EQ(RenameFile(f, Name("Final.DAT")), 0);
    EXPECT_FALSE(exists("moved.DAT"));
    EXPECT_TRUE(exists("final.dat"));
    BindFile(f, Name("new.txt"));
    ASSERT_EQ(EraseFile(f), 0);
    EXPECT_FALSE(exists("NEW.TXT"));
    later();
    scratch.Write("new.TXT", "again");  // the lower name of two is the one found
    scratch.Write("NEW.txt", "again");
    BindFile(f, Name("New.txt"));
    ASSERT_EQ(OpenRead(f), 0);
    EXPECT_EQ(f.hostPath, scratch.Path("NEW.txt"));
    ASSERT_EQ(CloseFile(f), 0);
    // A link to a directory that comes to point at another one, and a directory put in
    // the place of another.
    fs::create_directory(scratch.dir / "a");
    fs::create_directory(scratch.dir / "b");
    scratch.Write("a/IN_A", "a");
    scratch.Write("b/IN_B", "b");
    fs::create_directory_symlink(scratch.dir / "a", scratch.dir / "link");
    EXPECT_TRUE(exists("link/in_a"));
    EXPECT_FALSE(exists("link/in_b"));
    later();
    fs::remove(scratch.dir / "link");
    fs::create_directory_symlink(scratch.dir / "b", scratch.dir / "link");
    EXPECT_FALSE(exists("link/in_a"));
    EXPECT_TRUE(exists("link/in_b"));
    EXPECT_TRUE(exists("b/in_b"));
    later();
    fs::rename(scratch.dir / "b", scratch.dir / "b.old");
    fs::rename(scratch.dir / "a", scratch.dir / "b");
    EXPECT_TRUE(exists("b/in_a"));
    EXPECT_FALSE(exists("b/in_b"));
}

TEST_F(LineFileTest, ReplaceLogPutsTheNewTextIntoTheLogsOwnFile) {
    scratch.Write("DATA.TEL", "old\r\n");
    chmod(scratch.Path("DATA.TEL").c_str(), 0640);
    struct stat before {};
    stat(scratch.Path("DATA.TEL").c_str(), &before);
    LineFile log;
    LineFile temp;
    ASSERT_NO_FATAL_FAILURE(OpenForPass(log, temp));
    ASSERT_EQ(WriteLine(temp, MakeText("new")), 0);
    Text line;
    ASSERT_EQ(ReadLine(log, line), 0);
    ASSERT_TRUE(AtEnd(log).value);
    const Checked<bool> replaced = ReplaceLog(temp, log);
    ASSERT_EQ(replaced.error, 0);
    EXPECT_TRUE(replaced.value);
    EXPECT_EQ(log.state, FileState::Closed);
    EXPECT_EQ(temp.state, FileState::Closed);
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"DATA.TEL"});
    EXPECT_EQ(scratch.Read("DATA.TEL"), "new\r\n");
    struct stat st {};
    stat(scratch.Path("DATA.TEL").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(st.st_ino, before.st_ino);
}

TEST_F(LineFileTest, AFailingReplaceLeavesTheLogAndTheEndTakesThePassBack) {
    scratch.Write("Data.tel", "old\r\n");
    LineFile log;
    LineFile temp;
    ASSERT_NO_FATAL_FAILURE(OpenForPass(log, temp));
    ASSERT_EQ(WriteLine(temp, MakeText("new")), 0);
    chmod(scratch.Path("Data.tel").c_str(), 0444);
    EXPECT_EQ(ReplaceLog(temp, log).error, kAccessDenied);
    EXPECT_EQ(scratch.Read("Data.tel"), "old\r\n");
    ASSERT_EQ(CloseFile(temp), 0);
    EXPECT_EQ(ReplaceLog(temp, log).error, kNotOpenForOutput);  // a closed temporary file
    // What the end of a failed run does: the pass is taken back.
    AbandonChange();
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"Data.tel"});
    ASSERT_EQ(CloseFile(log), 0);
    chmod(scratch.Path("Data.tel").c_str(), 0644);

    // A directory in the temporary file's place stops the run before the pass.
    fs::create_directory(scratch.dir / "DataTel.tmp");
    ASSERT_EQ(OpenLog(log), 0);
    EXPECT_EQ(OpenTemporary(temp, log), kAccessDenied);
    EXPECT_EQ(scratch.Read("Data.tel"), "old\r\n");
    EXPECT_TRUE(fs::is_directory(scratch.dir / "DataTel.tmp"));
    EXPECT_FALSE(scratch.Exists("DataTel.jnl"));
}

TEST_F(LineFileTest, LinesAddedDuringThePassArePassedBeforeTheReplace) {
    scratch.Write("Data.tel", "a\r\n");
    LineFile log;
    LineFile temp;
    ASSERT_NO_FATAL_FAILURE(OpenForPass(log, temp));
    std::vector<std::string> passed;
    Text line;
    auto pass = [&] {
        while (!AtEnd(log).value) {
            ASSERT_EQ(ReadLine(log, line), 0);
            passed.emplace_back(View(line));
            ASSERT_EQ(WriteLine(temp, line), 0);
        }
    };
    pass();
    {  // a logger that does not lock appends behind the end the pass has reached
        std::ofstream logger(scratch.dir / "Data.tel", std::ios::binary | std::ios::app);
        logger << "b\r\nc\r\n";
    }
    Checked<bool> replaced = ReplaceLog(temp, log);
    ASSERT_EQ(replaced.error, 0);
    EXPECT_FALSE(replaced.value);
    EXPECT_EQ(scratch.Read("Data.tel"), "a\r\nb\r\nc\r\n");
    pass();
    replaced = ReplaceLog(temp, log);
    ASSERT_EQ(replaced.error, 0);
    EXPECT_TRUE(replaced.value);
    EXPECT_EQ(passed, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(scratch.Read("Data.tel"), "a\r\nb\r\nc\r\n");
    EXPECT_FALSE(scratch.Exists("DataTel.tmp"));
}

TEST_F(LineFileTest, WritersAndLogsHoldAnExclusiveLock) {
    scratch.Write("Data.tel", "a\r\n");
    LineFile log;
    BindFile(log, Name("Data.tel"));
    ASSERT_EQ(OpenLog(log), 0);
    const int other = open(scratch.Path("Data.tel").c_str(), O_RDONLY);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(CloseFile(log), 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // let go at close
    close(other);
    LineFile out;
    BindFile(out, Name("out"));
    ASSERT_EQ(OpenRewrite(out), 0);
    const int probe = open(scratch.Path("out").c_str(), O_RDONLY);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
    close(probe);
    ASSERT_EQ(CloseFile(out), 0);
}

// In a run that replaces a log, large files are synced ahead by a helper thread; it must
// neither keep a file's lock past its close nor take the signals that the tool's own
// thread waits for.
TEST_F(LineFileTest, WriteBackAheadHoldsNoLockAndTakesNoSignal) {
    scratch.Write("Data.tel", "a\r\n");
    LineFile log;
    BindFile(log, Name("Data.tel"));
    ASSERT_EQ(OpenLog(log), 0);
    const std::string line(98, 'x');
    LineFile out;
    BindFile(out, Name("big"));
    ASSERT_EQ(OpenRewrite(out), 0);
    constexpr int kLines = 200000;  // 20 MB: past two write-back steps
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(WriteLine(out, MakeText(line)), 0);
    ASSERT_EQ(CloseFile(out), 0);
    ASSERT_EQ(CloseFile(log), 0);
    const int probe = open(scratch.Path("big").c_str(), O_RDONLY);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
    close(probe);
    EXPECT_EQ(fs::file_size(scratch.Path("big")), kLines * (line.size() + 2));

    int helpers = 0;
    for (const auto& thread : fs::directory_iterator("/proc/self/task")) {
        if (thread.path().filename() == std::to_string(getpid())) continue;
        ++helpers;
        std::ifstream status(thread.path() / "status");
        std::string field;
        std::string mask;
        while (status >> field && field != "SigBlk:") {
        }
        status >> mask;
        const unsigned long long blocked = std::stoull(mask, nullptr, 16);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH}) {
            EXPECT_NE(blocked & (1ULL << (sig - 1)), 0U) << "signal " << sig;
        }
    }
    EXPECT_EQ(helpers, 1);
}

}  // namespace
