// Buffered line I/O: the lines read and written through a LineFile's buffer, in place
// or copied, and the one buffer that the files written in turn share.
#include "durable/lineio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "console/console.h"
#include "durable/journal.h"
#include "in_process.h"
#include "report/failure.h"
#include "report/oserror.h"
#include "report/refusal.h"
#include "system/signals.h"
#include "system/writeback.h"

namespace {

// A whole number of 128-byte blocks, large enough for disk speed.
constexpr std::size_t kBufferSize = kLineFileBuffer;
constexpr std::size_t kWriteBackStep = 8U << 20;
constexpr long kLineEndWaitNs = 2'000'000;

// Behind the buffer's bytes, room for a line cut at 255 that ReadLine in place hands out.
constexpr std::size_t kCutLineRoom = kMaxText;

}  // namespace

namespace {

// Set by SyncWritesAhead: the run replaces a log, and syncs every file it writes first.
bool writesSyncedAhead = false;

}  // namespace

bool SyncsAhead(const LineFile& f) {
    return writesSyncedAhead || f.openedAs == OpenedAs::AppendAllOrNothing;
}

void SyncWritesAhead() {
    writesSyncedAhead = true;
}

void WriteBackNow(LineFile& f) {
    if (SyncsAhead(f)) {
        StartWriteBack(f.handle);
    } else {
        (void)sync_file_range(f.handle, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    f.unstarted = 0;
}

void Drop(std::vector<LineFile*>& files, const LineFile& f) {
    const auto at = std::find(files.begin(), files.end(), &f);
    if (at != files.end()) {
        *at = files.back();
        files.pop_back();
    }
}

namespace {

// The length of the longest prefix of the first count bytes of the parts that ends with a
// line end (CR LF), or 0.
std::size_t WholeLines(const iovec* parts, int partCount, std::size_t count) {
    std::size_t seen = 0;
    std::size_t whole = 0;
    unsigned char before = 0;  // the last byte of the parts before
    for (int i = 0; i < partCount && seen < count; ++i) {
        const auto* bytes = static_cast<const unsigned char*>(parts[i].iov_base);
        const std::size_t n = std::min(parts[i].iov_len, count - seen);
        for (std::size_t m = n; m > 0;) {
            const void* lf = memrchr(bytes, kLF, m);
            if (lf == nullptr) break;
            m = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - bytes);
            if ((m > 0 ? bytes[m - 1] : before) == kCR) {
                whole = seen + m + 1;
                break;
            }
        }
        if (n > 0) before = bytes[n - 1];
        seen += n;
    }
    return whole;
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
};

SharedBlocks shared;

unsigned char* BlockBytes(std::int16_t block) {
    return shared.bytes.get() + static_cast<std::size_t>(block) * kSharedBlock;
}

std::size_t BlockFill(const LineFile& f, std::int16_t block) {
    return block == f.lastBlock ? f.lastFill : kSharedBlock;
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

void DropHolder(const LineFile& f) {
    Drop(shared.holders, f);
}

// Passes the parts, in order, to the system. On a disk file a short write is a full disk;
// what reached the file of this write is then cut back to its whole lines, so that the
// file never ends in part of a line that a later run would continue.
int WriteCuttingBack(LineFile& f, const iovec* parts, int count) {
    std::array<iovec, kSharedBlocks> left{};  // what is still to be written of each part
    std::copy_n(parts, count, left.begin());
    std::size_t done = 0;
    int rc = 0;
    for (int first = 0; first < count;) {
        const ssize_t w = writev(f.handle, left.data() + first, count - first);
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
        auto taken = static_cast<std::size_t>(w);
        while (first < count && taken >= left[static_cast<std::size_t>(first)].iov_len) {
            taken -= left[static_cast<std::size_t>(first++)].iov_len;
        }
        if (first < count) {
            iovec& part = left[static_cast<std::size_t>(first)];
            part.iov_base = static_cast<unsigned char*>(part.iov_base) + taken;
            part.iov_len -= taken;
        }
    }
    if (done > 0) f.wrote = true;
    f.unstarted += done;
    if (f.kind == FileKind::Disk && f.unstarted >= kWriteBackStep) {
        // What is written goes to disk while the pass goes on, so that the sync before
        // the log is replaced finds little left to do.
        WriteBackNow(f);
    } else if (Shares(f) && SyncsAhead(f) && f.unstarted >= kWriteBackAtClose) {
        // One of many files synced before the log is replaced: the disk starts on it now.
        (void)sync_file_range(f.handle, 0, 0, SYNC_FILE_RANGE_WRITE);
        f.unstarted = 0;
    }
    if (rc != 0) {
        const std::size_t keep = WholeLines(parts, count, done);
        const off_t at = lseek(f.handle, 0, SEEK_CUR);
        if (f.kind == FileKind::Disk && keep < done && at >= 0) {
            (void)!ftruncate(f.handle, at - static_cast<off_t>(done - keep));
        }
    }
    return rc;
}

// Passes f's chain to the system in one write, as Pass does a buffer: a full disk leaves
// whole lines. The blocks are free again afterwards, whatever happened.
int PassChain(LineFile& f) {
    CheckEndSignal();
    ConsoleTick();
    // What the change noted of these files is durable before any of them changes; a file
    // still without a name changes none of them.
    if (const int rc = f.openedAs == OpenedAs::Unnamed ? 0 : MakeNotesDurable(); rc != 0) {
        FreeChain(f);
        return rc;
    }
    std::array<iovec, kSharedBlocks> parts{};
    int count = 0;
    for (std::int16_t b = f.firstBlock; b >= 0; b = shared.next[b]) {
        parts[static_cast<std::size_t>(count++)] = {BlockBytes(b), BlockFill(f, b)};
    }
    const int rc = WriteCuttingBack(f, parts.data(), count);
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

// How many of the first count bytes of the new text, from f.stays on, are the log's own
// bytes as they stand: all of them, or the whole lines in front of the first that
// differs. Only what the pass has read of the log is compared, which no logger changes;
// a comparison that fails finds none, and the bytes are written.
std::size_t LinesAsInTheLog(const LineFile& f, const unsigned char* bytes, std::size_t count) {
    const off_t read = lseek(f.sameAsLog, 0, SEEK_CUR);
    if (read < 0 || static_cast<std::uint64_t>(read) <= f.stays) return 0;
    const auto within = static_cast<std::size_t>(std::min<std::uint64_t>(count, read - f.stays));
    std::array<unsigned char, 16384> old{};
    std::size_t same = 0;
    while (same < within) {
        const std::size_t step = std::min(within - same, old.size());
        const ssize_t n = pread(f.sameAsLog, old.data(), step, static_cast<off_t>(f.stays + same));
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        const unsigned char* from = bytes + same;
        if (std::memcmp(from, old.data(), got) != 0) {
            same +=
                static_cast<std::size_t>(std::mismatch(from, from + got, old.data()).first - from);
            break;
        }
        same += got;
        if (got < step) break;
    }
    if (same == count) return count;
    const void* lineEnd = memrchr(bytes, kLF, same);
    return lineEnd == nullptr ? 0 : static_cast<const unsigned char*>(lineEnd) - bytes + 1;
}

// Passes count bytes to the system, cut back to whole lines as WriteCuttingBack does. Of
// a temporary file's new text, the lines that are the log's as they stand are passed over.
int WriteOut(LineFile& f, const unsigned char* bytes, std::size_t count) {
    CheckEndSignal();
    ConsoleTick();
    if (f.sameAsLog >= 0) {
        const std::size_t same = LinesAsInTheLog(f, bytes, count);
        f.stays += same;
        if (same == count) return 0;
        f.sameAsLog = -1;  // from here on the new text is written
        bytes += same;
        count -= same;
    }
    const iovec part{const_cast<unsigned char*>(bytes), count};
    return WriteCuttingBack(f, &part, 1);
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

// Passes the whole lines of a full buffer to the system: a run that is stopped at any
// moment leaves whole lines in the file. The rest of a line waits in the buffer.
int FlushFull(LineFile& f) {
    const iovec held{f.buffer.get(), f.position};
    std::size_t count = WholeLines(&held, 1, f.position);
    if (count == 0) count = f.position;  // text without line ends goes as it is
    return Pass(f, count);
}

// Adds bytes to the buffer; a full buffer goes to the system. A text that is put in
// place whole must fit the buffer.
int Put(LineFile& f, const unsigned char* from, std::size_t left) {
    const bool whole = f.openedAs == OpenedAs::WholeText;
    while (left > 0) {
        if (whole && f.position == kBufferSize) return kDiskWriteError;
        const std::size_t n = std::min(left, kBufferSize - f.position);
        std::memcpy(f.buffer.get() + f.position, from, n);
        f.position += n;
        from += n;
        left -= n;
        if (f.position == kBufferSize && !whole) {
            if (const int rc = FlushFull(f); rc != 0) return rc;
        }
    }
    return 0;
}

// A log whose rewrite would drop text stops the run before anything is changed.
int RefuseLog(const LineFile& f, LostText what, bool lineEndsInLf) {
    NoteLostText(f.name, f.hostPath, f.linesRead + 1, what, lineEndsInLf);
    return kTextWouldBeLost;
}

}  // namespace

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
    f.linesRead = 0;
    f.pastMark = false;
    f.sameAsLog = -1;
    f.stays = 0;
}

bool Shares(const LineFile& f) {
    return f.sharesBuffer && f.kind == FileKind::Disk;
}

// Passes everything the buffer holds to the system.
void DropSharedBytes(LineFile& f) {
    if (f.firstBlock >= 0) {
        DropHolder(f);
        FreeChain(f);
    }
}

int Flush(LineFile& f) {
    if (Shares(f)) {
        const int rc = PassChain(f);
        DropHolder(f);
        return rc;
    }
    return Pass(f, f.position);
}

// Fetches the next bytes behind those not yet handed out, which move to the start of
// the buffer: a line read in place that the bytes fetched before end in the middle of (at
// most a line's 255 bytes and its CR) is then whole in the buffer. The text ends at the
// first end-of-file mark: textEnd is where it stands in the buffer, or the end of the
// bytes. None come at the physical end.
int Refill(LineFile& f) {
    CheckEndSignal();
    ConsoleTick();
    const std::size_t kept = f.end - f.position;
    unsigned char* b = f.buffer.get();
    if (kept > 0) std::memmove(b, b + f.position, kept);
    f.position = 0;
    f.end = f.textEnd = kept;
    for (;;) {
        const ssize_t n = read(f.handle, b + kept, kBufferSize - kept);
        if (n < 0 && errno == EINTR) {
            CheckEndSignal();
            continue;
        }
        if (n < 0) return ErrorOf(errno, f.hostPath, false);
        f.end = kept + static_cast<std::size_t>(n);
        const void* mark = std::memchr(b, kMark, f.end);
        f.textEnd = mark == nullptr
                        ? f.end
                        : static_cast<std::size_t>(static_cast<const unsigned char*>(mark) - b);
        return 0;
    }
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
        f.position = f.end;  // the marks are passed
        if (const int rc = Refill(f); rc != 0) return rc;
        if (f.end == 0) break;
        from = 0;
    }
    f.pastMark = true;
    return 0;
}

// Adds a text and what follows it (a line end) to f's chain, both or neither: when the
// blocks do not hold them, every chain is passed first.
int PutShared(LineFile& f, const unsigned char* text, std::size_t count, const unsigned char* more,
              std::size_t moreCount) {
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

void RefuseLongLines(LineFile& f) {
    f.wholeLines = true;
}

namespace {

// Back to the start of the file, nothing fetched.
int Rewind(LineFile& f) {
    if (lseek(f.handle, 0, SEEK_SET) < 0) return ErrorOf(errno, f.hostPath, false);
    f.position = 0;
    f.end = 0;
    f.textEnd = 0;
    f.linesRead = 0;
    f.pastMark = false;
    return 0;
}

// True when no line of the file's text is over 255 bytes, found without looking at every
// line: a line that fits ends within 256 bytes of its start, so each step goes to the last
// CR of the next 256 bytes, over all the lines that stand whole in them.
Checked<bool> LinesFit(LineFile& f) {
    unsigned char* b = f.buffer.get();
    std::size_t run = 0;   // bytes of the current line in the buffers before
    bool afterCr = false;  // the buffer before ended with a CR, whose LF may come first
    for (;;) {
        f.position = f.end;  // nothing is handed out: the bytes are only looked at
        if (const int rc = Refill(f); rc != 0) return {rc, false};
        const std::size_t end = f.textEnd;
        std::size_t at = afterCr && end > 0 && b[0] == kLF ? 1 : 0;
        afterCr = false;
        while (at < end) {
            const std::size_t room = kMaxText + 1 - run;  // where the line's CR must be
            const std::size_t look = std::min(room, end - at);
            const void* cr = memrchr(b + at, kCR, look);
            if (cr == nullptr) {
                if (look == room) return {0, false};  // no CR in time: over 255
                run += look;                          // the line goes on in the next buffer
                break;
            }
            at = static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - b) + 1;
            run = 0;
            if (at == end) {
                afterCr = true;
            } else if (b[at] == kLF) {
                ++at;
            }
        }
        if (f.textEnd < f.end || f.end == 0) return {0, true};  // the end of the text
    }
}

}  // namespace

int CheckLinesWhole(LineFile& f) {
    if (f.state != FileState::Reading) return kNotOpenForInput;
    struct stat st {};
    if (fstat(f.handle, &st) != 0 || !S_ISREG(st.st_mode)) return 0;  // it can be read once
    const Checked<bool> fit = LinesFit(f);
    if (fit.error != 0) return fit.error;
    if (const int rc = Rewind(f); rc != 0 || fit.value) return rc;
    // A line too long: read as the run would read it, for the refusal and its line.
    LineInPlace line;
    for (;;) {
        const Checked<bool> atEnd = AtEnd(f);
        if (atEnd.error != 0) return atEnd.error;
        if (atEnd.value) break;
        if (const int rc = ReadLine(f, line); rc != 0) return rc;
    }
    return Rewind(f);
}

void AcceptLfLineEnds(LineFile& f) {
    f.lfEndsLine = true;
}

Checked<bool> AtEndOutOfLine(LineFile& f) {
    if (f.state != FileState::Reading) return {kNotOpenForInput, false};
    if (f.pastMark) return {0, true};
    if (f.position == f.end) {
        if (const int rc = Refill(f); rc != 0) return {rc, false};
    }
    if (f.openedAs == OpenedAs::Log && f.position == f.textEnd && f.textEnd < f.end) {
        if (const int rc = PassOnlyMarks(f); rc != 0) return {rc, false};
        return {0, true};
    }
    return {0, f.end == 0 || f.position == f.textEnd};
}

namespace {

// A line too long for this file stops the run: a log's, or one whose lines are kept whole.
bool RefusesLongLines(const LineFile& f) {
    return f.openedAs == OpenedAs::Log || f.wholeLines;
}

// The rest of a line over 255 bytes, up to and including its line end, never past the
// mark or the end; ended tells which byte ended it (CR, or LF alone), 0 when none did.
int SkipRestOfCutLine(LineFile& f, unsigned char& ended) {
    for (;;) {
        if (f.position == f.textEnd) {
            if (f.textEnd < f.end) return 0;
            if (const int rc = Refill(f); rc != 0) return rc;
            if (f.end == 0) return 0;
            continue;
        }
        unsigned char* at = f.buffer.get() + f.position;
        const unsigned char* end = FindLineEnd(f, at, f.textEnd - f.position);
        if (end == nullptr) {
            f.position = f.textEnd;
            continue;
        }
        f.position += static_cast<std::size_t>(end - at) + 1;
        ended = *end;
        return 0;
    }
}

// One LF right behind a line's CR belongs to its line end.
int TakeLfBehindCr(LineFile& f) {
    if (f.position == f.end && f.end > 0) {
        if (const int rc = Refill(f); rc != 0) return rc;
    }
    if (f.position < f.textEnd && f.buffer[f.position] == kLF) ++f.position;
    return 0;
}

}  // namespace

int ReadLine(LineFile& f, Text& line) {
    line.length = 0;
    if (f.state != FileState::Reading) return kNotOpenForInput;
    if (f.pastMark) return 0;
    unsigned char* buffer = f.buffer.get();
    // Copy up to the line's end, the mark or 255 bytes.
    std::size_t copied = 0;
    bool cut = false;
    bool waited = false;
    unsigned char ended = 0;  // the byte that ended the line: CR, or LF alone
    for (;;) {
        if (f.position == f.textEnd) {
            if (f.textEnd < f.end) return 0;  // in front of the mark, which is not consumed
            if (const int rc = Refill(f); rc != 0) return rc;
            if (f.end == 0 && copied > 0 && f.openedAs == OpenedAs::Log && !waited) {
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
        unsigned char* from = buffer + f.position;
        const std::size_t avail = f.textEnd - f.position;
        const std::size_t room = kMaxText - copied;  // what the line may still take
        const unsigned char* lineEnd = FindLineEnd(f, from, std::min(avail, room + 1));
        const std::size_t upto =
            lineEnd != nullptr ? static_cast<std::size_t>(lineEnd - from) : avail;
        const std::size_t take = std::min(upto, room);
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
        if (lineEnd != nullptr) {
            ++f.position;  // the CR, or an LF alone
            ended = *lineEnd;
            break;
        }
    }
    if (cut && RefusesLongLines(f)) {
        return RefuseLog(f, LostText::LongLine,
                         std::memchr(line.bytes.data(), kLF, copied) != nullptr);
    }
    ++f.linesRead;
    if (cut) {
        if (const int rc = SkipRestOfCutLine(f, ended); rc != 0) return rc;
    }
    return ended == kCR ? TakeLfBehindCr(f) : 0;
}

int ReadLineOutOfLine(LineFile& f, LineInPlace& line) {
    static unsigned char none[1];  // where an empty line stands, out of every buffer
    line.text = {none, 0};
    line.endsInCrLf = false;
    if (f.state != FileState::Reading) return kNotOpenForInput;
    if (f.pastMark) return 0;
    for (;;) {
        unsigned char* from = f.buffer.get() + f.position;
        const std::size_t avail = f.textEnd - f.position;
        const unsigned char* end = FindLineEnd(f, from, std::min<std::size_t>(avail, kMaxText + 1));
        if (end != nullptr) {
            const auto length = static_cast<std::size_t>(end - from);
            const bool atCr = *end == kCR;
            // The byte behind a CR decides whether an LF belongs to the line end; when it
            // has not been fetched yet, the line moves to the front and more come.
            if (atCr && f.position + length + 1 == f.end) {
                const std::size_t kept = f.end - f.position;
                if (const int rc = Refill(f); rc != 0) return rc;
                if (f.end > kept) continue;
            }
            const std::size_t behind = f.position + length + 1;
            const bool lf = atCr && behind < f.textEnd && f.buffer[behind] == kLF;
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
        const std::size_t kept = f.end - f.position;
        if (const int rc = Refill(f); rc != 0) return rc;
        if (f.end == kept) {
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
    if (RefusesLongLines(f)) {
        return RefuseLog(f, LostText::LongLine, std::memchr(from, kLF, kMaxText) != nullptr);
    }
    unsigned char* kept = f.buffer.get() + kBufferSize;
    std::memcpy(kept, from, kMaxText);
    line.text = {kept, kMaxText};
    f.position += kMaxText;
    ++f.linesRead;
    unsigned char ended = 0;
    if (const int rc = SkipRestOfCutLine(f, ended); rc != 0) return rc;
    return ended == kCR ? TakeLfBehindCr(f) : 0;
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
        const unsigned char* end =
            FindLineEnd(f, b + at, std::min<std::size_t>(f.textEnd - at, kMaxText + 1));
        if (end == nullptr || *end != kCR) break;
        const auto behind = static_cast<std::size_t>(end - b) + 1;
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
    if (f.state != FileState::Writing) return kNotOpenForOutput;
    if (Shares(f)) return PutShared(f, text.bytes.data(), text.length);
    if (const int rc = Put(f, text.bytes.data(), text.length); rc != 0) return rc;
    return f.kind == FileKind::Device && f.position > 0 ? Flush(f) : 0;
}

int WriteLine(LineFile& f, const Text& text) {
    static constexpr unsigned char kLineEnd[] = {kCR, kLF};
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
        if (f.position == kBufferSize && f.openedAs != OpenedAs::WholeText) return FlushFull(f);
        return 0;
    }
    if (const int rc = Put(f, line.text.bytes, length); rc != 0) return rc;
    if (const int rc = Put(f, kLineEnd, sizeof kLineEnd); rc != 0) return rc;
    return f.kind == FileKind::Device && f.position > 0 ? Flush(f) : 0;
}

int WriteLines(LineFile& f, const LineRun& run) {
    if (run.bytes == nullptr) return WriteLine(f, run.line);
    if (f.state != FileState::Writing) return kNotOpenForOutput;
    if (Shares(f)) return PutShared(f, run.bytes, run.length);
    if (f.kind == FileKind::Disk && f.openedAs != OpenedAs::WholeText &&
        run.length >= kBufferSize / 2) {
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

#ifdef CALLLOG_IN_PROCESS
void ResetLineIoForNextInput() {
    // The files of the run that ended are gone with their bytes.
    shared = SharedBlocks{};
    writesSyncedAhead = false;
}
#endif
