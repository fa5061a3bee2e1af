// The command line: -h and -V are --help and --version, --recover only recovers, every
// other argument is refused with one line on standard error and exit code 2, and neither
// answer touches a file.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

const std::vector<std::string> kTools = {"callarch", "callfix", "localdel", "dupfind", "filejoin"};

// A directory in which each tool, if it ran, would change or make a file: callarch makes
// Scan.cfg, callfix MovShort.cfg, localdel rewrites Data.tel, dupfind makes lalala.tmp and
// filejoin appends Other.tel to Data.tel.
void Fixture(const Scratch& scratch) {
    scratch.Write("Data.tel", LogOf({"20/05/24 10:15 L1 00:02:31:             52-17-40",
                                     "20/05/24 10:16 L1 00:02:31:             8(495)1234567"}));
    scratch.Write("Other.tel", LogOf({"21/05/24 10:15 L1 00:02:31:             52-17-40"}));
}

RunResult RunWith(const std::string& tool, const Scratch& scratch, std::vector<std::string> args,
                  const std::string& lang = "ru_RU.UTF-8") {
    RunOptions options;
    options.args = std::move(args);
    options.input = "Data.tel\nOther.tel\n";
    options.env = {"LANG=" + lang};
    return RunTool(tool, scratch, options);
}

TEST(Arguments, HelpAndVersionAnswerInTheirShortAndLongForms) {
    const struct {
        std::vector<std::string> args;
        bool help;
    } cases[] = {
        {.args = {"-h"}, .help = true},
        {.args = {"--help"}, .help = true},
        {.args = {"-V"}, .help = false},
        {.args = {"--version"}, .help = false},
        {.args = {"-V", "--help"}, .help = false},
        {.args = {"--help", "-V"}, .help = true},
        {.args = {"-h", "-h"}, .help = true},
        {.args = {"-V", "--recover"}, .help = false},
    };
    for (const std::string& tool : kTools) {
        for (const auto& c : cases) {
            SCOPED_TRACE(tool + " " + testing::PrintToString(c.args));
            Scratch scratch;
            Fixture(scratch);
            const auto before = Snapshot(scratch);
            const RunResult r = RunWith(tool, scratch, c.args);
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.err, "");
            if (c.help) {
                EXPECT_TRUE(r.out.starts_with("Usage: " + tool +
                                              " [-h | --help | -V | --version | --recover]\n"))
                    << r.out;
            } else {
                EXPECT_TRUE(
                    std::regex_match(r.out, std::regex(tool + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
                    << r.out;
            }
            EXPECT_EQ(Snapshot(scratch), before);
        }
    }
}

// The line that refuses an argument.
std::string Refusal(const std::string& tool, const std::string& arg) {
    std::string line = tool;
    line.append(": неизвестный аргумент «").append(arg).append("»; см. man ").append(tool);
    return line.append("\n");
}

TEST(Arguments, AnyOtherArgumentIsRefusedBeforeAnythingIsTouched) {
    const struct {
        std::vector<std::string> args;
        std::string named;  // the argument the line names: the first unknown one
    } cases[] = {
        {.args = {"-n"}, .named = "-n"},
        {.args = {"--dry-run"}, .named = "--dry-run"},
        {.args = {"Data.tel"}, .named = "Data.tel"},
        {.args = {""}, .named = ""},
        {.args = {"-hV"}, .named = "-hV"},
        {.args = {"--help", "-x"}, .named = "-x"},
        {.args = {"-V", "Data.tel", "-n"}, .named = "Data.tel"},
        {.args = {"--helpful"}, .named = "--helpful"},
        {.args = {"--recover", "-n"}, .named = "-n"},
        {.args = {"--recovery"}, .named = "--recovery"},
    };
    for (const std::string& tool : kTools) {
        for (const auto& c : cases) {
            SCOPED_TRACE(tool + " " + testing::PrintToString(c.args));
            Scratch scratch;
            Fixture(scratch);
            const auto before = Snapshot(scratch);
            const RunResult r = RunWith(tool, scratch, c.args);
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, Refusal(tool, c.named));
            EXPECT_EQ(Snapshot(scratch), before);
        }
    }
}

// Nothing was interrupted: the recovery on demand finds nothing, says nothing and does
// nothing else, where the tool itself would change or make a file.
TEST(Arguments, RecoverInACleanDirectoryChangesNothingAndSaysNothing) {
    for (const std::string& tool : kTools) {
        SCOPED_TRACE(tool);
        Scratch scratch;
        Fixture(scratch);
        const auto before = Snapshot(scratch);
        const RunResult r = RunWith(tool, scratch, {"--recover"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Snapshot(scratch), before);
    }
}

TEST(Arguments, WithoutArgumentsTheToolRuns) {
    for (const std::string& tool : kTools) {
        SCOPED_TRACE(tool);
        Scratch scratch;
        Fixture(scratch);
        const auto before = Snapshot(scratch);
        const RunResult r = RunWith(tool, scratch, {});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(Snapshot(scratch), before);
    }
}

}  // namespace
