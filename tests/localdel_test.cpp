// localdel as the operator runs it: the log before and after, the transcript and the
// exit code.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

const std::string kShown = "Удаление городских звонков. Немного подождите...\n";

// A call with the number field given; the digits of its tag are no part of the number.
std::string Call(const std::string& numberField) {
    return CallLine({.time = " 12:34:56 ",
                     .duration = "00:01:30",
                     .tag = "  00012  8123",
                     .number = numberField});
}

RunResult Localdel(const Scratch& scratch, long long fileSizeLimit = -1) {
    RunOptions options;
    options.fileSizeLimit = fileSizeLimit;
    return RunTool("localdel", scratch, options);
}

TEST(LocaldelPass, KeepsCallsWhoseDigitsBeginWith07Or8) {
    const struct {
        std::string line;
        bool kept;
    } cases[] = {
        {.line = Call("8(495)123-45-67"), .kept = true},
        {.line = Call("(8-495) 123 45 67"), .kept = true},
        {.line = Call("8-800-CALL-NOW"), .kept = true},
        {.line = Call(Cp("тел. 8 (495) 1")), .kept = true},
        {.line = Call("8123"), .kept = true},
        {.line = Call("812"), .kept = false},
        {.line = Call("8"), .kept = false},
        {.line = Call("0712"), .kept = true},
        {.line = Call("07 12"), .kept = true},
        {.line = Call("071"), .kept = false},
        {.line = Call("07"), .kept = false},
        {.line = Call("0 7 1"), .kept = false},
        {.line = Call("7123456"), .kept = false},
        {.line = Call("0612345"), .kept = false},
        {.line = Call("1234 8123"), .kept = false},
        {.line = Call("8 ext. 123"), .kept = true},  // digits after the number count too
        {.line = Call("(495) 123-45-67 via 8"), .kept = false},
        {.line = Call(""), .kept = false},  // exactly 40 characters
        {.line = Call("").substr(0, 37) + "8123",
         .kept = false},  // 41: only the 3 is in the number field
        {.line = Call("").substr(0, 39) + "8123", .kept = false},  // the 8 stands in column 40
        {.line = "", .kept = false},
        {.line = Call("07" + std::string(211, ' ') + "12"),
         .kept = true},  // the 12 ends at column 255
        {.line = Call("07" + std::string(211, ' ') + "1"), .kept = false},
    };
    Scratch scratch;
    std::vector<std::string> in;
    std::vector<std::string> out;
    for (const auto& c : cases) {
        in.push_back(c.line);
        if (c.kept) out.push_back(c.line);
    }
    scratch.Write("Data.tel", LogOf(in));
    const RunResult r = Localdel(scratch);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kShown);
    EXPECT_EQ(LinesOf(scratch.Read("Data.tel")), out);
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"Data.tel"});
}

TEST(LocaldelLog, TheLogEndsAtItsTextAndIsReplacedWhole) {
    const std::string a = Call("8 (495) 123-45-67");
    const std::string b = Call("123-45-67");
    const struct {
        std::string log;
        std::string after;
    } cases[] = {
        {.log = "", .after = ""},
        // Marks that only marks follow end the text, as DOS editors leave them.
        {.log = a + "\r\n\x1A", .after = a + "\r\n"},
        {.log = b + "\r\n" + Call("8 (4\x1A\x1A"), .after = ""},
        {.log = b + "\r\n" + a, .after = a + "\r\n"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.Write("Data.tel", c.log);
        const RunResult r = Localdel(scratch);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kShown);
        EXPECT_EQ(scratch.Read("Data.tel"), c.after) << testing::PrintToString(c.log);
    }
}

TEST(LocaldelLog, TheNewLogTakesTheOldOnesPlaceAndMode) {
    Scratch scratch;
    const std::string kept = Call("8-916-123-45-67");
    scratch.Write("Data.tel", LogOf({Call("123-45-67"), kept}));
    ASSERT_EQ(chmod(scratch.Path("Data.tel").c_str(), 0640), 0);
    // Left by a run that stopped, of this tool or of the archiver: emptied and used again.
    scratch.Write("DataTel.tmp", LogOf({Call("8-800-000-00-00"), "stale"}));
    const RunResult r = Localdel(scratch);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(scratch.Read("Data.tel"), LogOf({kept}));
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"Data.tel"});
    struct stat st {};
    ASSERT_EQ(stat(scratch.Path("Data.tel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
}

TEST(LocaldelLog, AMissingLogIsReportedAndNothingIsMade) {
    Scratch scratch;
    const RunResult r = Localdel(scratch);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kShown + "Не найден файл Data.tel\n");
    EXPECT_TRUE(scratch.Files().empty());
}

TEST(LocaldelFailure, AFailedRunLeavesTheLogAsItWas) {
    // Over 64 KiB of kept calls, so that the pass writes before it closes.
    const std::string big = Alternating(Call("8-916-123-45-67"), Call("12-34"), 4000);
    // A few lines, written only when the temporary file is closed; the first is dropped, so
    // the kept ones all go there. The limit applies to the transcript too, so it leaves
    // room for the messages and the report.
    const std::string small = Alternating(Call("12-34"), Call("8-916-123-45-67"), 40);
    const struct {
        const char* name;
        bool readOnly;
        std::string log;
        long long fileSizeLimit;
        int code;
    } cases[] = {
        {.name = "read-only log", .readOnly = true, .log = small, .fileSizeLimit = -1, .code = 5},
        {.name = "disk full in the pass",
         .readOnly = false,
         .log = big,
         .fileSizeLimit = 4096,
         .code = 101},
        {.name = "disk full at the close",
         .readOnly = false,
         .log = small,
         .fileSizeLimit = 512,
         .code = 101},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.Write("Data.tel", c.log);
        if (c.readOnly) {
            ASSERT_EQ(chmod(scratch.Path("Data.tel").c_str(), 0444), 0);
        }
        const RunResult r = Localdel(scratch, c.fileSizeLimit);
        EXPECT_EQ(r.exitCode, c.code) << c.name;
        ASSERT_TRUE(r.out.starts_with(kShown)) << c.name << ": " << r.out;
        EXPECT_TRUE(IsReport(r.out.substr(kShown.size()), c.code)) << c.name << ": " << r.out;
        // No line lost: the log holds every line it held before.
        EXPECT_EQ(scratch.Read("Data.tel"), c.log) << c.name;
        // What the run wrote is taken back: nothing of it is left to repair.
        EXPECT_EQ(scratch.Files(), std::vector<std::string>{"Data.tel"}) << c.name;
    }
}

}  // namespace
