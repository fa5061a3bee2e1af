// What a run asks of the system, as strace sees it: work that costs every run, and that a
// change can add without any output showing it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

// The calls of a run of the program in the scratch directory (named as strace -e trace
// names them), one a line as strace writes them, in a session without a terminal.
std::vector<std::string> Traced(const std::string& program, const Scratch& scratch,
                                const std::string& calls, const std::vector<std::string>& env,
                                const std::vector<std::string>& args = {}) {
    const Scratch traceDir;
    const std::string trace = traceDir.Path("strace");
    std::vector<std::string> argvStore{CALLLOG_STRACE,   "-f", "-qq", "-e",
                                       "trace=" + calls, "-o", trace, ProgramPath(program)};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    // The leak checker of a sanitized build cannot work under a tracer.
    std::vector<std::string> more = env;
    more.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<std::string> envStore = ToolEnvironment("", "", more);
    std::vector<char*> argv = CStrings(argvStore);
    std::vector<char*> envp = CStrings(envStore);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(scratch.dir.c_str()) != 0) _exit(127);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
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

}  // namespace
