// Opening and closing line files: the name found, the lock taken, the place for an
// append, the files of an open change noted, the whole text of a small file put in
// place at its close, and erasing and renaming.
#include "openfile.h"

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
#include <string>
#include <unordered_set>
#include <vector>

#include "console.h"
#include "failure.h"
#include "in_process.h"
#include "journal.h"
#include "lineio.h"
#include "names.h"
#include "oserror.h"
#include "signals.h"

namespace {

// The files that share the buffer and are open for writing.
std::vector<LineFile*> sharingOpen;

// Set by SyncWritesAhead: the run replaces a log, and syncs every file it writes first.
bool writesSyncedAhead = false;

void Drop(std::vector<LineFile*>& files, const LineFile& f) {
    const auto at = std::find(files.begin(), files.end(), &f);
    if (at != files.end()) {
        *at = files.back();
        files.pop_back();
    }
}

// Files written and closed since the last replace, made durable before the next one.
std::unordered_set<std::string> unsyncedFiles;

// Root making a file in a directory of another user (a logger's, say) gives it to that
// user, so that the files beside the log stay the log owner's to work with.
void GiveToDirectoryOwner(int fd, const std::string& path) {
    if (geteuid() != 0) return;
    struct stat dir {};
    if (stat(ParentOf(path).c_str(), &dir) != 0 || dir.st_uid == 0) return;
    (void)!fchown(fd, dir.st_uid, dir.st_gid);
}

// Opens the resolved name. DOS refuses a directory, and a read-only file for writing;
// nothing is truncated on open, so a refused file is left as it was.
int OpenHandle(LineFile& f, int flags, FileState state) {
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const int fd = open(f.hostPath.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return ErrorOf(errno, f.hostPath, writing);
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (writing && ReadOnly(st))) {
        NoteFailure(f.hostPath, S_ISDIR(st.st_mode) ? kCauseDirectory : kCauseReadOnly);
        close(fd);
        return kAccessDenied;
    }
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.handle = fd;
    f.kind = (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
                 ? FileKind::Device
                 : FileKind::Disk;
    Allocate(f);
    f.state = state;
    f.syncAhead = writing && writesSyncedAhead;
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

// Makes a new file of the whole text at once: written and synced under no name, then
// linked to its name, so that the name never finds a part of it. Where the file system
// cannot, the file is written under its name and synced.
int CreateWhole(const std::string& path, const unsigned char* bytes, std::size_t count) {
    const std::string dir = ParentOf(path);
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    const bool unnamed = fd >= 0;
    if (!unnamed) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return ErrorOf(errno, path, true);
    int rc = 0;
    for (std::size_t done = 0; rc == 0 && done < count;) {
        const ssize_t w = write(fd, bytes + done, count - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) rc = w < 0 ? ErrorOf(errno, path, true) : kDiskWriteError;
        if (w > 0) done += static_cast<std::size_t>(w);
    }
    GiveToDirectoryOwner(fd, path);
    if (rc == 0 && fsync(fd) != 0) rc = ErrorOf(errno, path, true);
    if (rc == 0 && unnamed) {
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            rc = ErrorOf(errno, path, true);
        }
    }
    close(fd);
    if (rc == 0) rc = SyncPath(dir, true);
    return rc;
}

// CloseFile of a file opened with OpenReplace: its whole new text in place.
int PutInPlace(LineFile& f) {
    const std::string text(reinterpret_cast<const char*>(f.buffer.get()), f.position);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (f.handle >= 0) {
        return ReplaceSmallFile(JournalNameFor(ParentOf(f.hostPath), f.hostPath), f.handle,
                                f.hostPath, bytes, text.size());
    }
    const int rc = CreateWhole(f.hostPath, bytes, text.size());
    if (rc != kAccessDenied || !FileExists(f.name)) return rc;
    // Another program made it meanwhile: it is replaced like one that was there.
    if (const int opened = OpenLocked(f, O_RDWR, FileState::Writing); opened != 0) return opened;
    return ReplaceSmallFile(JournalNameFor(ParentOf(f.hostPath), f.hostPath), f.handle, f.hostPath,
                            bytes, text.size());
}

}  // namespace

// Every file written and closed since the last replace, then their directories and the
// one given, each once.
int SyncWrittenFiles(const std::string& alsoDirectory) {
    std::unordered_set<std::string> dirs{alsoDirectory};
    for (const std::string& path : unsyncedFiles) {
        // A file that another program has since removed or moved holds nothing of ours.
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
        if (const int rc = SyncPath(path, false); rc != 0) return rc;
        dirs.insert(ParentOf(path));
    }
    for (const std::string& dir : dirs) {
        if (const int rc = SyncPath(dir, true); rc != 0) return rc;
    }
    unsyncedFiles.clear();
    return 0;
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
int OpenLocked(LineFile& f, int flags, FileState state, int how) {
    bool told = false;
    for (;;) {
        if (const int rc = OpenHandle(f, flags, state); rc != 0) return rc;
        if (Shares(f)) {
            if (const int rc = LetGoOfOtherNames(f); rc != 0) {
                Release(f);
                return rc;
            }
        }
        const int rc = Lock(f, how, told);
        if (rc != kReplacedWhileWaiting) {
            if (Shares(f)) sharingOpen.push_back(&f);
            return rc;
        }
        close(f.handle);
        f.handle = -1;
        f.locked = false;
        f.state = FileState::Closed;
        Resolve(f.name, f.hostPath);
    }
}

void Release(LineFile& f) {
    f.unnamed = false;  // a file without a name goes with its handle
    DropSharedBytes(f);
    if (f.sharesBuffer) Drop(sharingOpen, f);
    if (f.handle >= 0) close(f.handle);
    f.handle = -1;
    f.locked = false;
    f.state = FileState::Closed;
    f.position = f.end = f.textEnd = 0;
}

void SyncWritesAhead() {
    writesSyncedAhead = true;
}

void BindFile(LineFile& f, const Text& name) {
    f.name = name;
    f.state = FileState::Closed;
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
    // Shared: a log is read whole, never while a tool rewrites it in place.
    return OpenLocked(f, O_RDONLY, FileState::Reading, LOCK_SH);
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
    f.syncAhead = writesSyncedAhead;
    f.locked = true;
    f.unnamed = true;
    sharingOpen.push_back(&f);
    GiveToDirectoryOwner(fd, f.hostPath);
    return 0;
}

// Every file of the change still without a name gets it: all of them noted, the notes
// made durable, then linked. A name that another program has made meanwhile is refused
// before anything is noted, so that taking the change back never removes that file.
int LinkUnnamed() {
    struct stat st {};
    for (const LineFile* g : sharingOpen) {
        if (g->unnamed && lstat(g->hostPath.c_str(), &st) == 0) return kAccessDenied;
    }
    for (const LineFile* g : sharingOpen) {
        if (!g->unnamed) continue;
        if (const int rc = NoteCreate(g->hostPath, g->handle, false); rc != 0) return rc;
    }
    if (const int rc = MakeNotesDurable(); rc != 0) return rc;
    for (LineFile* g : sharingOpen) {
        if (!g->unnamed) continue;
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", g->handle);
        if (linkat(AT_FDCWD, self, AT_FDCWD, g->hostPath.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return ErrorOf(errno, g->hostPath, true);
        }
        g->unnamed = false;
    }
    return 0;
}

int OpenRewrite(LineFile& f) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    struct stat before {};
    const bool existed = lstat(f.hostPath.c_str(), &before) == 0;
    if (ChangeOpen()) {
        // A file of the change is made anew, or is an empty one: taking the change back
        // removes it again, or leaves it empty.
        if (!existed && f.sharesBuffer) {
            if (const int rc = OpenUnnamed(f); rc != kNoUnnamedFiles) return rc;
        }
        if (!existed) {
            if (const int rc = NoteCreate(f.hostPath); rc != 0) return rc;
            if (const int rc = OpenLocked(f, O_WRONLY | O_CREAT | O_EXCL, FileState::Writing);
                rc != 0) {
                return rc;
            }
            GiveToDirectoryOwner(f.handle, f.hostPath);
            return 0;
        }
        if (const int rc = OpenLocked(f, O_WRONLY, FileState::Writing); rc != 0) return rc;
        const off_t size = lseek(f.handle, 0, SEEK_END);
        int rc = size == 0 ? NoteAppend(f.hostPath, f.handle, 0, 0, nullptr, 0, !Shares(f))
                           : kAccessDenied;
        if (rc == 0 && lseek(f.handle, 0, SEEK_SET) != 0) rc = ErrorOf(errno, f.hostPath, true);
        if (rc != 0) Release(f);
        return rc;
    }
    // Emptied only under the lock: another tool may still be writing it.
    if (const int rc = OpenLocked(f, O_WRONLY | O_CREAT, FileState::Writing); rc != 0) return rc;
    if (!existed) GiveToDirectoryOwner(f.handle, f.hostPath);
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
        if (const int rc = OpenLocked(f, O_RDWR, FileState::Writing); rc != 0) return rc;
    } else {
        // Made whole at CloseFile; until then there is nothing to open.
        Allocate(f);
        f.handle = -1;
        f.kind = FileKind::Disk;
        f.state = FileState::Writing;
    }
    f.replaceWhole = true;
    return 0;
}

namespace {

// The two appends differ only in whether a cut last line is ended first.
int OpenForAppend(LineFile& f, bool onNewLine) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    if (const int rc = OpenLocked(f, O_RDWR, FileState::Writing); rc != 0) return rc;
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

int CloseFile(LineFile& f) {
    if (f.state != FileState::Reading && f.state != FileState::Writing) return kFileNotOpen;
    int rc = 0;
    if (f.replaceWhole) {
        rc = PutInPlace(f);
        f.replaceWhole = false;
        Release(f);
        if (rc == 0) CheckEndSignal();
        return rc;
    }
    if (f.state == FileState::Writing && f.position > 0) rc = Flush(f);
    if (f.endsChange) {
        // The whole append is on disk before its journal goes.
        if (rc == 0 && fsync(f.handle) != 0) rc = ErrorOf(errno, f.hostPath, true);
        if (rc == 0) rc = EndChange(true);
        f.endsChange = false;
    }
    if (f.kind == FileKind::Disk && f.state == FileState::Writing) {
        if (f.unstarted >= kWriteBackAtClose) {
            WriteBackNow(f);
        } else if (f.syncAhead && f.unstarted > 0) {
            // It is synced before the log is replaced: the disk starts on it now, so that
            // the syncs of many small files overlap.
            (void)sync_file_range(f.handle, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    if (f.unnamed && rc == 0) rc = LinkUnnamed();
    if (close(f.handle) != 0 && rc == 0 && errno != EINTR) rc = ErrorOf(errno, f.hostPath, true);
    if (f.state == FileState::Writing && f.wrote && f.kind == FileKind::Disk) {
        unsyncedFiles.insert(f.hostPath);
    }
    if (f.sharesBuffer) Drop(sharingOpen, f);
    f.unnamed = false;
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
    sharingOpen.clear();
    writesSyncedAhead = false;
}
#endif
