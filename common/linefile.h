// Program start and end, the fail-stop check, the console and line files.
//
// The rule of this layer: every file operation gives an error code, 0 for success, and
// the tool puts Check right behind it. Check returns when the code is 0 and otherwise
// ends the program at once with the run-time error report and the code as the exit
// code; nothing is cleaned up. The report names the line of the Check that found the
// failure, so a tool keeps all its checks in its main file, one per line.
//
// Names are code page 866 texts and are used as written. On this case-sensitive host a
// name that does not exist as written finds its file without regard to letter case in
// its directory, as DOS would; a file that exists in no case is created as written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "text.h"

// Error codes and exit codes.
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kTooManyOpenFiles = 4;
constexpr int kAccessDenied = 5;
constexpr int kNotSameDevice = 17;
constexpr int kDiskWriteError = 101;
constexpr int kFileNotAssigned = 102;
constexpr int kFileNotOpen = 103;
constexpr int kNotOpenForInput = 104;
constexpr int kNotOpenForOutput = 105;
constexpr int kWriteProtected = 150;
constexpr int kWriteFault = 160;
constexpr int kReadFault = 161;
constexpr int kBreakExitCode = 255;

// A result with its error code, for the operations that also give a value.
template <class T>
struct Checked {
    int error;
    T value;
};

// --- Program ---------------------------------------------------------------------

// Takes over the console, the break key (Ctrl-C) and the signals for the run.
void StartProgram();

// Ends the run: the console is flushed and given back, and a break that is still
// pending ends it with "^C" and exit code 255 instead.
[[noreturn]] void EndProgram(int exitCode);

// Ends the run as EndProgram does, with code as the exit code, then writes
// "Runtime error NNN at 0000:SSSS." and CR LF to standard output.
[[noreturn]] void RunError(int code, std::uint16_t site);

// The fail-stop check: returns when code is 0, otherwise RunError at this call site,
// whose source line is the site's value in the report.
void Check(int code, int site = __builtin_LINE());

template <class T>
T Check(Checked<T> result, int site = __builtin_LINE()) {
    Check(result.error, site);
    return result.value;
}

// --- Date ------------------------------------------------------------------------

struct SystemDateParts {
    std::uint16_t year;  // full year
    std::uint16_t month;
    std::uint16_t day;
    std::uint16_t dayOfWeek;  // 0 = Sunday
};

// Today from the system clock, in local time.
SystemDateParts SystemDate();

// --- Line files ------------------------------------------------------------------

enum class FileState { Unbound, Closed, Reading, Writing };
enum class FileKind { Disk, Device, Console };

// A text file read or written line by line through a large buffer. A full buffer passes
// its whole lines to the system and the rest at CloseFile, so a run stopped at any
// moment, or a full disk, leaves only whole lines behind.
struct LineFile {
    Text name;
    FileState state = FileState::Unbound;
    FileKind kind = FileKind::Disk;
    int handle = -1;
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t position = 0;   // reading: next byte to hand out; writing: bytes held
    std::size_t end = 0;        // reading: bytes fetched
    std::size_t textEnd = 0;    // reading: the first end-of-file mark fetched, or end
    bool locked = false;        // holds the exclusive lock of a log being rewritten
    bool wrote = false;         // received bytes since it was opened
    std::size_t unstarted = 0;  // bytes written since the disk was last asked to start
    std::uint64_t device = 0;   // the open file's identity, for the lock's check
    std::uint64_t inode = 0;
    std::string hostPath;  // the name as found on the host, set at every open
};

// The keyboard and the screen, open from StartProgram on. WriteText and WriteLine on
// ConsoleOut never fail; ReadLine on ConsoleIn is ReadKeyboardLine.
extern LineFile ConsoleIn;
extern LineFile ConsoleOut;

// --- Console ---------------------------------------------------------------------

// Blanks the window and puts the cursor at column 1, row 1.
void ClearScreen();

// Puts the cursor at column, row (from 1); outside the window it does nothing.
void MoveCursor(int column, int row);

// One line typed at the keyboard with the line editor, without its line end, at most
// 126 characters. Without a terminal: one line of standard input, echoed.
Text ReadKeyboardLine();

// True when a keystroke is waiting (or standard input has data or has ended); the key
// is not taken. A false answer first waits a little, so a loop on it does not spin.
bool KeyWaiting();

// --- Files -----------------------------------------------------------------------

// Binds f to name, closed; no file access.
void BindFile(LineFile& f, const Text& name);

// True when name is a file (or a device) and not a directory; never fails.
bool FileExists(const Text& name);

// True when both names find the same existing file, as the opens would find them: the
// same device and inode, links followed. False when either is missing; opens nothing.
bool SameFile(const Text& a, const Text& b);

// Opens an existing file for reading from its start.
[[nodiscard]] int OpenRead(LineFile& f);

// Opens a log that the tool will replace: OpenRead, refused with 5 when the log or its
// directory may not be written, so that nothing is done to a log that cannot be
// replaced. The log is locked (see below) until ReplaceLog.
[[nodiscard]] int OpenLog(LineFile& f);

// OpenLog, OpenRewrite and OpenAppend take an exclusive advisory lock (flock) on the
// file, held until it is closed: while another program holds it, the tool says so on
// the console and waits. A logger that appends to a log the same way (lock, check that
// the name still finds the file it opened, append, close) never loses a line to a tool.

// Creates the file, or empties an existing one, for writing.
[[nodiscard]] int OpenRewrite(LineFile& f);

// Opens an existing file for writing behind its text. An end-of-file mark (1Ah) in its
// last 128 bytes cuts the file at the first mark; the new text follows there.
[[nodiscard]] int OpenAppend(LineFile& f);

// OpenAppend of a file of records (an archive): when its text ends without a line end,
// as a run stopped while it wrote leaves it, a line end comes first, so that a new
// record never continues a cut one. Nothing of the old text is changed.
[[nodiscard]] int OpenAppendOnNewLine(LineFile& f);

// True at the end of the text: no byte left, or the next byte is 1Ah (not consumed).
[[nodiscard]] Checked<bool> AtEnd(LineFile& f);

// The next line, at most 255 bytes; CR ends a line and one LF behind it is eaten, LF
// alone is an ordinary byte, the rest of a longer line is skipped. At the end of the
// text it gives an empty line and moves nothing.
[[nodiscard]] int ReadLine(LineFile& f, Text& line);

// Writes the text; WriteLine adds CR LF.
[[nodiscard]] int WriteText(LineFile& f, const Text& text);
[[nodiscard]] int WriteLine(LineFile& f, const Text& text = Text{});

// Passes what the buffer holds to the file and closes it; the file is closed even
// when this fails.
[[nodiscard]] int CloseFile(LineFile& f);

// Puts the temporary file, still open for writing, in the place of the log (open from
// OpenLog, or closed), in one atomic step, after the temporary file and every file that
// the run wrote and closed (archives included) are on disk; the directory entry is made
// durable too. The new log takes the old one's permission bits and its name as found on
// the host; both files are closed and their locks let go, and temp is bound to the
// log's name. When the log has gained lines since the pass reached its end, nothing is
// replaced and the answer is false: the caller passes the new lines and asks again.
// On failure the log is unchanged.
[[nodiscard]] Checked<bool> ReplaceLog(LineFile& temp, LineFile& log);

// Deletes the closed file's name.
[[nodiscard]] int EraseFile(LineFile& f);

// Gives the closed file a new name, which must not exist; f is bound to it afterwards.
[[nodiscard]] int RenameFile(LineFile& f, const Text& newName);
