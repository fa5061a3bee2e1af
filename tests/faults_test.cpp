// The faults a tool meets on a real system: a disk that fills up at any block of the
// file being written, a log or a directory that may not be written, a directory where a
// file is expected, a missing directory in a typed name, a log that goes away between
// the existence test and the open. Each either finds no file and says so, or ends the
// run with its error code and report, and leaves every file as it was, or holding the
// whole blocks written before the fault.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

constexpr const char* kToday = "2024-05-20";
constexpr long long kBuffer = 65536;  // what a line file passes to the system at once
constexpr long long kBlock = 128;

const std::string kHeading =
    "Проверка базы переговоров на наличие старых записей (Разбивка по месяцам)\n";
const std::string kCallfixShown =
    "Немного подождите, идет коррекция 2000-го года и\n"
    "удаление разговоров малой продолжительности...\n";
const std::string kLocaldelShown = "Удаление городских звонков. Немного подождите...\n";
const std::string kScanBefore = "SavingDayCount=31\r\nLastUpdate=01/05/24\r\nScanPeriod=0\r\n";
const std::string kScanAfter = "SavingDayCount=31\r\nLastUpdate=20/05/24\r\nScanPeriod=0\r\n";
const std::string kMovShort = "MinDuration=30\r\n";

std::string Waiting(const std::string& log) {
    return "Немного подождите, идет архивация " + log + "...\n";
}

// A call record line of the date DD/MM/YY, unique by its id, with the duration and the
// number given.
std::string Record(const std::string& date, int id, const std::string& duration = "00:03:12",
                   const std::string& number = "8(495)123-45-67") {
    char head[64];
    std::snprintf(head, sizeof head, "%s 09:15  01%s: id %06d   ", date.c_str(), duration.c_str(),
                  id);
    return head + number;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

// count records of the date, ids from first on.
std::string Records(const std::string& date, int first, int count) {
    std::string s;
    for (int id = first; id < first + count; ++id) s += Record(date, id) + "\r\n";
    return s;
}

std::vector<std::string> LinesOf(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = bytes.find("\r\n", from)) != std::string::npos; from = end + 2) {
        lines.push_back(bytes.substr(from, end - from));
    }
    if (from < bytes.size()) lines.push_back(bytes.substr(from));
    return lines;
}

// Every entry under the directory: a file's bytes, "<dir>" for a directory.
Files Snapshot(const Scratch& scratch) {
    Files entries;
    for (const auto& e : fs::recursive_directory_iterator(scratch.dir)) {
        const std::string name = fs::relative(e.path(), scratch.dir).string();
        if (e.is_directory()) {
            entries[name] = "<dir>";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            entries[name] = s.str();
        }
    }
    return entries;
}

void WriteFiles(const Scratch& scratch, const Files& files) {
    for (const auto& [name, bytes] : files) {
        if (bytes == "<dir>") {
            fs::create_directories(scratch.dir / name);
        } else {
            scratch.Write(name, bytes);
        }
    }
}

std::string Get(const Files& files, const std::string& name) {
    const auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
}

std::string Names(const Files& files) {
    std::string s;
    for (const auto& entry : files) s += " " + entry.first;
    return s;
}

RunOptions Options(long long fileSizeLimit = -1) {
    RunOptions options;
    options.date = kToday;
    options.fileSizeLimit = fileSizeLimit;
    return options;
}

RunOptions WithPreload(std::vector<std::string> env, const std::string& input = "") {
    RunOptions options = Options();
    options.input = input;
    options.env = std::move(env);
    options.preload = ProgramPath("libsyscall_faults.so");
    return options;
}

// The run ended with the code and its report, on a line of its own behind what it had shown.
void ExpectReport(const RunResult& r, int code, const std::string& shown) {
    EXPECT_EQ(r.exitCode, code) << r.out << r.err;
    const std::size_t at = r.out.find("Runtime error ");
    ASSERT_NE(at, std::string::npos) << "no report: " << r.out;
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "Runtime error %03d at 0000:[0-9A-F]{4}\\.\r\n", code);
    EXPECT_TRUE(std::regex_match(r.out.substr(at), std::regex(pattern))) << r.out.substr(at);
    EXPECT_EQ(r.out.substr(0, at), shown.empty() || shown.ends_with('\n') ? shown : shown + "\n");
}

// A file being written when the size limit stopped the run holds the beginning of what
// the run writes there: the whole 128-byte blocks of this run's bytes that fit below the
// limit, behind the existing bytes; or, better, every whole line that fits.
void ExpectCut(const std::string& name, const std::string& text, const std::string& complete,
               std::size_t existing, long long limit) {
    ASSERT_TRUE(complete.starts_with(text)) << name << " holds what the run does not write there";
    const auto blocks =
        static_cast<std::size_t>(static_cast<long long>(existing) +
                                 (limit - static_cast<long long>(existing)) / kBlock * kBlock);
    if (text.size() == blocks) return;
    const std::size_t lastEnd = blocks >= existing + 2 ? complete.rfind("\r\n", blocks - 2) : 0;
    const std::size_t wholeLines =
        lastEnd == std::string::npos || lastEnd + 2 < existing ? existing : lastEnd + 2;
    EXPECT_TRUE(text.size() >= wholeLines && (text.size() == existing || text.ends_with("\r\n")))
        << name << " holds " << text.size() << " bytes at the limit " << limit
        << ": whole blocks give " << blocks << ", whole lines " << wholeLines;
}

// The lines that an archive holds after a rerun: every record that belongs to it, and
// nothing that is no record of it.
void ExpectArchiveWhole(const std::string& name, const std::string& text,
                        const std::string& complete) {
    const std::vector<std::string> expected = LinesOf(complete);
    const std::unordered_set<std::string> records(expected.begin(), expected.end());
    const std::vector<std::string> found = LinesOf(text);
    const std::unordered_set<std::string> present(found.begin(), found.end());
    for (const std::string& line : expected) {
        EXPECT_TRUE(present.contains(line)) << name << " lost [" << Utf8Of(line) << "]";
    }
    for (const std::string& line : found) {
        EXPECT_TRUE(records.contains(line))
            << name << " holds a line that is no record of it: [" << Utf8Of(line) << "]";
    }
    EXPECT_TRUE(text.ends_with("\r\n")) << name << " ends in the middle of a line";
}

// --- A full disk ---------------------------------------------------------------------

// A rewriting tool whose new log fills several blocks of the temporary file.
struct BigRewrite {
    const char* tool;
    const char* temp;
    Files before;
    Files after;
    std::string shown;  // the transcript when the pass over "Data.tel" fails
};

BigRewrite BigCallarch() {
    const std::string old = Records("10/03/24", 1, 2);
    const std::string kept = Records("15/05/24", 100, 5000);
    const std::string quorOld = Records("11/03/24", 9001, 1);
    const std::string quorKept = Records("16/05/24", 9100, 3);
    return {
        "callarch",
        "DataTel.tmp",
        {{"Data.tel", old + kept}, {"DataQUOR.txt", quorOld + quorKept}, {"Scan.cfg", kScanBefore}},
        {{"Data.tel", kept},
         {"Dt032024.tel", old},
         {"DataQUOR.txt", quorKept},
         {"QU032024.tel", quorOld},
         {"Scan.cfg", kScanAfter}},
        kHeading + Waiting("Data.tel") + "Запись в файл: Dt032024.tel"};
}

BigRewrite BigCallfix() {
    std::string before;
    std::string after;
    for (int id = 1; id <= 6000; ++id) {
        const bool dropped = id % 3 == 0;
        before += Record("20/05/19", id, dropped ? "00:00:12" : "00:01:30") + "\r\n";
        if (!dropped) after += Record("20/05/24", id, "00:01:30") + "\r\n";
    }
    return {"callfix",
            "DataTmp.tmp",
            {{"Data.tel", before}, {"MovShort.cfg", kMovShort}},
            {{"Data.tel", after}, {"MovShort.cfg", kMovShort}},
            kCallfixShown};
}

BigRewrite BigLocaldel() {
    std::string before;
    std::string after;
    for (int id = 1; id <= 6000; ++id) {
        const bool local = id % 3 == 0;
        const std::string line =
            Record("20/05/24", id, "00:01:30", local ? "23-45-67" : "07(3822)44-55-66");
        before += line + "\r\n";
        if (!local) after += line + "\r\n";
    }
    return {
        "localdel", "DataTel.tmp", {{"Data.tel", before}}, {{"Data.tel", after}}, kLocaldelShown};
}

// Limits for a file that a run makes size bytes long behind its existing bytes: inside
// every 64 KiB block that the run writes, at every block boundary, one byte short of the
// whole file and the whole file.
std::vector<long long> LimitsOver(long long existing, long long size) {
    std::vector<long long> limits;
    for (long long block = 0; existing + block * kBuffer < size; ++block) {
        if (block > 0) limits.push_back(existing + block * kBuffer);
        limits.push_back(std::min(existing + block * kBuffer + 1000 + 333 * block, size - 1));
    }
    limits.push_back(size - 1);
    limits.push_back(size);
    std::sort(limits.begin(), limits.end());
    limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
    return limits;
}

TEST(DiskFull, TheTemporaryFileFailsAtEveryBlockAndTheLogStays) {
    for (const BigRewrite& c : {BigCallarch(), BigCallfix(), BigLocaldel()}) {
        const std::string& newLog = c.after.at("Data.tel");
        for (const long long limit : LimitsOver(0, static_cast<long long>(newLog.size()))) {
            SCOPED_TRACE(std::string(c.tool) + " at the limit " + std::to_string(limit));
            Scratch scratch;
            WriteFiles(scratch, c.before);
            const RunResult r = RunTool(c.tool, scratch, Options(limit));
            const Files now = Snapshot(scratch);
            if (limit >= static_cast<long long>(newLog.size())) {
                // Room for the whole new log: the run completes.
                EXPECT_EQ(r.exitCode, 0) << r.out;
                EXPECT_TRUE(now == c.after) << Names(now);
                continue;
            }
            ExpectReport(r, 101, c.shown);
            ExpectCut(c.temp, Get(now, c.temp), newLog, 0, limit);
            for (const auto& [name, bytes] : now) {
                if (name == c.temp) continue;
                if (c.before.contains(name)) {
                    EXPECT_EQ(bytes, c.before.at(name)) << name << " changed";
                } else {
                    // An archive of the failed pass: the lines written so far.
                    ASSERT_TRUE(c.after.contains(name)) << "a file that no run makes: " << name;
                    EXPECT_TRUE(c.after.at(name).starts_with(bytes)) << name;
                }
            }
            // Without the limit the next run does the work.
            const RunResult rerun = RunTool(c.tool, scratch, Options());
            EXPECT_EQ(rerun.exitCode, 0) << rerun.out;
            const Files done = Snapshot(scratch);
            for (const auto& [name, bytes] : c.after) {
                if (name.ends_with(".tel") && name != "Data.tel") {
                    EXPECT_EQ(Get(done, name), Get(now, name) + bytes) << name;
                } else {
                    EXPECT_EQ(Get(done, name), bytes) << name;
                }
            }
            EXPECT_FALSE(done.contains(c.temp));
        }
    }
}

TEST(DiskFull, AnArchiveFailsAtEveryBlockAndTheLogStays) {
    // Three archives, written one after the other; each one's old text is longer than
    // the whole of the archive before it, so that a limit inside one of its blocks lets
    // the earlier archives complete.
    const std::vector<std::string> names = {"Dt012023.tel", "Dt022023.tel", "Dt032023.tel"};
    const std::vector<std::string> dates = {"05/01/23", "05/02/23", "05/03/23"};
    std::vector<std::string> existing(3);
    std::vector<std::string> added(3);
    std::string log;
    int id = 1;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            const std::size_t previous = existing[i - 1].size() + added[i - 1].size();
            while (existing[i].size() < previous + 2000) existing[i] += Records(dates[i], id++, 1);
        }
        added[i] = Records(dates[i], id, 2300);
        id += 2300;
        log += added[i];
    }
    const std::string kept = Records("15/05/24", id, 4);
    log += kept;
    const Files before = {{"Data.tel", log},
                          {"Scan.cfg", kScanBefore},
                          {names[1], existing[1]},
                          {names[2], existing[2]}};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string complete = existing[i] + added[i];
        for (const long long limit : LimitsOver(static_cast<long long>(existing[i].size()),
                                                static_cast<long long>(complete.size()))) {
            SCOPED_TRACE(names[i] + " at the limit " + std::to_string(limit));
            Scratch scratch;
            WriteFiles(scratch, before);
            const RunResult r = RunTool("callarch", scratch, Options(limit));
            const Files now = Snapshot(scratch);
            if (limit >= static_cast<long long>(complete.size())) {
                // This archive completes; the next one, if any, is already too long.
                EXPECT_EQ(r.exitCode, i + 1 == names.size() ? 0 : 101) << r.out;
                EXPECT_EQ(Get(now, names[i]), complete);
                continue;
            }
            // The switches shown up to this archive; its last bytes go out when the next
            // one is switched to, after that switch is shown, and they are within the last
            // buffer's length of its end.
            std::string shown = kHeading + Waiting("Data.tel");
            for (std::size_t k = 0; k <= i; ++k) {
                shown += (k > 0 ? "\n" : "") + ("Запись в файл: " + names[k]);
            }
            const bool mayFailAtClose = limit - static_cast<long long>(existing[i].size()) >
                                        static_cast<long long>(added[i].size()) - kBuffer;
            const std::string switchedOn =
                i + 1 < names.size() ? shown + "\nЗапись в файл: " + names[i + 1] : shown;
            if (mayFailAtClose && r.out.starts_with(switchedOn)) shown = switchedOn;
            ExpectReport(r, 101, shown);
            EXPECT_EQ(Get(now, "Data.tel"), log);
            EXPECT_EQ(Get(now, "Scan.cfg"), kScanBefore);
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (k < i) {
                    EXPECT_EQ(Get(now, names[k]), existing[k] + added[k]) << names[k];
                } else if (k == i) {
                    ExpectCut(names[k], Get(now, names[k]), complete, existing[k].size(), limit);
                } else {
                    EXPECT_EQ(Get(now, names[k]), existing[k]) << names[k];
                }
            }
            EXPECT_TRUE(Get(now, "DataTel.tmp").empty()) << "the kept lines come last";
            // The next run archives the lines of the failed pass once more and replaces
            // the log.
            const RunResult rerun = RunTool("callarch", scratch, Options());
            EXPECT_EQ(rerun.exitCode, 0) << rerun.out;
            const Files done = Snapshot(scratch);
            EXPECT_EQ(Get(done, "Data.tel"), kept);
            for (std::size_t k = 0; k < names.size(); ++k) {
                EXPECT_TRUE(Get(done, names[k]).ends_with(added[k])) << names[k];
                ExpectArchiveWhole(names[k], Get(done, names[k]), existing[k] + added[k]);
            }
        }
    }
}

// --- Refused before anything is written ----------------------------------------------

enum class Refusal { ReadOnlyLog, ReadOnlyDirectory, TempIsDirectory };

std::string Describe(Refusal refusal) {
    switch (refusal) {
        case Refusal::ReadOnlyLog:
            return "a read-only log";
        case Refusal::ReadOnlyDirectory:
            return "a read-only directory";
        case Refusal::TempIsDirectory:
            return "a directory named like the temporary file";
    }
    return "";
}

// A directory that may not be written, even by the owner. root writes into any
// directory, so as root the tool runs as another user, who may read the files and
// write the log itself but not the directory.
void MakeReadOnlyDirectory(const Scratch& scratch, RunOptions& options) {
    for (const auto& e : fs::directory_iterator(scratch.dir)) {
        fs::permissions(e.path(), fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                      ~fs::perms::others_exec);
    }
    fs::permissions(scratch.dir, fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    if (geteuid() != 0) return;
    options.preload = ProgramPath("libsyscall_faults.so");
    options.env.emplace_back("FAULT_RUN_AS=65534");
}

struct RefusalCase {
    const char* tool;
    Refusal refusal;
    Files before;
    std::string shown;
    std::string input{};
};

void RunRefusals(const std::vector<RefusalCase>& cases) {
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " with " + Describe(c.refusal));
        Scratch scratch;
        WriteFiles(scratch, c.before);
        RunOptions options = Options();
        options.input = c.input;
        if (c.refusal == Refusal::ReadOnlyLog) {
            ASSERT_EQ(chmod(scratch.Path("Data.tel").c_str(), 0444), 0);
        }
        const Files before = Snapshot(scratch);
        if (c.refusal == Refusal::ReadOnlyDirectory) MakeReadOnlyDirectory(scratch, options);
        const RunResult r = RunTool(c.tool, scratch, options);
        if (r.exitCode == 126 && r.err.find("cannot change the user") != std::string::npos) {
            GTEST_SKIP() << "running as root, and the tool cannot be run as another user here";
        }
        ExpectReport(r, 5, c.shown);
        const Files after = Snapshot(scratch);
        EXPECT_TRUE(after == before) << "before:" << Names(before) << ", after:" << Names(after);
    }
}

const std::string kLog = Lines({Record("10/03/24", 1), Record("15/05/24", 2)});

TEST(RefusedBeforeWriting, AReadOnlyLogOrADirectoryForTheTemporaryFileChangesNothing) {
    RunRefusals({
        {"callarch",
         Refusal::ReadOnlyLog,
         {{"Data.tel", kLog}, {"DataQUOR.txt", kLog}, {"Scan.cfg", kScanBefore}},
         kHeading + Waiting("Data.tel")},
        {"callarch",
         Refusal::TempIsDirectory,
         {{"Data.tel", kLog},
          {"DataTel.tmp", "<dir>"},
          {"DataTel.tmp/x", "y"},
          {"Scan.cfg", kScanBefore}},
         kHeading + Waiting("Data.tel")},
        {"callfix",
         Refusal::ReadOnlyLog,
         {{"Data.tel", kLog}, {"MovShort.cfg", kMovShort}},
         kCallfixShown},
        {"callfix",
         Refusal::TempIsDirectory,
         {{"Data.tel", kLog}, {"DataTmp.tmp", "<dir>"}, {"MovShort.cfg", kMovShort}},
         kCallfixShown},
        {"localdel", Refusal::ReadOnlyLog, {{"Data.tel", kLog}}, kLocaldelShown},
        {"localdel",
         Refusal::TempIsDirectory,
         {{"Data.tel", kLog}, {"DataTel.tmp", "<dir>"}},
         kLocaldelShown},
    });
}

// The log could be rewritten in place, but not replaced: the tools refuse before they
// write anything. The result file of dupfind cannot be made there either.
TEST(RefusedBeforeWriting, AReadOnlyDirectoryChangesNothing) {
    RunRefusals({
        {"callarch",
         Refusal::ReadOnlyDirectory,
         {{"Data.tel", kLog}, {"DataQUOR.txt", kLog}, {"Scan.cfg", kScanBefore}},
         kHeading + Waiting("Data.tel")},
        {"callfix",
         Refusal::ReadOnlyDirectory,
         {{"Data.tel", kLog}, {"MovShort.cfg", kMovShort}},
         kCallfixShown},
        {"localdel", Refusal::ReadOnlyDirectory, {{"Data.tel", kLog}}, kLocaldelShown},
        {"dupfind",
         Refusal::ReadOnlyDirectory,
         {{"Data.tel", kLog}},
         "**************  Проверка на повторяющиеся записи **************\n\n"
         "Введите имя файла, с которым хотите поработать: Data.tel\n",
         "Data.tel\n"},
    });
}

TEST(RefusedBeforeWriting, AReadOnlySecondLogLeavesItAndItsArchivesAlone) {
    const std::string old = Lines({Record("10/03/24", 1)});
    const std::string kept = Lines({Record("15/05/24", 2)});
    Scratch scratch;
    WriteFiles(scratch,
               {{"Data.tel", old + kept}, {"DataQUOR.txt", old + kept}, {"Scan.cfg", kScanBefore}});
    ASSERT_EQ(chmod(scratch.Path("DataQUOR.txt").c_str(), 0444), 0);
    const RunResult r = RunTool("callarch", scratch, Options());
    ExpectReport(
        r, 5,
        kHeading + Waiting("Data.tel") + "Запись в файл: Dt032024.tel\n" + Waiting("DataQUOR.txt"));
    const Files expected = {{"Data.tel", kept},
                            {"Dt032024.tel", old},
                            {"DataQUOR.txt", old + kept},
                            {"Scan.cfg", kScanBefore}};
    const Files now = Snapshot(scratch);
    EXPECT_TRUE(now == expected) << Names(now);
}

// --- Names that find no file ---------------------------------------------------------

TEST(NoSuchFile, ADirectoryOrAMissingDirectoryIsNoFileAndNothingIsWritten) {
    const std::string log = Lines({Record("10/03/24", 1), Record("15/05/24", 2)});
    const auto asked = [](const std::string& typed) {
        return "**************  Проверка на повторяющиеся записи **************\n\n"
               "Введите имя файла, с которым хотите поработать: " +
               typed + "\n";
    };
    const auto askedTwo = [](const std::string& first, const std::string& second) {
        return "******************** Объединение двух файлов *******************\n\n"
               "Введите имя первого файла: " +
               first + "\nВведите имя второго файла: " + second + "\n";
    };
    const auto notJoined = [&](const std::string& first, const std::string& second) {
        return askedTwo(first, second) + "Не найден файл " + first + " или " + second + "!!!\n";
    };
    const struct {
        const char* what;
        const char* tool;
        Files before;
        std::string input;
        std::string out;
        Files after;  // empty: as before
    } cases[] = {
        {"callarch skips a log that is a directory",
         "callarch",
         {{"Data.tel", "<dir>"},
          {"Data.tel/inside", log},
          {"DataQUOR.txt", log},
          {"Scan.cfg", kScanBefore}},
         "",
         kHeading + Waiting("DataQUOR.txt") + "Запись в файл: QU032024.tel - Ok\n" +
             "Следующая проверка будет через 0 дней.\n",
         {{"Data.tel", "<dir>"},
          {"Data.tel/inside", log},
          {"DataQUOR.txt", Lines({Record("15/05/24", 2)})},
          {"QU032024.tel", Lines({Record("10/03/24", 1)})},
          {"Scan.cfg", kScanAfter}}},
        {"callfix finds no log in a directory",
         "callfix",
         {{"Data.tel", "<dir>"}, {"MovShort.cfg", kMovShort}},
         "",
         "",
         {}},
        {"localdel finds no log in a directory",
         "localdel",
         {{"Data.tel", "<dir>"}},
         "",
         kLocaldelShown + "Не найден файл Data.tel\n",
         {}},
        {"dupfind, a directory",
         "dupfind",
         {{"Data.tel", "<dir>"}},
         "Data.tel\n",
         asked("Data.tel") + "Файл Data.tel не найден!!!\n",
         {}},
        {"dupfind, a missing directory",
         "dupfind",
         {{"x", log}},
         "nodir/x\n",
         asked("nodir/x") + "Файл nodir/x не найден!!!\n",
         {}},
        {"dupfind, a file taken for a directory",
         "dupfind",
         {{"x", log}},
         "x/x\n",
         asked("x/x") + "Файл x/x не найден!!!\n",
         {}},
        {"filejoin, a missing directory first",
         "filejoin",
         {{"x", log}},
         "nodir/x\nx\n",
         notJoined("nodir/x", "x"),
         {}},
        {"filejoin, a missing directory second",
         "filejoin",
         {{"x", log}},
         "x\nnodir/x\n",
         notJoined("x", "nodir/x"),
         {}},
        {"filejoin, a directory second",
         "filejoin",
         {{"x", log}, {"sub", "<dir>"}},
         "x\nsub\n",
         notJoined("x", "sub"),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        WriteFiles(scratch, c.before);
        RunOptions options = Options();
        options.input = c.input;
        const RunResult r = RunTool(c.tool, scratch, options);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, c.out);
        const Files now = Snapshot(scratch);
        const Files& expected = c.after.empty() ? c.before : c.after;
        EXPECT_TRUE(now == expected) << Names(now);
    }
}

// --- A log that goes away between the existence test and the open --------------------

TEST(VanishingFile, GoneBetweenTheTestAndTheOpenIsNotFoundAndNothingIsWritten) {
    const std::string log = Lines({Record("10/03/24", 1), Record("15/05/24", 2)});
    const struct {
        const char* tool;
        const char* vanishing;
        Files before;
        std::string input;
        std::string shown;
    } cases[] = {
        {"callarch",
         "Data.tel",
         {{"Data.tel", log}, {"DataQUOR.txt", log}, {"Scan.cfg", kScanBefore}},
         "",
         kHeading + Waiting("Data.tel")},
        {"callarch",
         "DataQUOR.txt",
         {{"DataQUOR.txt", log}, {"Scan.cfg", kScanBefore}},
         "",
         kHeading + Waiting("DataQUOR.txt")},
        {"callfix",
         "Data.tel",
         {{"Data.tel", log}, {"MovShort.cfg", kMovShort}},
         "",
         kCallfixShown},
        {"localdel", "Data.tel", {{"Data.tel", log}}, "", kLocaldelShown},
        {"dupfind",
         "Data.tel",
         {{"Data.tel", log}, {"lalala.tmp", "old"}},
         "Data.tel\n",
         "**************  Проверка на повторяющиеся записи **************\n\n"
         "Введите имя файла, с которым хотите поработать: Data.tel\n"},
        {"filejoin",
         "a.tel",
         {{"a.tel", log}, {"b.tel", log}},
         "a.tel\nb.tel\n",
         "******************** Объединение двух файлов *******************\n\n"
         "Введите имя первого файла: a.tel\nВведите имя второго файла: b.tel\n"},
        {"filejoin",
         "b.tel",
         {{"a.tel", log}, {"b.tel", log}},
         "a.tel\nb.tel\n",
         "******************** Объединение двух файлов *******************\n\n"
         "Введите имя первого файла: a.tel\nВведите имя второго файла: b.tel\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " losing " + c.vanishing);
        Scratch scratch;
        WriteFiles(scratch, c.before);
        const RunResult r = RunTool(
            c.tool, scratch, WithPreload({std::string("FAULT_VANISH=") + c.vanishing}, c.input));
        ExpectReport(r, 2, c.shown);
        Files expected = c.before;
        expected.erase(c.vanishing);
        const Files now = Snapshot(scratch);
        EXPECT_TRUE(now == expected) << Names(now);
    }
}

}  // namespace
