// A power cut at any moment of a run: a kill cannot show a missing sync, as the page
// cache outlives it, so the states a power cut may leave are built instead. A run of the
// tool on a small fixture is recorded (every change to the files of its directory, with
// the bytes), the crash states that the persistence models of crash_states.h allow are
// built from it, and each is put in a directory: the recovery that every tool that
// writes does at its start runs, the files are checked, then the tool runs again and
// the files are checked once more. A recovery is a run too: the recoveries of some
// states are recorded and their crash states checked the same way. Every state must
// keep every promise below; a sync taken out of a recording (a planted fault) must let
// some state break the promise it guards.
//
// POWER_LOSS_STATES sets how many crash states are checked per tool and model (sampled
// when a run gives more), POWER_LOSS_RANDOM_START the start value of the random choices.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "crash_states.h"
#include "file_io.h"
#include "fixtures.h"
#include "journal_forge.h"
#include "tool_run.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRandomPerPrefix = 3;
constexpr crash::Model kModels[] = {crash::Model::Ordered, crash::Model::OrderedSmallBlocks,
                                    crash::Model::Weak};

// States checked per tool and model, recoveries stopped in their turn, and the states
// of each such recovery.
#ifdef POWER_LOSS_SANITIZED
constexpr std::size_t kDefaultStates = 40;
constexpr std::size_t kRecoveriesStopped = 2;
constexpr std::size_t kStatesPerRecovery = 8;
constexpr std::size_t kPlantedRecoveries = 4;
#else
constexpr std::size_t kDefaultStates = 1000;
constexpr std::size_t kRecoveriesStopped = 8;
constexpr std::size_t kStatesPerRecovery = 40;
constexpr std::size_t kPlantedRecoveries = 16;
#endif

std::size_t StateBudget() {
    const char* v = std::getenv("POWER_LOSS_STATES");
    return v != nullptr ? std::max<std::size_t>(std::strtoul(v, nullptr, 10), 1) : kDefaultStates;
}

unsigned RandomStart() {
    const char* v = std::getenv("POWER_LOSS_RANDOM_START");
    return v != nullptr ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 20240520U;
}

// The promises, by name.
constexpr const char* kRecovers = "the recovery succeeds and leaves no journal";
constexpr const char* kLogOldOrNew = "each log holds its old records or its new ones, whole";
constexpr const char* kRecordsOnce = "every record is once in its log or an archive";
constexpr const char* kArchiveKeepsOld = "each archive keeps its old bytes";
constexpr const char* kArchiveFollowsLog =
    "an archive is as before when its log's pass did not complete, and whole when it did";
constexpr const char* kSettingsOldOrNew = "Scan.cfg holds its old settings or its new ones";
constexpr const char* kJoinWhole =
    "the first file is its old text, or that and the whole second file";
constexpr const char* kNoStrayFile = "no file is left that no run keeps";
constexpr const char* kRerunCompletes = "a rerun completes the work";
constexpr const char* kCallsKept =
    "every call of the logger on disk is behind the log once, in its order";
constexpr const char* kEndedRunStays = "a run that ended keeps its work";

struct Problem {
    const char* promise;
    std::string detail;
};

using Problems = std::vector<Problem>;

// --- The fixtures --------------------------------------------------------------------

struct Fixture {
    std::string tool;
    std::string input;  // standard input
    Files before;
    std::vector<std::string> logs;                  // the logs the run rewrites
    std::map<std::string, std::string> archivesOf;  // archive name prefix: its log
    std::string settings;                           // Scan.cfg, when the run writes it
    std::string joined;                             // filejoin: the first file
    std::string joinedOld;                          // its text in front of the mark
    std::vector<std::string> temporary;  // may be left by a stop; the next pass empties it
    // A logger that takes no lock and syncs each call appends one to Data.tel before every
    // call of the commit of its pass.
    bool logger = false;
    long long openFiles = -1;  // the open-file limit of the run, -1 for the test's own
    // A run of the tool was killed on its files once its commit was on disk: the recorded
    // run begins by finishing that one.
    bool stoppedAfterCommit = false;
};

// A call record line, unique by its id.
std::string Call(int day, int month, int year, int id, const char* duration = "00:03:12",
                 const char* number = "8(495)123-45-67") {
    return CallLine({.date = DateOf(day, month, Digits(year, 2)),
                     .duration = duration,
                     .tag = IdTag(id),
                     .number = number});
}

// Both logs of the archiver (Data.tel over two disk blocks), with lines of 2023 that
// switch months every few lines (archives made, closed and opened again), kept lines of
// May 2024 between them, one archive there already, and no Scan.cfg yet.
Fixture CallarchFixture() {
    Fixture f;
    f.tool = "callarch";
    f.logs = {"Data.tel", "DataQUOR.txt"};
    f.archivesOf = {{"Dt", "Data.tel"}, {"QU", "DataQUOR.txt"}};
    f.settings = "Scan.cfg";
    f.temporary = {"DataTel.tmp"};
    std::vector<std::string> data;
    std::vector<std::string> quor;
    const int months[] = {1, 2, 1, 6, 3, 2, 6, 4, 1, 5};
    int id = 0;
    for (int round = 0; round < 10; ++round) {
        for (int n = 0; n < 5; ++n) data.push_back(Call(n + 1, months[round], 23, ++id));
        for (int n = 0; n < 8; ++n) data.push_back(Call(n + 1, 5, 24, ++id));
        for (int n = 0; n < 2; ++n) quor.push_back(Call(n + 10, months[round] % 3 + 1, 23, ++id));
        for (int n = 0; n < 2; ++n) quor.push_back(Call(n + 10, 5, 24, ++id));
    }
    f.before["Data.tel"] = LogOf(data);
    f.before["DataQUOR.txt"] = LogOf(quor);
    f.before["Dt062023.tel"] = LogOf({Call(2, 6, 23, 900001), Call(3, 6, 23, 900002)});
    return f;
}

// The same with more kept calls behind Data.tel's, so that its new text is longer than a
// commit record carries: its temporary file is synced, and the second pass makes one of
// the same name.
Fixture CallarchLongTextFixture() {
    Fixture f = CallarchFixture();
    std::vector<std::string> more;
    for (int id = 1000; id < 2200; ++id) more.push_back(Call(id % 28 + 1, 5, 24, id));
    f.before["Data.tel"] += LogOf(more);
    return f;
}

// callarch on a day without a scan: only Scan.cfg is written, in its own form.
Fixture SettingsFixture() {
    Fixture f;
    f.tool = "callarch";
    f.settings = "Scan.cfg";
    f.before["Scan.cfg"] = LogOf({"ScanPeriod=7", "LastUpdate=18/05/2024", "SavingDayCount=31",
                                  "written by hand, the archiver puts its own three lines"});
    f.before["Data.tel"] = LogOf({Call(1, 1, 23, 1), Call(2, 5, 24, 2)});
    f.logs = {"Data.tel"};
    return f;
}

// callfix with MinDuration=30: the years before 2024 become 24, the shorter calls go, the
// first line among them.
Fixture CallfixFromTheFirstLineFixture(int calls = 130) {
    Fixture f;
    f.tool = "callfix";
    f.logs = {"Data.tel"};
    f.temporary = {"DataTmp.tmp"};
    f.before["MovShort.cfg"] = LogOf({"MinDuration=30"});
    const int years[] = {19, 23, 24, 25};
    const char* durations[] = {"00:03:12", "00:00:12", "00:00:30", "01:02:03", "00:00:29"};
    std::vector<std::string> lines;
    for (int id = 1; id <= calls; ++id) {
        lines.push_back(Call(id % 28 + 1, id % 12 + 1, years[id % 4], id, durations[id % 5]));
    }
    f.before["Data.tel"] = LogOf(lines);
    return f;
}

// Calls of April 2024 that neither callfix nor localdel changes, as a run on an earlier day
// left them.
std::string CallsLeftAsTheyStand() {
    std::vector<std::string> lines;
    for (int id = 131; id <= 150; ++id) lines.push_back(Call(id % 28 + 1, 4, 24, id, "00:01:40"));
    return LogOf(lines);
}

// callfix over the calls it fixed on an earlier day, which stay where they stand, and the
// day's new calls of the fixture above behind them.
Fixture CallfixFixture() {
    Fixture f = CallfixFromTheFirstLineFixture();
    f.before["Data.tel"] = CallsLeftAsTheyStand() + f.before["Data.tel"];
    return f;
}

// callarch with room for only a few archives open at once, over a log whose archived
// lines come back to one month (January) between the others: the archive used longest
// ago is closed to open the next one, never the one used last.
Fixture CallarchEvictingFixture() {
    Fixture f;
    f.tool = "callarch";
    f.logs = {"Data.tel"};
    f.archivesOf = {{"Dt", "Data.tel"}};
    f.settings = "Scan.cfg";
    f.temporary = {"DataTel.tmp"};
    // Leaves room for three to six archives: how many files the run holds open besides
    // varies with the date preload, which keeps its shared memory open in some runs.
    f.openFiles = 48;
    const int months[] = {1, 2, 3, 1, 4, 1, 5, 2, 1, 6, 3, 1, 7, 8, 1, 9, 2, 10, 1, 11, 4, 1};
    std::vector<std::string> lines;
    int id = 0;
    for (const int month : months) lines.push_back(Call(3, month, 23, ++id));
    lines.push_back(Call(15, 5, 24, ++id));
    f.before["Data.tel"] = LogOf(lines);
    f.before["Dt022023.tel"] = LogOf({Call(1, 2, 23, 900001)});
    return f;
}

// callarch whose archived lines all go to archives that are there already: the pass makes
// no name but its temporary file's, so the directory is synced once, before an archive
// grows, and not again before the commit.
Fixture CallarchAppendingFixture() {
    Fixture f;
    f.tool = "callarch";
    f.logs = {"Data.tel"};
    f.archivesOf = {{"Dt", "Data.tel"}};
    f.settings = "Scan.cfg";
    f.temporary = {"DataTel.tmp"};
    std::vector<std::string> lines;
    int id = 0;
    for (int round = 0; round < 6; ++round) {
        for (int n = 0; n < 4; ++n) lines.push_back(Call(n + 1, round % 2 + 1, 23, ++id));
        for (int n = 0; n < 6; ++n) lines.push_back(Call(n + 1, 5, 24, ++id));
    }
    f.before["Data.tel"] = LogOf(lines);
    f.before["Dt012023.tel"] = LogOf({Call(9, 1, 23, 900001)});
    f.before["Dt022023.tel"] = LogOf({Call(9, 2, 23, 900002)});
    f.before["Scan.cfg"] = LogOf({"SavingDayCount=31", "LastUpdate=01/05/24", "ScanPeriod=0"});
    return f;
}

// callfix over a log it leaves as it is, every year the current one and no call too
// short: the pass puts nothing in place and syncs nothing.
Fixture CallfixLeavingTheLogFixture() {
    Fixture f;
    f.tool = "callfix";
    f.logs = {"Data.tel"};
    f.temporary = {"DataTmp.tmp"};
    f.before["MovShort.cfg"] = LogOf({"MinDuration=0"});
    std::vector<std::string> lines;
    for (int id = 1; id <= 130; ++id) lines.push_back(Call(id % 28 + 1, id % 5 + 1, 24, id));
    f.before["Data.tel"] = LogOf(lines);
    return f;
}

// callfix without MovShort.cfg: the run makes it, with the minimum 0, under no name
// first; only the years change.
Fixture CallfixWithoutSettingsFixture() {
    Fixture f = CallfixFixture();
    f.before.erase("MovShort.cfg");
    f.settings = "MovShort.cfg";
    return f;
}

// callfix while a logger appends at every step of its commit: the tail moves behind the
// new text as it grows.
Fixture CallfixWithALoggerFixture() {
    Fixture f = CallfixFixture();
    f.logger = true;
    return f;
}

// callfix after a run of it was killed once its commit was on disk: the run finishes that
// one first, whose journal must be gone for good before the run's own pass makes a journal
// and a temporary file under the same names; the pass then finds nothing to change.
Fixture CallfixAfterAStoppedRunFixture() {
    Fixture f = CallfixFixture();
    f.stoppedAfterCommit = true;
    return f;
}

// localdel: only numbers whose digits begin with 07 or 8, four digits or more, stay; the
// first line does not.
Fixture LocaldelFromTheFirstLineFixture(int calls = 130) {
    Fixture f;
    f.tool = "localdel";
    f.logs = {"Data.tel"};
    f.temporary = {"DataTel.tmp"};
    const char* numbers[] = {"8(495)123-45-67", "23-45-67", "07(3822)44-55-66", "812", "0700"};
    std::vector<std::string> lines;
    for (int id = 1; id <= calls; ++id) {
        lines.push_back(Call(id % 28 + 1, 5, 24, id, "00:03:12", numbers[id % 5]));
    }
    f.before["Data.tel"] = LogOf(lines);
    return f;
}

// The same two with a new text longer than a commit record carries: the temporary file
// holds it, and is synced before the commit.
Fixture CallfixLongTextFixture() {
    return CallfixFromTheFirstLineFixture(2400);
}

Fixture LocaldelLongTextFixture() {
    return LocaldelFromTheFirstLineFixture(2400);
}

// localdel behind calls that stay where they stand.
Fixture LocaldelFixture() {
    Fixture f = LocaldelFromTheFirstLineFixture();
    f.before["Data.tel"] = CallsLeftAsTheyStand() + f.before["Data.tel"];
    return f;
}

// filejoin: the first file ends in an end-of-file mark, which the join cuts off.
Fixture FilejoinFixture() {
    Fixture f;
    f.tool = "filejoin";
    f.input = "first.tel\nsecond.tel\n";
    f.joined = "first.tel";
    std::vector<std::string> first;
    std::vector<std::string> second;
    for (int id = 1; id <= 60; ++id) first.push_back(Call(id % 28 + 1, 4, 24, id));
    for (int id = 61; id <= 140; ++id) second.push_back(Call(id % 28 + 1, 5, 24, id));
    f.joinedOld = LogOf(first);
    f.before["first.tel"] = f.joinedOld + "\x1A";
    f.before["second.tel"] = LogOf(second);
    return f;
}

RunOptions ToolOptions(const Fixture& f, const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.date = kToday;
    options.input = f.input;
    options.env = env;
    options.openFileLimit = f.openFiles;
    return options;
}

// The logger's calls, kept by every tool, each ended by its number.
const std::string kLoggerCall = Call(20, 5, 24, 999999) + " W%d";

std::string LoggerCall(int n) {
    std::string line = kLoggerCall;
    return line.replace(line.find("%d"), 2, std::to_string(n)) + "\r\n";
}

// The logger's calls whose whole line the state's log or a journal holds: those the
// recovery must keep.
std::set<int> CallsOnDisk(const Files& files, int appended) {
    std::set<int> calls;
    for (int n = 0; n < appended; ++n) {
        for (const auto& [name, bytes] : files) {
            if ((name == "Data.tel" || name.ends_with(".jnl")) &&
                bytes.find(LoggerCall(n)) != std::string::npos) {
                calls.insert(n);
            }
        }
    }
    return calls;
}

// Data.tel without the logger's calls behind its text, which must be the calls given,
// once each and in their order.
void TakeOffTheCalls(Files& files, const std::set<int>& calls, const char* when,
                     Problems& problems);

// --- The checks ----------------------------------------------------------------------

// "Data.tel (4560 bytes)", or "Data.tel (missing)".
std::string Brief(const Files& files, const std::string& name) {
    return name + (files.contains(name) ? " (" + std::to_string(Get(files, name).size()) + " bytes)"
                                        : " (missing)");
}

// The size alone, for the old and the new text.
std::string Size(const Files& files, const std::string& name) {
    return files.contains(name) ? std::to_string(Get(files, name).size()) + " bytes" : "none";
}

// The lines of a text and how often each stands there; a part line counts as a line.
std::map<std::string, int> Count(const std::string& text) {
    std::map<std::string, int> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find("\r\n", from);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        ++lines[text.substr(from, stop - from)];
        from = end == std::string::npos ? text.size() : end + 2;
    }
    return lines;
}

// The log an archive belongs to, or empty when the name is none of an archive.
std::string LogOfArchive(const Fixture& f, const std::string& name) {
    for (const auto& [prefix, log] : f.archivesOf) {
        if (name.starts_with(prefix) && name.ends_with(".tel")) return log;
    }
    return {};
}

void TakeOffTheCalls(Files& files, const std::set<int>& calls, const char* when,
                     Problems& problems) {
    std::string behind;
    for (const int n : calls) behind += LoggerCall(n);
    std::string& log = files["Data.tel"];
    if (!log.ends_with(behind)) {
        problems.push_back({kCallsKept, std::string(when) + ": " + std::to_string(calls.size()) +
                                            " calls are not behind Data.tel"});
        return;
    }
    log.resize(log.size() - behind.size());
    if (log.find(kLoggerCall.substr(0, 40)) != std::string::npos) {
        problems.push_back({kCallsKept, std::string(when) + ": a call stands twice, or inside"});
    }
}

// What the recovery must leave: each change done or undone, whole.
void CheckRecovered(const Fixture& f, const Files& after, const RunResult& recovery,
                    const Files& now, Problems& problems) {
    if (recovery.exitCode != 0) {
        problems.push_back({kRecovers, "it ended with " + std::to_string(recovery.exitCode)});
    }
    for (const auto& [name, bytes] : now) {
        if (name.ends_with(".jnl")) problems.push_back({kRecovers, name + " is left"});
        const bool known =
            f.before.contains(name) || after.contains(name) ||
            std::find(f.temporary.begin(), f.temporary.end(), name) != f.temporary.end();
        if (!known && !name.ends_with(".jnl")) problems.push_back({kNoStrayFile, name});
    }
    std::map<std::string, bool> passed;  // by log: its pass completed
    for (const std::string& log : f.logs) {
        const std::string text = Get(now, log);
        if (now.contains(log) && text == Get(f.before, log)) {
            passed[log] = false;
        } else if (now.contains(log) && text == Get(after, log)) {
            passed[log] = true;
        } else {
            problems.push_back({kLogOldOrNew, Brief(now, log) + ", old " + Size(f.before, log) +
                                                  ", new " + Size(after, log)});
        }
    }
    if (!f.archivesOf.empty()) {
        std::map<std::string, int> records;
        for (const std::string& log : f.logs) {
            for (const auto& [line, n] : Count(Get(f.before, log))) records[line] += n;
        }
        std::map<std::string, int> found;
        for (const std::string& log : f.logs) {
            for (const auto& [line, n] : Count(Get(now, log))) found[line] += n;
        }
        std::set<std::string> archives;
        for (const auto& [name, bytes] : now) {
            if (!LogOfArchive(f, name).empty()) archives.insert(name);
        }
        for (const auto& [name, bytes] : after) {
            if (!LogOfArchive(f, name).empty()) archives.insert(name);
        }
        for (const std::string& name : archives) {
            const std::string text = Get(now, name);
            const std::string old = Get(f.before, name);
            if (f.before.contains(name) && !text.starts_with(old)) {
                problems.push_back(
                    {kArchiveKeepsOld, Brief(now, name) + ", old " + Size(f.before, name)});
            }
            const std::string log = LogOfArchive(f, name);
            if (passed.contains(log)) {
                const bool asBefore = now.contains(name) == f.before.contains(name) && text == old;
                const bool whole = now.contains(name) && text == Get(after, name);
                if (passed[log] ? !whole : !asBefore) {
                    problems.push_back({kArchiveFollowsLog, Brief(now, name) + " with " + log +
                                                                (passed[log] ? " new" : " old")});
                }
            }
            std::map<std::string, int> added = Count(text);
            for (const auto& [line, n] : Count(old)) added[line] -= n;
            for (const auto& [line, n] : added) found[line] += n;
        }
        std::erase_if(found, [](const auto& entry) { return entry.second == 0; });
        if (found != records) {
            int lost = 0;
            int doubled = 0;
            for (const auto& [line, n] : records) {
                const int has = found.contains(line) ? found.at(line) : 0;
                lost += std::max(n - has, 0);
                doubled += std::max(has - n, 0);
            }
            problems.push_back({kRecordsOnce, std::to_string(lost) + " lost, " +
                                                  std::to_string(doubled) + " more than once"});
        }
    }
    if (!f.settings.empty()) {
        const bool old = now.contains(f.settings) == f.before.contains(f.settings) &&
                         Get(now, f.settings) == Get(f.before, f.settings);
        const bool updated =
            now.contains(f.settings) && Get(now, f.settings) == Get(after, f.settings);
        if (!old && !updated) {
            problems.push_back({kSettingsOldOrNew, Brief(now, f.settings) + ", old " +
                                                       Size(f.before, f.settings) + ", new " +
                                                       Size(after, f.settings)});
        }
    }
    if (!f.joined.empty()) {
        const std::string text = Get(now, f.joined);
        if (text != Get(f.before, f.joined) && text != Get(after, f.joined)) {
            problems.push_back({kJoinWhole, Brief(now, f.joined) + ", old " +
                                                Size(f.before, f.joined) + ", joined " +
                                                Size(after, f.joined)});
        }
    }
}

// A power cut after the run ended takes none of its work back: every file it changed
// holds, after the recovery, what the run left.
void CheckEndedRun(const Fixture& f, const Files& after, const Files& now, Problems& problems) {
    std::vector<std::string> names = f.logs;
    if (!f.settings.empty()) names.push_back(f.settings);
    if (!f.joined.empty()) names.push_back(f.joined);
    for (const auto& [name, bytes] : after) {
        if (!LogOfArchive(f, name).empty()) names.push_back(name);
    }
    for (const std::string& name : names) {
        if (now.contains(name) != after.contains(name) || Get(now, name) != Get(after, name)) {
            problems.push_back({kEndedRunStays, Brief(now, name) + ", left " + Size(after, name)});
        }
    }
}

// What a rerun must leave after the recovery: the work done, as a run without a stop
// does it; filejoin joins once more what the recovery left.
void CheckRerun(const Fixture& f, const Files& after, const Files& recovered,
                const RunResult& rerun, const Files& now, Problems& problems) {
    if (rerun.exitCode != 0) {
        problems.push_back({kRerunCompletes, "it ended with " + std::to_string(rerun.exitCode)});
        return;
    }
    Files expected = after;
    if (!f.joined.empty() && Get(recovered, f.joined) == Get(after, f.joined)) {
        expected[f.joined] += Get(after, f.joined).substr(f.joinedOld.size());
    }
    for (const auto& [name, bytes] : expected) {
        if (Get(now, name) != bytes || !now.contains(name)) {
            problems.push_back(
                {kRerunCompletes, Brief(now, name) + ", not " + Size(expected, name)});
        }
    }
    for (const auto& entry : now) {
        if (!expected.contains(entry.first)) problems.push_back({kNoStrayFile, entry.first});
    }
}

// --- The recorded run and its states ---------------------------------------------------

// A run of the fixture recorded, and the files it left. Its directory takes the crash
// states, its files' inodes kept by links, so that the journals find them.
struct Recorded {
    Scratch run;
    Scratch keep;
    crash::Recording recording;
    std::map<int, std::string> kept;                   // by object
    std::map<unsigned long, std::string> keptByInode;  // the same links
    Files after;                                       // without the logger's calls behind Data.tel
    std::string shown;                                 // what the run wrote to standard output
    int appended = 0;                                  // the logger's calls
    std::vector<std::pair<std::size_t, std::size_t>> loggerWrites;  // a call's write, its sync
};

// The logger's appends: the counted calls from the end of the pass, where the commit
// begins, to well past the removal of the journal, as a traced run shows them.
std::vector<std::string> LoggerOf(const Fixture& f) {
    Scratch run;
    for (const auto& [name, bytes] : f.before) run.Write(name, bytes);
    Scratch traces;
    RunOptions options = ToolOptions(f, {"FAULT_TRACE=" + traces.Path("trace")});
    options.preload = ProgramPath("libsyscall_faults.so");
    EXPECT_EQ(RunTool(f.tool, run, options).exitCode, 0);
    const Trace trace = ReadTrace(traces.Path("trace"));
    const std::string temp = f.temporary.front();
    const long first = PassEnd(trace, temp);
    const long last = FirstCall(trace, "unlink", temp.substr(0, temp.rfind('.')) + ".jnl", first);
    EXPECT_GT(first, 0);
    EXPECT_GT(last, first);
    std::string at;
    for (long n = first; n <= last + 20; ++n) at += (at.empty() ? "" : ",") + std::to_string(n);
    return {"FAULT_APPEND_AT=" + at, "FAULT_APPEND_TO=Data.tel", "FAULT_APPEND_LINE=" + kLoggerCall,
            "FAULT_APPEND_SYNC=1"};
}

// The fixture's tool killed in place of its removal of the temporary file, in run: the
// commit is on disk and the journal is left for the next start.
void StopAfterCommit(const Fixture& f, const Scratch& run) {
    Scratch trial;
    for (const auto& [name, bytes] : f.before) trial.Write(name, bytes);
    Scratch traces;
    RunOptions options = ToolOptions(f, {"FAULT_TRACE=" + traces.Path("trace")});
    options.preload = ProgramPath("libsyscall_faults.so");
    ASSERT_EQ(RunTool(f.tool, trial, options).exitCode, 0);
    const std::string temp = f.temporary.front();
    const long at = FirstCall(ReadTrace(traces.Path("trace")), "unlink", temp);
    ASSERT_GT(at, 0);
    options = ToolOptions(f, {"FAULT_KILL_AT=" + std::to_string(at)});
    options.preload = ProgramPath("libsyscall_faults.so");
    (void)RunTool(f.tool, run, options);
    ASSERT_TRUE(fs::exists(run.Path(temp.substr(0, temp.rfind('.')) + ".jnl")));
}

void Record(const Fixture& f, Recorded& r) {
    for (const auto& [name, bytes] : f.before) r.run.Write(name, bytes);
    if (f.stoppedAfterCommit) StopAfterCommit(f, r.run);
    if (testing::Test::HasFatalFailure()) return;
    const Files before = Contents(r.run);
    std::map<unsigned long, std::string> inodes;
    std::map<std::string, unsigned> modes;  // a journal is only one when only its user may use it
    std::map<unsigned long, std::string> leftByInode;
    for (const std::string& name : r.run.Files()) {
        struct stat st {};
        ASSERT_EQ(stat(r.run.Path(name).c_str(), &st), 0);
        inodes[st.st_ino] = name;
        modes[name] = st.st_mode & 07777;
        // What a stopped run left keeps its inode in every state: its journal names it.
        if (!f.before.contains(name)) {
            leftByInode[st.st_ino] = r.keep.Path("left-" + name);
            fs::create_hard_link(r.run.Path(name), leftByInode[st.st_ino]);
        }
    }
    const std::string recording = r.keep.Path("recording");
    // Every file the run makes keeps its inode, as on a disk a power cut stops: a journal
    // names its files by their identity.
    const fs::path made = r.keep.dir / "made";
    fs::create_directory(made);
    std::vector<std::string> env = {"FAULT_RECORD=" + recording, "FAULT_KEEP=" + made.string()};
    if (f.logger) {
        const std::vector<std::string> logger = LoggerOf(f);
        env.insert(env.end(), logger.begin(), logger.end());
    }
    RunOptions options = ToolOptions(f, env);
    options.preload = ProgramPath("libsyscall_faults.so");
    const RunResult result = RunTool(f.tool, r.run, options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    r.after = Contents(r.run);
    r.shown = result.out;
    ASSERT_NO_THROW(r.recording = crash::ReadRecording(recording, inodes, before, modes));
    for (const auto& [inode, path] : leftByInode) {
        r.kept[r.recording.objectOfInode.at(inode)] = path;
        r.keptByInode[inode] = path;
    }
    ASSERT_FALSE(r.recording.ops.empty()) << "the preload recorded no change";
    for (std::size_t i = 0; f.logger && i < r.recording.ops.size(); ++i) {
        const crash::Op& op = r.recording.ops[i];
        if (op.kind != crash::OpKind::Write || !op.bytes.starts_with(kLoggerCall.substr(0, 40))) {
            continue;
        }
        ++r.appended;
        std::size_t sync = i + 1;
        while (sync < r.recording.ops.size() &&
               !(r.recording.ops[sync].kind == crash::OpKind::Sync &&
                 r.recording.ops[sync].object == op.object)) {
            ++sync;
        }
        r.loggerWrites.emplace_back(i, sync);
    }
    if (f.logger) {
        Problems problems;
        TakeOffTheCalls(r.after, CallsOnDisk(r.after, r.appended), "the recorded run", problems);
        ASSERT_TRUE(problems.empty()) << problems.front().detail;
        ASSERT_GT(r.appended, 0) << "the logger appended nothing";
    }
    for (const auto& entry : fs::directory_iterator(made)) {
        const unsigned long inode =
            std::stoul(entry.path().filename().string().substr(std::string("inode-").size()));
        const auto it = r.recording.objectOfInode.find(inode);
        ASSERT_NE(it, r.recording.objectOfInode.end()) << inode << " was made, not recorded";
        r.kept[it->second] = entry.path().string();
        r.keptByInode[inode] = entry.path().string();
    }
    for (const std::string& name : r.run.Files()) {
        struct stat st {};
        ASSERT_EQ(lstat(r.run.Path(name).c_str(), &st), 0);
        const auto it = r.recording.objectOfInode.find(st.st_ino);
        ASSERT_NE(it, r.recording.objectOfInode.end()) << name << " was not recorded";
        if (r.kept.contains(it->second)) continue;
        const std::string path = r.keep.Path("file" + std::to_string(it->second));
        fs::create_hard_link(r.run.Path(name), path);
        r.kept[it->second] = path;
        r.keptByInode[st.st_ino] = path;
    }
}

void PutState(const Recorded& r, const crash::Disk& disk, const std::map<int, std::string>& kept) {
    for (const std::string& name : r.run.Files()) fs::remove_all(r.run.dir / name);
    crash::PutFiles(disk, r.run.dir.string(), kept);
}

// A change to the files of a crash state before the recovery sees them (a planted fault).
using Alteration = std::function<void(const Fixture&, const Recorded&, crash::Disk&)>;

// The recovery and the rerun on one crash state; the problems they leave. ended: the
// state is one of a power cut after the run's last change.
Problems CheckState(const Fixture& f, const Recorded& r, crash::Disk disk,
                    const std::map<int, std::string>& kept, const Alteration& alter = {},
                    bool ended = false) {
    if (alter) alter(f, r, disk);
    const std::set<int> calls = CallsOnDisk(crash::FilesOf(disk), r.appended);
    PutState(r, disk, kept);
    Problems problems;
    const RunResult recovery = RunTool("recover_probe", r.run, {});
    Files recovered = Contents(r.run);
    if (f.logger) TakeOffTheCalls(recovered, calls, "after the recovery", problems);
    CheckRecovered(f, r.after, recovery, recovered, problems);
    if (ended) CheckEndedRun(f, r.after, recovered, problems);
    const RunResult rerun = RunTool(f.tool, r.run, ToolOptions(f));
    Files rerunFiles = Contents(r.run);
    if (f.logger) TakeOffTheCalls(rerunFiles, calls, "after the rerun", problems);
    CheckRerun(f, r.after, recovered, rerun, rerunFiles, problems);
    return problems;
}

struct Figures {
    std::size_t built = 0;     // states the model allows, as built
    std::size_t distinct = 0;  // of them with files of their own
    std::size_t checked = 0;
    std::size_t broken = 0;
    std::size_t recoveries = 0;  // recoveries recorded and stopped in their turn
    std::size_t recoveryDistinct = 0;
    std::size_t recoveryChecked = 0;
    std::set<std::string> promises;  // broken
    std::vector<std::string> examples;

    // Notes what a checked state broke; true when it broke the promise stopAt.
    bool Add(const std::string& where, const Problems& problems, const char* stopAt) {
        if (problems.empty()) return false;
        ++broken;
        bool stop = false;
        for (const Problem& p : problems) {
            promises.insert(p.promise);
            stop = stop || (stopAt != nullptr && std::string(p.promise) == stopAt);
            if (examples.size() < 6) examples.push_back(where + ": " + p.promise + ": " + p.detail);
        }
        return stop;
    }
};

// A state of a power cut after the run's last change is told apart from one with the
// same files within the run: more is promised of it.
bool Ended(const crash::Plan& plan, const crash::CrashState& state) {
    return state.prefix == plan.recording->ops.size();
}

std::uint64_t EndedMark(const crash::Plan& plan, const crash::CrashState& state) {
    return Ended(plan, state) ? 0x9E3779B97F4A7C15ULL : 0;
}

// The states to check, at most budget: one for each set of files (the first of the
// lowest rank), where the run stopped and only the durable part first, in order, then a
// random share of the others.
std::vector<std::size_t> Choose(const crash::Plan& plan,
                                const std::vector<crash::CrashState>& states, std::size_t budget,
                                std::mt19937& random, std::size_t& distinct) {
    std::unordered_map<std::uint64_t, std::size_t> first;
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const std::uint64_t h =
            crash::HashOf(crash::DiskOf(plan, states[i])) ^ EndedMark(plan, states[i]);
        const auto [it, fresh] = first.try_emplace(h, chosen.size());
        if (fresh) {
            chosen.push_back(i);
        } else if (states[i].rank < states[chosen[it->second]].rank) {
            chosen[it->second] = i;
        }
    }
    distinct = chosen.size();
    std::vector<std::size_t> plain;
    std::vector<std::size_t> other;
    for (const std::size_t i : chosen) (states[i].rank == 0 ? plain : other).push_back(i);
    std::shuffle(other.begin(), other.end(), random);
    std::vector<std::size_t> order;
    if (plain.size() > budget) {
        for (std::size_t k = 0; k < budget; ++k) order.push_back(plain[k * plain.size() / budget]);
        return order;
    }
    order = plain;
    order.insert(
        order.end(), other.begin(),
        other.begin() + static_cast<std::ptrdiff_t>(std::min(other.size(), budget - plain.size())));
    return order;
}

// The logger syncs each call: a cut while it writes one is the logger's own, and may
// leave a part of the call, which no tool can make whole.
bool InALoggersCall(const Recorded& r, const crash::CrashState& state) {
    return std::any_of(r.loggerWrites.begin(), r.loggerWrites.end(), [&](const auto& w) {
        return state.prefix > w.first && state.prefix <= w.second;
    });
}

// True when the state leaves the recovery work: a journal with a record.
bool LeavesWork(const crash::Disk& disk) {
    for (const auto& [name, object] : disk.names) {
        if (name.ends_with(".jnl") && disk.content[static_cast<std::size_t>(object)].size() > 4) {
            return true;
        }
    }
    return false;
}

// The syncs of a recording that a planted fault takes out: those that the choice names.
using SyncChoice = std::function<bool(const crash::Recording&, std::size_t)>;

std::set<std::size_t> SyncsChosen(const crash::Recording& r, const SyncChoice& choice) {
    std::set<std::size_t> chosen;
    for (std::size_t i = 0; choice && i < r.ops.size(); ++i) {
        if (r.ops[i].kind == crash::OpKind::Sync && choice(r, i)) chosen.insert(i);
    }
    return chosen;
}

// A recovery is a run too, and a power cut may stop it: on each of the starting states,
// the recovery is recorded and its own crash states are checked as the run's are. With
// drop, the syncs it names are taken out of each recorded recovery (one without them is
// passed over), and the search ends at the first state that breaks stopAt: true then.
bool ExploreRecoveries(const Fixture& f, const Recorded& r, crash::Model model,
                       const std::vector<crash::Disk>& starts, const SyncChoice& drop,
                       const char* stopAt, std::size_t budget, std::mt19937& random, Figures& fig) {
    for (const crash::Disk& start : starts) {
        PutState(r, start, r.kept);
        std::map<unsigned long, std::string> inodes;
        std::map<std::string, unsigned>
            modes;  // a journal is only one when only its user may use it
        for (const std::string& name : r.run.Files()) {
            struct stat st {};
            if (lstat(r.run.Path(name).c_str(), &st) != 0) continue;
            inodes[st.st_ino] = name;
            modes[name] = st.st_mode & 07777;
        }
        const Files before = Contents(r.run);
        const std::string path = r.keep.Path("recovery");
        RunOptions options;
        options.env = {"FAULT_RECORD=" + path};
        options.preload = ProgramPath("libsyscall_faults.so");
        if (const RunResult recorded = RunTool("recover_probe", r.run, options);
            recorded.exitCode != 0) {
            ADD_FAILURE() << "a recorded recovery ended with " << recorded.exitCode;
            return false;
        }
        const crash::Recording recovery = crash::ReadRecording(path, inodes, before, modes);
        // The files that outlived the run keep their inodes in these states too.
        std::map<int, std::string> kept;
        int object = 0;
        for (const auto& [inode, name] : inodes) {
            if (const auto it = r.keptByInode.find(inode); it != r.keptByInode.end()) {
                kept[object] = it->second;
            }
            ++object;
        }
        const std::set<std::size_t> ignored = SyncsChosen(recovery, drop);
        if (drop && ignored.empty()) continue;
        const crash::Plan plan = crash::MakePlan(recovery, model, ignored);
        const std::vector<crash::CrashState> states = crash::CrashStates(
            plan, ignored.empty() ? 0 : *ignored.begin() + 1, kRandomPerPrefix, random);
        ++fig.recoveries;
        std::size_t distinct = 0;
        const std::vector<std::size_t> order = Choose(plan, states, budget, random, distinct);
        fig.recoveryDistinct += distinct;
        for (const std::size_t i : order) {
            ++fig.recoveryChecked;
            if (fig.Add(std::string(crash::NameOf(model)) + ", the recovery stopped " +
                            crash::Describe(plan, states[i]),
                        CheckState(f, r, crash::DiskOf(plan, states[i]), kept), stopAt)) {
                return true;
            }
        }
    }
    return false;
}

// Up to count of the states, spread over them.
std::vector<crash::Disk> Spread(std::vector<crash::Disk> disks, std::size_t count) {
    std::vector<crash::Disk> spread;
    count = std::min(count, disks.size());
    for (std::size_t k = 0; k < count; ++k) {
        spread.push_back(std::move(disks[k * disks.size() / count]));
    }
    return spread;
}

// Explores the crash states of the recorded run from firstPrefix on, in both models,
// with the syncs given taken out. With stopAt, a model stops at its first state that
// breaks that promise; without, the recoveries of some states are stopped in turn.
std::map<crash::Model, Figures> Explore(const Fixture& f, const Recorded& r,
                                        const std::set<std::size_t>& ignoredSyncs,
                                        std::size_t firstPrefix, std::size_t budget,
                                        const char* stopAt = nullptr,
                                        const Alteration& alter = {}) {
    std::map<crash::Model, Figures> figures;
    std::unordered_map<std::uint64_t, Problems> verdicts;  // by the hash of the files
    std::mt19937 random(RandomStart());
    for (const crash::Model model : kModels) {
        Figures& fig = figures[model];
        const crash::Plan plan = crash::MakePlan(r.recording, model, ignoredSyncs);
        const std::vector<crash::CrashState> states =
            crash::CrashStates(plan, firstPrefix, kRandomPerPrefix, random);
        fig.built = states.size();
        std::vector<crash::Disk> withWork;
        for (const std::size_t i : Choose(plan, states, budget, random, fig.distinct)) {
            if (InALoggersCall(r, states[i])) continue;
            crash::Disk disk = crash::DiskOf(plan, states[i]);
            const bool ended = Ended(plan, states[i]);
            const std::uint64_t h = crash::HashOf(disk) ^ EndedMark(plan, states[i]);
            auto found = verdicts.find(h);
            if (found == verdicts.end()) {
                found = verdicts.emplace(h, CheckState(f, r, disk, r.kept, alter, ended)).first;
            }
            ++fig.checked;
            const std::string where =
                std::string(crash::NameOf(model)) + ", " + crash::Describe(plan, states[i]);
            if (fig.Add(where, found->second, stopAt)) break;
            if (found->second.empty() && LeavesWork(disk)) withWork.push_back(std::move(disk));
        }
        if (stopAt != nullptr) continue;
        ExploreRecoveries(f, r, model, Spread(std::move(withWork), kRecoveriesStopped), {}, nullptr,
                          kStatesPerRecovery, random, fig);
    }
    return figures;
}

std::string Report(const std::map<crash::Model, Figures>& figures) {
    std::string s;
    for (const auto& [model, fig] : figures) {
        s += std::string(s.empty() ? "" : "; ") + crash::NameOf(model) +
             " model: " + std::to_string(fig.checked) + " of " + std::to_string(fig.distinct) +
             " distinct crash states checked (" + std::to_string(fig.built) + " built)";
        if (fig.recoveries > 0) {
            s += ", and " + std::to_string(fig.recoveryChecked) + " of " +
                 std::to_string(fig.recoveryDistinct) + " of " + std::to_string(fig.recoveries) +
                 " recoveries stopped in turn";
        }
        s += ", " + std::to_string(fig.broken) + " broken";
        for (const std::string& promise : fig.promises) s += " [" + promise + "]";
    }
    return s;
}

// --- Every crash state of the real protocol ---------------------------------------------

void ExpectEveryStateRecovers(const Fixture& f, std::size_t budget = StateBudget()) {
    const auto started = std::chrono::steady_clock::now();
    Recorded r;
    Record(f, r);
    if (testing::Test::HasFatalFailure()) return;
    const auto figures = Explore(f, r, {}, 0, budget);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << f.tool << ": " << r.recording.ops.size() << " recorded changes; "
              << Report(figures) << "; " << seconds << " s, random start " << RandomStart() << "\n";
    for (const auto& [model, fig] : figures) {
        EXPECT_GT(fig.checked, 0U) << crash::NameOf(model) << ": no state was checked";
        EXPECT_GT(fig.recoveryChecked, 0U) << crash::NameOf(model) << ": no recovery was stopped";
        std::string examples;
        for (const std::string& e : fig.examples) examples += "\n  " + e;
        EXPECT_EQ(fig.broken, 0U) << crash::NameOf(model) << " model:" << examples;
    }
}

TEST(PowerLoss, CallarchWithArchivesAndBothLogsRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(CallarchFixture());
}

TEST(PowerLoss, CallarchWritingOnlyScanCfgRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(SettingsFixture());
}

TEST(PowerLoss, CallfixRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(CallfixFixture());
}

TEST(PowerLoss, CallfixWithANewTextLongerThanItsCommitCarriesRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(CallfixLongTextFixture());
}

TEST(PowerLoss, LocaldelRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(LocaldelFixture());
}

TEST(PowerLoss, FilejoinRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(FilejoinFixture());
}

// The archives a recorded run closed while its pass went on, in their order, by the
// names the recording gives their inodes (the first files', and those linked).
std::vector<std::string> ArchivesClosed(const Recorded& r, const Fixture& f) {
    std::map<unsigned long, std::string> names;
    for (const auto& [inode, object] : r.recording.objectOfInode) {
        if (static_cast<std::size_t>(object) < r.recording.initial.size()) {
            names[inode] = r.recording.initial[static_cast<std::size_t>(object)];
        }
    }
    std::vector<std::string> closed;
    const std::string text = ReadWholeFile(r.keep.Path("recording")).value_or("");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::istringstream fields(text.substr(at, end - at));
        at = end + 1;
        std::string call;
        unsigned long inode = 0;
        fields >> call >> inode;
        if (call == "write") {
            std::size_t offset = 0;
            std::size_t count = 0;
            fields >> offset >> count;
            at += count;  // the bytes written follow their line
        } else if (call == "link") {
            fields >> names[inode];
        } else if (call == "close" && names.contains(inode) &&
                   !LogOfArchive(f, names[inode]).empty()) {
            closed.push_back(names[inode]);
        }
    }
    return closed;
}

// True when the closes begin as those of a cache of `room` archives that closes the one
// used longest ago, for the archives used in that order: those it closes to make room,
// then the ones still open at the end of the pass, in any order. (Behind them come the
// closes of the syncs before the log is replaced.)
bool LeastRecentlyUsedCloses(const std::vector<std::string>& used,
                             const std::vector<std::string>& closed, std::size_t room) {
    std::vector<std::string> open;  // the one used longest ago first
    std::vector<std::string> made;
    for (const std::string& archive : used) {
        const auto it = std::find(open.begin(), open.end(), archive);
        if (it != open.end()) {
            open.erase(it);
        } else if (open.size() == room) {
            made.push_back(open.front());
            open.erase(open.begin());
        }
        open.push_back(archive);
    }
    if (closed.size() < made.size() + open.size()) return false;
    const auto endOfPass = closed.begin() + static_cast<std::ptrdiff_t>(made.size());
    return std::equal(made.begin(), made.end(), closed.begin()) &&
           std::set<std::string>(open.begin(), open.end()) ==
               std::set<std::string>(endOfPass,
                                     endOfPass + static_cast<std::ptrdiff_t>(open.size()));
}

// With room for a few archives open, the recorded closes are those of a cache that closes
// the archive used longest ago, for the archives in the order the transcript shows them
// used; then every crash state recovers.
TEST(PowerLoss, CallarchClosingTheArchiveUsedLongestAgoRecoversFromEveryCrashState) {
    const Fixture f = CallarchEvictingFixture();
    Recorded r;
    Record(f, r);
    if (HasFatalFailure()) return;
    std::vector<std::string> used;
    const std::string writing = "Запись в файл: ";  // the transcript is UTF-8
    for (std::size_t at = r.shown.find(writing); at != std::string::npos;
         at = r.shown.find(writing, at + 1)) {
        used.push_back(r.shown.substr(at + writing.size(), std::string("Dt012023.tel").size()));
    }
    const std::vector<std::string> closed = ArchivesClosed(r, f);
    std::size_t room = 0;
    for (std::size_t k = 2; k <= 10 && room == 0; ++k) {
        if (LeastRecentlyUsedCloses(used, closed, k)) room = k;
    }
    std::string order;
    for (const std::string& name : closed) order += " " + name;
    EXPECT_GT(room, 0U) << "the archives closed were not the ones used longest ago:" << order;
    std::cout << "callarch: room for " << room << " archives, " << used.size() << " uses, "
              << closed.size() << " closes:" << order << "\n";
    ExpectEveryStateRecovers(f, std::min<std::size_t>(StateBudget(), 100));
}

TEST(PowerLoss, CallarchAppendingToItsArchivesRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(CallarchAppendingFixture());
}

TEST(PowerLoss, CallfixLeavingTheLogAsItWasRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(CallfixLeavingTheLogFixture());
}

TEST(PowerLoss, CallfixWithoutItsSettingsRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(CallfixWithoutSettingsFixture());
}

TEST(PowerLoss, CallfixWithALoggerAtEveryStepOfTheCommitRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(CallfixWithALoggerFixture());
}

TEST(PowerLoss, CallfixFinishingAStoppedRunFirstRecoversFromEveryCrashState) {
    ExpectEveryStateRecovers(CallfixAfterAStoppedRunFixture());
}

// --- Planted faults: one sync of the protocol taken out of the recording ------------------

bool NamedAs(const crash::Recording& r, int object,
             const std::function<bool(const std::string&)>& is) {
    if (object < 0) return false;
    const auto& names = r.names[static_cast<std::size_t>(object)];
    return std::any_of(names.begin(), names.end(), is);
}

// A sync of a file that ever had that name.
SyncChoice SyncOf(const std::string& name) {
    return [name](const crash::Recording& r, std::size_t i) {
        return NamedAs(r, r.ops[i].object, [&](const std::string& n) { return n == name; });
    };
}

// A sync of a journal right behind its record of that type.
// The type of the journal record a write puts down; the journal's first write begins
// with its name.
char RecordTypeOf(const std::string& bytes) {
    const std::size_t name = 4;
    if (bytes.starts_with("CLJ2")) return bytes.size() > name ? bytes[name] : '\0';
    return bytes.empty() ? '\0' : bytes[0];
}

SyncChoice JournalSyncAfter(char record) {
    return [record](const crash::Recording& r, std::size_t i) {
        const int journal = r.ops[i].object;
        if (!NamedAs(r, journal, [](const std::string& n) { return n.ends_with(".jnl"); })) {
            return false;
        }
        for (std::size_t k = i; k-- > 0;) {
            const crash::Op& op = r.ops[k];
            if (op.kind == crash::OpKind::Write && op.object == journal) {
                return RecordTypeOf(op.bytes) == record;
            }
        }
        return false;
    };
}

// The syncs of the directory between the end of a pass (its last write to the temporary
// file) and its commit.
SyncChoice DirectorySyncBeforeCommit(const std::string& temporary) {
    return [temporary](const crash::Recording& r, std::size_t i) {
        if (r.ops[i].kind != crash::OpKind::Sync || r.ops[i].object != crash::kDirectory) {
            return false;
        }
        for (std::size_t k = i + 1; k < r.ops.size(); ++k) {
            const crash::Op& op = r.ops[k];
            if (op.kind != crash::OpKind::Write) continue;
            if (RecordTypeOf(op.bytes) == 'C') return true;
            // A write to the temporary file: the pass goes on.
            if (NamedAs(r, op.object, [&](const std::string& n) { return n == temporary; })) {
                return false;
            }
        }
        return false;
    };
}

// The syncs of the directory that make a name of a change durable: the first after each
// of the operations chosen (a name made, linked or removed).
SyncChoice DirectorySyncAfter(const std::function<bool(const crash::Op&)>& entry) {
    return [entry](const crash::Recording& r, std::size_t i) {
        if (r.ops[i].kind != crash::OpKind::Sync || r.ops[i].object != crash::kDirectory) {
            return false;
        }
        for (std::size_t k = i; k-- > 0;) {
            const crash::Op& op = r.ops[k];
            if (op.kind == crash::OpKind::Sync && op.object == crash::kDirectory) return false;
            if (entry(op)) return true;
        }
        return false;
    };
}

// A journal made, whose name the records on it need.
SyncChoice JournalNameSync() {
    return DirectorySyncAfter([](const crash::Op& op) {
        return op.kind == crash::OpKind::Create && op.name.ends_with(".jnl");
    });
}

// A journal removed, whose records must not come back.
SyncChoice JournalRemovalSync() {
    return DirectorySyncAfter([](const crash::Op& op) {
        return op.kind == crash::OpKind::Unlink && op.name.ends_with(".jnl");
    });
}

// A file made whole under no name, whose name must stay once the run has ended.
SyncChoice NameSyncOf(const std::string& name) {
    return DirectorySyncAfter(
        [name](const crash::Op& op) { return op.kind == crash::OpKind::Link && op.name == name; });
}

// The recovery's sync of the directory for the files that taking a change back removed,
// made before the journal goes: a removal since the last sync, and none of a journal.
SyncChoice TakenBackNamesSync() {
    return [](const crash::Recording& r, std::size_t i) {
        if (r.ops[i].kind != crash::OpKind::Sync || r.ops[i].object != crash::kDirectory) {
            return false;
        }
        bool removed = false;
        for (std::size_t k = i; k-- > 0;) {
            const crash::Op& op = r.ops[k];
            if (op.kind == crash::OpKind::Sync && op.object == crash::kDirectory) break;
            if (op.kind != crash::OpKind::Unlink) continue;
            if (op.name.ends_with(".jnl")) return false;
            removed = true;
        }
        return removed;
    };
}

SyncChoice ArchiveSync() {
    return [](const crash::Recording& r, std::size_t i) {
        return NamedAs(r, r.ops[i].object, [](const std::string& n) {
            return (n.starts_with("Dt") || n.starts_with("QU")) && n.ends_with(".tel");
        });
    };
}

struct PlantedFault {
    const char* name;
    Fixture (*fixture)();
    SyncChoice sync;
    const char* promise;      // that a crash state then breaks
    bool inRecovery = false;  // the sync is the recovery's, not the run's
};

std::ostream& operator<<(std::ostream& out, const PlantedFault& fault) {
    return out << fault.name;
}

class PlantedFaults : public testing::TestWithParam<PlantedFault> {};

// The search for a planted fault ends at the first state that breaks its promise, so it
// may look at more states than a run of the real protocol.
std::size_t PlantedBudget() {
    return std::max<std::size_t>(StateBudget(), 300);
}

// A planted fault in the recovery: the recoveries of the run's crash states that leave
// it work are recorded and stopped in turn, with the chosen syncs taken out of each.
std::map<crash::Model, Figures> ExploreRecoveryFault(const Fixture& f, const Recorded& r,
                                                     const PlantedFault& fault) {
    std::map<crash::Model, Figures> figures;
    std::mt19937 random(RandomStart());
    for (const crash::Model model : kModels) {
        const crash::Plan plan = crash::MakePlan(r.recording, model, {});
        const std::vector<crash::CrashState> states =
            crash::CrashStates(plan, 0, kRandomPerPrefix, random);
        std::size_t distinct = 0;
        std::vector<crash::Disk> withWork;
        for (const std::size_t i : Choose(plan, states, states.size(), random, distinct)) {
            if (InALoggersCall(r, states[i])) continue;
            crash::Disk disk = crash::DiskOf(plan, states[i]);
            if (LeavesWork(disk)) withWork.push_back(std::move(disk));
        }
        ExploreRecoveries(f, r, model, Spread(std::move(withWork), kPlantedRecoveries), fault.sync,
                          fault.promise, PlantedBudget(), random, figures[model]);
    }
    return figures;
}

TEST_P(PlantedFaults, ACrashStateBreaksThePromiseTheSyncKeeps) {
    const PlantedFault& fault = GetParam();
    const Fixture f = fault.fixture();
    Recorded r;
    Record(f, r);
    if (HasFatalFailure()) return;
    std::map<crash::Model, Figures> figures;
    std::string without;
    if (fault.inRecovery) {
        figures = ExploreRecoveryFault(f, r, fault);
        without = " that sync in each recorded recovery";
    } else {
        const std::set<std::size_t> syncs = SyncsChosen(r.recording, fault.sync);
        ASSERT_FALSE(syncs.empty()) << "the run made no such sync";
        for (const std::size_t i : syncs) {
            without +=
                " " + crash::Describe(r.recording.ops[i]) + " (op " + std::to_string(i + 1) + ")";
        }
        // The states before the first sync taken out are those of the real protocol.
        figures = Explore(f, r, syncs, *syncs.begin() + 1, PlantedBudget(), fault.promise);
    }
    bool found = false;
    std::cout << fault.name << ": without" << without << "\n  " << Report(figures) << "\n";
    for (const auto& [model, fig] : figures) {
        found = found || fig.promises.contains(fault.promise);
        if (!fig.examples.empty()) std::cout << "  first: " << fig.examples.front() << "\n";
    }
    EXPECT_TRUE(found) << "no crash state broke: " << fault.promise;
}

const PlantedFault kPlantedFaults[] = {
    {"TemporaryFileSync", CallfixLongTextFixture, SyncOf("DataTmp.tmp"), kLogOldOrNew},
    {"JournalCommitSync", CallarchFixture, JournalSyncAfter('C'), kRecordsOnce},
    {"DirectorySync", CallarchFixture, DirectorySyncBeforeCommit("DataTel.tmp"), kRecordsOnce},
    {"ArchiveSync", CallarchFixture, ArchiveSync(), kRecordsOnce},
    {"LogSyncAfterCopy", CallarchFixture, SyncOf("Data.tel"), kLogOldOrNew},
    {"NewScanCfgSync", CallarchFixture, SyncOf("Scan.cfg"), kSettingsOldOrNew},
    {"ScanCfgJournalSync", SettingsFixture, JournalSyncAfter('R'), kSettingsOldOrNew},
    {"ScanCfgSync", SettingsFixture, SyncOf("Scan.cfg"), kSettingsOldOrNew},
    {"JoinedFileSync", FilejoinFixture, SyncOf("first.tel"), kJoinWhole},
    {"JoinUndoRecordSync", FilejoinFixture, JournalSyncAfter('A'), kJoinWhole},
    {"JoinJournalNameSync", FilejoinFixture, JournalNameSync(), kJoinWhole},
    {"JoinJournalRemovalSync", FilejoinFixture, JournalRemovalSync(), kEndedRunStays},
    // The notes of a pass, on disk before an archive grows or a new one gets its name,
    // and the journal's name with them.
    {"ArchiveAppendNoteSync", CallarchAppendingFixture, JournalSyncAfter('A'), kRecordsOnce},
    {"NewArchiveNoteSync", CallarchFixture, JournalSyncAfter('N'), kRecordsOnce},
    {"PassJournalNameSync", CallarchAppendingFixture, JournalNameSync(), kRecordsOnce},
    // The first pass's journal gone for good before the second pass makes its temporary
    // file under the same name.
    {"PassJournalRemovalSync", CallarchLongTextFixture, JournalRemovalSync(), kRecovers},
    {"ScanCfgJournalNameSync", SettingsFixture, JournalNameSync(), kSettingsOldOrNew},
    // The journal of a stopped run, finished at the start, gone for good before the pass
    // makes its temporary file under the same name.
    {"RecoveredJournalRemovalSync", CallfixAfterAStoppedRunFixture, JournalRemovalSync(),
     kRecovers},
    // The tail that a logger appended during the commit, noted before it is written over
    // the old bytes behind the new text.
    {"TailRecordSync", CallfixWithALoggerFixture, JournalSyncAfter('F'), kCallsKept},
    // A new Scan.cfg's name, which the run's end must not lose.
    {"NewScanCfgNameSync", CallarchFixture, NameSyncOf("Scan.cfg"), kEndedRunStays},
    // The recovery's own: a file put back as it was, the files a pass made removed, a
    // tail noted, a log finished, settings put in place.
    {"TakenBackFileSync", FilejoinFixture, SyncOf("first.tel"), kJoinWhole, true},
    {"TakenBackNamesSync", CallarchFixture, TakenBackNamesSync(), kRecordsOnce, true},
    {"FinishedTailRecordSync", CallfixWithALoggerFixture, JournalSyncAfter('F'), kCallsKept, true},
    {"FinishedLogSync", LocaldelFixture, SyncOf("Data.tel"), kLogOldOrNew, true},
    {"FinishedScanCfgSync", SettingsFixture, SyncOf("Scan.cfg"), kSettingsOldOrNew, true},
};

INSTANTIATE_TEST_SUITE_P(PowerLoss, PlantedFaults, testing::ValuesIn(kPlantedFaults),
                         [](const testing::TestParamInfo<PlantedFault>& param) {
                             return std::string(param.param.name);
                         });

// --- A planted fault in the decision whether the log was cut ---------------------------------

// Every journal of the state as the first format wrote it: its note of a cut is only a
// sample of the old bytes right behind the new end.
void InTheFirstFormat(const Fixture& f, const Recorded& r, crash::Disk& disk) {
    struct stat dir {};
    ASSERT_EQ(stat(r.run.dir.c_str(), &dir), 0);
    for (const auto& [name, object] : disk.names) {
        if (!name.ends_with(".jnl")) continue;
        std::string& bytes = disk.content[static_cast<std::size_t>(object)];
        bytes = journal_forge::InFirstFormat(
            bytes, dir.st_dev, [&f](const std::string& log) { return Get(f.before, log); });
    }
}

// That sample takes the zeroed rest of the cut's block for a cut made: a state where that
// block reached the disk before the new length must break a promise, and be named so. (The
// first format knows no bytes that stay where they stand and no text in a commit: its runs
// wrote the whole text into the temporary file and synced it, as a long text still is.)
TEST(PowerLoss, ACutNotedOnlyByASampleBehindTheNewEndIsFooledByTheZeroedBlock) {
    for (Fixture (*fixture)() : {CallfixLongTextFixture, LocaldelLongTextFixture}) {
        const Fixture f = fixture();
        SCOPED_TRACE(f.tool);
        Recorded r;
        Record(f, r);
        if (HasFatalFailure()) return;
        const auto figures = Explore(f, r, {}, 0, PlantedBudget(), kLogOldOrNew, InTheFirstFormat);
        bool broken = false;
        bool zeroed = false;
        for (const auto& [model, fig] : figures) {
            broken = broken || fig.promises.contains(kLogOldOrNew);
            for (const std::string& e : fig.examples) {
                zeroed = zeroed || e.find("the zeroed rest of the block") != std::string::npos;
            }
            if (!fig.examples.empty()) std::cout << "  first: " << fig.examples.front() << "\n";
        }
        std::cout << f.tool << ", journals of the first format: " << Report(figures) << "\n";
        EXPECT_TRUE(broken) << "no crash state broke: " << kLogOldOrNew;
        EXPECT_TRUE(zeroed) << "no broken state had the cut's zeroed block on disk";
    }
}

}  // namespace
