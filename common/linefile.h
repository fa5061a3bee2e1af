// The shared foundations of the tools: program start and end, the fail-stop check, the
// console and line files, in the order a tool uses them. The layer lives in folders, lowest
// first (DEVELOPING.md gives a paragraph to each); the operations here are defined in:
//
//   program/program.cpp    StartProgram, EndProgram, RunError, SystemDate
//   console/console.cpp    the console: ConsoleIn, ConsoleOut and their writes and reads,
//                          ClearScreen, MoveCursor, ReadKeyboardLine, KeyWaiting (drawn by
//                          console_term.cpp on a terminal, by console_plain.cpp otherwise)
//   files/names.cpp        FileExists, SameFile: names found as DOS would find them
//   durable/openfile.cpp   BindFile, the opens, CloseFile, EraseFile, RenameFile
//   durable/replace.cpp    FinishInterruptedWork, OpenLog, OpenTemporary, ReplaceLog,
//                          OpenAppendAllOrNothing: the changes that the journal protects
//   durable/lineio.cpp     RefuseLongLines, AcceptLfLineEnds, CheckLinesWhole, AtEnd,
//                          ReadLine, ReadLines, WriteText, WriteLine, WriteLines
//   report/failure.cpp     TellValueNotRead, TellNoneFound: lines for the operator
//
// Under them, internal to the layer: text/ (code page 866, texts, the locale's character
// set), system/ (signals, whole writes, the write-back helper), console/keys.cpp,
// report/ (the cause on standard error, the host's errors as error codes, the line for a
// log left as it was), files/identity.cpp (a root run as the directory's owner) and in
// durable/ the journal (journal_format.h its records, journal.cpp the open change,
// recovery.cpp finishing or taking back) and wholetext.cpp (a settings file put in place
// whole). No unit calls a unit of a folder above it.
//
// Names: the rule that clang-tidy checks is in DEVELOPING.md, section "Names".
//
// The rule of this layer: every file operation gives an error code, 0 for success, and
// the tool puts Check right behind it. Check returns when the code is 0 and otherwise
// ends the program at once with the run-time error report and the code as the exit
// code; nothing is cleaned up. The report names the line of the Check that found the
// failure, so a tool keeps all its checks in its main file, one per line. Console
// writes never fail and give no code.
//
// Names are code page 866 texts and are used as written. On this case-sensitive host a
// name that does not exist as written finds its file without regard to letter case in
// its directory, as DOS would; a file that exists in no case is created as written.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "text/text.h"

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
// A log that a rewrite would lose text of (a line over 255 characters, text behind an
// end-of-file mark) is left as it is; one line on the console says where.
constexpr int kTextWouldBeLost = 65;
// A root run in a directory of root's that others may write, or one that cannot take
// the rights of the directory's owner, is refused before anything is touched.
constexpr int kNoPermission = 77;
constexpr int kBreakExitCode = 255;
// A recovery on demand that left a journal to a running program or a busy file
// (EX_TEMPFAIL).
constexpr int kTryAgainLater = 75;

// A result with its error code, for the operations that also give a value.
template <class T>
struct Checked {
    int error;
    T value;
};

// --- Program ---------------------------------------------------------------------

// Takes over the console, the break key (Ctrl-C) and the signals for the run. Run as root
// in a directory of another user, the tool first takes that user's rights for the whole
// run; a root run in a directory of root's that others may write ends here with one line
// and kNoPermission, before anything is touched.
void StartProgram();

// Ends the run: the console is flushed and given back, and a break that is still
// pending ends it with "^C" and exit code 255 instead.
[[noreturn]] void EndProgram(int exitCode);

// What the command line option --recover does in place of a run: the interrupted work
// that a stopped run left in the current directory is finished or taken back, as a start
// does, and nothing else is done (no screen, no other file). One line on standard error
// says what was done with each journal, and nothing is said when there was none. The exit
// code is 0 when nothing is left, otherwise that of the first journal left alone: its
// error code, or kTryAgainLater when a running program or a busy file holds it.
[[noreturn]] void RecoverAndEnd();

// Ends the run as EndProgram does, with code as the exit code, then writes
// "Runtime error NNN at 0000:SSSS." and CR LF to standard output.
[[noreturn]] void RunError(int code, std::uint16_t site);

// The fail-stop check: returns when code is 0, otherwise RunError at this call site,
// whose source line is the site's value in the report.
inline void Check(int code, int site = __builtin_LINE()) {
    if (code != 0) RunError(code, static_cast<std::uint16_t>(site & 0xFFFF));
}

template <class T>
T Check(Checked<T> result, int site = __builtin_LINE()) {
    Check(result.error, site);
    return result.value;
}

// --- Date ------------------------------------------------------------------------

struct SystemDateParts {
    std::uint16_t Year;  // full year
    std::uint16_t Month;
    std::uint16_t Day;
    std::uint16_t DayOfWeek;  // 0 = Sunday
};

// Today from the system clock, in local time.
SystemDateParts SystemDate();

// --- Console ---------------------------------------------------------------------

// The keyboard (ConsoleIn) and the screen (ConsoleOut), open from StartProgram on.
// Their writes never fail: the break key is acted upon after every one of them, and
// before StartProgram nothing is shown.
struct Console {
    bool open = false;
};
extern Console ConsoleIn;
extern Console ConsoleOut;

// Writes the text; WriteLine adds CR LF.
void WriteText(Console& c, const Text& text);
void WriteLine(Console& c, const Text& text = Text{});

// Writes the pieces one after the other and ends the line: a message with typed names
// in it may be longer than one text holds.
void WriteLineOf(Console& c, std::initializer_list<Text> pieces);

// A text made ready for the console once, for one that a tool shows again and again (an
// archive's name at each switch): showing it converts nothing, and shows exactly what
// WriteText of its text shows. Made after StartProgram, which learns the character set.
struct ConsoleText {
    Text text;
    std::string glyphs;  // the glyphs of its bytes when each byte is a glyph; else empty
};
ConsoleText ForConsole(const Text& text);
void WriteText(Console& c, const ConsoleText& text);

// ReadKeyboardLine on ConsoleIn.
void ReadLine(Console& c, Text& line);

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

// --- Line files ------------------------------------------------------------------

enum class FileState { Unbound, Closed, Reading, Writing };
enum class FileKind { Disk, Device };

// What the open of a line file made of it, which decides how it is read, written and
// closed. The state follows from it: the first two read, the others write.
enum class OpenedAs {
    None,       // not open
    Read,       // OpenRead: read under a shared lock
    Log,        // OpenLog: read for its rewrite; text that the rewrite would lose stops the run
    Temporary,  // OpenTemporary: the log's new text
    Rewrite,    // OpenRewrite: made or emptied
    Unnamed,    // OpenRewrite of a new file in a pass's change: its name comes at its first
                // close, when it becomes a Rewrite
    WholeText,  // OpenReplace: the whole text goes in place at CloseFile
    Append,     // OpenAppend, OpenAppendOnNewLine, and OpenAppendAllOrNothing of a device
    AppendAllOrNothing,  // OpenAppendAllOrNothing: CloseFile makes it durable and completes
                         // the change that the open began
};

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
    std::string hostPath;     // the name as found on the host, set at every open
    bool typed = false;       // the operator typed the name: a FIFO or a device will do
    bool wholeLines = false;  // a line over 255 characters read stops the run
    bool lfEndsLine = false;  // an LF alone also ends a line read (settings)
    long linesRead = 0;       // lines handed out, to say where a log was refused
    bool pastMark = false;    // reading: the text ended at marks that only marks follow
    // What the open made of the file: how it is read, written and closed.
    OpenedAs openedAs = OpenedAs::None;
    // Writing into the buffer that the files written in turn share (ShareBuffer): the
    // chain of its blocks that hold this file's bytes, and how full the last one is.
    bool sharesBuffer = false;
    std::int16_t firstBlock = -1;
    std::int16_t lastBlock = -1;
    std::uint16_t lastFill = 0;
    // A pass's temporary file: while its new text is the log's own first bytes as they
    // stand, those bytes are not written again (they stay in the log). The log's handle
    // they are compared with, -1 once the new text differs; how many stay.
    int sameAsLog = -1;
    std::uint64_t stays = 0;
};

// --- Files -----------------------------------------------------------------------
//
// A run that changes several files, or a file in place, keeps a journal of the change in
// the current directory (named after the file it protects, ".jnl"), so that whatever
// stops it (a failure, the break key, SIGTERM or SIGHUP, a kill, a power cut) the files
// end up as they were before the run or as the run leaves them, never in between:
// a failure, the break and the end signals take the change back before the tool ends,
// and the next start of a tool that writes finishes or takes back what a kill left.
// Every sync this rests on is listed, in order, above ReplaceLog in durable/replace.cpp.

// Binds f to name, closed; no file access. The name is one the tool chose: the opens
// take only a regular file for it (a FIFO, a device or a socket is refused with 5, never
// waited for), and one that may make the file follows no symbolic link there.
void BindFile(LineFile& f, const Text& name);

// BindFile of a name the operator typed: opening the file named is the job, so a link is
// followed and a FIFO or a device is opened as any file.
void BindTypedFile(LineFile& f, const Text& name);

// True when name is a file (or a device) and not a directory; never fails.
bool FileExists(const Text& name);

// True when both names find the same existing file, as the opens would find them: the
// same device and inode, links followed. False when either is missing; opens nothing.
bool SameFile(const Text& a, const Text& b);

// Finishes what a stopped run left undone in the current directory: a log replacement
// that was committed is completed, any other change is taken back (every file as it was,
// the temporary file removed). A tool that writes calls it first, right after
// StartProgram. Journals that a live run holds, or that another user made, are left.
[[nodiscard]] int FinishInterruptedWork();

// Opens an existing file for reading from its start. It is shared-locked while open, so
// that it is never read while a tool rewrites it.
[[nodiscard]] int OpenRead(LineFile& f);

// Makes f a file that is only read but whose lines must not be cut: a line over 255
// characters fails with kTextWouldBeLost and the line's number, as in a log. Text behind
// an end-of-file mark is not read, as in any file. Set before it is opened; it holds for
// later opens.
void RefuseLongLines(LineFile& f);

// Reads a regular file open for reading (RefuseLongLines), from its start, through to the
// end of its text and goes back to its start: a line over 255 characters fails as above
// before the run has written anything. Other files (a device, a pipe) are left for the
// reading itself to refuse.
[[nodiscard]] int CheckLinesWhole(LineFile& f);

// Makes f a settings file as Linux editors write it: an LF alone also ends a line, so that
// LF line ends read as CR LF ones do. Its lines are read into a text (ReadLine). Set before
// it is opened; it holds for later opens.
void AcceptLfLineEnds(LineFile& f);

// Opens a log that the tool will rewrite, for reading: refused with 5 when the log or its
// directory may not be written, so that nothing is done to a log that cannot be
// rewritten. The log is locked (see below) until ReplaceLog. Reading it is strict: a
// line over 255 characters, or text behind an end-of-file mark (other than more marks),
// which the rewrite would lose, fails with kTextWouldBeLost and the line's number.
[[nodiscard]] int OpenLog(LineFile& f);

// Creates or empties the temporary file that receives the new text of the open log, and
// begins the pass's change: every file that the run opens for writing until ReplaceLog
// (archives) belongs to it and is taken back with it.
[[nodiscard]] int OpenTemporary(LineFile& temp, const LineFile& log);

// OpenLog, OpenTemporary, OpenRewrite and the appends take an exclusive advisory lock
// (flock) on the file, held until it is closed: while another program holds it, the
// tool says so on the console and waits. A logger that appends to a log the same way
// (lock, append, unlock) never loses a line to a tool. A file that the run itself holds
// open under another name (a link) is refused with 5 instead of waited for.

// Creates the file, or empties an existing one, for writing; a symbolic link at its name
// is refused (5), as it is for the temporary file. In a pass's change the file must be
// new or empty.
[[nodiscard]] int OpenRewrite(LineFile& f);

// Opens a small file (settings) whose whole text the writes replace: nothing reaches it
// until CloseFile, which puts the new text in place in one step that no stop can leave
// half done. An existing file keeps its owner, mode and links; a missing one is made.
[[nodiscard]] int OpenReplace(LineFile& f);

// Opens an existing file for writing behind its text. An end-of-file mark (1Ah) in its
// last 128 bytes cuts the file at the first mark; the new text follows there.
[[nodiscard]] int OpenAppend(LineFile& f);

// OpenAppend of a file of records (an archive): when its text ends without a line end,
// a line end comes first, so that a new record never continues a cut one. Nothing of
// the old text is changed.
[[nodiscard]] int OpenAppendOnNewLine(LineFile& f);

// OpenAppend as a change of its own: the file receives all of the new text or none. A
// failure, the break or an end signal before CloseFile cuts it back to its old text (and
// so does the next start after a kill); CloseFile makes the whole of it durable.
[[nodiscard]] int OpenAppendAllOrNothing(LineFile& f);

// Makes f one of the files written in turn that share one buffer (the archives of a
// pass): such a file holds no buffer of its own, so that many can be open at once in
// little memory, and when the shared buffer is full each file's bytes still reach it in
// one large write. A file that shares must stay where it is while it is open, and CloseFile
// passes its bytes as for any file. Set before it is opened; it holds for later opens.
void ShareBuffer(LineFile& f);

// How many more files the run may hold open at once, room kept for the layer's own.
int FilesLeftToOpen();

// The bytes a line file's buffer holds: a whole number of 128-byte blocks, large enough
// for disk speed.
constexpr std::size_t kLineFileBuffer = 512 * 128;

// The parts of AtEnd, ReadLine in place and WriteLine of a line in place that their
// inline fast paths below leave to the layer: a refill, the end of the text, a line the
// buffer does not hold whole, a full buffer.
[[nodiscard]] Checked<bool> AtEndOutOfLine(LineFile& f);
struct LineInPlace;
[[nodiscard]] int ReadLineOutOfLine(LineFile& f, LineInPlace& line);
[[nodiscard]] int WriteLineOutOfLine(LineFile& f, const LineInPlace& line);

// True at the end of the text: no byte left, or the next byte is 1Ah (not consumed).
[[nodiscard]] inline Checked<bool> AtEnd(LineFile& f) {
    if (f.position < f.textEnd) return {0, false};  // text waits in the buffer
    return AtEndOutOfLine(f);
}

// True while f has lines to read: not AtEnd. A failure ends the run as Check does, the
// report naming the caller's line.
inline bool MoreLines(LineFile& f, int site = __builtin_LINE()) {
    return !Check(AtEnd(f), site);
}

// The next line, at most 255 bytes; CR ends a line and one LF behind it is eaten, LF
// alone is an ordinary byte, the rest of a longer line is skipped. At the end of the
// text it gives an empty line and moves nothing.
[[nodiscard]] int ReadLine(LineFile& f, Text& line);

// A line read in place: where it stands in its file's buffer, to be looked at, changed
// where it is and written on without a copy of its own. It is valid until the next
// AtEnd, ReadLine or CloseFile of that file.
struct LineInPlace {
    LineSpan text;
    bool endsInCrLf = false;  // CR LF follows it in the buffer: its bytes as written follow
};

// The end of the line that starts at from, among its next count bytes: the first CR, or
// where an LF alone also ends a line (AcceptLfLineEnds) the first LF or CR; null when
// they hold none. Every reader finds a line's end with it.
inline unsigned char* FindLineEnd(const LineFile& f, unsigned char* from, std::size_t count) {
    auto* cr = static_cast<unsigned char*>(std::memchr(from, '\r', count));
    if (!f.lfEndsLine) return cr;
    auto* lf = static_cast<unsigned char*>(
        std::memchr(from, '\n', cr != nullptr ? static_cast<std::size_t>(cr - from) : count));
    return lf != nullptr ? lf : cr;
}

// ReadLine, in place: the same lines, the same end of the text and the same refusals.
[[nodiscard]] inline int ReadLine(LineFile& f, LineInPlace& line) {
    if (f.state == FileState::Reading && f.position < f.textEnd) {
        // The usual line: whole in the buffer, and the byte behind its end fetched.
        unsigned char* from = f.buffer.get() + f.position;
        const std::size_t avail = f.textEnd - f.position;
        const unsigned char* end =
            FindLineEnd(f, from, avail < kMaxText + 1 ? avail : kMaxText + 1);
        if (end != nullptr && static_cast<std::size_t>(end - from) + 1 < avail) {
            line.endsInCrLf = end[0] == '\r' && end[1] == '\n';
            line.text = {from, static_cast<int>(end - from)};
            f.position += static_cast<std::size_t>(end - from) + (line.endsInCrLf ? 2 : 1);
            ++f.linesRead;
            return 0;
        }
    }
    return ReadLineOutOfLine(f, line);
}

// Lines read in place as a run, for a copy that leaves them as they are: the next line
// and the whole lines that stand behind it in the buffer, as long as each is as WriteLine
// would write it (at most 255 bytes, then CR LF). When the next line is not such a line,
// the run is that line alone, as ReadLine gives it, and bytes is null.
struct LineRun {
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;  // the run's bytes, line ends included
    LineInPlace line;        // the line alone
};

// ReadLine for a run of lines; the same lines, the same end of the text.
[[nodiscard]] int ReadLines(LineFile& f, LineRun& run);

// Writes the text; WriteLine adds CR LF.
[[nodiscard]] int WriteText(LineFile& f, const Text& text);
[[nodiscard]] int WriteLine(LineFile& f, const Text& text = Text{});
[[nodiscard]] inline int WriteLine(LineFile& f, const LineInPlace& line) {
    const std::size_t count = static_cast<std::size_t>(line.text.length) + 2;
    if (f.state == FileState::Writing && f.kind == FileKind::Disk && !f.sharesBuffer &&
        line.endsInCrLf && f.position + count < kLineFileBuffer) {
        // The line and the CR LF behind it, as they stand, at once.
        std::memcpy(f.buffer.get() + f.position, line.text.bytes, count);
        f.position += count;
        return 0;
    }
    return WriteLineOutOfLine(f, line);
}
// Writes a run's lines, the same bytes as WriteLine of each of them.
[[nodiscard]] int WriteLines(LineFile& f, const LineRun& run);

// Passes what the buffer holds to the file and closes it; the file is closed even
// when this fails.
[[nodiscard]] int CloseFile(LineFile& f);

// Puts the new text of the log, in the temporary file (open from OpenTemporary), in place
// of the log's text (open from OpenLog): the temporary file and every file the pass
// wrote (archives) are made durable and the change is committed; then the new text is
// copied over the log's own file, which keeps its owner, mode, links and open
// descriptors, and what a logger appended meanwhile follows it. The temporary file is
// removed, both files are closed and their locks let go, and temp is bound to the log's
// name. When the log has gained lines since the pass reached its end, nothing is done and
// the answer is false: the caller passes the new lines and asks again. A failure before
// the commit leaves the log as it was; one after it leaves the rest to the next start.
// Its syncs are items 3 to 10 of the list above it in durable/replace.cpp.
[[nodiscard]] Checked<bool> ReplaceLog(LineFile& temp, LineFile& log);

// Deletes the closed file's name.
[[nodiscard]] int EraseFile(LineFile& f);

// Gives the closed file a new name, which must not exist; f is bound to it afterwards.
[[nodiscard]] int RenameFile(LineFile& f, const Text& newName);

// --- Lines for the operator ---------------------------------------------------------
//
// One line on standard error, "<tool>: <file>: <what>", in the operator's language (that
// of LC_ALL, LC_MESSAGES or LANG: Russian or English) and the locale's character set, so
// that cron mails it; left out where standard error is the terminal the screen is drawn
// on. The console shows nothing of it.

// How a settings value is read.
enum class ValueForm { Number, Date };

// A setting's value, on the line of the settings file read last, does not read as it
// should (a typo, a blank too many): says so, with the key, the value as it stands and
// the value taken for it.
void TellValueNotRead(const LineFile& settings, const Text& key, const Text& value, ValueForm form,
                      const Text& taken);

// None of the named files is in the current directory (a run in the wrong directory):
// says so, naming the directory.
void TellNoneFound(std::initializer_list<Text> names);
