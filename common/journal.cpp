// The journal of a change to files.
//
// A journal is a small file: four bytes that name its format, "CLJ2" ("CLJ1" for the
// first one, which is still finished or taken back as it always was), then records, each
// a type byte, the length of its payload, the payload and a hash of all three. A record
// torn by a stop fails its hash and ends the journal there; it covered nothing yet,
// because nothing is changed before its record is durable.
//
// A recovery trusts nothing it did not record. Before it copies from a file, cuts it or
// removes it, the name must still find the file that the journal names (its identity),
// with a length, and for an archive the bytes in front of the append, that the change can
// have left; otherwise it changes nothing at all, the journal stays, and the run ends with
// a line that names the journal. A journal that is not the acting user's own, or cannot
// be read, is not acted upon: a line on standard error names it and says what to do.
//
// Finishing a log's replacement must be safe to repeat after a stop at any point, also
// when a logger has appended since. The log's final text is the temporary file's text
// followed by everything the log gained behind the passed bytes; the old bytes behind
// the new end are cut off last. Whether that cut was made is told by those old bytes, as
// the journal keeps them before it (CutNote, with the invariant it rests on).
#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "charset.h"
#include "failure.h"
#include "linefile.h"
#include "oserror.h"
#include "signals.h"

namespace {

constexpr std::string_view kMagic = "CLJ2";
constexpr std::string_view kFirstMagic = "CLJ1";
constexpr std::string_view kExtension = ".jnl";
constexpr std::size_t kSample = 4096;
// The bytes of an archive in front of where a change appends, which it never touches.
constexpr std::size_t kBeforeSample = 128;
// A cut zeroes the rest of the file system block it falls in; the journal keeps the old
// bytes to the end of a block of at least this size, and of at most the other.
constexpr std::uint64_t kLeastBlock = 4096;
constexpr std::uint64_t kMostBlock = 65536;
constexpr std::size_t kCopyStep = 8U << 20;
// A file held by another program only for a moment (a logger's record) is tried again
// for this long before a recovery leaves the journal for later.
constexpr int kBusyTries = 100;
constexpr long kBusyPauseNs = 10'000'000;
// What a recovery answers when a file it needs is busy: the journal stays for later.
constexpr int kBusy = -1;

enum RecordType : char {
    kTemporaryRecord = 'T',
    kAppendRecord = 'A',
    kCreateRecord = 'N',
    kCommitRecord = 'C',
    kTailRecord = 'F',
    kReplaceRecord = 'R',
};

struct Sample {
    std::uint64_t length = 0;
    std::uint64_t hash = 0;
};

// What a cut of the log at `at` removes, noted before the cut.
//
// The invariant of the decision "was the log already cut?": until the cut is durable the
// log is at least `upto` bytes long and holds the old bytes from `at` on, except that the
// rest of the block that `at` falls in may read as zeros already (a file system that
// cuts a file zeroes the rest of its new last block, and that block may reach the disk
// before the new length does). Once the cut is durable, whatever the log holds from `at`
// on was appended by a logger after it. So the cut is still to be made exactly when the
// log is that long, every byte of kept is the old one or a zero, and the sample behind
// kept holds; a zeroed block cannot pass for a cut, nor a logger's calls for old bytes.
// (The first format kept no bytes, only the sample from `at` on.)
struct CutNote {
    std::uint64_t at = 0;
    std::uint64_t upto = 0;
    std::string kept;  // the old bytes from at to the end of its block
    Sample behind;     // of the old bytes behind kept, up to kSample of them
};

struct Undo {
    RecordType type = kAppendRecord;
    std::string path;
    FileIdentity file;  // of a created file: none when it was made under its name
    std::uint64_t cutAt = 0;
    std::uint64_t length = 0;
    std::string removed;
    Sample before;  // the bytes in front of cutAt (second format)
};

struct Commit {
    std::string logPath;
    FileIdentity log;
    std::string tempPath;
    FileIdentity temp;  // none in the first format
    std::uint64_t newLength = 0;
    std::uint64_t passed = 0;
    CutNote cut;  // at newLength, up to passed
};

struct Tail {
    std::string bytes;
    std::uint64_t end = 0;   // newLength plus the tail: the final length
    std::uint64_t size = 0;  // the log's length when the tail was taken
    CutNote cut;             // at end, up to size
};

struct Replace {
    std::string path;
    FileIdentity file;
    std::string text;
};

struct Records {
    bool ours = false;        // the file is a journal at all
    bool unreadable = false;  // reading it failed: what it holds is not known
    bool first = false;       // of the first format
    std::uint64_t end = 0;    // where the whole records end: the rest is torn
    std::string tempPath;
    std::vector<Undo> undo;
    std::optional<Commit> commit;
    std::optional<Tail> tail;
    std::optional<Replace> replace;

    bool Empty() const { return tempPath.empty() && undo.empty() && !commit && !tail && !replace; }
};

// The open change.
struct Change {
    int fd = -1;
    // The journal's directory, for its syncs; closed first when the change is taken
    // back, so that a run with no descriptor left still has one for that.
    int dir = -1;
    std::string path;
    off_t end = 0;              // where the next record goes
    bool unsynced = false;      // records written since the last sync
    bool entryDurable = false;  // the journal's directory entry is on disk
    bool namesUnsynced = true;  // a name changed in its directory since the change synced it
    bool committed = false;
    bool tookOver = false;  // it finished or took back what a stopped run left in it
    bool first = false;     // the journal is of the first format: a recovery adds to it so
    Records records;        // what this run recorded, to take it back
};

Change change;
volatile sig_atomic_t changeOpen = 0;

// While a change is open, an end signal waits until the journal is settled.
void SetChangeOpen(bool open) {
    changeOpen = open ? 1 : 0;
    HoldEndSignals(open);
}

std::uint64_t Hash(std::string_view bytes, std::uint64_t h = 14695981039346656037ULL) {
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

void Put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutBytes(std::string& out, std::string_view bytes) {
    Put64(out, bytes.size());
    out.append(bytes);
}

struct Reader {
    std::string_view rest;
    bool first = false;  // the records of the first format
    bool ok = true;

    std::uint64_t U64() {
        if (rest.size() < 8) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest[i])) << (8 * i);
        }
        rest.remove_prefix(8);
        return v;
    }
    std::string Bytes() {
        const std::uint64_t n = U64();
        if (!ok || n > rest.size()) {
            ok = false;
            return {};
        }
        std::string s(rest.substr(0, n));
        rest.remove_prefix(n);
        return s;
    }
    FileIdentity Identity() {
        FileIdentity id;
        if (first) {
            id.byDevice = true;
            id.device = U64();
            id.inode = U64();
            return id;
        }
        id.inode = U64();
        id.generation = U64();
        id.born = U64();
        return id;
    }
    Sample TakeSample() {
        Sample s;
        s.length = U64();
        s.hash = U64();
        return s;
    }
    CutNote Cut(std::uint64_t at, std::uint64_t upto) {
        CutNote n;
        n.at = at;
        n.upto = upto;
        if (!first) n.kept = Bytes();
        n.behind = TakeSample();
        return n;
    }
};

void PutIdentity(std::string& out, const FileIdentity& id) {
    if (change.first) {
        Put64(out, id.device);
        Put64(out, id.inode);
        return;
    }
    Put64(out, id.inode);
    Put64(out, id.generation);
    Put64(out, id.born);
}

void PutSample(std::string& out, const Sample& s) {
    Put64(out, s.length);
    Put64(out, s.hash);
}

void PutCut(std::string& out, const CutNote& n) {
    if (!change.first) PutBytes(out, n.kept);
    PutSample(out, n.behind);
}

int WriteAllAt(int fd, const char* p, std::size_t n, off_t at, const std::string& path) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return ErrorOf(errno, path, true);
        if (w == 0) return kDiskWriteError;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return 0;
}

// Up to count bytes from at; fewer at the end of the file.
int ReadAt(int fd, off_t at, std::size_t count, std::string& out, const std::string& path) {
    out.resize(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t r = pread(fd, out.data() + got, count - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ErrorOf(errno, path, false);
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return 0;
}

int SizeOf(int fd, const std::string& path, std::uint64_t& size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return ErrorOf(errno, path, false);
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

Sample SampleOf(std::string_view bytes) {
    return {bytes.size(), Hash(bytes)};
}

// True when the file still holds the sampled bytes at at.
bool StillHolds(int fd, std::uint64_t at, const Sample& sample, const std::string& path) {
    std::string bytes;
    if (ReadAt(fd, static_cast<off_t>(at), sample.length, bytes, path) != 0) return false;
    return bytes.size() == sample.length && Hash(bytes) == sample.hash;
}

// The block whose rest a cut of the file zeroes: the file system's, within bounds.
std::uint64_t BlockOf(int fd) {
    struct stat st {};
    const auto block = fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_blksize) : 0;
    return std::clamp(block, kLeastBlock, kMostBlock);
}

// Notes what a cut of the log at at removes from a log of upto bytes (CutNote).
int TakeCutNote(int fd, std::uint64_t at, std::uint64_t upto, const std::string& path,
                CutNote& note) {
    note = CutNote{};
    note.at = at;
    note.upto = upto;
    if (upto <= at) return 0;
    std::uint64_t keptEnd = at;
    if (!change.first) {
        const std::uint64_t block = BlockOf(fd);
        keptEnd = std::min(upto, (at + block - 1) / block * block);
    }
    const std::uint64_t end = std::min(upto, keptEnd + kSample);
    std::string bytes;
    if (const int rc =
            ReadAt(fd, static_cast<off_t>(at), static_cast<std::size_t>(end - at), bytes, path);
        rc != 0) {
        return rc;
    }
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(keptEnd - at, bytes.size()));
    note.kept = bytes.substr(0, kept);
    note.behind = SampleOf(std::string_view(bytes).substr(kept));
    return 0;
}

// True while the log still holds the old bytes that the noted cut removes, as far as its
// bytes tell (the length is the caller's to compare, right before the cut).
bool OldBytesStand(int fd, const CutNote& note, const std::string& path) {
    std::string bytes;
    if (ReadAt(fd, static_cast<off_t>(note.at), note.kept.size(), bytes, path) != 0 ||
        bytes.size() != note.kept.size()) {
        return false;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != note.kept[i] && bytes[i] != '\0') return false;
    }
    return StillHolds(fd, note.at + note.kept.size(), note.behind, path);
}

// Makes sure a file can hold length bytes before a step that cannot be taken back: disk
// space is taken now, and a length beyond the run's file size limit fails now, before
// anything is changed, not half way.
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

// --- What the operator is told -----------------------------------------------------------

// The operator's language: Russian for a Russian locale, English otherwise.
std::string_view Say(std::string_view russian, std::string_view english) {
    return OperatorReadsRussian() ? russian : english;
}

// The journal's name and a sentence of words, the host's names between them as they are.
std::string Words(std::initializer_list<std::string_view> parts) {
    std::string line;
    bool words = true;
    for (const std::string_view part : parts) {
        line += words ? LocaleText(part) : std::string(part);
        words = !words;
    }
    return line;
}

// A recovery that changes nothing, because a file is not what the journal recorded.
int RefuseFile(const std::string& journal, const std::string& file) {
    NoteFailureWords(journal,
                     Words({"", file,
                            Say(" уже не тот файл, что записан в журнале прерванного прогона; "
                                "ничего не изменено: верните прежний файл под это имя или "
                                "удалите журнал",
                                " is no longer the file that the journal of the interrupted run "
                                "recorded; nothing changed: put the old file back under this name "
                                "or remove the journal")}));
    return kAccessDenied;
}

std::string busyFile;  // the file that a recovery found busy

int RefuseBusy(const std::string& journal) {
    NoteFailureWords(journal,
                     Words({Say("файл ", "file "), busyFile,
                            Say(" занят другой программой; журнал прерванного прогона оставлен "
                                "до следующего запуска",
                                " is busy with another program; the journal of the interrupted "
                                "run is left for the next start")}));
    return kAccessDenied;
}

// Why a journal is none that the acting user may act upon, or nothing when it is one: a
// regular file of the user that only the user may read or write, as BeginChange makes it.
std::string_view Untrusted(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return Say("это символическая ссылка", "a symbolic link");
    if (!S_ISREG(st.st_mode)) return Say("это не обычный файл", "not a regular file");
    if (st.st_uid != geteuid()) return Say("журнал другого пользователя", "another user's journal");
    if ((st.st_mode & 077) != 0) {
        return Say("журнал доступен другим пользователям", "a journal that others may use");
    }
    return {};
}

std::string_view Remedy() {
    return Say(": запустите программу от имени его владельца или, проверив, удалите журнал",
               ": run the program as its owner or, having checked it, remove the journal");
}

// A change that cannot begin: its journal's name finds one that is not the user's own.
int RefuseUntrusted(const std::string& journal, const struct stat& st) {
    NoteFailureWords(
        journal,
        Words({Untrusted(st), {}, Say("; ничего не изменено", "; nothing changed"), {}, Remedy()}));
    return kAccessDenied;
}

// --- Records ---------------------------------------------------------------------------

int WriteRecord(RecordType type, const std::string& payload) {
    // The journal's name and its first record go in one write, so that no state of the
    // disk holds one without the other.
    std::string record(change.end == 0 ? kMagic : std::string_view());
    const std::size_t from = record.size();
    record.push_back(type);
    Put64(record, payload.size());
    record += payload;
    Put64(record, Hash(std::string_view(record).substr(from)));
    if (const int rc = WriteAllAt(change.fd, record.data(), record.size(), change.end, change.path);
        rc != 0) {
        return rc;
    }
    change.end += static_cast<off_t>(record.size());
    change.unsynced = true;
    return 0;
}

// Makes the entries of the journal's directory durable.
int SyncDirectory() {
    if (change.dir < 0) {
        if (const int rc = SyncPath(ParentOf(change.path), true); rc != 0) return rc;
    } else if (fsync(change.dir) != 0 && errno != EINVAL && errno != EBADF) {
        return ErrorOf(errno, ParentOf(change.path), true);
    }
    change.namesUnsynced = false;
    return 0;
}

// Makes every record written so far durable.
int SyncJournal() {
    if (change.unsynced) {
        if (fdatasync(change.fd) != 0) return ErrorOf(errno, change.path, true);
        change.unsynced = false;
    }
    if (!change.entryDurable) {
        if (const int rc = SyncDirectory(); rc != 0) return rc;
        change.entryDurable = true;
    }
    return 0;
}

// The records of a journal, up to the first that is torn or not ours.
Records ParseRecords(int fd, const std::string& path) {
    Records records;
    std::uint64_t size = 0;
    std::string bytes;
    if (SizeOf(fd, path, size) != 0 || ReadAt(fd, 0, size, bytes, path) != 0) {
        records.unreadable = true;
        return records;
    }
    std::string_view rest(bytes);
    // An empty one was made by a run stopped before it wrote anything into it; one that
    // begins with a hole lost its first write to a power cut, before anything in it was
    // made durable, so nothing it holds was acted upon.
    records.first = rest.starts_with(kFirstMagic);
    records.ours = rest.empty() || rest.starts_with(kMagic) || records.first || rest[0] == '\0';
    if (!rest.starts_with(kMagic) && !records.first) return records;
    rest.remove_prefix(kMagic.size());
    for (;;) {
        records.end = bytes.size() - rest.size();
        Reader frame{rest};
        if (rest.empty()) break;
        frame.rest.remove_prefix(1);
        const std::uint64_t length = frame.U64();
        if (!frame.ok || length > frame.rest.size() || frame.rest.size() - length < 8) break;
        const std::string_view whole = rest.substr(0, 9 + length);
        Reader check{rest.substr(9 + length)};
        if (check.U64() != Hash(whole)) break;
        Reader r{whole.substr(9), records.first};
        switch (static_cast<RecordType>(rest[0])) {
            case kTemporaryRecord:
                records.tempPath = r.Bytes();
                break;
            case kAppendRecord: {
                Undo u;
                u.type = kAppendRecord;
                u.path = r.Bytes();
                u.file = r.Identity();
                u.cutAt = r.U64();
                u.length = r.U64();
                u.removed = r.Bytes();
                if (!records.first) u.before = r.TakeSample();
                if (r.ok) records.undo.push_back(u);
                break;
            }
            case kCreateRecord: {
                Undo u;
                u.type = kCreateRecord;
                u.path = r.Bytes();
                if (!records.first) u.file = r.Identity();
                if (r.ok) records.undo.push_back(u);
                break;
            }
            case kCommitRecord: {
                Commit c;
                c.logPath = r.Bytes();
                c.log = r.Identity();
                c.tempPath = r.Bytes();
                if (!records.first) c.temp = r.Identity();
                c.newLength = r.U64();
                c.passed = r.U64();
                c.cut = r.Cut(c.newLength, c.passed);
                if (r.ok) records.commit = c;
                break;
            }
            case kTailRecord: {
                Tail t;
                t.bytes = r.Bytes();
                t.end = r.U64();
                t.size = r.U64();
                t.cut = r.Cut(t.end, t.size);
                if (r.ok) records.tail = t;
                break;
            }
            case kReplaceRecord: {
                Replace p;
                p.path = r.Bytes();
                p.file = r.Identity();
                p.text = r.Bytes();
                if (r.ok) records.replace = p;
                break;
            }
            default:
                return records;
        }
        rest.remove_prefix(9 + length + 8);
    }
    return records;
}

// --- Locks -----------------------------------------------------------------------------

void Pause() {
    timespec pause{0, kBusyPauseNs};
    nanosleep(&pause, nullptr);
}

// Takes the lock of fd without waiting for a program that holds it for long: false when
// it stays busy.
bool TryLock(int fd, int how, const std::string& path) {
    for (int i = 0; i < kBusyTries; ++i) {
        if (flock(fd, how | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here: go on
        Pause();
    }
    busyFile = path;
    return false;
}

// Removes a regular file that a change made, noting its directory for a sync.
int RemoveFile(const std::string& path, std::vector<std::string>& dirs) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    change.namesUnsynced = true;
    if (unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : ErrorOf(errno, path, true);
    const std::string dir = ParentOf(path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    return 0;
}

// --- Taking back and finishing -----------------------------------------------------------

// True when the file that the name finds is the one the undo record names, as the change
// can have left it: not shorter than before it, the bytes in front of the append as they
// were. A file that is gone is none to worry about.
bool StillTheFile(const Undo& u) {
    const int fd = open(u.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    bool same = SameFile(u.file, IdentityOf(fd));
    if (same && u.type == kAppendRecord) {
        std::uint64_t size = 0;
        same = SizeOf(fd, u.path, size) == 0 && size >= u.cutAt &&
               StillHolds(fd, u.cutAt - u.before.length, u.before, u.path);
    }
    close(fd);
    return same;
}

// Puts every file the change touched back as it was, newest first, and removes its
// temporary file. A journal of the second format first checks every file it would cut or
// remove, and changes none when one of them is not what it recorded.
int TakeBack(const Records& r, const std::string& journal) {
    if (!r.first) {
        for (const Undo& u : r.undo) {
            if (u.type == kCreateRecord && u.file.inode == 0) continue;  // made under its name
            if (!StillTheFile(u)) return RefuseFile(journal, u.path);
        }
    }
    std::vector<std::string> dirs;
    for (auto it = r.undo.rbegin(); it != r.undo.rend(); ++it) {
        const Undo& u = *it;
        if (u.type == kCreateRecord) {
            if (const int rc = RemoveFile(u.path, dirs); rc != 0) return rc;
            continue;
        }
        const int fd = open(u.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return ErrorOf(errno, u.path, true);
        }
        std::uint64_t size = 0;
        int rc = SizeOf(fd, u.path, size);
        // In the first format another file under the name, or one shorter than the change
        // began with, is passed over as none of this change's.
        if (rc == 0 && SameFile(u.file, IdentityOf(fd)) && size >= u.cutAt) {
            if (ftruncate(fd, static_cast<off_t>(u.cutAt)) != 0) {
                rc = ErrorOf(errno, u.path, true);
            } else {
                rc = WriteAllAt(fd, u.removed.data(), u.removed.size(), static_cast<off_t>(u.cutAt),
                                u.path);
            }
            if (rc == 0 && fdatasync(fd) != 0) rc = ErrorOf(errno, u.path, true);
        }
        close(fd);
        if (rc != 0) return rc;
    }
    if (!r.tempPath.empty()) {
        if (const int rc = RemoveFile(r.tempPath, dirs); rc != 0) return rc;
    }
    for (const std::string& dir : dirs) {
        if (const int rc = SyncPath(dir, true); rc != 0) return rc;
    }
    return 0;
}

// Copies count bytes of from, from its start, over the start of to.
int CopyText(int from, const std::string& fromPath, int to, const std::string& toPath,
             std::uint64_t count) {
    off_t in = 0;
    off_t out = 0;
    bool kernel = true;
    std::vector<char> buffer;
    while (static_cast<std::uint64_t>(in) < count) {
        const std::uint64_t left = count - static_cast<std::uint64_t>(in);
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyStep, left));
        if (kernel) {
            const ssize_t n = copy_file_range(from, &in, to, &out, step, 0);
            if (n > 0) continue;
            if (n == 0) return kReadFault;  // the temporary file is shorter than it was
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return ErrorOf(errno, toPath, true);
            }
            kernel = false;  // across file systems, or where the kernel cannot: by hand
            buffer.resize(64U << 10);
        }
        const std::size_t part = std::min(step, buffer.size());
        const ssize_t n = pread(from, buffer.data(), part, in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrorOf(errno, fromPath, false);
        if (n == 0) return kReadFault;
        if (const int rc = WriteAllAt(to, buffer.data(), static_cast<std::size_t>(n), out, toPath);
            rc != 0) {
            return rc;
        }
        in += n;
        out += n;
    }
    return 0;
}

// Puts tail behind the new text (at newLength) and cuts the log at the end of it; size
// is the log's length now. The tail and a note of what the cut removes are durable
// first, so that this step can be made again. What a logger appends meanwhile joins the
// tail, until the log stays as long as it was: the cut follows that look at once.
int MoveTail(int log, const std::string& logPath, std::uint64_t newLength, std::string tail,
             std::uint64_t size) {
    for (;;) {
        Tail t;
        t.end = newLength + tail.size();
        t.size = size;
        if (const int rc = TakeCutNote(log, t.end, size, logPath, t.cut); rc != 0) return rc;
        std::string payload;
        PutBytes(payload, tail);
        Put64(payload, t.end);
        Put64(payload, t.size);
        PutCut(payload, t.cut);
        if (const int rc = WriteRecord(kTailRecord, payload); rc != 0) return rc;
        if (const int rc = SyncJournal(); rc != 0) return rc;
        if (const int rc =
                WriteAllAt(log, tail.data(), tail.size(), static_cast<off_t>(newLength), logPath);
            rc != 0) {
            return rc;
        }
        std::uint64_t now = 0;
        if (const int rc = SizeOf(log, logPath, now); rc != 0) return rc;
        if (now > size) {
            std::string more;
            if (const int rc = ReadAt(log, static_cast<off_t>(size), now - size, more, logPath);
                rc != 0) {
                return rc;
            }
            tail += more;
            size = now;
            continue;
        }
        if (size > t.end && ftruncate(log, static_cast<off_t>(t.end)) != 0) {
            return ErrorOf(errno, logPath, true);
        }
        return 0;
    }
}

// After the new text is in place: what the log holds behind the passed bytes moves
// behind the new text, and the rest of the old text is cut off. Safe to repeat.
int SettleTail(int log, const Commit& c, const std::optional<Tail>& tail) {
    // The length is taken right before the cut: a logger's call that comes between the
    // two is the one the cut could lose, so nothing else stands between them.
    std::uint64_t size = 0;
    std::string more;
    if (!tail) {
        // A new text at least as long as the old one lies over all of it already.
        if (c.passed <= c.newLength || !OldBytesStand(log, c.cut, c.logPath)) return 0;
        if (const int rc = SizeOf(log, c.logPath, size); rc != 0) return rc;
        if (size < c.passed) return 0;
        if (size == c.passed) {
            if (ftruncate(log, static_cast<off_t>(c.newLength)) != 0) {
                return ErrorOf(errno, c.logPath, true);
            }
            return 0;
        }
        if (const int rc =
                ReadAt(log, static_cast<off_t>(c.passed), size - c.passed, more, c.logPath);
            rc != 0) {
            return rc;
        }
        return MoveTail(log, c.logPath, c.newLength, more, size);
    }
    if (const int rc = WriteAllAt(log, tail->bytes.data(), tail->bytes.size(),
                                  static_cast<off_t>(c.newLength), c.logPath);
        rc != 0) {
        return rc;
    }
    if (!OldBytesStand(log, tail->cut, c.logPath)) return 0;
    if (const int rc = SizeOf(log, c.logPath, size); rc != 0) return rc;
    if (size < tail->size) return 0;
    if (size == tail->size) {
        if (size > tail->end && ftruncate(log, static_cast<off_t>(tail->end)) != 0) {
            return ErrorOf(errno, c.logPath, true);
        }
        return 0;
    }
    if (const int rc =
            ReadAt(log, static_cast<off_t>(tail->size), size - tail->size, more, c.logPath);
        rc != 0) {
        return rc;
    }
    return MoveTail(log, c.logPath, c.newLength, tail->bytes + more, size);
}

// Finishes a committed replacement of a log: the temporary file's text over the log,
// the tail settled, the log durable, the temporary file removed. The log must be the
// file the journal names and at least as long as the change leaves it; the temporary
// file, unless gone, the one it names and of the new text's length.
int FinishReplacement(const Records& r, const HeldFiles& held, const std::string& journal) {
    const Commit& c = *r.commit;
    const int log = open(c.logPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (log < 0) return ErrorOf(errno, c.logPath, true);
    std::uint64_t size = 0;
    int rc = SizeOf(log, c.logPath, size);
    if (rc == 0 && (!SameFile(c.log, IdentityOf(log)) ||
                    (!r.first && size < std::min(c.newLength, c.passed)))) {
        rc = RefuseFile(journal, c.logPath);
    } else if (rc == 0 && !SameFile(c.log, held.log) && !TryLock(log, LOCK_EX, c.logPath)) {
        close(log);
        return kBusy;
    }
    int temp = -1;
    if (rc == 0) {
        temp = open(c.tempPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (temp < 0 && errno != ENOENT) rc = ErrorOf(errno, c.tempPath, false);
        std::uint64_t tempSize = 0;
        if (temp >= 0 && !r.first &&
            (!SameFile(c.temp, IdentityOf(temp)) || SizeOf(temp, c.tempPath, tempSize) != 0 ||
             tempSize != c.newLength)) {
            rc = RefuseFile(journal, c.tempPath);
        }
    }
    // A temporary file that is gone was removed after the log was complete.
    if (rc == 0 && temp >= 0) rc = CopyText(temp, c.tempPath, log, c.logPath, c.newLength);
    if (temp >= 0) close(temp);
    if (rc == 0) rc = SettleTail(log, c, r.tail);
    if (rc == 0 && fdatasync(log) != 0) rc = ErrorOf(errno, c.logPath, true);
    close(log);
    change.namesUnsynced = true;
    if (rc == 0 && unlink(c.tempPath.c_str()) != 0 && errno != ENOENT) {
        rc = ErrorOf(errno, c.tempPath, true);
    }
    return rc;
}

int ApplyReplace(const Replace& p, int fd) {
    if (const int rc = WriteAllAt(fd, p.text.data(), p.text.size(), 0, p.path); rc != 0) return rc;
    if (ftruncate(fd, static_cast<off_t>(p.text.size())) != 0) return ErrorOf(errno, p.path, true);
    if (fdatasync(fd) != 0) return ErrorOf(errno, p.path, true);
    return 0;
}

int FinishReplace(const Replace& p, const HeldFiles& held) {
    const int fd = open(p.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? 0 : ErrorOf(errno, p.path, true);
    int rc = 0;
    if (!SameFile(p.file, IdentityOf(fd))) {
        rc = 0;  // replaced by another file since: nothing to do
    } else if (!SameFile(p.file, held.log) && !TryLock(fd, LOCK_EX, p.path)) {
        rc = kBusy;
    } else {
        rc = ApplyReplace(p, fd);
    }
    close(fd);
    return rc;
}

// What a stopped run left in a journal, done: finished when it was committed, taken back
// otherwise. kBusy when a file it needs is busy.
int Recover(const Records& r, const HeldFiles& held, const std::string& journal) {
    if (r.replace) return FinishReplace(*r.replace, held);
    // The temporary file is locked by whoever works with this journal's change.
    int temp = -1;
    const std::string& tempPath = r.commit ? r.commit->tempPath : r.tempPath;
    if (!tempPath.empty()) {
        temp = open(tempPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (temp >= 0 && !SameFile(held.temp, IdentityOf(temp)) &&
            !TryLock(temp, LOCK_EX, tempPath)) {
            close(temp);
            return kBusy;
        }
    }
    const int rc = r.commit ? FinishReplacement(r, held, journal) : TakeBack(r, journal);
    if (temp >= 0) close(temp);
    return rc;
}

bool NameStillFinds(const std::string& path, int fd) {
    struct stat named {};
    struct stat opened {};
    return stat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

void ResetChange() {
    if (change.dir >= 0) close(change.dir);
    change = Change{};
    SetChangeOpen(false);
}

// Works with the journal fd as its records stand: a recovery may add records to it, in
// its own format, behind the last whole one. A torn record is cut off first, or the
// records behind it would never be read.
void Adopt(int fd, const std::string& path, const Records& found) {
    std::uint64_t size = 0;
    (void)SizeOf(fd, path, size);
    if (found.end > 0 && found.end < size) (void)!ftruncate(fd, static_cast<off_t>(found.end));
    change.fd = fd;
    change.path = path;
    change.end = static_cast<off_t>(found.end > 0 ? found.end : size);
    change.unsynced = false;
    change.entryDurable = true;  // it was found: an earlier run made it
    change.first = found.first;
}

// Starts the journal afresh: empty, as a journal that holds nothing is.
int Restart() {
    if (ftruncate(change.fd, 0) != 0) return ErrorOf(errno, change.path, true);
    change.end = 0;
    change.unsynced = true;
    change.records = Records{};
    change.committed = false;
    change.first = false;
    // The open may have just made it: its name goes to disk with the first record that
    // must be durable, or a power cut may lose the journal and keep the change.
    change.entryDurable = false;
    return 0;
}

// Tells the operator why a journal of the directory is not acted upon.
void TellSkipped(const std::string& name, std::string_view why) {
    // Once a run: the run's opens look at the directory's journals again.
    static std::vector<std::string> told;
    if (std::find(told.begin(), told.end(), name) != told.end()) return;
    told.push_back(name);
    TellOperator(name, Words({why, {}, Say("; он пропущен", "; it is passed over"), {}, Remedy()}));
}

// What became of a journal, for a run that says so: the line about it, unless one
// was written already.
void NoteEnd(RecoveryEnd* end, Recovered how, std::string_view cause, int code = 0) {
    if (end == nullptr) return;
    end->how = how;
    end->code = code;
    if (!cause.empty()) end->said = OperatorLine(end->journal, cause);
}

// One journal of the current directory, when nobody holds it.
int RecoverOne(const std::string& name, const HeldFiles& held, RecoveryEnd* end) {
    const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        struct stat st {};
        if (errno != ENOENT && lstat(name.c_str(), &st) == 0) {
            const std::string_view why = Untrusted(st);
            TellSkipped(name, why.empty()
                                  ? Say("журнал нельзя открыть", "the journal cannot be opened")
                                  : why);
            NoteEnd(end, Recovered::LeftAlone, {}, kAccessDenied);
        }
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !Untrusted(st).empty()) {
        TellSkipped(name, Untrusted(st));
        NoteEnd(end, Recovered::LeftAlone, {}, kAccessDenied);
        close(fd);
        return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !NameStillFinds(name, fd)) {
        close(fd);
        NoteEnd(end, Recovered::LeftAlone,
                LocaleText(Say("журнал занят работающей программой; он оставлен ей",
                               "a running program holds the journal; it is left to it")));
        return 0;  // a live run's
    }
    const Records r = ParseRecords(fd, name);
    if (r.unreadable) {
        TellSkipped(name, Say("журнал не читается", "the journal cannot be read"));
        NoteEnd(end, Recovered::LeftAlone, {}, kAccessDenied);
        close(fd);
        return 0;
    }
    if (!r.ours) {
        close(fd);
        if (end != nullptr) end->journal.clear();  // some other file of that name
        return 0;
    }
    Adopt(fd, name, r);
    int rc = r.Empty() ? 0 : Recover(r, held, name);
    ResetChange();
    if (rc == 0) {
        // Done: the journal goes, and stays gone.
        if (unlink(name.c_str()) != 0 && errno != ENOENT) rc = ErrorOf(errno, name, true);
        if (rc == 0) rc = SyncPath(ParentOf(name), true);
    }
    close(fd);
    if (rc == 0 && (r.commit || r.replace)) {
        NoteEnd(end, Recovered::Finished,
                LocaleText(Say("прерванный прогон завершён", "the interrupted run was finished")));
    } else if (rc == 0) {
        NoteEnd(end, Recovered::TakenBack,
                LocaleText(Say("прерванный прогон отменён: файлы такие, как были до него",
                               "the interrupted run was taken back: the files are as before it")));
    } else if (rc == kBusy) {
        (void)RefuseBusy(name);
        NoteEnd(end, Recovered::LeftAlone, {});
        if (end != nullptr) end->said = FailureLine(kAccessDenied);
    } else if (end != nullptr) {
        end->how = Recovered::LeftAlone;
        end->code = rc;
        end->said = FailureLine(rc);
    }
    return rc == kBusy ? 0 : rc;
}

}  // namespace

FileIdentity IdentityOf(int fd) {
    FileIdentity id;
    struct stat st {};
    if (fstat(fd, &st) != 0) return id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    struct statx born {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0 &&
        (born.stx_mask & STATX_BTIME) != 0) {
        id.born = static_cast<std::uint64_t>(born.stx_btime.tv_sec) * 1'000'000'000ULL +
                  born.stx_btime.tv_nsec;
    }
    // The file system gives every inode it makes a new generation; a file of the same
    // inode number with another one is a new file.
    unsigned int generation = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) id.generation = generation + 1ULL;
    return id;
}

bool SameFile(const FileIdentity& recorded, const FileIdentity& found) {
    if (recorded.byDevice) return recorded.device == found.device && recorded.inode == found.inode;
    return recorded.inode != 0 && recorded.inode == found.inode &&
           recorded.generation == found.generation && recorded.born == found.born;
}

std::string JournalNameFor(const std::string& dir, const std::string& hostPath) {
    const std::size_t slash = hostPath.rfind('/');
    std::string base = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    base += kExtension;
    return dir == "." ? base : dir + "/" + base;
}

int RecoverJournals(const HeldFiles& held, std::vector<RecoveryEnd>* ends) {
    if (changeOpen != 0) return 0;
    DIR* d = opendir(".");
    if (d == nullptr) return 0;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() > kExtension.size() && name.ends_with(kExtension)) names.emplace_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (ends == nullptr) {
            if (const int rc = RecoverOne(name, held, nullptr); rc != 0) return rc;
            continue;
        }
        RecoveryEnd end;
        end.journal = name;
        (void)RecoverOne(name, held, &end);
        if (!end.journal.empty() &&
            (end.how != Recovered::LeftAlone || end.code != 0 || !end.said.empty())) {
            ends->push_back(end);
        }
    }
    return 0;
}

int BeginChange(const std::string& journalPath, const HeldFiles& held) {
    if (changeOpen != 0) return kAccessDenied;
    // From here on an end signal waits until the journal is settled one way or the other.
    SetChangeOpen(true);
    int fd = -1;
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
        if (NameStillFinds(journalPath, fd)) break;
        close(fd);
    }
    const Records stale = ParseRecords(fd, journalPath);
    Adopt(fd, journalPath, stale);
    change.dir = open(ParentOf(journalPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = change.dir < 0 ? ErrorOf(errno, journalPath, true) : 0;
    if (rc == 0 && stale.unreadable) rc = kReadFault;  // the read noted why
    if (rc == 0 && !stale.Empty()) {
        change.records = stale;
        rc = Recover(stale, held, journalPath);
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
    std::string payload;
    PutBytes(payload, path);
    change.records.tempPath = path;
    return WriteRecord(kTemporaryRecord, payload);
}

int NoteAppend(const std::string& path, int fd, off_t cutAt, off_t length,
               const unsigned char* removed, std::size_t count, bool durable) {
    // A file the change made, or noted already, is taken back by what was noted first.
    const FileIdentity file = IdentityOf(fd);
    for (const Undo& noted : change.records.undo) {
        if (noted.type == kCreateRecord ? noted.path == path : SameFile(noted.file, file)) {
            return 0;
        }
    }
    Undo u;
    u.type = kAppendRecord;
    u.path = path;
    u.file = file;
    u.cutAt = static_cast<std::uint64_t>(cutAt);
    u.length = static_cast<std::uint64_t>(length);
    u.removed.assign(reinterpret_cast<const char*>(removed), count);
    const std::uint64_t from = u.cutAt > kBeforeSample ? u.cutAt - kBeforeSample : 0;
    std::string before;
    if (const int rc = ReadAt(fd, static_cast<off_t>(from), u.cutAt - from, before, path);
        rc != 0) {
        return rc;
    }
    u.before = SampleOf(before);
    std::string payload;
    PutBytes(payload, u.path);
    PutIdentity(payload, u.file);
    Put64(payload, u.cutAt);
    Put64(payload, u.length);
    PutBytes(payload, u.removed);
    PutSample(payload, u.before);
    if (const int rc = WriteRecord(kAppendRecord, payload); rc != 0) return rc;
    change.records.undo.push_back(u);
    return durable ? SyncJournal() : 0;
}

int NoteCreate(const std::string& path, int fd, bool durable) {
    Undo u;
    u.type = kCreateRecord;
    u.path = path;
    if (fd >= 0) u.file = IdentityOf(fd);
    std::string payload;
    PutBytes(payload, path);
    PutIdentity(payload, u.file);
    if (const int rc = WriteRecord(kCreateRecord, payload); rc != 0) return rc;
    change.records.undo.push_back(u);
    return durable ? SyncJournal() : 0;
}

int NoteCreate(const std::string& path, bool durable) {
    return NoteCreate(path, -1, durable);
}

int MakeNotesDurable() {
    return changeOpen != 0 ? SyncJournal() : 0;
}

void NoteDirectorySynced(const std::string& dir) {
    // The journal was made before: that sync took its name to disk.
    if (changeOpen != 0 && ParentOf(change.path) == dir) {
        change.entryDurable = true;
        change.namesUnsynced = false;
    }
}

void NoteNamesChanged() {
    change.namesUnsynced = true;
}

bool DirectoryDurable(const std::string& dir) {
    return changeOpen != 0 && !change.namesUnsynced && ParentOf(change.path) == dir;
}

bool ChangeNotesOnlyItsTemporary() {
    return changeOpen != 0 && !change.tookOver && !change.committed &&
           change.records.undo.empty() && !change.records.commit && !change.records.replace;
}

int CommitLogReplacement(int tempFd, const std::string& tempPath, int logFd,
                         const std::string& logPath, off_t passed) {
    Commit c;
    c.logPath = logPath;
    c.log = IdentityOf(logFd);
    c.tempPath = tempPath;
    c.temp = IdentityOf(tempFd);
    c.passed = static_cast<std::uint64_t>(passed);
    if (const int rc = SizeOf(tempFd, tempPath, c.newLength); rc != 0) return rc;
    if (const int rc = MakeRoom(logFd, c.newLength, c.passed); rc != 0) return rc;
    if (const int rc = TakeCutNote(logFd, c.newLength, c.passed, logPath, c.cut); rc != 0) {
        return rc;
    }
    std::string payload;
    PutBytes(payload, c.logPath);
    PutIdentity(payload, c.log);
    PutBytes(payload, c.tempPath);
    PutIdentity(payload, c.temp);
    Put64(payload, c.newLength);
    Put64(payload, c.passed);
    PutCut(payload, c.cut);
    if (const int rc = WriteRecord(kCommitRecord, payload); rc != 0) return rc;
    if (const int rc = SyncJournal(); rc != 0) return rc;
    change.committed = true;
    change.records.commit = c;
    return 0;
}

int CopyAndCutLog(int tempFd, int logFd) {
    const Commit& c = *change.records.commit;
    if (const int rc = CopyText(tempFd, c.tempPath, logFd, c.logPath, c.newLength); rc != 0) {
        return rc;
    }
    return SettleTail(logFd, c, std::nullopt);
}

int ReplaceSmallFile(const std::string& journalPath, int fd, const std::string& path,
                     const unsigned char* bytes, std::size_t count) {
    const FileIdentity file = IdentityOf(fd);
    std::uint64_t size = 0;
    if (const int rc = SizeOf(fd, path, size); rc != 0) return rc;
    if (const int rc = MakeRoom(fd, count, size); rc != 0) return rc;
    if (const int rc = BeginChange(journalPath, {file, {}}); rc != 0) return rc;
    Replace p;
    p.path = path;
    p.file = file;
    p.text.assign(reinterpret_cast<const char*>(bytes), count);
    std::string payload;
    PutBytes(payload, p.path);
    PutIdentity(payload, p.file);
    PutBytes(payload, p.text);
    int rc = WriteRecord(kReplaceRecord, payload);
    if (rc == 0) rc = SyncJournal();
    if (rc != 0) {
        AbandonChange();
        return rc;
    }
    change.committed = true;
    change.records.replace = p;
    if (const int applied = ApplyReplace(p, fd); applied != 0) return applied;
    return EndChange(false);
}

int EndChange(bool durable) {
    if (changeOpen == 0) return 0;
    int rc = 0;
    const std::string path = change.path;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) rc = ErrorOf(errno, path, true);
    close(change.fd);
    if (rc == 0 && durable) rc = SyncDirectory();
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
    if (change.dir >= 0) close(change.dir);
    change.dir = -1;
    if (!change.committed && TakeBack(change.records, change.path) == 0) {
        (void)unlink(change.path.c_str());
        (void)SyncPath(ParentOf(change.path), true);
    }
    close(change.fd);
    ResetChange();
}
