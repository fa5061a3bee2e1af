// callarch on hostile logs, settings and an existing archive, on 20/05/2024 (day
// number 18034): the run ends with exit code 0; the settings are read as the keys say,
// an LF alone ending a line of them too;
// when the scan is due every line of each log (as the line rules read it) is either in
// the new log or at the end of the archive of its month, in log order, and nothing else
// changes; "Scan.cfg" is left in its three-line form. A log that its rewrite would lose
// text of is refused with 65: it and what follows are left as they were. The day numbers are
// 16-bit, the sums that compare them 32-bit, as callarch takes them.
//
// Input parts: Data.tel, DataQUOR.txt, Scan.cfg, Dt042024.tel.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "reference.h"
#include "tool_harness.h"

namespace {

struct Date {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
};

constexpr Date kToday = {2024, 5, 20};
constexpr std::string_view kExistingArchive = "Dt042024.tel";

std::int16_t DayNumber(const Date& d) {
    const std::int64_t year = d.year < 100 ? d.year + 2000 : d.year;
    return ReferenceWrap16(year * 365 + std::int64_t{d.month} * 30 + d.day);
}

std::uint16_t Unsigned(std::int16_t v) {
    return static_cast<std::uint16_t>(v);
}

std::string DateText(const Date& d) {
    std::int16_t y = static_cast<std::int16_t>(d.year);
    if (d.year >= 100) y = ReferenceWrap16(std::int64_t{d.year} - 2000);
    if (y < 0) y = 0;
    return ReferenceTwoDigitText(static_cast<std::int16_t>(d.day)) + "/" +
           ReferenceTwoDigitText(static_cast<std::int16_t>(d.month)) + "/" +
           ReferenceTwoDigitText(y);
}

struct Settings {
    std::int16_t savingDayCount = 31;
    Date lastUpdate = {2000, 1, 1};
    std::int16_t scanPeriod = 0;
};

bool Holds(const std::string& line, std::string_view key) {
    return line.find(key) != std::string::npos;
}

// Each key test sees the line as the test before it left it; three matches end the
// reading.
Settings Load(const std::optional<std::string>& file) {
    Settings s;
    if (!file) return s;
    int count = 0;
    for (std::string line : ReferenceSettingsLines(*file)) {
        if (count > 2) break;
        if (Holds(line, "SavingDayCount=")) {
            line = ReferenceTail(line, 16);
            s.savingDayCount = std::max<std::int16_t>(ReferenceTextToInt(line), 0);
            ++count;
        }
        if (Holds(line, "LastUpdate=")) {
            line = ReferenceTail(line, 12);
            s.lastUpdate.day = Unsigned(ReferenceField(line, 1));
            s.lastUpdate.month = Unsigned(ReferenceField(line, 4));
            s.lastUpdate.year = Unsigned(ReferenceTextToInt(ReferenceTail(line, 7).substr(0, 4)));
            ++count;
        }
        if (Holds(line, "ScanPeriod=")) {
            line = ReferenceTail(line, 12);
            s.scanPeriod = ReferenceTextToInt(line);
            ++count;
        }
    }
    return s;
}

std::string Saved(const Settings& s) {
    return "SavingDayCount=" + ReferenceIntToText(s.savingDayCount) +
           "\r\nLastUpdate=" + DateText(s.lastUpdate) +
           "\r\nScanPeriod=" + ReferenceIntToText(s.scanPeriod) + "\r\n";
}

// The files after the run, by name.
using Files = std::map<std::string, std::string>;

// The archive that the last archived line went to.
struct OpenArchive {
    std::string name;
    std::string* bytes = nullptr;
};

// An archive that was there before the run is opened behind its text once; later
// opens find it ending in CR LF and with no mark near its end.
std::string& ArchiveFor(const std::string& name, Files& files, std::set<std::string>& opened,
                        OpenArchive& current) {
    if (current.bytes == nullptr || name != current.name) {
        const bool before = files.contains(name) && !opened.contains(name);
        opened.insert(name);
        current.bytes = &files[name];
        if (before) *current.bytes = ReferenceAppendOnNewLine(*current.bytes);
        current.name = name;
    }
    return *current.bytes;
}

// One log's pass: kept lines to the new log, old ones to the archive of their month.
void Pass(const std::string& logName, const std::string& prefix, const Settings& s, Files& files,
          std::set<std::string>& opened) {
    std::string kept;
    OpenArchive current;
    for (const std::string& line : ReferenceLines(files[logName])) {
        const Date record = {Unsigned(ReferenceWrap16(ReferenceField(line, 7) + 2000)),
                             Unsigned(ReferenceField(line, 4)), Unsigned(ReferenceField(line, 1))};
        std::string* to = &kept;
        if (std::int32_t{DayNumber(record)} + s.savingDayCount < DayNumber(kToday)) {
            const std::string name =
                prefix + ReferenceTwoDigitText(static_cast<std::int16_t>(record.month)) +
                ReferenceIntToText(static_cast<std::int16_t>(record.year)) + ".tel";
            to = &ArchiveFor(name, files, opened, current);
        }
        *to += line;
        *to += "\r\n";
    }
    files[logName] = kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Part> parts = SplitInput(data, size);
    const Part& log = PartAt(parts, 0);
    const Part& quorLog = PartAt(parts, 1);
    const Part& settingsFile = PartAt(parts, 2);
    const Part& archive = PartAt(parts, 3);
    const std::string archiveName(kExistingArchive);
    PrepareScratch({{"Data.tel", log},
                    {"DataQUOR.txt", quorLog},
                    {"Scan.cfg", settingsFile},
                    {archiveName, archive}});

    const ToolRun run = RunTool("", true);

    Settings settings = Load(settingsFile);
    Files expected;
    if (log) expected["Data.tel"] = *log;
    if (quorLog) expected["DataQUOR.txt"] = *quorLog;
    if (archive) expected[archiveName] = *archive;
    if (settingsFile) expected["Scan.cfg"] = *settingsFile;
    const bool due =
        std::int32_t{DayNumber(settings.lastUpdate)} + settings.scanPeriod <= DayNumber(kToday);
    // A log that its rewrite would lose text of ends the run there, with the passes
    // before it done and the settings as they were.
    std::string refusal;
    if (due) {
        std::set<std::string> opened;
        for (const auto& [name, prefix, part] :
             {std::tuple{"Data.tel", "Dt", &log}, std::tuple{"DataQUOR.txt", "QU", &quorLog}}) {
            if (!*part) continue;
            const ReferenceLoss loss = ReferenceLostText(**part);
            if (loss.line != 0) {
                refusal = ReferenceRefusal(name, loss);
                break;
            }
            Pass(name, prefix, settings, expected, opened);
        }
        settings.lastUpdate = kToday;
    }
    if (refusal.empty()) {
        ExpectOrderlyEnd(run);
        expected["Scan.cfg"] = Saved(settings);
    } else {
        ExpectRefusal(run, refusal);
    }

    std::vector<std::string> names;
    for (const auto& [name, bytes] : expected) {
        names.push_back(name);
        const std::string what = "the file " + name + " differs";
        Expect(ScratchRead(name) == bytes, what.c_str(), &run);
    }
    Expect(ScratchNames() == names, "other files than the logs, archives and settings", &run);
    return 0;
}
