// callarch, callfix and localdel stopped at many points of a run over a log of a few
// thousand lines: killed (SIGKILL) in place of a system call that changes a file, half way
// through a write or a copy, and after a delay; ended by SIGTERM or SIGHUP after a delay.
// After a kill, what every tool that writes does first (the recovery) must leave each log
// and its archives as they were before the run or as the run leaves them, whole, and
// Scan.cfg its old or its new text; after a signal the tool itself must leave that. A
// rerun then finishes the work: every record exactly once, in its log or its archive.
//
// CRASH_KILL_POINTS sets the number of kill points per tool, CRASH_RANDOM_START the start
// value of the delays and the torn writes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;

int KillPointTarget() {
    const char* v = std::getenv("CRASH_KILL_POINTS");
    return std::max(v != nullptr ? std::atoi(v) : 300, 10);
}

unsigned RandomStart() {
    const char* v = std::getenv("CRASH_RANDOM_START");
    return v != nullptr ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 20240520U;
}

std::string YearDigits(int year) {
    return std::to_string(year % 100 + 100).substr(1);
}

// What a complete run makes of the directory.
struct ArchiveModel {
    std::string log;     // the log whose lines it receives
    std::string before;  // its text before the run; empty when it does not exist
    std::string added;   // the lines the run appends, in log order
};

struct LogModel {
    std::string before;
    std::string after;
    // Every line of the log before the run and the archive it is moved to; an empty
    // name: it stays in the log.
    std::vector<std::pair<std::string, std::string>> destinations;
};

struct Model {
    std::string tool;
    std::map<std::string, LogModel> logs;
    std::map<std::string, ArchiveModel> archives;
    std::string settingsName;
    std::string settingsBefore;
    std::string settingsAfter;
    bool settingsMade = false;  // the settings file is missing before and made by the run
    std::vector<std::string> temps;
};

Files StartingFiles(const Model& m) {
    Files files;
    if (!m.settingsName.empty() && !m.settingsMade) files[m.settingsName] = m.settingsBefore;
    for (const auto& [name, log] : m.logs) files[name] = log.before;
    for (const auto& [name, archive] : m.archives) {
        if (!archive.before.empty()) files[name] = archive.before;
    }
    return files;
}

Files FinalFiles(const Model& m) {
    Files files;
    if (!m.settingsName.empty()) files[m.settingsName] = m.settingsAfter;
    for (const auto& [name, log] : m.logs) files[name] = log.after;
    for (const auto& [name, archive] : m.archives) files[name] = archive.before + archive.added;
    return files;
}

// --- The fixtures --------------------------------------------------------------------

// Both logs of the archiver. Their archived lines switch months every few lines, so
// that many archives are opened, closed and reopened; one long run of a single month
// fills more than the 64 KiB a file receives at once, and one archive exists already.
Model CallarchModel() {
    Model m;
    m.tool = "callarch";
    m.settingsName = "Scan.cfg";
    m.settingsBefore = LogOf({"SavingDayCount=31", "LastUpdate=01/05/24", "ScanPeriod=0"});
    m.settingsAfter = LogOf({"SavingDayCount=31", "LastUpdate=20/05/24", "ScanPeriod=0"});
    m.temps = {"DataTel.tmp"};
    std::mt19937 rng(11);
    int id = 0;
    const auto pick = [&rng](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(rng);
    };
    struct Month {
        int month;
        int year;
    };
    const auto add = [&m](const std::string& logName, const std::string& prefix,
                          const std::string& line, const Month* month) {
        LogModel& log = m.logs[logName];
        log.before += line + "\r\n";
        if (month == nullptr) {
            log.after += line + "\r\n";
            log.destinations.emplace_back(line, "");
            return;
        }
        const std::string archive = prefix + std::to_string(month->month + 100).substr(1) +
                                    std::to_string(month->year) + ".tel";
        m.archives[archive].log = logName;
        m.archives[archive].added += line + "\r\n";
        log.destinations.emplace_back(line, archive);
    };
    // Months switched between: the whole of 2023 and the first quarter of 2024.
    std::vector<Month> months;
    for (int month = 1; month <= 12; ++month) months.push_back({month, 2023});
    for (int month = 1; month <= 3; ++month) months.push_back({month, 2024});
    const auto switching = [&](const std::string& logName, const std::string& prefix, int count,
                               std::size_t monthCount) {
        std::size_t previous = months.size();
        for (int written = 0; written < count;) {
            std::size_t which = previous;
            while (which == previous)
                which = static_cast<std::size_t>(pick(0, static_cast<int>(monthCount) - 1));
            previous = which;
            const Month& month = months[which];
            for (int n = pick(1, 4); n > 0; --n, ++written) {
                add(logName, prefix,
                    CallLine({.date = DateOf(pick(1, 28), month.month, YearDigits(month.year)),
                              .tag = IdTag(++id)}),
                    &month);
            }
            // Kept lines in between leave the archive open.
            for (int n = pick(0, 2); n > 0; --n, ++written) {
                add(logName, prefix,
                    CallLine({.date = DateOf(pick(1, 20), 5, "24"), .tag = IdTag(++id)}), nullptr);
            }
        }
    };
    m.archives["Dt062023.tel"] = {
        "Data.tel",
        LogOf({CallLine({.date = DateOf(2, 6, "23"), .tag = IdTag(900001)}),
               CallLine({.date = DateOf(3, 6, "23"), .tag = IdTag(900002)})}),
        ""};
    switching("Data.tel", "Dt", 900, months.size());
    const Month april{4, 2024};
    for (int n = 0; n < 1400; ++n) {
        add("Data.tel", "Dt", CallLine({.date = DateOf(1 + n % 15, 4, "24"), .tag = IdTag(++id)}),
            &april);
    }
    switching("Data.tel", "Dt", 700, months.size());
    switching("DataQUOR.txt", "QU", 800, 6);
    return m;
}

// callfix with "MovShort.cfg" asking for 30 seconds: years before 2024 become 24, and
// the shorter calls go. Without the file the run makes it, with the minimum 0, and only
// corrects the years.
Model CallfixModel(bool withSettings = true) {
    Model m;
    m.tool = "callfix";
    m.settingsName = "MovShort.cfg";
    m.settingsBefore = m.settingsAfter =
        LogOf({"MinDuration=" + std::string(withSettings ? "30" : "0")});
    m.settingsMade = !withSettings;
    if (m.settingsMade) m.settingsBefore.clear();
    m.temps = {"DataTmp.tmp"};
    const struct {
        const char* year;
        const char* corrected;
    } years[] = {{.year = "19", .corrected = "24"}, {.year = "23", .corrected = "24"},
                 {.year = "24", .corrected = "24"}, {.year = "25", .corrected = "25"},
                 {.year = " 5", .corrected = "24"}, {.year = "ab", .corrected = "24"}};
    const struct {
        const char* duration;
        bool kept;
    } durations[] = {
        {.duration = "00:03:12", .kept = true}, {.duration = "00:00:12", .kept = false},
        {.duration = "00:00:30", .kept = true}, {.duration = "00:00:29", .kept = false},
        {.duration = "01:02:03", .kept = true}, {.duration = "00:00:00", .kept = false}};
    std::mt19937 rng(12);
    LogModel& log = m.logs["Data.tel"];
    for (int id = 1; id <= 3000; ++id) {
        const auto& y = years[rng() % std::size(years)];
        const auto& d = durations[rng() % std::size(durations)];
        log.before += CallLine({.date = DateOf(id % 28 + 1, id % 12 + 1, y.year),
                                .duration = d.duration,
                                .tag = IdTag(id)}) +
                      "\r\n";
        if (d.kept || !withSettings) {
            log.after += CallLine({.date = DateOf(id % 28 + 1, id % 12 + 1, y.corrected),
                                   .duration = d.duration,
                                   .tag = IdTag(id)}) +
                         "\r\n";
        }
    }
    return m;
}

// localdel: only the numbers whose digits begin with 07 or 8, four digits or more, stay.
Model LocaldelModel() {
    Model m;
    m.tool = "localdel";
    m.temps = {"DataTel.tmp"};
    const struct {
        std::string number;
        bool kept;
    } numbers[] = {{.number = "8(495)123-45-67", .kept = true},
                   {.number = "07(3822)44-55-66", .kept = true},
                   {.number = "23-45-67", .kept = false},
                   {.number = "812", .kept = false},
                   {.number = "0700", .kept = true},
                   {.number = "7-495-111-22-33", .kept = false},
                   {.number = "(0)8123", .kept = false},
                   {.number = Cp("доб. 8123"), .kept = true}};
    std::mt19937 rng(13);
    LogModel& log = m.logs["Data.tel"];
    for (int id = 1; id <= 3000; ++id) {
        const auto& n = numbers[rng() % std::size(numbers)];
        const std::string line =
            CallLine({.date = DateOf(id % 28 + 1, 5, "24"), .tag = IdTag(id), .number = n.number});
        log.before += line + "\r\n";
        if (n.kept) log.after += line + "\r\n";
    }
    return m;
}

// --- The checks ----------------------------------------------------------------------

using Problems = std::vector<std::string>;

std::string Brief(const std::string& bytes) {
    return std::to_string(bytes.size()) + " bytes";
}

// Each log, with its archives, is as it was before the run or as the run leaves it: a
// pass is one change. Scan.cfg is its old or its new text; nothing else is left (no
// temporary file, no journal). Gives for each log whether its pass is done.
std::map<std::string, bool> CheckOldOrNew(const Model& m, const Files& now, Problems& problems) {
    std::map<std::string, bool> done;
    std::set<std::string> known{m.settingsName};
    for (const auto& entry : m.logs) known.insert(entry.first);
    for (const auto& entry : m.archives) known.insert(entry.first);
    for (const auto& [name, bytes] : now) {
        if (!known.contains(name)) problems.push_back("a file is left that no run keeps: " + name);
    }
    for (const auto& [name, log] : m.logs) {
        const std::string text = Get(now, name);
        if (!now.contains(name)) {
            problems.push_back(name + " is missing");
            continue;
        }
        if (text != log.before && text != log.after) {
            problems.push_back(name + " is neither its old text nor its new one (" + Brief(text) +
                               ", old " + Brief(log.before) + ", new " + Brief(log.after) + ")");
            continue;
        }
        done[name] = text == log.after && text != log.before;
    }
    for (const auto& [name, archive] : m.archives) {
        const bool passed = done.contains(archive.log) && done.at(archive.log);
        const std::string expected = passed ? archive.before + archive.added : archive.before;
        const bool exists = now.contains(name);
        if (!passed && archive.before.empty() && exists) {
            problems.push_back(name + " was made by a pass that did not complete (" +
                               Brief(now.at(name)) + ")");
        } else if (Get(now, name) != expected) {
            problems.push_back(name + " holds " + Brief(Get(now, name)) + ", not " +
                               (passed ? "its old text and the pass's lines, " : "its old text, ") +
                               Brief(expected));
        }
    }
    if (!m.settingsName.empty()) {
        const std::string text = Get(now, m.settingsName);
        if (!now.contains(m.settingsName) && !m.settingsMade) {
            problems.push_back(m.settingsName + " is missing");
        } else if (m.settingsMade && now.contains(m.settingsName) && text != m.settingsAfter) {
            problems.push_back(m.settingsName + " is made, but not whole: [" + Utf8Of(text) + "]");
        } else if (!m.settingsMade && text != m.settingsBefore && text != m.settingsAfter) {
            problems.push_back(m.settingsName + " is neither its old text nor its new one: [" +
                               Utf8Of(text) + "]");
        }
    }
    return done;
}

// After a rerun without a stop: the work is done, every record exactly once in its log
// or its archive, and nothing else is left.
void CheckRerun(const Model& m, const RunResult& r, const Files& now, Problems& problems) {
    if (r.exitCode != 0) {
        problems.push_back("the rerun ended with " + std::to_string(r.exitCode) + ": " + r.out);
        return;
    }
    const Files expected = FinalFiles(m);
    for (const auto& [name, bytes] : expected) {
        if (Get(now, name) != bytes) {
            problems.push_back("after the rerun " + name + " holds " + Brief(Get(now, name)) +
                               ", not " + Brief(bytes));
        }
    }
    for (const auto& entry : now) {
        if (!expected.contains(entry.first)) {
            problems.push_back("the rerun left a file that no run keeps: " + entry.first);
        }
    }
}

// --- The kill points -----------------------------------------------------------------

struct KillPoint {
    std::string what;
    std::vector<std::string> env;
    bool delay = false;  // the run may end before the stop comes
    int signal = SIGKILL;
};

// The kernel copies a write page by page and a kill that comes meanwhile cuts it at a
// page boundary of the file.
constexpr long kPage = 4096;

bool Changes(const TracedCall& c) {
    return c.call == "fsync" || c.call == "rename" || c.call == "unlink" || c.call == "link" ||
           c.call == "copy" || c.call == "fallocate" || c.call == "ftruncate";
}

// The kill points of a traced run: the calls that make the work durable or put it in
// place (fsync, copy, ftruncate, rename, link, unlink) and their neighbours, the call
// after each write that leaves a file of the directory part-written, calls spread evenly
// over the run, and writes and copies cut at a page boundary.
std::vector<KillPoint> PlanKillPoints(const Model& m, const Trace& trace, int target) {
    const long total = static_cast<long>(trace.calls.size());
    std::set<std::string> ours{m.settingsName};
    for (const auto& entry : m.logs) ours.insert(entry.first);
    for (const auto& entry : m.archives) ours.insert(entry.first);
    ours.insert(m.temps.begin(), m.temps.end());
    std::set<long> atCall;
    std::map<std::string, long> writtenAndOpen;
    for (const TracedCall& c : trace.calls) {
        if (Changes(c)) {
            for (long n = std::max(c.number - 1, 1L); n <= std::min(c.number + 1, total); ++n) {
                atCall.insert(n);
            }
        }
        if (!ours.contains(c.name)) continue;
        if (c.call == "close") writtenAndOpen.erase(c.name);
        if (c.call != "write") continue;
        if (writtenAndOpen.contains(c.name)) atCall.insert(writtenAndOpen[c.name] + 1);
        writtenAndOpen[c.name] = c.number;
    }
    const long even = std::min(
        total, std::max<long>(target * 7 / 10 - static_cast<long>(atCall.size()), target / 4));
    for (long i = 0; i < even; ++i) atCall.insert(1 + i * (total - 1) / std::max(even - 1, 1L));
    std::vector<KillPoint> points;
    for (const long n : atCall) {
        const TracedCall& c = trace.calls[static_cast<std::size_t>(n - 1)];
        points.push_back({"before " + Describe(c), {"FAULT_KILL_AT=" + std::to_string(n)}});
    }
    // Every page boundary inside a write or a copy, and an even share of them.
    std::vector<std::pair<const TracedCall*, long>> cuts;
    for (const TracedCall& c : trace.calls) {
        if ((c.call != "write" && c.call != "copy") || !c.regular) continue;
        for (long part = kPage - c.offset % kPage; part < static_cast<long>(c.bytes);
             part += kPage) {
            cuts.emplace_back(&c, part);
        }
    }
    const std::size_t torn = std::min(cuts.size(), static_cast<std::size_t>(target / 5));
    for (std::size_t i = 0; i < torn; ++i) {
        const auto& [c, part] = cuts[i * cuts.size() / torn];
        points.push_back(
            {"after " + std::to_string(part) + " bytes of " + Describe(*c),
             {"FAULT_KILL_AT=" + std::to_string(c->number), "FAULT_TEAR=" + std::to_string(part)}});
    }
    return points;
}

KillPoint DelayPoint(long microseconds, int signal) {
    return {std::string(signal == SIGKILL ? "SIGKILL" : strsignal(signal)) + " after " +
                std::to_string(microseconds) + " us",
            {"FAULT_KILL_AFTER_US=" + std::to_string(microseconds),
             "FAULT_SIGNAL=" + std::to_string(signal)},
            true,
            signal};
}

RunOptions Options(const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.date = kToday;
    options.env = env;
    options.preload = ProgramPath("libsyscall_faults.so");
    return options;
}

struct Figures {
    long calls = 0;
    int atCall = 0;
    int inWrite = 0;
    int atDelay = 0;
    int bySignal = 0;
    int delaysTooLate = 0;
    std::size_t damaged = 0;
};

// The clock preload keeps shared memory named after the process and removes it at the
// end; a killed run leaves it behind.
void ForgetClockOf(int pid) {
    std::error_code ec;
    fs::remove("/dev/shm/faketime_shm_" + std::to_string(pid), ec);
    fs::remove("/dev/shm/sem.faketime_sem_" + std::to_string(pid), ec);
}

// One stop: the run stopped there; after a kill, the recovery; the state checked; then a
// rerun and its state.
void StopAndRerun(const Model& m, const KillPoint& point, Figures& figures,
                  std::vector<std::string>& failures) {
    Scratch scratch;
    WriteFiles(scratch, StartingFiles(m));
    Running running = StartTool(m.tool, scratch, Options(point.env));
    const RunResult stopped = FinishTool(running);
    ForgetClockOf(running.pid);
    if (stopped.exitCode != 128 + point.signal) {
        if (point.delay && stopped.exitCode == 0) {
            ++figures.delaysTooLate;
        } else {
            failures.push_back(point.what + ": the run was not stopped but ended with " +
                               std::to_string(stopped.exitCode) + ": " + stopped.out + stopped.err);
        }
        return;
    }
    if (point.signal != SIGKILL) {
        ++figures.bySignal;
    } else if (point.delay) {
        ++figures.atDelay;
    } else if (point.what.find(" bytes of ") != std::string::npos) {
        ++figures.inWrite;
    } else {
        ++figures.atCall;
    }
    Problems problems;
    if (point.signal == SIGKILL) {
        // A signal is the tool's own to answer; a kill leaves the rest to the next start.
        const RunResult recovered = RunTool("recover_probe", scratch, {});
        if (recovered.exitCode != 0) {
            problems.push_back("the recovery ended with " + std::to_string(recovered.exitCode));
        }
    }
    CheckOldOrNew(m, Contents(scratch), problems);
    RunOptions rerunOptions;
    rerunOptions.date = kToday;
    const RunResult rerun = RunTool(m.tool, scratch, rerunOptions);
    CheckRerun(m, rerun, Contents(scratch), problems);
    if (!problems.empty()) ++figures.damaged;
    for (const std::string& p : problems) failures.push_back(point.what + ": " + p);
}

void RunKillPoints(const Model& m) {
    const auto started = std::chrono::steady_clock::now();
    const int target = KillPointTarget();
    std::mt19937 rng(RandomStart());
    // A run without a stop, traced: it must give the model's files, and it names the
    // calls to kill at.
    Scratch traceDir;
    const std::string tracePath = traceDir.Path("trace");
    {
        Scratch scratch;
        WriteFiles(scratch, StartingFiles(m));
        const RunResult r = RunTool(m.tool, scratch, Options({"FAULT_TRACE=" + tracePath}));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        ASSERT_TRUE(Contents(scratch) == FinalFiles(m)) << "a run without a kill gives other files";
    }
    const Trace trace = ReadTrace(tracePath);
    ASSERT_FALSE(trace.calls.empty()) << "the preload traced no call";
    ASSERT_GT(trace.microseconds, 0);

    Figures figures;
    figures.calls = static_cast<long>(trace.calls.size());
    std::vector<std::string> failures;
    for (const KillPoint& point : PlanKillPoints(m, trace, target)) {
        StopAndRerun(m, point, figures, failures);
    }
    // Delays fill up the kill points, spread evenly over the time of a run; SIGTERM and
    // SIGHUP come after delays spread the same way. A delay that comes after the end
    // stops nothing and counts for nothing, and the runs are taken to be no longer than
    // that from then on.
    const int planned = figures.atCall + figures.inWrite;
    const int kills = std::max(target - planned, target / 10);
    const int signals = std::max(target / 10, 10);
    long span = trace.microseconds;
    const auto spread = [&](int signal, int count) {
        int done = 0;
        for (int attempt = 0; done < count && attempt < 4 * count; ++attempt) {
            const double slot =
                (attempt % count + std::uniform_real_distribution<double>(0, 1)(rng)) / count;
            const long delay = static_cast<long>(slot * static_cast<double>(span));
            const int tooLate = figures.delaysTooLate;
            const int stops = figures.atDelay + figures.bySignal;
            StopAndRerun(m, DelayPoint(delay, signal), figures, failures);
            if (figures.atDelay + figures.bySignal > stops) ++done;
            if (figures.delaysTooLate > tooLate) span = std::max(delay, 1L);
        }
    };
    spread(SIGKILL, kills);
    spread(SIGTERM, signals);
    spread(SIGHUP, signals);

    const int total = figures.atCall + figures.inWrite + figures.atDelay;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << m.tool << ": " << total << " kill points (" << figures.atCall
              << " before a call of " << figures.calls << ", " << figures.inWrite
              << " in a write or copy, " << figures.atDelay << " after a delay), "
              << figures.bySignal << " SIGTERM/SIGHUP, " << figures.delaysTooLate
              << " delays after the end, " << figures.damaged << " damaged, " << seconds
              << " s, random start " << RandomStart() << "\n";
    EXPECT_GE(total, target) << "too few runs were killed to prove anything";
    EXPECT_GE(figures.bySignal, 2 * signals) << "too few runs were ended by a signal";
    std::string first;
    for (std::size_t i = 0; i < std::min<std::size_t>(failures.size(), 8); ++i) {
        first += "\n  " + failures[i];
    }
    EXPECT_TRUE(failures.empty()) << figures.damaged << " of " << total + figures.bySignal
                                  << " stops left a damaged state:" << first;
}

TEST(CrashConsistency, CallarchStoppedAnywhereArchivesEachRecordOnce) {
    RunKillPoints(CallarchModel());
}

TEST(CrashConsistency, CallfixStoppedAnywhereLeavesTheOldOrTheNewLog) {
    RunKillPoints(CallfixModel());
}

TEST(CrashConsistency, LocaldelStoppedAnywhereLeavesTheOldOrTheNewLog) {
    RunKillPoints(LocaldelModel());
}

TEST(CrashConsistency, CallfixWithoutItsSettingsStoppedAnywhereMakesThemWholeOrNot) {
    RunKillPoints(CallfixModel(false));
}

// filejoin appends a second file to a first one in a subdirectory, killed before every
// call it counts in turn and half way through its writes: its journal stands in the
// current directory, where the next start of a tool looks, so the first file is its old
// text or the whole join, the second file as it was, and no journal is left anywhere.
TEST(CrashConsistency, FilejoinWithItsFirstFileInASubdirectoryJoinsAllOrNothing) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    for (int id = 1; id <= 60; ++id)
        first.push_back(CallLine({.date = DateOf(id % 28 + 1, 4, "24"), .tag = IdTag(id)}));
    for (int id = 61; id <= 3000; ++id)
        second.push_back(CallLine({.date = DateOf(id % 28 + 1, 5, "24"), .tag = IdTag(id)}));
    const Files before = {
        {"sub", "<dir>"}, {"sub/first.tel", LogOf(first) + "\x1A"}, {"second.tel", LogOf(second)}};
    const std::string joined = LogOf(first) + LogOf(second);
    RunOptions options = Options();
    options.input = "sub/first.tel\nsecond.tel\n";
    Scratch traces;
    {
        Scratch scratch;
        WriteFiles(scratch, before);
        options.env = {"FAULT_TRACE=" + traces.Path("trace")};
        ASSERT_EQ(RunTool("filejoin", scratch, options).exitCode, 0);
        ASSERT_EQ(scratch.Read("sub/first.tel"), joined);
    }
    const Trace trace = ReadTrace(traces.Path("trace"));
    std::vector<std::vector<std::string>> points;
    for (const TracedCall& c : trace.calls) {
        points.push_back({"FAULT_KILL_AT=" + std::to_string(c.number)});
        if (c.call != "write" || !c.regular) continue;
        for (long part = kPage - c.offset % kPage; part < static_cast<long>(c.bytes);
             part += 4 * kPage) {
            points.push_back({"FAULT_KILL_AT=" + std::to_string(c.number),
                              "FAULT_TEAR=" + std::to_string(part)});
        }
    }
    std::vector<std::string> failures;
    int killed = 0;
    for (const std::vector<std::string>& point : points) {
        Scratch scratch;
        WriteFiles(scratch, before);
        options.env = point;
        const RunResult r = RunTool("filejoin", scratch, options);
        if (r.exitCode != 128 + SIGKILL) continue;  // a call of the console, past the end
        ++killed;
        const RunResult recovered = RunTool("recover_probe", scratch, {});
        Files now = Snapshot(scratch);
        const std::string text = now["sub/first.tel"];
        std::string where = point.front() + (point.size() > 1 ? " " + point.back() : "");
        if (recovered.exitCode != 0) failures.push_back(where + ": the recovery failed");
        if (text != Get(before, "sub/first.tel") && text != joined) {
            failures.push_back(where + ": the first file holds " + Brief(text));
        }
        now.erase("sub/first.tel");
        Files rest = before;
        rest.erase("sub/first.tel");
        if (now != rest)
            failures.push_back(where + ": a journal or another file is left, or changed");
    }
    std::cout << "filejoin: " << killed << " kills of " << points.size() << " points, "
              << failures.size() << " problems\n";
    EXPECT_GE(killed, static_cast<int>(trace.calls.size()) / 2);
    std::string shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(failures.size(), 6); ++i) {
        shown += "\n  " + failures[i];
    }
    EXPECT_TRUE(failures.empty()) << shown;
}

// --- A logger at the kill ------------------------------------------------------------------

// The logger's calls, kept by every tool: today's, long enough, long-distance; each one
// ends with its number.
const std::string kLoggerCall =
    CallLine({.date = DateOf(20, 5, "24"), .tag = IdTag(999999)}) + " W%d";

std::string LoggerCall(long n) {
    std::string line = kLoggerCall;
    return line.replace(line.find("%d"), 2, std::to_string(n)) + "\r\n";
}

// The log without the logger's calls 0 to count-1, which must stand behind its text once
// each and in their order (mayMiss alone may be missing: the call written between the
// tool's last look at the length and its cut); the text, or nothing when they do not.
std::optional<std::string> WithoutTheCalls(const std::string& log, long count, long mayMiss) {
    std::string with;
    std::string without;
    for (long n = 0; n < count; ++n) {
        with += LoggerCall(n);
        if (n != mayMiss) without += LoggerCall(n);
    }
    if (log.ends_with(with)) return log.substr(0, log.size() - with.size());
    if (mayMiss >= 0 && log.ends_with(without)) return log.substr(0, log.size() - without.size());
    return std::nullopt;
}

// A logger that takes no lock appends a call before every call of the commit of the
// pass over Data.tel, and the tool is killed at one of them in turn: the recovery leaves
// the log, with its archives, old or new, and behind it every call appended, once and in
// order; a rerun then finishes the work and keeps them.
void RunKillsWithALogger(const Model& m) {
    const std::string temp = m.temps.front();
    const std::string journal = temp.substr(0, temp.rfind('.')) + ".jnl";
    Scratch traces;
    Trace trace;
    {
        Scratch scratch;
        WriteFiles(scratch, StartingFiles(m));
        ASSERT_EQ(
            RunTool(m.tool, scratch, Options({"FAULT_TRACE=" + traces.Path("trace")})).exitCode, 0);
        trace = ReadTrace(traces.Path("trace"));
    }
    const long first = PassEnd(trace, temp);
    const long last = FirstCall(trace, "unlink", journal, first);
    ASSERT_GT(first, 0);
    ASSERT_GT(last, first);
    std::vector<std::string> failures;
    int kills = 0;
    for (long kill = first; kill <= last + 1; ++kill, ++kills) {
        const std::string what = "a call before each call from " +
                                 Describe(trace.calls[static_cast<std::size_t>(first - 1)]) +
                                 ", killed before " +
                                 Describe(trace.calls[static_cast<std::size_t>(kill - 1)]);
        std::string at;
        for (long n = first; n <= kill; ++n) at += (at.empty() ? "" : ",") + std::to_string(n);
        Scratch scratch;
        WriteFiles(scratch, StartingFiles(m));
        const RunResult killed = RunTool(
            m.tool, scratch,
            Options({"FAULT_APPEND_AT=" + at, "FAULT_APPEND_TO=Data.tel",
                     "FAULT_APPEND_LINE=" + kLoggerCall, "FAULT_KILL_AT=" + std::to_string(kill),
                     "FAULT_TRACE=" + traces.Path("killed")}));
        if (killed.exitCode != 128 + SIGKILL) {
            failures.push_back(what + ": not killed, " + std::to_string(killed.exitCode));
            continue;
        }
        // The cut of this run, when it came before the kill.
        long cut = -1;
        for (const TracedCall& c : ReadTrace(traces.Path("killed")).calls) {
            if (c.call == "ftruncate" && c.name == "Data.tel") cut = c.number - first;
        }
        Problems problems;
        if (RunTool("recover_probe", scratch, {}).exitCode != 0) {
            problems.push_back("the recovery failed");
        }
        Files now = Contents(scratch);
        const auto text = WithoutTheCalls(Get(now, "Data.tel"), kill - first + 1, cut);
        if (!text) {
            problems.push_back("the logger's calls are not behind the log once each");
        } else {
            now["Data.tel"] = *text;
            CheckOldOrNew(m, now, problems);
        }
        RunOptions rerunOptions;
        rerunOptions.date = kToday;
        const RunResult rerun = RunTool(m.tool, scratch, rerunOptions);
        Model withCalls = m;
        const auto kept =
            WithoutTheCalls(Get(Contents(scratch), "Data.tel"), kill - first + 1, cut);
        if (kept) {
            withCalls.logs["Data.tel"].after +=
                Get(Contents(scratch), "Data.tel").substr(kept->size());
        }
        CheckRerun(withCalls, rerun, Contents(scratch), problems);
        for (const std::string& p : problems)
            failures.push_back(std::string(what).append(": ").append(p));
    }
    std::cout << m.tool << ": " << kills << " kills with a logger's call before every call of the "
              << "commit, " << failures.size() << " problems\n";
    std::string shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(failures.size(), 6); ++i) {
        shown += "\n  " + failures[i];
    }
    EXPECT_TRUE(failures.empty()) << shown;
}

TEST(CrashConsistency, ALoggersCallsAtEveryStepOfTheCommitOutliveAKillThere) {
    for (const Model& m : {CallarchModel(), CallfixModel(), LocaldelModel()}) {
        SCOPED_TRACE(m.tool);
        RunKillsWithALogger(m);
    }
}

}  // namespace
