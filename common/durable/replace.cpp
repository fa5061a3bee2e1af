// The durable replace of a log and the all-or-nothing append: the change to files that
// the journal protects, begun at the open and committed at the replace, and the recovery
// of what a stopped run left. Above ReplaceLog, the list of every sync of a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "console/console.h"
#include "durable/journal.h"
#include "durable/lineio.h"
#include "durable/openfile.h"
#include "files/names.h"
#include "linefile.h"
#include "report/failure.h"
#include "report/oserror.h"
#include "system/signals.h"

int FinishInterruptedWork() {
    return RecoverJournals();
}

int OpenLog(LineFile& f) {
    // What the tool has said so far is on the screen before a lock or a recovery may wait.
    ConsoleSettle();
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    struct stat st {};
    if (stat(f.hostPath.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || ReadOnly(st)) {
            NoteFailure(f.hostPath, S_ISDIR(st.st_mode) ? kCauseDirectory : kCauseReadOnly);
            return kAccessDenied;
        }
        if (access(f.hostPath.c_str(), W_OK) != 0) return ErrorOf(errno, f.hostPath, true);
    }
    // The temporary file and the journal are made beside it.
    const std::string dir = ParentOf(f.hostPath);
    if (access(dir.c_str(), W_OK | X_OK) != 0 && errno != ENOENT) {
        return ErrorOf(errno, dir, true);
    }
    if (const int rc = OpenLocked(f, O_RDWR, OpenedAs::Log); rc != 0) return rc;
    SyncWritesAhead();
    // A run stopped while it put a new text in place may have left this log half
    // copied; that is finished before anything reads it.
    if (const int rc = RecoverJournals({IdentityOf(f.handle), {}}); rc != 0) {
        Release(f);
        return rc;
    }
    return 0;
}

int OpenTemporary(LineFile& temp, const LineFile& log) {
    if (const int rc = PrepareOpen(temp); rc != 0) return rc;
    // The journal first, and what a stopped run left in it done, so that the temporary
    // file is emptied only when nothing needs its text any more.
    const HeldFiles held{IdentityOf(log.handle), {}};
    if (const int rc = BeginChange(JournalNameFor(ParentOf(temp.hostPath), temp.hostPath), held);
        rc != 0) {
        return rc;
    }
    int rc = NoteTemporary(temp.hostPath);
    // Never through a link: the file emptied and written is the one at the name.
    if (rc == 0) rc = OpenLocked(temp, O_RDWR | O_CREAT | O_NOFOLLOW, OpenedAs::Temporary);
    if (rc == 0 && temp.kind == FileKind::Disk && ftruncate(temp.handle, 0) != 0) {
        rc = ErrorOf(errno, temp.hostPath, true);
    }
    if (rc != 0) {
        Release(temp);
        AbandonChange();
        return rc;
    }
    // The log's first lines that the new text keeps as they stand are not written again.
    if (temp.kind == FileKind::Disk && log.kind == FileKind::Disk) temp.sameAsLog = log.handle;
    return 0;
}

int OpenAppendAllOrNothing(LineFile& f) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    if (const int rc = OpenLocked(f, O_RDWR, OpenedAs::Append); rc != 0) return rc;
    if (f.kind != FileKind::Disk) return 0;
    // In the current directory, where the next start of a tool looks for it.
    int rc = BeginChange(JournalNameFor(".", f.hostPath), {IdentityOf(f.handle), {}});
    if (rc == 0) rc = PlaceForAppend(f, false);
    if (rc != 0) {
        AbandonChange();
        Release(f);
        return rc;
    }
    // Made durable at CloseFile: what it receives is synced ahead meanwhile.
    f.openedAs = OpenedAs::AppendAllOrNothing;
    SyncWritesAhead();
    return 0;
}

// --- The syncs of a run ------------------------------------------------------------------
//
// Every sync that a run makes, in all units, by what the run does and in the order it
// makes them there: the function that makes it, the promise it keeps, and the planted fault of
// power_loss_test.cpp (kPlantedFaults) under which, with that sync taken out, a crash state breaks
// the promise. Nothing else is synced; a change that needs no sync here must not get one.
//
// A pass over a log (callarch, callfix, localdel), ReplaceLog's steps last:
//  1. The note of an archive that grows (A): SyncJournal (recovery.cpp), from NoteAppend
//     (journal.cpp) in PlaceForAppend (openfile.cpp), or for the archives that share a
//     buffer from MakeNotesDurable in PassChain (lineio.cpp), before their first bytes go
//     out. A pass taken back cuts the archive back to what the note says.
//     ArchiveAppendNoteSync.
//  2. The notes of the new archives (N): MakeNotesDurable in LinkUnnamed (openfile.cpp),
//     once for all of them, before they get their names: a pass taken back removes them.
//     NewArchiveNoteSync.
//  3. The journal's name, with the first record that must be durable (SyncDirectory in
//     SyncJournal): a journal that a power cut loses leaves its change in place.
//     PassJournalNameSync.
//  4. The temporary file: fsync in MakeThePassDurable, as the commit promises its text;
//     not when the text is small enough for the commit record to carry it
//     (TextGoesInTheCommit). TemporaryFileSync.
//  5. Every file written and closed since the last replace (the archives): fsync in
//     SyncWrittenFiles (openfile.cpp). A committed pass is never taken back: the lines it
//     takes out of the log are in their archives first. ArchiveSync.
//  6. Their directory, for the names of the temporary file, of the new archives and of
//     the journal: SyncWrittenFiles, not when no name changed since the last sync of it
//     (DirectoryDurable). DirectorySync.
//  7. The commit record (C): SyncJournal in CommitLogReplacement (journal.cpp). From here
//     on a stopped pass is finished, never taken back. JournalCommitSync.
//  8. A tail record (F), when a logger appended behind the passed bytes: SyncJournal in
//     MoveTail (recovery.cpp), from CopyAndCutLog, before the tail is written behind the
//     new text over the old bytes: a finish made again still has the logger's calls.
//     TailRecordSync.
//  9. The log: fdatasync in SettleLog, before the journal goes, which would leave a log
//     that the disk holds only in part. LogSyncAfterCopy.
// 10. The journal's removal: SyncDirectory in EndChange (journal.cpp). The next pass makes
//     its temporary file under the same name, and the journal, back after a power cut,
//     would put that file's text in place (one whose commit carries its text would put
//     that in place again, over whatever the log has become). PassJournalRemovalSync, on
//     a pass whose text is in its temporary file.
// A pass that leaves the log as it was makes none of 4 to 10: its temporary file and
// journal only go (LetTheUnchangedPassGo).
//
// The settings files (callarch's Scan.cfg, callfix's MovShort.cfg when it is missing), at
// their close (PutInPlace, openfile.cpp); settings that hold the new text already are not
// written at all:
// 11. A new file, written under no name: fsync in CreateWhole (wholetext.cpp), before it
//     is linked, so that its name never finds a part of it. NewScanCfgSync.
// 12. Its name: SyncPath in CreateWhole, so that the settings stay once the run has
//     ended. NewScanCfgNameSync.
// 13. The replace record (R) and its journal's name: SyncJournal in CommitWholeText
//     (journal.cpp), from ReplaceWholeText (wholetext.cpp), before the file is written
//     over: a stop in the write is finished. ScanCfgJournalSync, ScanCfgJournalNameSync.
// 14. The file's new text: fdatasync in PutText (recovery.cpp), before its journal
//     goes. The removal is not synced: a journal that comes back puts the same text in
//     place again. ScanCfgSync.
//
// filejoin's all-or-nothing append (OpenAppendAllOrNothing, CloseFile):
// 15. The first file's note (A) and the journal's name: SyncJournal from NoteAppend in
//     PlaceForAppend, before the mark is cut and the append begins. JoinUndoRecordSync,
//     JoinJournalNameSync.
// 16. The first file, whole: fsync in CloseFile (openfile.cpp), before its journal goes.
//     JoinedFileSync.
// 17. The journal's removal: SyncDirectory in EndChange, so that a join that was reported
//     is never taken back. JoinJournalRemovalSync.
//
// The recovery (RecoverJournals at a start, at an open or for --recover, and BeginChange
// for a journal it takes over), in recovery.cpp; each before the journal goes:
// 18. A file put back as it was: fdatasync in TakeBack. TakenBackFileSync.
// 19. The removal of the files the change made: SyncPath in TakeBack. TakenBackNamesSync.
// 20. A tail record (F) of a finish: SyncJournal in MoveTail, from SettleTail in
//     FinishReplacement, as in 8. FinishedTailRecordSync.
// 21. The finished log: fdatasync in FinishReplacement, as in 9. FinishedLogSync.
// 22. A settings file's text put in place again: fdatasync in PutText, from
//     FinishReplace, as in 14. FinishedScanCfgSync.
// 23. The journal's removal: SyncPath in RecoverOne, so that the journal never comes back
//     over what the run changes next under the same names. RecoveredJournalRemovalSync.
//     BeginChange's takeover of a journal that the start left ends the same way, with
//     SyncDirectory in EndChange (also for a pass that then changed nothing).
// AbandonChange, for a run that fails or is stopped before its commit, takes its change
// back with the syncs of 18, 19 and 23.
//
// No promise rests on the rest: sync_file_range and the write-back helper's fdatasync
// (writeback.cpp) only start the disk early on what 4, 5 and 16 sync anyway.

namespace {

// The end of a replace, its change ended with rc: the locks go only now, so that a
// waiting tool or logger finds the new text, and temp is bound to the log's name.
Checked<bool> LetGo(LineFile& temp, LineFile& log, int rc) {
    const std::string logPath = log.hostPath;
    temp.sameAsLog = -1;
    Release(temp);
    Release(log);
    temp.name = log.name;
    temp.hostPath = logPath;
    if (rc == 0) CheckEndSignal();
    return {rc, true};
}

// What a replace needs of both files, or the error code that refuses it.
int RefuseUnlessReplaceable(const LineFile& temp, const LineFile& log) {
    if (temp.state == FileState::Unbound || log.state == FileState::Unbound) {
        return kFileNotAssigned;
    }
    if (temp.state != FileState::Writing || temp.kind != FileKind::Disk || !ChangeOpen()) {
        return kNotOpenForOutput;
    }
    if (log.openedAs != OpenedAs::Log) return kNotOpenForInput;
    struct stat logStat {};
    if (fstat(log.handle, &logStat) != 0) return ErrorOf(errno, log.hostPath, false);
    if (S_ISDIR(logStat.st_mode) || ReadOnly(logStat)) {
        NoteFailure(log.hostPath, S_ISDIR(logStat.st_mode) ? kCauseDirectory : kCauseReadOnly);
        return kAccessDenied;
    }
    return 0;
}

// What a logger added to the log during the pass is passed too, before the log is
// replaced; the bytes wait in the log's buffer for the next ReadLine. Behind a mark only
// marks may have come. The answer is the log's passed bytes, or -1 while bytes wait that
// the pass has not read.
Checked<off_t> CatchUpWithTheLogger(LineFile& log) {
    if (log.pastMark) {
        log.position = log.end = 0;
        if (const int rc = PassOnlyMarks(log); rc != 0) return {rc, -1};
    } else if (log.position == log.end) {
        if (const int rc = Refill(log); rc != 0) return {rc, -1};
        if (log.end > 0) return {0, -1};
    } else {
        return {0, -1};
    }
    const off_t passed = lseek(log.handle, 0, SEEK_CUR);
    if (passed < 0) return {ErrorOf(errno, log.hostPath, false), -1};
    return {0, passed};
}

// The new text's last bytes out of the buffer, after the pass's last messages.
int WriteOutTheNewText(LineFile& temp) {
    ConsoleSettle();  // the last messages, before the syncs
    return temp.position > 0 ? Flush(temp) : 0;
}

// True when the pass left every line as it stood (no line dropped, none changed) and took
// nothing else in its change: the new text is all of the log's passed bytes as they
// stand, and the log needs nothing put in place.
bool PassChangedNothing(const LineFile& temp, off_t passed) {
    return ChangeNotesOnlyItsTemporary() && !FilesWrittenSinceReplace() && temp.sameAsLog >= 0 &&
           temp.stays == static_cast<std::uint64_t>(passed);
}

// Syncs 4 to 6: every line that leaves the log is on disk in its new place, and the
// temporary file is found under its name; a new text that the commit record takes
// (textInCommit) needs neither.
int MakeThePassDurable(const LineFile& temp, bool textInCommit) {
    if (!textInCommit && fsync(temp.handle) != 0) return ErrorOf(errno, temp.hostPath, true);
    return SyncWrittenFiles(ParentOf(temp.hostPath));
}

// Sync 9: the log's new text on disk before the journal goes.
int SettleLog(const LineFile& log) {
    if (fdatasync(log.handle) != 0) return ErrorOf(errno, log.hostPath, true);
    return 0;
}

// The temporary file goes; its name is one the run changed.
int RemoveTheTemporaryFile(const LineFile& temp) {
    NoteNamesChanged();
    if (unlink(temp.hostPath.c_str()) != 0 && errno != ENOENT) {
        return ErrorOf(errno, temp.hostPath, true);
    }
    return 0;
}

// A pass that changed nothing: nothing is put in place, nothing needs to reach the disk.
Checked<bool> LetTheUnchangedPassGo(LineFile& temp, LineFile& log) {
    if (const int rc = RemoveTheTemporaryFile(temp); rc != 0) return {rc, false};
    return LetGo(temp, log, EndUnneededChange());
}

}  // namespace

Checked<bool> ReplaceLog(LineFile& temp, LineFile& log) {
    if (const int rc = RefuseUnlessReplaceable(temp, log); rc != 0) return {rc, false};
    const Checked<off_t> passed = CatchUpWithTheLogger(log);
    if (passed.error != 0 || passed.value < 0) return {passed.error, false};
    if (const int rc = WriteOutTheNewText(temp); rc != 0) return {rc, false};
    if (PassChangedNothing(temp, passed.value)) return LetTheUnchangedPassGo(temp, log);
    struct stat written {};
    if (fstat(temp.handle, &written) != 0) return {ErrorOf(errno, temp.hostPath, false), false};
    const bool textInCommit = TextGoesInTheCommit(static_cast<std::uint64_t>(written.st_size));
    if (const int rc = MakeThePassDurable(temp, textInCommit); rc != 0) return {rc, false};
    if (const int rc = CommitLogReplacement(temp.handle, temp.hostPath, log.handle, log.hostPath,
                                            passed.value, temp.stays, textInCommit);
        rc != 0) {
        return {rc, false};
    }
    if (const int rc = CopyAndCutLog(temp.handle, log.handle); rc != 0) return {rc, false};
    if (const int rc = SettleLog(log); rc != 0) return {rc, false};
    if (const int rc = RemoveTheTemporaryFile(temp); rc != 0) return {rc, false};
    return LetGo(temp, log, EndChange(true));  // the journal's removal durable (sync 10)
}
