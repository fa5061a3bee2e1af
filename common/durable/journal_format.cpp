// The journal's format: the fields, each record's encoding beside its decoding, and the
// reading of a journal's records (the table is in journal_format.h).
#include "durable/journal_format.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <utility>

namespace {

// The payload of a record lies between this head and an 8-byte hash, so a record takes 17 bytes
// more than its payload. NextRecord and ParseRecords step through the journal by these two sizes,
// and Framed must write the same layout.
constexpr std::size_t kFrameHead = 9;  // the type and the payload's length
constexpr std::size_t kNumber = 8;

// Reads the lowest byte first: 01 02 and six zero bytes give 0x0201, or 513. It checks no length,
// so the caller must have made sure that 8 bytes are there. The cast to unsigned char keeps a byte
// above 0x7F from being sign-extended over the higher bytes.
std::uint64_t NumberAt(std::string_view bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kNumber; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return v;
}

// The whole record at the front of rest: false when there is none, or it is torn.
bool NextRecord(std::string_view rest, char& type, std::string_view& payload) {
    if (rest.size() < kFrameHead) return false;
    const std::uint64_t length = NumberAt(rest.substr(1));
    const std::size_t behind = rest.size() - kFrameHead;
    // The order of the two tests matters: length may be any 64-bit value in a torn record, and
    // behind - length would wrap if it were the larger. With 26 bytes in rest and a length of 9,
    // behind is 17 and exactly 8 are left for the hash; one byte fewer and the record counts as
    // torn.
    if (length > behind || behind - length < kNumber) return false;
    const std::size_t framed = kFrameHead + static_cast<std::size_t>(length);
    if (NumberAt(rest.substr(framed)) != Hash(rest.substr(0, framed))) return false;
    type = rest[0];
    payload = rest.substr(kFrameHead, static_cast<std::size_t>(length));
    return true;
}

// Adds the record of this type to records, unless a field is missing; false for a type
// that is none of ours.
bool AddRecord(char type, FieldReader in, Records& records) {
    // True means only that reading may go on, also when a record lacked a field and was dropped.
    // Undo records gather in the order they were noted, while for the other types a later record
    // takes the place of an earlier one.
    switch (type) {
        case kTemporaryRecord: {
            TemporaryRecord t;
            (void)Decode(in, t);  // one that cannot be read names no temporary file
            records.tempPath = std::move(t.path);
            return true;
        }
        case kAppendRecord: {
            AppendRecord a;
            if (Decode(in, a)) records.undo.emplace_back(std::move(a));
            return true;
        }
        case kCreateRecord: {
            CreateRecord n;
            if (Decode(in, n)) records.undo.emplace_back(std::move(n));
            return true;
        }
        case kCommitRecord: {
            CommitRecord c;
            if (Decode(in, c)) records.commit = std::move(c);
            return true;
        }
        case kTailRecord: {
            TailRecord f;
            if (Decode(in, f)) records.tail = std::move(f);
            return true;
        }
        case kReplaceRecord: {
            ReplaceRecord r;
            if (Decode(in, r)) records.replace = std::move(r);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// Never reports a failure: if fstat fails, the identity stays all 0. A birth time or generation
// that cannot be had stays 0 by itself, and the inode is still filled in.
FileIdentity IdentityOf(int fd) {
    FileIdentity id;
    struct stat st {};
    if (fstat(fd, &st) != 0) return id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    struct statx born {};
    // statx can succeed without a birth time; only the mask tells whether the field was filled.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0 &&
        (born.stx_mask & STATX_BTIME) != 0) {
        id.born = static_cast<std::uint64_t>(born.stx_btime.tv_sec) * 1'000'000'000ULL +
                  born.stx_btime.tv_nsec;
    }
    // The file system gives every inode it makes a new generation; a file of the same
    // inode number with another one is a new file.
    unsigned int generation = 0;
    // Adding 1 keeps a real generation of 0 apart from "none kept". The sum is made in 64 bits, so
    // the highest 32-bit generation does not wrap to 0.
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) id.generation = generation + 1ULL;
    return id;
}

// The recorded side chooses the comparison, as only it knows which format it was read from.
// Outside the first format a recorded inode of 0 matches nothing, not even the all-zero result of
// a failed IdentityOf; CommitLogReplacement relies on this when it clears temp.
bool SameFile(const FileIdentity& recorded, const FileIdentity& found) {
    if (recorded.byDevice) return recorded.device == found.device && recorded.inode == found.inode;
    return recorded.inode != 0 && recorded.inode == found.inode &&
           recorded.generation == found.generation && recorded.born == found.born;
}

// Passing an earlier result as h goes on from it, so two pieces hashed in turn give the hash of
// both joined. The product wraps at 64 bits by design. Any change here makes the hashes in
// existing journals fail.
std::uint64_t Hash(std::string_view bytes, std::uint64_t h) {
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

Sample SampleOf(std::string_view bytes) {
    return {bytes.size(), Hash(bytes)};
}

// --- Fields ------------------------------------------------------------------------------

void FieldWriter::Number(std::uint64_t v) {
    for (std::size_t i = 0; i < kNumber; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Once ok is false nothing here sets it back, so a Decode can read all its fields and test ok once
// at the end. What it filled in before that is not to be used.
std::uint64_t FieldReader::Number() {
    if (rest.size() < kNumber) {
        ok = false;
        return 0;
    }
    const std::uint64_t v = NumberAt(rest);
    rest.remove_prefix(kNumber);
    return v;
}

void FieldWriter::Bytes(std::string_view bytes) {
    Number(bytes.size());
    out.append(bytes);
}

std::string FieldReader::Bytes() {
    const std::uint64_t n = Number();
    // The count is checked against what is left before anything is copied, so a wild count neither
    // allocates memory nor reads past the payload.
    if (!ok || n > rest.size()) {
        ok = false;
        return {};
    }
    std::string s(rest.substr(0, static_cast<std::size_t>(n)));
    rest.remove_prefix(static_cast<std::size_t>(n));
    return s;
}

void FieldWriter::Identity(const FileIdentity& id) {
    if (first) {
        Number(id.device);
        Number(id.inode);
        return;
    }
    Number(id.inode);
    Number(id.generation);
    Number(id.born);
}

FileIdentity FieldReader::Identity() {
    FileIdentity id;
    if (first) {
        // Makes SameFile compare device and inode, the only two numbers this format has.
        id.byDevice = true;
        id.device = Number();
        id.inode = Number();
        return id;
    }
    id.inode = Number();
    id.generation = Number();
    id.born = Number();
    return id;
}

void FieldWriter::TakeSample(const Sample& s) {
    Number(s.length);
    Number(s.hash);
}

Sample FieldReader::TakeSample() {
    Sample s;
    s.length = Number();
    s.hash = Number();
    return s;
}

void FieldWriter::Cut(const CutNote& n) {
    // Neither at nor upto is written: the record around the note holds them as its own fields, and
    // its Decode hands them to FieldReader::Cut.
    if (!first) Bytes(n.kept);
    TakeSample(n.behind);
}

CutNote FieldReader::Cut(std::uint64_t at, std::uint64_t upto) {
    CutNote n;
    n.at = at;
    n.upto = upto;
    if (!first) n.kept = Bytes();
    n.behind = TakeSample();
    return n;
}

// --- Records -----------------------------------------------------------------------------

std::string Encode(const TemporaryRecord& t, bool first) {
    FieldWriter out{first, {}};
    out.Bytes(t.path);
    return out.out;
}

bool Decode(FieldReader& in, TemporaryRecord& t) {
    t.path = in.Bytes();
    return in.ok;
}

std::string Encode(const AppendRecord& a, bool first) {
    FieldWriter out{first, {}};
    out.Bytes(a.path);
    out.Identity(a.file);
    out.Number(a.cutAt);
    out.Number(a.length);
    out.Bytes(a.removed);
    if (!first) out.TakeSample(a.before);
    return out.out;
}

bool Decode(FieldReader& in, AppendRecord& a) {
    a.path = in.Bytes();
    a.file = in.Identity();
    a.cutAt = in.Number();
    a.length = in.Number();
    a.removed = in.Bytes();
    if (!in.first) a.before = in.TakeSample();
    return in.ok;
}

std::string Encode(const CreateRecord& n, bool first) {
    FieldWriter out{first, {}};
    out.Bytes(n.path);
    if (!first) out.Identity(n.file);
    return out.out;
}

bool Decode(FieldReader& in, CreateRecord& n) {
    n.path = in.Bytes();
    if (!in.first) n.file = in.Identity();
    return in.ok;
}

std::string Encode(const CommitRecord& c, bool first) {
    FieldWriter out{first, {}};
    out.Bytes(c.logPath);
    out.Identity(c.log);
    out.Bytes(c.tempPath);
    if (!first) out.Identity(c.temp);
    out.Number(c.newLength);
    out.Number(c.passed);
    out.Cut(c.cut);
    // The decoder knows these optional fields only by bytes being left over. So stays is written,
    // even as 0, whenever a text follows; otherwise the text's count would be read as stays.
    if (!first && (c.stays > 0 || c.carriesText)) out.Number(c.stays);
    if (!first && c.carriesText) {
        out.Bytes(c.text);
        out.Identity(c.held);
    }
    return out.out;
}

bool Decode(FieldReader& in, CommitRecord& c) {
    c.logPath = in.Bytes();
    c.log = in.Identity();
    c.tempPath = in.Bytes();
    if (!in.first) c.temp = in.Identity();
    c.newLength = in.Number();
    c.passed = in.Number();
    // Needs newLength and passed read already, since they become the note's at and upto.
    c.cut = in.Cut(c.newLength, c.passed);
    if (in.ok && !in.first && !in.rest.empty()) c.stays = in.Number();
    // Even an empty text leaves bytes here, its count and the identity, so carriesText survives
    // the round trip. If the text or identity is cut short, ok turns false and AddRecord drops the
    // whole commit.
    if (in.ok && !in.first && !in.rest.empty()) {
        c.carriesText = true;
        c.text = in.Bytes();
        c.held = in.Identity();
    }
    return in.ok;
}

std::string Encode(const TailRecord& f, bool first) {
    FieldWriter out{first, {}};
    out.Bytes(f.bytes);
    out.Number(f.end);
    out.Number(f.size);
    out.Cut(f.cut);
    return out.out;
}

bool Decode(FieldReader& in, TailRecord& f) {
    f.bytes = in.Bytes();
    f.end = in.Number();
    f.size = in.Number();
    f.cut = in.Cut(f.end, f.size);
    return in.ok;
}

std::string Encode(const ReplaceRecord& r, bool first) {
    FieldWriter out{first, {}};
    out.Bytes(r.path);
    out.Identity(r.file);
    out.Bytes(r.text);
    return out.out;
}

bool Decode(FieldReader& in, ReplaceRecord& r) {
    r.path = in.Bytes();
    r.file = in.Identity();
    r.text = in.Bytes();
    return in.ok;
}

// --- The file ----------------------------------------------------------------------------

std::string Framed(RecordType type, std::string_view payload, std::uint64_t at) {
    // The journal's name and its first record go in one write, so that no state of the
    // disk holds one without the other.
    FieldWriter record;
    // Only offset 0 gets the magic. A record added further on has the same frame in both formats,
    // so it fits behind either magic.
    if (at == 0) record.out = kJournalMagic;
    const std::size_t from = record.out.size();
    record.out.push_back(type);
    record.Number(payload.size());
    record.out += payload;
    // The hash starts at the type, behind any magic, because NextRecord sees a record without it.
    // For a first record with a 9-byte payload, from is 4 and the result 4 + 9 + 9 + 8 = 30 bytes.
    record.Number(Hash(std::string_view(record.out).substr(from)));
    return std::move(record.out);
}

Records ParseRecords(std::string_view bytes) {
    Records records;
    // An empty one was made by a run stopped before it wrote anything into it; one that
    // begins with a hole lost its first write to a power cut, before anything in it was
    // made durable, so nothing it holds was acted upon.
    records.first = bytes.starts_with(kFirstJournalMagic);
    const bool second = bytes.starts_with(kJournalMagic);
    // The test for empty must come before bytes[0] is read.
    records.ours = bytes.empty() || second || records.first || bytes[0] == '\0';
    // An empty journal or one with a hole in front leaves here with no records and end at 0.
    if (!second && !records.first) return records;
    // Both magics are 4 bytes long, so one size serves for either.
    std::string_view rest = bytes.substr(kJournalMagic.size());
    char type = 0;
    std::string_view payload;
    for (;;) {
        // Set before each record is tried, so that whichever break ends the loop, end lies right
        // behind the last record accepted. An unknown type is therefore outside it, just as a torn
        // record is.
        records.end = bytes.size() - rest.size();
        if (!NextRecord(rest, type, payload)) break;
        if (!AddRecord(type, FieldReader{payload, records.first}, records)) break;
        rest.remove_prefix(kFrameHead + payload.size() + kNumber);
    }
    return records;
}
