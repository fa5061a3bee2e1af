// Opening and closing line files: the name found, the lock taken, the place for an
// append, the files of an open change noted, and erasing and renaming. The whole text of
// a small file is put in place at its close by wholetext.cpp.
#include "durable/openfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "console/console.h"
#include "durable/journal.h"
#include "durable/lineio.h"
#include "durable/wholetext.h"
#include "files/names.h"
#include "in_process.h"
#include "report/failure.h"
#include "report/oserror.h"
#include "system/signals.h"

namespace {

// The files that share the buffer and are open for writing.
std::vector<LineFile*> sharingOpen;

// A name made, linked or renamed: the names of the directory are read again, and its next
// sync is needed.
void NamesChangedHere() {
    NamesChanged();
    NoteNamesChanged();
}

// Files written and closed since the last replace, made durable before the next one, with
// the file each name found then.
std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> unsyncedFiles;

// The files this run holds locked, by descriptor: another name of one of them is never
// waited for, since the run itself would have to let go of it first.
struct HeldLock {
    int handle;
    std::uint64_t device;
    std::uint64_t inode;
};
std::vector<HeldLock> heldLocks;

void NoteLocked(const LineFile& f) {
    heldLocks.push_back({f.handle, f.device, f.inode});
}

void DropLocked(const LineFile& f) {
    if (!f.locked) return;
    std::erase_if(heldLocks, [&f](const HeldLock& held) { return held.handle == f.handle; });
}

bool HeldUnderAnotherName(const LineFile& f) {
    return std::any_of(heldLocks.begin(), heldLocks.end(), [&f](const HeldLock& held) {
        return held.handle != f.handle && held.device == f.device && held.inode == f.inode;
    });
}

// Opens the name the tool chose without waiting (a FIFO without a writer, a device) and
// without making it a controlling terminal, so that what is found there can be refused.
// A regular file under a lease that another program holds is tried again until it is
// let go, as a waiting open would.
int OpenWithoutWaiting(const std::string& path, int flags) {
    for (;;) {
        const int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EWOULDBLOCK) return fd;
        timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
        CheckBreak();
        CheckEndSignal();
    }
}

// The kinds that read; the others write.
bool Reads(OpenedAs kind) {
    return kind == OpenedAs::Read || kind == OpenedAs::Log;
}

// Opens the resolved name as the kind given. DOS refuses a directory, and a read-only file
// for writing; nothing is truncated on open, so a refused file is left as it was. A name
// the tool chose must find a regular file: anything else is refused before a byte moves.
int OpenHandle(LineFile& f, int flags, OpenedAs kind) {
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const int fd = f.typed ? open(f.hostPath.c_str(), flags | O_CLOEXEC, 0666)
                           : OpenWithoutWaiting(f.hostPath, flags);
    if (fd < 0 && !f.typed && (errno == ENXIO || (errno == ELOOP && (flags & O_NOFOLLOW) != 0))) {
        // ENXIO: a FIFO that nobody reads, opened to write, or a socket.
        NoteFailure(f.hostPath, errno == ENXIO ? kCauseNotAFile : kCauseLink);
        return kAccessDenied;
    }
    if (fd < 0) return ErrorOf(errno, f.hostPath, writing);
    if ((flags & O_CREAT) != 0) NamesChangedHere();
    struct stat st {};
    const bool found = fstat(fd, &st) == 0;
    if (!found || S_ISDIR(st.st_mode) || (writing && ReadOnly(st)) ||
        (!f.typed && !S_ISREG(st.st_mode))) {
        const bool notAFile = found && !f.typed && !S_ISREG(st.st_mode);
        NoteFailure(f.hostPath, S_ISDIR(st.st_mode) ? kCauseDirectory
                                : notAFile          ? kCauseNotAFile
                                                    : kCauseReadOnly);
        close(fd);
        return kAccessDenied;
    }
    // The regular file is used as any other open of it would be.
    if (!f.typed) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.handle = fd;
    f.kind = (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
                 ? FileKind::Device
                 : FileKind::Disk;
    Allocate(f);
    f.state = Reads(kind) ? FileState::Reading : FileState::Writing;
    f.openedAs = kind;
    return 0;
}

// The answer of Lock when the name finds another file than the one that was opened.
constexpr int kReplacedWhileWaiting = -1;

constexpr Text kFileWord = Cp866("Файл ");
constexpr Text kBusy = Cp866(" занят другой программой. Ожидание...");

// Takes the advisory lock of the open file (exclusive, or shared for a reader), so that
// our tools and the loggers that follow the same rule never work on one file at once.
// While another program holds it the tool says so and waits; a break ends the wait. A
// file system without locks is worked on unlocked. After a wait the name may find a new
// file (the holder replaced it): then the caller opens again.
int Lock(LineFile& f, int how, bool& told) {
    if (flock(f.handle, how | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return 0;
        if (HeldUnderAnotherName(f)) {
            NoteFailure(f.hostPath, kCauseOpenHere);
            return kAccessDenied;
        }
        if (!told) WriteLine(ConsoleOut, Join(kFileWord, f.name, kBusy));
        told = true;
        ConsoleSettle();  // on the screen for the whole wait
        while (flock(f.handle, how) != 0) {
            if (errno != EINTR) return 0;
            CheckBreak();
            CheckEndSignal();
        }
    }
    f.locked = true;
    NoteLocked(f);
    struct stat named {};
    if (stat(f.hostPath.c_str(), &named) != 0 || named.st_dev != f.device ||
        named.st_ino != f.inode) {
        return kReplacedWhileWaiting;
    }
    return 0;
}

// Of the files that share a buffer, one name of a file is open at a time: another name of
// the same file (a link) that is open is closed first, so that the two never write over
// each other's bytes nor wait for each other's lock.
int LetGoOfOtherNames(const LineFile& f) {
    for (LineFile* other : sharingOpen) {
        if (other != &f && other->device == f.device && other->inode == f.inode) {
            return CloseFile(*other);
        }
    }
    return 0;
}

// CloseFile of a file opened with OpenReplace: its whole new text in place.
int PutInPlace(LineFile& f) {
    const std::string text(reinterpret_cast<const char*>(f.buffer.get()), f.position);
    const int rc = PutWholeText(f.handle, f.hostPath, text);
    if (f.handle >= 0 || rc != kAccessDenied || !FileExists(f.name)) return rc;
    // Another program made it meanwhile: it is replaced like one that was there.
    if (const int opened = OpenLocked(f, O_RDWR, OpenedAs::WholeText); opened != 0) return opened;
    return ReplaceWholeText(f.handle, f.hostPath, text);
}

}  // namespace

// Every file written and closed since the last replace, then their directories and the
// one given, each once.
int SyncWrittenFiles(const std::string& alsoDirectory) {
    std::unordered_set<std::string> dirs{alsoDirectory};
    for (const auto& [path, written] : unsyncedFiles) {
        // Opened again without a wait, in case another program has put a FIFO there; a
        // name it has since removed, or given to another file, holds nothing of ours.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && (errno == ENOENT || errno == ENXIO)) continue;
        if (fd < 0) return ErrorOf(errno, path, true);
        // The inode of a removed file may have gone to the FIFO: it must be a file too.
        struct stat st {};
        const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino} == written;
        int rc = 0;
        if (ours && fsync(fd) != 0) rc = ErrorOf(errno, path, true);
        close(fd);
        if (rc != 0) return rc;
        dirs.insert(ParentOf(path));
    }
    for (const std::string& dir : dirs) {
        if (DirectoryDurable(dir)) continue;  // no name changed since it was synced
        if (const int rc = SyncPath(dir, true); rc != 0) return rc;
        NoteDirectorySynced(dir);
    }
    unsyncedFiles.clear();
    return 0;
}

bool FilesWrittenSinceReplace() {
    return !unsyncedFiles.empty();
}

// Opening, steps common to the opens: close an open file, refuse an unbound one.
int PrepareOpen(LineFile& f) {
    if (f.state == FileState::Unbound) return kFileNotAssigned;
    if (f.state == FileState::Reading || f.state == FileState::Writing) {
        if (const int rc = CloseFile(f); rc != 0) return rc;
    }
    Resolve(f.name, f.hostPath);
    return 0;
}

// Sets the position for appending: at the first end-of-file mark among the last 128
// bytes, where the file is cut, or at the end. With newLine, a last line without its
// line end is ended first, so that what is appended stands on lines of its own. In an
// open change the file's old length and what the cut removes are noted first. Errors
// of the cut are ignored: the open has already succeeded.
int PlaceForAppend(LineFile& f, bool newLine) {
    const off_t size = lseek(f.handle, 0, SEEK_END);
    if (size < 0) return 0;
    const off_t from =
        size > static_cast<off_t>(kMarkScan) ? size - static_cast<off_t>(kMarkScan) : 0;
    unsigned char tail[kMarkScan];
    const ssize_t n = size > 0 ? pread(f.handle, tail, kMarkScan, from) : 0;
    off_t end = n > 0 ? from + n : size;
    const void* mark = n > 0 ? std::memchr(tail, kMark, static_cast<std::size_t>(n)) : nullptr;
    if (mark != nullptr) end = from + (static_cast<const unsigned char*>(mark) - tail);
    if (ChangeOpen()) {
        // A file that shares the buffer changes only when its bytes are passed, and the
        // notes are durable first; a cut changes it now.
        const auto removed = static_cast<std::size_t>(size - end);
        const bool durable = !Shares(f) || mark != nullptr;
        if (const int rc =
                NoteAppend(f.hostPath, f.handle, end, size, tail + (end - from), removed, durable);
            rc != 0) {
            return rc;
        }
    }
    if (mark != nullptr) {
        if (ftruncate(f.handle, end) != 0 || lseek(f.handle, end, SEEK_SET) != end) return 0;
    }
    if (!newLine || end == 0 || n <= 0) return 0;
    unsigned char last[2] = {0, 0};
    const off_t at = end >= 2 ? end - 2 : 0;
    const auto count = static_cast<std::size_t>(end - at);
    if (at >= from) {
        std::memcpy(last, tail + (at - from), count);
    } else if (pread(f.handle, last, count, at) != static_cast<ssize_t>(count)) {
        return 0;
    }
    const unsigned char lastByte = last[count - 1];
    if (count == 2 && last[0] == kCR && lastByte == kLF) return 0;
    static constexpr unsigned char kLineEnd[] = {kCR, kLF};
    const std::size_t missing = lastByte == kCR ? 1 : 2;
    if (Shares(f)) return PutShared(f, kLineEnd + 2 - missing, missing);
    std::memcpy(f.buffer.get() + f.position, kLineEnd + 2 - missing, missing);
    f.position += missing;
    return 0;
}

// Opens and locks; a file replaced during the wait is let go and the name opened anew.
int OpenLocked(LineFile& f, int flags, OpenedAs kind) {
    // Shared for a reader: a log is read whole, never while a tool rewrites it in place.
    const int how = kind == OpenedAs::Read ? LOCK_SH : LOCK_EX;
    bool told = false;
    for (;;) {
        if (const int rc = OpenHandle(f, flags, kind); rc != 0) return rc;
        if (Shares(f)) {
            if (const int rc = LetGoOfOtherNames(f); rc != 0) {
                Release(f);
                return rc;
            }
        }
        const int rc = Lock(f, how, told);
        if (rc == 0) {
            if (Shares(f)) sharingOpen.push_back(&f);
            return 0;
        }
        if (rc != kReplacedWhileWaiting) {
            Release(f);
            return rc;
        }
        DropLocked(f);
        close(f.handle);
        f.handle = -1;
        f.locked = false;
        f.state = FileState::Closed;
        f.openedAs = OpenedAs::None;
        Resolve(f.name, f.hostPath);
    }
}

void Release(LineFile& f) {
    DropSharedBytes(f);
    if (f.sharesBuffer) Drop(sharingOpen, f);
    DropLocked(f);
    if (f.handle >= 0) close(f.handle);
    f.handle = -1;
    f.locked = false;
    f.state = FileState::Closed;
    f.openedAs = OpenedAs::None;  // a file without a name goes with its handle
    f.position = f.end = f.textEnd = 0;
}

void BindFile(LineFile& f, const Text& name) {
    f.name = name;
    f.state = FileState::Closed;
    f.typed = false;
}

void BindTypedFile(LineFile& f, const Text& name) {
    BindFile(f, name);
    f.typed = true;
}

void ShareBuffer(LineFile& f) {
    f.sharesBuffer = true;
}

int FilesLeftToOpen() {
    // The layer opens a few files of its own at a time: a journal, a file or directory to
    // sync, one for the write-back helper's queue, a directory to scan.
    constexpr int kKeptForTheLayer = 32;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    const rlim_t most = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
    int open = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++open;
        closedir(d);
        open -= 3;  // ".", ".." and the directory's own
    }
    const long left = static_cast<long>(std::min<rlim_t>(most, 1 << 20)) - open - kKeptForTheLayer;
    return static_cast<int>(std::max(left, 1L));
}

int OpenRead(LineFile& f) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    return OpenLocked(f, O_RDONLY, OpenedAs::Read);
}

// The answer of OpenUnnamed where the file system makes no file without a name.
constexpr int kNoUnnamedFiles = -2;

// A new file of a change that shares the buffer is made without a name, and gets its name
// at its first close (LinkUnnamed): a stop before that leaves nothing behind, and the
// notes of the new files are made durable together instead of one sync each.
int OpenUnnamed(LineFile& f) {
    const int fd = open(ParentOf(f.hostPath).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return kNoUnnamedFiles;
        return ErrorOf(errno, f.hostPath, true);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || flock(fd, LOCK_EX) != 0) {
        close(fd);
        return kNoUnnamedFiles;
    }
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.handle = fd;
    f.kind = FileKind::Disk;
    Allocate(f);
    f.state = FileState::Writing;
    f.openedAs = OpenedAs::Unnamed;
    f.locked = true;
    NoteLocked(f);
    sharingOpen.push_back(&f);
    return 0;
}

// Every file of the change still without a name gets it: all of them noted, the notes
// made durable, then linked. A name that another program has made meanwhile is refused
// before anything is noted, so that taking the change back never removes that file.
int LinkUnnamed() {
    struct stat st {};
    for (const LineFile* g : sharingOpen) {
        if (g->openedAs == OpenedAs::Unnamed && lstat(g->hostPath.c_str(), &st) == 0) {
            return kAccessDenied;
        }
    }
    for (const LineFile* g : sharingOpen) {
        if (g->openedAs != OpenedAs::Unnamed) continue;
        if (const int rc = NoteCreate(g->hostPath, g->handle, false); rc != 0) return rc;
    }
    if (const int rc = MakeNotesDurable(); rc != 0) return rc;
    for (LineFile* g : sharingOpen) {
        if (g->openedAs != OpenedAs::Unnamed) continue;
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", g->handle);
        NamesChangedHere();
        if (linkat(AT_FDCWD, self, AT_FDCWD, g->hostPath.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return ErrorOf(errno, g->hostPath, true);
        }
        g->openedAs = OpenedAs::Rewrite;
    }
    return 0;
}

int OpenRewrite(LineFile& f) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    // The file made or emptied is the one at the name: a link there is not followed.
    if (ChangeOpen()) {
        struct stat before {};
        const bool existed = lstat(f.hostPath.c_str(), &before) == 0;
        // A file of the change is made anew, or is an empty one: taking the change back
        // removes it again, or leaves it empty.
        if (!existed && f.sharesBuffer) {
            if (const int rc = OpenUnnamed(f); rc != kNoUnnamedFiles) return rc;
        }
        if (!existed) {
            if (const int rc = NoteCreate(f.hostPath); rc != 0) return rc;
            return OpenLocked(f, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, OpenedAs::Rewrite);
        }
        if (const int rc = OpenLocked(f, O_WRONLY | O_NOFOLLOW, OpenedAs::Rewrite); rc != 0) {
            return rc;
        }
        const off_t size = lseek(f.handle, 0, SEEK_END);
        int rc = size == 0 ? NoteAppend(f.hostPath, f.handle, 0, 0, nullptr, 0, !Shares(f))
                           : kAccessDenied;
        if (rc == 0 && lseek(f.handle, 0, SEEK_SET) != 0) rc = ErrorOf(errno, f.hostPath, true);
        if (rc != 0) Release(f);
        return rc;
    }
    // Emptied only under the lock: another tool may still be writing it.
    if (const int rc = OpenLocked(f, O_WRONLY | O_CREAT | O_NOFOLLOW, OpenedAs::Rewrite); rc != 0) {
        return rc;
    }
    if (f.kind == FileKind::Disk && ftruncate(f.handle, 0) != 0) {
        const int rc = ErrorOf(errno, f.hostPath, true);
        Release(f);
        return rc;
    }
    return 0;
}

int OpenReplace(LineFile& f) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    struct stat st {};
    if (lstat(f.hostPath.c_str(), &st) == 0) {
        if (const int rc = OpenLocked(f, O_RDWR, OpenedAs::WholeText); rc != 0) return rc;
    } else {
        // Made whole at CloseFile; until then there is nothing to open.
        Allocate(f);
        f.handle = -1;
        f.kind = FileKind::Disk;
        f.state = FileState::Writing;
        f.openedAs = OpenedAs::WholeText;
    }
    return 0;
}

namespace {

// The two appends differ only in whether a cut last line is ended first.
int OpenForAppend(LineFile& f, bool onNewLine) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    if (const int rc = OpenLocked(f, O_RDWR, OpenedAs::Append); rc != 0) return rc;
    if (f.kind != FileKind::Disk) return 0;
    if (const int rc = PlaceForAppend(f, onNewLine); rc != 0) {
        Release(f);
        return rc;
    }
    return 0;
}

}  // namespace

int OpenAppend(LineFile& f) {
    return OpenForAppend(f, false);
}

int OpenAppendOnNewLine(LineFile& f) {
    return OpenForAppend(f, true);
}

namespace {

// A disk file closed with bytes not yet on their way to disk starts them: many at once,
// or a few when it is synced before the log is replaced, as are other files of the pass,
// so that the syncs of many small files overlap.
void StartOnItsWay(LineFile& f) {
    if (f.kind != FileKind::Disk) return;
    if (f.unstarted >= kWriteBackAtClose) {
        WriteBackNow(f);
    } else if (SyncsAhead(f) && f.unstarted > 0 &&
               (sharingOpen.size() > 1 || !unsyncedFiles.empty())) {
        (void)sync_file_range(f.handle, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

// The whole append is on disk before its journal goes.
int CompleteAllOrNothing(LineFile& f) {
    int rc = f.position > 0 ? Flush(f) : 0;
    if (rc == 0 && fsync(f.handle) != 0) rc = ErrorOf(errno, f.hostPath, true);
    if (rc == 0) rc = EndChange(true);
    f.unstarted = 0;  // on disk already: nothing to start
    return rc;
}

}  // namespace

int CloseFile(LineFile& f) {
    if (f.state != FileState::Reading && f.state != FileState::Writing) return kFileNotOpen;
    int rc = 0;
    switch (f.openedAs) {
        case OpenedAs::WholeText:
            rc = PutInPlace(f);
            Release(f);
            if (rc == 0) CheckEndSignal();
            return rc;
        case OpenedAs::None:
        case OpenedAs::Read:
        case OpenedAs::Log:
            break;
        case OpenedAs::Temporary:
        case OpenedAs::Rewrite:
        case OpenedAs::Append:
            if (f.position > 0) rc = Flush(f);
            StartOnItsWay(f);
            break;
        case OpenedAs::Unnamed:
            if (f.position > 0) rc = Flush(f);
            StartOnItsWay(f);
            // It gets its name, and so does every other new file of the change.
            if (rc == 0) rc = LinkUnnamed();
            break;
        case OpenedAs::AppendAllOrNothing:
            rc = CompleteAllOrNothing(f);
            break;
    }
    DropLocked(f);
    if (close(f.handle) != 0 && rc == 0 && errno != EINTR) rc = ErrorOf(errno, f.hostPath, true);
    if (f.state == FileState::Writing && f.wrote && f.kind == FileKind::Disk) {
        unsyncedFiles[f.hostPath] = {f.device, f.inode};
    }
    if (f.sharesBuffer) Drop(sharingOpen, f);
    f.openedAs = OpenedAs::None;
    f.handle = -1;
    f.locked = false;
    f.state = FileState::Closed;
    f.position = f.end = f.textEnd = 0;
    if (rc == 0) CheckEndSignal();
    return rc;
}

int EraseFile(LineFile& f) {
    if (f.state == FileState::Unbound) return kFileNotAssigned;
    Resolve(f.name, f.hostPath);
    struct stat st {};
    if (lstat(f.hostPath.c_str(), &st) != 0) return ErrorOf(errno, f.hostPath, true);
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && ReadOnly(st))) {
        NoteFailure(f.hostPath, S_ISDIR(st.st_mode) ? kCauseDirectory : kCauseReadOnly);
        return kAccessDenied;
    }
    NoteNamesChanged();
    if (unlink(f.hostPath.c_str()) != 0) return ErrorOf(errno, f.hostPath, true);
    return 0;
}

int RenameFile(LineFile& f, const Text& newName) {
    if (f.state == FileState::Unbound) return kFileNotAssigned;
    Resolve(f.name, f.hostPath);
    std::string target;
    Resolve(newName, target);
    struct stat st {};
    if (lstat(f.hostPath.c_str(), &st) != 0) return ErrorOf(errno, f.hostPath, true);
    if (lstat(target.c_str(), &st) == 0) {
        NoteFailure(target, kCauseNameExists);
        return kAccessDenied;
    }
    NamesChangedHere();
    if (renameat2(AT_FDCWD, f.hostPath.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return ErrorOf(errno, target, true);
        if (rename(f.hostPath.c_str(), target.c_str()) != 0) return ErrorOf(errno, target, true);
    }
    f.name = newName;
    f.hostPath = target;
    return 0;
}

#ifdef CALLLOG_IN_PROCESS
void ResetFilesForNextInput() {
    unsyncedFiles.clear();
    heldLocks.clear();
    sharingOpen.clear();
}
#endif
