// filejoin: asks for two file names and appends the lines of the second file to the
// first, which grows in place; the second file is only read.

#include "linefile.h"
#include "program/usage.h"
#include "text/text.h"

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
void AppendLines(LineFile& sourceFile, LineFile& targetFile, LineRun& copiedLines) {
    while (MoreLines(sourceFile)) {
        Check(ReadLines(sourceFile, copiedLines));
        Check(WriteLines(targetFile, copiedLines));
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
    const Text firstName = ReadKeyboardLine();
    WriteText(ConsoleOut, kSecondPrompt);
    const Text secondName = ReadKeyboardLine();

    const bool secondFound = FileExists(secondName);
    const bool firstFound = FileExists(firstName);
    if (!secondFound || !firstFound) {
        WriteLineOf(ConsoleOut, {kNotFound, firstName, kOr, secondName, kExclamation});
        EndProgram(0);
    }
    // A file appended to itself would meet its own new lines and grow until the disk is
    // full, whatever names or links it was given by.
    if (SameFile(firstName, secondName)) {
        WriteLineOf(ConsoleOut, {kFile, secondName, kCannotAdd, firstName, kSameFile});
        EndProgram(0);
    }

    LineFile targetFile;
    LineFile sourceFile;
    BindTypedFile(targetFile, firstName);
    BindTypedFile(sourceFile, secondName);
    Check(OpenAppendAllOrNothing(targetFile));
    // A line too long to be copied whole stops the run, and the first file is put back.
    RefuseLongLines(sourceFile);
    Check(OpenRead(sourceFile));
    LineRun copiedLines;
    AppendLines(sourceFile, targetFile, copiedLines);
    Check(CloseFile(targetFile));
    Check(CloseFile(sourceFile));

    WriteLineOf(ConsoleOut, {kFile, secondName, kAdded, firstName});
    EndProgram(0);
}
