// The journal's format (internal to the layer): the bytes of a journal, shared by the run
// that writes one (journal.cpp) and the recovery that reads it (recovery.cpp).
//
// The file: "CLJ2" (4 bytes), written in one write with the first record, then records:
//
//   type     1 byte    a letter of the table below
//   length   8 bytes   of the payload
//   payload  length    the record's fields, in the order below
//   hash     8 bytes   FNV-1a (64 bits) of type, length and payload
//
// Fields: a number is 8 bytes, little-endian; bytes are a number (their count) and the
// bytes; an identity is 3 numbers (FileIdentity: inode, generation + 1, birth time); a
// sample is 2 numbers (the count of some bytes and their hash); a cut is bytes (kept)
// and a sample (behind), as CutNote says.
//
//   T  temporary  bytes path
//      by NoteTemporary (OpenTemporary) before the temporary file is made or emptied;
//      durable with the next record that must be. Recovery without C: the file removed.
//   A  append     bytes path, identity, number cutAt, number length (the file's),
//                 bytes removed (from cutAt to its end), sample before (of up to 128
//                 bytes in front of cutAt)
//      by NoteAppend (PlaceForAppend, OpenRewrite); durable before the file's first
//      change. Recovery without C: the file cut back to cutAt, removed written back.
//   N  create     bytes path, identity (all 0: the file is made under its name)
//      by NoteCreate (OpenRewrite, LinkUnnamed); durable before the name is made.
//      Recovery without C: the file removed.
//   C  commit     bytes logPath, identity log, bytes tempPath, identity temp,
//                 number newLength, number passed, cut (at newLength, up to passed),
//                 then, not in the first format and only when needed: number stays,
//                 and behind it bytes text, identity held
//      by CommitLogReplacement (ReplaceLog), once the files written in the pass and the
//      temporary file's text and name are durable (its text and name are not needed when
//      the record carries the text); durable, with every record before it, before the log
//      changes. The new text is the log's first `stays` bytes as they stand, then `text`
//      when the record carries it (up to kMostTextInCommit bytes), or else the temporary
//      file's text. With `text`, temp is all 0 and `held` is the temporary file's
//      identity. Recovery: the new text written over the log from `stays` on, the tail
//      settled (as F), the log synced, the temporary file removed. (A run that knows
//      neither field refuses such a journal: the temporary file is shorter than
//      newLength, or not the file that temp names.)
//   F  tail       bytes tail, number end, number size, cut (at end, up to size)
//      by MoveTail, behind a durable C (the commit's own finish or a recovery's);
//      durable before the tail is written behind the new text. The last one counts.
//      Recovery: the tail written at newLength again, the log cut at end while the old
//      bytes stand.
//   R  replace    bytes path, identity, bytes text
//      by CommitWholeText (the close of a small file, wholetext.cpp) as the only
//      record; durable before the file changes. Recovery: the text written over the
//      file, which is cut behind it and synced.
//
// A recovery changes a file only while its name finds the identity recorded, as the
// change can have left it (recovery.h).
// A record that fails its hash (torn by a stop) ends the journal, and so does an unknown
// type; a record too short for its fields is passed over.
//
// "CLJ1", the first format, is still read, and a recovery adds its F records in it: an
// identity is 2 numbers (device, inode), N has no identity, C no identity of the
// temporary file, A no sample before, and a cut no kept bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Which file a descriptor or a name finds: its inode number, with the inode's generation
// and its birth time where the file system keeps them, so that a new file that got the
// inode number of a removed one back is another file. The device number is no part of
// it: it follows the order in which the disks came up at boot, and a journal names only
// files beside it. A journal of the first format named the device and the inode, and
// its files are compared by those (byDevice).
struct FileIdentity {
    std::uint64_t inode = 0;
    std::uint64_t generation = 0;  // plus one; 0 where the file system keeps none
    std::uint64_t born = 0;        // nanoseconds since 1970; 0 where none is kept
    std::uint64_t device = 0;
    bool byDevice = false;
};

FileIdentity IdentityOf(int fd);
// True when found (an IdentityOf now) is the file that recorded names.
bool SameFile(const FileIdentity& recorded, const FileIdentity& found);

// A journal is named after the file it protects, with this extension (JournalNameFor).
constexpr std::string_view kJournalExtension = ".jnl";
constexpr std::string_view kJournalMagic = "CLJ2";
constexpr std::string_view kFirstJournalMagic = "CLJ1";
// The most bytes a sample behind a cut covers, and a sample in front of an append.
constexpr std::size_t kSample = 4096;
constexpr std::size_t kBeforeSample = 128;
// The most new text a commit record carries: a small text is made durable with the
// commit, and the temporary file needs no sync of its own.
constexpr std::size_t kMostTextInCommit = 64 * 1024;

enum RecordType : char {
    kTemporaryRecord = 'T',
    kAppendRecord = 'A',
    kCreateRecord = 'N',
    kCommitRecord = 'C',
    kTailRecord = 'F',
    kReplaceRecord = 'R',
};

std::uint64_t Hash(std::string_view bytes, std::uint64_t h = 14695981039346656037ULL);

struct Sample {
    std::uint64_t length = 0;
    std::uint64_t hash = 0;
};

Sample SampleOf(std::string_view bytes);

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
// (The first format kept no bytes, only the sample from `at` on.) `at` and `upto` are
// fields of the record that holds the note.
struct CutNote {
    std::uint64_t at = 0;
    std::uint64_t upto = 0;
    std::string kept;  // the old bytes from at to the end of its block
    Sample behind;     // of the old bytes behind kept, up to kSample of them
};

// The fields of a payload, written in order; first: in the first format.
struct FieldWriter {
    bool first = false;
    std::string out;

    void Number(std::uint64_t v);
    void Bytes(std::string_view bytes);
    void Identity(const FileIdentity& id);
    void TakeSample(const Sample& s);
    void Cut(const CutNote& n);
};

// The fields of a payload, read in order; ok turns false at the first that is missing.
struct FieldReader {
    std::string_view rest;
    bool first = false;
    bool ok = true;

    std::uint64_t Number();
    std::string Bytes();
    FileIdentity Identity();
    Sample TakeSample();
    CutNote Cut(std::uint64_t at, std::uint64_t upto);
};

// One struct per record, each with its encoding and its decoding (false: a field is
// missing) side by side in journal_format.cpp.

struct TemporaryRecord {
    std::string path;
};
std::string Encode(const TemporaryRecord& t, bool first = false);
bool Decode(FieldReader& in, TemporaryRecord& t);

struct AppendRecord {
    std::string path;
    FileIdentity file;
    std::uint64_t cutAt = 0;
    std::uint64_t length = 0;
    std::string removed;
    Sample before;  // the bytes in front of cutAt (second format)
};
std::string Encode(const AppendRecord& a, bool first = false);
bool Decode(FieldReader& in, AppendRecord& a);

struct CreateRecord {
    std::string path;
    FileIdentity file;  // none when it was made under its name
};
std::string Encode(const CreateRecord& n, bool first = false);
bool Decode(FieldReader& in, CreateRecord& n);

struct CommitRecord {
    std::string logPath;
    FileIdentity log;
    std::string tempPath;
    FileIdentity temp;  // none in the first format
    std::uint64_t newLength = 0;
    std::uint64_t passed = 0;
    CutNote cut;               // at newLength, up to passed
    std::uint64_t stays = 0;   // the log's first bytes that are the new text's already
    bool carriesText = false;  // the record holds the new text behind them:
    std::string text;          // this one
    FileIdentity held;         // with it: the temporary file
};
std::string Encode(const CommitRecord& c, bool first = false);
bool Decode(FieldReader& in, CommitRecord& c);

struct TailRecord {
    std::string bytes;
    std::uint64_t end = 0;   // newLength plus the tail: the final length
    std::uint64_t size = 0;  // the log's length when the tail was taken
    CutNote cut;             // at end, up to size
};
std::string Encode(const TailRecord& f, bool first = false);
bool Decode(FieldReader& in, TailRecord& f);

struct ReplaceRecord {
    std::string path;
    FileIdentity file;
    std::string text;
};
std::string Encode(const ReplaceRecord& r, bool first = false);
bool Decode(FieldReader& in, ReplaceRecord& r);

// A record as it goes into the journal at offset at: framed, behind the file's name
// when it is the first.
std::string Framed(RecordType type, std::string_view payload, std::uint64_t at);

// What a change noted before its first change to a file, in the order noted.
using Undo = std::variant<AppendRecord, CreateRecord>;

// The records of a journal.
struct Records {
    bool ours = false;        // the file is a journal at all
    bool unreadable = false;  // reading it failed: what it holds is not known
    bool first = false;       // of the first format
    std::uint64_t end = 0;    // where the whole records end: the rest is torn
    std::string tempPath;
    std::vector<Undo> undo;
    std::optional<CommitRecord> commit;
    std::optional<TailRecord> tail;  // the last
    std::optional<ReplaceRecord> replace;

    bool Empty() const { return tempPath.empty() && undo.empty() && !commit && !tail && !replace; }
};

// The records of a journal's bytes, up to the first that is torn or not ours.
Records ParseRecords(std::string_view bytes);
