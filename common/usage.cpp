// --help and --version, answered before the console or any file is touched.
#include "usage.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#ifndef CALLLOG_VERSION
#error "CALLLOG_VERSION must be defined by the build"
#endif

namespace {

constexpr std::string_view kHelp = "--help";
constexpr std::string_view kVersion = "--version";

// A single write may take only part of the text, say 100 of 300 bytes, so p and n move on by what
// was taken until n is 0.
bool WriteAll(const std::string& s) {
    const char* p = s.data();
    std::size_t n = s.size();
    while (n > 0) {
        const ssize_t w = write(STDOUT_FILENO, p, n);
        // A signal came before any byte was written; p and n still stand, so the same bytes are
        // tried again.
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 also counts as failure: n would not shrink and the loop could spin for
        // ever.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string HelpText(const Usage& usage) {
    std::string text;
    text.append("Usage: ").append(usage.name).append(" [--help | --version]\n");
    text.append(usage.description);
    text.append(
        "It works on the files of the current directory: run it in the directory that\n"
        "holds them. Arguments other than these two are ignored.\n"
        "  --help     show this text and exit\n"
        "  --version  show the version and exit\n"
        "The manual: man ");
    text.append(usage.name).append("\n");
    return text;
}

std::string VersionText(const Usage& usage) {
    std::string text(usage.name);
    text.append(" ").append(CALLLOG_VERSION).append("\n");
    return text;
}

}  // namespace

void HandleArguments(int argc, const char* const* argv, const Usage& usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The whole argument must match, case included: "--Help" or "--help=x" is passed over.
        if (arg != kHelp && arg != kVersion) continue;
        const std::string text = arg == kHelp ? HelpText(usage) : VersionText(usage);
        // The exit here keeps later arguments from being looked at: "--version --help" shows only
        // the version.
        std::exit(WriteAll(text) ? EXIT_SUCCESS : EXIT_FAILURE);
    }
}
