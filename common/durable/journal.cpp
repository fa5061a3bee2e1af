// The open change: the journal that a run begins, notes its changes in, commits and ends
// (the records are in journal_format.h, what a recovery does with them in recovery.cpp).
#include "durable/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

#include "durable/recovery.h"
#include "linefile.h"
#include "report/oserror.h"
#include "system/signals.h"

namespace {

// The open change.
struct Change {
    // The journal; its directory is closed first when the change is taken back, so that a
    // run with no descriptor left still has one for that.
    JournalFile journal;
    bool committed = false;
    bool tookOver = false;  // it finished or took back what a stopped run left in it
    Records records;        // what this run recorded, to take it back
};

Change change;
volatile sig_atomic_t changeOpen = 0;

// While a change is open, an end signal waits until the journal is settled.
void SetChangeOpen(bool open) {
    changeOpen = open ? 1 : 0;
    HoldEndSignals(open);
}

void ResetChange() {
    if (change.journal.dir >= 0) close(change.journal.dir);
    change = Change{};
    SetChangeOpen(false);
}

// Starts the journal afresh: empty, as a journal that holds nothing is.
int Restart() {
    JournalFile& j = change.journal;
    if (ftruncate(j.fd, 0) != 0) return ErrorOf(errno, j.path, true);
    j.end = 0;
    j.unsynced = true;
    change.records = Records{};
    change.committed = false;
    j.first = false;
    // The open may have just made it: its name goes to disk with the first record that
    // must be durable, or a power cut may lose the journal and keep the change.
    j.entryDurable = false;
    return 0;
}

// Opens the journal, made if need be, and takes its lock; the error code when it cannot be
// opened or is none of the user's own, the change then no longer open.
int OpenJournal(const std::string& journalPath, int& fd) {
    for (;;) {
        fd = open(journalPath.c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
        struct stat st {};
        if (fd < 0) {
            const int e = errno;
            SetChangeOpen(false);
            if ((e == EACCES || e == ELOOP) && lstat(journalPath.c_str(), &st) == 0 &&
                !Untrusted(st).empty()) {
                return RefuseUntrusted(journalPath, st);
            }
            return ErrorOf(e, journalPath, true);
        }
        if (fstat(fd, &st) != 0 || !Untrusted(st).empty()) {
            close(fd);
            SetChangeOpen(false);
            return RefuseUntrusted(journalPath, st);
        }
        // Only a recovery holds it, and never for long.
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) break;
        }
        if (NameStillFinds(journalPath, fd)) return 0;
        close(fd);
    }
}

}  // namespace

std::string JournalNameFor(const std::string& dir, const std::string& hostPath) {
    const std::size_t slash = hostPath.rfind('/');
    std::string base = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    base += kJournalExtension;
    return dir == "." ? base : dir + "/" + base;
}

int RecoverJournals(const HeldFiles& held, std::vector<RecoveryEnd>* ends) {
    if (changeOpen != 0) return 0;
    return RecoverDirectory(held, ends);
}

int BeginChange(const std::string& journalPath, const HeldFiles& held) {
    if (changeOpen != 0) return kAccessDenied;
    // From here on an end signal waits until the journal is settled one way or the other.
    SetChangeOpen(true);
    int fd = -1;
    if (const int rc = OpenJournal(journalPath, fd); rc != 0) return rc;
    const Records stale = ReadJournal(fd, journalPath);
    JournalFile& j = change.journal;
    Adopt(j, fd, journalPath, stale);
    j.dir = open(ParentOf(journalPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = j.dir < 0 ? ErrorOf(errno, journalPath, true) : 0;
    if (rc == 0 && stale.unreadable) rc = kReadFault;  // the read noted why
    if (rc == 0 && !stale.Empty()) {
        change.records = stale;
        rc = Recover(stale, held, j);
        if (rc == kBusy) rc = RefuseBusy(journalPath);
    }
    const bool tookOver = !stale.Empty();
    if (rc != 0) {
        close(fd);
        ResetChange();
        return rc;
    }
    if (const int restarted = Restart(); restarted != 0) {
        // It holds nothing that anyone needs: what a stopped run left is done.
        (void)unlink(journalPath.c_str());
        close(fd);
        ResetChange();
        return restarted;
    }
    change.tookOver = tookOver;
    return 0;
}

bool ChangeOpen() {
    return changeOpen != 0;
}

int NoteTemporary(const std::string& path) {
    change.records.tempPath = path;
    return WriteRecord(change.journal, kTemporaryRecord, Encode(TemporaryRecord{path}));
}

int NoteAppend(const std::string& path, int fd, off_t cutAt, off_t length,
               const unsigned char* removed, std::size_t count, bool durable) {
    // A file the change made, or noted already, is taken back by what was noted first.
    const FileIdentity file = IdentityOf(fd);
    for (const Undo& noted : change.records.undo) {
        const auto* made = std::get_if<CreateRecord>(&noted);
        if (made != nullptr ? made->path == path
                            : SameFile(std::get<AppendRecord>(noted).file, file)) {
            return 0;
        }
    }
    AppendRecord a;
    a.path = path;
    a.file = file;
    a.cutAt = static_cast<std::uint64_t>(cutAt);
    a.length = static_cast<std::uint64_t>(length);
    a.removed.assign(reinterpret_cast<const char*>(removed), count);
    const std::uint64_t from = a.cutAt > kBeforeSample ? a.cutAt - kBeforeSample : 0;
    std::string before;
    if (const int rc = ReadAt(fd, static_cast<off_t>(from), a.cutAt - from, before, path);
        rc != 0) {
        return rc;
    }
    a.before = SampleOf(before);
    if (const int rc = WriteRecord(change.journal, kAppendRecord, Encode(a)); rc != 0) return rc;
    change.records.undo.emplace_back(std::move(a));
    return durable ? SyncJournal(change.journal) : 0;
}

int NoteCreate(const std::string& path, int fd, bool durable) {
    CreateRecord n;
    n.path = path;
    if (fd >= 0) n.file = IdentityOf(fd);
    if (const int rc = WriteRecord(change.journal, kCreateRecord, Encode(n)); rc != 0) return rc;
    change.records.undo.emplace_back(std::move(n));
    return durable ? SyncJournal(change.journal) : 0;
}

int NoteCreate(const std::string& path, bool durable) {
    return NoteCreate(path, -1, durable);
}

int MakeNotesDurable() {
    return changeOpen != 0 ? SyncJournal(change.journal) : 0;
}

void NoteDirectorySynced(const std::string& dir) {
    // The journal was made before: that sync took its name to disk.
    if (changeOpen != 0 && ParentOf(change.journal.path) == dir) {
        change.journal.entryDurable = true;
        change.journal.namesUnsynced = false;
    }
}

void NoteNamesChanged() {
    change.journal.namesUnsynced = true;
}

bool DirectoryDurable(const std::string& dir) {
    return changeOpen != 0 && !change.journal.namesUnsynced && ParentOf(change.journal.path) == dir;
}

bool ChangeNotesOnlyItsTemporary() {
    return changeOpen != 0 && !change.tookOver && !change.committed &&
           change.records.undo.empty() && !change.records.commit && !change.records.replace;
}

int MakeRoom(int fd, std::uint64_t length, std::uint64_t size) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        length > limit.rlim_cur) {
        return kDiskWriteError;
    }
    if (length > size && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT)) {
        return kDiskWriteError;
    }
    return 0;
}

bool TextGoesInTheCommit(std::uint64_t bytes) {
    return bytes <= kMostTextInCommit;
}

int CommitLogReplacement(int tempFd, const std::string& tempPath, int logFd,
                         const std::string& logPath, off_t passed, std::uint64_t stays,
                         bool textInCommit) {
    CommitRecord c;
    c.logPath = logPath;
    c.log = IdentityOf(logFd);
    c.tempPath = tempPath;
    c.temp = IdentityOf(tempFd);
    c.passed = static_cast<std::uint64_t>(passed);
    c.stays = stays;
    if (const int rc = SizeOf(tempFd, tempPath, c.newLength); rc != 0) return rc;
    if (textInCommit) {
        // The temporary file was not synced: it must not hold more than the record takes.
        if (!TextGoesInTheCommit(c.newLength)) return kReadFault;
        std::string text;
        if (const int rc = ReadAt(tempFd, 0, c.newLength, text, tempPath); rc != 0) return rc;
        if (text.size() != c.newLength) return kReadFault;
        c.carriesText = true;
        c.text = std::move(text);
        c.held = c.temp;
        c.temp = {};  // so that a run that reads no text in a commit refuses it
    }
    c.newLength += stays;
    if (const int rc = MakeRoom(logFd, c.newLength, c.passed); rc != 0) return rc;
    if (const int rc = TakeCutNote(logFd, c.newLength, c.passed, logPath, false, c.cut); rc != 0) {
        return rc;
    }
    if (const int rc = WriteRecord(change.journal, kCommitRecord, Encode(c)); rc != 0) return rc;
    if (const int rc = SyncJournal(change.journal); rc != 0) return rc;
    change.committed = true;
    change.records.commit = c;
    return 0;
}

int CopyAndCutLog(int tempFd, int logFd) {
    const CommitRecord& c = *change.records.commit;
    if (const int rc = PutNewText(c, tempFd, logFd); rc != 0) return rc;
    return SettleTail(change.journal, logFd, c, std::nullopt);
}

int CommitWholeText(int fd, const FileIdentity& file, const std::string& path,
                    std::string_view text) {
    ReplaceRecord r;
    r.path = path;
    r.file = file;
    r.text = text;
    int rc = WriteRecord(change.journal, kReplaceRecord, Encode(r));
    if (rc == 0) rc = SyncJournal(change.journal);
    if (rc != 0) {
        AbandonChange();
        return rc;
    }
    change.committed = true;
    change.records.replace = r;
    return PutText(r, fd);
}

int EndChange(bool durable) {
    if (changeOpen == 0) return 0;
    int rc = 0;
    const std::string path = change.journal.path;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) rc = ErrorOf(errno, path, true);
    close(change.journal.fd);
    if (rc == 0 && durable) rc = SyncDirectory(change.journal);
    ResetChange();
    return rc;
}

int EndUnneededChange() {
    // Nothing else of it reached a file: a journal back after a power cut holds at most
    // the note of the temporary file, and taking that back only removes the file again.
    return EndChange(change.tookOver);
}

void AbandonChange() {
    if (changeOpen == 0) return;
    JournalFile& j = change.journal;
    if (j.dir >= 0) close(j.dir);
    j.dir = -1;
    if (!change.committed && TakeBack(change.records, j) == 0) {
        (void)unlink(j.path.c_str());
        (void)SyncPath(ParentOf(j.path), true);
    }
    close(j.fd);
    ResetChange();
}
