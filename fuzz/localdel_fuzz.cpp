// localdel on a hostile log, with or without a stale DataTel.tmp: the run ends with
// exit code 0, and the new log holds exactly the lines of the old one (as the line
// rules read them) whose number field, from column 41, holds at least four digits that
// begin with 07 or 8, each as it was read and ended by CR LF. A log that the rewrite
// would lose text of is refused with 65 and left as it was.
//
// Input parts: Data.tel, DataTel.tmp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reference.h"
#include "tool_harness.h"

namespace {

constexpr std::size_t kNumberColumn = 41;

bool Stays(const std::string& line) {
    std::string digits;
    for (const char c : ReferenceTail(line, kNumberColumn)) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    return digits.size() >= 4 && (digits.starts_with("8") || digits.starts_with("07"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Part> parts = SplitInput(data, size);
    const Part& log = PartAt(parts, 0);
    const Part& staleTemp = PartAt(parts, 1);
    PrepareScratch({{"Data.tel", log}, {"DataTel.tmp", staleTemp}});

    const ToolRun run = RunTool("", false);
    if (log && ReferenceLostText(*log).line != 0) {
        ExpectRefusal(run, ReferenceRefusal("Data.tel", ReferenceLostText(*log)));
        Expect(ScratchRead("Data.tel") == log, "a refused log changed", &run);
        Expect(ScratchNames() == std::vector<std::string>{"Data.tel"},
               "a refused run left other files", &run);
        return 0;
    }
    ExpectOrderlyEnd(run);

    if (!log) {
        Expect(ScratchRead("DataTel.tmp") == staleTemp, "a missing log: the files changed", &run);
        Expect(!ScratchRead("Data.tel"), "a missing log was made", &run);
        return 0;
    }
    std::vector<std::string> kept;
    for (const std::string& line : ReferenceLines(*log)) {
        if (Stays(line)) kept.push_back(line);
    }
    Expect(ScratchRead("Data.tel") == ReferenceWritten(kept), "the new log differs", &run);
    Expect(ScratchNames() == std::vector<std::string>{"Data.tel"},
           "other files than the log are left", &run);
    return 0;
}
