// filejoin on hostile files and hostile typing: the run ends with exit code 0 and makes
// no file; at most one file changes, and a file that changes is what it held (cut at a
// 1Ah among its last 128 bytes) followed by the lines of the other file, as the line
// rules read them, each ended by CR LF. With the two names typed in order, the first
// file is the one that grows and the second is unchanged. A file to copy with a line
// over 255 characters in its text is refused instead, with exit code 65, and neither
// file changes.
//
// Input parts: First.tel, Second.tel, then what is typed (one name a line;
// "First.tel" and "Second.tel" when the part is missing). A '/' typed is left out, so
// that every name stays in the scratch directory, and the typing is cut to 600 bytes:
// the console reads it a byte at a time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reference.h"
#include "tool_harness.h"

namespace {

// The console keeps at most 512 bytes of a typed line and reads the rest of it a byte at
// a time: a little more than that shows the rest dropped.
constexpr std::size_t kMaxTyped = 600;

constexpr const char* kDefaultTyping = "First.tel\nSecond.tel\n";

std::string Joined(const std::string& target, const std::string& source) {
    return ReferenceAppendBase(target) + ReferenceWritten(ReferenceLines(source));
}

bool HasLongLine(const Part& file) {
    return file && ReferenceLostText(*file).longLine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Part> parts = SplitInput(data, size);
    const Part& first = PartAt(parts, 0);
    const Part& second = PartAt(parts, 1);
    std::string typed = PartAt(parts, 2).value_or(kDefaultTyping);
    typed.erase(std::remove(typed.begin(), typed.end(), '/'), typed.end());
    if (typed.size() > kMaxTyped) typed.resize(kMaxTyped);
    PrepareScratch({{"First.tel", first}, {"Second.tel", second}});
    const std::vector<std::string> before = ScratchNames();

    const ToolRun run = RunTool(typed, false);
    Expect(ScratchNames() == before, "files were made or removed", &run);
    const auto firstAfter = ScratchRead("First.tel");
    const auto secondAfter = ScratchRead("Second.tel");
    if (run.exitCode == 65) {
        Expect(HasLongLine(first) || HasLongLine(second),
               "a file refused that holds no line over 255 characters", &run);
        Expect(run.out.ends_with(" длиннее 255 символов\n") ||
                   run.out.ends_with(" длиннее 255 символов (строки кончаются LF без CR?)\n"),
               "the refusal does not say which line is too long", &run);
        Expect(firstAfter == first && secondAfter == second, "a file changed in a refused run",
               &run);
        return 0;
    }
    ExpectOrderlyEnd(run);
    if (first && second && typed == kDefaultTyping) {
        Expect(!HasLongLine(second), "a line over 255 characters was cut", &run);
        Expect(firstAfter == Joined(*first, *second), "the first file did not grow as it should",
               &run);
        Expect(secondAfter == second, "the second file changed", &run);
        return 0;
    }
    const bool firstChanged = firstAfter != first;
    const bool secondChanged = secondAfter != second;
    Expect(!(firstChanged && secondChanged), "both files changed", &run);
    if (firstChanged) {
        Expect(second && firstAfter == Joined(*first, *second), "a file grew wrongly", &run);
        Expect(!HasLongLine(second), "a line over 255 characters was cut", &run);
    }
    if (secondChanged) {
        Expect(first && secondAfter == Joined(*second, *first), "a file grew wrongly", &run);
        Expect(!HasLongLine(first), "a line over 255 characters was cut", &run);
    }
    return 0;
}
