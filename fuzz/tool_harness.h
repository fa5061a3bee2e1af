// Runs a built tool on files made from one fuzz input, in a scratch directory emptied
// before every run, and checks the end of the run: an orderly exit, no signal, no
// sanitizer report, no hang.
//
// An input holds the files of a run one after the other, each ended by the separator
// "--8<--" (a line end right behind the separator belongs to it); a file whose part is
// missing, or is "<none>", does not exist. The token "<MiB>" in a part stands for a
// mebibyte of the byte in front of it ('x' at the start of a part), so that small inputs
// can make huge lines and files; behind a CR it stands for 64 Ki CRs (empty lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Part = std::optional<std::string>;

// The parts of an input, with the tokens expanded.
std::vector<Part> SplitInput(const std::uint8_t* data, std::size_t size);

// The part at index, or nothing when the input has fewer parts.
Part PartAt(const std::vector<Part>& parts, std::size_t index);

// Empties the scratch directory (made once per process) and writes the files given.
struct ScratchFile {
    std::string name;
    std::optional<std::string> bytes;  // nothing: the file does not exist
};
void PrepareScratch(const std::vector<ScratchFile>& files);

// The bytes of a file of the scratch directory, or nothing when it is not there.
std::optional<std::string> ScratchRead(const std::string& name);

// The host path of a name in the scratch directory.
std::string ScratchPath(const std::string& name);

// The names in the scratch directory, sorted.
std::vector<std::string> ScratchNames();

struct ToolRun {
    int exitCode = -1;  // the exit code, or -1 when a signal ended the run
    int signal = 0;
    bool timedOut = false;
    std::string out;  // standard output: the console transcript and the error report
    std::string err;  // standard error: sanitizer reports
};

// Runs the tool (the program of that name built beside the fuzzer) in the scratch
// directory, in a session of its own (no controlling terminal), with stdinBytes as its
// standard input. With fixedDay the clock shows
// 20/05/2024, 12:00. One run in eight, chosen by its files, ends with a leak check.
ToolRun RunInScratch(const char* tool, std::string_view stdinBytes, bool fixedDay);

// Stops the fuzzer with the message (and the run's output) when ok is false.
void Expect(bool ok, const char* what, const ToolRun* run = nullptr);

// The run ended by itself, with exit code 0, or with a fail-stop whose report names
// the exit code when failStopAllowed; never by a signal, a sanitizer or the time limit.
void ExpectOrderlyEnd(const ToolRun& run, bool failStopAllowed = false);
