// The journal's records as journal_format.h lays them out, against the forge's own
// reading of the bytes: every field in the order of the table, in either format, read
// back by the recovery's decoding; and where the reading of a journal stops.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "durable/journal_format.h"
#include "journal_forge.h"

namespace {

using journal_forge::PutBytes;
using journal_forge::PutNumber;

// The numbers differ from each other so that swapped fields show: inode 11 gets generation 111 and
// birth time 11000000077. The device is the same for all, which leaves the inode to tell files
// apart in the first format.
FileIdentity Identity(std::uint64_t inode) {
    FileIdentity id;
    id.inode = inode;
    id.generation = inode + 100;
    id.born = inode * 1'000'000'007ULL;
    id.device = 2049;
    return id;
}

// The first format takes 16 bytes here and the second 24, so a mix-up also shifts every field
// behind the identity.
void PutIdentity(std::string& out, const FileIdentity& id, bool first) {
    if (first) {
        PutNumber(out, id.device);
        PutNumber(out, id.inode);
        return;
    }
    PutNumber(out, id.inode);
    PutNumber(out, id.generation);
    PutNumber(out, id.born);
}

// The ends of the cut are not written: the decoding has to take them from the record's other
// fields, which the first test checks separately.
void PutCut(std::string& out, const CutNote& n, bool first) {
    if (!first) PutBytes(out, n.kept);
    PutNumber(out, n.behind.length);
    PutNumber(out, n.behind.hash);
}

const TemporaryRecord kTemporary{"DataTel.tmp"};
const AppendRecord kAppend{"Dt042024.tel", Identity(11), 300, 301, "\x1a", {128, 0xA11CE}};
const CreateRecord kCreate{"Dt052024.tel", Identity(12)};
// Field by field: g++ -O3 takes the nested strings of one long initializer for unset.
CommitRecord CommitWithEveryField() {
    CommitRecord c;
    c.logPath = "Data.tel";
    c.log = Identity(13);
    c.tempPath = "DataTel.tmp";
    c.temp = Identity(14);
    c.newLength = 200;
    c.passed = 5000;
    c.cut = {200, 5000, "old bytes", {4096, 0xC0FFEE}};
    c.stays = 120;
    c.carriesText = true;
    c.text = "the new text";
    c.held = Identity(16);
    return c;
}
const CommitRecord kCommit = CommitWithEveryField();
const TailRecord kTail{"a logger's tail", 215, 5100, {215, 5100, "kept", {7, 0x7A11}}};
const ReplaceRecord kReplace{"Scan.cfg", Identity(15), "Scan=1\r\n"};

// Each record's payload as the table of journal_format.h gives its fields.
std::string TablePayload(char type, bool first) {
    std::string out;
    switch (type) {
        case 'T':
            PutBytes(out, kTemporary.path);
            break;
        case 'A':
            PutBytes(out, kAppend.path);
            PutIdentity(out, kAppend.file, first);
            PutNumber(out, kAppend.cutAt);
            PutNumber(out, kAppend.length);
            PutBytes(out, kAppend.removed);
            if (!first) PutNumber(out, kAppend.before.length);
            if (!first) PutNumber(out, kAppend.before.hash);
            break;
        case 'N':
            PutBytes(out, kCreate.path);
            if (!first) PutIdentity(out, kCreate.file, first);
            break;
        case 'C':
            PutBytes(out, kCommit.logPath);
            PutIdentity(out, kCommit.log, first);
            PutBytes(out, kCommit.tempPath);
            if (!first) PutIdentity(out, kCommit.temp, first);
            PutNumber(out, kCommit.newLength);
            PutNumber(out, kCommit.passed);
            PutCut(out, kCommit.cut, first);
            if (!first) PutNumber(out, kCommit.stays);
            if (!first) PutBytes(out, kCommit.text);
            if (!first) PutIdentity(out, kCommit.held, first);
            break;
        case 'F':
            PutBytes(out, kTail.bytes);
            PutNumber(out, kTail.end);
            PutNumber(out, kTail.size);
            PutCut(out, kTail.cut, first);
            break;
        case 'R':
            PutBytes(out, kReplace.path);
            PutIdentity(out, kReplace.file, first);
            PutBytes(out, kReplace.text);
            break;
        default:
            ADD_FAILURE() << "no record " << type;
    }
    return out;
}

// A journal of the first format that holds one record.
std::string InTheFirstFormat(char type, const std::string& payload) {
    journal_forge::Journal j;
    j.first = true;
    j.records.push_back({type, payload});
    return journal_forge::Encode(j);
}

// The type of each constant picks the Encode overload, so a new record type needs a constant and a
// case here, in TablePayload and in ReadBack.
std::string Encoded(char type, bool first) {
    switch (type) {
        case 'T':
            return Encode(kTemporary, first);
        case 'A':
            return Encode(kAppend, first);
        case 'N':
            return Encode(kCreate, first);
        case 'C':
            return Encode(kCommit, first);
        case 'F':
            return Encode(kTail, first);
        case 'R':
            return Encode(kReplace, first);
        default:
            return {};
    }
}

// The record that reading the journal found, encoded again: the decoding read every field.
std::string ReadBack(char type, const Records& r, bool first) {
    // A record that was not found where its type belongs gives an empty string, which cannot equal
    // the expected payload. The size check also keeps undo[0] from being read when the list is
    // empty.
    switch (type) {
        case 'T':
            return Encode(TemporaryRecord{r.tempPath}, first);
        case 'A':
            return r.undo.size() == 1 ? Encode(std::get<AppendRecord>(r.undo[0]), first) : "";
        case 'N':
            return r.undo.size() == 1 ? Encode(std::get<CreateRecord>(r.undo[0]), first) : "";
        case 'C':
            return r.commit ? Encode(*r.commit, first) : "";
        case 'F':
            return r.tail ? Encode(*r.tail, first) : "";
        case 'R':
            return r.replace ? Encode(*r.replace, first) : "";
        default:
            return {};
    }
}

TEST(JournalFormat, EveryRecordHasTheFieldsOfTheTableInEitherFormat) {
    for (const bool first : {false, true}) {
        for (const char type : std::string("TANCFR")) {
            SCOPED_TRACE(std::string(1, type) + (first ? " of the first format" : ""));
            const std::string payload = TablePayload(type, first);
            EXPECT_EQ(Encoded(type, first), payload);
            // Framed as the first record: behind the name of the format, as the forge reads it.
            const std::string journal = first ? InTheFirstFormat(type, payload)
                                              : Framed(static_cast<RecordType>(type), payload, 0);
            const journal_forge::Journal forged = journal_forge::Parse(journal);
            ASSERT_EQ(forged.records.size(), 1U);
            EXPECT_EQ(forged.first, first);
            EXPECT_EQ(forged.records[0].type, type);
            EXPECT_EQ(forged.records[0].payload, payload);
            EXPECT_EQ(forged.whole, journal.size());
            const Records read = ParseRecords(journal);
            EXPECT_TRUE(read.ours);
            EXPECT_EQ(read.first, first);
            EXPECT_EQ(read.end, journal.size());
            EXPECT_EQ(ReadBack(type, read, first), payload);
        }
    }
    // What the payload does not hold: where the noted cuts are, and how files are compared.
    const Records commit = ParseRecords(Framed(kCommitRecord, Encode(kCommit), 0));
    ASSERT_TRUE(commit.commit);
    EXPECT_EQ(commit.commit->cut.at, kCommit.newLength);
    EXPECT_EQ(commit.commit->cut.upto, kCommit.passed);
    EXPECT_FALSE(commit.commit->log.byDevice);
    // A commit whose new text is all in the temporary file ends at its cut, as every commit
    // of the runs before did.
    CommitRecord whole = kCommit;
    whole.stays = 0;
    whole.carriesText = false;
    whole.text.clear();
    const std::string earlier = Encode(whole);
    ASSERT_EQ(earlier, Encode(kCommit).substr(0, earlier.size()));
    const Records wholeCommit = ParseRecords(Framed(kCommitRecord, earlier, 0));
    ASSERT_TRUE(wholeCommit.commit);
    EXPECT_EQ(wholeCommit.commit->stays, 0U);
    EXPECT_FALSE(wholeCommit.commit->carriesText);
    // A text in the record is there even when nothing stays, and may be empty.
    CommitRecord carried = whole;
    carried.carriesText = true;
    const Records carriedCommit = ParseRecords(Framed(kCommitRecord, Encode(carried), 0));
    ASSERT_TRUE(carriedCommit.commit);
    EXPECT_TRUE(carriedCommit.commit->carriesText);
    EXPECT_EQ(carriedCommit.commit->text, "");
    const Records tail = ParseRecords(Framed(kTailRecord, Encode(kTail), 0));
    ASSERT_TRUE(tail.tail);
    EXPECT_EQ(tail.tail->cut.at, kTail.end);
    EXPECT_EQ(tail.tail->cut.upto, kTail.size);
    const Records old = ParseRecords(InTheFirstFormat('R', TablePayload('R', true)));
    ASSERT_TRUE(old.replace);
    EXPECT_TRUE(old.replace->file.byDevice);
    EXPECT_TRUE(SameFile(old.replace->file, Identity(15)));
    EXPECT_FALSE(SameFile(old.replace->file, Identity(16)));
}

TEST(JournalFormat, ReadingEndsAtATornRecordOrAnUnknownTypeAndPassesOverAShortOne) {
    const std::string t = journal_forge::Framed({'T', TablePayload('T', false)});
    const std::string n = journal_forge::Framed({'N', TablePayload('N', false)});
    const std::string f1 = journal_forge::Framed({'F', TablePayload('F', false)});
    // Built by hand because TablePayload knows just the values of kTail. The end and size differ
    // from those of kTail, so the check further down can tell which record was kept.
    std::string f2payload;
    PutBytes(f2payload, "more");
    PutNumber(f2payload, 219);
    PutNumber(f2payload, 5104);
    PutCut(f2payload, kTail.cut, false);
    const std::string f2 = journal_forge::Framed({'F', f2payload});
    std::string flipped = n;
    // Type and length take bytes 0 to 8, so byte 12 lies in the payload. The frame keeps its
    // length and the hash alone gives the change away.
    flipped[12] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t end;   // where the whole records end
        bool temporary;    // the T record was read
        std::size_t undo;  // undo records read
    };
    // The expected ends count the 4 bytes of the name and each record accepted. Here t takes 36
    // bytes and n 61, so the whole journal ends at 101 and one torn in n at 40. An unknown type
    // stops the reading although its frame is good, so the n behind it is not counted. The short A
    // record has a valid hash: its 22 bytes count towards the end, 123, but it adds no undo
    // record, and the one expected is that of n.
    const Case cases[] = {
        {"whole", "CLJ2" + t + n, 4 + t.size() + n.size(), true, 1},
        {"torn in its payload", "CLJ2" + t + n.substr(0, 20), 4 + t.size(), true, 0},
        {"torn in its hash", "CLJ2" + t + n.substr(0, n.size() - 1), 4 + t.size(), true, 0},
        {"a byte changed", "CLJ2" + t + flipped + n, 4 + t.size(), true, 0},
        {"an unknown type", "CLJ2" + t + journal_forge::Framed({'X', ""}) + n, 4 + t.size(), true,
         0},
        {"a record too short for its fields",
         "CLJ2" + journal_forge::Framed({'A', "short"}) + t + n,
         4 + 9 + 5 + 8 + t.size() + n.size(), true, 1},
        {"the name of the format only", "CLJ2", 4, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Records r = ParseRecords(c.bytes);
        EXPECT_TRUE(r.ours);
        EXPECT_EQ(r.end, c.end);
        // An empty path stands for a T record that was not read, which works because the path in
        // kTemporary is not empty.
        EXPECT_EQ(r.tempPath.empty(), !c.temporary);
        EXPECT_EQ(r.undo.size(), c.undo);
    }
    // Of two tail records the last counts.
    const Records tails = ParseRecords("CLJ2" + f1 + f2);
    // The optional has to hold a record before the next lines look into it.
    ASSERT_TRUE(tails.tail);
    EXPECT_EQ(tails.tail->bytes, "more");
    EXPECT_EQ(tails.tail->end, 219U);
    // An empty journal, and one whose first write a power cut lost, are ours and hold
    // nothing; a file of another program is none.
    for (const std::string& nothing : {std::string(), std::string(40, '\0')}) {
        const Records r = ParseRecords(nothing);
        EXPECT_TRUE(r.ours);
        EXPECT_TRUE(r.Empty());
    }
    // A good record follows in both cases, so it is the name in front that decides. The second
    // name differs from a known one in its last byte alone.
    EXPECT_FALSE(ParseRecords("MZ" + t).ours);
    EXPECT_FALSE(ParseRecords("CLJ3" + t).ours);
}

}  // namespace
