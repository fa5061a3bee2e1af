// dupfind on a hostile file and hostile typing: the run ends with exit code 0 and never
// changes the file it reads; when it made its two output files, "lalala.tmp" holds one
// copy of every run of equal consecutive lines (':' for '_' in column 27) and
// "povtors.tmp" the repeats, so that together they hold exactly the lines of the file.
// A file with a line over 255 characters in its text is refused instead, with exit code
// 65, before any file is made.
//
// Input parts: Data.tel, then what is typed (one name a line; "Data.tel" when the part
// is missing). A '/' typed is left out, so that every name stays in the scratch
// directory, and the typing is cut to 600 bytes: the console reads it a byte at a time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reference.h"
#include "tool_harness.h"

namespace {

// The console keeps at most 512 bytes of a typed line and reads the rest of it a byte at
// a time: a little more than that shows the rest dropped.
constexpr std::size_t kMaxTyped = 600;

constexpr std::size_t kMarkColumn = 27;

std::string Normalised(std::string line) {
    if (line.size() >= kMarkColumn && line[kMarkColumn - 1] == '_') line[kMarkColumn - 1] = ':';
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Part> parts = SplitInput(data, size);
    const Part& file = PartAt(parts, 0);
    std::string typed = PartAt(parts, 1).value_or("Data.tel\n");
    typed.erase(std::remove(typed.begin(), typed.end(), '/'), typed.end());
    if (typed.size() > kMaxTyped) typed.resize(kMaxTyped);
    PrepareScratch({{"Data.tel", file}});

    const ToolRun run = RunTool(typed, false);
    const ReferenceLoss loss = file ? ReferenceLostText(*file) : ReferenceLoss{};
    if (run.exitCode == 65) {
        Expect(loss.longLine, "a file refused that holds no line over 255 characters", &run);
        // The name in the line is the one typed; what follows it is the rule's.
        const std::string said = ReferenceRefusal("", loss).substr(std::string("Файл ").size());
        ExpectRefusal(run, said);
        Expect(ScratchNames().size() == 1, "files made before the refusal", &run);
        Expect(ScratchRead("Data.tel") == file, "the file read was changed", &run);
        return 0;
    }
    ExpectOrderlyEnd(run);

    Expect(ScratchRead("Data.tel") == file, "the file read was changed", &run);
    const auto result = ScratchRead("lalala.tmp");
    const auto repeats = ScratchRead("povtors.tmp");
    Expect(result.has_value() == repeats.has_value(), "only one of the output files", &run);
    Expect(result || typed != "Data.tel\n" || !file, "no output files for the file named", &run);
    if (!result) {
        Expect(ScratchNames().size() == (file ? 1U : 0U), "files made without a pass", &run);
        return 0;
    }
    Expect(file.has_value(), "output files without a file to read", &run);
    Expect(!loss.longLine, "a line over 255 characters was cut", &run);

    // The file read can only be Data.tel: the outputs are refused as input.
    std::vector<std::string> lines = ReferenceLines(*file);
    if (lines.empty()) lines.emplace_back();  // the first read has no end test
    std::vector<std::string> kept;
    std::vector<std::string> repeated;
    std::string previous = Normalised(lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string current = Normalised(lines[i]);
        if (current == previous) {
            repeated.push_back(current);
        } else {
            kept.push_back(previous);
        }
        previous = std::move(current);
    }
    kept.push_back(previous);
    Expect(result == ReferenceWritten(kept), "lalala.tmp differs", &run);
    Expect(repeats == ReferenceWritten(repeated), "povtors.tmp differs", &run);
    Expect(ScratchNames().size() == 3, "other files than the three", &run);
    return 0;
}
