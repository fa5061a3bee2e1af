// The recovery: what a stopped run left in a journal, finished or taken back.
//
// Finishing a log's replacement must be safe to repeat after a stop at any point, also
// when a logger has appended since. The log's final text is the temporary file's text
// followed by everything the log gained behind the passed bytes; the old bytes behind
// the new end are cut off last. Whether that cut was made is told by those old bytes, as
// the journal keeps them before it (CutNote, with the invariant it rests on).
#include "durable/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <variant>

#include "linefile.h"
#include "report/failure.h"
#include "report/oserror.h"
#include "text/charset.h"

namespace {

// A cut zeroes the rest of the file system block it falls in; the journal keeps the old
// bytes to the end of a block of at least this size, and of at most the other.
constexpr std::uint64_t kLeastBlock = 4096;
constexpr std::uint64_t kMostBlock = 65536;
constexpr std::size_t kCopyStep = 8U << 20;
// A file held by another program only for a moment (a logger's record) is tried again
// for this long before a recovery leaves the journal for later.
constexpr int kBusyTries = 100;
constexpr long kBusyPauseNs = 10'000'000;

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

std::string_view Remedy() {
    return Say(": запустите программу от имени его владельца или, проверив, удалите журнал",
               ": run the program as its owner or, having checked it, remove the journal");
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

}  // namespace

// --- The journal's file -----------------------------------------------------------------

int WriteRecord(JournalFile& j, RecordType type, const std::string& payload) {
    const std::string record = Framed(type, payload, static_cast<std::uint64_t>(j.end));
    if (const int rc = WriteAllAt(j.fd, record.data(), record.size(), j.end, j.path); rc != 0) {
        return rc;
    }
    j.end += static_cast<off_t>(record.size());
    j.unsynced = true;
    return 0;
}

int SyncDirectory(JournalFile& j) {
    if (j.dir < 0) {
        if (const int rc = SyncPath(ParentOf(j.path), true); rc != 0) return rc;
    } else if (fsync(j.dir) != 0 && errno != EINVAL && errno != EBADF) {
        return ErrorOf(errno, ParentOf(j.path), true);
    }
    j.namesUnsynced = false;
    return 0;
}

int SyncJournal(JournalFile& j) {
    if (j.unsynced) {
        if (fdatasync(j.fd) != 0) return ErrorOf(errno, j.path, true);
        j.unsynced = false;
    }
    if (!j.entryDurable) {
        if (const int rc = SyncDirectory(j); rc != 0) return rc;
        j.entryDurable = true;
    }
    return 0;
}

Records ReadJournal(int fd, const std::string& path) {
    std::uint64_t size = 0;
    std::string bytes;
    if (SizeOf(fd, path, size) != 0 || ReadAt(fd, 0, size, bytes, path) != 0) {
        Records records;
        records.unreadable = true;
        return records;
    }
    return ParseRecords(bytes);
}

void Adopt(JournalFile& j, int fd, const std::string& path, const Records& found) {
    std::uint64_t size = 0;
    (void)SizeOf(fd, path, size);
    if (found.end > 0 && found.end < size) (void)!ftruncate(fd, static_cast<off_t>(found.end));
    j.fd = fd;
    j.path = path;
    j.end = static_cast<off_t>(found.end > 0 ? found.end : size);
    j.unsynced = false;
    j.entryDurable = true;  // it was found: an earlier run made it
    j.first = found.first;
}

int SizeOf(int fd, const std::string& path, std::uint64_t& size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return ErrorOf(errno, path, false);
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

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

int TakeCutNote(int fd, std::uint64_t at, std::uint64_t upto, const std::string& path, bool first,
                CutNote& note) {
    note = CutNote{};
    note.at = at;
    note.upto = upto;
    if (upto <= at) return 0;
    std::uint64_t keptEnd = at;
    if (!first) {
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

// --- Whose journal, whose files ---------------------------------------------------------

bool NameStillFinds(const std::string& path, int fd) {
    struct stat named {};
    struct stat opened {};
    return stat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

std::string_view Untrusted(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return Say("это символическая ссылка", "a symbolic link");
    if (!S_ISREG(st.st_mode)) return Say("это не обычный файл", "not a regular file");
    if (st.st_uid != geteuid()) return Say("журнал другого пользователя", "another user's journal");
    if ((st.st_mode & 077) != 0) {
        return Say("журнал доступен другим пользователям", "a journal that others may use");
    }
    return {};
}

int RefuseUntrusted(const std::string& journal, const struct stat& st) {
    NoteFailureWords(
        journal,
        Words({Untrusted(st), {}, Say("; ничего не изменено", "; nothing changed"), {}, Remedy()}));
    return kAccessDenied;
}

int RefuseBusy(const std::string& journal) {
    NoteFailureWords(journal,
                     Words({Say("файл ", "file "), busyFile,
                            Say(" занят другой программой; журнал прерванного прогона оставлен "
                                "до следующего запуска",
                                " is busy with another program; the journal of the interrupted "
                                "run is left for the next start")}));
    return kAccessDenied;
}

// --- Taking back ------------------------------------------------------------------------

namespace {

// Removes a regular file that a change made, noting its directory for a sync.
int RemoveFile(const std::string& path, std::vector<std::string>& dirs, JournalFile& j) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    j.namesUnsynced = true;
    if (unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : ErrorOf(errno, path, true);
    const std::string dir = ParentOf(path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    return 0;
}

// True when the file that the name finds is the one the undo record names, as the change
// can have left it: not shorter than before it, the bytes in front of the append as they
// were. A file that is gone is none to worry about.
bool StillTheFile(const AppendRecord& a) {
    const int fd = open(a.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    std::uint64_t size = 0;
    const bool same = SameFile(a.file, IdentityOf(fd)) && SizeOf(fd, a.path, size) == 0 &&
                      size >= a.cutAt &&
                      StillHolds(fd, a.cutAt - a.before.length, a.before, a.path);
    close(fd);
    return same;
}

bool StillTheFile(const CreateRecord& n) {
    if (n.file.inode == 0) return true;  // made under its name: nothing to tell it by
    const int fd = open(n.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    const bool same = SameFile(n.file, IdentityOf(fd));
    close(fd);
    return same;
}

// Puts a file that the change appended to back as it was.
int PutBack(const AppendRecord& a) {
    const int fd = open(a.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? 0 : ErrorOf(errno, a.path, true);
    std::uint64_t size = 0;
    int rc = SizeOf(fd, a.path, size);
    // In the first format another file under the name, or one shorter than the change
    // began with, is passed over as none of this change's.
    if (rc == 0 && SameFile(a.file, IdentityOf(fd)) && size >= a.cutAt) {
        if (ftruncate(fd, static_cast<off_t>(a.cutAt)) != 0) {
            rc = ErrorOf(errno, a.path, true);
        } else {
            rc = WriteAllAt(fd, a.removed.data(), a.removed.size(), static_cast<off_t>(a.cutAt),
                            a.path);
        }
        if (rc == 0 && fdatasync(fd) != 0) rc = ErrorOf(errno, a.path, true);
    }
    close(fd);
    return rc;
}

}  // namespace

// A journal of the second format first checks every file it would cut or remove, and
// changes none when one of them is not what it recorded.
int TakeBack(const Records& r, JournalFile& j) {
    if (!r.first) {
        for (const Undo& u : r.undo) {
            if (!std::visit([](const auto& noted) { return StillTheFile(noted); }, u)) {
                return RefuseFile(j.path,
                                  std::visit([](const auto& noted) { return noted.path; }, u));
            }
        }
    }
    std::vector<std::string> dirs;
    for (auto it = r.undo.rbegin(); it != r.undo.rend(); ++it) {
        const auto* made = std::get_if<CreateRecord>(&*it);
        const int rc = made != nullptr ? RemoveFile(made->path, dirs, j)
                                       : PutBack(std::get<AppendRecord>(*it));
        if (rc != 0) return rc;
    }
    if (!r.tempPath.empty()) {
        if (const int rc = RemoveFile(r.tempPath, dirs, j); rc != 0) return rc;
    }
    for (const std::string& dir : dirs) {
        if (const int rc = SyncPath(dir, true); rc != 0) return rc;
    }
    return 0;
}

// --- Finishing --------------------------------------------------------------------------

namespace {

// Copies count bytes of from, from its start, over to from at on.
int CopyText(int from, const std::string& fromPath, int to, const std::string& toPath,
             std::uint64_t at, std::uint64_t count) {
    off_t in = 0;
    auto out = static_cast<off_t>(at);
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

}  // namespace

int PutNewText(const CommitRecord& c, int temp, int log) {
    if (c.carriesText) {
        return WriteAllAt(log, c.text.data(), c.text.size(), static_cast<off_t>(c.stays),
                          c.logPath);
    }
    return CopyText(temp, c.tempPath, log, c.logPath, c.stays, c.newLength - c.stays);
}

namespace {

// Puts tail behind the new text (at newLength) and cuts the log at the end of it; size
// is the log's length now. The tail and a note of what the cut removes are durable
// first, so that this step can be made again. What a logger appends meanwhile joins the
// tail, until the log stays as long as it was: the cut follows that look at once.
int MoveTail(JournalFile& j, int log, const std::string& logPath, std::uint64_t newLength,
             std::string tail, std::uint64_t size) {
    for (;;) {
        TailRecord t;
        t.end = newLength + tail.size();
        t.size = size;
        if (const int rc = TakeCutNote(log, t.end, size, logPath, j.first, t.cut); rc != 0) {
            return rc;
        }
        t.bytes = tail;
        if (const int rc = WriteRecord(j, kTailRecord, Encode(t, j.first)); rc != 0) return rc;
        if (const int rc = SyncJournal(j); rc != 0) return rc;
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

}  // namespace

int SettleTail(JournalFile& j, int log, const CommitRecord& c,
               const std::optional<TailRecord>& tail) {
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
        return MoveTail(j, log, c.logPath, c.newLength, more, size);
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
    return MoveTail(j, log, c.logPath, c.newLength, tail->bytes + more, size);
}

int PutText(const ReplaceRecord& r, int fd) {
    if (const int rc = WriteAllAt(fd, r.text.data(), r.text.size(), 0, r.path); rc != 0) return rc;
    if (ftruncate(fd, static_cast<off_t>(r.text.size())) != 0) return ErrorOf(errno, r.path, true);
    if (fdatasync(fd) != 0) return ErrorOf(errno, r.path, true);
    return 0;
}

namespace {

// True when the commit's new text adds up and its temporary file, unless gone (temp is -1),
// is the one it names, of the text's length where the file holds the text.
bool CommitMatchesItsFiles(const Records& r, const CommitRecord& c, int temp) {
    if (c.stays > c.newLength) return false;
    if (c.carriesText) {
        return c.stays + c.text.size() == c.newLength &&
               (temp < 0 || SameFile(c.held, IdentityOf(temp)));
    }
    if (temp < 0 || r.first) return true;
    std::uint64_t size = 0;
    return SameFile(c.temp, IdentityOf(temp)) && SizeOf(temp, c.tempPath, size) == 0 &&
           size == c.newLength - c.stays;
}

// Finishes a committed replacement of a log: the temporary file's text over the log,
// the tail settled, the log durable, the temporary file removed. The log must be the
// file the journal names and at least as long as the change leaves it; the temporary
// file, unless gone, the one it names and of the new text's length.
int FinishReplacement(const Records& r, const HeldFiles& held, JournalFile& j) {
    const CommitRecord& c = *r.commit;
    const int log = open(c.logPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (log < 0) return ErrorOf(errno, c.logPath, true);
    std::uint64_t size = 0;
    int rc = SizeOf(log, c.logPath, size);
    if (rc == 0 && (!SameFile(c.log, IdentityOf(log)) ||
                    (!r.first && size < std::min(c.newLength, c.passed)))) {
        rc = RefuseFile(j.path, c.logPath);
    } else if (rc == 0 && !SameFile(c.log, held.log) && !TryLock(log, LOCK_EX, c.logPath)) {
        close(log);
        return kBusy;
    }
    int temp = -1;
    if (rc == 0) {
        temp = open(c.tempPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (temp < 0 && errno != ENOENT) rc = ErrorOf(errno, c.tempPath, false);
        if (!CommitMatchesItsFiles(r, c, temp)) rc = RefuseFile(j.path, c.tempPath);
    }
    // A temporary file that is gone was removed after the log was complete; a text in the
    // record needs none.
    if (rc == 0 && (c.carriesText || temp >= 0)) rc = PutNewText(c, temp, log);
    if (temp >= 0) close(temp);
    if (rc == 0) rc = SettleTail(j, log, c, r.tail);
    if (rc == 0 && fdatasync(log) != 0) rc = ErrorOf(errno, c.logPath, true);
    close(log);
    j.namesUnsynced = true;
    if (rc == 0 && unlink(c.tempPath.c_str()) != 0 && errno != ENOENT) {
        rc = ErrorOf(errno, c.tempPath, true);
    }
    return rc;
}

// Finishes a committed replacement of a small file's whole text.
int FinishReplace(const ReplaceRecord& p, const HeldFiles& held) {
    const int fd = open(p.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? 0 : ErrorOf(errno, p.path, true);
    int rc = 0;
    if (!SameFile(p.file, IdentityOf(fd))) {
        rc = 0;  // replaced by another file since: nothing to do
    } else if (!SameFile(p.file, held.log) && !TryLock(fd, LOCK_EX, p.path)) {
        rc = kBusy;
    } else {
        rc = PutText(p, fd);
    }
    close(fd);
    return rc;
}

}  // namespace

int Recover(const Records& r, const HeldFiles& held, JournalFile& j) {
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
    const int rc = r.commit ? FinishReplacement(r, held, j) : TakeBack(r, j);
    if (temp >= 0) close(temp);
    return rc;
}

// --- The directory's journals -----------------------------------------------------------

namespace {

// What became of a journal that a recovery acted upon (rc: its answer).
void TellRecovered(const std::string& name, const Records& r, int rc, RecoveryEnd* end) {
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
    const Records r = ReadJournal(fd, name);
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
    JournalFile journal;
    Adopt(journal, fd, name, r);
    int rc = r.Empty() ? 0 : Recover(r, held, journal);
    if (rc == 0) {
        // Done: the journal goes, and stays gone.
        if (unlink(name.c_str()) != 0 && errno != ENOENT) rc = ErrorOf(errno, name, true);
        if (rc == 0) rc = SyncPath(ParentOf(name), true);
    }
    close(fd);
    TellRecovered(name, r, rc, end);
    return rc == kBusy ? 0 : rc;
}

}  // namespace

int RecoverDirectory(const HeldFiles& held, std::vector<RecoveryEnd>* ends) {
    DIR* d = opendir(".");
    if (d == nullptr) return 0;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() > kJournalExtension.size() && name.ends_with(kJournalExtension)) {
            names.emplace_back(name);
        }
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
