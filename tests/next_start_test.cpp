// Between a kill and the next start the world goes on: a log is rotated, an archive is
// replaced or deleted and its inode number handed to a new file, a program holds a file
// locked, a run is still working, another user's journal lies there, a power cut tore
// the journal's last record, a logger keeps appending. Each case kills a tool at a chosen
// call (or puts down what an earlier build left), changes the directory as the world
// would, and starts a tool. The next start finishes the change, takes it back, or leaves
// everything as it is with a line that names the journal; it never changes a byte of a
// file that the journal did not record.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "journal_forge.h"
#include "tool_run.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

const std::string kOld = NumberedCall("10/03/24", "00:05:00", "8(495)111-22-33", 1);
const std::string kShort = NumberedCall("19/05/24", "00:00:05", "8(495)111-22-33", 2);
const std::string kLocal = NumberedCall("19/05/24", "00:05:00", "222-33-44", 3);
const std::string kKept = NumberedCall("19/05/24", "00:05:00", "8(495)111-22-33", 4);
const std::string kOlder = NumberedCall("10/02/24", "00:05:00", "8(495)111-22-33", 5);
const std::string kArchive = "old record\r\n\x1a";

std::string LoggerCalls(int count) {
    std::string calls;
    for (int n = 0; n < count; ++n) {
        calls += NumberedCall("20/05/24", "00:05:00", "8(495)123-45-67", 100 + n) + "\r\n";
    }
    return calls;
}

RunResult Start(const std::string& tool, const Scratch& scratch,
                const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.date = kToday;
    options.env = env;
    if (!env.empty()) options.preload = ProgramPath("libsyscall_faults.so");
    return RunTool(tool, scratch, options);
}

// Where a run is killed: before the first call of that kind on that file (after the end of
// the pass into the temporary file `after`, when given), its first tear bytes written; or
// at the end of the pass into the temporary file `on` (atPassEnd).
struct Stop {
    std::string call = {};
    std::string on = {};
    std::string after = {};
    int tear = 0;
    bool atPassEnd = false;
};

// Kills the tool at the stop in a directory of the files.
void Kill(const Scratch& scratch, const Files& files, const std::string& tool, const Stop& stop) {
    Scratch traced;
    WriteFiles(traced, files);
    Scratch traces;
    ASSERT_EQ(Start(tool, traced, {"FAULT_TRACE=" + traces.Path("trace")}).exitCode, 0);
    const Trace trace = ReadTrace(traces.Path("trace"));
    const long from = stop.after.empty() ? 0 : PassEnd(trace, stop.after);
    const long at =
        stop.atPassEnd ? PassEnd(trace, stop.on) : FirstCall(trace, stop.call, stop.on, from);
    ASSERT_GT(at, 0) << "no " << stop.call << " of " << stop.on;
    WriteFiles(scratch, files);
    std::vector<std::string> env = {"FAULT_KILL_AT=" + std::to_string(at)};
    if (stop.tear > 0) env.push_back("FAULT_TEAR=" + std::to_string(stop.tear));
    ASSERT_EQ(Start(tool, scratch, env).exitCode, 128 + SIGKILL);
}

// A new file of that text under the name, on the inode number of the file that had it:
// files are made beside it until the file system hands that number out again. True when
// it did; false when another program took the number first.
bool ReplaceOnItsInode(const Scratch& scratch, const std::string& name, const std::string& text) {
    struct stat before {};
    stat(scratch.Path(name).c_str(), &before);
    fs::remove(scratch.dir / name);
    const fs::path fillers = scratch.dir / "fillers";
    fs::create_directory(fillers);
    bool reused = false;
    bool passed = false;  // a filler got a higher number: another program took that one
    for (int n = 0; n < 5000 && !reused && !passed; ++n) {
        const fs::path made = scratch.dir / ("filler" + std::to_string(n));
        scratch.Write(made.filename().string(), text);
        struct stat st {};
        stat(made.c_str(), &st);
        reused = st.st_ino == before.st_ino;
        passed = st.st_ino > before.st_ino;
        fs::rename(made, reused ? scratch.dir / name : fillers / made.filename());
    }
    if (!reused) scratch.Write(name, text);
    fs::remove_all(fillers);
    return reused;
}

// A program that holds a file's lock, as long as it lives.
struct Holder {
    int fd = -1;
    explicit Holder(const std::string& path) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(flock(fd, LOCK_EX), 0) << path;
    }
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    void Release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// The record a stopped run was writing when the power failed: its type and length reached
// the disk, its payload and hash did not.
void ZeroTheLastRecordsPayload(const Scratch& scratch, const std::string& journal) {
    std::string bytes = scratch.Read(journal);
    const journal_forge::Journal j = journal_forge::Parse(bytes);
    ASSERT_FALSE(j.records.empty());
    const std::size_t last = j.whole - journal_forge::Framed(j.records.back()).size();
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(last + 9), bytes.end(), '\0');
    scratch.Write(journal, bytes);
}

// What the previous build left after a kill (its journals name the device and inode of a
// file, which are put in for the files here).
const std::string kFirstFormatCommit(
    "\x43\x4c\x4a\x31\x54\x13\x00\x00\x00\x00\x00\x00\x00\x0b\x00\x00\x00\x00\x00\x00"
    "\x00\x44\x61\x74\x61\x54\x6d\x70\x2e\x74\x6d\x70\x27\xd0\x65\x64\x75\xe2\xee\xb8"
    "\x43\x53\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x44\x61\x74"
    "\x61\x2e\x74\x65\x6c\x00\xfe\x00\x00\x00\x00\x00\x00\xd3\x20\xa8\x00\x00\x00\x00"
    "\x00\x0b\x00\x00\x00\x00\x00\x00\x00\x44\x61\x74\x61\x54\x6d\x70\x2e\x74\x6d\x70"
    "\xa5\x00\x00\x00\x00\x00\x00\x00\xde\x00\x00\x00\x00\x00\x00\x00\x39\x00\x00\x00"
    "\x00\x00\x00\x00\xa7\x8f\x1a\x14\x2b\xf7\x0b\xb6\x1b\x24\xfc\x1a\xf2\x41\x7d\x1e",
    140);
const std::string kFirstFormatAppend(
    "\x43\x4c\x4a\x31\x54\x13\x00\x00\x00\x00\x00\x00\x00\x0b\x00\x00\x00\x00\x00\x00"
    "\x00\x44\x61\x74\x61\x54\x65\x6c\x2e\x74\x6d\x70\xab\x36\x75\xb2\xff\xf4\xbc\x72"
    "\x41\x3d\x00\x00\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x44\x74\x30"
    "\x33\x32\x30\x32\x34\x2e\x74\x65\x6c\x00\xfe\x00\x00\x00\x00\x00\x00\xf3\x20\xa8"
    "\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x0d\x00\x00\x00\x00\x00\x00"
    "\x00\x01\x00\x00\x00\x00\x00\x00\x00\x1a\xd4\xf4\x3a\xbf\x8f\xfc\x56\x0f\x4e\x14"
    "\x00\x00\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x44\x74\x30\x32\x32"
    "\x30\x32\x34\x2e\x74\x65\x6c\xfc\xb7\xd7\x05\xde\x8e\x24\xa0",
    155);

// The journal with the device and inode of the file of that name in the directory in
// place of those of the record of that type.
void PutInTheFile(const Scratch& scratch, const std::string& journal, const std::string& bytes,
                  char type, const std::string& name) {
    journal_forge::Journal j = journal_forge::Parse(bytes);
    ASSERT_TRUE(j.first);
    ASSERT_EQ(journal_forge::Encode(j), bytes) << "the records do not read back as they are";
    struct stat st {};
    ASSERT_EQ(stat(scratch.Path(name).c_str(), &st), 0);
    for (journal_forge::Record& r : j.records) {
        if (r.type != type) continue;
        journal_forge::Fields in{r.payload};
        std::string out;
        journal_forge::PutBytes(out, in.Bytes());
        in.Number();
        in.Number();
        journal_forge::PutNumber(out, st.st_dev);
        journal_forge::PutNumber(out, st.st_ino);
        out.append(in.rest);
        r.payload = out;
    }
    scratch.Write(journal, journal_forge::Encode(j));
    ASSERT_EQ(chmod(scratch.Path(journal).c_str(), 0600), 0);
}

// --- The cases ----------------------------------------------------------------------------

enum class End { Finished, TakenBack, LeftAlone, PassedOver };

struct Case {
    const char* what = "";
    std::function<void(const Scratch&)> stopped = {};  // the directory a stopped run left
    // What changed before the next start; false when the world could not do it this time
    // (another program took the inode number it meant to hand on): the case starts again.
    std::function<bool(const Scratch&)> world = {};
    const char* next = "";  // the tool started then
    End end = End::Finished;
    std::string told = {};  // a line on standard error, or part of it
    // The files the next start must leave (beside those it is left alone with), and what
    // the start after it does.
    std::function<void(const Scratch&, const Files& before)> check = {};
    std::string held = {};  // a file another program holds locked while the next tool starts
    bool root = false;      // needs root
};

const Files kCallfixLog = {{"Data.tel", LogOf({kShort, kOld, kLocal, kKept})},
                           {"MovShort.cfg", "MinDuration=30\r\n"}};
const Files kCallarchLogs = {{"Data.tel", LogOf({kOld, kOlder, kKept})},
                             {"Dt032024.tel", kArchive}};
const Files kTwoLogs = {{"Data.tel", LogOf({kOld, kKept})},
                        {"DataQUOR.txt", LogOf({kOlder, kLocal, kKept})}};

// callfix killed half way through its copy over the log: the commit is durable.
void CallfixCommitted(const Scratch& s) {
    Kill(s, kCallfixLog, "callfix", {.call = "write", .on = "Data.tel", .tear = 60});
}

// callarch killed before its commit, an existing archive grown and a new one made.
void CallarchUncommitted(const Scratch& s) {
    Kill(s, kCallarchLogs, "callarch", {.on = "DataTel.tmp", .atPassEnd = true});
}

void ExpectFile(const Scratch& s, const std::string& name, const std::string& text) {
    EXPECT_EQ(s.Read(name), text) << name;
}

// What callarch's pass over Data.tel leaves, and what the pass taken back leaves.
void ExpectArchivesAsBefore(const Scratch& s) {
    ExpectFile(s, "Dt032024.tel", kArchive);
    EXPECT_FALSE(s.Exists("Dt022024.tel"));
    EXPECT_FALSE(s.Exists("DataTel.tmp"));
    EXPECT_FALSE(s.Exists("DataTel.jnl"));
}

std::vector<Case> Cases() {
    return {
        {.what = "the log rotated after the commit: renamed aside, a new one written",
         .stopped = CallfixCommitted,
         .world =
             [](const Scratch& s) {
                 fs::rename(s.dir / "Data.tel", s.dir / "Data.tel.1");
                 s.Write("Data.tel", LoggerCalls(10));  // longer than the old one
                 return true;
             },
         .next = "localdel",
         .end = End::LeftAlone,
         .told = "localdel: DataTmp.jnl: Data.tel уже не тот файл, что записан в журнале "
                 "прерванного прогона; ничего не изменено: верните прежний файл под это имя или "
                 "удалите журнал\n",
         .check =
             [](const Scratch& s, const Files&) {
                 // Put back, the file is finished and passed.
                 fs::rename(s.dir / "Data.tel", s.dir / "calls.new");
                 fs::rename(s.dir / "Data.tel.1", s.dir / "Data.tel");
                 ASSERT_EQ(Start("localdel", s).exitCode, 0);
                 ExpectFile(s, "Data.tel", LogOf({kOld, kKept}));
                 EXPECT_FALSE(s.Exists("DataTmp.jnl"));
             }},
        {.what = "the temporary file deleted after the commit, a new one on its inode number",
         .stopped = CallfixCommitted,
         .world =
             [](const Scratch& s) {
                 const std::string text = s.Read("DataTmp.tmp");
                 return ReplaceOnItsInode(s, "DataTmp.tmp", std::string(text.size(), 'x'));
             },
         .next = "callfix",
         .end = End::LeftAlone,
         .told = "DataTmp.jnl: DataTmp.tmp уже не тот файл"},
        {.what = "an archive renamed aside after a kill before the commit, another file in "
                 "its place",
         .stopped = CallarchUncommitted,
         .world =
             [](const Scratch& s) {
                 fs::rename(s.dir / "Dt032024.tel", s.dir / "Dt032024.old");
                 s.Write("Dt032024.tel", "another file\r\n");
                 return true;
             },
         .next = "localdel",
         .end = End::LeftAlone,
         .told = "DataTel.jnl: Dt032024.tel уже не тот файл",
         .check =
             [](const Scratch& s, const Files&) {
                 fs::rename(s.dir / "Dt032024.old", s.dir / "Dt032024.tel");
                 ASSERT_EQ(Start("localdel", s).exitCode, 0);
                 ExpectArchivesAsBefore(s);
                 ExpectFile(s, "Data.tel", LogOf({kOld, kOlder, kKept}));
             }},
        {.what = "an archive deleted, a new file of 285 bytes on its inode number",
         .stopped = CallarchUncommitted,
         .world =
             [](const Scratch& s) {
                 return ReplaceOnItsInode(s, "Dt032024.tel", std::string(283, 'n') + "\r\n");
             },
         .next = "callarch",
         .end = End::LeftAlone,
         .told = "DataTel.jnl: Dt032024.tel уже не тот файл"},
        {.what = "the archive a pass made deleted, another file made under its name",
         .stopped = CallarchUncommitted,
         .world = [](const Scratch& s) { return ReplaceOnItsInode(s, "Dt022024.tel", "mine\r\n"); },
         .next = "localdel",
         .end = End::LeftAlone,
         .told = "DataTel.jnl: Dt022024.tel уже не тот файл"},
        {.what = "a log held locked by another program longer than the recovery waits",
         .stopped =
             [](const Scratch& s) {
                 Kill(s, kTwoLogs, "callarch", {.call = "write", .on = "DataQUOR.txt", .tear = 30});
             },
         .world = [](const Scratch&) { return true; },
         .next = "localdel",
         .end = End::LeftAlone,
         .told = "localdel: DataTel.jnl: файл DataQUOR.txt занят другой программой; журнал "
                 "прерванного прогона оставлен до следующего запуска\n",
         .check =
             [](const Scratch& s, const Files&) {
                 // Let go of, the log is finished by the next start after all.
                 ASSERT_EQ(Start("localdel", s).exitCode, 0);
                 ExpectFile(s, "DataQUOR.txt", LogOf({kLocal, kKept}));
                 ExpectFile(s, "Data.tel", LogOf({kKept}));
                 EXPECT_FALSE(s.Exists("DataTel.jnl"));
             },
         .held = "DataQUOR.txt"},
        {.what = "a journal held locked by a run that still works",
         .stopped = CallarchUncommitted,
         .world = [](const Scratch&) { return true; },
         .next = "callfix",
         .end = End::PassedOver,
         .check =
             [](const Scratch& s, const Files& before) {
                 // The live run's files are its own; callfix does its work beside them.
                 for (const char* name :
                      {"Dt032024.tel", "Dt022024.tel", "DataTel.tmp", "DataTel.jnl"}) {
                     ExpectFile(s, name, Get(before, name));
                 }
                 ExpectFile(s, "MovShort.cfg", "MinDuration=0\r\n");
                 // When it has stopped, the next start takes its pass back.
                 ASSERT_EQ(Start("callfix", s).exitCode, 0);
                 ExpectArchivesAsBefore(s);
             },
         .held = "DataTel.jnl"},
        {.what = "a journal of another user",
         .stopped = CallarchUncommitted,
         .world =
             [](const Scratch& s) {
                 return chown(s.Path("DataTel.jnl").c_str(), kOtherUser, kOtherUser) == 0;
             },
         .next = "callfix",
         .end = End::PassedOver,
         .told = "callfix: DataTel.jnl: журнал другого пользователя; он пропущен: запустите "
                 "программу от имени его владельца или, проверив, удалите журнал\n",
         .check =
             [](const Scratch& s, const Files& before) {
                 for (const char* name :
                      {"Dt032024.tel", "Dt022024.tel", "DataTel.tmp", "DataTel.jnl"}) {
                     ExpectFile(s, name, Get(before, name));
                 }
             },
         .root = true},
        {.what = "a journal of another user that the tool needs for its own pass",
         .stopped = CallarchUncommitted,
         .world =
             [](const Scratch& s) {
                 return chown(s.Path("DataTel.jnl").c_str(), kOtherUser, kOtherUser) == 0;
             },
         .next = "localdel",
         .end = End::LeftAlone,
         .told = "localdel: DataTel.jnl: журнал другого пользователя; ничего не изменено: "
                 "запустите программу от имени его владельца или, проверив, удалите журнал\n",
         .root = true},
        {.what = "a symbolic link at the name of the journal a tool needs for its pass",
         .stopped =
             [](const Scratch& s) {
                 WriteFiles(s, kCallfixLog);
                 s.Write("elsewhere", "not a journal\r\n");
                 fs::create_symlink("elsewhere", s.dir / "DataTmp.jnl");
             },
         .world = [](const Scratch&) { return true; },
         .next = "callfix",
         .end = End::LeftAlone,
         .told = "callfix: DataTmp.jnl: это символическая ссылка; ничего не изменено: "},
        {.what = "a journal whose last record, the commit, has its length on disk and its "
                 "payload zero",
         .stopped =
             [](const Scratch& s) {
                 Kill(s, kCallfixLog, "callfix",
                      {.call = "fsync", .on = "DataTmp.jnl", .after = "DataTmp.tmp"});
                 ZeroTheLastRecordsPayload(s, "DataTmp.jnl");
             },
         .world = [](const Scratch&) { return true; },
         .next = "localdel",
         .end = End::TakenBack,
         .check =
             [](const Scratch& s, const Files&) {
                 ExpectFile(s, "Data.tel", LogOf({kShort, kOld, kKept}));
                 EXPECT_FALSE(s.Exists("DataTmp.tmp"));
                 EXPECT_FALSE(s.Exists("DataTmp.jnl"));
             }},
        {.what = "a logger appending more than the cut removed, after the cut",
         .stopped =
             [](const Scratch& s) {
                 Kill(s, kCallfixLog, "callfix", {.call = "unlink", .on = "DataTmp.tmp"});
             },
         .world =
             [](const Scratch& s) {
                 s.Write("Data.tel", s.Read("Data.tel") + LoggerCalls(10));
                 return true;
             },
         .next = "localdel",
         .end = End::Finished,
         .check =
             [](const Scratch& s, const Files&) {
                 ExpectFile(s, "Data.tel", LogOf({kOld, kKept}) + LoggerCalls(10));
             }},
        {.what = "a logger appending more than the cut removes, before the cut",
         .stopped =
             [](const Scratch& s) {
                 Kill(s, kCallfixLog, "callfix", {.call = "ftruncate", .on = "Data.tel"});
             },
         .world =
             [](const Scratch& s) {
                 s.Write("Data.tel", s.Read("Data.tel") + LoggerCalls(10));
                 return true;
             },
         .next = "localdel",
         .end = End::Finished,
         .check =
             [](const Scratch& s, const Files&) {
                 ExpectFile(s, "Data.tel", LogOf({kOld, kKept}) + LoggerCalls(10));
             }},
        {.what = "a committed journal of the first format, the log half copied",
         .stopped =
             [](const Scratch& s) {
                 const std::string before =
                     LogOf({NumberedCall("10/03/23", "00:05:00", "8(495)111-22-33", 1), kShort,
                            NumberedCall("19/05/22", "00:05:00", "222-33-44", 3), kKept});
                 const std::string after = LogOf({kOld, kLocal, kKept});
                 s.Write("Data.tel", after.substr(0, 60) + before.substr(60));
                 s.Write("DataTmp.tmp", after);
                 s.Write("MovShort.cfg", "MinDuration=30\r\n");
                 PutInTheFile(s, "DataTmp.jnl", kFirstFormatCommit, 'C', "Data.tel");
             },
         .world = [](const Scratch&) { return true; },
         .next = "localdel",
         .end = End::Finished,
         .check =
             [](const Scratch& s, const Files&) {
                 ExpectFile(s, "Data.tel", LogOf({kOld, kKept}));
                 EXPECT_EQ(s.Files(), (std::vector<std::string>{"Data.tel", "MovShort.cfg"}));
             }},
        {.what = "an uncommitted journal of the first format, an archive grown and one made",
         .stopped =
             [](const Scratch& s) {
                 s.Write("Data.tel", LogOf({kOld, kOlder, kKept}));
                 s.Write("Dt032024.tel", "old record\r\n" + LogOf({kOld}));
                 s.Write("Dt022024.tel", LogOf({kOlder}));
                 s.Write("DataTel.tmp", LogOf({kKept}));
                 PutInTheFile(s, "DataTel.jnl", kFirstFormatAppend, 'A', "Dt032024.tel");
             },
         .world = [](const Scratch&) { return true; },
         .next = "localdel",
         .end = End::TakenBack,
         .check =
             [](const Scratch& s, const Files&) {
                 ExpectArchivesAsBefore(s);
                 ExpectFile(s, "Data.tel", LogOf({kOld, kOlder, kKept}));
             }},
    };
}

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.what;
}

class NextStart : public testing::TestWithParam<Case> {};

TEST_P(NextStart, FinishesTakesBackOrLeavesAloneAndChangesNoFileItDidNotRecord) {
    const Case& c = GetParam();
    if (c.root && geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
    std::unique_ptr<Scratch> made;
    for (int attempt = 0; attempt < 10 && !made; ++attempt) {
        made = std::make_unique<Scratch>();
        c.stopped(*made);
        if (HasFatalFailure()) return;
        if (!c.world(*made)) made.reset();
    }
    ASSERT_TRUE(made) << "the world could not change the directory as the case needs";
    const Scratch& scratch = *made;
    const Files before = Snapshot(scratch);
    std::unique_ptr<Holder> holder;
    if (!c.held.empty()) holder = std::make_unique<Holder>(scratch.Path(c.held));
    const RunResult r = Start(c.next, scratch);
    holder.reset();
    if (c.end == End::LeftAlone) {
        EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
        EXPECT_TRUE(Snapshot(scratch) == before) << "a file changed: " << r.err;
    } else {
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    if (!c.told.empty()) {
        EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    if (c.check) c.check(scratch, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextStart, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                             std::string name;
                             bool upper = true;
                             for (const char ch : std::string(param.param.what)) {
                                 if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
                                     upper = true;
                                     continue;
                                 }
                                 name += upper ? static_cast<char>(std::toupper(ch)) : ch;
                                 upper = false;
                             }
                             return name;
                         });

// --- Recovery on demand ---------------------------------------------------------------------
//
// `tool --recover` finishes or takes back what a kill left, exactly as a start does, and does
// nothing else: no pass, no screen, no settings. What it did is one line on standard error.

RunResult Recover(const std::string& tool, const Scratch& scratch) {
    RunOptions options;
    options.date = kToday;
    options.args = {"--recover"};
    return RunTool(tool, scratch, options);
}

// The files an uninterrupted run of the tool leaves.
Files Finished(const Files& files, const std::string& tool) {
    Scratch scratch;
    WriteFiles(scratch, files);
    EXPECT_EQ(Start(tool, scratch).exitCode, 0);
    return Snapshot(scratch);
}

struct OnDemand {
    const char* what = "";
    Files files = {};
    const char* tool = "";
    Stop stop = {};
    // The files that the interrupted pass leaves as the finished run does; every other
    // file must be as it was. Empty: the pass is taken back.
    std::vector<std::string> finished = {};
    std::string told = {};
};

TEST(RecoverOnDemand, FinishesOrTakesBackAndDoesNothingElse) {
    const std::string done = "прерванный прогон завершён\n";
    const std::string undone = "прерванный прогон отменён: файлы такие, как были до него\n";
    const OnDemand cases[] = {
        {.what = "localdel between its copy and its cut",
         .files = kCallfixLog,
         .tool = "localdel",
         .stop = {.call = "ftruncate", .on = "Data.tel"},
         .finished = {"Data.tel"},
         .told = "localdel: DataTel.jnl: " + done},
        {.what = "callfix between its copy and its cut",
         .files = kCallfixLog,
         .tool = "callfix",
         .stop = {.call = "ftruncate", .on = "Data.tel"},
         .finished = {"Data.tel"},
         .told = "callfix: DataTmp.jnl: " + done},
        {.what = "callarch between its copy and its cut, the second log not yet passed",
         .files = {{"Data.tel", LogOf({kOld, kOlder, kKept})},
                   {"DataQUOR.txt", LogOf({kOlder, kKept})},
                   {"Dt032024.tel", kArchive}},
         .tool = "callarch",
         .stop = {.call = "ftruncate", .on = "Data.tel"},
         .finished = {"Data.tel", "Dt032024.tel", "Dt022024.tel"},
         .told = "callarch: DataTel.jnl: " + done},
        {.what = "callarch after its archives, before its commit",
         .files = kCallarchLogs,
         .tool = "callarch",
         .stop = {.on = "DataTel.tmp", .atPassEnd = true},
         .finished = {},
         .told = "callarch: DataTel.jnl: " + undone},
    };
    for (const OnDemand& c : cases) {
        SCOPED_TRACE(c.what);
        const Files finished = Finished(c.files, c.tool);
        Scratch scratch;
        Kill(scratch, c.files, c.tool, c.stop);
        if (HasFatalFailure()) return;
        ASSERT_NE(Snapshot(scratch), c.files) << "the kill left nothing to recover";
        const RunResult r = Recover(c.tool, scratch);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.told);
        Files expected = c.files;
        for (const std::string& name : c.finished) expected[name] = Get(finished, name);
        EXPECT_EQ(Snapshot(scratch), expected);
        // Done once: a second recovery finds nothing and says nothing.
        const RunResult again = Recover(c.tool, scratch);
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(Snapshot(scratch), expected);
    }
}

TEST(RecoverOnDemand, AJournalThatARunningProgramHoldsIsLeftToIt) {
    Scratch scratch;
    CallarchUncommitted(scratch);
    if (HasFatalFailure()) return;
    const Files before = Snapshot(scratch);
    Holder live(scratch.Path("DataTel.jnl"));
    const RunResult r = Recover("localdel", scratch);
    EXPECT_EQ(r.exitCode, 75);
    EXPECT_EQ(r.err, "localdel: DataTel.jnl: журнал занят работающей программой; он оставлен ей\n");
    EXPECT_EQ(Snapshot(scratch), before);
}

}  // namespace
