// The journal of a change to files (internal to the layer).
//
// A change that spans several files, or rewrites a file in place, is written down in a
// journal beside the files before it is made, so that a run that stops at any moment (an
// error, the break key, a signal, a kill, a power cut) leaves what the next start can
// finish or take back:
//
// - undo records, each durable before the change it covers: the length of a file
//   before the run's first change to it and the bytes that change cuts off its end, or
//   the name of a file the run creates. A change that was never committed is taken back
//   with them: every file as it was, byte for byte, the temporary file removed.
// - the commit record: the new text of a log is complete and durable in its temporary
//   file. From then on the change is never taken back but finished: that text is copied
//   over the log in place, and what a logger appended meanwhile moved behind it.
// - a whole new text for a small file (a settings file), put in place the same way.
//
// Locks are taken files first and the journal last; a recovery that finds a file busy
// leaves the journal for a later start, and never waits while it holds one. A recovery
// changes a file only while its name finds the file the journal recorded, as the change
// can have left it; a journal that is not the user's own is not acted upon.
//
// The records and the bytes of a journal: journal_format.h; what a recovery does with
// them: recovery.cpp; every sync that makes them durable, in order: the list above
// ReplaceLog in replace.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "durable/journal_format.h"

// The files that the caller already holds locked, so that a recovery does not wait for
// them; a zero identity holds nothing.
struct HeldFiles {
    FileIdentity log;
    FileIdentity temp;
};

// The journal that protects a file: in dir, named after the file with the extension
// ".jnl" ("DataTel.tmp" gives "DataTel.jnl").
std::string JournalNameFor(const std::string& dir, const std::string& hostPath);

// What a recovery did with one journal of the directory, for a run that only recovers
// and says so.
enum class Recovered { Finished, TakenBack, LeftAlone };
struct RecoveryEnd {
    std::string journal;
    Recovered how = Recovered::LeftAlone;
    int code = 0;      // left alone: the error code of its refusal; 0 when it waits for later
    std::string said;  // left alone: the line already written about it, or the one to write
};

// Finishes or takes back every change that a journal of the current directory holds and
// that no live run is working on. 0, or the error code of a failed step (the journal
// then stays for a later start). With ends, every journal is tried and what became of it
// noted there; the answer is then 0.
int RecoverJournals(const HeldFiles& held = {}, std::vector<RecoveryEnd>* ends = nullptr);

// Opens and locks the journal and makes it the run's open change; what it held from a
// stopped run is finished or taken back first. One change is open at a time.
int BeginChange(const std::string& journalPath, const HeldFiles& held);

// True while a change is open; safe to ask in a signal handler.
bool ChangeOpen();

// The temporary file of the open change: removed when the change is taken back.
int NoteTemporary(const std::string& path);

// Before the first change to an existing file (open as fd): its length and the bytes
// from cutAt to its end, which the change removes. Durable on return, or, when not
// durable, by the next MakeNotesDurable, which the caller makes before the change.
int NoteAppend(const std::string& path, int fd, off_t cutAt, off_t length,
               const unsigned char* removed, std::size_t count, bool durable = true);

// Before a file is created (or given its name). Durable as NoteAppend says.
int NoteCreate(const std::string& path, bool durable = true);
// The same for a file made without a name (open as fd), given its name next: taking the
// change back removes the name only while it finds this file.
int NoteCreate(const std::string& path, int fd, bool durable);

// Makes every note of the open change durable; cheap when all are.
int MakeNotesDurable();

// The directory dir was synced: a journal of the open change in it has its name on disk.
void NoteDirectorySynced(const std::string& dir);

// The run made, linked, removed or renamed a name: the next sync of a directory is needed.
void NoteNamesChanged();

// True when dir is the open change's directory and no name changed since the change last
// synced it: a sync of it now would change nothing on disk.
bool DirectoryDurable(const std::string& dir);

// True when the open change has noted nothing but its temporary file and took no stopped
// run's work over: taking it back touches no file but that one.
bool ChangeNotesOnlyItsTemporary();

// True when a new text of that many bytes in the temporary file goes into the commit record:
// the temporary file then needs no sync.
bool TextGoesInTheCommit(std::uint64_t bytes);

// Commits the open change: the log's first `stays` bytes as they stand, then the temporary
// file's text, are to take the place of the log's first passed bytes. The text is durable
// in the temporary file, with its directory entry, or goes into the record (textInCommit,
// as TextGoesInTheCommit decided on the file's size; a file that has grown past that since
// fails the commit). From here on the change is finished, never taken back: a failure
// leaves the journal for the next start.
int CommitLogReplacement(int tempFd, const std::string& tempPath, int logFd,
                         const std::string& logPath, off_t passed, std::uint64_t stays,
                         bool textInCommit);

// After the commit: the temporary file's text is copied over the log's text in place,
// behind the bytes that stay, what
// a logger appended behind the passed bytes is moved behind it, and the rest of the old
// text is cut off. The caller then makes the log durable.
int CopyAndCutLog(int tempFd, int logFd);

// Commits the open change to text as the whole new text of the small file open as fd
// (file: its identity) and puts it in place; the file keeps its identity. A failure
// before the commit takes the change back; one after it leaves the journal for the next
// start, which finishes it.
int CommitWholeText(int fd, const FileIdentity& file, const std::string& path,
                    std::string_view text);

// Makes sure a file of size bytes can hold length bytes before a step that cannot be
// taken back: disk space is taken now, and a length beyond the run's file size limit
// fails now, before anything is changed, not half way.
int MakeRoom(int fd, std::uint64_t length, std::uint64_t size);

// Ends the open change: it is complete, the journal goes. With durable, the journal's
// removal is made durable too (a completed change must not be taken back after a power
// cut).
int EndChange(bool durable);

// Ends an open change that changed nothing (its temporary file, which the caller removes,
// held no new text): the journal goes, durably only when the change took a stopped run's
// work over, whose journal must not come back.
int EndUnneededChange();

// Takes back the open change unless it was committed, which the next start finishes;
// then lets the journal go. Never fails; does nothing when no change is open.
void AbandonChange();
