// A logger that appends a call every millisecond while a tool rewrites a log of about
// 200,000 calls, in the three ways loggers write: a lock for each record, an open and
// close for each record without a lock, and one descriptor held open for the whole run
// (as `cat /dev/ttyS0 >> Data.tel` does). Every call it wrote must be in the log exactly
// once afterwards. With the lock nothing can be lost; without it only a call written in
// the moment between the tool's last look at the log's length and its cut can be: the
// logger notes the log's length after each of its writes, and every lost call must be
// followed, before the next call that was kept, by the log growing shorter.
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

namespace {

constexpr const char* kToday = "2024-05-20";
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
    std::string s = date + " 10:00:00 " + duration + ": " + tag;  // the tag ends by column 36
    s.resize(40, ' ');
    return s + number;
}

std::string LoggerCall(int n) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "W%07d", n);
    return Call("20/05/24", "00:05:00", "8(495)123-45-67", tag);
}

// A log that each tool rewrites shorter: every tenth call is old, short or local.
std::string StartingLog() {
    std::string log;
    for (int i = 0; i < kLogLines; ++i) {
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

// The calls that a moment before a cut can hold: a call a millisecond, and the tool
// perhaps waiting for a processor between its look and its cut.
constexpr std::size_t kMostLostAtACut = 3;

// Each lost call came in the moment before a cut: from it on, every call up to the log's
// growing shorter was lost too, and there were few of them. The cut may come between
// the call's write and the logger's look at the length: then the lost call's own length
// is the shorter one.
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
        const bool cutSeenByALostCall =
            std::binary_search(t.missing.begin(), t.missing.end(), static_cast<int>(m));
        EXPECT_LE(m - static_cast<std::size_t>(n) + (cutSeenByALostCall ? 1 : 0), kMostLostAtACut)
            << "calls from " << n << " were lost before one cut";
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

}  // namespace
