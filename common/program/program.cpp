// Program start and end: the console and the signals taken over, and every end of a
// run, orderly or not, through one place.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "console/console.h"
#include "durable/journal.h"
#include "files/identity.h"
#include "in_process.h"
#include "linefile.h"
#include "report/failure.h"
#include "report/refusal.h"
#include "system/signals.h"
#include "system/writeall.h"
#include "text/charset.h"

#ifdef CALLLOG_IN_PROCESS
void (*endOfRunHook)(int exitCode) = nullptr;
#endif

namespace {

constexpr unsigned char kCaret[] = {'^', 'C', '\r', '\n'};

[[noreturn]] void Finish(int exitCode, bool report, int code, std::uint16_t site) {
    // A change to files that did not complete is taken back before anything else, and
    // an end signal that waited for a change ends the run now.
    AbandonChange();
    if (PendingEndSignal() != 0) EndBySignal(PendingEndSignal());
    if (report && code == kTextWouldBeLost) {
        if (ConsoleOut.open) ShowRefusal();
        report = false;
    }
    ConsoleIn.open = false;
    if (ConsoleOut.open) {
        ConsoleOut.open = false;
        if (TakeBreak()) {
            ConsoleFlushInput();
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
        (void)WriteAll(STDOUT_FILENO, line, static_cast<std::size_t>(n));
        TellFailure(code);
    }
#ifdef CALLLOG_IN_PROCESS
    if (endOfRunHook != nullptr) endOfRunHook(exitCode & 0xFF);
#endif
    std::exit(exitCode & 0xFF);
}

// Where the layer acts on a break (SIGINT): "^C" and exit code 255; or on an end signal
// that waited for a change to files: the change taken back, then the signal's own end.
[[noreturn]] void EndAtSignal(int sig) {
    if (sig == SIGINT) {
        ConsoleFlushInput();
        ConsoleShow(kCaret, sizeof kCaret);
        Finish(kBreakExitCode, false, 0, 0);
    }
    AbandonChange();
    EndBySignal(sig);
}

// A tool started with a standard descriptor closed would otherwise open a log on it.
void TakeStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
}

}  // namespace

void StartProgram() {
    TakeStandardDescriptors();
    // Before any file of the directory is opened, made, recovered or locked.
    const int standing = WorkAsDirectoryOwner();
    StartSignals(EndAtSignal);
    ConsoleStart();
    if (standing != 0) {
        ShowDirectoryRefusal();
        EndProgram(standing);
    }
}

void RecoverAndEnd() {
    TakeStandardDescriptors();
    CharsetStart();
    if (const int standing = WorkAsDirectoryOwner(); standing != 0) {
        TellDirectoryRefusal();
        std::exit(standing);
    }
    std::vector<RecoveryEnd> ends;
    (void)RecoverJournals({}, &ends);
    int exitCode = 0;
    for (const RecoveryEnd& end : ends) {
        if (!end.said.empty()) {
            const std::string line = end.said + "\n";
            (void)WriteAll(STDERR_FILENO, line.data(), line.size());
        }
        if (end.how == Recovered::LeftAlone && exitCode == 0) {
            exitCode = end.code != 0 ? end.code : kTryAgainLater;
        }
    }
    std::exit(exitCode);
}

void EndProgram(int exitCode) {
    Finish(exitCode, false, 0, 0);
}

void RunError(int code, std::uint16_t site) {
    Finish(code, true, code, site);
}

SystemDateParts SystemDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {static_cast<std::uint16_t>(local.tm_year + 1900),
            static_cast<std::uint16_t>(local.tm_mon + 1), static_cast<std::uint16_t>(local.tm_mday),
            static_cast<std::uint16_t>(local.tm_wday)};
}

#ifdef CALLLOG_IN_PROCESS
void ResetForNextInput() {
    ResetSignalsForNextInput();
    ResetConsoleForNextInput();
    ResetFilesForNextInput();
    ResetLineIoForNextInput();
    ResetNamesForNextInput();
}
#endif
