// -h/--help and -V/--version, answered before the console or any file is touched, and
// every other argument refused.
#include "program/usage.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "linefile.h"
#include "report/failure.h"
#include "system/writeall.h"
#include "text/charset.h"

#ifndef CALLLOG_VERSION
#error "CALLLOG_VERSION must be defined by the build"
#endif

namespace {

// The options match whole and in exact case only: "-help" or a bundled "-hV" is an unknown
// argument and is refused.
bool IsHelp(std::string_view arg) {
    return arg == "-h" || arg == "--help";
}

bool IsVersion(std::string_view arg) {
    return arg == "-V" || arg == "--version";
}

bool IsRecover(std::string_view arg) {
    return arg == "--recover";
}

std::string HelpText(const Usage& usage) {
    std::string text;
    text.append("Usage: ")
        .append(usage.name)
        .append(" [-h | --help | -V | --version | --recover]\n");
    text.append(usage.description);
    text.append(
        "It works on the files of the current directory: run it in the directory that\n"
        "holds them. Any other argument is refused with exit code 2.\n"
        "  -h, --help     show this text and exit\n"
        "  -V, --version  show the version and exit\n"
        "  --recover      finish or take back what an interrupted run left in the\n"
        "                 current directory, say what was done, and exit\n"
        "The manual: man ");
    text.append(usage.name).append("\n");
    return text;
}

std::string VersionText(const Usage& usage) {
    std::string text(usage.name);
    text.append(" ").append(CALLLOG_VERSION).append("\n");
    return text;
}

// "<tool>: неизвестный аргумент «<arg>»; см. man <tool>", or its English words for an
// operator of another language: the argument as given, its bytes being the locale's
// already; the words converted to it.
std::string RefusalLine(const Usage& usage, std::string_view arg) {
    // Arguments are handled before StartProgram, so the character set is started here, ahead of
    // the language choice and the conversions below.
    CharsetStart();
    const bool russian = OperatorReadsRussian();
    std::string line(usage.name);
    line.append(russian ? LocaleText(": неизвестный аргумент «") : ": unknown argument \"");
    line.append(arg);
    line.append(russian ? LocaleText("»; см. man ") : "\"; see man ").append(usage.name);
    return line.append("\n");
}

}  // namespace

void HandleArguments(int argc, const char* const* argv, const Usage& usage) {
    // Set before any argument is acted on, so that a line built later, by a recovery too, starts
    // with this name and not with the one the program was invoked by.
    SetToolName(usage.name);
    // All arguments are checked before one is answered: "--help x" prints no help, it is refused
    // with x named.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (IsHelp(arg) || IsVersion(arg) || IsRecover(arg)) continue;
        const std::string line = RefusalLine(usage, arg);
        (void)WriteAll(STDERR_FILENO, line.data(), line.size());
        std::exit(kUsageExitCode);
    }
    // This covers an argc of 0 as well, so argv[1] is read only when it is there.
    if (argc < 2) return;
    const std::string_view first = argv[1];
    // RecoverAndEnd ends in std::exit, so only help or version is left below. The first argument
    // decides: "-V --recover" shows the version and recovers nothing.
    if (IsRecover(first)) RecoverAndEnd();
    const std::string text = IsHelp(first) ? HelpText(usage) : VersionText(usage);
    // The exit code tells a script whether the whole text went out.
    std::exit(WriteAll(STDOUT_FILENO, text.data(), text.size()) ? EXIT_SUCCESS : EXIT_FAILURE);
}
