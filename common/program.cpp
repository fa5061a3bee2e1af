// Program start and end, the fail-stop check and the break flag.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "console.h"
#include "failure.h"
#include "in_process.h"
#include "journal.h"
#include "linefile.h"

LineFile ConsoleIn;
LineFile ConsoleOut;

#ifdef CALLLOG_IN_PROCESS
void (*EndOfRunHook)(int exitCode) = nullptr;
#endif

namespace {

volatile sig_atomic_t breakFlag = 0;
volatile sig_atomic_t endSignal = 0;
int breakPipe[2] = {-1, -1};

void OnInterrupt(int /*signal*/) {
    const int saved = errno;
    breakFlag = 1;
    if (breakPipe[1] >= 0) {
        const char b = 0;
        (void)!write(breakPipe[1], &b, 1);
    }
    errno = saved;
}

[[noreturn]] void EndBySignal(int sig) {
    ConsoleRestoreAtSignal();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// SIGTERM, SIGHUP and SIGQUIT end the tool as they would by default, but not with the
// terminal left in the modes of the run, and not in the middle of a change to files:
// then the layer takes the change back first, at its next check.
void OnEndSignal(int sig) {
    if (ChangeOpen()) {
        const int saved = errno;
        endSignal = sig;
        if (breakPipe[1] >= 0) {
            const char b = 0;
            (void)!write(breakPipe[1], &b, 1);
        }
        errno = saved;
        return;
    }
    EndBySignal(sig);
}

void DrainBreakPipe() {
    char sink[64];
    while (breakPipe[0] >= 0 && read(breakPipe[0], sink, sizeof sink) > 0) {
    }
}

void WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

[[noreturn]] void Finish(int exitCode, bool report, int code, std::uint16_t site) {
    // A change to files that did not complete is taken back before anything else, and
    // an end signal that waited for a change ends the run now.
    AbandonChange();
    if (endSignal != 0) EndBySignal(endSignal);
    if (report && code == kTextWouldBeLost) {
        if (ConsoleOut.state == FileState::Writing) ShowRefusal();
        report = false;
    }
    ConsoleIn.state = FileState::Closed;
    if (ConsoleOut.state == FileState::Writing) {
        ConsoleOut.state = FileState::Closed;
        if (breakFlag != 0) {
            breakFlag = 0;
            ConsoleFlushInput();
            static constexpr unsigned char kCaret[] = {'^', 'C', '\r', '\n'};
            ConsoleShow(kCaret, sizeof kCaret);
            exitCode = kBreakExitCode;
            report = false;
        }
    }
    if (report) ConsoleEndLine();
    ConsoleFinish();
    if (report) {
        char line[40];
        const int n = std::snprintf(line, sizeof line, "Runtime error %03d at 0000:%04X.\r\n",
                                    code & 0xFF, static_cast<unsigned>(site));
        WriteAll(STDOUT_FILENO, line, static_cast<std::size_t>(n));
        TellFailure(code);
    }
#ifdef CALLLOG_IN_PROCESS
    if (EndOfRunHook != nullptr) EndOfRunHook(exitCode & 0xFF);
#endif
    std::exit(exitCode & 0xFF);
}

}  // namespace

void StartProgram() {
    // A tool started with a standard descriptor closed would otherwise open a log on it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
    // Failed writes must come back as error codes, never as a signal that kills the
    // run half way: a closed pipe on the transcript, or a file size limit.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (pipe2(breakPipe, O_CLOEXEC | O_NONBLOCK) != 0) breakPipe[0] = breakPipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocking keyboard read must see the break
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnEndSignal;
    for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);  // nohup stays
    }

    ConsoleStart();
    ConsoleIn.name = MakeText("CON");
    ConsoleIn.kind = FileKind::Console;
    ConsoleIn.state = FileState::Reading;
    ConsoleOut.name = MakeText("CON");
    ConsoleOut.kind = FileKind::Console;
    ConsoleOut.state = FileState::Writing;
}

void EndProgram(int exitCode) {
    Finish(exitCode, false, 0, 0);
}

void RunError(int code, std::uint16_t site) {
    Finish(code, true, code, site);
}

bool BreakPending() {
    return breakFlag != 0;
}

void CheckBreak() {
    CheckEndSignal();
    if (breakFlag != 0) ActOnBreak();
}

void CheckEndSignal() {
    if (endSignal == 0) return;
    const int sig = endSignal;
    AbandonChange();
    EndBySignal(sig);
}

void ActOnBreak() {
    breakFlag = 0;
    DrainBreakPipe();
    ConsoleFlushInput();
    static constexpr unsigned char kCaret[] = {'^', 'C', '\r', '\n'};
    ConsoleShow(kCaret, sizeof kCaret);
    Finish(kBreakExitCode, false, 0, 0);
}

int BreakWakeFd() {
    return breakPipe[0];
}

SystemDateParts SystemDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {static_cast<std::uint16_t>(local.tm_year + 1900),
            static_cast<std::uint16_t>(local.tm_mon + 1), static_cast<std::uint16_t>(local.tm_mday),
            static_cast<std::uint16_t>(local.tm_wday)};
}

void ClearScreen() {
    ConsoleClear();
}

void MoveCursor(int column, int row) {
    ConsoleMove(column, row);
}

Text ReadKeyboardLine() {
    return ConsoleReadLine();
}

bool KeyWaiting() {
    return ConsoleKeyWaiting();
}

#ifdef CALLLOG_IN_PROCESS
void ResetForNextInput() {
    breakFlag = 0;
    for (int& fd : breakPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ConsoleIn = LineFile{};
    ConsoleOut = LineFile{};
    ResetConsoleForNextInput();
    ResetFilesForNextInput();
}
#endif
