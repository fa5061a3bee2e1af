// callfix: brings the two-digit year of every call in Data.tel that lies before the
// current year up to the current year, and drops the calls shorter than the minimum
// kept in MovShort.cfg. The log is rewritten through DataTmp.tmp.
#include <cstdint>

#include "linefile.h"
#include "program/usage.h"
#include "record.h"

namespace {

constexpr Text kSettingsName = Cp866("MovShort.cfg");
constexpr Text kLogName = Cp866("Data.tel");
constexpr Text kTempName = Cp866("DataTmp.tmp");
constexpr Text kMinDurationKey = Cp866("MinDuration=");
// The value stands behind the key as if the key began the line.
constexpr int kValueColumn = 13;
constexpr Text kWorkingFirst = Cp866("Немного подождите, идет коррекция 2000-го года и");
constexpr Text kWorkingSecond = Cp866("удаление разговоров малой продолжительности...");
constexpr int kWorkingRow = 3;

// The run's values, settled before the pass.
struct Correction {
    std::uint16_t CurrentYear;
    std::int16_t MinDuration;
};

std::uint16_t TakeCurrentYear() {
    std::uint16_t year = SystemDate().Year;
    if (year < 100) year = static_cast<std::uint16_t>(year + 2000);
    return year;
}

// The first line that holds the key carries the minimum; later lines are not read. A
// missing file is made with the default, an existing one is never rewritten. A value that
// is no number is taken as 0, and the operator is told.
std::int16_t LoadMinDuration() {
    std::int16_t minDuration = 0;
    LineFile settings;
    BindFile(settings, kSettingsName);
    if (FileExists(kSettingsName)) {
        AcceptLfLineEnds(settings);
        Check(OpenRead(settings));
        bool keyFound = false;
        Text line;
        while (MoreLines(settings) && !keyFound) {
            Check(ReadLine(settings, line));
            if (Contains(line, kMinDurationKey)) {
                const Text value = TailFrom(line, kValueColumn);
                minDuration = TextToInt(value);
                if (!ReadsAsNumber(value)) {
                    TellValueNotRead(settings, kMinDurationKey, value, ValueForm::Number,
                                     IntToText(minDuration));
                }
                keyFound = true;
            }
        }
    } else {
        Check(OpenReplace(settings));
        Check(WriteLine(settings, Join(kMinDurationKey, IntToText(minDuration))));
    }
    Check(CloseFile(settings));
    return minDuration;
}

// Copies the log from where it stands to its end, every line with its year corrected,
// leaving out the calls shorter than the minimum. Each line is corrected where it stands
// in the log's buffer and written on from there.
void CorrectLines(LineFile& log, LineFile& temp, const Correction& correction) {
    LineInPlace line;
    while (MoreLines(log)) {
        Check(ReadLine(log, line));
        CorrectYear(line.text, correction.CurrentYear);
        if (CallDuration(line.text) >= correction.MinDuration) Check(WriteLine(temp, line));
    }
}

}  // namespace

// What --help says.
constexpr Usage kUsage = {
    "callfix",
    "Brings the two-digit year of every call in Data.tel that lies before the\n"
    "current year up to the current year, and drops the calls shorter than\n"
    "MinDuration seconds, kept in MovShort.cfg (made with MinDuration=0 when it is\n"
    "missing).\n",
};

int main(int argc, char** argv) {
    HandleArguments(argc, argv, kUsage);
    StartProgram();
    Check(FinishInterruptedWork());
    Correction correction{};
    correction.CurrentYear = TakeCurrentYear();
    correction.MinDuration = LoadMinDuration();
    if (!FileExists(kLogName)) {
        TellNoneFound({kLogName});
        EndProgram(0);
    }

    ClearScreen();
    MoveCursor(1, kWorkingRow);
    WriteLine(ConsoleOut, kWorkingFirst);
    WriteLine(ConsoleOut, kWorkingSecond);

    LineFile log;
    LineFile temp;
    BindFile(log, kLogName);
    Check(OpenLog(log));
    BindFile(temp, kTempName);
    Check(OpenTemporary(temp, log));
    // Lines that a logger adds meanwhile are corrected too, before the log is replaced.
    do {
        CorrectLines(log, temp, correction);
    } while (!Check(ReplaceLog(temp, log)));
    EndProgram(0);
}
