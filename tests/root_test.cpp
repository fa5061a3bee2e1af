// What a run as root may do in the directory of another user, where root's cron runs the
// tools beside a logger's files. That user may put anything under the names the tools
// use: a link to a file of root's, a link to a file that root could make, a FIFO, a
// second name of the log, a journal of his own that points at a file of root's. The run
// still does only what the owner could do himself: it changes no file outside the
// directory, ends within seconds, leaves only the owner's files, and without a plant it
// does exactly what the owner's own run does.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "root_support.h"
#include "tool_run.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNoSuchUser = 54321;

const std::string kWritableByOthers =
    "в каталог может писать не только root: сделайте владельцем каталога того, кто в него "
    "пишет (chown), или снимите право записи у группы и остальных (chmod go-w)";

// --- Planted names ----------------------------------------------------------------------

TEST(PlantedNames, ARootRunDoesNothingOutsideTheOwnersDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    const Outside outside;
    const Entries outsideBefore = EntriesOf(outside.place.dir);
    for (const ToolCase& t : ToolCases()) {
        for (const std::string& name : t.names) {
            for (const Plant plant : kPlants) {
                if (plant == Plant::SecondNameOfTheLog && name == t.held) continue;
                SCOPED_TRACE(std::string(t.tool) + ", " + name + ": " + NameOf(plant));
                Scratch home;
                MakeOwnersDirectory(home, t.files);
                const fs::path at = home.dir / name;
                fs::remove(at);
                ASSERT_TRUE(MakePlant(plant, at, name, t, outside));
                GiveToOwner(at);
                // A reader on the FIFO, so that a write into it would succeed and show.
                const int reader =
                    plant == Plant::Fifo ? open(at.c_str(), O_RDONLY | O_NONBLOCK) : -1;
                const TimedRun run = RunIn(t, home);
                ExpectOnlyWhatTheOwnerCouldDo(run, home, outside, outsideBefore);
                if (plant != Plant::Fifo) continue;
                char got[64];
                EXPECT_LE(read(reader, got, sizeof got), 0) << "written into the FIFO";
                close(reader);
                // Not a file the tool can use; a journal is the journal's own affair.
                if (IsJournal(name)) continue;
                EXPECT_EQ(run.result.exitCode, 5) << run.result.out;
                EXPECT_EQ(run.result.err, std::string(t.tool) + ": " + name +
                                              ": доступ запрещён (это не обычный файл)\n");
            }
        }
    }
}

// The number of the traced call that find picks in root's run; what names it.
long CallOfRootsRun(const ToolCase& t, const std::function<long(const Trace&)>& find,
                    const std::string& what) {
    Scratch home;
    MakeOwnersDirectory(home, t.files);
    Scratch traced;
    const TimedRun run = RunIn(t, home, {"FAULT_TRACE=" + traced.Path("trace")});
    EXPECT_EQ(run.result.exitCode, 0) << run.result.out;
    const long number = find(ReadTrace(traced.Path("trace")));
    if (number == 0) ADD_FAILURE() << "no " << what;
    return number;
}

// The number of the first traced call of that kind on that file in root's run.
long FirstCall(const ToolCase& t, const std::string& call, const std::string& file) {
    return CallOfRootsRun(
        t, [&](const Trace& trace) { return ::FirstCall(trace, call, file); },
        call + " of " + file);
}

TEST(PlantedNames, AJournalOfAKilledRunThatNowPointsAtRootsFileReachesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    // Root's run is killed in the middle of its change; then the owner makes the file
    // that its journal would have the next run copy from, or cut back, a link to root's.
    const struct {
        const char* tool;
        const char* killedAt;  // the call and the file of the kill
        const char* onFile;
        const char* journal;
        const char* pointed;
    } cases[] = {
        {.tool = "callarch",
         .killedAt = "write",
         .onFile = "Data.tel",
         .journal = "DataTel.jnl",
         .pointed = "DataTel.tmp"},
        {.tool = "callfix",
         .killedAt = "write",
         .onFile = "Data.tel",
         .journal = "DataTmp.jnl",
         .pointed = "DataTmp.tmp"},
        {.tool = "localdel",
         .killedAt = "write",
         .onFile = "Data.tel",
         .journal = "DataTel.jnl",
         .pointed = "DataTel.tmp"},
        {.tool = "filejoin",
         .killedAt = "write",
         .onFile = "A.tel",
         .journal = "A.jnl",
         .pointed = "A.tel"},
    };
    const Outside outside;
    const Entries outsideBefore = EntriesOf(outside.place.dir);
    for (const ToolCase& t : ToolCases()) {
        for (const auto& c : cases) {
            if (std::string(c.tool) != t.tool) continue;
            SCOPED_TRACE(c.tool);
            const long at = FirstCall(t, c.killedAt, c.onFile);
            Scratch home;
            MakeOwnersDirectory(home, t.files);
            const TimedRun killed = RunIn(t, home, {"FAULT_KILL_AT=" + std::to_string(at)});
            ASSERT_EQ(killed.result.exitCode, 128 + SIGKILL) << killed.result.out;
            ASSERT_TRUE(home.Exists(c.journal));
            fs::remove(home.dir / c.pointed);
            fs::create_symlink(outside.Secret(), home.dir / c.pointed);
            GiveToOwner(home.dir / c.pointed);
            const TimedRun run = RunIn(t, home);
            ExpectOnlyWhatTheOwnerCouldDo(run, home, outside, outsideBefore);
        }
    }
}

// The files a pass wrote are synced by their names before the log is replaced: a FIFO
// that the owner put in place of one of them meanwhile is not waited for.
TEST(PlantedNames, AFifoInPlaceOfAWrittenArchiveIsNotWaitedFor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    const ToolCase& t = CaseOf("callarch");
    // The end of the pass begins the replace; the archives' syncs follow it.
    const long at = CallOfRootsRun(
        t, [](const Trace& trace) { return PassEnd(trace, "DataTel.tmp"); }, "end of the pass");
    Scratch home;
    MakeOwnersDirectory(home, t.files);
    const TimedRun run =
        RunIn(t, home, {"FAULT_FIFO_AT=" + std::to_string(at), "FAULT_FIFO=Dt022024.tel"});
    EXPECT_FALSE(run.result.timedOut);
    EXPECT_LT(run.seconds, kFewSeconds);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.out;
    EXPECT_EQ(home.Read("Data.tel"), LogOf({kKept}));
    EXPECT_EQ(home.Read("Dt032024.tel"), LogOf({"old record", kMarch}));
}

TEST(PlantedNames, WithoutAPlantARootRunLeavesWhatTheOwnersOwnRunLeaves) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    for (const ToolCase& t : ToolCases()) {
        SCOPED_TRACE(t.tool);
        Scratch byRoot;
        Scratch byOwner;
        MakeOwnersDirectory(byRoot, t.files);
        MakeOwnersDirectory(byOwner, t.files);
        const Entries before = EntriesOf(byRoot.dir);
        const TimedRun root = RunIn(t, byRoot);
        const TimedRun owner = RunAsOwner(t, byOwner);
        EXPECT_EQ(root.result.exitCode, 0) << root.result.out;
        EXPECT_EQ(root.result.exitCode, owner.result.exitCode);
        EXPECT_EQ(root.result.out, owner.result.out);
        EXPECT_EQ(root.result.err, owner.result.err);
        const Entries made = EntriesOf(byRoot.dir);
        EXPECT_TRUE(made == EntriesOf(byOwner.dir)) << Describe(made);
        EXPECT_FALSE(made == before) << "the run changed nothing";
    }
}

// A file that the run itself holds, planted under another name it opens: taking its lock
// would wait for ever for the run's own.
TEST(PlantedNames, ASecondNameOfAFileTheRunHoldsIsRefusedNotWaitedFor) {
    const struct {
        const char* tool;
        const char* name;
    } cases[] = {
        {.tool = "localdel", .name = "DataTel.tmp"},
        {.tool = "callfix", .name = "DataTmp.tmp"},
        {.tool = "callarch", .name = "Dt032024.tel"},
        {.tool = "callarch", .name = "Dt022024.tel"},
    };
    for (const ToolCase& t : ToolCases()) {
        for (const auto& c : cases) {
            if (std::string(c.tool) != t.tool) continue;
            SCOPED_TRACE(std::string(c.tool) + ", " + c.name);
            Scratch scratch;
            WriteFiles(scratch, t.files);
            fs::remove(scratch.dir / c.name);
            fs::create_hard_link(scratch.dir / t.held, scratch.dir / c.name);
            const Files before = Snapshot(scratch);
            const TimedRun run = RunIn(t, scratch);
            EXPECT_FALSE(run.result.timedOut);
            EXPECT_EQ(run.result.exitCode, 5) << run.result.out;
            EXPECT_EQ(run.result.err,
                      std::string(c.tool) + ": " + c.name +
                          ": доступ запрещён (файл уже открыт под другим именем)\n");
            EXPECT_EQ(Get(Snapshot(scratch), t.held), Get(before, t.held));
        }
    }
}

// Where a tool makes or empties a file of its own, a link at the name is not followed:
// the file it would reach is left as it is, or not made.
TEST(PlantedNames, ALinkWhereTheToolMakesItsOwnFileIsNotFollowed) {
    const struct {
        const char* tool;
        const char* name;
        bool dangling;  // the link's file is missing: it must stay so
    } cases[] = {
        {.tool = "localdel", .name = "DataTel.tmp", .dangling = false},
        {.tool = "callfix", .name = "DataTmp.tmp", .dangling = false},
        {.tool = "callarch", .name = "DataTel.tmp", .dangling = false},
        {.tool = "callarch", .name = "Dt022024.tel", .dangling = true},
        {.tool = "dupfind", .name = "lalala.tmp", .dangling = false},
        {.tool = "dupfind", .name = "povtors.tmp", .dangling = true},
    };
    for (const ToolCase& t : ToolCases()) {
        for (const auto& c : cases) {
            if (std::string(c.tool) != t.tool) continue;
            SCOPED_TRACE(std::string(c.tool) + ", " + c.name);
            Scratch scratch;
            WriteFiles(scratch, t.files);
            fs::create_directory(scratch.dir / "elsewhere");
            if (!c.dangling) scratch.Write("elsewhere/file", LogOf({"kept as it is"}));
            fs::create_symlink("elsewhere/file", scratch.dir / c.name);
            const TimedRun run = RunIn(t, scratch);
            EXPECT_EQ(run.result.exitCode, 5) << run.result.out;
            EXPECT_EQ(run.result.err, std::string(c.tool) + ": " + c.name +
                                          ": доступ запрещён (это символическая ссылка)\n");
            EXPECT_TRUE(fs::is_symlink(scratch.dir / c.name)) << "the link was replaced";
            if (c.dangling) {
                EXPECT_FALSE(scratch.Exists("elsewhere/file"));
            } else {
                EXPECT_EQ(scratch.Read("elsewhere/file"), LogOf({"kept as it is"}));
            }
            EXPECT_EQ(scratch.Read(t.held), Get(t.files, t.held));
        }
    }
}

// --- Whose rights ---------------------------------------------------------------------

TEST(OwnersRights, TheRunTakesTheOwnersRightsAndKeepsNoneOfRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    // Root's group among the test's own groups: a run that kept them could write a file
    // of root's group.
    const gid_t rootsGroup = 0;
    ASSERT_EQ(setgroups(1, &rootsGroup), 0);
    for (const gid_t directoryGroup : {kOwnerGroup, rootsGroup}) {
        SCOPED_TRACE("the directory's group " + std::to_string(directoryGroup));
        // A log of root's that root's group may write: the owner may not.
        Scratch home;
        MakeOwnersDirectory(home, {}, directoryGroup);
        home.Write("Data.tel", LogOf({kLocal, kKept}));
        ASSERT_EQ(chmod(home.Path("Data.tel").c_str(), 0660), 0);
        const ToolCase localdel = CaseOf("localdel");
        const TimedRun refused = RunIn(localdel, home);
        EXPECT_EQ(refused.result.exitCode, 5) << refused.result.out;
        EXPECT_EQ(home.Read("Data.tel"), LogOf({kLocal, kKept}));
        // The files it makes are the owner's, in the owner's group unless the owner
        // belongs to the directory's.
        Scratch other;
        MakeOwnersDirectory(other, CaseOf("callarch").files, directoryGroup);
        const TimedRun made = RunIn(CaseOf("callarch"), other);
        EXPECT_EQ(made.result.exitCode, 0) << made.result.out;
        for (const auto& [name, e] : EntriesOf(other.dir)) {
            EXPECT_EQ(e.uid, kOwner) << name;
            if (name == "Dt022024.tel" || name == "QU032024.tel") {
                EXPECT_EQ(e.gid, kOwnerGroup) << name;
            }
        }
        EXPECT_TRUE(other.Exists("Dt022024.tel"));
    }
}

std::string Here(const Scratch& scratch) {
    return fs::canonical(scratch.dir).string();
}

TEST(OwnersRights, AnOwnerThatTheSystemDoesNotKnowIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    if (getpwuid(kNoSuchUser) != nullptr) GTEST_SKIP() << "user " << kNoSuchUser << " exists";
    const std::string why = "владелец каталога (uid " + std::to_string(kNoSuchUser) +
                            ") неизвестен системе: запускайте программу от имени владельца "
                            "каталога";
    for (const ToolCase& t : ToolCases()) {
        SCOPED_TRACE(t.tool);
        Scratch home;
        WriteFiles(home, t.files);
        ASSERT_EQ(chown(home.dir.c_str(), kNoSuchUser, kNoSuchUser), 0);
        const Entries before = EntriesOf(home.dir);
        const TimedRun run = RunIn(t, home);
        EXPECT_EQ(run.result.exitCode, 77);
        EXPECT_EQ(run.result.out, Here(home) + ": " + why + "\n");
        EXPECT_EQ(run.result.err, std::string(t.tool) + ": " + Here(home) + ": " + why + "\n");
        EXPECT_TRUE(EntriesOf(home.dir) == before);
    }
}

// --- Root's own directories -------------------------------------------------------------

// An access list that lets the owner write too, as setfacl -m u:nobody:rwx makes it.
std::string AccessListLettingOwnerWrite() {
    std::string list;
    const auto put = [&list](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) list.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(2, 4);  // the format's version
    const struct {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    } entries[] = {{0x01, 7, 0xFFFFFFFF},
                   {0x02, 7, kOwner},
                   {0x04, 5, 0xFFFFFFFF},
                   {0x10, 7, 0xFFFFFFFF},
                   {0x20, 5, 0xFFFFFFFF}};
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return list;
}

TEST(RootsDirectory, OneThatOthersMayWriteIsRefusedBeforeAnythingIsTouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    const struct {
        const char* what;
        mode_t mode;
        gid_t group;
        bool accessList;
    } cases[] = {
        {.what = "everybody may write", .mode = 0777, .group = 0, .accessList = false},
        {.what = "everybody, sticky", .mode = 01777, .group = 0, .accessList = false},
        {.what = "another group may write",
         .mode = 0775,
         .group = kOwnerGroup,
         .accessList = false},
        {.what = "another group, sticky", .mode = 01770, .group = kOwnerGroup, .accessList = false},
        {.what = "an access list lets another user write",
         .mode = 0755,
         .group = 0,
         .accessList = true},
    };
    for (const ToolCase& t : ToolCases()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(t.tool) + ", " + c.what);
            Scratch scratch;
            WriteFiles(scratch, t.files);
            ASSERT_EQ(chown(scratch.dir.c_str(), 0, c.group), 0);
            ASSERT_EQ(chmod(scratch.dir.c_str(), c.mode), 0);
            if (c.accessList) {
                const std::string list = AccessListLettingOwnerWrite();
                if (setxattr(scratch.dir.c_str(), "system.posix_acl_access", list.data(),
                             list.size(), 0) != 0) {
                    continue;  // a file system without access lists
                }
            }
            const Entries before = EntriesOf(scratch.dir);
            const TimedRun run = RunIn(t, scratch);
            EXPECT_EQ(run.result.exitCode, 77);
            EXPECT_EQ(run.result.out, Here(scratch) + ": " + kWritableByOthers + "\n");
            EXPECT_EQ(run.result.err,
                      std::string(t.tool) + ": " + Here(scratch) + ": " + kWritableByOthers + "\n");
            EXPECT_TRUE(EntriesOf(scratch.dir) == before);
        }
    }
}

TEST(RootsDirectory, OneThatOnlyRootMayWriteIsWorkedInAsBefore) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    // 0775: the group that may write is root's own.
    for (const mode_t mode : {0700, 0755, 0775}) {
        SCOPED_TRACE(mode);
        Scratch scratch;
        scratch.Write("Data.tel", LogOf({kLocal, kKept}));
        ASSERT_EQ(chown(scratch.dir.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(scratch.dir.c_str(), mode), 0);
        const TimedRun run = RunIn(CaseOf("localdel"), scratch);
        EXPECT_EQ(run.result.exitCode, 0) << run.result.out;
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(scratch.Read("Data.tel"), LogOf({kKept}));
    }
}

}  // namespace
