// A logger that appends a call every millisecond while a tool rewrites a log of about
// 200,000 calls, in the three ways loggers write: a lock for each record, an open and
// close for each record without a lock, and one descriptor held open for the whole run
// (as `cat /dev/ttyS0 >> Data.tel` does). Every call it wrote must be in the log exactly
// once afterwards. With the lock nothing can be lost; without it only a call written in
// the moment between the tool's last look at the log's length and its cut can be: the
// logger notes the log's length after each of its writes, and every lost call must be
// followed, before the next call that was kept, by the log growing shorter. A second
// table puts a logger at every system call of the commit through the fault preload, so
// that which instant may lose a call is shown without timing.
//
// LOGGER_RUNS sets the number of runs per tool and way (20 unless set).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"
#include "trace.h"

namespace {

constexpr int kLogLines = 200000;

int Runs() {
    const char* v = std::getenv("LOGGER_RUNS");
    return v != nullptr ? std::max(std::atoi(v), 1) : 20;
}

enum class Way { LockEach, OpenEach, HeldOpen };

const char* Name(Way way) {
    switch (way) {
        case Way::LockEach:
            return "a lock for each call";
        case Way::OpenEach:
            return "an open for each call, no lock";
        case Way::HeldOpen:
            return "one descriptor held open";
    }
    return "";
}

// A call of today to a long-distance number that lasts long enough: every tool keeps it.
// The logger's calls carry their number behind "W".
std::string Call(const std::string& date, const std::string& duration, const std::string& number,
                 const std::string& tag) {
    return CallLine({.date = date,
                     .time = " 10:00:00 ",
                     .duration = duration,
                     .tag = " " + tag,
                     .number = number});
}

std::string LoggerCall(int n) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "W%07d", n);
    return Call("20/05/24", "00:05:00", "8(495)123-45-67", tag);
}

// A log that each tool rewrites shorter: every tenth call is old, short or local.
std::string StartingLog(int lines = kLogLines) {
    std::string log;
    for (int i = 0; i < lines; ++i) {
        const bool odd = i % 10 == 0;
        char tag[16];
        std::snprintf(tag, sizeof tag, "L%07d", i);
        log += Call(odd && i % 30 == 0 ? "10/03/24" : "19/05/24",
                    odd && i % 30 == 10 ? "00:00:05" : "00:05:00",
                    odd && i % 30 == 20 ? "222-33-44" : "8(812)555-00-11", tag) +
               "\r\n";
    }
    return log;
}

void WriteRecord(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

long long LengthOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Appends a call each millisecond until stop; written counts them, lengths holds the
// log's length right after each.
void Logger(const std::string& path, Way way, const std::atomic<bool>& stop,
            std::atomic<int>& written, std::vector<long long>& lengths) {
    const int held =
        way == Way::HeldOpen ? open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    for (int n = 0; !stop; ++n) {
        const std::string bytes = LoggerCall(n) + "\r\n";
        if (way == Way::HeldOpen) {
            WriteRecord(held, bytes);
            lengths.push_back(LengthOf(held));
        } else {
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            if (way == Way::LockEach) flock(fd, LOCK_EX);
            WriteRecord(fd, bytes);
            lengths.push_back(LengthOf(fd));
            close(fd);
        }
        written = n + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (held >= 0) close(held);
}

struct Tally {
    int written = 0;
    int lost = 0;
    int twice = 0;
    int torn = 0;
    std::vector<int> missing;  // the lost calls
};

// Each call of the logger, counted in the log and the archives.
Tally Count(const Scratch& scratch, int written) {
    std::vector<int> seen(static_cast<std::size_t>(written), 0);
    int strays = 0;
    for (const std::string& name : scratch.Files()) {
        if (name != "Data.tel" && !name.starts_with("Dt")) continue;
        const std::string text = scratch.Read(name);
        std::size_t from = 0;
        for (std::size_t end; (end = text.find("\r\n", from)) != std::string::npos;
             from = end + 2) {
            const std::string_view line = std::string_view(text).substr(from, end - from);
            const std::size_t at = line.find(" W");
            if (at == std::string_view::npos) continue;
            const int n = std::atoi(text.c_str() + from + at + 2);
            if (n >= 0 && n < written && line == LoggerCall(n)) {
                ++seen[static_cast<std::size_t>(n)];
            } else {
                ++strays;  // a torn or mixed record
                std::cout << name << " holds a torn call: [" << line << "]\n";
            }
        }
    }
    Tally t;
    t.written = written;
    for (std::size_t n = 0; n < seen.size(); ++n) {
        const int count = seen[n];
        if (count == 0) {
            std::cout << "call " << n << " of " << written << " is missing\n";
            ++t.lost;
            t.missing.push_back(static_cast<int>(n));
        }
        if (count > 1) t.twice += count - 1;
    }
    t.torn = strays;
    return t;
}

// Each lost call came in the moment before a cut: from it on, every call up to the log's
// growing shorter was lost too. The cut may come between the call's write and the
// logger's look at the length: then the lost call's own length is the shorter one. How
// many calls that moment holds depends on how long the tool waits for a processor in it,
// which no test can bound on a loaded machine; which instant it is, the table of calls
// appended at every step of the commit shows exactly.
void ExpectLostOnlyAtTheCut(const Tally& t, const std::vector<long long>& lengths) {
    for (const int n : t.missing) {
        auto m = std::max<std::size_t>(static_cast<std::size_t>(n), 1);
        while (m < lengths.size() && lengths[m] >= lengths[m - 1] &&
               std::binary_search(t.missing.begin(), t.missing.end(), static_cast<int>(m))) {
            ++m;
        }
        EXPECT_TRUE(m < lengths.size() && lengths[m] < lengths[m - 1])
            << "call " << n << " was lost, but the log did not grow shorter before call " << m
            << ", which was kept";
    }
}

TEST(Loggers, EveryCallALoggerAppendsDuringARewriteIsThereOnce) {
    const std::string start = StartingLog();
    const int runs = Runs();
    for (const char* tool : {"callarch", "callfix", "localdel"}) {
        for (const Way way : {Way::LockEach, Way::OpenEach, Way::HeldOpen}) {
            SCOPED_TRACE(std::string(tool) + ", " + Name(way));
            Tally all;
            int runsWithLoss = 0;
            for (int run = 0; run < runs; ++run) {
                Scratch scratch;
                scratch.Write("Data.tel", start);
                scratch.Write("MovShort.cfg", "MinDuration=30\r\n");
                std::atomic<bool> stop{false};
                std::atomic<int> written{0};
                std::vector<long long> lengths;
                lengths.reserve(4096);
                std::thread logger(Logger, scratch.Path("Data.tel"), way, std::cref(stop),
                                   std::ref(written), std::ref(lengths));
                // The logger is at work before the tool starts, and goes on after it ends.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                RunOptions options;
                options.date = kToday;
                Running running = StartTool(tool, scratch, options);
                const RunResult r = FinishTool(running);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                stop = true;
                logger.join();
                ASSERT_EQ(r.exitCode, 0) << r.out;
                const Tally t = Count(scratch, written);
                all.written += t.written;
                all.lost += t.lost;
                all.twice += t.twice;
                if (t.lost + t.twice > 0) ++runsWithLoss;
                if (way == Way::LockEach) {
                    EXPECT_EQ(t.lost, 0) << "run " << run;
                } else {
                    ExpectLostOnlyAtTheCut(t, lengths);
                }
                EXPECT_EQ(t.twice, 0) << "run " << run;
                EXPECT_EQ(t.torn, 0) << "run " << run;
            }
            std::cout << tool << ", " << Name(way) << ": " << runs << " runs, " << all.written
                      << " calls written, " << all.lost << " lost, " << all.twice << " twice, in "
                      << runsWithLoss << " runs\n";
        }
    }
}

// --- A logger at every step of the commit ---------------------------------------------------

// What each tool makes of the log StartingLog gives: every call kept but those of the
// tenth that it drops, and callarch's archived calls of March.
std::string Rewritten(const std::string& tool, int lines) {
    std::string log;
    for (int i = 0; i < lines; ++i) {
        const bool odd = i % 10 == 0;
        const bool old = odd && i % 30 == 0;
        const bool shortCall = odd && i % 30 == 10;
        const bool local = odd && i % 30 == 20;
        if ((tool == "callarch" && old) || (tool == "callfix" && shortCall) ||
            (tool == "localdel" && local)) {
            continue;
        }
        char tag[16];
        std::snprintf(tag, sizeof tag, "L%07d", i);
        log += Call(old ? "10/03/24" : "19/05/24", shortCall ? "00:00:05" : "00:05:00",
                    local ? "222-33-44" : "8(812)555-00-11", tag) +
               "\r\n";
    }
    return log;
}

// The preload's logger: its calls, "W" and their number in place of "%d", and where.
const std::string kAppendedCall = Call("20/05/24", "00:05:00", "8(495)123-45-67", "W") + " %d";

std::string AppendedCall(int n) {
    std::string line = kAppendedCall;
    return line.replace(line.find("%d"), 2, std::to_string(n)) + "\r\n";
}

std::vector<std::string> LoggerAt(const std::string& at) {
    return {"FAULT_APPEND_AT=" + at, "FAULT_APPEND_TO=Data.tel",
            "FAULT_APPEND_LINE=" + kAppendedCall};
}

// What the log must hold after a run in which the logger appended the calls 0 to count-1
// behind the passed lines: the tool's new text, then those calls in their order, once
// each; the call `mayMiss` alone may be missing, the one written between the tool's last
// look at the log's length and its cut (README, "Logs and loggers"). "" when it does, or
// what is wrong.
std::string Misses(const std::string& log, const std::string& rewritten, int count, int mayMiss) {
    if (!log.starts_with(rewritten)) return "the passed lines are not the new text";
    std::string with;
    std::string without;
    for (int n = 0; n < count; ++n) {
        with += AppendedCall(n);
        if (n != mayMiss) without += AppendedCall(n);
    }
    const std::string behind = log.substr(rewritten.size());
    if (behind == with || (mayMiss >= 0 && behind == without)) return {};
    std::string missing;
    for (int n = 0; n < count; ++n) {
        const std::size_t at = behind.find(AppendedCall(n));
        if (at == std::string::npos) {
            missing += " " + std::to_string(n);
        } else if (behind.find(AppendedCall(n), at + 1) != std::string::npos) {
            missing += " " + std::to_string(n) + " (twice)";
        }
    }
    return "behind the new text " + std::to_string(behind.size()) + " bytes, not " +
           std::to_string(with.size()) + "; calls lost or doubled:" + missing;
}

// A logger that takes no lock appends a call right before a call of the tool's, at every
// step from the sync of the temporary file, where the commit begins, to the removal of
// the journal, where it ends (the commit record's sync, the copy, the tail's record and
// its write, the look at the length, the cut): one call at each step in turn, and a call
// at every step in one run, so that a tail is moved while more comes. Each call is in the
// log once, behind the lines the tool passed and in its order; only one written right
// before the cut that ends the replacement, after the tool's last look at the length,
// may be lost, as the README says.
TEST(Loggers, ACallAppendedAtAnyStepOfTheCommitIsThereOnceBehindThePassedLines) {
    constexpr int kLines = 400;
    const std::string start = StartingLog(kLines);
    const struct {
        const char* tool;
        const char* temp;
        const char* journal;
    } tools[] = {{.tool = "callarch", .temp = "DataTel.tmp", .journal = "DataTel.jnl"},
                 {.tool = "callfix", .temp = "DataTmp.tmp", .journal = "DataTmp.jnl"},
                 {.tool = "localdel", .temp = "DataTel.tmp", .journal = "DataTel.jnl"}};
    for (const auto& t : tools) {
        SCOPED_TRACE(t.tool);
        const std::string rewritten = Rewritten(t.tool, kLines);
        // A run with a logger from the call `from` on, traced: its trace, and the log.
        const auto run = [&](const std::vector<long>& at, Trace& trace) {
            Scratch scratch;
            scratch.Write("Data.tel", start);
            scratch.Write("MovShort.cfg", "MinDuration=30\r\n");
            Scratch traces;
            RunOptions options;
            options.date = kToday;
            options.preload = ProgramPath("libsyscall_faults.so");
            std::string list;
            for (const long n : at) list += (list.empty() ? "" : ",") + std::to_string(n);
            options.env = LoggerAt(list.empty() ? "0" : list);
            options.env.push_back("FAULT_TRACE=" + traces.Path("trace"));
            const RunResult r = RunTool(t.tool, scratch, options);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            trace = ReadTrace(traces.Path("trace"));
            return scratch.Read("Data.tel");
        };
        // The last cut of the log in a trace, and which of the calls appended at `at` came
        // right before it.
        const auto cutAt = [&](const Trace& trace, const std::vector<long>& at) {
            long cut = 0;
            for (const TracedCall& c : trace.calls) {
                if (c.call == "ftruncate" && c.name == "Data.tel") cut = c.number;
            }
            const auto it = std::find(at.begin(), at.end(), cut);
            return it == at.end() ? -1 : static_cast<int>(it - at.begin());
        };
        Trace trace;
        ASSERT_EQ(run({}, trace), rewritten);
        const long first = PassEnd(trace, t.temp);
        const long last = FirstCall(trace, "unlink", t.journal, first);
        ASSERT_GT(first, 0);
        ASSERT_GT(last, first);
        int lost = 0;
        for (long n = first; n <= last + 1; ++n) {
            const std::string step = Describe(trace.calls[static_cast<std::size_t>(n - 1)]);
            Trace appended;
            const std::string log = run({n}, appended);
            const int mayMiss = cutAt(appended, {n});
            EXPECT_EQ(Misses(log, rewritten, 1, mayMiss), "") << "a call before " << step;
            lost += log.size() == rewritten.size() ? 1 : 0;
        }
        // Every step at once: the numbers of the calls shift as the tail grows, so the
        // logger goes on well past the journal's removal.
        std::vector<long> every;
        for (long n = first; n <= last + 20; ++n) every.push_back(n);
        Trace appended;
        const std::string log = run(every, appended);
        const long calls = static_cast<long>(appended.calls.size());
        const int count = static_cast<int>(
            std::count_if(every.begin(), every.end(), [calls](long n) { return n <= calls; }));
        EXPECT_EQ(Misses(log, rewritten, count, cutAt(appended, every)), "")
            << "a call before every call from " << Describe(trace.calls[first - 1]);
        std::cout << t.tool << ": a call before each of " << last + 2 - first << " calls from "
                  << Describe(trace.calls[first - 1]) << " to " << Describe(trace.calls[last - 1])
                  << " and one after, " << lost << " lost (right before the cut); then " << count
                  << " calls, one before every call\n";
    }
}

}  // namespace
