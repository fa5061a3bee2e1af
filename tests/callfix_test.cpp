// callfix as the operator runs it: the log before and after, the settings file, the
// transcript and the exit code.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

// Standard output of a run that gets as far as the pass. It is compared byte for byte: a
// successful pass prints this and no more, a failed one prints its report after it, and a run that
// stops at the settings or finds no log prints none of it.
const std::string kShown =
    "Немного подождите, идет коррекция 2000-го года и\n"
    "удаление разговоров малой продолжительности...\n";

// A call of 20/05 in the year of the two digits given, with the duration given.
std::string Call(const std::string& year, const std::string& duration) {
    // The log is read by column, so year must fill two characters and duration eight, or what
    // follows shifts. Neither is checked here, which lets the tables pass in " 5", "ab" or
    // "00:00:-1" as they stand.
    return CallLine({.date = "20/05/" + year,
                     .time = " 12:34:56 ",
                     .duration = duration,
                     .tag = "  00012  ok",
                     .number = "89161234567"});
}

// With 0 this gives the same bytes that callfix writes itself when the settings file is missing.
std::string Settings(int minDuration) {
    return "MinDuration=" + std::to_string(minDuration) + "\r\n";
}

// Runs the tool on the files already in scratch, so a test writes the log and settings first. A
// fileSizeLimit of -1 sets no limit; the disk-full cases pass a number of bytes.
RunResult Callfix(const Scratch& scratch, const std::string& date = kToday,
                  long long fileSizeLimit = -1) {
    RunOptions options;
    options.date = date;
    options.fileSizeLimit = fileSizeLimit;
    return RunTool("callfix", scratch, options);
}

// A log of lines, each either kept (as given in out) or dropped.
struct LineCase {
    std::string in;
    // An empty string here is a blank line that stays in the log, while nullopt is a line that
    // must be gone.
    std::optional<std::string> out;
};

// One run of the tool: its date decides the year that older years are raised to, and minDuration
// goes into the settings file.
struct Pass {
    std::string date;
    int minDuration;
    std::vector<LineCase> lines;
};

// Writes all lines of the pass into one log and runs the tool once, so the order of the kept lines
// is checked along with their text. Only EXPECT checks are used, so one failing pass does not keep
// the caller's loop from trying the others.
void ExpectPass(const Pass& pass) {
    Scratch scratch;
    std::vector<std::string> in;
    std::vector<std::string> out;
    for (const LineCase& l : pass.lines) {
        in.push_back(l.in);
        // A dropped line adds nothing to the expected log, not even a blank line in its place.
        if (l.out) out.push_back(*l.out);
    }
    scratch.Write("Data.tel", LogOf(in));
    scratch.Write("MovShort.cfg", Settings(pass.minDuration));
    const RunResult r = Callfix(scratch, pass.date);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kShown);
    EXPECT_EQ(LinesOf(scratch.Read("Data.tel")), out)
        << pass.date << ", MinDuration " << pass.minDuration;
    // The exact list shows that the run leaves no temporary file behind next to the log and the
    // settings.
    EXPECT_EQ(scratch.Files(), (std::vector<std::string>{"Data.tel", "MovShort.cfg"}));
}

// The two digits are compared as a plain number with those of the run's date, with no notion of
// centuries: in a run of 2024, 05 becomes 24, but 98 is greater than 24 and stays. Text that is no
// number, such as "ab", is raised too. In "20/05/9" the year reads as "9" and a blank, which is no
// number either; of the new "24" only the 2 fits, as the line may not grow.
TEST(CallfixPass, BringsYearsBeforeTheCurrentOneUpToIt) {
    // The minimum of 0 keeps all these calls, even the short lines whose duration counts 0, so
    // only the year can change. The dates of 2031 and 2009 show that the target year comes from
    // the run's date; 2009 also needs its leading zero, "09".
    const Pass passes[] = {
        {.date = kToday,
         .minDuration = 0,
         .lines =
             {
                 {Call("00", "00:01:30"), Call("24", "00:01:30")},
                 {Call("05", "00:01:30"), Call("24", "00:01:30")},
                 {Call("23", "00:01:30"), Call("24", "00:01:30")},
                 {Call("24", "00:01:30"), Call("24", "00:01:30")},
                 {Call("25", "00:01:30"), Call("25", "00:01:30")},
                 {Call("98", "00:01:30"), Call("98", "00:01:30")},
                 {Call(" 5", "00:01:30"), Call("24", "00:01:30")},
                 {Call("-5", "00:01:30"), Call("24", "00:01:30")},
                 {Call("ab", "00:01:30"), Call("24", "00:01:30")},
                 // Short lines keep their length: a column beyond the end reads as a blank.
                 {"20/05/98", "20/05/98"},
                 {"20/05/9", "20/05/2"},
                 {"20/05/", "20/05/"},
                 {"", ""},
                 // A line of 255 characters is the longest a log may hold.
                 {Call("05", "00:01:30") + std::string(204, 'x'),
                  Call("24", "00:01:30") + std::string(204, 'x')},
             }},
        {.date = "2031-01-01",
         .minDuration = 0,
         .lines =
             {
                 {Call("24", "00:01:30"), Call("31", "00:01:30")},
                 {Call("31", "00:01:30"), Call("31", "00:01:30")},
                 {Call("35", "00:01:30"), Call("35", "00:01:30")},
             }},
        {.date = "2009-12-31",
         .minDuration = 0,
         .lines =
             {
                 {Call("00", "00:01:30"), Call("09", "00:01:30")},
                 {Call("09", "00:01:30"), Call("09", "00:01:30")},
                 {Call("10", "00:01:30"), Call("10", "00:01:30")},
             }},
    };
    for (const Pass& p : passes) ExpectPass(p);
}

// The duration is hours * 3600 + minutes * 60 + seconds, and a call stays when that is at least
// the minimum. Groups are not held to clock ranges: "00:00:60" is 60 and passes a minimum of 60. A
// group that is no number counts 0, so "ab:cd:ef" is dropped at 60, while "xx:xx:xx" stays at 0.
TEST(CallfixPass, DropsCallsShorterThanTheMinimum) {
    // Everything before the duration, so that a line can be cut off inside it. With "01" added
    // only the hours are there and give 3600; with "0" the hours group is incomplete and counts 0.
    // Likewise "00:01:5" loses its seconds and gives 60, one short of 61.
    const std::string head = "20/05/24 12:34:56 ";
    // Several durations sit at 16-bit edges: 09:06:07 is 32767, 09:06:08 is 32768 and 18:12:16 is
    // 65536, which would wrap to 0 and fall below the minimum of 32767. Signs count within a
    // group: "-1:99:99" is -3600 + 5940 + 99 = 2439 and stays at -5, while "00:-1:00" is -60 and
    // goes.
    const Pass passes[] = {
        {.date = kToday,
         .minDuration = 60,
         .lines =
             {
                 {Call("24", "00:01:00"), Call("24", "00:01:00")},
                 {Call("24", "00:00:59"), std::nullopt},
                 {Call("24", "00:01:01"), Call("24", "00:01:01")},
                 {Call("24", "00:00:60"), Call("24", "00:00:60")},
                 {Call("24", "01:00:00"), Call("24", "01:00:00")},
                 {Call("24", "00:00:00"), std::nullopt},
                 {Call("24", "ab:cd:ef"), std::nullopt},
                 {Call("05", "00:00:59"), std::nullopt},
                 {Call("05", "00:01:00"), Call("24", "00:01:00")},
             }},
        // Long calls stay: the duration is no 16-bit number.
        {.date = kToday,
         .minDuration = 0,
         .lines =
             {
                 {Call("24", "10:00:00"), Call("24", "10:00:00")},
                 {Call("24", "18:12:16"), Call("24", "18:12:16")},
                 {Call("24", "09:06:08"), Call("24", "09:06:08")},
                 {Call("24", "99:99:99"), Call("24", "99:99:99")},
                 {Call("24", "00:00:00"), Call("24", "00:00:00")},
                 {Call("24", "00:00:-1"), std::nullopt},
                 {Call("24", "xx:xx:xx"), Call("24", "xx:xx:xx")},
                 {"", ""},
             }},
        {.date = kToday,
         .minDuration = 32767,
         .lines =
             {
                 {Call("24", "09:06:07"), Call("24", "09:06:07")},
                 {Call("24", "09:06:06"), std::nullopt},
                 {Call("24", "10:00:00"), Call("24", "10:00:00")},
                 {Call("24", "18:12:16"), Call("24", "18:12:16")},
             }},
        {.date = kToday,
         .minDuration = -5,
         .lines =
             {
                 {Call("24", "00:00:-5"), Call("24", "00:00:-5")},
                 {Call("24", "00:00:-6"), std::nullopt},
                 {Call("24", "00:-1:00"), std::nullopt},
                 {Call("24", "-1:99:99"), Call("24", "-1:99:99")},
                 {Call("24", "00:00:00"), Call("24", "00:00:00")},
                 {"", ""},
             }},
        // A group wholly or partly beyond the end of the line counts 0.
        {.date = kToday,
         .minDuration = 3600,
         .lines =
             {
                 {head + "01", head + "01"},
                 {head + "0", std::nullopt},
                 {Call("24", "00:59:59"), std::nullopt},
             }},
        {.date = kToday,
         .minDuration = 61,
         .lines =
             {
                 {head + "00:01:5", std::nullopt},
                 {head + "00:01:05", head + "00:01:05"},
                 {"", std::nullopt},
             }},
    };
    // Each pass gets a scratch directory of its own, so no settings or log carry over.
    for (const Pass& p : passes) ExpectPass(p);
}

// Probe calls of -5, 0, 29, 30 and 31 seconds, which show the minimum that a run took: the
// log, and the calls that stay with that minimum.
struct Probes {
    std::vector<std::string> in;
    std::vector<std::string> kept;
};

// The probes tell apart the minimums used in the tables below: 30 keeps 30 and 31, 29 also keeps
// 29, 0 also keeps 0, and -5 keeps all five. A new case with a minimum between two probes, say 10,
// would look the same as 29.
Probes ProbesFor(int minDuration) {
    Probes p;
    for (const int seconds : {-5, 0, 29, 30, 31}) {
        char duration[16];
        // %02d pads 0 to "00" and prints -5 as "-5", so the seconds group stays two characters
        // wide and the columns hold.
        std::snprintf(duration, sizeof duration, "00:00:%02d", seconds);
        // The year is already that of kToday, so the pass leaves it alone and kept lines can be
        // compared with the ones put in.
        p.in.push_back(Call("24", duration));
        if (seconds >= minDuration) p.kept.push_back(p.in.back());
    }
    return p;
}

// The key is matched with its case, so "minduration" is passed over and the next line counts. The
// first line that holds the key ends the search, even if its value is no number. The value is
// taken from the 13th character on, wherever the key stands: a blank before the key moves "=30"
// there. Blanks before the number are allowed, after it they are not.
TEST(CallfixSettings, TheFirstKeyLineSetsTheMinimum) {
    const struct {
        // nullopt means no file at all and "" an empty one. Both give 0, but only the missing file
        // is created.
        std::optional<std::string> file;
        int minDuration;
    } cases[] = {
        {.file = std::nullopt, .minDuration = 0},
        {.file = "", .minDuration = 0},
        {.file = "Other=30\r\n", .minDuration = 0},
        {.file = "MinDuration=30\r\n", .minDuration = 30},
        {.file = "MinDuration=30", .minDuration = 30},
        {.file = "[calls]\r\nMinDuration=29\r\n", .minDuration = 29},
        {.file = " MinDuration=30\r\nMinDuration=31\r\n",
         .minDuration = 0},  // "=30" is no number; no more lines
        {.file = "minduration=30\r\nMinDuration=31\r\n", .minDuration = 31},
        {.file = "MinDuration=30\r\nMinDuration=0\r\n", .minDuration = 30},
        {.file = "MinDuration= 30\r\n", .minDuration = 30},
        {.file = "MinDuration=30 \r\n", .minDuration = 0},
        {.file = "MinDuration=-5\r\n", .minDuration = -5},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        // Built from the minimum the case expects, not from the file's text, so the kept calls
        // reveal which value the tool really took.
        const Probes probes = ProbesFor(c.minDuration);
        scratch.Write("Data.tel", LogOf(probes.in));
        if (c.file) scratch.Write("MovShort.cfg", *c.file);
        const RunResult r = Callfix(scratch);
        const std::string label = c.file ? "\"" + *c.file + "\"" : "no settings file";
        EXPECT_EQ(r.exitCode, 0) << label;
        EXPECT_EQ(LinesOf(scratch.Read("Data.tel")), probes.kept) << label;
        // An existing file is never rewritten; a missing one is made with the default.
        EXPECT_EQ(scratch.Read("MovShort.cfg"), c.file.value_or("MinDuration=0\r\n")) << label;
    }
}

// The lines, each ended as Linux editors end them (LF), as DOS does (CR LF), or by turns.
enum class Ends { CrLf, Lf, Mixed };

std::string WithEnds(const std::vector<std::string>& lines, Ends ends) {
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool lf = ends == Ends::Lf || (ends == Ends::Mixed && i % 2 == 0);
        bytes += lines[i] + (lf ? "\n" : "\r\n");
    }
    return bytes;
}

// A CR left on the value would make it no number and the minimum 0, and a missed LF would join
// lines, so that a key on a later line is not found in its place. The probes show either.
TEST(CallfixSettings, LfLineEndsReadAsCrLfOnes) {
    const struct {
        std::vector<std::string> lines;
        int minDuration;
    } cases[] = {
        {.lines = {"MinDuration=30"}, .minDuration = 30},
        {.lines = {"[calls]", "MinDuration=29", "MinDuration=0"}, .minDuration = 29},
        {.lines = {"", "Other=31", "MinDuration=-5", "MinDuration=31"}, .minDuration = -5},
    };
    for (const auto& c : cases) {
        for (const Ends ends : {Ends::CrLf, Ends::Lf, Ends::Mixed}) {
            const std::string file = WithEnds(c.lines, ends);
            // PrintToString shows CR and LF as escapes, without which the three variants would
            // look alike in a failure message.
            SCOPED_TRACE(testing::PrintToString(file));
            Scratch scratch;
            const Probes probes = ProbesFor(c.minDuration);
            scratch.Write("Data.tel", LogOf(probes.in));
            scratch.Write("MovShort.cfg", file);
            const RunResult r = Callfix(scratch);
            EXPECT_EQ(r.exitCode, 0);
            // Nothing on standard error means that the value was read as a number, not replaced by
            // the default.
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(LinesOf(scratch.Read("Data.tel")), probes.kept);
            EXPECT_EQ(scratch.Read("MovShort.cfg"), file);
        }
    }
}

// A key line whose value is no number keeps the minimum of the rules, 0, and one line on
// standard error tells the operator (cron mails it).
TEST(CallfixSettings, AValueThatIsNoNumberIsTold) {
    // Common start of the message; each case adds the line's number, counted from 1 over all lines
    // of the file, and the value exactly as read, with its blanks, as in «30 ».
    const std::string told = "callfix: MovShort.cfg: строка ";
    const struct {
        std::string file;
        int minDuration;
        // Empty where the value is a number, which includes the hexadecimal $1E, 30. A bad value
        // under another key, as in "Other=ten", is not reported.
        std::string err;
    } cases[] = {
        {.file = "MinDuration=ten\n",
         .minDuration = 0,
         .err = told + "1: значение «ten» ключа MinDuration не число; взято 0\n"},
        {.file = "[calls]\r\nMinDuration=30 \r\n",
         .minDuration = 0,
         .err = told + "2: значение «30 » ключа MinDuration не число; взято 0\n"},
        {.file = " MinDuration=30\n",
         .minDuration = 0,
         .err = told + "1: значение «=30» ключа MinDuration не число; взято 0\n"},
        {.file = "MinDuration=\n",
         .minDuration = 0,
         .err = told + "1: значение «» ключа MinDuration не число; взято 0\n"},
        {.file = "MinDuration= 30\n", .minDuration = 30, .err = ""},
        {.file = "MinDuration=-5\n", .minDuration = -5, .err = ""},
        {.file = "MinDuration=$1E\n", .minDuration = 30, .err = ""},
        {.file = "Other=ten\nMinDuration=29\n", .minDuration = 29, .err = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.file));
        Scratch scratch;
        const Probes probes = ProbesFor(c.minDuration);
        scratch.Write("Data.tel", LogOf(probes.in));
        scratch.Write("MovShort.cfg", c.file);
        const RunResult r = Callfix(scratch);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kShown);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(LinesOf(scratch.Read("Data.tel")), probes.kept);
    }
}

// Compares raw bytes, since the line ends matter here: a last line without an end gets CR LF, the
// 1A marks are not carried over, and an empty log stays empty instead of gaining a blank line.
TEST(CallfixLog, TheLogEndsAtItsTextAndIsReplacedWhole) {
    const std::string a = Call("05", "00:01:30");
    const std::string b = Call("24", "00:02:00");
    const struct {
        std::string log;
        std::string after;
    } cases[] = {
        {.log = "", .after = ""},
        // Marks that only marks follow end the text, as DOS editors leave them.
        {.log = a + "\r\n\x1A", .after = Call("24", "00:01:30") + "\r\n"},
        {.log = a + "\r\n20/05/0\x1A\x1A\x1A", .after = Call("24", "00:01:30") + "\r\n20/05/2\r\n"},
        {.log = b + "\r\n" + a, .after = b + "\r\n" + Call("24", "00:01:30") + "\r\n"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.Write("Data.tel", c.log);
        scratch.Write("MovShort.cfg", Settings(0));
        const RunResult r = Callfix(scratch);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kShown);
        EXPECT_EQ(scratch.Read("Data.tel"), c.after) << testing::PrintToString(c.log);
    }
}

// The pass writes to DataTmp.tmp, which then becomes Data.tel. The new log must not take over the
// mode of the temporary file, nor lines that an earlier run left in it.
TEST(CallfixLog, TheNewLogTakesTheOldOnesPlaceAndMode) {
    Scratch scratch;
    scratch.Write("Data.tel", LogOf({Call("05", "00:00:10"), Call("24", "00:01:30")}));
    // Set after the write, so that the file exists, and checked with ASSERT, as the comparison of
    // modes at the end means nothing if this fails.
    ASSERT_EQ(chmod(scratch.Path("Data.tel").c_str(), 0640), 0);
    scratch.Write("MovShort.cfg", Settings(30));
    // Left by a run that stopped: emptied and used again.
    scratch.Write("DataTmp.tmp", LogOf({Call("24", "00:09:00"), "stale"}));
    const RunResult r = Callfix(scratch);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(scratch.Read("Data.tel"), LogOf({Call("24", "00:01:30")}));
    EXPECT_EQ(scratch.Files(), (std::vector<std::string>{"Data.tel", "MovShort.cfg"}));
    struct stat st {};
    ASSERT_EQ(stat(scratch.Path("Data.tel").c_str(), &st), 0);
    // The mask removes the file type from st_mode and leaves the permission bits, with set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640U);
}

// The settings are handled before the log is looked for, so a missing settings file is still
// created with the default. The message for the operator comes only after the log is found, and no
// empty log is made.
TEST(CallfixLog, AMissingLogEndsTheRunQuietlyAfterTheSettings) {
    const std::optional<std::string> files[] = {std::nullopt, Settings(30)};
    for (const auto& file : files) {
        Scratch scratch;
        if (file) scratch.Write("MovShort.cfg", *file);
        const RunResult r = Callfix(scratch);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(scratch.Files(), std::vector<std::string>{"MovShort.cfg"});
        EXPECT_EQ(scratch.Read("MovShort.cfg"), file.value_or("MinDuration=0\r\n"));
    }
}

TEST(CallfixFailure, AFailedRunLeavesTheLogAsItWas) {
    // Over 64 KiB of calls, so that the pass writes before it closes.
    const std::string big = Alternating(Call("05", "00:01:30"), Call("24", "00:01:30"), 2000);
    // A few lines, written only when the temporary file is closed. The limit applies to
    // the transcript too, so it leaves room for the messages and the report.
    const std::string small = Alternating(Call("05", "00:01:30"), Call("24", "00:00:10"), 40);
    // ReadOnlyLog takes the write permission from the log, SettingsDirectory puts a directory
    // where the settings file belongs, and DiskFull is played by the limit on file size.
    enum class Fault { ReadOnlyLog, SettingsDirectory, DiskFull };
    const struct {
        const char* name;
        Fault fault;
        int code;
        std::string log;
        long long fileSizeLimit;
        // What standard output must hold before the report. It is empty for the settings case,
        // which fails before the message is printed.
        std::string shown;
    } cases[] = {
        {.name = "read-only log",
         .fault = Fault::ReadOnlyLog,
         .code = 5,
         .log = small,
         .fileSizeLimit = -1,
         .shown = kShown},
        {.name = "settings file is a directory",
         .fault = Fault::SettingsDirectory,
         .code = 5,
         .log = small,
         .fileSizeLimit = -1,
         .shown = ""},
        {.name = "disk full in the pass",
         .fault = Fault::DiskFull,
         .code = 101,
         .log = big,
         .fileSizeLimit = 4096,
         .shown = kShown},
        {.name = "disk full at the close",
         .fault = Fault::DiskFull,
         .code = 101,
         .log = small,
         .fileSizeLimit = 512,
         .shown = kShown},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.Write("Data.tel", c.log);
        if (c.fault == Fault::SettingsDirectory) {
            // The directory takes the place of the file, so the settings must not be written
            // first: mkdir fails on a name that exists.
            ASSERT_EQ(mkdir(scratch.Path("MovShort.cfg").c_str(), 0755), 0);
        } else {
            scratch.Write("MovShort.cfg", Settings(30));
        }
        if (c.fault == Fault::ReadOnlyLog) {
            ASSERT_EQ(chmod(scratch.Path("Data.tel").c_str(), 0444), 0);
        }
        const RunResult r = Callfix(scratch, kToday, c.fileSizeLimit);
        EXPECT_EQ(r.exitCode, c.code) << c.name;
        // ASSERT, because substr below throws if the output is shorter than shown. It also ends
        // the whole test, so later cases are not run.
        ASSERT_TRUE(r.out.starts_with(c.shown)) << c.name << ": " << r.out;
        EXPECT_TRUE(IsReport(r.out.substr(c.shown.size()), c.code)) << c.name << ": " << r.out;
        // Byte for byte the old log: years not yet raised and short calls still there, even when
        // the pass had already written part of the new one.
        EXPECT_EQ(scratch.Read("Data.tel"), c.log) << c.name;
        // What the run wrote is taken back: nothing of it is left to repair.
        EXPECT_FALSE(scratch.Exists("DataTmp.tmp")) << c.name;
        EXPECT_FALSE(scratch.Exists("DataTmp.jnl")) << c.name;
    }
}

}  // namespace
