// callarch: on the schedule kept in "Scan.cfg", moves every record of the two call logs
// that is older than the saving period into a monthly archive of its log.
#include <array>
#include <cstdint>

#include "dates.h"
#include "linefile.h"
#include "usage.h"

namespace {

struct LogEntry {
    Text LogName;
    Text ArchivePrefix;
};

// The logs, processed in this order.
constexpr std::array<LogEntry, 2> LogTable = {{
    {Cp866("Data.tel"), Cp866("Dt")},
    {Cp866("DataQUOR.txt"), Cp866("QU")},
}};

constexpr Text kTempName = Cp866("DataTel.tmp");
constexpr Text kSettingsName = Cp866("Scan.cfg");
constexpr Text kSavingDayCountKey = Cp866("SavingDayCount=");
constexpr Text kLastUpdateKey = Cp866("LastUpdate=");
constexpr Text kScanPeriodKey = Cp866("ScanPeriod=");

// Names that differ from each other and from every archive name, so that the first
// archived line of a pass always opens its archive.
constexpr Text kNoArchive = Cp866("aaa");
constexpr Text kNoPreviousArchive = Cp866("ddd");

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

// The run's values.
std::int16_t SavingDayCount = 0;
CallDate LastUpdate;
std::int16_t ScanPeriod = 0;
CallDate Today;
Text ArchiveName;
Text PreviousArchiveName;
bool ArchiveOpen = false;

void SetDefaults() {
    SavingDayCount = 31;
    LastUpdate = CallDate{.Year = 2000, .Month = 1, .Day = 1};
    LastUpdate.DayNumber = DayNumberOf(LastUpdate);
    ScanPeriod = 0;
}

void TakeToday() {
    const SystemDateParts now = SystemDate();
    Today =
        CallDate{.Year = now.year, .Month = now.month, .Day = now.day, .DayOfWeek = now.dayOfWeek};
    if (Today.Year < 100) Today.Year = static_cast<std::uint16_t>(Today.Year + 2000);
    Today.DayNumber = DayNumberOf(Today);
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

// Each test sees the line as the test before it left it; after three matches the rest
// of the file is not read.
void LoadScanSettings() {
    if (!FileExists(kSettingsName)) return;
    LineFile settings;
    BindFile(settings, kSettingsName);
    Check(OpenRead(settings));
    int count = 0;
    Text line;
    while (!Check(AtEnd(settings)) && count <= 2) {
        Check(ReadLine(settings, line));
        if (Contains(line, kSavingDayCountKey)) {
            line = ValueBehind(line, kSavingDayCountKey);
            SavingDayCount = TextToInt(line);
            if (SavingDayCount < 0) SavingDayCount = 0;
            ++count;
        }
        if (Contains(line, kLastUpdateKey)) {
            line = ValueBehind(line, kLastUpdateKey);
            LastUpdate.Day = static_cast<std::uint16_t>(FieldValue(line, kDayColumn));
            LastUpdate.Month = static_cast<std::uint16_t>(FieldValue(line, kMonthColumn));
            LastUpdate.Year = static_cast<std::uint16_t>(TextToInt(YearDigits(line)));
            LastUpdate.DayNumber = DayNumberOf(LastUpdate);
            ++count;
        }
        if (Contains(line, kScanPeriodKey)) {
            line = ValueBehind(line, kScanPeriodKey);
            ScanPeriod = TextToInt(line);
            ++count;
        }
    }
    Check(CloseFile(settings));
}

// Always the same three lines, whatever the file held before.
void SaveScanSettings() {
    LineFile settings;
    BindFile(settings, kSettingsName);
    Check(OpenReplace(settings));
    Check(WriteText(settings, kSavingDayCountKey));
    Check(WriteLine(settings, IntToText(SavingDayCount)));
    Check(WriteText(settings, kLastUpdateKey));
    Check(WriteLine(settings, DateText(LastUpdate)));
    Check(WriteText(settings, kScanPeriodKey));
    Check(WriteLine(settings, IntToText(ScanPeriod)));
    Check(CloseFile(settings));
}

// Closes the open archive and opens the one of ArchiveName behind its old text, or
// creates it: an archive is never truncated, and new records start on a line of their
// own even behind a cut line that an interrupted run left.
void SwitchArchive(LineFile& archive) {
    MoveCursor(1, kArchiveRow);
    Check(WriteText(ConsoleOut, kWritingTo));
    Check(WriteText(ConsoleOut, ArchiveName));
    if (ArchiveOpen) Check(CloseFile(archive));
    ArchiveOpen = true;
    BindFile(archive, ArchiveName);
    if (FileExists(ArchiveName)) {
        Check(OpenAppendOnNewLine(archive));
    } else {
        Check(OpenRewrite(archive));
    }
}

// Every line of the log goes, in log order, either to the temporary file or to the
// archive of its month; kept lines in between leave the archive open.
void ArchiveLines(LineFile& log, LineFile& temp, LineFile& archive, const LogEntry& entry) {
    // The name depends on the month and the year alone, and building it for every line
    // cost a fifth of the pass: it is built again only when they change.
    CallDate named;  // year 0, which no record has: the first old line builds the name
    Text line;
    while (!Check(AtEnd(log))) {
        Check(ReadLine(log, line));
        const CallDate recordDate = DecodeCallDate(line);
        if (RecordIsOld(recordDate, SavingDayCount, Today)) {
            if (recordDate.Month != named.Month || recordDate.Year != named.Year) {
                ArchiveName = ArchiveFileName(entry.ArchivePrefix, recordDate);
                named = recordDate;
            }
            if (ArchiveName != PreviousArchiveName) SwitchArchive(archive);
            Check(WriteLine(archive, line));
        } else {
            Check(WriteLine(temp, line));
        }
        if (PreviousArchiveName != ArchiveName) PreviousArchiveName = ArchiveName;
    }
}

// The log is rewritten only when its archives are on disk; until then it is unchanged,
// and a pass that does not complete takes back what it wrote to them.
void ArchiveLog(const LogEntry& entry) {
    MoveCursor(1, kWaitingRow);
    Check(WriteLine(ConsoleOut, Join(kWaiting, entry.LogName, kEllipsis)));
    ArchiveName = kNoArchive;
    PreviousArchiveName = kNoPreviousArchive;
    ArchiveOpen = false;
    LineFile log;
    LineFile temp;
    LineFile archive;
    BindFile(log, entry.LogName);
    Check(OpenLog(log));
    BindFile(temp, kTempName);
    Check(OpenTemporary(temp, log));
    BindFile(archive, ArchiveName);
    // Lines that a logger adds meanwhile are passed too, before the log is replaced. The
    // archive is closed before each replace, so that it is on disk first.
    do {
        ArchiveLines(log, temp, archive, entry);
        if (ArchiveOpen) Check(CloseFile(archive));
        ArchiveOpen = false;
        PreviousArchiveName = kNoPreviousArchive;
    } while (!Check(ReplaceLog(temp, log)));
}

void ShowNextScan() {
    if (ScanPeriod == 1) {
        Check(WriteLine(ConsoleOut, kNextTomorrow));
        return;
    }
    Check(WriteText(ConsoleOut, kNextIn));
    Check(WriteText(ConsoleOut, IntToText(ScanPeriod)));
    Check(WriteLine(ConsoleOut, kDays));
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
    SetDefaults();
    TakeToday();
    LoadScanSettings();
    if (ScanDue(LastUpdate, ScanPeriod, Today)) {
        ClearScreen();
        Check(WriteLine(ConsoleOut, kHeading));
        for (const LogEntry& entry : LogTable) {
            if (FileExists(entry.LogName)) ArchiveLog(entry);
        }
        LastUpdate = Today;
        Check(WriteLine(ConsoleOut, kOk));
        ShowNextScan();
    }
    SaveScanSettings();
    EndProgram(0);
}
