// callarch, callfix and localdel killed with SIGKILL at many points of a run over a log
// of a few thousand lines: in place of a system call that changes a file, half way
// through a write, and after a delay. After each kill every log is its old text or its
// new one, whole, and every call record is in its log or in its archive; a rerun then
// finishes the work.
//
// CRASH_KILL_POINTS sets the number of kill points per tool (at least 200), CRASH_SEED
// the seed of the delays and the torn writes.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

constexpr const char* kToday = "2024-05-20";
constexpr int kKilled = 128 + SIGKILL;

int KillPointTarget() {
    const char* v = std::getenv("CRASH_KILL_POINTS");
    return std::max(v != nullptr ? std::atoi(v) : 240, 200);
}

unsigned Seed() {
    const char* v = std::getenv("CRASH_SEED");
    return v != nullptr ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 20240520U;
}

// A call record line: the date (DD/MM/ and the year digits), the time and trunk, the
// duration, an id that makes every line of a fixture unique, the number from column 41.
std::string Record(int day, int month, const std::string& year, int id,
                   const std::string& duration = "00:03:12",
                   const std::string& number = "8(495)123-45-67") {
    char head[64];
    std::snprintf(head, sizeof head, "%02d/%02d/%s 09:15  01%s: id %06d   ", day, month,
                  year.c_str(), duration.c_str(), id);
    return head + number;
}

std::string YearDigits(int year) {
    return std::to_string(year % 100 + 100).substr(1);
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

// The lines of a file, and apart the bytes behind its last line end: a line torn by
// the kill.
struct SplitText {
    std::vector<std::string> lines;
    std::string tail;
};

SplitText Split(const std::string& bytes) {
    SplitText s;
    std::size_t from = 0;
    for (std::size_t end; (end = bytes.find("\r\n", from)) != std::string::npos; from = end + 2) {
        s.lines.push_back(bytes.substr(from, end - from));
    }
    s.tail = bytes.substr(from);
    return s;
}

bool EndsAtLineEnd(const std::string& bytes) {
    return bytes.empty() || bytes.ends_with("\r\n");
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
    std::vector<std::string> temps;
};

Files StartingFiles(const Model& m) {
    Files files;
    if (!m.settingsName.empty()) files[m.settingsName] = m.settingsBefore;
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

void WriteFiles(const Scratch& scratch, const Files& files) {
    for (const auto& [name, bytes] : files) scratch.Write(name, bytes);
}

Files Contents(const Scratch& scratch) {
    Files files;
    for (const std::string& name : scratch.Files()) files[name] = scratch.Read(name);
    return files;
}

std::string Get(const Files& files, const std::string& name) {
    const auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
}

// --- The fixtures --------------------------------------------------------------------

// Both logs of the archiver. Their archived lines switch months every few lines, so
// that many archives are opened, closed and reopened; one long run of a single month
// fills more than the 64 KiB a file receives at once, and one archive exists already.
Model CallarchModel() {
    Model m;
    m.tool = "callarch";
    m.settingsName = "Scan.cfg";
    m.settingsBefore = Lines({"SavingDayCount=31", "LastUpdate=01/05/24", "ScanPeriod=0"});
    m.settingsAfter = Lines({"SavingDayCount=31", "LastUpdate=20/05/24", "ScanPeriod=0"});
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
                add(logName, prefix, Record(pick(1, 28), month.month, YearDigits(month.year), ++id),
                    &month);
            }
            // Kept lines in between leave the archive open.
            for (int n = pick(0, 2); n > 0; --n, ++written) {
                add(logName, prefix, Record(pick(1, 20), 5, "24", ++id), nullptr);
            }
        }
    };
    m.archives["Dt062023.tel"] = {
        "Data.tel", Lines({Record(2, 6, "23", 900001), Record(3, 6, "23", 900002)}), ""};
    switching("Data.tel", "Dt", 900, months.size());
    const Month april{4, 2024};
    for (int n = 0; n < 1400; ++n) add("Data.tel", "Dt", Record(1 + n % 15, 4, "24", ++id), &april);
    switching("Data.tel", "Dt", 700, months.size());
    switching("DataQUOR.txt", "QU", 800, 6);
    return m;
}

// callfix with "MovShort.cfg" asking for 30 seconds: years before 2024 become 24, and
// the shorter calls go.
Model CallfixModel() {
    Model m;
    m.tool = "callfix";
    m.settingsName = "MovShort.cfg";
    m.settingsBefore = m.settingsAfter = Lines({"MinDuration=30"});
    m.temps = {"DataTmp.tmp"};
    const struct {
        const char* year;
        const char* corrected;
    } years[] = {{"19", "24"}, {"23", "24"}, {"24", "24"},
                 {"25", "25"}, {" 5", "24"}, {"ab", "24"}};
    const struct {
        const char* duration;
        bool kept;
    } durations[] = {{"00:03:12", true},  {"00:00:12", false}, {"00:00:30", true},
                     {"00:00:29", false}, {"01:02:03", true},  {"00:00:00", false}};
    std::mt19937 rng(12);
    LogModel& log = m.logs["Data.tel"];
    for (int id = 1; id <= 3000; ++id) {
        const auto& y = years[rng() % std::size(years)];
        const auto& d = durations[rng() % std::size(durations)];
        log.before += Record(id % 28 + 1, id % 12 + 1, y.year, id, d.duration) + "\r\n";
        if (d.kept)
            log.after += Record(id % 28 + 1, id % 12 + 1, y.corrected, id, d.duration) + "\r\n";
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
    } numbers[] = {{"8(495)123-45-67", true},
                   {"07(3822)44-55-66", true},
                   {"23-45-67", false},
                   {"812", false},
                   {"0700", true},
                   {"7-495-111-22-33", false},
                   {"(0)8123", false},
                   {Cp("доб. 8123"), true}};
    std::mt19937 rng(13);
    LogModel& log = m.logs["Data.tel"];
    for (int id = 1; id <= 3000; ++id) {
        const auto& n = numbers[rng() % std::size(numbers)];
        const std::string line = Record(id % 28 + 1, 5, "24", id, "00:03:12", n.number);
        log.before += line + "\r\n";
        if (n.kept) log.after += line + "\r\n";
    }
    return m;
}

// --- The checks ----------------------------------------------------------------------

using Problems = std::vector<std::string>;

// The lines an archive may hold: its old lines and those of its log that belong to it.
std::unordered_set<std::string> OriginalLines(const ArchiveModel& archive) {
    std::unordered_set<std::string> lines;
    for (const std::string& l : Split(archive.before).lines) lines.insert(l);
    for (const std::string& l : Split(archive.added).lines) lines.insert(l);
    return lines;
}

// Every complete line of an archive is one of its original lines, or the cut start of
// one that a kill left at its end, which the rerun ends on a line of its own (the whole
// record follows); with torn allowed, the bytes behind the last line end may be the
// start of one.
void CheckArchiveLines(const std::string& name, const ArchiveModel& archive,
                       const std::string& text, bool tornAllowed, Problems& problems,
                       const std::string& cutAtKill = "") {
    const std::unordered_set<std::string> originals = OriginalLines(archive);
    const SplitText split = Split(text);
    for (const std::string& line : split.lines) {
        if (originals.contains(line)) continue;
        if (!cutAtKill.empty() && line == cutAtKill) continue;
        const bool cut = std::any_of(originals.begin(), originals.end(),
                                     [&](const std::string& l) { return l.starts_with(line); });
        problems.push_back(name + " holds a line that is no record of it" +
                           (cut ? " but the start of one, cut by the kill" : "") + ": [" +
                           Utf8Of(line) + "]");
        return;
    }
    if (split.tail.empty()) return;
    if (!tornAllowed) {
        problems.push_back(name + " ends in the middle of a line: [" + Utf8Of(split.tail) + "]");
        return;
    }
    const bool startsARecord =
        std::any_of(originals.begin(), originals.end(),
                    [&](const std::string& l) { return l.starts_with(split.tail); });
    if (!startsARecord) {
        problems.push_back(name + " ends in bytes that begin no record of it: [" +
                           Utf8Of(split.tail) + "]");
    }
}

// Every record of a log is in the log or in the archive it belongs to.
void CheckNoRecordLost(const Model& m, const Files& now, Problems& problems) {
    for (const auto& [logName, log] : m.logs) {
        const std::vector<std::string> inLog = Split(Get(now, logName)).lines;
        const std::unordered_set<std::string> logLines(inLog.begin(), inLog.end());
        std::map<std::string, std::unordered_set<std::string>> archived;
        for (const auto& [line, archive] : log.destinations) {
            if (logLines.contains(line)) continue;
            if (!archived.contains(archive)) {
                const std::vector<std::string> lines = Split(Get(now, archive)).lines;
                archived[archive].insert(lines.begin(), lines.end());
            }
            if (archive.empty() || !archived[archive].contains(line)) {
                problems.push_back("a record of " + logName + " is lost: [" + Utf8Of(line) + "]" +
                                   (archive.empty() ? "" : " is neither there nor in " + archive));
                return;
            }
        }
    }
}

// Right after a kill. Gives for each log whether it was replaced already.
std::map<std::string, bool> CheckKilled(const Model& m, const Files& now, Problems& problems) {
    std::map<std::string, bool> replaced;
    for (const auto& [name, bytes] : now) {
        const bool known = m.logs.contains(name) || m.archives.contains(name) ||
                           name == m.settingsName ||
                           std::find(m.temps.begin(), m.temps.end(), name) != m.temps.end();
        if (!known) problems.push_back("a file that no run makes: " + name);
    }
    for (const auto& [name, log] : m.logs) {
        replaced[name] = false;
        if (!now.contains(name)) {
            problems.push_back(name + " is missing");
        } else if (now.at(name) == log.after) {
            replaced[name] = true;
        } else if (now.at(name) != log.before) {
            problems.push_back(name + " is neither its old text nor its new one (" +
                               std::to_string(now.at(name).size()) + " bytes, old " +
                               std::to_string(log.before.size()) + ", new " +
                               std::to_string(log.after.size()) + ")");
        }
    }
    for (const auto& [name, archive] : m.archives) {
        const std::string text = Get(now, name);
        const std::string full = archive.before + archive.added;
        if (!text.starts_with(archive.before)) {
            problems.push_back(name + " lost its old text");
        } else if (replaced[archive.log] && text != full) {
            problems.push_back(archive.log + " was replaced while " + name + " lacked " +
                               std::to_string(full.size() - text.size()) + " bytes");
        } else if (!full.starts_with(text)) {
            problems.push_back(name + " holds more than the run writes there");
        }
        CheckArchiveLines(name, archive, text, true, problems);
    }
    CheckNoRecordLost(m, now, problems);
    if (now.contains(m.settingsName)) {
        const std::string& text = now.at(m.settingsName);
        if (text != m.settingsBefore && !m.settingsAfter.starts_with(text)) {
            problems.push_back(m.settingsName +
                               " is neither its old text nor a part of its new one");
        }
    } else if (!m.settingsBefore.empty()) {
        problems.push_back(m.settingsName + " is missing");
    }
    for (const std::string& temp : m.temps) {
        if (!now.contains(temp)) continue;
        const bool partOfANewLog = std::any_of(m.logs.begin(), m.logs.end(), [&](const auto& log) {
            return log.second.after.starts_with(now.at(temp));
        });
        if (!partOfANewLog) problems.push_back(temp + " holds what no new log begins with");
    }
    return replaced;
}

// After a rerun without a kill: the work is done, and nothing is lost or made up. An
// archive of a log that was not replaced yet receives its lines again.
void CheckRerun(const Model& m, const Files& atKill, const std::map<std::string, bool>& replaced,
                const RunResult& r, const Files& now, Problems& problems) {
    if (r.exitCode != 0) {
        problems.push_back("the rerun ended with " + std::to_string(r.exitCode) + ": " + r.out);
        return;
    }
    std::set<std::string> names;
    for (const auto& entry : FinalFiles(m)) names.insert(entry.first);
    std::set<std::string> found;
    for (const auto& entry : now) found.insert(entry.first);
    if (found != names) {
        std::string list;
        for (const std::string& n : found) list += " " + n;
        problems.push_back("the rerun left the files" + list);
    }
    for (const auto& [name, log] : m.logs) {
        if (Get(now, name) != log.after)
            problems.push_back("after the rerun " + name + " is not its new text");
    }
    for (const auto& [name, archive] : m.archives) {
        const std::string text = Get(now, name);
        const std::string before = Get(atKill, name);
        if (replaced.at(archive.log)) {
            if (text != archive.before + archive.added) {
                problems.push_back("the rerun changed " + name + " of a replaced log");
            }
        } else if (EndsAtLineEnd(before) && text != before + archive.added) {
            problems.push_back("after the rerun " + name +
                               " is not its text at the kill and its lines");
        } else if (!EndsAtLineEnd(before) &&
                   text != before + (before.ends_with('\r') ? "\n" : "\r\n") + archive.added) {
            problems.push_back("after the rerun " + name +
                               " is not its cut text at the kill, ended, and its lines");
        }
        std::string cut = EndsAtLineEnd(before) ? "" : Split(before).tail;
        if (cut.ends_with('\r')) cut.pop_back();
        CheckArchiveLines(name, archive, text, false, problems, cut);
    }
    CheckNoRecordLost(m, now, problems);
    if (Get(now, m.settingsName) != m.settingsAfter) {
        problems.push_back("after the rerun " + m.settingsName + " is not its new text");
    }
}

// --- The kill points -----------------------------------------------------------------

struct TracedCall {
    long number = 0;
    std::string call;
    std::size_t bytes = 0;
    bool regular = false;
    long offset = 0;
    std::string name;
};

struct Trace {
    std::vector<TracedCall> calls;
    long microseconds = 0;
};

Trace ReadTrace(const std::string& path) {
    Trace trace;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (line.starts_with("end ")) {
            std::string word;
            fields >> word >> trace.microseconds;
            continue;
        }
        TracedCall c;
        int regular = 0;
        fields >> c.number >> c.call >> c.bytes >> regular >> c.offset >> c.name;
        c.regular = regular != 0;
        trace.calls.push_back(c);
    }
    return trace;
}

struct KillPoint {
    std::string what;
    std::vector<std::string> env;
    bool delay = false;  // the run may end before the kill comes
};

std::string Describe(const TracedCall& c) {
    return c.call + " " + c.name + " (call " + std::to_string(c.number) + ")";
}

// The kernel copies a write page by page and a kill that comes meanwhile cuts it at a
// page boundary of the file.
constexpr long kPage = 4096;

// The kill points of a traced run: the calls that make the work durable or put it in
// place (fsync, rename, unlink) and their neighbours, every ftruncate, the call after
// each write that leaves a file of the directory part-written, calls spread evenly over
// the run, and writes cut at a page boundary.
std::vector<KillPoint> PlanKillPoints(const Model& m, const Trace& trace, int target) {
    const long total = static_cast<long>(trace.calls.size());
    std::set<std::string> ours{m.settingsName};
    for (const auto& entry : m.logs) ours.insert(entry.first);
    for (const auto& entry : m.archives) ours.insert(entry.first);
    ours.insert(m.temps.begin(), m.temps.end());
    std::set<long> atCall;
    std::map<std::string, long> writtenAndOpen;
    for (const TracedCall& c : trace.calls) {
        if (c.call == "fsync" || c.call == "rename" || c.call == "unlink") {
            for (long n = std::max(c.number - 1, 1L); n <= std::min(c.number + 1, total); ++n) {
                atCall.insert(n);
            }
        }
        if (c.call == "ftruncate") atCall.insert(c.number);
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
    // Every page boundary inside a write, and an even share of them.
    std::vector<std::pair<const TracedCall*, long>> cuts;
    for (const TracedCall& c : trace.calls) {
        if (c.call != "write" || !c.regular) continue;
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

KillPoint DelayPoint(long microseconds) {
    return {"after " + std::to_string(microseconds) + " us",
            {"FAULT_KILL_AFTER_US=" + std::to_string(microseconds)},
            true};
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

// One kill point: the run killed there, its state checked, then a rerun and its state.
void KillAndRerun(const Model& m, const KillPoint& point, Figures& figures,
                  std::vector<std::string>& failures) {
    Scratch scratch;
    WriteFiles(scratch, StartingFiles(m));
    Running running = StartTool(m.tool, scratch, Options(point.env));
    const RunResult killed = FinishTool(running);
    ForgetClockOf(running.pid);
    if (killed.exitCode != kKilled) {
        if (point.delay && killed.exitCode == 0) {
            ++figures.delaysTooLate;
        } else {
            failures.push_back(point.what + ": the run was not killed but ended with " +
                               std::to_string(killed.exitCode) + ": " + killed.out + killed.err);
        }
        return;
    }
    if (point.delay) {
        ++figures.atDelay;
    } else if (point.what.find(" bytes of ") != std::string::npos) {
        ++figures.inWrite;
    } else {
        ++figures.atCall;
    }
    Problems problems;
    const Files atKill = Contents(scratch);
    const std::map<std::string, bool> replaced = CheckKilled(m, atKill, problems);
    RunOptions rerunOptions;
    rerunOptions.date = kToday;
    const RunResult rerun = RunTool(m.tool, scratch, rerunOptions);
    CheckRerun(m, atKill, replaced, rerun, Contents(scratch), problems);
    if (!problems.empty()) ++figures.damaged;
    for (const std::string& p : problems) failures.push_back(point.what + ": " + p);
}

void RunKillPoints(const Model& m) {
    const auto started = std::chrono::steady_clock::now();
    const int target = KillPointTarget();
    std::mt19937 rng(Seed());
    // A run without a kill, traced: it must give the model's files, and it names the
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
        KillAndRerun(m, point, figures, failures);
    }
    // Delays fill up the kill points, spread evenly over the time of a run. A delay that
    // comes after the end kills nothing and counts for nothing, and the runs are taken
    // to be no longer than that from then on.
    const int planned = figures.atCall + figures.inWrite;
    const int delays = std::max(target - planned, target / 10);
    long span = trace.microseconds;
    for (int attempt = 0; figures.atDelay < delays && attempt < 4 * delays; ++attempt) {
        const double slot =
            (attempt % delays + std::uniform_real_distribution<double>(0, 1)(rng)) / delays;
        const long delay = static_cast<long>(slot * static_cast<double>(span));
        const int tooLate = figures.delaysTooLate;
        KillAndRerun(m, DelayPoint(delay), figures, failures);
        if (figures.delaysTooLate > tooLate) span = std::max(delay, 1L);
    }

    const int kills = figures.atCall + figures.inWrite + figures.atDelay;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << m.tool << ": " << kills << " kill points (" << figures.atCall
              << " before a call of " << figures.calls << ", " << figures.inWrite << " in a write, "
              << figures.atDelay << " after a delay, " << figures.delaysTooLate
              << " delays after the end), " << figures.damaged << " damaged, " << seconds
              << " s, seed " << Seed() << "\n";
    EXPECT_GE(kills, target) << "too few runs were killed to prove anything";
    std::string first;
    for (std::size_t i = 0; i < std::min<std::size_t>(failures.size(), 8); ++i) {
        first += "\n  " + failures[i];
    }
    EXPECT_TRUE(failures.empty()) << figures.damaged << " of " << kills
                                  << " kill points left a damaged state:" << first;
}

TEST(CrashConsistency, CallarchKilledAnywhereLosesNoRecord) {
    RunKillPoints(CallarchModel());
}

TEST(CrashConsistency, CallfixKilledAnywhereLeavesTheOldOrTheNewLog) {
    RunKillPoints(CallfixModel());
}

TEST(CrashConsistency, LocaldelKilledAnywhereLeavesTheOldOrTheNewLog) {
    RunKillPoints(LocaldelModel());
}

}  // namespace
