// The faults a tool meets on a real system: a disk that fills up at any block of the
// file being written, a system call that fails at any point of a run, a log or a
// directory that may not be written, a directory where a file is expected, a missing
// directory in a typed name, a log that goes away between the existence test and the
// open. Each either finds no file and says so, or ends the run with its error code and
// report; what the run changed is then taken back, or finished by the next start, and
// every record is in its place exactly once.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

constexpr long long kBuffer = 65536;  // what a line file passes to the system at once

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

// count records of the date, ids from first on.
std::string Records(const std::string& date, int first, int count) {
    std::string s;
    for (int id = first; id < first + count; ++id)
        s += CallLine({.date = date, .tag = IdTag(id)}) + "\r\n";
    return s;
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
        before += CallLine({.date = "20/05/19",
                            .duration = dropped ? "00:00:12" : "00:01:30",
                            .tag = IdTag(id)}) +
                  "\r\n";
        if (!dropped) {
            after +=
                CallLine({.date = "20/05/24", .duration = "00:01:30", .tag = IdTag(id)}) + "\r\n";
        }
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
        const std::string line = CallLine({.date = "20/05/24",
                                           .duration = "00:01:30",
                                           .tag = IdTag(id),
                                           .number = local ? "23-45-67" : "07(3822)44-55-66"});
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

TEST(DiskFull, TheTemporaryFileFailsAtEveryBlockAndTheRunIsTakenBack) {
    for (const BigRewrite& c : {BigCallarch(), BigCallfix(), BigLocaldel()}) {
        const std::string& newLog = c.after.at("Data.tel");
        for (const long long limit : LimitsOver(0, static_cast<long long>(newLog.size()))) {
            SCOPED_TRACE(std::string(c.tool) + " at the limit " + std::to_string(limit));
            Scratch scratch;
            WriteFiles(scratch, c.before);
            const RunResult r = RunTool(c.tool, scratch, Options(limit));
            if (limit >= static_cast<long long>(newLog.size())) {
                // Room for the whole new log: the run completes.
                EXPECT_EQ(r.exitCode, 0) << r.out;
                EXPECT_TRUE(Snapshot(scratch) == c.after) << Names(Snapshot(scratch));
                continue;
            }
            ExpectReport(r, 101, c.shown);
            // Every file as it was: no archive made or grown, no temporary file left.
            EXPECT_TRUE(Snapshot(scratch) == c.before) << Names(Snapshot(scratch));
            // Without the limit the next run does the work, once.
            const RunResult rerun = RunTool(c.tool, scratch, Options());
            EXPECT_EQ(rerun.exitCode, 0) << rerun.out;
            EXPECT_TRUE(Snapshot(scratch) == c.after) << Names(Snapshot(scratch));
        }
    }
}

TEST(DiskFull, AnArchiveFailsAtEveryBlockAndTheRunIsTakenBack) {
    // Three archives, written one after the other; each one's old text is longer than
    // the whole of the archive before it, so that a limit inside one of its blocks lets
    // the earlier archives be written whole.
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
    Files after = {{"Data.tel", kept}, {"Scan.cfg", kScanAfter}};
    for (std::size_t k = 0; k < names.size(); ++k) after[names[k]] = existing[k] + added[k];
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string complete = existing[i] + added[i];
        for (const long long limit : LimitsOver(static_cast<long long>(existing[i].size()),
                                                static_cast<long long>(complete.size()))) {
            SCOPED_TRACE(names[i] + " at the limit " + std::to_string(limit));
            Scratch scratch;
            WriteFiles(scratch, before);
            const RunResult r = RunTool("callarch", scratch, Options(limit));
            if (limit >= static_cast<long long>(complete.size())) {
                // This archive fits; the next one, if any, is already too long.
                EXPECT_EQ(r.exitCode, i + 1 == names.size() ? 0 : 101) << r.out;
                EXPECT_TRUE(Snapshot(scratch) == (i + 1 == names.size() ? after : before));
                continue;
            }
            // The switches shown up to this archive, and perhaps those after it: the
            // archives' lines wait in a buffer they share, so the write that fails may
            // come at a later switch or at the end of the pass.
            std::vector<std::string> possible;
            std::string shown = kHeading + Waiting("Data.tel");
            for (std::size_t k = 0; k < names.size(); ++k) {
                shown += (k > 0 ? "\n" : "") + ("Запись в файл: " + names[k]);
                if (k >= i) possible.push_back(shown);
            }
            shown = possible.front();
            const std::string upToReport = r.out.substr(0, r.out.find("Runtime error "));
            for (const std::string& p : possible) {
                if (upToReport == p + "\n") shown = p;
            }
            ExpectReport(r, 101, shown);
            // The pass is taken back: archives written whole or in part are as they were,
            // the one the pass made is gone.
            EXPECT_TRUE(Snapshot(scratch) == before) << Names(Snapshot(scratch));
            const RunResult rerun = RunTool("callarch", scratch, Options());
            EXPECT_EQ(rerun.exitCode, 0) << rerun.out;
            EXPECT_TRUE(Snapshot(scratch) == after) << Names(Snapshot(scratch));
        }
    }
}

TEST(DiskFull, FilejoinAppendsTheWholeSecondFileOrNothing) {
    const std::string first = Records("01/05/24", 1, 3) + "\x1A";
    const std::string second = Records("02/05/24", 100, 3000);  // about 190 KB
    const std::string joined = Records("01/05/24", 1, 3) + second;
    const std::string input = "first.tel\nsecond.tel\n";
    const auto existing = static_cast<long long>(first.size() - 1);
    for (const long long limit : LimitsOver(existing, static_cast<long long>(joined.size()))) {
        SCOPED_TRACE("at the limit " + std::to_string(limit));
        Scratch scratch;
        scratch.Write("first.tel", first);
        scratch.Write("second.tel", second);
        RunOptions options = Options(limit);
        options.input = input;
        const RunResult r = RunTool("filejoin", scratch, options);
        if (limit >= static_cast<long long>(joined.size())) {
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(scratch.Read("first.tel"), joined);
            continue;
        }
        EXPECT_EQ(r.exitCode, 101) << r.out;
        // Its old text, the end-of-file mark included, and nothing else in the directory.
        EXPECT_TRUE(Snapshot(scratch) == (Files{{"first.tel", first}, {"second.tel", second}}))
            << Names(Snapshot(scratch));
        options.fileSizeLimit = -1;
        EXPECT_EQ(RunTool("filejoin", scratch, options).exitCode, 0);
        EXPECT_EQ(scratch.Read("first.tel"), joined);
        EXPECT_EQ(scratch.Read("second.tel"), second);
    }
}

// --- A call that fails anywhere ------------------------------------------------------

// Which log a model file belongs to, to check that each pass is done or undone.
struct PassFiles {
    std::string log;
    std::vector<std::string> archives;
};

// Each log is its old text with its archives as they were, or its new text with its
// archives complete; the settings are old or new; nothing else is left.
void ExpectEachPassDoneOrUndone(const BigRewrite& c, const std::vector<PassFiles>& passes,
                                const std::string& settings, const Files& now) {
    for (const PassFiles& p : passes) {
        const bool done = Get(now, p.log) == Get(c.after, p.log);
        EXPECT_TRUE(done || Get(now, p.log) == Get(c.before, p.log)) << p.log << " is torn";
        for (const std::string& archive : p.archives) {
            const Files& expected = done ? c.after : c.before;
            EXPECT_EQ(now.contains(archive), expected.contains(archive)) << archive;
            EXPECT_EQ(Get(now, archive), Get(expected, archive)) << archive;
        }
    }
    if (!settings.empty()) {
        EXPECT_TRUE(Get(now, settings) == Get(c.before, settings) ||
                    Get(now, settings) == Get(c.after, settings))
            << settings << ": [" << Get(now, settings) << "]";
    }
    for (const auto& entry : now) {
        EXPECT_TRUE(c.before.contains(entry.first) || c.after.contains(entry.first))
            << "a file is left that no run keeps: " << entry.first;
    }
}

// Every call that changes a file fails in turn (a full disk for what writes, a device
// error for a sync, access denied for the rest): the run ends with its report, or goes on
// where the failure is harmless; the recovery of the next start leaves each pass done or
// undone, and the run after it does the work once.
TEST(FailingCall, EachCallOfARunFailingInTurnLeavesEachPassDoneOrUndone) {
    struct Tool {
        BigRewrite model;
        std::vector<PassFiles> passes;
        std::string settings;
    };
    const Tool tools[] = {
        {BigCallarch(),
         {{"Data.tel", {"Dt032024.tel"}}, {"DataQUOR.txt", {"QU032024.tel"}}},
         "Scan.cfg"},
        {BigCallfix(), {{"Data.tel", {}}}, "MovShort.cfg"},
        {BigLocaldel(), {{"Data.tel", {}}}, ""},
    };
    for (const Tool& t : tools) {
        const BigRewrite& c = t.model;
        Scratch traced;
        const std::string trace = traced.Path("trace");
        {
            Scratch scratch;
            WriteFiles(scratch, c.before);
            ASSERT_EQ(RunTool(c.tool, scratch, WithPreload({"FAULT_TRACE=" + trace})).exitCode, 0);
        }
        std::vector<std::pair<long, std::string>> calls;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            long number = 0;
            std::string call;
            if (line.starts_with("end ") || !(fields >> number >> call)) continue;
            if (call != "close") calls.emplace_back(number, call);
        }
        ASSERT_GT(calls.size(), 20U);
        int failed = 0;
        for (const auto& [number, call] : calls) {
            const bool writes =
                call == "write" || call == "copy" || call == "fallocate" || call == "ftruncate";
            const int error = writes ? ENOSPC : call == "fsync" ? EIO : EACCES;
            SCOPED_TRACE(std::string(c.tool) + ": " + call + " (call " + std::to_string(number) +
                         ") fails with " + strerror(error));
            Scratch scratch;
            WriteFiles(scratch, c.before);
            const RunResult r = RunTool(c.tool, scratch,
                                        WithPreload({"FAULT_FAIL_AT=" + std::to_string(number),
                                                     "FAULT_ERRNO=" + std::to_string(error)}));
            if (r.exitCode != 0) {
                ++failed;
                EXPECT_NE(r.out.find("Runtime error"), std::string::npos) << r.out;
            }
            ASSERT_EQ(RunTool("recover_probe", scratch, {}).exitCode, 0);
            ExpectEachPassDoneOrUndone(c, t.passes, t.settings, Snapshot(scratch));
            const RunResult rerun = RunTool(c.tool, scratch, Options());
            EXPECT_EQ(rerun.exitCode, 0) << rerun.out;
            EXPECT_TRUE(Snapshot(scratch) == c.after) << Names(Snapshot(scratch));
        }
        // Most calls matter: their failure ends the run.
        EXPECT_GT(failed, static_cast<int>(calls.size()) / 2) << c.tool;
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

const std::string kLog = LogOf({CallLine({.date = "10/03/24", .tag = IdTag(1)}),
                                CallLine({.date = "15/05/24", .tag = IdTag(2)})});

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
    const std::string old = LogOf({CallLine({.date = "10/03/24", .tag = IdTag(1)})});
    const std::string kept = LogOf({CallLine({.date = "15/05/24", .tag = IdTag(2)})});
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
    const std::string log = LogOf({CallLine({.date = "10/03/24", .tag = IdTag(1)}),
                                   CallLine({.date = "15/05/24", .tag = IdTag(2)})});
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
        {.what = "callarch skips a log that is a directory",
         .tool = "callarch",
         .before = {{"Data.tel", "<dir>"},
                    {"Data.tel/inside", log},
                    {"DataQUOR.txt", log},
                    {"Scan.cfg", kScanBefore}},
         .input = "",
         .out = kHeading + Waiting("DataQUOR.txt") + "Запись в файл: QU032024.tel - Ok\n" +
                "Следующая проверка будет через 0 дней.\n",
         .after = {{"Data.tel", "<dir>"},
                   {"Data.tel/inside", log},
                   {"DataQUOR.txt", LogOf({CallLine({.date = "15/05/24", .tag = IdTag(2)})})},
                   {"QU032024.tel", LogOf({CallLine({.date = "10/03/24", .tag = IdTag(1)})})},
                   {"Scan.cfg", kScanAfter}}},
        {.what = "callfix finds no log in a directory",
         .tool = "callfix",
         .before = {{"Data.tel", "<dir>"}, {"MovShort.cfg", kMovShort}},
         .input = "",
         .out = "",
         .after = {}},
        {.what = "localdel finds no log in a directory",
         .tool = "localdel",
         .before = {{"Data.tel", "<dir>"}},
         .input = "",
         .out = kLocaldelShown + "Не найден файл Data.tel\n",
         .after = {}},
        {.what = "dupfind, a directory",
         .tool = "dupfind",
         .before = {{"Data.tel", "<dir>"}},
         .input = "Data.tel\n",
         .out = asked("Data.tel") + "Файл Data.tel не найден!!!\n",
         .after = {}},
        {.what = "dupfind, a missing directory",
         .tool = "dupfind",
         .before = {{"x", log}},
         .input = "nodir/x\n",
         .out = asked("nodir/x") + "Файл nodir/x не найден!!!\n",
         .after = {}},
        {.what = "dupfind, a file taken for a directory",
         .tool = "dupfind",
         .before = {{"x", log}},
         .input = "x/x\n",
         .out = asked("x/x") + "Файл x/x не найден!!!\n",
         .after = {}},
        {.what = "filejoin, a missing directory first",
         .tool = "filejoin",
         .before = {{"x", log}},
         .input = "nodir/x\nx\n",
         .out = notJoined("nodir/x", "x"),
         .after = {}},
        {.what = "filejoin, a missing directory second",
         .tool = "filejoin",
         .before = {{"x", log}},
         .input = "x\nnodir/x\n",
         .out = notJoined("x", "nodir/x"),
         .after = {}},
        {.what = "filejoin, a directory second",
         .tool = "filejoin",
         .before = {{"x", log}, {"sub", "<dir>"}},
         .input = "x\nsub\n",
         .out = notJoined("x", "sub"),
         .after = {}},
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
    const std::string log = LogOf({CallLine({.date = "10/03/24", .tag = IdTag(1)}),
                                   CallLine({.date = "15/05/24", .tag = IdTag(2)})});
    const struct {
        const char* tool;
        const char* vanishing;
        Files before;
        std::string input;
        std::string shown;
    } cases[] = {
        {.tool = "callarch",
         .vanishing = "Data.tel",
         .before = {{"Data.tel", log}, {"DataQUOR.txt", log}, {"Scan.cfg", kScanBefore}},
         .input = "",
         .shown = kHeading + Waiting("Data.tel")},
        {.tool = "callarch",
         .vanishing = "DataQUOR.txt",
         .before = {{"DataQUOR.txt", log}, {"Scan.cfg", kScanBefore}},
         .input = "",
         .shown = kHeading + Waiting("DataQUOR.txt")},
        {.tool = "callfix",
         .vanishing = "Data.tel",
         .before = {{"Data.tel", log}, {"MovShort.cfg", kMovShort}},
         .input = "",
         .shown = kCallfixShown},
        {.tool = "localdel",
         .vanishing = "Data.tel",
         .before = {{"Data.tel", log}},
         .input = "",
         .shown = kLocaldelShown},
        {.tool = "dupfind",
         .vanishing = "Data.tel",
         .before = {{"Data.tel", log}, {"lalala.tmp", "old"}},
         .input = "Data.tel\n",
         .shown = "**************  Проверка на повторяющиеся записи **************\n\n"
                  "Введите имя файла, с которым хотите поработать: Data.tel\n"},
        {.tool = "filejoin",
         .vanishing = "a.tel",
         .before = {{"a.tel", log}, {"b.tel", log}},
         .input = "a.tel\nb.tel\n",
         .shown = "******************** Объединение двух файлов *******************\n\n"
                  "Введите имя первого файла: a.tel\nВведите имя второго файла: b.tel\n"},
        {.tool = "filejoin",
         .vanishing = "b.tel",
         .before = {{"a.tel", log}, {"b.tel", log}},
         .input = "a.tel\nb.tel\n",
         .shown = "******************** Объединение двух файлов *******************\n\n"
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
