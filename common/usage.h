// The command line of a tool. The tools take no arguments and have always ignored what
// they were given; only --help and --version are answered, before the run begins.
#pragma once

#include <string_view>

struct Usage {
    std::string_view name;         // the tool's name, as --version shows it
    std::string_view description;  // what the tool does, lines ending in '\n'
};

// Called first thing in main, before StartProgram. When an argument is --help or
// --version (the first of them counts), writes the usage text or "<name> <version>" to
// standard output and ends the process with exit code 0 (1 when the text cannot be
// written): no screen is cleared and no file is touched. Every other argument is
// ignored.
void HandleArguments(int argc, const char* const* argv, const Usage& usage);
