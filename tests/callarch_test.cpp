// callarch as a script runs it: a scratch directory with its logs, archives and
// "Scan.cfg", a day set on the tool's clock, and what the run leaves behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

// The settings file changes on a scan even when no log does, because the date of the scan goes
// into it. WithoutSettings() therefore takes it out before logs and archives are compared, and the
// tests that care about it compare it on its own against Settings().
const std::string kSettings = "Scan.cfg";

// Builds the text expected in "Scan.cfg" after a run: three lines in this fixed order, whatever
// order or extra lines the loaded file had. The date is passed as saved, with a two-digit year, so
// a first run on 20 May 2024 with no settings file is expected to leave Settings(31, "20/05/24",
// 0).
std::string Settings(int savingDayCount, const std::string& lastUpdate, int scanPeriod) {
    return LogOf({"SavingDayCount=" + std::to_string(savingDayCount), "LastUpdate=" + lastUpdate,
                  "ScanPeriod=" + std::to_string(scanPeriod)});
}

// Only a period of 1 has wording of its own. Zero and negative periods take the general sentence
// with the number as it stands, so the default period of 0 reads "через 0 дней".
std::string NextScan(int scanPeriod) {
    if (scanPeriod == 1) return "Следующая проверка будет завтра...\n";
    return "Следующая проверка будет через " + std::to_string(scanPeriod) + " дней.\n";
}

// One log's pass as the transcript shows it: its waiting message and the archives it
// switched to, in order.
struct Pass {
    std::string log;
    // A name stands here once per switch, not once per file: a pass that goes from A to B and back
    // to A lists A twice. An empty list is a log that was passed without archiving a line.
    std::vector<std::string> archives;
};

// The transcript of a scan: every message on a line of its own, " - Ok" behind the
// last text written.
std::string Transcript(const std::vector<Pass>& passes, int scanPeriod = 0) {
    // An archive message is written without its line end, and whatever follows supplies it. For
    // one log with archives A and B the text is the heading, the waiting line, "Запись в файл: A",
    // a line end, "Запись в файл: B", and then " - Ok" on that same line. midLine remembers that
    // such a line end is still owed.
    std::string s = "Проверка базы переговоров на наличие старых записей (Разбивка по месяцам)\n";
    bool midLine = false;
    for (const Pass& p : passes) {
        if (midLine) s += "\n";
        s += "Немного подождите, идет архивация " + p.log + "...\n";
        midLine = false;
        for (const std::string& a : p.archives) {
            if (midLine) s += "\n";
            s += "Запись в файл: " + a;
            midLine = true;
        }
    }
    // When the last pass archived nothing, or there was no pass, the text already ends with a line
    // end, so " - Ok" stands on a line of its own. The owed line end is not added here, since the
    // ending belongs behind the last archive name.
    return s + " - Ok\n" + NextScan(scanPeriod);
}

// The files of the directory without "Scan.cfg".
Files WithoutSettings(Files files) {
    // The map is taken by value, so the caller's copy stays whole. Erasing a key that is absent
    // does nothing, which lets this be used on a directory without settings too.
    files.erase(kSettings);
    return files;
}

// Runs the tool on a chosen day, written as year-month-day, unlike the day/month/year of the logs
// and settings. The cases that want no limit on file size pass -1; a positive limit in bytes
// stands in for a full disk.
RunResult Callarch(const Scratch& scratch, const std::string& date = kToday,
                   long long fileSizeLimit = -1) {
    RunOptions options;
    options.date = date;
    options.fileSizeLimit = fileSizeLimit;
    return RunTool("callarch", scratch, options);
}

// Used only for failure messages. The logs hold code page bytes, which would be unreadable in the
// test output, so they are converted; the brackets make an empty file or a trailing line end
// visible.
std::string Printable(const Files& files) {
    std::string s;
    for (const auto& [name, bytes] : files) s += name + ": [" + Utf8Of(bytes) + "]\n";
    return s;
}

// A scan on built-in settings: the files before and after it (without "Scan.cfg"), and
// the passes the transcript shows.
struct ScanCase {
    const char* what;
    Files before;
    Files after;
    // The names here are the ones the tool shows, which need not match the names on disk: a log
    // stored as "DATA.TEL" is still announced as "Data.tel".
    std::vector<Pass> passes;
};

// Works only for cases whose files include no "Scan.cfg": the run then falls back to a saving
// period of 31, a last update of 01/01/2000 and a scan period of 0, which makes a scan due on the
// test's day. The closing check expects exactly these values with the new date.
void RunScanCases(const std::vector<ScanCase>& cases) {
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        WriteFiles(scratch, c.before);
        const RunResult r = Callarch(scratch);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, Transcript(c.passes));
        // The whole directory is compared, not just the files a case is interested in, so a
        // temporary file or an unexpected archive left behind fails the case as well.
        const Files after = WithoutSettings(Contents(scratch));
        EXPECT_EQ(after, c.after) << Printable(after);
        EXPECT_EQ(scratch.Read(kSettings), Settings(31, "20/05/24", 0));
    }
}

// The expected results fit a day number of 365 * year + 30 * month + day, kept as a signed 16-bit
// value, with a line archived when today's number minus its own exceeds the saving period. Today,
// 20/05, counts 5 * 30 + 20 = 170 within the year and 19/04 counts 139: the difference of 31 is
// kept, while 18/04 gives 32 and goes. Likewise 31/05 is 150 + 31 and 01/06 is 180 + 1, both 181.
TEST(CallarchScan, EachRecordIsKeptOrArchivedByItsDayNumber) {
    const struct {
        std::string line;
        std::string today;
        // One settings line is enough for a case: the keys it leaves out keep their built-in
        // values, so the scan is still due.
        std::string settings;  // "Scan.cfg", empty for none
        std::string archive;   // empty: the line is kept
    } cases[] = {
        {.line = CallLine({.date = "19/04/24"}), .today = kToday, .settings = "", .archive = ""},
        {.line = CallLine({.date = "18/04/24"}),
         .today = kToday,
         .settings = "",
         .archive = "Dt042024.tel"},
        {.line = CallLine({.date = "20/05/24"}),
         .today = kToday,
         .settings = "SavingDayCount=0",
         .archive = ""},
        {.line = CallLine({.date = "19/05/24"}),
         .today = kToday,
         .settings = "SavingDayCount=0",
         .archive = "Dt052024.tel"},
        {.line = CallLine({.date = "16/04/24"}),
         .today = kToday,
         .settings = "SavingDayCount=34",
         .archive = ""},
        {.line = CallLine({.date = "16/04/24"}),
         .today = kToday,
         .settings = "SavingDayCount=33",
         .archive = "Dt042024.tel"},
        // 31/05 and 01/06 have the same day number, each goes to its own month.
        {.line = CallLine({.date = "31/05/24"}),
         .today = "2024-07-02",
         .settings = "",
         .archive = ""},
        {.line = CallLine({.date = "01/06/24"}),
         .today = "2024-07-02",
         .settings = "",
         .archive = ""},
        {.line = CallLine({.date = "31/05/24"}),
         .today = "2024-07-03",
         .settings = "",
         .archive = "Dt052024.tel"},
        {.line = CallLine({.date = "01/06/24"}),
         .today = "2024-07-03",
         .settings = "",
         .archive = "Dt062024.tel"},
        {.line = CallLine({.date = "31/12/23"}),
         .today = "2024-01-01",
         .settings = "SavingDayCount=0",
         .archive = "Dt122023.tel"},
        // No number in the date columns: day 0, month 0 of 2000.
        {.line = Cp("ab/cd/ef 09:15 нет даты"),
         .today = kToday,
         .settings = "",
         .archive = "Dt002000.tel"},
        {.line = "", .today = kToday, .settings = "", .archive = "Dt002000.tel"},
        {.line = "7", .today = kToday, .settings = "", .archive = "Dt002000.tel"},
        {.line = "20/05", .today = kToday, .settings = "", .archive = "Dt052000.tel"},
        {.line = CallLine({.date = "15/12/99"}),
         .today = kToday,
         .settings = "",
         .archive = "Dt122099.tel"},
        // Long periods do not wrap round: ninety years kept means kept.
        {.line = CallLine({.date = "16/04/24"}),
         .today = kToday,
         .settings = "SavingDayCount=32767",
         .archive = ""},
        {.line = CallLine({.date = "01/01/00"}),
         .today = kToday,
         .settings = "SavingDayCount=32767",
         .archive = ""},
        {.line = CallLine({.date = "03/09/64"}), .today = kToday, .settings = "", .archive = ""},
        {.line = CallLine({.date = "01/01/65"}),
         .today = kToday,
         .settings = "",
         .archive = "Dt012065.tel"},
    };
    // The case of 03/09/64 sits on an edge. By the 16-bit day number, 2064 * 365 leaves 32464, and
    // 9 * 30 + 3 brings it to 32737; adding the 31 days gives 32768, one past the largest 16-bit
    // value. The line is kept only if that sum is not cut to 16 bits. For 01/01/65 the record's
    // own number has already turned negative, so the line looks very old and is archived.
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8Of(c.line) + " on " + c.today + " with [" + c.settings + "]");
        Scratch scratch;
        scratch.Write("Data.tel", LogOf({c.line}));
        if (!c.settings.empty()) scratch.Write(kSettings, LogOf({c.settings}));
        const RunResult r = Callarch(scratch, c.today);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        // A log whose only line is archived stays in the directory as an empty file; it is not
        // deleted. So "Data.tel" is expected in both outcomes and only its content differs.
        Files expected{{"Data.tel", ""}};
        if (c.archive.empty()) {
            expected["Data.tel"] = LogOf({c.line});
        } else {
            expected[c.archive] = LogOf({c.line});
        }
        const Files after = WithoutSettings(Contents(scratch));
        EXPECT_EQ(after, expected) << Printable(after);
        const std::vector<std::string> archives =
            c.archive.empty() ? std::vector<std::string>{} : std::vector{c.archive};
        EXPECT_EQ(r.out, Transcript({{"Data.tel", archives}}));
    }
}

// What counts for a new message is a change of archive name between two archived lines. Kept lines
// in between do not count, so a1, k1, a2, k2, a3 give one message, while March, February, March
// give three. The year is part of the name, so March 2023 and March 2024 are two archives.
TEST(CallarchScan, SwitchesArchivesWhereTheArchiveNameChanges) {
    const std::string a1 = CallLine({.date = "10/03/24", .number = "8-812-555-01-01"});
    const std::string a2 = CallLine({.date = "11/03/24", .number = "8-812-555-01-02"});
    const std::string a3 = CallLine({.date = "12/03/24", .number = "8-812-555-01-03"});
    const std::string b1 = CallLine({.date = "10/02/24", .number = "07(3822)44-55-66"});
    const std::string c1 = CallLine({.date = "10/03/23", .number = "8(3822)11-22-33"});
    const std::string k1 = CallLine({.date = "15/05/24", .number = "23-45-67"});
    const std::string k2 = CallLine({.date = "16/05/24", .number = "23-45-68"});
    RunScanCases({
        {"months A, B and A again",
         {{"Data.tel", LogOf({a1, b1, a2})}},
         {{"Data.tel", ""}, {"Dt032024.tel", LogOf({a1, a2})}, {"Dt022024.tel", LogOf({b1})}},
         {{"Data.tel", {"Dt032024.tel", "Dt022024.tel", "Dt032024.tel"}}}},
        {"kept lines leave the archive open",
         {{"Data.tel", LogOf({a1, k1, a2, k2, a3})}},
         {{"Data.tel", LogOf({k1, k2})}, {"Dt032024.tel", LogOf({a1, a2, a3})}},
         {{"Data.tel", {"Dt032024.tel"}}}},
        {"the same month of two years",
         {{"Data.tel", LogOf({c1, a1})}},
         {{"Data.tel", ""}, {"Dt032023.tel", LogOf({c1})}, {"Dt032024.tel", LogOf({a1})}},
         {{"Data.tel", {"Dt032023.tel", "Dt032024.tel"}}}},
        {"nothing old",
         {{"Data.tel", LogOf({k1, k2})}},
         {{"Data.tel", LogOf({k1, k2})}},
         {{"Data.tel", {}}}},
        {"an existing archive of A is appended to at both visits",
         {{"Data.tel", LogOf({a1, b1, a2})}, {"Dt032024.tel", LogOf({"old"})}},
         {{"Data.tel", ""},
          {"Dt032024.tel", LogOf({"old", a1, a2})},
          {"Dt022024.tel", LogOf({b1})}},
         {{"Data.tel", {"Dt032024.tel", "Dt022024.tel", "Dt032024.tel"}}}},
    });
}

// Fixes where an added line lands for different endings of an existing archive. A last line
// without its full line end is completed first, so old text and new record never run together. An
// end-of-text mark (byte 1A) near the end is cut off together with what follows it, but one
// further back is left as ordinary content.
TEST(CallarchScan, ExistingArchivesGetTheLinesBehindTheirText) {
    const std::string a = CallLine({.date = "10/03/24"});
    // At 200 characters this line alone pushes the mark in front of it out of the last 128 bytes,
    // which is what the last entry below needs.
    const std::string tail(200, 'x');
    // The mark and the text behind it must stay separate literals. A hexadecimal escape takes in
    // all hex digits that follow, so writing "cut" directly behind \x1A would make its "c" part of
    // the escape.
    const std::vector<std::pair<std::string, std::string>> archives = {
        // old text, and the archive after the line was added
        {"", LogOf({a})},
        {LogOf({"old"}), LogOf({"old", a})},
        // Behind a cut last line, as a stopped run leaves one, the record starts anew.
        {"old", LogOf({"old", a})},
        {"old\r", LogOf({"old", a})},
        {LogOf({"old"}) + "\x1A" + "cut", LogOf({"old", a})},
        {LogOf({"old"}) + "\x1A", LogOf({"old", a})},
        {LogOf({"old"}) + "\x1A" + "junk behind the mark", LogOf({"old", a})},
        // A mark before the last 128 bytes stays, the line goes behind the old end.
        {LogOf({"old"}) + "\x1A" + LogOf({tail}), LogOf({"old"}) + "\x1A" + LogOf({tail, a})},
    };
    // The same one-line log is run against each old archive, so the only thing that varies is how
    // the archive ended. The transcript is the same throughout: repairing the end of an archive is
    // not announced.
    std::vector<ScanCase> cases;
    cases.reserve(archives.size() + 1);
    for (const auto& [old, after] : archives) {
        cases.push_back({"an existing archive",
                         {{"Data.tel", LogOf({a})}, {"Dt032024.tel", old}},
                         {{"Data.tel", ""}, {"Dt032024.tel", after}},
                         {{"Data.tel", {"Dt032024.tel"}}}});
    }
    // An archive whose name differs in case is the same archive.
    cases.push_back({"an archive named in capitals",
                     {{"Data.tel", LogOf({a})}, {"DT032024.TEL", LogOf({"old"})}},
                     {{"Data.tel", ""}, {"DT032024.TEL", LogOf({"old", a})}},
                     {{"Data.tel", {"Dt032024.tel"}}}});
    RunScanCases(cases);
}

// "Data.tel" is passed before "DataQUOR.txt", and a log that does not exist is left out of the
// transcript. The two have archives of their own, "Dt" and "QU", so records of the same month from
// both logs never meet in one file.
TEST(CallarchScan, EveryLogThatExistsIsPassedInTurn) {
    const std::string old = CallLine({.date = "10/03/24", .number = Cp("8(495)700-00-01 Москва")});
    const std::string kept = CallLine({.date = "15/05/24", .number = Cp("31-15-42 бухгалтерия")});
    // The longest lines a log may hold.
    const std::string longOld = CallLine(
        {.date = "11/03/24",
         .number = std::string(255 - CallLine({.date = "11/03/24", .number = ""}).size(), '7')});
    // The length is worked out with the other date, which is sound because both dates are eight
    // characters long and the empty number leaves the rest of the line the same.
    const std::string longKept = CallLine(
        {.date = "16/05/24",
         .number = std::string(255 - CallLine({.date = "11/03/24", .number = ""}).size(), '5')});
    // Three outcomes here are easy to miss. A kept last line without a line end is written back
    // with one. A stale "DataTel.tmp" is neither read nor merged, and is gone after the run. A log
    // that becomes empty stays as a file of no bytes.
    RunScanCases({
        {"neither log", {}, {}, {}},
        {"only DataQUOR.txt",
         {{"DataQUOR.txt", LogOf({old, kept})}},
         {{"DataQUOR.txt", LogOf({kept})}, {"QU032024.tel", LogOf({old})}},
         {{"DataQUOR.txt", {"QU032024.tel"}}}},
        {"both logs, the second archives nothing",
         {{"Data.tel", LogOf({old, kept})}, {"DataQUOR.txt", LogOf({kept})}},
         {{"Data.tel", LogOf({kept})},
          {"DataQUOR.txt", LogOf({kept})},
          {"Dt032024.tel", LogOf({old})}},
         {{"Data.tel", {"Dt032024.tel"}}, {"DataQUOR.txt", {}}}},
        {"both logs archive",
         {{"Data.tel", LogOf({kept, old})}, {"DataQUOR.txt", LogOf({old})}},
         {{"Data.tel", LogOf({kept})},
          {"DataQUOR.txt", ""},
          {"Dt032024.tel", LogOf({old})},
          {"QU032024.tel", LogOf({old})}},
         {{"Data.tel", {"Dt032024.tel"}}, {"DataQUOR.txt", {"QU032024.tel"}}}},
        {"an empty log", {{"Data.tel", ""}}, {{"Data.tel", ""}}, {{"Data.tel", {}}}},
        {"lines of 255 characters",
         {{"Data.tel", LogOf({longOld, longKept})}},
         {{"Data.tel", LogOf({longKept})}, {"Dt032024.tel", LogOf({longOld})}},
         {{"Data.tel", {"Dt032024.tel"}}}},
        {"a last line without a line end",
         {{"Data.tel", LogOf({old}) + kept}},
         {{"Data.tel", LogOf({kept})}, {"Dt032024.tel", LogOf({old})}},
         {{"Data.tel", {"Dt032024.tel"}}}},
        {"a temporary file left by a stopped run",
         {{"Data.tel", LogOf({kept})}, {"DataTel.tmp", LogOf({"stale", old})}},
         {{"Data.tel", LogOf({kept})}},
         {{"Data.tel", {}}}},
        {"a log named in capitals keeps its name",
         {{"DATA.TEL", LogOf({old, kept})}},
         {{"DATA.TEL", LogOf({kept})}, {"Dt032024.tel", LogOf({old})}},
         {{"Data.tel", {"Dt032024.tel"}}}},
    });
}

// Logs and archives of many megabytes go through the layer's buffers and its early
// syncs many times over; every line must still land once, in order, where it belongs.
TEST(CallarchScan, LogsOfManyMegabytesComeOutWhole) {
    // Three blocks of this size go into one log: February, then May, then March. The kept block in
    // the middle checks that a long stretch without archiving neither loses the open archive nor
    // adds a message.
    constexpr int kBlock = 150000;  // about 9 MB of lines a block
    std::string february;
    std::string kept;
    std::string march;
    std::string log;
    const std::pair<const char*, std::string*> blocks[] = {
        {"02", &february}, {"05", &kept}, {"03", &march}};
    // Every generated line goes both into the text expected for its target and, by way of the
    // block, into the log, so the expected files are in log order by construction. The days run
    // from 10 to 27, which exist in February and are more than 31 days old in March, where the
    // 27th is 53 days back by the day number.
    for (const auto& [month, into] : blocks) {
        for (int i = 0; i < kBlock; ++i) {
            char date[16];
            char number[24];
            std::snprintf(date, sizeof date, "%02d/%s/24", 10 + i % 18, month);
            std::snprintf(number, sizeof number, "8(495)%d", 1000000 + i);
            *into += CallLine({.date = date, .number = number});
            *into += "\r\n";
        }
        log += *into;
    }
    Scratch scratch;
    scratch.Write("Data.tel", log);
    const RunResult r = Callarch(scratch);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, Transcript({{"Data.tel", {"Dt022024.tel", "Dt032024.tel"}}}));
    // The exact list of names also shows that no temporary file or journal outlives a large run.
    EXPECT_EQ(scratch.Files(),
              (std::vector<std::string>{"Data.tel", "Dt022024.tel", "Dt032024.tel", kSettings}));
    // Compared without printing: the texts run to megabytes.
    EXPECT_TRUE(scratch.Read("Data.tel") == kept);
    EXPECT_TRUE(scratch.Read("Dt022024.tel") == february);
    EXPECT_TRUE(scratch.Read("Dt032024.tel") == march);
}

// The archives of a pass stay open. A log whose lines come in random order over many
// months switches archives on nearly every line; with room for only a few open files,
// the archive used longest ago is closed, and opened again by the rules of a first use
// when its month comes back. Either way every archive gets its lines in log order, and
// the transcript shows every switch.
TEST(CallarchScan, LinesOfManyMonthsInRandomOrderLandInOrder) {
    std::vector<std::pair<int, int>> months;  // month, year: December 2020 to March 2024
    // Months are counted through as year * 12 + month - 1, so the year changes without a special
    // case: 2020 * 12 + 11 is December 2020, and the next value gives month 1 of 2021. The range
    // holds 40 months, which means 40 possible archives.
    for (int m = 2020 * 12 + 11; m <= 2024 * 12 + 2; ++m) months.emplace_back(m % 12 + 1, m / 12);
    Files before;
    Files after;
    std::vector<std::string> switches;
    std::mt19937 random(3);
    std::string log;
    std::string kept;
    std::string last;
    const auto archiveOf = [](const std::pair<int, int>& month) {
        char name[16];
        std::snprintf(name, sizeof name, "Dt%02d%d.tel", month.first, month.second);
        return std::string(name);
    };
    // Two archives exist beforehand, one ending properly and one cut short. The cut one must get
    // its missing line end once, at its first use; if it is closed and opened again later, its
    // text already ends with a line end and nothing more may be added.
    before[archiveOf(months[0])] = LogOf({"old"});
    before[archiveOf(months[5])] = "cut";  // ends without a line end
    after = before;
    after[archiveOf(months[5])] += "\r\n";
    // The loop builds the log and plays the expected result at the same time. The running id in
    // the number makes the lines distinct, so a line that is lost, doubled or out of order shows
    // up in the comparison.
    for (int id = 0; id < 3000; ++id) {
        char number[16];
        std::snprintf(number, sizeof number, "8(495)%07d", id);
        // Each seventh line is recent and stays in the log. It leaves `last` alone, because a kept
        // line between two lines of one archive must not cause another switch message.
        if (id % 7 == 0) {
            const std::string line = CallLine({.date = "15/05/24", .number = number});
            log += line + "\r\n";
            kept += line + "\r\n";
            continue;
        }
        // The order in which months are drawn may differ between standard libraries, since the
        // distribution's algorithm is not fixed by the standard. The test does not depend on it:
        // the expected files and switches come from the same draws as the log.
        const auto& month =
            months[std::uniform_int_distribution<std::size_t>(0, months.size() - 1)(random)];
        // Days stay within 1 to 28, so the date exists in any month. The latest possible one,
        // 28/03/24, is 52 days before the test's day by the day number, and so is still archived.
        char date[16];
        std::snprintf(date, sizeof date, "%02d/%02d/%02d", 1 + id % 28, month.first,
                      month.second % 100);
        const std::string line = CallLine({.date = date, .number = number});
        log += line + "\r\n";
        const std::string archive = archiveOf(month);
        after[archive] += line + "\r\n";
        // Records a switch only when the name differs from that of the archived line before it,
        // the same rule the transcript follows. The first archived line counts as one, since
        // `last` starts empty.
        if (archive != last) switches.push_back(archive);
        last = archive;
    }
    after["Data.tel"] = kept;
    ASSERT_GT(switches.size(), 2000U);
    // The same log and the same expected result serve both runs, so a limit on open files may
    // change how the archives are handled but not one byte of output.
    for (const long long openFiles : {-1LL, 45LL}) {
        SCOPED_TRACE("open files at most " + std::to_string(openFiles));
        Scratch scratch;
        WriteFiles(scratch, before);
        scratch.Write("Data.tel", log);
        RunOptions options;
        options.date = kToday;
        options.openFileLimit = openFiles;
        const RunResult r = RunTool("callarch", scratch, options);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_TRUE(r.out == Transcript({{"Data.tel", switches}}));
        EXPECT_TRUE(WithoutSettings(Contents(scratch)) == after);
    }
}

// The February name is a link to the March archive. With the months alternating, the four lines
// must end up in that one file in log order, while the transcript still shows four switches,
// because it goes by name and not by file.
TEST(CallarchScan, TwoArchiveNamesOfOneFileGetTheirLinesInTurn) {
    // Open at once, the two would write over each other's lines, and the second open
    // would wait for the first one's lock for ever.
    const std::string a1 = CallLine({.date = "10/03/24", .number = "8-812-555-01-01"});
    const std::string b1 = CallLine({.date = "10/02/24", .number = "8-812-555-01-02"});
    const std::string a2 = CallLine({.date = "11/03/24", .number = "8-812-555-01-03"});
    const std::string b2 = CallLine({.date = "11/02/24", .number = "8-812-555-01-04"});
    Scratch scratch;
    scratch.Write("Data.tel", LogOf({a1, b1, a2, b2}));
    scratch.Write("Dt032024.tel", LogOf({"old"}));
    std::filesystem::create_symlink("Dt032024.tel", scratch.dir / "Dt022024.tel");
    RunOptions options;
    options.date = kToday;
    // A tool that waits for its own lock would never return, so the time limit turns that hang
    // into a failed test.
    options.timeoutSeconds = 20;
    const RunResult r = RunTool("callarch", scratch, options);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out,
              Transcript({{"Data.tel",
                           {"Dt032024.tel", "Dt022024.tel", "Dt032024.tel", "Dt022024.tel"}}}));
    EXPECT_EQ(scratch.Read("Dt032024.tel"), LogOf({"old", a1, b1, a2, b2}));
    // The link itself must survive: putting a regular file in its place would split the two names
    // into two archives.
    EXPECT_TRUE(std::filesystem::is_symlink(scratch.dir / "Dt022024.tel"));
    EXPECT_EQ(scratch.Read("Data.tel"), "");
}

// A scan is due when today's day number minus that of the last update is at least the period. With
// a period of 7, 20/05 to 26/05 gives 6 and is too early, and 27/05 gives 7 and is due. A negative
// period allows a clock set back: with -5, five days before the last update is still due and six
// is not. For 2064-10-03 the day number is 32464 + 300 + 3 = 32767, the last positive 16-bit
// value.
TEST(CallarchSchedule, ScansOnlyWhenThePeriodHasPassed) {
    const std::string old = CallLine({.date = "10/03/24"});
    const struct {
        std::string lastUpdate;  // empty: no such line, the default 01/01/2000
        std::string today;
        int scanPeriod;
        bool due;
    } cases[] = {
        {.lastUpdate = "20/05/24", .today = "2024-05-20", .scanPeriod = 0, .due = true},
        {.lastUpdate = "20/05/24", .today = "2024-05-19", .scanPeriod = 0, .due = false},
        {.lastUpdate = "20/05/24", .today = "2024-05-20", .scanPeriod = 1, .due = false},
        {.lastUpdate = "20/05/24", .today = "2024-05-21", .scanPeriod = 1, .due = true},
        {.lastUpdate = "20/05/24", .today = "2024-05-21", .scanPeriod = 2, .due = false},
        {.lastUpdate = "20/05/24", .today = "2024-05-22", .scanPeriod = 2, .due = true},
        {.lastUpdate = "20/05/24", .today = "2024-05-26", .scanPeriod = 7, .due = false},
        {.lastUpdate = "20/05/24", .today = "2024-05-27", .scanPeriod = 7, .due = true},
        {.lastUpdate = "20/05/24", .today = "2024-06-30", .scanPeriod = 7, .due = true},
        {.lastUpdate = "20/05/24", .today = "2024-05-15", .scanPeriod = -5, .due = true},
        {.lastUpdate = "20/05/24", .today = "2024-05-14", .scanPeriod = -5, .due = false},
        // A long period does not wrap round to a scan every day.
        {.lastUpdate = "20/05/24", .today = "2024-05-20", .scanPeriod = 32767, .due = false},
        {.lastUpdate = "", .today = "2064-10-03", .scanPeriod = 0, .due = true},
        {.lastUpdate = "",
         .today = "2064-10-04",
         .scanPeriod = 0,
         .due = false},  // from here on today's day number is negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("LastUpdate=" + c.lastUpdate + " ScanPeriod=" + std::to_string(c.scanPeriod) +
                     " on " + c.today);
        Scratch scratch;
        // The date line is left out, not written empty, when a case wants the default: a key
        // without a value would go through the reading of a malformed date instead.
        std::string settings = "SavingDayCount=31\r\n";
        if (!c.lastUpdate.empty()) settings += "LastUpdate=" + c.lastUpdate + "\r\n";
        settings += "ScanPeriod=" + std::to_string(c.scanPeriod) + "\r\n";
        scratch.Write(kSettings, settings);
        scratch.Write("Data.tel", LogOf({old}));
        const RunResult r = Callarch(scratch, c.today);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        // The default date also reaches the saved file, with its year cut to two digits, even when
        // no scan took place.
        const std::string lastUpdate = c.lastUpdate.empty() ? "01/01/00" : c.lastUpdate;
        if (c.due) {
            // Turns the run's date into the form of the settings: "2024-05-21" becomes "21/05/24".
            const std::string today =
                c.today.substr(8, 2) + "/" + c.today.substr(5, 2) + "/" + c.today.substr(2, 2);
            EXPECT_EQ(r.out, Transcript({{"Data.tel", {"Dt032024.tel"}}}, c.scanPeriod));
            EXPECT_EQ(WithoutSettings(Contents(scratch)),
                      (Files{{"Data.tel", ""}, {"Dt032024.tel", LogOf({old})}}));
            EXPECT_EQ(scratch.Read(kSettings), Settings(31, today, c.scanPeriod));
        } else {
            // A run that is not due prints nothing and leaves the log alone, but it still saves
            // the settings with the old date. If today's date were saved here, a tool started
            // daily with a period of 7 would never come to its next scan.
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(WithoutSettings(Contents(scratch)), (Files{{"Data.tel", LogOf({old})}}));
            EXPECT_EQ(scratch.Read(kSettings), Settings(31, lastUpdate, c.scanPeriod));
        }
    }
}

// Numbers are read as signed 16-bit values: 70000 - 65536 gives 4464, and 40000 becomes -25536,
// which as a saving period is raised to 0. The value is taken from a fixed column, so a blank
// ahead of SavingDayCount leaves "=10", which is no number and yields 0. In
// "SavingDayCount=ScanPeriod=5" the first test strips its key and gets 0, and the next finds
// "ScanPeriod=5" in what remains.
TEST(CallarchSettings, KeysAreFoundAnywhereAndTheFixedFormIsSaved) {
    const struct {
        const char* what;
        // The "-" tells a missing file from an existing empty one; both must end in the same saved
        // defaults.
        std::string file;  // "Scan.cfg" before the run; "-" for none
        std::string today;
        std::string saved;
    } cases[] = {
        {.what = "no file", .file = "-", .today = kToday, .saved = Settings(31, "20/05/24", 0)},
        {.what = "an empty file",
         .file = "",
         .today = kToday,
         .saved = Settings(31, "20/05/24", 0)},
        {.what = "the saved form, then more lines that are not read",
         .file = Settings(40, "19/05/24", 0) + LogOf({"ScanPeriod=9", "SavingDayCount=3"}),
         .today = kToday,
         .saved = Settings(40, "20/05/24", 0)},
        {.what = "a four-digit year, keys in another order",
         .file = LogOf({"ScanPeriod=7", "LastUpdate=20/05/2024"}),
         .today = "2024-05-26",
         .saved = Settings(31, "20/05/24", 7)},
        {.what = "a negative saving period becomes 0, a negative scan period stays",
         .file = LogOf({"SavingDayCount=-5", "ScanPeriod=-5"}),
         .today = kToday,
         .saved = Settings(0, "20/05/24", -5)},
        {.what = "16-bit values",
         .file = LogOf({"SavingDayCount=40000", "ScanPeriod=70000"}),
         .today = kToday,
         .saved = Settings(0, "20/05/24", 4464)},
        {.what = "a blank ahead of the key shifts the value column",
         .file = LogOf({" SavingDayCount=10"}),
         .today = kToday,
         .saved = Settings(0, "20/05/24", 0)},
        {.what = "a blank behind the equals sign",
         .file = LogOf({"SavingDayCount= 10"}),
         .today = kToday,
         .saved = Settings(10, "20/05/24", 0)},
        {.what = "a blank at the end of the value",
         .file = LogOf({"SavingDayCount=10 "}),
         .today = kToday,
         .saved = Settings(0, "20/05/24", 0)},
        {.what = "a hexadecimal value",
         .file = LogOf({"ScanPeriod=$A"}),
         .today = "2024-05-20",
         .saved = Settings(31, "20/05/24", 10)},
        {.what = "a key in another case is no key and does not count",
         .file = LogOf({"savingdaycount=10", "ScanPeriod=1", "ScanPeriod=2", "SavingDayCount=5"}),
         .today = kToday,
         .saved = Settings(5, "20/05/24", 2)},
        {.what = "three matches end the loading",
         .file = LogOf({"ScanPeriod=1", "ScanPeriod=2", "ScanPeriod=3", "SavingDayCount=5"}),
         .today = kToday,
         .saved = Settings(31, "20/05/24", 3)},
        {.what = "blank lines and other lines are skipped and dropped",
         .file = LogOf({"", "# archiver", "ScanPeriod=3", "", "Comment=1"}),
         .today = kToday,
         .saved = Settings(31, "20/05/24", 3)},
        {.what = "each test sees the line as the test before left it",
         .file = LogOf({"SavingDayCount=ScanPeriod=5"}),
         .today = kToday,
         .saved = Settings(0, "20/05/24", 5)},
        // The value always starts at column 12 of the line, wherever the key stands.
        {.what = "a date value taken from the fixed column",
         .file = LogOf({"  LastUpdate=20/05/24", "ScanPeriod=9000"}),
         .today = kToday,
         .saved = Settings(31, "00/00/00", 9000)},
        {.what = "a date value too short for its day or month",
         .file = LogOf({"LastUpdate=5", "ScanPeriod=9000"}),
         .today = kToday,
         .saved = Settings(31, "00/00/00", 9000)},
        {.what = "a date value without a year",
         .file = LogOf({"LastUpdate=20/05", "ScanPeriod=9000"}),
         .today = kToday,
         .saved = Settings(31, "20/05/00", 9000)},
        {.what = "a blank behind the year makes it 2000, so the scan is due",
         .file = LogOf({"LastUpdate=20/05/24 ", "ScanPeriod=7"}),
         .today = "2024-05-26",
         .saved = Settings(31, "26/05/24", 7)},
        {.what = "a year before 2000 is saved as 00",
         .file = LogOf({"ScanPeriod=-10"}),
         .today = "1999-12-31",
         .saved = Settings(31, "31/12/00", -10)},
    };
    // The period of 9000 in the date cases keeps the scan from being due, so that the misread date
    // is saved and can be seen. A date read as 00/00/00 lies 24 * 365 + 170 = 8930 days before
    // 20/05/24, still short of 9000; with a small period the scan would run and replace it with
    // today's date.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        if (c.file != "-") scratch.Write(kSettings, c.file);
        const RunResult r = Callarch(scratch, c.today);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(scratch.Read(kSettings), c.saved);
        // These cases have no log, so even when a scan is due the settings file must be the only
        // one in the directory afterwards.
        EXPECT_EQ(scratch.Files(), std::vector<std::string>{kSettings});
    }
}

// The lines, each ended as Linux editors end them (LF), as DOS does (CR LF), or by turns.
enum class Ends { CrLf, Lf, Mixed };

std::string WithEnds(const std::vector<std::string>& lines, Ends ends) {
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // In the mixed form the lines at even positions, starting with the first, end in LF and
        // the others in CR LF.
        const bool lf = ends == Ends::Lf || (ends == Ends::Mixed && i % 2 == 0);
        bytes += lines[i] + (lf ? "\n" : "\r\n");
    }
    return bytes;
}

// The saved file must come out in its fixed form whichever line ends were read. A CR or LF left on
// a value would make it unreadable as a number, so a wrong line split shows in the saved values or
// in the line on standard error.
TEST(CallarchSettings, LfLineEndsReadAsCrLfOnes) {
    const std::string old = CallLine({.date = "10/11/26"});  // 42 days before the run
    const std::string recent = CallLine({.date = "15/12/26"});
    const struct {
        std::vector<std::string> lines;
        std::string saved;
        bool scan;
    } cases[] = {
        {.lines = {"SavingDayCount=31", "LastUpdate=01/12/26", "ScanPeriod=7"},
         .saved = Settings(31, "22/12/26", 7),
         .scan = true},
        {.lines = {"ScanPeriod=7", "SavingDayCount=3", "LastUpdate=20/12/26"},
         .saved = Settings(3, "20/12/26", 7),
         .scan = false},
        {.lines = {"# archiver", "", "SavingDayCount=41", "ScanPeriod=0", "LastUpdate=01/12/26",
                   "SavingDayCount=50"},
         .saved = Settings(41, "22/12/26", 0),
         .scan = true},
    };
    // In the third case the saving period decides the outcome: the old record is 42 days back, so
    // 41 archives it. The later line with 50 would keep it, but by then three keys have been
    // matched and loading has ended.
    for (const auto& c : cases) {
        for (const Ends ends : {Ends::CrLf, Ends::Lf, Ends::Mixed}) {
            SCOPED_TRACE(testing::PrintToString(WithEnds(c.lines, ends)));
            Scratch scratch;
            scratch.Write(kSettings, WithEnds(c.lines, ends));
            scratch.Write("Data.tel", LogOf({old, recent}));
            const RunResult r = Callarch(scratch, "2026-12-22");
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(scratch.Read(kSettings), c.saved);
            const Files archived = {{"Data.tel", LogOf({recent})}, {"Dt112026.tel", LogOf({old})}};
            const Files untouched = {{"Data.tel", LogOf({old, recent})}};
            EXPECT_EQ(WithoutSettings(Contents(scratch)), c.scan ? archived : untouched);
        }
    }
}

// A key whose value does not read as a number (or, for LastUpdate, as a date) keeps the
// value of the rules, and one line on standard error tells the operator (cron mails it).
TEST(CallarchSettings, AValueThatDoesNotReadIsTold) {
    const std::string told = "callarch: Scan.cfg: строка ";
    const struct {
        std::string file;
        std::string saved;
        std::string err;
    } cases[] = {
        {.file = "SavingDayCount=3l\nLastUpdate=01/12/26\nScanPeriod=seven\n",
         .saved = Settings(0, "22/12/26", 0),
         .err = told + "1: значение «3l» ключа SavingDayCount не число; взято 0\n" + told +
                "3: значение «seven» ключа ScanPeriod не число; взято 0\n"},
        {.file = "# archiver\r\n SavingDayCount=10\r\n",
         .saved = Settings(0, "22/12/26", 0),
         .err = told + "2: значение «=10» ключа SavingDayCount не число; взято 0\n"},
        {.file = "SavingDayCount=10 \r\n",
         .saved = Settings(0, "22/12/26", 0),
         .err = told + "1: значение «10 » ключа SavingDayCount не число; взято 0\n"},
        {.file = "ScanPeriod=\r\n",
         .saved = Settings(31, "22/12/26", 0),
         .err = told + "1: значение «» ключа ScanPeriod не число; взято 0\n"},
        {.file = "LastUpdate=1/12/26\nScanPeriod=7\n",
         .saved = Settings(31, "22/12/26", 7),
         .err = told + "1: значение «1/12/26» ключа LastUpdate не дата; взято 00/00/06\n"},
        {.file = "LastUpdate=20/12\nScanPeriod=7\n",
         .saved = Settings(31, "22/12/26", 7),
         .err = told + "1: значение «20/12» ключа LastUpdate не дата; взято 20/12/00\n"},
        {.file = "SavingDayCount= 10\nLastUpdate=20/12/2026\nScanPeriod=$A\n",
         .saved = Settings(10, "20/12/26", 10),
         .err = ""},
        {.file = "SavingDayCount=-5\nScanPeriod=70000\n",
         .saved = Settings(0, "22/12/26", 4464),
         .err = ""},
    };
    // A value can be odd and still read: "-5", "70000", "$A" and " 10" bring no message, even
    // where the result is then changed to fit. A date is cut by position, so "1/12/26" gives day
    // "1/" and month "2/", both 0, and year "6", hence 00/00/06.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.file));
        Scratch scratch;
        scratch.Write(kSettings, c.file);
        const RunResult r = Callarch(scratch, "2026-12-22");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(scratch.Read(kSettings), c.saved);
        // No log here either: the line that says so follows on a scan.
        const std::string none =
            "callarch: " + scratch.dir.string() + ": в каталоге нет ни Data.tel, ни DataQUOR.txt\n";
        // Standard output tells whether a scan ran: it is empty on a day that is not due. Only a
        // scan looks for the logs, so the line about missing logs is expected just then, behind
        // the messages about the settings.
        EXPECT_EQ(r.err, c.err + (r.out.empty() ? "" : none));
    }
}

// Lines enough to pass a file size limit: n records of the given date.
std::string ManyCalls(const std::string& date, int n) {
    // The added counter starts at 10000, so the numbers all have five digits and the lines are
    // equally long, which makes the size of the text grow evenly with n.
    std::string s;
    for (int i = 0; i < n; ++i)
        s += LogOf({CallLine({.date = date, .number = "8(495)123-" + std::to_string(10000 + i)})});
    return s;
}

// The transcript of a scan up to where " - Ok" would follow.
std::string UpToOk(const std::vector<Pass>& passes) {
    // Cutting the full transcript keeps this in step with Transcript(). What is left may end in
    // the middle of a line, behind an archive name, or behind a line end when the last pass had
    // archived nothing.
    const std::string all = Transcript(passes);
    return all.substr(0, all.find(" - Ok"));
}

// A log and its archives change together or not at all: when a pass fails, its log holds its old
// bytes and an archive it had begun is gone. Passes finished earlier stay done, so a failure in
// "DataQUOR.txt" leaves "Data.tel" already archived. The settings are saved last, hence the old
// date of 01/05/24 remains after a failed scan. A refused write to a read-only file ends with exit
// code 5, a full disk with 101.
TEST(CallarchFailures, AFailedOperationStopsTheRunAndLeavesEveryLine) {
    const std::string old = LogOf({CallLine({.date = "10/03/24"})});
    const std::string kept = LogOf({CallLine({.date = "15/05/24"})});
    const std::string bigOld = ManyCalls("11/03/24", 3000);  // about 190 KB
    const std::string bigKept = ManyCalls("16/05/24", 3000);
    const std::string settings = Settings(31, "01/05/24", 0);
    const struct {
        const char* what;
        Files before;
        std::vector<std::string> readOnly;
        long long fileSizeLimit;
        int exitCode;
        std::string shown;  // the transcript before the report
        // Only the files listed here are checked, and other files may exist. What must not exist
        // has to be named in `absent`.
        Files after;        // files whose content is known afterwards
        std::vector<std::string> absent;
    } cases[] = {
        {.what = "a read-only first log",
         .before = {{"Data.tel", old}, {"DataQUOR.txt", old}, {kSettings, settings}},
         .readOnly = {"Data.tel"},
         .fileSizeLimit = -1,
         .exitCode = 5,
         .shown = UpToOk({{"Data.tel", {}}}),
         .after = {{"Data.tel", old}, {"DataQUOR.txt", old}, {kSettings, settings}},
         .absent = {"Dt032024.tel", "QU032024.tel", "DataTel.tmp"}},
        {.what = "a read-only second log, after the first was done",
         .before = {{"Data.tel", old + kept}, {"DataQUOR.txt", old}, {kSettings, settings}},
         .readOnly = {"DataQUOR.txt"},
         .fileSizeLimit = -1,
         .exitCode = 5,
         .shown = UpToOk({{"Data.tel", {"Dt032024.tel"}}, {"DataQUOR.txt", {}}}),
         .after = {{"Data.tel", kept},
                   {"Dt032024.tel", old},
                   {"DataQUOR.txt", old},
                   {kSettings, settings}},
         .absent = {"QU032024.tel", "DataTel.tmp"}},
        // The kept lines behind an archived one, which the temporary file receives.
        {.what = "a full disk while writing the kept lines",
         .before = {{"Data.tel", old + bigKept}, {kSettings, settings}},
         .readOnly = {},
         .fileSizeLimit = 100000,
         .exitCode = 101,
         .shown = UpToOk({{"Data.tel", {"Dt032024.tel"}}}),
         .after = {{"Data.tel", old + bigKept}, {kSettings, settings}},
         .absent = {"Dt032024.tel", "DataTel.tmp", "DataTel.jnl"}},
        {.what = "a full disk while writing an archive",
         .before = {{"Data.tel", kept + bigOld}, {kSettings, settings}},
         .readOnly = {},
         .fileSizeLimit = 100000,
         .exitCode = 101,
         .shown = UpToOk({{"Data.tel", {"Dt032024.tel"}}}),
         .after = {{"Data.tel", kept + bigOld}, {kSettings, settings}},
         .absent = {"Dt032024.tel", "DataTel.tmp", "DataTel.jnl"}},
        {.what = "a full disk in the second log's pass",
         .before = {{"Data.tel", old + kept},
                    {"DataQUOR.txt", old + bigKept},
                    {kSettings, settings}},
         .readOnly = {},
         .fileSizeLimit = 100000,
         .exitCode = 101,
         .shown = UpToOk({{"Data.tel", {"Dt032024.tel"}}, {"DataQUOR.txt", {"QU032024.tel"}}}),
         .after = {{"Data.tel", kept},
                   {"Dt032024.tel", old},
                   {"DataQUOR.txt", old + bigKept},
                   {kSettings, settings}},
         .absent = {"QU032024.tel"}},
        // Saving comes last, after the scan if one was due.
        {.what = "a read-only settings file",
         .before = {{"Data.tel", old + kept}, {kSettings, settings}},
         .readOnly = {kSettings},
         .fileSizeLimit = -1,
         .exitCode = 5,
         .shown = Transcript({{"Data.tel", {"Dt032024.tel"}}}),
         .after = {{"Data.tel", kept}, {"Dt032024.tel", old}, {kSettings, settings}},
         .absent = {"DataTel.tmp"}},
        // A day without a scan shows nothing, so a small limit hits the settings alone
        // (written by hand, so that saving them writes their own three lines); they stay
        // as they were.
        {.what = "a full disk while saving the settings",
         .before = {{"Data.tel", old}, {kSettings, Settings(31, "20/05/24", 7) + "by hand\r\n"}},
         .readOnly = {},
         .fileSizeLimit = 40,
         .exitCode = 101,
         .shown = "",
         .after = {{"Data.tel", old}, {kSettings, Settings(31, "20/05/24", 7) + "by hand\r\n"}},
         .absent = {"Dt032024.tel", "DataTel.tmp", "Scan.jnl"}},
    };
    // For the settings case the limit of 40 bytes is chosen to fall inside the text to be saved:
    // its three lines take 19 + 21 + 14 = 54 bytes. The other limit, 100000 bytes, lies between
    // the small files and the roughly 190 KB of the big block, so only the file that receives that
    // block fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        WriteFiles(scratch, c.before);
        // Takes away write permission after the files are written, since the setup could not fill
        // them otherwise. The mode bits bind an ordinary user; a process running as root may write
        // regardless, and these cases would then see no failure.
        for (const std::string& name : c.readOnly) chmod(scratch.Path(name).c_str(), 0444);
        const RunResult r = Callarch(scratch, kToday, c.fileSizeLimit);
        // The report follows the last message on a line of its own; nothing of the run's
        // end is shown.
        ASSERT_NO_FATAL_FAILURE(ExpectReport(r, c.exitCode, c.shown));
        const Files found = Contents(scratch);
        for (const auto& [name, bytes] : c.after) {
            // Has to be fatal, because at() on the next line throws for a name that is missing. It
            // ends the whole test, so the cases behind it are not run.
            ASSERT_TRUE(found.contains(name)) << name;
            EXPECT_EQ(found.at(name), bytes) << name;
        }
        for (const std::string& name : c.absent) EXPECT_FALSE(scratch.Exists(name)) << name;
    }
}

}  // namespace
