// callarch: on the schedule kept in "Scan.cfg", moves every record of the two call logs
// that is older than the saving period into a monthly archive of its log.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "dates.h"
#include "linefile.h"
#include "program/usage.h"

namespace {

struct LogEntry {
    Text LogName;
    Text ArchivePrefix;
};

// The logs, processed in this order.
constexpr std::array<LogEntry, 2> kLogTable = {{
    {Cp866("Data.tel"), Cp866("Dt")},
    {Cp866("DataQUOR.txt"), Cp866("QU")},
}};

constexpr Text kTempName = Cp866("DataTel.tmp");
constexpr Text kSettingsName = Cp866("Scan.cfg");
constexpr Text kSavingDayCountKey = Cp866("SavingDayCount=");
constexpr Text kLastUpdateKey = Cp866("LastUpdate=");
constexpr Text kScanPeriodKey = Cp866("ScanPeriod=");

constexpr Text kHeading =
    Cp866("Проверка базы переговоров на наличие старых записей (Разбивка по месяцам)");
constexpr Text kWaiting = Cp866("Немного подождите, идет архивация ");
constexpr Text kEllipsis = Cp866("...");
constexpr Text kWritingTo = Cp866("Запись в файл: ");
constexpr Text kOk = Cp866(" - Ok");
constexpr Text kNextTomorrow = Cp866("Следующая проверка будет завтра...");
constexpr Text kNextIn = Cp866("Следующая проверка будет через ");
constexpr Text kDays = Cp866(" дней.");

constexpr int kWaitingRow = 3;
constexpr int kArchiveRow = 5;

// The archives of a pass stay open, so that a switch to an archive that is open costs no
// system call; beyond as many as the run may hold open (and this many, for the memory of
// their names), the one used longest ago is closed.
constexpr std::size_t kMostArchivesOpen = 1024;

// The run's values: the three settings, as the defaults give them or Scan.cfg, and the
// day of the run.
struct ScanRun {
    std::int16_t SavingDayCount = 0;  // days a record stays in its log
    CallDate LastUpdate;              // the day of the last scan
    std::int16_t ScanPeriod = 0;      // days from one scan to the next
    CallDate Today;
};

// An open archive, found by the month and year of its lines: two dates with another
// month or year always have other archive names. Its name is ready for the console, so
// that a switch to it converts nothing.
struct OpenArchive {
    LineFile file;
    ConsoleText shownName;
    std::uint16_t Month = 0;
    std::uint16_t Year = 0;
    std::uint64_t lastUse = 0;
};

// The archives of one log's pass.
struct Archives {
    std::vector<OpenArchive> open;  // room for the most at the start: never moved
    std::size_t most = 1;
    std::vector<std::uint16_t> slots;  // an open archive's place + 1, by month and year
    std::uint64_t uses = 0;
    OpenArchive* current = nullptr;  // the archive of the last archived line
    ConsoleText writingTo;           // the switch message before the name
};

void SetDefaults(ScanRun& run) {
    run.SavingDayCount = 31;
    run.LastUpdate = CallDate{.Year = 2000, .Month = 1, .Day = 1};
    run.LastUpdate.DayNumber = DayNumberOf(run.LastUpdate);
    run.ScanPeriod = 0;
}

CallDate TakeToday() {
    const SystemDateParts now = SystemDate();
    CallDate today =
        CallDate{.Year = now.Year, .Month = now.Month, .Day = now.Day, .DayOfWeek = now.DayOfWeek};
    if (today.Year < 100) today.Year = static_cast<std::uint16_t>(today.Year + 2000);
    today.DayNumber = DayNumberOf(today);
    return today;
}

// The text from the column right behind the key, as if the key began the line.
Text ValueBehind(const Text& line, const Text& key) {
    return TailFrom(line, Length(key) + 1);
}

// Characters 7 to 10 of a date value, as far as the value holds them: two for DD/MM/YY,
// four for DD/MM/YYYY.
Text YearDigits(const Text& value) {
    return MakeText(View(TailFrom(value, kYearColumn)).substr(0, 4));
}

void TakeSavingDayCount(ScanRun& run, const Text& value) {
    run.SavingDayCount = TextToInt(value);
    if (run.SavingDayCount < 0) run.SavingDayCount = 0;
}

void TakeLastUpdate(ScanRun& run, const Text& value) {
    run.LastUpdate.Day = static_cast<std::uint16_t>(FieldValue(value, kDayColumn));
    run.LastUpdate.Month = static_cast<std::uint16_t>(FieldValue(value, kMonthColumn));
    run.LastUpdate.Year = static_cast<std::uint16_t>(TextToInt(YearDigits(value)));
    run.LastUpdate.DayNumber = DayNumberOf(run.LastUpdate);
}

void TakeScanPeriod(ScanRun& run, const Text& value) {
    run.ScanPeriod = TextToInt(value);
}

Text GiveSavingDayCount(const ScanRun& run) {
    return IntToText(run.SavingDayCount);
}

Text GiveLastUpdate(const ScanRun& run) {
    return DateText(run.LastUpdate);
}

Text GiveScanPeriod(const ScanRun& run) {
    return IntToText(run.ScanPeriod);
}

// A date value whose day, month and year read as numbers.
bool ReadsAsDate(const Text& value) {
    return ReadsAsNumber(ColumnPair(value, kDayColumn)) &&
           ReadsAsNumber(ColumnPair(value, kMonthColumn)) && ReadsAsNumber(YearDigits(value));
}

// The settings of Scan.cfg, in the order they are looked for on a line and written.
struct SettingsKey {
    Text key;
    void (*take)(ScanRun& run, const Text& value);
    Text (*give)(const ScanRun& run);
    ValueForm form;
    bool (*reads)(const Text& value);  // true when the value reads as its form
};

constexpr std::array<SettingsKey, 3> kSettingsKeys = {{
    {kSavingDayCountKey, TakeSavingDayCount, GiveSavingDayCount, ValueForm::Number, ReadsAsNumber},
    {kLastUpdateKey, TakeLastUpdate, GiveLastUpdate, ValueForm::Date, ReadsAsDate},
    {kScanPeriodKey, TakeScanPeriod, GiveScanPeriod, ValueForm::Number, ReadsAsNumber},
}};

// Each key's test sees the line as the test before it left it; once as many keys have
// matched as there are, the rest of the file is not read. A value that does not read as
// its form is taken as the rules read it, and the operator is told.
void LoadScanSettings(ScanRun& run) {
    if (!FileExists(kSettingsName)) return;
    LineFile settings;
    BindFile(settings, kSettingsName);
    AcceptLfLineEnds(settings);
    Check(OpenRead(settings));
    std::size_t found = 0;
    Text line;
    while (MoreLines(settings) && found < kSettingsKeys.size()) {
        Check(ReadLine(settings, line));
        for (const SettingsKey& setting : kSettingsKeys) {
            if (!Contains(line, setting.key)) continue;
            line = ValueBehind(line, setting.key);
            setting.take(run, line);
            if (!setting.reads(line)) {
                TellValueNotRead(settings, setting.key, line, setting.form, setting.give(run));
            }
            ++found;
        }
    }
    Check(CloseFile(settings));
}

// Always the same three lines, whatever the file held before.
void SaveScanSettings(const ScanRun& run) {
    LineFile settings;
    BindFile(settings, kSettingsName);
    Check(OpenReplace(settings));
    for (const SettingsKey& setting : kSettingsKeys) {
        Check(WriteText(settings, setting.key));
        Check(WriteLine(settings, setting.give(run)));
    }
    Check(CloseFile(settings));
}

std::size_t SlotOf(const Archives& archives, std::uint16_t month, std::uint16_t year) {
    const std::uint32_t key = (std::uint32_t{month} << 16) | year;
    return static_cast<std::size_t>((key * 2654435761U) >> 16) & (archives.slots.size() - 1);
}

OpenArchive* FindArchive(Archives& archives, const CallDate& date) {
    for (std::size_t at = SlotOf(archives, date.Month, date.Year);;
         at = (at + 1) & (archives.slots.size() - 1)) {
        const std::uint16_t slot = archives.slots[at];
        if (slot == 0) return nullptr;
        OpenArchive& archive = archives.open[slot - 1U];
        if (archive.Month == date.Month && archive.Year == date.Year) return &archive;
    }
}

void IndexArchives(Archives& archives) {
    std::fill(archives.slots.begin(), archives.slots.end(), 0);
    for (std::size_t i = 0; i < archives.open.size(); ++i) {
        const OpenArchive& archive = archives.open[i];
        std::size_t at = SlotOf(archives, archive.Month, archive.Year);
        while (archives.slots[at] != 0) at = (at + 1) & (archives.slots.size() - 1);
        archives.slots[at] = static_cast<std::uint16_t>(i + 1);
    }
}

void StartArchives(Archives& archives) {
    archives.most = std::min(kMostArchivesOpen, static_cast<std::size_t>(FilesLeftToOpen()));
    archives.open.clear();
    archives.open.reserve(archives.most);
    std::size_t size = 2;
    while (size < 2 * archives.most) size *= 2;
    archives.slots.assign(size, 0);
    archives.current = nullptr;
    archives.writingTo = ForConsole(kWritingTo);
}

// A place for an archive not open yet: a new one, or the one used longest ago, closed.
OpenArchive& FreeArchive(Archives& archives) {
    if (archives.open.size() < archives.most) {
        OpenArchive& archive = archives.open.emplace_back();
        ShareBuffer(archive.file);
        return archive;
    }
    OpenArchive* oldest = &archives.open.front();
    for (OpenArchive& archive : archives.open) {
        if (archive.lastUse < oldest->lastUse) oldest = &archive;
    }
    if (oldest->file.state == FileState::Writing) Check(CloseFile(oldest->file));
    return *oldest;
}

// Makes the archive of the record's month current: one that is open already, or the one
// of archiveName opened behind its old text, or created. An archive is never truncated,
// and new records start on a line of their own even behind a cut line that an
// interrupted run left. (One that another archive's name links to is closed while that
// one is open: it is opened again.)
void SwitchArchive(Archives& archives, const LogEntry& entry, const CallDate& recordDate) {
    OpenArchive* archive = FindArchive(archives, recordDate);
    ConsoleText archiveName;  // made only for an archive that is not open
    if (archive == nullptr)
        archiveName = ForConsole(ArchiveFileName(entry.ArchivePrefix, recordDate));
    MoveCursor(1, kArchiveRow);
    WriteText(ConsoleOut, archives.writingTo);
    WriteText(ConsoleOut, archive != nullptr ? archive->shownName : archiveName);
    if (archive == nullptr) {
        archive = &FreeArchive(archives);
        archive->Month = recordDate.Month;
        archive->Year = recordDate.Year;
        IndexArchives(archives);
        BindFile(archive->file, archiveName.text);
        archive->shownName = std::move(archiveName);
    }
    if (archive->file.state != FileState::Writing) {
        if (FileExists(archive->file.name)) {
            Check(OpenAppendOnNewLine(archive->file));
        } else {
            Check(OpenRewrite(archive->file));
        }
    }
    archive->lastUse = ++archives.uses;
    archives.current = archive;
}

// Every archive of the pass closed, so that all of them are on disk before the log is
// replaced.
void CloseArchives(Archives& archives) {
    for (OpenArchive& archive : archives.open) {
        if (archive.file.state == FileState::Writing) Check(CloseFile(archive.file));
    }
    archives.open.clear();
    std::fill(archives.slots.begin(), archives.slots.end(), 0);
    archives.current = nullptr;
}

// Every line of the log goes, in log order, either to the temporary file or to the
// archive of its month, from where it stands in the log's buffer. The archives are
// switched where the month or the year of the archived lines changes (where the archive
// name does); kept lines in between leave the archive current.
void ArchiveLines(LineFile& log, LineFile& temp, Archives& archives, const LogEntry& entry,
                  const ScanRun& run) {
    LineInPlace line;
    while (MoreLines(log)) {
        Check(ReadLine(log, line));
        const CallDate recordDate = DecodeCallDate(line.text);
        if (RecordIsOld(recordDate, run.SavingDayCount, run.Today)) {
            const OpenArchive* current = archives.current;
            if (current == nullptr || recordDate.Month != current->Month ||
                recordDate.Year != current->Year) {
                SwitchArchive(archives, entry, recordDate);
            }
            Check(WriteLine(archives.current->file, line));
        } else {
            Check(WriteLine(temp, line));
        }
    }
}

// The log is rewritten only when its archives are on disk; until then it is unchanged,
// and a pass that does not complete takes back what it wrote to them.
void ArchiveLog(const LogEntry& entry, const ScanRun& run) {
    MoveCursor(1, kWaitingRow);
    WriteLine(ConsoleOut, Join(kWaiting, entry.LogName, kEllipsis));
    LineFile log;
    LineFile temp;
    Archives archives;
    BindFile(log, entry.LogName);
    Check(OpenLog(log));
    BindFile(temp, kTempName);
    Check(OpenTemporary(temp, log));
    StartArchives(archives);
    // Lines that a logger adds meanwhile are passed too, before the log is replaced; the
    // first archived line among them switches to its archive again.
    do {
        ArchiveLines(log, temp, archives, entry, run);
        CloseArchives(archives);
    } while (!Check(ReplaceLog(temp, log)));
}

void ShowNextScan(const ScanRun& run) {
    if (run.ScanPeriod == 1) {
        WriteLine(ConsoleOut, kNextTomorrow);
        return;
    }
    WriteText(ConsoleOut, kNextIn);
    WriteText(ConsoleOut, IntToText(run.ScanPeriod));
    WriteLine(ConsoleOut, kDays);
}

}  // namespace

// What --help says.
constexpr Usage kUsage = {
    "callarch",
    "Moves the calls of Data.tel and DataQUOR.txt that are older than the saving\n"
    "period into monthly archive files (Dt112026.tel, QU112026.tel, ...), on the\n"
    "schedule and with the saving period kept in Scan.cfg.\n",
};

int main(int argc, char** argv) {
    HandleArguments(argc, argv, kUsage);
    StartProgram();
    Check(FinishInterruptedWork());
    ScanRun run;
    SetDefaults(run);
    run.Today = TakeToday();
    LoadScanSettings(run);
    if (ScanDue(run.LastUpdate, run.ScanPeriod, run.Today)) {
        ClearScreen();
        WriteLine(ConsoleOut, kHeading);
        bool logFound = false;
        for (const LogEntry& entry : kLogTable) {
            if (!FileExists(entry.LogName)) continue;
            ArchiveLog(entry, run);
            logFound = true;
        }
        if (!logFound) TellNoneFound({kLogTable[0].LogName, kLogTable[1].LogName});
        run.LastUpdate = run.Today;
        WriteLine(ConsoleOut, kOk);
        ShowNextScan(run);
    }
    SaveScanSettings(run);
    EndProgram(0);
}
