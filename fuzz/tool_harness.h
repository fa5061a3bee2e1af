// What the fuzz targets share: inputs that hold the files of a run, a scratch directory
// on a tmpfs for them, and the checks of a run's end.
//
// An input holds the files of a run one after the other, each ended by the separator
// "--8<--" (a line end right behind the separator belongs to it); a file whose part is
// missing, or is "<none>", does not exist. The token "<128K>" in a part stands for 128 KiB
// of the byte in front of it ('x' at the start of a part), so that small inputs can make
// lines and files that span several of the reader's 64 KiB buffers; behind a CR it stands
// for 16 Ki CRs (empty lines).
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
const Part& PartAt(const std::vector<Part>& parts, std::size_t index);

// Empties the scratch directory (made once per process, on /dev/shm where there is one)
// and writes the files given.
struct ScratchFile {
    std::string name;
    std::optional<std::string_view> bytes;  // nothing: the file does not exist
};
void PrepareScratch(const std::vector<ScratchFile>& files);

// The bytes of a file of the scratch directory, or nothing when it is not there.
std::optional<std::string> ScratchRead(const std::string& name);

// The host path of a name in the scratch directory, and of the directory itself.
std::string ScratchPath(const std::string& name);
const std::string& ScratchDir();

// The names in the scratch directory, sorted.
std::vector<std::string> ScratchNames();

struct ToolRun {
    int exitCode = -1;
    std::string out;  // standard output: the console transcript and the error report
};

// The tool's main, built from the tool's main.cpp under this name into its fuzz target.
int ToolMain(int argc, char** argv);

// Runs the tool in this process (tool_runner.cpp): in the scratch directory, with typed
// as its standard input and its standard output captured, until its end comes back from
// the layer; with fixedDay the clock shows 20/05/2024, 12:00 UTC. The process gives up
// its controlling terminal, so the console is always the plain transcript. A sanitizer
// report, a leak or a hang is a finding of libFuzzer's own.
ToolRun RunTool(std::string_view typed, bool fixedDay);

// Stops the fuzzer with the message (and the run's output) when ok is false.
void Expect(bool ok, const char* what, const ToolRun* run = nullptr);

// The run ended with exit code 0, or with a fail-stop whose report names the exit code
// when failStopAllowed.
void ExpectOrderlyEnd(const ToolRun& run, bool failStopAllowed = false);

// The run ended with exit code 65 and, last, the line that refuses the log.
void ExpectRefusal(const ToolRun& run, const std::string& line);
