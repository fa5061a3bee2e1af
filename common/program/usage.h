// The command line of a tool. The tools take no arguments; only -h (--help), -V
// (--version) and --recover are answered, and any other argument is refused, before the
// run begins.
#pragma once

#include <string_view>

struct Usage {
    std::string_view name;         // the tool's name, as --version shows it
    std::string_view description;  // what the tool does, lines ending in '\n'
};

// The exit code of a refused command line.
constexpr int kUsageExitCode = 2;

// Called first thing in main, before StartProgram; with no argument it returns. When
// every argument is -h, --help, -V, --version or --recover, the first of them decides:
// the usage text or "<name> <version>" is written to standard output and the process
// ends with exit code 0 (1 when the text cannot be written), or --recover finishes or
// takes back what an interrupted run left in the current directory (RecoverAndEnd). Any other
// argument ends it with one line on standard error, in Russian in the locale's character set,
// naming the first such argument, and exit code 2. Either way no screen is cleared and no file is
// touched.
void HandleArguments(int argc, const char* const* argv, const Usage& usage);
