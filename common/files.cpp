// Line files on POSIX files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "charset.h"
#include "console.h"
#include "failure.h"
#include "in_process.h"
#include "journal.h"
#include "linefile.h"
#include "oserror.h"
#include "writeback.h"

namespace {

// A whole number of 128-byte blocks, large enough for disk speed.
constexpr std::size_t kBufferSize = kLineFileBuffer;
constexpr std::size_t kMarkScan = 128;
constexpr std::size_t kWriteBackStep = 8U << 20;
constexpr std::size_t kWriteBackAtClose = 256U << 10;
constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kLF = 0x0A;
constexpr unsigned char kMark = 0x1A;
constexpr long kLineEndWaitNs = 2'000'000;

// Files written and closed since the last replace, made durable before the next one.
std::unordered_set<std::string> unsyncedFiles;

// A name in code page 866 as a host path in the locale's character set, appended to out.
void HostBytes(std::string_view cp866, std::string& out) {
    HostNameBytes(cp866, out);
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(static_cast<unsigned char>(a[i])) !=
            FoldCase(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The host path of a name: as written when that exists, otherwise the entry of its
// directory that matches it without regard to case (the first in byte order, so the
// choice is the same on every run), otherwise as written, for creating it. True when
// the path exists; found then holds its lstat.
bool Resolve(const Text& name, std::string& out, struct stat* found = nullptr) {
    out.clear();
    HostBytes(View(name), out);
    struct stat st {};
    if (out.empty()) return false;
    if (lstat(out.c_str(), &st) == 0) {
        if (found != nullptr) *found = st;
        return true;
    }
    const std::string_view written = View(name);
    const std::size_t slash = written.rfind('/');
    const std::string_view base =
        slash == std::string_view::npos ? written : written.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return false;
    std::string dir;
    if (slash == std::string_view::npos) {
        dir = ".";
    } else {
        HostBytes(written.substr(0, std::max<std::size_t>(slash, 1)), dir);
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    std::string best;
    std::string entry866;
    while (const dirent* e = readdir(d)) {
        if (!HostNameToCp866(e->d_name, entry866)) continue;
        if (!SameNameIgnoringCase(entry866, base)) continue;
        if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(d);
    if (best.empty()) return false;
    out.clear();
    if (slash != std::string_view::npos) {
        HostBytes(written.substr(0, slash + 1), out);
    }
    out += best;
    if (lstat(out.c_str(), &st) != 0) return false;
    if (found != nullptr) *found = st;
    return true;
}

bool ReadOnly(const struct stat& st) {
    return (st.st_mode & 0222) == 0;
}

// Behind the buffer's bytes, room for a line cut at 255 that ReadLine in place hands out.
constexpr std::size_t kCutLineRoom = kMaxText;

void Allocate(LineFile& f) {
    // A file that shares the blocks of the files written in turn needs no buffer of its own.
    if (!f.buffer && !(f.sharesBuffer && f.kind == FileKind::Disk)) {
        f.buffer = std::make_unique<unsigned char[]>(kBufferSize + kCutLineRoom);
    }
    f.position = 0;
    f.end = 0;
    f.textEnd = 0;
    f.wrote = false;
    f.unstarted = 0;
    f.strict = false;
    f.linesRead = 0;
    f.pastMark = false;
    f.replaceWhole = false;
    f.endsChange = false;
}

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

// A run that replaces a log syncs every file it writes before the replace, so its files
// are synced ahead while it works; other files are only started on their way to disk.
bool syncAhead = false;

void WriteBackNow(LineFile& f) {
    if (syncAhead) {
        StartWriteBack(f.handle);
    } else {
        (void)sync_file_range(f.handle, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    f.unstarted = 0;
}

// Root making a file in a directory of another user (a logger's, say) gives it to that
// user, so that the files beside the log stay the log owner's to work with.
void GiveToDirectoryOwner(int fd, const std::string& path) {
    if (geteuid() != 0) return;
    struct stat dir {};
    if (stat(ParentOf(path).c_str(), &dir) != 0 || dir.st_uid == 0) return;
    (void)!fchown(fd, dir.st_uid, dir.st_gid);
}

// The length of the longest prefix of bytes that ends with a line end (CR LF), or 0.
std::size_t WholeLines(const unsigned char* bytes, std::size_t count) {
    for (std::size_t n = count; n >= 2;) {
        const void* lf = memrchr(bytes, kLF, n);
        if (lf == nullptr) return 0;
        n = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - bytes) + 1;
        if (n >= 2 && bytes[n - 2] == kCR) return n;
        --n;
    }
    return 0;
}

// --- Files written in turn, sharing one buffer ----------------------------------------
//
// The bytes of each such file wait in a chain of blocks of one shared buffer. When the
// blocks run out, every file's chain is passed with one write of its own: a file that
// receives a line now and then among many others still gets large writes, and many files
// can be open at once in the memory of a few buffers.

constexpr std::size_t kSharedBlock = 4096;
constexpr std::int16_t kSharedBlocks = 96;

struct SharedBlocks {
    std::unique_ptr<unsigned char[]> bytes;
    std::array<std::int16_t, kSharedBlocks> next{};
    std::int16_t free = -1;
    int freeCount = 0;
    std::vector<LineFile*> holders;  // the files whose chains hold bytes
    std::vector<LineFile*> open;     // the files that share, open for writing
};

SharedBlocks shared;

bool Shares(const LineFile& f) {
    return f.sharesBuffer && f.kind == FileKind::Disk;
}

unsigned char* BlockBytes(std::int16_t block) {
    return shared.bytes.get() + static_cast<std::size_t>(block) * kSharedBlock;
}

std::size_t BlockFill(const LineFile& f, std::int16_t block) {
    return block == f.lastBlock ? f.lastFill : kSharedBlock;
}

// The length of the longest prefix of the first count bytes of f's chain that ends with
// a line end (CR LF), or 0.
std::size_t WholeLinesOfChain(const LineFile& f, std::size_t count) {
    std::size_t seen = 0;
    std::size_t whole = 0;
    unsigned char before = 0;
    for (std::int16_t b = f.firstBlock; b >= 0 && seen < count; b = shared.next[b]) {
        const std::size_t n = std::min(BlockFill(f, b), count - seen);
        const unsigned char* bytes = BlockBytes(b);
        for (std::size_t i = 0; i < n; ++i) {
            if (bytes[i] == kLF && (i > 0 ? bytes[i - 1] : before) == kCR) whole = seen + i + 1;
        }
        if (n > 0) before = bytes[n - 1];
        seen += n;
    }
    return whole;
}

void FreeChain(LineFile& f) {
    for (std::int16_t b = f.firstBlock; b >= 0;) {
        const std::int16_t next = shared.next[b];
        shared.next[b] = shared.free;
        shared.free = b;
        ++shared.freeCount;
        b = next;
    }
    f.firstBlock = f.lastBlock = -1;
    f.lastFill = 0;
    f.position = 0;
}

void Drop(std::vector<LineFile*>& files, const LineFile& f) {
    const auto at = std::find(files.begin(), files.end(), &f);
    if (at != files.end()) {
        *at = files.back();
        files.pop_back();
    }
}

void DropHolder(const LineFile& f) {
    Drop(shared.holders, f);
}

// Passes f's chain to the system in one write, as Pass does a buffer: a full disk leaves
// whole lines. The blocks are free again afterwards, whatever happened.
int PassChain(LineFile& f) {
    CheckEndSignal();
    ConsoleTick();
    // What the change noted of these files is durable before any of them changes.
    if (const int rc = MakeNotesDurable(); rc != 0) {
        FreeChain(f);
        return rc;
    }
    std::array<iovec, kSharedBlocks> parts{};
    int count = 0;
    for (std::int16_t b = f.firstBlock; b >= 0; b = shared.next[b]) {
        parts[static_cast<std::size_t>(count++)] = {BlockBytes(b), BlockFill(f, b)};
    }
    std::size_t done = 0;
    int rc = 0;
    for (int first = 0; first < count;) {
        const ssize_t w = writev(f.handle, parts.data() + first, count - first);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            rc = ErrorOf(errno, f.hostPath, true);
            break;
        }
        if (w == 0) {
            rc = kDiskWriteError;
            break;
        }
        done += static_cast<std::size_t>(w);
        auto left = static_cast<std::size_t>(w);
        while (first < count && left >= parts[static_cast<std::size_t>(first)].iov_len) {
            left -= parts[static_cast<std::size_t>(first++)].iov_len;
        }
        if (first < count) {
            iovec& part = parts[static_cast<std::size_t>(first)];
            part.iov_base = static_cast<unsigned char*>(part.iov_base) + left;
            part.iov_len -= left;
        }
    }
    if (done > 0) f.wrote = true;
    f.unstarted += done;
    if (f.unstarted >= kWriteBackStep) {
        WriteBackNow(f);
    } else if (syncAhead && f.unstarted >= kWriteBackAtClose) {
        // Synced before the log is replaced: the disk starts on it now.
        (void)sync_file_range(f.handle, 0, 0, SYNC_FILE_RANGE_WRITE);
        f.unstarted = 0;
    }
    if (rc != 0) {
        const std::size_t keep = WholeLinesOfChain(f, done);
        const off_t at = lseek(f.handle, 0, SEEK_CUR);
        if (keep < done && at >= 0) {
            (void)!ftruncate(f.handle, at - static_cast<off_t>(done - keep));
        }
    }
    FreeChain(f);
    return rc;
}

// Every chain to the system: the blocks are all free again.
int PassShared() {
    int rc = 0;
    for (LineFile* holder : shared.holders) {
        const int passed = PassChain(*holder);
        if (rc == 0) rc = passed;
    }
    shared.holders.clear();
    return rc;
}

void AppendToChain(LineFile& f, const unsigned char* from, std::size_t count) {
    while (count > 0) {
        if (f.lastBlock < 0 || f.lastFill == kSharedBlock) {
            const std::int16_t b = shared.free;
            shared.free = shared.next[b];
            --shared.freeCount;
            shared.next[b] = -1;
            if (f.lastBlock < 0) {
                f.firstBlock = b;
                shared.holders.push_back(&f);
            } else {
                shared.next[f.lastBlock] = b;
            }
            f.lastBlock = b;
            f.lastFill = 0;
        }
        const std::size_t n = std::min(count, kSharedBlock - f.lastFill);
        std::memcpy(BlockBytes(f.lastBlock) + f.lastFill, from, n);
        f.lastFill = static_cast<std::uint16_t>(f.lastFill + n);
        f.position += n;
        from += n;
        count -= n;
    }
}

// Adds a text and what follows it (a line end) to f's chain, both or neither: when the
// blocks do not hold them, every chain is passed first.
int PutShared(LineFile& f, const unsigned char* text, std::size_t count,
              const unsigned char* more = nullptr, std::size_t moreCount = 0) {
    if (f.lastBlock >= 0 && f.lastFill + count + moreCount <= kSharedBlock) {
        // The usual line: into the last block, which has room.
        unsigned char* to = BlockBytes(f.lastBlock) + f.lastFill;
        std::memcpy(to, text, count);
        if (moreCount > 0) std::memcpy(to + count, more, moreCount);
        f.lastFill = static_cast<std::uint16_t>(f.lastFill + count + moreCount);
        f.position += count + moreCount;
        return 0;
    }
    if (!shared.bytes) {
        shared.bytes = std::make_unique_for_overwrite<unsigned char[]>(
            static_cast<std::size_t>(kSharedBlocks) * kSharedBlock);
        for (std::int16_t b = 0; b < kSharedBlocks; ++b) {
            shared.next[static_cast<std::size_t>(b)] = static_cast<std::int16_t>(b + 1);
        }
        shared.next[kSharedBlocks - 1] = -1;
        shared.free = 0;
        shared.freeCount = kSharedBlocks;
        shared.holders.reserve(kSharedBlocks);  // each holds a block at least
    }
    const std::size_t room = (f.lastBlock >= 0 ? kSharedBlock - f.lastFill : 0) +
                             static_cast<std::size_t>(shared.freeCount) * kSharedBlock;
    if (room < count + moreCount) {
        if (const int rc = PassShared(); rc != 0) return rc;
    }
    AppendToChain(f, text, count);
    AppendToChain(f, more, moreCount);
    return 0;
}

// Passes count bytes to the system. On a disk file a short write is a full disk; what
// reached the file of this write is then cut back to its whole lines, so that the file
// never ends in part of a line that a later run would continue.
int WriteOut(LineFile& f, const unsigned char* bytes, std::size_t count) {
    CheckEndSignal();
    ConsoleTick();
    std::size_t done = 0;
    int rc = 0;
    while (done < count) {
        const ssize_t w = write(f.handle, bytes + done, count - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            rc = ErrorOf(errno, f.hostPath, true);
            break;
        }
        if (w == 0) {
            NoteFailure(f.hostPath, ENOSPC);
            rc = kDiskWriteError;
            break;
        }
        done += static_cast<std::size_t>(w);
        if (f.kind == FileKind::Device) break;  // a short write to a device is no error
    }
    if (done > 0) f.wrote = true;
    f.unstarted += done;
    if (f.kind == FileKind::Disk && f.unstarted >= kWriteBackStep) {
        // What is written goes to disk while the pass goes on, so that the sync before
        // the log is replaced finds little left to do.
        WriteBackNow(f);
    }
    if (rc != 0) {
        const std::size_t keep = WholeLines(bytes, done);
        const off_t at = lseek(f.handle, 0, SEEK_CUR);
        if (f.kind == FileKind::Disk && keep < done && at >= 0) {
            (void)!ftruncate(f.handle, at - static_cast<off_t>(done - keep));
        }
    }
    return rc;
}

// Passes the first count bytes of the buffer to the system and keeps the rest at its
// start; after a failure the buffer is empty.
int Pass(LineFile& f, std::size_t count) {
    if (const int rc = WriteOut(f, f.buffer.get(), count); rc != 0) {
        f.position = 0;
        return rc;
    }
    std::memmove(f.buffer.get(), f.buffer.get() + count, f.position - count);
    f.position -= count;
    return 0;
}

// Passes everything the buffer holds to the system.
int Flush(LineFile& f) {
    if (Shares(f)) {
        const int rc = PassChain(f);
        DropHolder(f);
        return rc;
    }
    return Pass(f, f.position);
}

// Passes the whole lines of a full buffer to the system: a run that is stopped at any
// moment leaves whole lines in the file. The rest of a line waits in the buffer.
int FlushFull(LineFile& f) {
    std::size_t count = WholeLines(f.buffer.get(), f.position);
    if (count == 0) count = f.position;  // text without line ends goes as it is
    return Pass(f, count);
}

// Adds bytes to the buffer; a full buffer goes to the system. A text that is put in
// place whole must fit the buffer.
int Put(LineFile& f, const unsigned char* from, std::size_t left) {
    while (left > 0) {
        if (f.replaceWhole && f.position == kBufferSize) return kDiskWriteError;
        const std::size_t n = std::min(left, kBufferSize - f.position);
        std::memcpy(f.buffer.get() + f.position, from, n);
        f.position += n;
        from += n;
        left -= n;
        if (f.position == kBufferSize && !f.replaceWhole) {
            if (const int rc = FlushFull(f); rc != 0) return rc;
        }
    }
    return 0;
}

// Fetches the next bytes. The text ends at the first end-of-file mark: textEnd is where
// it stands in the buffer, or the end of the bytes fetched.
int Refill(LineFile& f) {
    CheckEndSignal();
    ConsoleTick();
    f.position = 0;
    f.end = 0;
    f.textEnd = 0;
    for (;;) {
        const ssize_t n = read(f.handle, f.buffer.get(), kBufferSize);
        if (n < 0 && errno == EINTR) {
            CheckEndSignal();
            continue;
        }
        if (n < 0) return ErrorOf(errno, f.hostPath, false);
        f.end = static_cast<std::size_t>(n);
        const void* mark = std::memchr(f.buffer.get(), kMark, f.end);
        f.textEnd = mark == nullptr ? f.end
                                    : static_cast<std::size_t>(
                                          static_cast<const unsigned char*>(mark) - f.buffer.get());
        return 0;
    }
}

// Fetches more bytes behind those not yet handed out, which move to the start of the
// buffer: a line read in place that the fetched bytes end in the middle of (at most a
// line's 255 bytes and its CR) is then whole in the buffer. fetched tells how many came;
// none at the physical end.
int RefillKeeping(LineFile& f, std::size_t& fetched) {
    CheckEndSignal();
    ConsoleTick();
    const std::size_t kept = f.end - f.position;
    unsigned char* b = f.buffer.get();
    std::memmove(b, b + f.position, kept);
    f.position = 0;
    f.end = f.textEnd = kept;
    fetched = 0;
    for (;;) {
        const ssize_t n = read(f.handle, b + kept, kBufferSize - kept);
        if (n < 0 && errno == EINTR) {
            CheckEndSignal();
            continue;
        }
        if (n < 0) return ErrorOf(errno, f.hostPath, false);
        fetched = static_cast<std::size_t>(n);
        f.end = kept + fetched;
        const void* mark = std::memchr(b + kept, kMark, fetched);
        f.textEnd = mark == nullptr
                        ? f.end
                        : static_cast<std::size_t>(static_cast<const unsigned char*>(mark) - b);
        return 0;
    }
}

// A log whose rewrite would drop text stops the run before anything is changed.
int RefuseLog(const LineFile& f, LostText what, bool lineEndsInLf) {
    NoteLostText(f.name, f.hostPath, f.linesRead + 1, what, lineEndsInLf);
    return kTextWouldBeLost;
}

// At an end-of-file mark of a log: only further marks may follow it, up to the end of
// the file as it is now. They are consumed; the log's text has ended.
int PassOnlyMarks(LineFile& f) {
    std::size_t from = f.position;
    for (;;) {
        const unsigned char* b = f.buffer.get();
        for (std::size_t i = from; i < f.end; ++i) {
            if (b[i] != kMark) return RefuseLog(f, LostText::BehindMark, false);
        }
        if (const int rc = Refill(f); rc != 0) return rc;
        if (f.end == 0) break;
        from = 0;
    }
    f.pastMark = true;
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
        if (!told) (void)WriteLine(ConsoleOut, Join(kFileWord, f.name, kBusy));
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

void Release(LineFile& f);

// Of the files that share a buffer, one name of a file is open at a time: another name of
// the same file (a link) that is open is closed first, so that the two never write over
// each other's bytes nor wait for each other's lock.
int LetGoOfOtherNames(const LineFile& f) {
    for (LineFile* other : shared.open) {
        if (other != &f && other->device == f.device && other->inode == f.inode) {
            return CloseFile(*other);
        }
    }
    return 0;
}

// Opens and locks; a file replaced during the wait is let go and the name opened anew.
int OpenLocked(LineFile& f, int flags, FileState state, int how = LOCK_EX) {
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
            if (Shares(f)) shared.open.push_back(&f);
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
    if (f.firstBlock >= 0) {
        DropHolder(f);
        FreeChain(f);
    }
    if (f.sharesBuffer) Drop(shared.open, f);
    if (f.handle >= 0) close(f.handle);
    f.handle = -1;
    f.locked = false;
    f.state = FileState::Closed;
    f.position = f.end = f.textEnd = 0;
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

bool FileExists(const Text& name) {
    if (name.length == 0) return false;
    static std::string path;
    struct stat st {};
    if (!Resolve(name, path, &st)) return false;
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

bool SameFile(const Text& a, const Text& b) {
    if (a.length == 0 || b.length == 0) return false;
    std::string pathA;
    std::string pathB;
    Resolve(a, pathA);
    Resolve(b, pathB);
    struct stat stA {};
    struct stat stB {};
    return stat(pathA.c_str(), &stA) == 0 && stat(pathB.c_str(), &stB) == 0 &&
           stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

int FinishInterruptedWork() {
    return RecoverJournals();
}

int OpenRead(LineFile& f) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    // Shared: a log is read whole, never while a tool rewrites it in place.
    return OpenLocked(f, O_RDONLY, FileState::Reading, LOCK_SH);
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
    if (const int rc = OpenLocked(f, O_RDWR, FileState::Reading); rc != 0) return rc;
    f.strict = true;
    syncAhead = true;
    // A run stopped while it put a new text in place may have left this log half
    // copied; that is finished before anything reads it.
    const FileIdentity held{f.device, f.inode};
    if (const int rc = RecoverJournals({held, {}}); rc != 0) {
        Release(f);
        return rc;
    }
    return 0;
}

int OpenTemporary(LineFile& temp, const LineFile& log) {
    if (const int rc = PrepareOpen(temp); rc != 0) return rc;
    // The journal first, and what a stopped run left in it done, so that the temporary
    // file is emptied only when nothing needs its text any more.
    const HeldFiles held{{log.device, log.inode}, {}};
    if (const int rc = BeginChange(JournalNameFor(ParentOf(temp.hostPath), temp.hostPath), held);
        rc != 0) {
        return rc;
    }
    int rc = NoteTemporary(temp.hostPath);
    if (rc == 0) rc = OpenLocked(temp, O_RDWR | O_CREAT, FileState::Writing);
    if (rc == 0 && temp.kind == FileKind::Disk && ftruncate(temp.handle, 0) != 0) {
        rc = ErrorOf(errno, temp.hostPath, true);
    }
    if (rc != 0) {
        Release(temp);
        AbandonChange();
    }
    return rc;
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
    f.locked = true;
    f.unnamed = true;
    shared.open.push_back(&f);
    GiveToDirectoryOwner(fd, f.hostPath);
    return 0;
}

// Every file of the change still without a name gets it: all of them noted, the notes
// made durable, then linked. A name that another program has made meanwhile is refused
// before anything is noted, so that taking the change back never removes that file.
int LinkUnnamed() {
    struct stat st {};
    for (const LineFile* g : shared.open) {
        if (g->unnamed && lstat(g->hostPath.c_str(), &st) == 0) return kAccessDenied;
    }
    for (const LineFile* g : shared.open) {
        if (!g->unnamed) continue;
        if (const int rc = NoteCreate(g->hostPath, false); rc != 0) return rc;
    }
    if (const int rc = MakeNotesDurable(); rc != 0) return rc;
    for (LineFile* g : shared.open) {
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

int OpenAppend(LineFile& f) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    if (const int rc = OpenLocked(f, O_RDWR, FileState::Writing); rc != 0) return rc;
    if (f.kind != FileKind::Disk) return 0;
    if (const int rc = PlaceForAppend(f, false); rc != 0) {
        Release(f);
        return rc;
    }
    return 0;
}

int OpenAppendOnNewLine(LineFile& f) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    if (const int rc = OpenLocked(f, O_RDWR, FileState::Writing); rc != 0) return rc;
    if (f.kind != FileKind::Disk) return 0;
    if (const int rc = PlaceForAppend(f, true); rc != 0) {
        Release(f);
        return rc;
    }
    return 0;
}

int OpenAppendAllOrNothing(LineFile& f) {
    if (const int rc = PrepareOpen(f); rc != 0) return rc;
    if (const int rc = OpenLocked(f, O_RDWR, FileState::Writing); rc != 0) return rc;
    if (f.kind != FileKind::Disk) return 0;
    // In the current directory, where the next start of a tool looks for it.
    int rc = BeginChange(JournalNameFor(".", f.hostPath), {{f.device, f.inode}, {}});
    if (rc == 0) rc = PlaceForAppend(f, false);
    if (rc != 0) {
        AbandonChange();
        Release(f);
        return rc;
    }
    f.endsChange = true;
    // Made durable at CloseFile: what it receives is synced ahead meanwhile.
    syncAhead = true;
    return 0;
}

Checked<bool> AtEndOutOfLine(LineFile& f) {
    if (f.kind == FileKind::Console && f.state == FileState::Reading) return {0, false};
    if (f.state != FileState::Reading) return {kNotOpenForInput, false};
    if (f.pastMark) return {0, true};
    if (f.position == f.end) {
        if (const int rc = Refill(f); rc != 0) return {rc, false};
    }
    if (f.strict && f.position == f.textEnd && f.textEnd < f.end) {
        if (const int rc = PassOnlyMarks(f); rc != 0) return {rc, false};
        return {0, true};
    }
    return {0, f.end == 0 || f.position == f.textEnd};
}

int ReadLine(LineFile& f, Text& line) {
    line.length = 0;
    if (f.kind == FileKind::Console && f.state == FileState::Reading) {
        line = ConsoleReadLine();
        return 0;
    }
    if (f.state != FileState::Reading) return kNotOpenForInput;
    if (f.pastMark) return 0;
    unsigned char* buffer = f.buffer.get();
    // Copy up to the line's end, the mark or 255 bytes.
    std::size_t copied = 0;
    bool cut = false;
    bool waited = false;
    for (;;) {
        if (f.position == f.textEnd) {
            if (f.textEnd < f.end) return 0;  // in front of the mark, which is not consumed
            if (const int rc = Refill(f); rc != 0) return rc;
            if (f.end == 0 && copied > 0 && f.strict && !waited) {
                // A log's last line without its line end may be a logger's record that
                // is being written: it gets a moment to come whole.
                waited = true;
                const timespec moment{0, kLineEndWaitNs};
                nanosleep(&moment, nullptr);
                if (const int rc = Refill(f); rc != 0) return rc;
            }
            if (f.end == 0) break;  // the physical end: the line is what was copied
            continue;
        }
        const unsigned char* from = buffer + f.position;
        const std::size_t avail = f.textEnd - f.position;
        const auto* cr = static_cast<const unsigned char*>(std::memchr(from, kCR, avail));
        const std::size_t upto = cr != nullptr ? static_cast<std::size_t>(cr - from) : avail;
        const std::size_t take = std::min(upto, kMaxText - copied);
        if (copied == 0 && f.position + kMaxText <= kBufferSize) {
            // A fixed length is a few vector moves instead of a call; the bytes behind
            // the line are the buffer's and are never looked at.
            std::memcpy(line.bytes.data(), from, kMaxText);
        } else {
            std::memcpy(line.bytes.data() + copied, from, take);
        }
        copied += take;
        line.length = static_cast<std::uint8_t>(copied);
        f.position += take;
        if (take < upto) {
            cut = true;  // over 255 bytes: the rest of the line is skipped
            break;
        }
        if (cr != nullptr) {
            ++f.position;  // the CR
            break;
        }
    }
    if (cut && f.strict) {
        return RefuseLog(f, LostText::LongLine,
                         std::memchr(line.bytes.data(), kLF, copied) != nullptr);
    }
    ++f.linesRead;
    // Skip the rest of a cut line: up to and including CR; not past the mark or the end.
    while (cut) {
        if (f.position == f.textEnd) {
            if (f.textEnd < f.end) return 0;
            if (const int rc = Refill(f); rc != 0) return rc;
            if (f.end == 0) return 0;
            continue;
        }
        const unsigned char* from = buffer + f.position;
        const void* cr = std::memchr(from, kCR, f.textEnd - f.position);
        if (cr == nullptr) {
            f.position = f.textEnd;
            continue;
        }
        f.position = static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - buffer) + 1;
        cut = false;
    }
    // One LF right behind the CR belongs to the line end.
    if (f.position == f.end && f.end > 0) {
        if (const int rc = Refill(f); rc != 0) return rc;
    }
    if (f.position < f.textEnd && buffer[f.position] == kLF) ++f.position;
    return 0;
}

int ReadLineOutOfLine(LineFile& f, LineInPlace& line) {
    static Text typed;
    line.text = {typed.bytes.data(), 0};
    line.endsInCrLf = false;
    if (f.kind == FileKind::Console && f.state == FileState::Reading) {
        typed = ConsoleReadLine();
        line.text.length = typed.length;
        return 0;
    }
    if (f.state != FileState::Reading) return kNotOpenForInput;
    if (f.pastMark) return 0;
    for (;;) {
        unsigned char* from = f.buffer.get() + f.position;
        const std::size_t avail = f.textEnd - f.position;
        const auto* cr = static_cast<unsigned char*>(
            std::memchr(from, kCR, std::min<std::size_t>(avail, kMaxText + 1)));
        if (cr != nullptr) {
            const auto length = static_cast<std::size_t>(cr - from);
            // The byte behind the CR decides whether an LF belongs to the line end; when
            // it has not been fetched yet, the line moves to the front and more come.
            if (f.position + length + 1 == f.end) {
                std::size_t fetched = 0;
                if (const int rc = RefillKeeping(f, fetched); rc != 0) return rc;
                if (fetched > 0) continue;
            }
            const std::size_t behind = f.position + length + 1;
            const bool lf = behind < f.textEnd && f.buffer[behind] == kLF;
            line.text = {f.buffer.get() + f.position, static_cast<int>(length)};
            line.endsInCrLf = lf;
            f.position = behind + (lf ? 1 : 0);
            ++f.linesRead;
            return 0;
        }
        if (avail > kMaxText) break;  // a line over 255 bytes
        if (f.textEnd < f.end) {
            // The mark, or the physical end, ends the line; in front of it nothing is
            // consumed and the line is empty.
            if (avail == 0) return 0;
            // Not counted: a refusal of what follows the mark names this line.
            line.text = {from, static_cast<int>(avail)};
            f.position = f.textEnd;
            return 0;
        }
        std::size_t fetched = 0;
        if (const int rc = RefillKeeping(f, fetched); rc != 0) return rc;
        if (fetched == 0) {
            // The physical end: the last line has no line end.
            if (f.end == 0) return 0;
            line.text = {f.buffer.get(), static_cast<int>(f.end)};
            f.position = f.end;
            ++f.linesRead;
            return 0;
        }
    }
    // Over 255 bytes: the first 255 are the line, kept aside, and the rest is skipped as
    // ReadLine skips it.
    unsigned char* from = f.buffer.get() + f.position;
    if (f.strict) {
        return RefuseLog(f, LostText::LongLine, std::memchr(from, kLF, kMaxText) != nullptr);
    }
    unsigned char* kept = f.buffer.get() + kBufferSize;
    std::memcpy(kept, from, kMaxText);
    line.text = {kept, kMaxText};
    f.position += kMaxText;
    ++f.linesRead;
    for (;;) {
        if (f.position == f.textEnd) {
            if (f.textEnd < f.end) return 0;
            if (const int rc = Refill(f); rc != 0) return rc;
            if (f.end == 0) return 0;
            continue;
        }
        unsigned char* at = f.buffer.get() + f.position;
        const void* cr = std::memchr(at, kCR, f.textEnd - f.position);
        if (cr == nullptr) {
            f.position = f.textEnd;
            continue;
        }
        f.position += static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - at) + 1;
        break;
    }
    if (f.position == f.end && f.end > 0) {
        if (const int rc = Refill(f); rc != 0) return rc;
    }
    if (f.position < f.textEnd && f.buffer[f.position] == kLF) ++f.position;
    return 0;
}

int ReadLines(LineFile& f, LineRun& run) {
    run.bytes = nullptr;
    run.length = 0;
    if (const int rc = ReadLine(f, run.line); rc != 0) return rc;
    if (!run.line.endsInCrLf) return 0;
    // The line stands in the buffer with its CR LF; the lines behind it that are as it
    // is join it, up to the first that is not or that the fetched bytes do not hold.
    unsigned char* b = f.buffer.get();
    std::size_t at = f.position;
    while (at < f.textEnd) {
        const auto* cr = static_cast<unsigned char*>(
            std::memchr(b + at, kCR, std::min<std::size_t>(f.textEnd - at, kMaxText + 1)));
        if (cr == nullptr) break;
        const auto behind = static_cast<std::size_t>(cr - b) + 1;
        if (behind >= f.textEnd || b[behind] != kLF) break;
        at = behind + 1;
        ++f.linesRead;
    }
    f.position = at;
    run.bytes = run.line.text.bytes;
    run.length = static_cast<std::size_t>(b + at - run.bytes);
    return 0;
}

int WriteText(LineFile& f, const Text& text) {
    if (f.kind == FileKind::Console && f.state == FileState::Writing) {
        ConsoleShow(text.bytes.data(), text.length);
        CheckBreak();
        return 0;
    }
    if (f.state != FileState::Writing) return kNotOpenForOutput;
    if (Shares(f)) return PutShared(f, text.bytes.data(), text.length);
    if (const int rc = Put(f, text.bytes.data(), text.length); rc != 0) return rc;
    return f.kind == FileKind::Device && f.position > 0 ? Flush(f) : 0;
}

int WriteLine(LineFile& f, const Text& text) {
    static constexpr unsigned char kLineEnd[] = {kCR, kLF};
    if (f.kind == FileKind::Console && f.state == FileState::Writing) {
        ConsoleShow(text.bytes.data(), text.length);
        ConsoleShow(kLineEnd, sizeof kLineEnd);
        CheckBreak();
        return 0;
    }
    if (f.state != FileState::Writing) return kNotOpenForOutput;
    if (Shares(f)) return PutShared(f, text.bytes.data(), text.length, kLineEnd, sizeof kLineEnd);
    if (f.kind == FileKind::Disk && f.position + kMaxText + 2 < kBufferSize) {
        // The whole of the text's room is copied, a fixed length, and the line end
        // written over what lies behind its bytes.
        unsigned char* at = f.buffer.get() + f.position;
        std::memcpy(at, text.bytes.data(), kMaxText);
        at[text.length] = kCR;
        at[text.length + 1] = kLF;
        f.position += text.length + 2U;
        return 0;
    }
    if (const int rc = Put(f, text.bytes.data(), text.length); rc != 0) return rc;
    if (const int rc = Put(f, kLineEnd, sizeof kLineEnd); rc != 0) return rc;
    return f.kind == FileKind::Device && f.position > 0 ? Flush(f) : 0;
}

int WriteLineOutOfLine(LineFile& f, const LineInPlace& line) {
    static constexpr unsigned char kLineEnd[] = {kCR, kLF};
    const auto length = static_cast<std::size_t>(line.text.length);
    if (f.kind == FileKind::Console && f.state == FileState::Writing) {
        ConsoleShow(line.text.bytes, length);
        ConsoleShow(kLineEnd, sizeof kLineEnd);
        CheckBreak();
        return 0;
    }
    if (f.state != FileState::Writing) return kNotOpenForOutput;
    if (Shares(f)) {
        if (line.endsInCrLf) return PutShared(f, line.text.bytes, length + 2);
        return PutShared(f, line.text.bytes, length, kLineEnd, sizeof kLineEnd);
    }
    if (f.kind == FileKind::Disk && f.position + length + 2 <= kBufferSize) {
        // The line and its CR LF, as they stand when the line ended in them, at once.
        unsigned char* at = f.buffer.get() + f.position;
        if (line.endsInCrLf) {
            std::memcpy(at, line.text.bytes, length + 2);
        } else {
            std::memcpy(at, line.text.bytes, length);
            at[length] = kCR;
            at[length + 1] = kLF;
        }
        f.position += length + 2;
        if (f.position == kBufferSize && !f.replaceWhole) return FlushFull(f);
        return 0;
    }
    if (const int rc = Put(f, line.text.bytes, length); rc != 0) return rc;
    if (const int rc = Put(f, kLineEnd, sizeof kLineEnd); rc != 0) return rc;
    return f.kind == FileKind::Device && f.position > 0 ? Flush(f) : 0;
}

int WriteLines(LineFile& f, const LineRun& run) {
    if (run.bytes == nullptr) return WriteLine(f, run.line);
    if (f.kind == FileKind::Console && f.state == FileState::Writing) {
        ConsoleShow(run.bytes, run.length);
        CheckBreak();
        return 0;
    }
    if (f.state != FileState::Writing) return kNotOpenForOutput;
    if (Shares(f)) return PutShared(f, run.bytes, run.length);
    if (f.kind == FileKind::Disk && !f.replaceWhole && run.length >= kBufferSize / 2) {
        // A long run goes to the file straight from where it stands, behind what the
        // buffer holds.
        if (f.position > 0) {
            if (const int rc = Pass(f, f.position); rc != 0) return rc;
        }
        return WriteOut(f, run.bytes, run.length);
    }
    if (const int rc = Put(f, run.bytes, run.length); rc != 0) return rc;
    return f.kind == FileKind::Device && f.position > 0 ? Flush(f) : 0;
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
    if (f.state == FileState::Writing && f.kind != FileKind::Console) {
        if (f.position > 0) rc = Flush(f);
    }
    if (f.endsChange) {
        // The whole append is on disk before its journal goes.
        if (rc == 0 && fsync(f.handle) != 0) rc = ErrorOf(errno, f.hostPath, true);
        if (rc == 0) rc = EndChange(true);
        f.endsChange = false;
    }
    if (f.kind == FileKind::Disk && f.state == FileState::Writing) {
        if (f.unstarted >= kWriteBackAtClose) {
            WriteBackNow(f);
        } else if (syncAhead && f.unstarted > 0) {
            // It is synced before the log is replaced: the disk starts on it now, so that
            // the syncs of many small files overlap.
            (void)sync_file_range(f.handle, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    if (f.unnamed && rc == 0) rc = LinkUnnamed();
    if (f.kind != FileKind::Console) {
        if (close(f.handle) != 0 && rc == 0 && errno != EINTR)
            rc = ErrorOf(errno, f.hostPath, true);
        if (f.state == FileState::Writing && f.wrote && f.kind == FileKind::Disk) {
            unsyncedFiles.insert(f.hostPath);
        }
    }
    if (f.sharesBuffer) Drop(shared.open, f);
    f.unnamed = false;
    f.handle = -1;
    f.locked = false;
    f.state = FileState::Closed;
    f.position = f.end = f.textEnd = 0;
    if (rc == 0) CheckEndSignal();
    return rc;
}

Checked<bool> ReplaceLog(LineFile& temp, LineFile& log) {
    if (temp.state == FileState::Unbound || log.state == FileState::Unbound) {
        return {kFileNotAssigned, false};
    }
    if (temp.state != FileState::Writing || temp.kind != FileKind::Disk || !ChangeOpen()) {
        return {kNotOpenForOutput, false};
    }
    if (log.state != FileState::Reading || !log.strict) return {kNotOpenForInput, false};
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
    if (fsync(temp.handle) != 0) return {ErrorOf(errno, temp.hostPath, true), false};
    if (const int rc = SyncWrittenFiles(ParentOf(temp.hostPath)); rc != 0) return {rc, false};
    if (const int rc =
            CommitLogReplacement(temp.handle, temp.hostPath, log.handle, log.hostPath, passed);
        rc != 0) {
        return {rc, false};
    }
    if (unlink(temp.hostPath.c_str()) != 0 && errno != ENOENT) {
        return {ErrorOf(errno, temp.hostPath, true), false};
    }
    // The journal's removal is made durable: the next pass, of this run or of another
    // tool, makes its temporary file under the same name, and the journal, back after a
    // power cut, would copy that file over the log.
    const int rc = EndChange(true);
    // The locks go only now, so that a waiting tool or logger finds the new text.
    const std::string logPath = log.hostPath;
    Release(temp);
    Release(log);
    temp.name = log.name;
    temp.hostPath = logPath;
    if (rc == 0) CheckEndSignal();
    return {rc, true};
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
    syncAhead = false;
    // A run that ended inside a pass leaves its archives here; they died with it.
    shared = SharedBlocks{};
}
#endif
