// callfix on a hostile log and settings file, on 20/05/2024: the run ends with exit
// code 0; the minimum is the value behind "MinDuration=" in the first line that holds
// it (an LF alone ends a settings line too); the new log holds the lines of the old one whose
// duration is at least the minimum, with a year before 2024 in columns 7-8 made 24 and every other
// byte kept. A missing settings file is made with "MinDuration=0", an existing one is left alone. A
// log that the rewrite would lose text of is refused with 65 and left as it was.
//
// Input parts: Data.tel, MovShort.cfg.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reference.h"
#include "tool_harness.h"

namespace {

constexpr std::string_view kKey = "MinDuration=";
constexpr std::size_t kValueColumn = 13;
constexpr int kCurrentYear = 2024;
constexpr std::size_t kYearColumn = 7;

std::int32_t MinDurationOf(const std::optional<std::string>& settings) {
    if (!settings) return 0;
    for (const std::string& line : ReferenceSettingsLines(*settings)) {
        if (line.find(kKey) != std::string::npos) {
            return ReferenceTextToInt(ReferenceTail(line, kValueColumn));
        }
    }
    return 0;
}

// Hours, minutes and seconds in columns 19-20, 22-23 and 25-26, summed in 32 bits as
// callfix sums them, so that calls of more than nine hours stay positive.
std::int32_t DurationOf(const std::string& line) {
    return ReferenceField(line, 19) * 3600 + ReferenceField(line, 22) * 60 +
           ReferenceField(line, 25);
}

std::string Corrected(std::string line) {
    const int year = std::max(ReferenceField(line, kYearColumn) + 2000, kCurrentYear);
    const std::string digits = ReferenceTwoDigitText(static_cast<std::int16_t>(year - 2000));
    for (std::size_t k = 0; k < 2; ++k) {
        if (kYearColumn - 1 + k < line.size()) line[kYearColumn - 1 + k] = digits[k];
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Part> parts = SplitInput(data, size);
    const Part& log = PartAt(parts, 0);
    const Part& settings = PartAt(parts, 1);
    PrepareScratch({{"Data.tel", log}, {"MovShort.cfg", settings}});

    const ToolRun run = RunTool("", true);
    Expect(ScratchRead("MovShort.cfg") == (settings ? *settings : "MinDuration=0\r\n"),
           "the settings file is not as it should be", &run);
    if (log && ReferenceLostText(*log).line != 0) {
        ExpectRefusal(run, ReferenceRefusal("Data.tel", ReferenceLostText(*log)));
        Expect(ScratchRead("Data.tel") == log, "a refused log changed", &run);
        Expect(ScratchNames() == std::vector<std::string>{"Data.tel", "MovShort.cfg"},
               "a refused run left other files", &run);
        return 0;
    }
    ExpectOrderlyEnd(run);
    if (!log) {
        Expect(ScratchNames() == std::vector<std::string>{"MovShort.cfg"},
               "a missing log: other files were made", &run);
        return 0;
    }
    const std::int32_t minimum = MinDurationOf(settings);
    std::vector<std::string> kept;
    for (const std::string& line : ReferenceLines(*log)) {
        const std::string fixed = Corrected(line);
        if (DurationOf(fixed) >= minimum) kept.push_back(fixed);
    }
    Expect(ScratchRead("Data.tel") == ReferenceWritten(kept), "the new log differs", &run);
    Expect(ScratchNames() == std::vector<std::string>{"Data.tel", "MovShort.cfg"},
           "other files than the log and the settings are left", &run);
    return 0;
}
