// Our tools and a logger working on one directory at once: every line the logger writes
// survives, and two tools that share a file wait for each other instead of mixing it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

const std::string kBusy = "занят другой программой. Ожидание...";

// A call of today to a long-distance number: every tool keeps it.
std::string KeptLine(int n) {
    return CallLine({.time = " 10:00:00 ",
                     .duration = "00:05:00",
                     .tag = "  01  017",
                     .number = "8(495)123-45-67 #" + std::to_string(n)});
}

// A log of old and new, local and long-distance calls.
std::string StartingLog(int lines) {
    std::string log;
    for (int i = 0; i < lines; ++i) {
        log += CallLine({.date = i % 3 == 0 ? "15/02/24" : "19/05/24",
                         .time = " 09:00:00 ",
                         .duration = "00:0" + std::to_string(i % 10) + ":00",
                         .tag = "  02  020",
                         .number = (i % 2 == 0 ? "8(812)555-00-" : "555-00-") +
                                   std::to_string(i % 100)}) +
               "\r\n";
    }
    return log;
}

// Appends a line the way a cooperating logger does: lock the log, make sure the name
// still finds the file that was opened (a tool may have replaced it), append, close.
void AppendAsLogger(const std::string& path, const std::string& line) {
    for (;;) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        struct stat opened {};
        struct stat named {};
        fstat(fd, &opened);
        if (stat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino) {
            close(fd);
            continue;
        }
        const std::string bytes = line + "\r\n";
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        return;
    }
}

// A logger about to append: it holds the lock of the log from its construction on, as
// AppendAsLogger does, and appends and lets go in Append.
struct LoggerAboutToAppend {
    int fd = -1;
    explicit LoggerAboutToAppend(const std::string& path) {
        for (;;) {
            fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) return;
            struct stat opened {};
            struct stat named {};
            fstat(fd, &opened);
            if (stat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino) return;
            close(fd);
        }
    }
    ~LoggerAboutToAppend() {
        if (fd >= 0) close(fd);
    }
    LoggerAboutToAppend(const LoggerAboutToAppend&) = delete;
    LoggerAboutToAppend& operator=(const LoggerAboutToAppend&) = delete;
    bool Append(const std::string& line) {
        const std::string bytes = line + "\r\n";
        const bool written =
            write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
        fd = -1;
        return written;
    }
};

TEST(Concurrency, NoLineOfALoggerIsLostWhileTheToolsRewriteTheLog) {
    Scratch scratch;
    scratch.Write("Data.tel", StartingLog(3000));
    RunOptions options;
    options.date = kToday;
    const char* tools[] = {"callarch", "callfix", "localdel"};
    // First a collision for certain: the logger holds the lock while each tool starts and
    // appends once the tool waits for it. A tool that took no lock would have replaced
    // the log by then, and the line would go to the old file.
    int collisions = 0;
    for (const char* tool : tools) {
        SCOPED_TRACE(tool);
        LoggerAboutToAppend holder(scratch.Path("Data.tel"));
        ASSERT_GE(holder.fd, 0);
        Running run = StartTool(tool, scratch, options);
        EXPECT_TRUE(WaitUntil(
            [&] { return run.OutputSoFar().find(kBusy) != std::string::npos || Ended(run); }));
        EXPECT_TRUE(holder.Append(KeptLine(collisions++)));
        const RunResult r = FinishTool(run);
        ASSERT_EQ(r.exitCode, 0) << r.out;
    }
    // Then a logger that appends while the tools run one after the other.
    std::atomic<bool> done = false;
    constexpr int kLoggerLines = 400;
    std::thread logger([&] {
        for (int n = collisions; n < collisions + kLoggerLines; ++n) {
            AppendAsLogger(scratch.Path("Data.tel"), KeptLine(n));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        done = true;
    });
    int runs = 0;
    while (!done || runs < 3) {
        const RunResult r = RunTool(tools[runs % 3], scratch, options);
        ASSERT_EQ(r.exitCode, 0) << tools[runs % 3] << ": " << r.out;
        ++runs;
    }
    logger.join();
    const std::vector<std::string> log = LinesOf(scratch.Read("Data.tel"));
    std::vector<int> seen(collisions + kLoggerLines, 0);
    for (const std::string& line : log) {
        const std::size_t hash = line.find(" #");
        if (hash != std::string::npos) ++seen.at(std::stoi(line.substr(hash + 2)));
    }
    for (std::size_t n = 0; n < seen.size(); ++n) EXPECT_EQ(seen[n], 1) << "logger line " << n;
    EXPECT_GE(runs, 3);
}

// Holds the lock of a file as another program would, until released.
struct Holder {
    int fd = -1;
    explicit Holder(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        flock(fd, LOCK_EX);
    }
    ~Holder() { Release(); }
    void Release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

TEST(Concurrency, AToolWaitsForTheLogAndSaysSo) {
    Scratch scratch;
    const std::string log = StartingLog(50);
    scratch.Write("Data.tel", log);
    Holder holder(scratch.Path("Data.tel"));
    RunOptions options;
    options.date = kToday;
    Running run = StartTool("localdel", scratch, options);
    ASSERT_TRUE(WaitForOutput(run, [](const std::string& s) {
        return s.find("Файл Data.tel " + kBusy) != std::string::npos;
    })) << run.OutputSoFar();
    EXPECT_EQ(scratch.Read("Data.tel"), log);
    EXPECT_FALSE(scratch.Exists("DataTel.tmp"));
    holder.Release();
    const RunResult r = FinishTool(run);
    EXPECT_EQ(r.exitCode, 0);
    for (const std::string& line : LinesOf(scratch.Read("Data.tel"))) {
        EXPECT_EQ(line.substr(40, 1), "8");
    }
}

TEST(Concurrency, TwoToolsSharingTheTemporaryFileTakeTurns) {
    // Another tool's pass holds DataTel.tmp: callarch must not empty it under that tool.
    Scratch scratch;
    scratch.Write("Data.tel", StartingLog(50));
    Holder holder(scratch.Path("DataTel.tmp"));
    ASSERT_EQ(write(holder.fd, "other\r\n", 7), 7);
    RunOptions options;
    options.date = kToday;
    Running run = StartTool("callarch", scratch, options);
    ASSERT_TRUE(WaitForOutput(run, [](const std::string& s) {
        return s.find("Файл DataTel.tmp " + kBusy) != std::string::npos;
    })) << run.OutputSoFar();
    EXPECT_EQ(scratch.Read("DataTel.tmp"), "other\r\n");
    holder.Release();
    const RunResult r = FinishTool(run);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(scratch.Exists("Dt022024.tel"));
}

TEST(Concurrency, ToolsStartedTogetherGiveTheSameLogAsOneAfterTheOther) {
    Scratch scratch;
    const std::string start = StartingLog(20000);
    RunOptions options;
    options.date = kToday;
    // Kept by both: calls of May to long-distance numbers, in their order.
    std::string expected;
    for (const std::string& line : LinesOf(start)) {
        if (line.starts_with("19/05/24") && line[40] == '8') expected += line + "\r\n";
    }
    for (int round = 0; round < 5; ++round) {
        scratch.Write("Data.tel", start);
        for (const std::string& f : scratch.Files()) {
            if (f.starts_with("Dt")) std::filesystem::remove(scratch.dir / f);
        }
        Running a = StartTool("callarch", scratch, options);
        Running b = StartTool("localdel", scratch, options);
        const RunResult ra = FinishTool(a);
        const RunResult rb = FinishTool(b);
        ASSERT_EQ(ra.exitCode, 0) << ra.out;
        ASSERT_EQ(rb.exitCode, 0) << rb.out;
        EXPECT_EQ(scratch.Read("Data.tel"), expected) << "round " << round;
        EXPECT_FALSE(scratch.Exists("DataTel.tmp"));
        // The archive holds old calls only, whichever tool ran first.
        for (const std::string& line : LinesOf(scratch.Read("Dt022024.tel"))) {
            EXPECT_TRUE(line.starts_with("15/02/24")) << line;
        }
    }
}

}  // namespace
