// localdel: drops the local calls from Data.tel, keeping only the calls whose number
// begins with "07" or "8". The log is rewritten through DataTel.tmp.
#include "linefile.h"
#include "number.h"
#include "program/usage.h"

namespace {

constexpr Text kLogName = Cp866("Data.tel");
constexpr Text kTempName = Cp866("DataTel.tmp");
constexpr Text kWorking = Cp866("Удаление городских звонков. Немного подождите...");
constexpr Text kNotFound = Cp866("Не найден файл ");

// Copies the calls that stay from where the log stands to its end, exactly as read: each
// is looked at where it stands in the log's buffer and written on from there.
void DropLocalCalls(LineFile& log, LineFile& temp) {
    LineInPlace line;
    while (MoreLines(log)) {
        Check(ReadLine(log, line));
        if (StaysInLog(line.text)) Check(WriteLine(temp, line));
    }
}

}  // namespace

// What --help says.
constexpr Usage kUsage = {
    "localdel",
    "Drops the local calls from Data.tel: a call stays only when the digits of its\n"
    "number are at least four and begin with 07 or 8.\n",
};

int main(int argc, char** argv) {
    HandleArguments(argc, argv, kUsage);
    StartProgram();
    Check(FinishInterruptedWork());
    ClearScreen();
    WriteLine(ConsoleOut, kWorking);
    if (!FileExists(kLogName)) {
        WriteText(ConsoleOut, kNotFound);
        WriteText(ConsoleOut, kLogName);
        WriteLine(ConsoleOut);
        TellNoneFound({kLogName});
        EndProgram(0);
    }

    LineFile log;
    LineFile temp;
    BindFile(log, kLogName);
    BindFile(temp, kTempName);
    Check(OpenLog(log));
    Check(OpenTemporary(temp, log));
    // Lines that a logger adds meanwhile are filtered too, before the log is replaced.
    do {
        DropLocalCalls(log, temp);
    } while (!Check(ReplaceLog(temp, log)));
    EndProgram(0);
}
