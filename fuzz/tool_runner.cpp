// A tool's run inside the fuzzer's process. The layer is built with CALLLOG_IN_PROCESS:
// the end of a run calls back here, and the callback throws, so that the run's frames
// unwind (its buffers are freed) and RunTool takes the exit code. After every run the
// layer's state is reset; the standard streams, the current directory, the signal
// handlers the run takes over and the clock are set for the run and put back after it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "in_process.h"
#include "tool_harness.h"

namespace {

constexpr std::time_t kFixedDay = 1716206400;  // 20/05/2024, 12:00 UTC
bool fixedClock = false;

struct RunEnded {
    int exitCode;
};

[[noreturn]] void EndRun(int exitCode) {
    throw RunEnded{exitCode};
}

// What StartProgram takes over.
constexpr std::array<int, 6> kTakenSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

struct Process {
    int typed = -1;       // the run's standard input
    int transcript = -1;  // its standard output
    int ownIn = -1;       // the fuzzer's own, put back after the run
    int ownOut = -1;
    int home = -1;  // the fuzzer's current directory
};

int Checked(int fd, const char* what) {
    if (fd < 0) {
        std::perror(what);
        std::abort();
    }
    return fd;
}

const Process& TheProcess() {
    static const Process process = [] {
        // On a controlling terminal the console would draw there: give it up, so that
        // the console is the transcript. A session leader has none to give up here.
        if (getsid(0) != getpid()) {
            const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (tty >= 0) {
                ioctl(tty, TIOCNOTTY);
                close(tty);
            }
        }
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        setenv("TZ", "UTC", 1);
        tzset();
        endOfRunHook = EndRun;
        Process p;
        p.typed = Checked(memfd_create("typed", MFD_CLOEXEC), "memfd_create");
        p.transcript = Checked(memfd_create("transcript", MFD_CLOEXEC), "memfd_create");
        p.ownIn = Checked(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3), "dup");
        p.ownOut = Checked(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), "dup");
        p.home = Checked(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open .");
        return p;
    }();
    return process;
}

void Rewind(int fd, std::string_view bytes) {
    if (ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (w <= 0) std::abort();
        done += static_cast<std::size_t>(w);
    }
    lseek(fd, 0, SEEK_SET);
}

std::string Contents(int fd) {
    std::string bytes;
    char block[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, block, sizeof block, at);
        if (n <= 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
        at += n;
    }
    return bytes;
}

}  // namespace

// The tools take today from time(): the run's clock. Outside a run with the fixed day it
// is the system's.
extern "C" std::time_t time(std::time_t* t) noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::time_t value = fixedClock ? kFixedDay : now.tv_sec;
    if (t != nullptr) *t = value;
    return value;
}

ToolRun RunTool(std::string_view typed, bool fixedDay) {
    const Process& p = TheProcess();
    Rewind(p.typed, typed);
    Rewind(p.transcript, {});
    std::array<struct sigaction, kTakenSignals.size()> handlers{};
    for (std::size_t i = 0; i < kTakenSignals.size(); ++i) {
        sigaction(kTakenSignals[i], nullptr, &handlers[i]);
    }
    std::fflush(stdout);
    dup2(p.typed, STDIN_FILENO);
    dup2(p.transcript, STDOUT_FILENO);
    if (chdir(ScratchDir().c_str()) != 0) std::abort();
    fixedClock = fixedDay;

    ToolRun run;
    char name[] = "tool";
    char* argv[] = {name, nullptr};
    try {
        run.exitCode = ToolMain(1, argv);
    } catch (const RunEnded& end) {
        run.exitCode = end.exitCode;
    }

    fixedClock = false;
    // The layer as a new process finds it, for the next run; what the run left there is
    // let go within this input, so that libFuzzer does not take it for a leak.
    ResetForNextInput();
    if (fchdir(p.home) != 0) std::abort();
    dup2(p.ownIn, STDIN_FILENO);
    dup2(p.ownOut, STDOUT_FILENO);
    for (std::size_t i = 0; i < kTakenSignals.size(); ++i) {
        sigaction(kTakenSignals[i], &handlers[i], nullptr);
    }
    run.out = Contents(p.transcript);
    return run;
}
