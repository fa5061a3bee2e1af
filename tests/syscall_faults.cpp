// A preload that stops the program it is loaded into the way a kill or a power cut
// would, at a chosen system call, and that can take a file away just before the program
// opens it. Set by the environment:
//
//   FAULT_KILL_AT=N       SIGKILL in place of the Nth counted call (open, write, writev,
//                         pwrite, copy_file_range, fallocate, fsync, fdatasync, ftruncate,
//                         rename, link, unlink, close), before it is made
//   FAULT_TEAR=n          with FAULT_KILL_AT: when that call is a write or a copy, its
//                         first n bytes are written before the kill
//   FAULT_FAIL_AT=N       the Nth counted call fails with FAULT_ERRNO (default ENOSPC)
//                         instead of being made
//   FAULT_KILL_AFTER_US=t SIGKILL t microseconds after the program was loaded
//   FAULT_SIGNAL=s        with FAULT_KILL_AFTER_US: that signal instead of SIGKILL
//   FAULT_TRACE=path      one line per counted call: "number call bytes regular offset
//                         name" (regular: 1 for a regular file, offset: its position),
//                         and "end microseconds" when the program ends
//   FAULT_VANISH=name     the file of that name is removed right before its first open
//   FAULT_FIFO_AT=N       with FAULT_FIFO=name: right before the Nth counted call, a FIFO
//                         takes the place of the file of that name
//   FAULT_RUN_AS=id       the program runs as that user and group from its start
//   FAULT_RECORD=path     every change the program makes to the files of its current
//                         directory, with the bytes written, in the order made (below)
//   FAULT_KEEP=dir        with FAULT_RECORD: every file the program makes there gets a
//                         second name, dir/inode-<inode>, so that it outlives the run
//   FAULT_APPEND_AT=N,... a logger that takes no lock: right before each of these counted
//                         calls, one call line is appended to the file FAULT_APPEND_TO, in
//                         one write of its own descriptor (O_APPEND); the line is
//                         FAULT_APPEND_LINE with its first "%d" replaced by the number of
//                         the append (0, 1, ...), and CR LF. With FAULT_APPEND_SYNC=1 the
//                         logger syncs the file after each. Recorded as the program's own
//                         writes and syncs are; not counted.
//   FAULT_STOP_AT=N       the program stops itself (SIGSTOP) in place of the Nth counted
//                         call, before it is made, so that the disk can be copied as it
//                         stands there; continued, it makes the call
//
// A recording starts with "dir <inode>" (the current directory) and has one line for
// each call that was made and succeeded, "<call> <fields>", where a file is named by its
// inode: "create <inode> <name>" (an open that made the file), "tmpfile <inode>" (a file
// made without a name), "trunc <inode> <length>", "write <inode> <offset> <count>" and
// right behind its line the count bytes that reached the file (a copy_file_range too),
// "fallocate <inode> <mode> <offset> <length>", "sync <inode>" (fsync and fdatasync, of a
// file or of the directory), "hint <inode>" (sync_file_range, which makes nothing
// durable), "close <inode>", "unlink <name>", "rename <from> <to>", "link <inode> <name>".
//
// The real calls are found behind this library (RTLD_NEXT), so the clock preload and
// the sanitizers' own wrappers still see them.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using WritevFn = ssize_t (*)(int, const iovec*, int);
using FdFn = int (*)(int);
using TruncateFn = int (*)(int, off_t);
using RenameFn = int (*)(const char*, const char*);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned);
using UnlinkFn = int (*)(const char*);
using UnlinkAtFn = int (*)(int, const char*, int);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using CopyFn = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned);
using FallocateFn = int (*)(int, int, off_t, off_t);
using LinkAtFn = int (*)(int, const char*, int, const char*, int);
using LinkFn = int (*)(const char*, const char*);
using SyncRangeFn = int (*)(int, off_t, off_t, unsigned);

template <class Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

struct Settings {
    long killAt = 0;
    long tear = 0;
    long failAt = 0;
    const char* vanish = nullptr;
    long fifoAt = 0;
    const char* fifo = nullptr;
    long calls = 0;
    long startUs = 0;
    dev_t device = 0;  // of the current directory, for the recording
    ino_t directory = 0;
    const char* keep = nullptr;
    const char* appendTo = nullptr;
    const char* appendLine = nullptr;
    long appendAt[256] = {};  // the counted calls before which a logger appends
    int failErrno = ENOSPC;
    int traceFd = -1;
    int recordFd = -1;
    int appends = 0;
    int appended = 0;
    bool read = false;
    bool vanished = false;
    bool appendSync = false;
    char directoryPath[4096] = {};
};

Settings settings;

long NowUs() {
    // Straight to the kernel: the clock preload must not move this clock.
    timespec ts{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

long EnvNumber(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

void RawWrite(int fd, const char* p, std::size_t n) {
    static const auto realWrite = Real<WriteFn>("write");
    while (n > 0) {
        const ssize_t w = realWrite(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void ReadSettings() {
    if (settings.read) return;
    settings.read = true;
    settings.startUs = NowUs();
    settings.killAt = EnvNumber("FAULT_KILL_AT");
    settings.tear = EnvNumber("FAULT_TEAR");
    settings.failAt = EnvNumber("FAULT_FAIL_AT");
    if (const long e = EnvNumber("FAULT_ERRNO"); e > 0) settings.failErrno = static_cast<int>(e);
    settings.vanish = std::getenv("FAULT_VANISH");
    settings.fifoAt = EnvNumber("FAULT_FIFO_AT");
    settings.fifo = std::getenv("FAULT_FIFO");
    settings.keep = std::getenv("FAULT_KEEP");
    settings.appendTo = std::getenv("FAULT_APPEND_TO");
    settings.appendLine = std::getenv("FAULT_APPEND_LINE");
    settings.appendSync = EnvNumber("FAULT_APPEND_SYNC") != 0;
    if (const char* at = std::getenv("FAULT_APPEND_AT"); at != nullptr) {
        for (char* end = nullptr; *at != '\0' && settings.appends < 256; at = end) {
            const long n = std::strtol(at, &end, 10);
            if (end == at) break;
            settings.appendAt[settings.appends++] = n;
            if (*end == ',') ++end;
        }
    }
    if (const char* trace = std::getenv("FAULT_TRACE"); trace != nullptr) {
        static const auto realOpen = Real<OpenFn>("open");
        settings.traceFd = realOpen(trace, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (const char* record = std::getenv("FAULT_RECORD"); record != nullptr) {
        static const auto realOpen = Real<OpenFn>("open");
        struct stat dir {};
        if (stat(".", &dir) == 0 && getcwd(settings.directoryPath, sizeof settings.directoryPath)) {
            settings.device = dir.st_dev;
            settings.directory = dir.st_ino;
            settings.recordFd = realOpen(record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            char line[64];
            const int n = std::snprintf(line, sizeof line, "dir %lu\n",
                                        static_cast<unsigned long>(dir.st_ino));
            if (settings.recordFd >= 0 && n > 0) {
                RawWrite(settings.recordFd, line, static_cast<std::size_t>(n));
            }
        }
    }
}

// --- The recording ---------------------------------------------------------------------

pthread_mutex_t recordLock = PTHREAD_MUTEX_INITIALIZER;

bool Recording() {
    ReadSettings();
    return settings.recordFd >= 0;
}

// The inode of an open file of the current directory, or of the directory itself; 0 for
// any other file (the console, the clock's shared memory, files elsewhere).
unsigned long InodeHere(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != settings.device) return 0;
    if (S_ISDIR(st.st_mode)) return st.st_ino == settings.directory ? st.st_ino : 0;
    if (!S_ISREG(st.st_mode)) return 0;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    char* slash = std::strrchr(target, '/');
    if (slash == nullptr) return 0;
    *slash = '\0';
    return std::strcmp(target, settings.directoryPath) == 0 ? st.st_ino : 0;
}

// The name of an entry of the current directory that path finds, or nullptr.
const char* NameHere(const char* path) {
    if (path == nullptr) return nullptr;
    if (std::strncmp(path, "./", 2) == 0) path += 2;
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return *path != '\0' ? path : nullptr;
    const std::size_t dir = std::strlen(settings.directoryPath);
    if (static_cast<std::size_t>(slash - path) != dir ||
        std::strncmp(path, settings.directoryPath, dir) != 0) {
        return nullptr;
    }
    return slash + 1;
}

unsigned long InodeOfName(const char* name) {
    struct stat st {};
    return name != nullptr && lstat(name, &st) == 0 ? st.st_ino : 0;
}

// One entry of the recording: its line and, for a write, the bytes behind it.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void NoteBytes(const void* bytes, std::size_t count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void NoteLine(const void* bytes, std::size_t count, const char* format, va_list args) {
    char line[8400];
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): each caller starts the list
    const int n = std::vsnprintf(line, sizeof line - 1, format, args);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line - 1) return;
    line[n] = '\n';
    pthread_mutex_lock(&recordLock);
    RawWrite(settings.recordFd, line, static_cast<std::size_t>(n) + 1);
    if (count > 0) RawWrite(settings.recordFd, static_cast<const char*>(bytes), count);
    pthread_mutex_unlock(&recordLock);
}

void Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    NoteLine(nullptr, 0, format, args);
    va_end(args);
}

void NoteBytes(const void* bytes, std::size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    NoteLine(bytes, count, format, args);
    va_end(args);
}

// Before an open: whether the name exists, to tell an open that makes the file.
bool ExistsBeforeOpen(const char* path, int flags) {
    if (!Recording() || (flags & O_CREAT) == 0) return true;
    struct stat st {};
    return lstat(path, &st) == 0;
}

// A second name for a file the program made, by its inode, in the keep directory.
void Keep(int fd, unsigned long inode) {
    if (settings.keep == nullptr) return;
    static const auto realLink = Real<LinkAtFn>("linkat");
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    char kept[4200];
    std::snprintf(kept, sizeof kept, "%s/inode-%lu", settings.keep, inode);
    const int e = errno;
    realLink(AT_FDCWD, self, AT_FDCWD, kept, AT_SYMLINK_FOLLOW);
    errno = e;
}

void NoteOpen(int fd, const char* path, int flags, bool existed) {
    if (fd < 0 || !Recording()) return;
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        if (const unsigned long inode = InodeHere(fd); inode != 0) {
            Note("tmpfile %lu", inode);
            Keep(fd, inode);
        }
        return;
    }
    const char* name = NameHere(path);
    const unsigned long inode = name != nullptr ? InodeHere(fd) : 0;
    if (inode == 0) return;
    if (!existed) {
        struct stat st {};
        const unsigned mode = fstat(fd, &st) == 0 ? st.st_mode & 07777 : 0644;
        Note("create %lu %s %o", inode, name, mode);
        Keep(fd, inode);
    } else if ((flags & O_TRUNC) != 0) {
        Note("trunc %lu 0", inode);
    }
}

void NoteWrite(int fd, const void* bytes, ssize_t count, long at) {
    if (count <= 0 || !Recording()) return;
    if (const unsigned long inode = InodeHere(fd); inode != 0) {
        NoteBytes(bytes, static_cast<std::size_t>(count), "write %lu %ld %zd", inode, at, count);
    }
}

void NoteFd(const char* call, int fd) {
    if (!Recording()) return;
    if (const unsigned long inode = InodeHere(fd); inode != 0) Note("%s %lu", call, inode);
}

// The last part of the name behind the descriptor, for the trace.
void NameOf(int fd, char* out, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[256];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        std::snprintf(out, size, "-");
        return;
    }
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    std::snprintf(out, size, "%s", slash != nullptr ? slash + 1 : target);
}

bool InSharedMemory(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[64];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 && std::strncmp(target, "/dev/shm/", 9) == 0;
}

// Straight to the kernel: the clock preload's fstat takes a lock that its end takes away,
// while a helper thread of the program may still be closing files.
bool IsRegular(int fd) {
    struct stat st {};
    return syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The call to stop at, read apart from the settings above.
long StopAt() {
    static const long at = EnvNumber("FAULT_STOP_AT");
    return at;
}

// The logger's call before this counted call, when it is one of FAULT_APPEND_AT.
void MaybeAppend() {
    if (settings.appendTo == nullptr || settings.appendLine == nullptr) return;
    bool due = false;
    for (int i = 0; i < settings.appends; ++i) due = due || settings.appendAt[i] == settings.calls;
    if (!due) return;
    char line[1024];
    const char* mark = std::strstr(settings.appendLine, "%d");
    if (mark == nullptr) {
        std::snprintf(line, sizeof line, "%s\r\n", settings.appendLine);
    } else {
        std::snprintf(line, sizeof line, "%.*s%d%s\r\n",
                      static_cast<int>(mark - settings.appendLine), settings.appendLine,
                      settings.appended, mark + 2);
    }
    ++settings.appended;
    static const auto realOpen = Real<OpenFn>("open");
    static const auto realWrite = Real<WriteFn>("write");
    static const auto realSync = Real<FdFn>("fdatasync");
    static const auto realClose = Real<FdFn>("close");
    const int e = errno;
    const int fd = realOpen(settings.appendTo, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        const auto n = static_cast<ssize_t>(std::strlen(line));
        const ssize_t w = realWrite(fd, line, static_cast<std::size_t>(n));
        if (w > 0 && Recording())
            NoteWrite(fd, line, w, static_cast<long>(lseek(fd, 0, SEEK_CUR)) - w);
        if (settings.appendSync && realSync(fd) == 0) NoteFd("sync", fd);
        realClose(fd);
    }
    errno = e;
}

// Counts a call; true when the program is to be stopped at it. offset, when not -1, is
// where a positioned write goes.
bool Counted(const char* call, int fd, std::size_t bytes, const char* path, long at = -1) {
    ReadSettings();
    ++settings.calls;
    if (settings.calls == settings.fifoAt && settings.fifo != nullptr) {
        static const auto realUnlink = Real<UnlinkFn>("unlink");
        realUnlink(settings.fifo);
        mkfifo(settings.fifo, 0644);
    }
    MaybeAppend();
    if (settings.traceFd >= 0) {
        char name[256];
        bool regular = false;
        long offset = 0;
        if (path != nullptr) {
            const char* slash = std::strrchr(path, '/');
            std::snprintf(name, sizeof name, "%s", slash != nullptr ? slash + 1 : path);
        } else if (fd >= 0) {
            NameOf(fd, name, sizeof name);
            regular = IsRegular(fd);
            if (regular) offset = at >= 0 ? at : static_cast<long>(lseek(fd, 0, SEEK_CUR));
        } else {
            std::snprintf(name, sizeof name, "-");
        }
        char line[400];
        const int n = std::snprintf(line, sizeof line, "%ld %s %zu %d %ld %s\n", settings.calls,
                                    call, bytes, regular ? 1 : 0, offset, name);
        if (n > 0) RawWrite(settings.traceFd, line, static_cast<std::size_t>(n));
    }
    if (settings.calls == StopAt()) raise(SIGSTOP);
    return settings.calls == settings.killAt;
}

// True when the call just counted is to fail; errno is set.
bool Failing() {
    if (settings.failAt == 0 || settings.calls != settings.failAt) return false;
    errno = settings.failErrno;
    return true;
}

[[noreturn]] void Kill() {
    raise(SIGKILL);
    _exit(137);  // not reached
}

void MaybeVanish(const char* path) {
    ReadSettings();
    if (settings.vanish == nullptr || settings.vanished || path == nullptr) return;
    const char* slash = std::strrchr(path, '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : path, settings.vanish) != 0) return;
    settings.vanished = true;
    static const auto realUnlink = Real<UnlinkFn>("unlink");
    realUnlink(path);
}

void StartKillTimer(long us, int signal) {
    // Straight to the kernel, past the clock preload's timer wrappers.
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signal;
    int timer = 0;
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) != 0) return;
    itimerspec when{};
    when.it_value.tv_sec = us / 1000000L;
    when.it_value.tv_nsec = (us % 1000000L) * 1000L;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    syscall(SYS_timer_settime, timer, 0, &when, nullptr);
}

void RunAs(long id) {
    const auto uid = static_cast<uid_t>(id);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        static constexpr char kFailed[] = "cannot change the user\n";
        RawWrite(STDERR_FILENO, kFailed, sizeof kFailed - 1);
        _exit(126);
    }
    // Stay dumpable, so that a leak checker can still look at the process.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

__attribute__((constructor)) void Start() {
    ReadSettings();
    if (const long id = EnvNumber("FAULT_RUN_AS"); id > 0) RunAs(id);
    if (std::getenv("FAULT_KILL_AFTER_US") != nullptr) {
        const long signal = EnvNumber("FAULT_SIGNAL");
        StartKillTimer(EnvNumber("FAULT_KILL_AFTER_US"),
                       signal > 0 ? static_cast<int>(signal) : SIGKILL);
    }
}

__attribute__((destructor)) void Stop() {
    if (settings.traceFd < 0) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "end %ld\n", NowUs() - settings.startUs);
    if (n > 0) RawWrite(settings.traceFd, line, static_cast<std::size_t>(n));
}

// Only an open that may create a file passes a mode.
bool TakesMode(int flags) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0;
}

void NoteRename(int rc, const char* from, const char* to) {
    if (rc != 0 || !Recording()) return;
    const char* a = NameHere(from);
    const char* b = NameHere(to);
    if (a != nullptr && b != nullptr) Note("rename %s %s", a, b);
}

void NoteUnlink(int rc, const char* path) {
    if (rc != 0 || !Recording()) return;
    if (const char* name = NameHere(path); name != nullptr) Note("unlink %s", name);
}

void NoteLink(int rc, const char* to) {
    if (rc != 0 || !Recording()) return;
    const char* name = NameHere(to);
    if (const unsigned long inode = InodeOfName(name); inode != 0) {
        Note("link %lu %s", inode, name);
    }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = Real<OpenFn>("open");
    va_list args;
    va_start(args, flags);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above
    const mode_t mode = TakesMode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    MaybeVanish(path);
    if (Counted("open", -1, 0, path)) Kill();
    if (Failing()) return -1;
    const bool existed = ExistsBeforeOpen(path, flags);
    const int fd = real(path, flags, mode);
    NoteOpen(fd, path, flags, existed);
    return fd;
}

int open64(const char* path, int flags, ...) {
    static const auto real = Real<OpenFn>("open64");
    va_list args;
    va_start(args, flags);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above
    const mode_t mode = TakesMode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    MaybeVanish(path);
    if (Counted("open", -1, 0, path)) Kill();
    if (Failing()) return -1;
    const bool existed = ExistsBeforeOpen(path, flags);
    const int fd = real(path, flags, mode);
    NoteOpen(fd, path, flags, existed);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    static const auto real = Real<OpenAtFn>("openat");
    va_list args;
    va_start(args, flags);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above
    const mode_t mode = TakesMode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    MaybeVanish(path);
    if (Counted("open", -1, 0, path)) Kill();
    if (Failing()) return -1;
    // Only names of the current directory are recorded.
    const bool here = dir == AT_FDCWD;
    const bool existed = !here || ExistsBeforeOpen(path, flags);
    const int fd = real(dir, path, flags, mode);
    if (here) NoteOpen(fd, path, flags, existed);
    return fd;
}

int creat(const char* path, mode_t mode) {
    static const auto real = Real<OpenFn>("open");
    MaybeVanish(path);
    if (Counted("open", -1, 0, path)) Kill();
    const int flags = O_WRONLY | O_CREAT | O_TRUNC;
    const bool existed = ExistsBeforeOpen(path, flags);
    const int fd = real(path, flags, mode);
    NoteOpen(fd, path, flags, existed);
    return fd;
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static const auto real = Real<WriteFn>("write");
    if (Counted("write", fd, count, nullptr)) {
        if (settings.tear > 0 && static_cast<size_t>(settings.tear) < count) {
            real(fd, buffer, static_cast<size_t>(settings.tear));
        }
        Kill();
    }
    if (Failing()) return -1;
    const ssize_t n = real(fd, buffer, count);
    if (n > 0 && Recording()) {
        const int e = errno;
        NoteWrite(fd, buffer, n, static_cast<long>(lseek(fd, 0, SEEK_CUR)) - n);
        errno = e;
    }
    return n;
}

ssize_t writev(int fd, const iovec* parts, int count) {
    static const auto real = Real<WritevFn>("writev");
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += parts[i].iov_len;
    if (Counted("write", fd, bytes, nullptr)) {
        // A torn gather write: its first bytes, as far as the parts reach.
        std::size_t left = settings.tear > 0 ? static_cast<std::size_t>(settings.tear) : 0;
        for (int i = 0; i < count && left > 0 && left < bytes; ++i) {
            const std::size_t n = parts[i].iov_len < left ? parts[i].iov_len : left;
            static const auto realWrite = Real<WriteFn>("write");
            realWrite(fd, parts[i].iov_base, n);
            left -= n;
        }
        Kill();
    }
    if (Failing()) return -1;
    const ssize_t n = real(fd, parts, count);
    if (n > 0 && Recording()) {
        // Recorded as the writes of its parts, as far as the bytes written reach.
        const int e = errno;
        long at = static_cast<long>(lseek(fd, 0, SEEK_CUR)) - n;
        auto left = static_cast<std::size_t>(n);
        for (int i = 0; i < count && left > 0; ++i) {
            const std::size_t part = parts[i].iov_len < left ? parts[i].iov_len : left;
            NoteWrite(fd, parts[i].iov_base, static_cast<ssize_t>(part), at);
            at += static_cast<long>(part);
            left -= part;
        }
        errno = e;
    }
    return n;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t at) {
    static const auto real = Real<PwriteFn>("pwrite");
    if (Counted("write", fd, count, nullptr, static_cast<long>(at))) {
        if (settings.tear > 0 && static_cast<size_t>(settings.tear) < count) {
            real(fd, buffer, static_cast<size_t>(settings.tear), at);
        }
        Kill();
    }
    if (Failing()) return -1;
    const ssize_t n = real(fd, buffer, count, at);
    NoteWrite(fd, buffer, n, static_cast<long>(at));
    return n;
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t at) {
    return pwrite(fd, buffer, count, at);
}

ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, size_t count, unsigned flags) {
    static const auto real = Real<CopyFn>("copy_file_range");
    const long at = outAt != nullptr ? static_cast<long>(*outAt) : -1;
    if (Counted("copy", out, count, nullptr, at)) {
        if (settings.tear > 0 && static_cast<size_t>(settings.tear) < count) {
            real(in, inAt, out, outAt, static_cast<size_t>(settings.tear), flags);
        }
        Kill();
    }
    if (Failing()) return -1;
    const long from = at >= 0 ? at : static_cast<long>(lseek(out, 0, SEEK_CUR));
    const ssize_t n = real(in, inAt, out, outAt, count, flags);
    if (n > 0 && Recording()) {
        // The bytes as they now stand in the file they were copied to.
        const int e = errno;
        char* copied = static_cast<char*>(std::malloc(static_cast<std::size_t>(n)));
        if (copied != nullptr &&
            pread(out, copied, static_cast<std::size_t>(n), static_cast<off_t>(from)) == n) {
            NoteWrite(out, copied, n, from);
        }
        std::free(copied);
        errno = e;
    }
    return n;
}

int fallocate(int fd, int mode, off_t at, off_t length) {
    static const auto real = Real<FallocateFn>("fallocate");
    if (Counted("fallocate", fd, static_cast<std::size_t>(length), nullptr)) Kill();
    if (Failing()) return -1;
    const int rc = real(fd, mode, at, length);
    if (rc == 0 && Recording()) {
        if (const unsigned long inode = InodeHere(fd); inode != 0) {
            Note("fallocate %lu %d %ld %ld", inode, mode, static_cast<long>(at),
                 static_cast<long>(length));
        }
    }
    return rc;
}

int fallocate64(int fd, int mode, off_t at, off_t length) {
    return fallocate(fd, mode, at, length);
}

int fsync(int fd) {
    static const auto real = Real<FdFn>("fsync");
    if (Counted("fsync", fd, 0, nullptr)) Kill();
    if (Failing()) return -1;
    const int rc = real(fd);
    if (rc == 0) NoteFd("sync", fd);
    return rc;
}

int fdatasync(int fd) {
    static const auto real = Real<FdFn>("fdatasync");
    if (Counted("fsync", fd, 0, nullptr)) Kill();
    if (Failing()) return -1;
    const int rc = real(fd);
    if (rc == 0) NoteFd("sync", fd);
    return rc;
}

// Not counted: it only starts the disk and makes nothing durable.
int sync_file_range(int fd, off_t at, off_t count, unsigned flags) {
    static const auto real = Real<SyncRangeFn>("sync_file_range");
    const int rc = real(fd, at, count, flags);
    if (rc == 0) NoteFd("hint", fd);
    return rc;
}

int close(int fd) {
    static const auto real = Real<FdFn>("close");
    if (Counted("close", fd, 0, nullptr)) Kill();
    const unsigned long inode = Recording() ? InodeHere(fd) : 0;
    const int rc = real(fd);
    if (rc == 0 && inode != 0) Note("close %lu", inode);
    return rc;
}

int ftruncate(int fd, off_t length) {
    static const auto real = Real<TruncateFn>("ftruncate");
    // The clock preload sizes its shared memory only when its name is free, so that
    // call would make the count differ from run to run.
    if (InSharedMemory(fd)) return real(fd, length);
    if (Counted("ftruncate", fd, static_cast<std::size_t>(length), nullptr)) Kill();
    if (Failing()) return -1;
    const int rc = real(fd, length);
    if (rc == 0 && Recording()) {
        if (const unsigned long inode = InodeHere(fd); inode != 0) {
            Note("trunc %lu %ld", inode, static_cast<long>(length));
        }
    }
    return rc;
}

int rename(const char* from, const char* to) {
    static const auto real = Real<RenameFn>("rename");
    if (Counted("rename", -1, 0, to)) Kill();
    const int rc = real(from, to);
    NoteRename(rc, from, to);
    return rc;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static const auto real = Real<RenameAtFn>("renameat");
    if (Counted("rename", -1, 0, to)) Kill();
    const int rc = real(fromDir, from, toDir, to);
    if (fromDir == AT_FDCWD && toDir == AT_FDCWD) NoteRename(rc, from, to);
    return rc;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static const auto real = Real<RenameAt2Fn>("renameat2");
    if (Counted("rename", -1, 0, to)) Kill();
    const int rc = real(fromDir, from, toDir, to, flags);
    if (fromDir == AT_FDCWD && toDir == AT_FDCWD) NoteRename(rc, from, to);
    return rc;
}

int unlink(const char* path) {
    static const auto real = Real<UnlinkFn>("unlink");
    if (Counted("unlink", -1, 0, path)) Kill();
    if (Failing()) return -1;
    const int rc = real(path);
    NoteUnlink(rc, path);
    return rc;
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static const auto real = Real<LinkAtFn>("linkat");
    if (Counted("link", -1, 0, to)) Kill();
    if (Failing()) return -1;
    const int rc = real(fromDir, from, toDir, to, flags);
    if (toDir == AT_FDCWD) NoteLink(rc, to);
    return rc;
}

int link(const char* from, const char* to) {
    static const auto real = Real<LinkFn>("link");
    if (Counted("link", -1, 0, to)) Kill();
    if (Failing()) return -1;
    const int rc = real(from, to);
    NoteLink(rc, to);
    return rc;
}

int unlinkat(int dir, const char* path, int flags) {
    static const auto real = Real<UnlinkAtFn>("unlinkat");
    if (Counted("unlink", -1, 0, path)) Kill();
    const int rc = real(dir, path, flags);
    if (dir == AT_FDCWD) NoteUnlink(rc, path);
    return rc;
}

}  // extern "C"
