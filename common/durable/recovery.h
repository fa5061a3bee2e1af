// The recovery (internal to the journal): what a stopped run left in a journal, finished
// or taken back, and the steps of that which the open change (journal.cpp) takes too:
// the journal's file, read and added to, the finish of a committed change, the taking
// back of one that was not.
//
// A recovery trusts nothing it did not record. Before it copies from a file, cuts it or
// removes it, the name must still find the file that the journal names (its identity),
// with a length, and for an archive the bytes in front of the append, that the change can
// have left; otherwise it changes nothing at all, the journal stays, and the run ends with
// a line that names the journal. A journal that is not the acting user's own, or cannot
// be read, is not acted upon: a line on standard error names it and says what to do.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "durable/journal.h"
#include "durable/journal_format.h"

// What a recovery answers when a file it needs is busy: the journal stays for later.
constexpr int kBusy = -1;

// A journal that a run adds records to.
struct JournalFile {
    int fd = -1;
    // Its directory, for its syncs; -1 when none is open (the path's parent is opened).
    int dir = -1;
    std::string path;
    off_t end = 0;              // where the next record goes
    bool unsynced = false;      // records written since the last sync
    bool entryDurable = false;  // the journal's directory entry is on disk
    bool namesUnsynced = true;  // a name changed in its directory since it was synced
    bool first = false;         // of the first format: a recovery adds to it so
};

// Writes a record behind the last one.
int WriteRecord(JournalFile& j, RecordType type, const std::string& payload);
// Makes the entries of the journal's directory durable.
int SyncDirectory(JournalFile& j);
// Makes every record written so far durable, and the journal's name.
int SyncJournal(JournalFile& j);

// The records of the journal open as fd, up to the first that is torn or not ours.
Records ReadJournal(int fd, const std::string& path);
// Works with the journal fd as its records stand: records go behind the last whole one.
// A torn record is cut off first, or the records behind it would never be read.
void Adopt(JournalFile& j, int fd, const std::string& path, const Records& found);

int SizeOf(int fd, const std::string& path, std::uint64_t& size);
// Up to count bytes from at; fewer at the end of the file.
int ReadAt(int fd, off_t at, std::size_t count, std::string& out, const std::string& path);
// Notes what a cut of the log at at removes from a log of upto bytes (CutNote).
int TakeCutNote(int fd, std::uint64_t at, std::uint64_t upto, const std::string& path, bool first,
                CutNote& note);

// True when the name finds the file open as fd.
bool NameStillFinds(const std::string& path, int fd);
// Why a journal is none that the acting user may act upon, or nothing when it is one: a
// regular file of the user that only the user may read or write, as BeginChange makes it.
std::string_view Untrusted(const struct stat& st);
// A change that cannot begin: its journal's name finds one that is not the user's own.
int RefuseUntrusted(const std::string& journal, const struct stat& st);
// A recovery that found a file busy (kBusy): the line that says so.
int RefuseBusy(const std::string& journal);

// What a stopped run left in the journal j, done: finished when it was committed, taken
// back otherwise. kBusy when a file it needs is busy.
int Recover(const Records& r, const HeldFiles& held, JournalFile& j);

// Puts every file the change touched back as it was, newest first, and removes its
// temporary file.
int TakeBack(const Records& r, JournalFile& j);

// Writes a commit's new text over the log behind the bytes that stay: from the record, or
// else from the temporary file, open as temp.
int PutNewText(const CommitRecord& c, int temp, int log);

// After the new text is in place: what the log holds behind the passed bytes moves
// behind the new text, and the rest of the old text is cut off. Safe to repeat.
int SettleTail(JournalFile& j, int log, const CommitRecord& c,
               const std::optional<TailRecord>& tail);

// The whole text of an R record put over the file open as fd, which is cut behind it and
// made durable.
int PutText(const ReplaceRecord& r, int fd);

// RecoverJournals, while no change is open.
int RecoverDirectory(const HeldFiles& held, std::vector<RecoveryEnd>* ends);
