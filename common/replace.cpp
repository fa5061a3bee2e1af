// The durable replace of a log and the all-or-nothing append: the change to files that
// the journal protects, begun at the open and committed at the replace, and the recovery
// of what a stopped run left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "console.h"
#include "failure.h"
#include "journal.h"
#include "linefile.h"
#include "lineio.h"
#include "names.h"
#include "openfile.h"
#include "oserror.h"
#include "signals.h"

namespace {

// Up to count bytes of the file from at into to; got tells how many (fewer at its end).
int ReadAt(int fd, const std::string& path, unsigned char* to, std::size_t count, off_t at,
           std::size_t& got) {
    got = 0;
    while (got < count) {
        const ssize_t n = pread(fd, to + got, count - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrorOf(errno, path, false);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// True when the new text in the temporary file is the log's first passed bytes as they
// stand: the pass changed nothing that a replace would put in place. Both buffers are
// free by now and take the bytes compared.
Checked<bool> LogHoldsTheNewText(LineFile& temp, LineFile& log, off_t passed) {
    struct stat st {};
    if (fstat(temp.handle, &st) != 0) return {ErrorOf(errno, temp.hostPath, false), false};
    if (st.st_size != passed) return {0, false};
    for (off_t at = 0; at < passed;) {
        const auto step = static_cast<std::size_t>(std::min<off_t>(passed - at, kLineFileBuffer));
        std::size_t fromTemp = 0;
        std::size_t fromLog = 0;
        if (const int rc =
                ReadAt(temp.handle, temp.hostPath, temp.buffer.get(), step, at, fromTemp);
            rc != 0) {
            return {rc, false};
        }
        if (const int rc = ReadAt(log.handle, log.hostPath, log.buffer.get(), step, at, fromLog);
            rc != 0) {
            return {rc, false};
        }
        if (fromTemp != step || fromLog != step ||
            std::memcmp(temp.buffer.get(), log.buffer.get(), step) != 0) {
            return {0, false};
        }
        at += static_cast<off_t>(step);
    }
    return {0, true};
}

// The end of a replace, its change ended with rc: the locks go only now, so that a
// waiting tool or logger finds the new text, and temp is bound to the log's name.
Checked<bool> LetGo(LineFile& temp, LineFile& log, int rc) {
    const std::string logPath = log.hostPath;
    Release(temp);
    Release(log);
    temp.name = log.name;
    temp.hostPath = logPath;
    if (rc == 0) CheckEndSignal();
    return {rc, true};
}

}  // namespace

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
    }
    return rc;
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

Checked<bool> ReplaceLog(LineFile& temp, LineFile& log) {
    if (temp.state == FileState::Unbound || log.state == FileState::Unbound) {
        return {kFileNotAssigned, false};
    }
    if (temp.state != FileState::Writing || temp.kind != FileKind::Disk || !ChangeOpen()) {
        return {kNotOpenForOutput, false};
    }
    if (log.openedAs != OpenedAs::Log) return {kNotOpenForInput, false};
    struct stat logStat {};
    if (fstat(log.handle, &logStat) != 0) return {ErrorOf(errno, log.hostPath, false), false};
    if (S_ISDIR(logStat.st_mode) || ReadOnly(logStat)) {
        NoteFailure(log.hostPath, S_ISDIR(logStat.st_mode) ? kCauseDirectory : kCauseReadOnly);
        return {kAccessDenied, false};
    }
    // What a logger added to the log during the pass is passed too, before the log is
    // replaced; the bytes wait in the log's buffer for the next ReadLine. Behind a mark
    // only marks may have come.
    if (log.pastMark) {
        log.position = log.end = 0;
        if (const int rc = PassOnlyMarks(log); rc != 0) return {rc, false};
    } else if (log.position == log.end) {
        if (const int rc = Refill(log); rc != 0) return {rc, false};
        if (log.end > 0) return {0, false};
    } else {
        return {0, false};  // bytes are waiting that the pass has not read
    }
    const off_t passed = lseek(log.handle, 0, SEEK_CUR);
    if (passed < 0) return {ErrorOf(errno, log.hostPath, false), false};
    ConsoleSettle();  // the last messages, before the syncs
    // Every line that leaves the log must be on disk in its new place first, the
    // temporary file found under its name.
    if (temp.position > 0) {
        if (const int rc = Flush(temp); rc != 0) return {rc, false};
    }
    // A pass that left every line as it stood (no line dropped, none changed) gives the
    // log its own text: nothing is put in place, and nothing needs to reach the disk.
    bool unchanged = false;
    if (ChangeNotesOnlyItsTemporary() && !FilesWrittenSinceReplace()) {
        const Checked<bool> same = LogHoldsTheNewText(temp, log, passed);
        if (same.error != 0) return {same.error, false};
        unchanged = same.value;
    }
    if (unchanged) {
        NoteNamesChanged();
        if (unlink(temp.hostPath.c_str()) != 0 && errno != ENOENT) {
            return {ErrorOf(errno, temp.hostPath, true), false};
        }
        return LetGo(temp, log, EndUnneededChange());
    }
    if (fsync(temp.handle) != 0) return {ErrorOf(errno, temp.hostPath, true), false};
    if (const int rc = SyncWrittenFiles(ParentOf(temp.hostPath)); rc != 0) return {rc, false};
    if (const int rc =
            CommitLogReplacement(temp.handle, temp.hostPath, log.handle, log.hostPath, passed);
        rc != 0) {
        return {rc, false};
    }
    NoteNamesChanged();
    if (unlink(temp.hostPath.c_str()) != 0 && errno != ENOENT) {
        return {ErrorOf(errno, temp.hostPath, true), false};
    }
    // The journal's removal is made durable: the next pass, of this run or of another
    // tool, makes its temporary file under the same name, and the journal, back after a
    // power cut, would copy that file over the log.
    return LetGo(temp, log, EndChange(true));
}
