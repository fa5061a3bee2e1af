// What a run asks of the system, as strace sees it: work that costs every run, and that a
// change can add without any output showing it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

// The calls of a run of the program in the scratch directory (named as strace -e trace
// names them), one a line as strace writes them, in a session without a terminal.
std::vector<std::string> Traced(const std::string& program, const Scratch& scratch,
                                const std::string& calls, const std::vector<std::string>& env,
                                const std::vector<std::string>& args = {},
                                const std::string& input = "", const std::string& date = "") {
    const Scratch traceDir;
    const std::string trace = traceDir.Path("strace");
    std::vector<std::string> argvStore{CALLLOG_STRACE,   "-f", "-qq", "-e",
                                       "trace=" + calls, "-o", trace, ProgramPath(program)};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore = ToolEnvironment(date, "", env);
    // The leak checker of a sanitized build cannot work under a tracer; the other options
    // stay, as the date preload needs them.
    for (std::string& e : envStore) {
        if (e.starts_with("ASAN_OPTIONS="))
            e.replace(e.find("detect_leaks=1"), 14, "detect_leaks=0");
    }
    std::vector<char*> argv = CStrings(argvStore);
    std::vector<char*> envp = CStrings(envStore);
    const Scratch inputDir;
    const std::string inputPath = inputDir.Path("input");
    inputDir.Write("input", input);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        const int in = open(inputPath.c_str(), O_RDONLY);
        if (null < 0 || in < 0 || chdir(scratch.dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        for (int fd = 1; fd < 3; ++fd) dup2(null, fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " " << status;
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_FALSE(lines.empty()) << "no trace of " << program;
    return lines;
}

std::size_t CountOf(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

// The writes and cuts of files the program opened by a relative name, that is in its own
// directory: the date preload keeps its clock in shared memory and may cut that to size.
std::size_t WritesInDirectory(const std::vector<std::string>& lines) {
    std::set<std::string> outside;  // descriptors opened by an absolute name, as "6"
    std::size_t writes = 0;
    for (const std::string& l : lines) {
        const std::size_t call = l.find(' ') + 1;
        const std::size_t result = l.rfind("= ");
        if (l.compare(call, 7, "openat(") == 0 && result != l.npos) {
            const std::string fd = l.substr(result + 2, l.find(' ', result + 2) - result - 2);
            if (l.find(", \"/", call) != l.npos) {
                outside.insert(fd);
            } else {
                outside.erase(fd);
            }
            continue;
        }
        for (const char* name : {"pwrite64(", "ftruncate("}) {
            const std::size_t n = std::strlen(name);
            if (l.compare(call, n, name) != 0) continue;
            const std::string fd = l.substr(call + n, l.find(',', call) - call - n);
            if (!outside.contains(fd)) ++writes;
        }
    }
    return writes;
}

// The description of the terminal is read only where there is a terminal to draw on:
// a run from cron or a script reads none.
TEST(SystemCalls, WithoutATerminalNoTerminalDescriptionIsRead) {
    Scratch scratch;
    const std::vector<std::string> opens =
        Traced("console_probe", scratch, "open,openat,openat2,stat,newfstatat,access",
               {"TERM=xterm", "TERMINFO=" + scratch.Path("terminfo")}, {"line:shown"});
    EXPECT_EQ(CountOf(opens, "terminfo"), 0U) << testing::PrintToString(opens);
}

// callarch looks up every new archive; the directory, here one of many files, is read
// as often however many archives the run makes.
TEST(SystemCalls, TheDirectoryIsReadAsOftenForAFewNewArchivesAsForMany) {
    const auto directoryReads = [](int months) {
        Scratch scratch;
        for (int year = 1600; year < 2000; ++year) {
            scratch.Write("Dt01" + std::to_string(year) + ".tel", "x\r\n");
        }
        std::vector<std::string> lines;
        for (int month = 0; month < months; ++month) {
            char line[32];
            std::snprintf(line, sizeof line, "10/%02d/%02d 10:00 00:05:00", month % 12 + 1,
                          10 + month / 12);
            lines.emplace_back(line);
        }
        scratch.Write("Data.tel", LogOf(lines));
        const std::vector<std::string> calls =
            Traced("callarch", scratch, "getdents64", {"TERM=dumb"});
        EXPECT_EQ(scratch.Files().size(), 400U + static_cast<std::size_t>(months) + 2U)
            << testing::PrintToString(scratch.Files());
        return CountOf(calls, "getdents64(");
    };
    const std::size_t few = directoryReads(3);
    EXPECT_GT(few, 0U);
    EXPECT_EQ(directoryReads(36), few);
}

// A log of the days before 20/05/24 that a daily run finds: calls of April (archived
// after 31 days), of May, some short and some local, count of each.
std::string DailyLog(int count) {
    std::vector<std::string> lines;
    lines.reserve(4 * static_cast<std::size_t>(count));
    int id = 0;
    for (int n = 0; n < count; ++n)
        lines.push_back(CallLine({.date = "12/04/24", .tag = IdTag(++id)}));
    for (int n = 0; n < count; ++n) {
        lines.push_back(CallLine({.date = "14/05/24", .tag = IdTag(++id)}));
        lines.push_back(CallLine({.date = "15/05/24", .duration = "00:00:07", .tag = IdTag(++id)}));
        lines.push_back(CallLine({.date = "16/05/24",
                                  .duration = "00:02:00",
                                  .tag = IdTag(++id),
                                  .number = "23-45-67"}));
    }
    return LogOf(lines);
}

struct SyncCase {
    const char* what;
    const char* tool;
    Files before;
    std::size_t most;        // syncs at most: fsync, fdatasync and sync_file_range
    bool writes = true;      // false: no file is written at all, not even a journal
    std::string input = {};  // typed names
};

std::ostream& operator<<(std::ostream& out, const SyncCase& c) {
    return out << c.what;
}

const std::string kDueSettings =
    LogOf({"SavingDayCount=31", "LastUpdate=19/05/24", "ScanPeriod=1"});
// Its own three lines, a scan not due today: saved as they stand.
const std::string kNotDueSettings =
    LogOf({"SavingDayCount=31", "LastUpdate=20/05/24", "ScanPeriod=7"});

// Each sync a crash-safe run needs, and no more: every file written and every name made or
// removed that a promise rests on, once, and none of a file or directory that nothing
// changed.
const SyncCase kSyncCases[] = {
    // The archive (a new one, named once its note is on disk), the names, the commit with
    // the new text in it, the log, the journal's removal; then Scan.cfg through its journal.
    {"callarch making one archive",
     "callarch",
     {{"Data.tel", DailyLog(40)}, {"Scan.cfg", kDueSettings}},
     10},
    {"callarch appending to an archive",
     "callarch",
     {{"Data.tel", DailyLog(40)},
      {"Scan.cfg", kDueSettings},
      {"Dt042024.tel", LogOf({CallLine({.date = "01/04/24", .tag = IdTag(999)})})}},
     10},
    {"callarch without a scan, its settings as it saves them",
     "callarch",
     {{"Data.tel", DailyLog(40)}, {"Scan.cfg", kNotDueSettings}},
     0,
     false},
    {"callarch with no call to archive",
     "callarch",
     {{"Data.tel", LogOf({CallLine({.date = "14/05/24", .tag = IdTag(1)}),
                          CallLine({.date = "19/05/24", .tag = IdTag(2)})})},
      {"Scan.cfg", kDueSettings}},
     3},
    // The journal's name, the commit with the new text in it, the log, the journal's removal.
    {"callfix dropping short calls",
     "callfix",
     {{"Data.tel", DailyLog(40)}, {"MovShort.cfg", "MinDuration=10\r\n"}},
     4},
    // A new text longer than a commit record carries: the temporary file's sync too.
    {"callfix dropping short calls from a long log",
     "callfix",
     {{"Data.tel", DailyLog(2000)}, {"MovShort.cfg", "MinDuration=10\r\n"}},
     5},
    {"callfix leaving every call as it was",
     "callfix",
     {{"Data.tel", DailyLog(40)}, {"MovShort.cfg", "MinDuration=0\r\n"}},
     0},
    {"localdel dropping local calls", "localdel", {{"Data.tel", DailyLog(40)}}, 4},
    {"localdel finding no local call",
     "localdel",
     {{"Data.tel",
       LogOf({CallLine({.date = "14/05/24", .tag = IdTag(1)}), CallLine({.date = "15/05/24",
                                                                         .duration = "00:01:00",
                                                                         .tag = IdTag(2),
                                                                         .number = "07-12"})})}},
     0},
    // The undo note and the journal's name, the first file, the journal's removal.
    {"filejoin",
     "filejoin",
     {{"Data.tel", DailyLog(40)}, {"More.tel", DailyLog(10)}},
     4,
     true,
     "Data.tel\nMore.tel\n"},
};

class Syncs : public testing::TestWithParam<SyncCase> {};

TEST_P(Syncs, ARunMakesNoMoreSyncsThanItsPromisesNeed) {
    const SyncCase& c = GetParam();
    Scratch scratch;
    WriteFiles(scratch, c.before);
    std::map<std::string, timespec> written;  // by name, the time of its last change
    for (const auto& [name, bytes] : c.before) {
        struct stat st {};
        ASSERT_EQ(stat(scratch.Path(name).c_str(), &st), 0);
        written[name] = st.st_mtim;
    }
    const std::vector<std::string> calls = Traced(
        c.tool, scratch, "fsync,fdatasync,sync_file_range,pwrite64,ftruncate,openat,exit_group",
        {"TERM=dumb"}, {}, c.input, "2024-05-20");
    const std::size_t syncs = CountOf(calls, "fsync(") + CountOf(calls, "fdatasync(") +
                              CountOf(calls, "sync_file_range(");
    EXPECT_LE(syncs, c.most) << testing::PrintToString(calls);
    if (c.most > 0) return;
    // A run that changes nothing leaves every file as it was, untouched.
    EXPECT_EQ(Contents(scratch), c.before);
    for (const auto& [name, at] : written) {
        struct stat st {};
        ASSERT_EQ(stat(scratch.Path(name).c_str(), &st), 0);
        EXPECT_TRUE(st.st_mtim.tv_sec == at.tv_sec && st.st_mtim.tv_nsec == at.tv_nsec) << name;
    }
    if (c.writes) return;
    EXPECT_EQ(WritesInDirectory(calls), 0U) << testing::PrintToString(calls);
}

INSTANTIATE_TEST_SUITE_P(SystemCalls, Syncs, testing::ValuesIn(kSyncCases));

}  // namespace
