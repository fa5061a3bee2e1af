// The break flag, the end signals and the pipe that wakes waits on them.
#include "system/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "in_process.h"

namespace {

volatile sig_atomic_t breakFlag = 0;
volatile sig_atomic_t endSignal = 0;       // an end signal that waits for a check
volatile sig_atomic_t endSignalsHeld = 0;  // a change to files is open
int wakePipe[2] = {-1, -1};
void (*runEnd)(int signal) = nullptr;

// The terminal's modes to put back at an end signal.
volatile sig_atomic_t terminalKept = 0;
int terminalFd = -1;
termios terminalModes{};

void Wake() {
    if (wakePipe[1] >= 0) {
        const char b = 0;
        (void)!write(wakePipe[1], &b, 1);
    }
}

void OnInterrupt(int /*signal*/) {
    const int saved = errno;
    breakFlag = 1;
    Wake();
    errno = saved;
}

void OnEndSignal(int sig) {
    if (endSignalsHeld != 0) {
        const int saved = errno;
        endSignal = sig;
        Wake();
        errno = saved;
        return;
    }
    EndBySignal(sig);
}

void DrainWakePipe() {
    char sink[64];
    while (wakePipe[0] >= 0 && read(wakePipe[0], sink, sizeof sink) > 0) {
    }
}

[[noreturn]] void EndRun(int sig) {
    if (runEnd != nullptr) runEnd(sig);
    std::_Exit(128 + sig);  // never reached: the run's end does not return
}

}  // namespace

void StartSignals(void (*endRun)(int signal)) {
    runEnd = endRun;
    // Failed writes must come back as error codes, never as a signal that kills the
    // run half way: a closed pipe on the transcript, or a file size limit.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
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
}

bool BreakPending() {
    return breakFlag != 0;
}

bool TakeBreak() {
    const bool was = breakFlag != 0;
    breakFlag = 0;
    return was;
}

int BreakWakeFd() {
    return wakePipe[0];
}

void CheckBreak() {
    CheckEndSignal();
    if (breakFlag != 0) ActOnBreak();
}

void ActOnBreak() {
    breakFlag = 0;
    DrainWakePipe();
    EndRun(SIGINT);
}

void CheckEndSignal() {
    if (endSignal != 0) EndRun(endSignal);
}

int PendingEndSignal() {
    return endSignal;
}

void HoldEndSignals(bool held) {
    endSignalsHeld = held ? 1 : 0;
}

void KeepTerminalModes(int fd, const termios& modes) {
    terminalFd = fd;
    terminalModes = modes;
    terminalKept = 1;
}

void ForgetTerminalModes() {
    terminalKept = 0;
}

void EndBySignal(int sig) {
    if (terminalKept != 0) tcsetattr(terminalFd, TCSANOW, &terminalModes);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

#ifdef CALLLOG_IN_PROCESS
void ResetSignalsForNextInput() {
    breakFlag = 0;
    endSignal = 0;
    endSignalsHeld = 0;
    terminalKept = 0;
    for (int& fd : wakePipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}
#endif
