// filejoin: asks for two file names and appends the lines of the second file to the
// first, which grows in place; the second file is only read.

#include "linefile.h"
#include "text.h"
#include "usage.h"

namespace {

constexpr Text kTitle = Cp866("******************** Объединение двух файлов *******************");
constexpr Text kFirstPrompt = Cp866("Введите имя первого файла: ");
constexpr Text kSecondPrompt = Cp866("Введите имя второго файла: ");
constexpr Text kFile = Cp866("Файл ");
constexpr Text kAdded = Cp866(" успешно добавлен в файл ");
constexpr Text kNotFound = Cp866("Не найден файл ");
constexpr Text kOr = Cp866(" или ");
constexpr Text kExclamation = Cp866("!!!");
constexpr Text kCannotAdd = Cp866(" нельзя добавить в файл ");
constexpr Text kSameFile = Cp866(": это один и тот же файл!!!");

// Copies every line of the source behind what the target holds. The lines that are
// copied as they stand (255 bytes at most, ended by CR LF) go in runs, straight from the
// source's buffer; every other line is copied as ReadLine gives it.
void AppendLines(LineFile& SourceFile, LineFile& TargetFile, LineRun& CopiedLines) {
    while (MoreLines(SourceFile)) {
        Check(ReadLines(SourceFile, CopiedLines));
        Check(WriteLines(TargetFile, CopiedLines));
    }
}

}  // namespace

// What --help says.
constexpr Usage kUsage = {
    "filejoin",
    "Asks for two file names and appends the lines of the second file to the first.\n"
    "The names are typed, or read from standard input, one a line, when that is not\n"
    "a terminal.\n",
};

int main(int argc, char** argv) {
    HandleArguments(argc, argv, kUsage);
    StartProgram();
    Check(FinishInterruptedWork());
    ClearScreen();
    WriteLine(ConsoleOut, kTitle);
    WriteLine(ConsoleOut);
    WriteText(ConsoleOut, kFirstPrompt);
    const Text FirstName = ReadKeyboardLine();
    WriteText(ConsoleOut, kSecondPrompt);
    const Text SecondName = ReadKeyboardLine();

    const bool secondFound = FileExists(SecondName);
    const bool firstFound = FileExists(FirstName);
    if (!secondFound || !firstFound) {
        WriteLineOf(ConsoleOut, {kNotFound, FirstName, kOr, SecondName, kExclamation});
        EndProgram(0);
    }
    // A file appended to itself would meet its own new lines and grow until the disk is
    // full, whatever names or links it was given by.
    if (SameFile(FirstName, SecondName)) {
        WriteLineOf(ConsoleOut, {kFile, SecondName, kCannotAdd, FirstName, kSameFile});
        EndProgram(0);
    }

    LineFile TargetFile;
    LineFile SourceFile;
    BindTypedFile(TargetFile, FirstName);
    BindTypedFile(SourceFile, SecondName);
    Check(OpenAppendAllOrNothing(TargetFile));
    // A line too long to be copied whole stops the run, and the first file is put back.
    RefuseLongLines(SourceFile);
    Check(OpenRead(SourceFile));
    LineRun CopiedLines;
    AppendLines(SourceFile, TargetFile, CopiedLines);
    Check(CloseFile(TargetFile));
    Check(CloseFile(SourceFile));

    WriteLineOf(ConsoleOut, {kFile, SecondName, kAdded, FirstName});
    EndProgram(0);
}
