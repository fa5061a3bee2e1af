// dupfind: asks for the name of a line file and separates its repeated consecutive
// lines from the rest. One copy of every run of equal lines goes to "lalala.tmp", the
// repeats go to "povtors.tmp"; the file itself is only read.
#include "linefile.h"
#include "program/usage.h"
#include "text/text.h"

namespace {

constexpr Text kTitle = Cp866("**************  Проверка на повторяющиеся записи **************");
constexpr Text kPrompt = Cp866("Введите имя файла, с которым хотите поработать: ");
constexpr Text kFile = Cp866("Файл ");
constexpr Text kNotFound = Cp866(" не найден!!!");
constexpr Text kCannotCheck = Cp866(" нельзя проверить: это ");
constexpr Text kCannotWrite = Cp866(" нельзя записать: это ");
constexpr Text kResultFileIs = Cp866("файл с результатами ");
constexpr Text kDuplicatesFileIs = Cp866("файл с найденными повторами ");
constexpr Text kExclamation = Cp866("!!!");
constexpr Text kResultReport = Cp866("Файл с результатами - ");
constexpr Text kDuplicatesReport = Cp866("Файл с найденными повторами - ");
constexpr Text kResultFileName = Cp866("lalala.tmp");
constexpr Text kDuplicatesFileName = Cp866("povtors.tmp");

constexpr unsigned char kUnderscore = '_';
constexpr unsigned char kColon = ':';

// Some loggers put '_' behind the duration where others put ':'; both mean the same,
// so lines are compared (and kept) with ':' there.
void NormaliseLine(const LineSpan& line) {
    if (line.length >= kMarkColumn && line.bytes[kMarkColumn - 1] == kUnderscore) {
        line.bytes[kMarkColumn - 1] = kColon;
    }
}

// The pass behind the first line: a repeat of the line before goes to the duplicates
// at once, a different line lets the line before go to the result. Each line is looked
// at where it stands in the input's buffer; the line before is kept as a text of its own.
// The last line read is left in previousLine for the caller.
void SeparateRepeats(LineFile& inputFile, LineFile& resultFile, LineFile& duplicatesFile,
                     Text& previousLine) {
    LineInPlace currentLine;
    while (MoreLines(inputFile)) {
        Check(ReadLine(inputFile, currentLine));
        NormaliseLine(currentLine.text);
        if (View(currentLine.text) == View(previousLine)) {
            Check(WriteLine(duplicatesFile, currentLine));
        } else {
            Check(WriteLine(resultFile, previousLine));
        }
        previousLine = MakeText(View(currentLine.text));
    }
}

}  // namespace

// What --help says.
constexpr Usage kUsage = {
    "dupfind",
    "Asks for the name of a file and separates its repeated consecutive lines:\n"
    "lalala.tmp receives the file with every run of equal lines reduced to one\n"
    "line, povtors.tmp the repeats. The file itself is not changed. The name is\n"
    "typed, or read from standard input when that is not a terminal.\n",
};

int main(int argc, char** argv) {
    HandleArguments(argc, argv, kUsage);
    StartProgram();
    ClearScreen();
    WriteLine(ConsoleOut, kTitle);
    WriteLine(ConsoleOut);
    WriteText(ConsoleOut, kPrompt);
    const Text inputName = ReadKeyboardLine();

    if (!FileExists(inputName)) {
        WriteLineOf(ConsoleOut, {kFile, inputName, kNotFound});
        EndProgram(0);
    }

    const Text resultName = kResultFileName;
    const Text duplicatesName = kDuplicatesFileName;
    // Making the output files would empty the input when it is one of them, under
    // whatever name or link it was given.
    if (SameFile(inputName, resultName)) {
        WriteLineOf(ConsoleOut,
                    {kFile, inputName, kCannotCheck, kResultFileIs, resultName, kExclamation});
        EndProgram(0);
    }
    if (SameFile(inputName, duplicatesName)) {
        WriteLineOf(ConsoleOut, {kFile, inputName, kCannotCheck, kDuplicatesFileIs, duplicatesName,
                                 kExclamation});
        EndProgram(0);
    }

    // Two names of one file would wait for each other's lock for ever.
    if (SameFile(duplicatesName, resultName)) {
        WriteLineOf(ConsoleOut,
                    {kFile, duplicatesName, kCannotWrite, kResultFileIs, resultName, kExclamation});
        EndProgram(0);
    }

    LineFile inputFile;
    LineFile resultFile;
    LineFile duplicatesFile;
    BindTypedFile(inputFile, inputName);
    BindFile(resultFile, resultName);
    BindFile(duplicatesFile, duplicatesName);
    // A line too long to be kept whole stops the run before the outputs are emptied.
    RefuseLongLines(inputFile);
    Check(OpenRead(inputFile));
    Check(CheckLinesWhole(inputFile));
    Check(OpenRewrite(resultFile));
    Check(OpenRewrite(duplicatesFile));

    Text previousLine;
    // No end test before the first line: an empty file gives one empty line.
    Check(ReadLine(inputFile, previousLine));
    NormaliseLine(SpanOf(previousLine));
    SeparateRepeats(inputFile, resultFile, duplicatesFile, previousLine);
    Check(WriteLine(resultFile, previousLine));

    Check(CloseFile(inputFile));
    Check(CloseFile(resultFile));
    Check(CloseFile(duplicatesFile));

    WriteLine(ConsoleOut);
    WriteLineOf(ConsoleOut, {kResultReport, resultName});
    WriteLineOf(ConsoleOut, {kDuplicatesReport, duplicatesName});

    // The key is left in the queue, for whatever reads the keyboard next.
    while (!KeyWaiting()) {
    }
    EndProgram(0);
}
