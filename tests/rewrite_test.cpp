// What the tools that rewrite a log (callarch, callfix, localdel) do to the log's file
// itself and to the files beside it, as they are deployed: the log belongs to a logger
// running as its own user, perhaps behind a symbolic link or with a second name, and
// the tools run as root. The log keeps its identity; a log whose rewrite would lose
// text is left as it was; what a stopped run left is finished or taken back first.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kLogger = 65534;  // the logger's own user

// A log that every rewriting tool changes, and what each makes of it.
struct Rewrite {
    const char* tool;
    std::string before;
    std::string after;
    std::vector<std::string> made;  // files beside the log that the run leaves
};

const std::string kOld = NumberedCall("10/03/24", "00:05:00", "8(495)111-22-33", 1);
const std::string kShort = NumberedCall("19/05/24", "00:00:05", "8(495)111-22-33", 2);
const std::string kLocal = NumberedCall("19/05/24", "00:05:00", "222-33-44", 3);
const std::string kKept = NumberedCall("19/05/24", "00:05:00", "8(495)111-22-33", 4);

std::vector<Rewrite> Rewrites() {
    const std::string log = LogOf({kOld, kShort, kLocal, kKept});
    return {
        {"callarch", log, LogOf({kShort, kLocal, kKept}), {"Dt032024.tel", "Scan.cfg"}},
        {"callfix", log, LogOf({kOld, kLocal, kKept}), {"MovShort.cfg"}},
        {"localdel", log, LogOf({kOld, kShort, kKept}), {}},
    };
}

RunResult RunAs(const std::string& tool, const Scratch& scratch,
                const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.date = kToday;
    options.env = env;
    if (!env.empty()) options.preload = ProgramPath("libsyscall_faults.so");
    return RunTool(tool, scratch, options);
}

// callfix drops calls under 30 seconds.
void Prepare(const Rewrite& r, const Scratch& scratch) {
    if (std::string(r.tool) == "callfix") scratch.Write("MovShort.cfg", "MinDuration=30\r\n");
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Appends a line as the logger's user would; true when it could.
bool AppendAs(uid_t user, const std::string& path, const std::string& line) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(user) != 0 || setuid(user) != 0) _exit(2);
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) _exit(1);
        const std::string bytes = line + "\r\n";
        _exit(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Attribute(const std::string& path) {
    char value[64] = {};
    const ssize_t n = getxattr(path.c_str(), "user.calllog", value, sizeof value - 1);
    return n < 0 ? "" : std::string(value, static_cast<std::size_t>(n));
}

// --- The log keeps its identity ---------------------------------------------------------

// How the log is set up, what the run must keep, and where its new text is then read.
struct Deployment {
    const char* what;
    std::function<void(const Scratch&)> setUp;
    std::function<void(const Scratch&, const std::string& after)> check;
};

std::vector<Deployment> Deployments(const std::string& name) {
    return {
        {"mode 0640", [name](const Scratch& s) { chmod(s.Path(name).c_str(), 0640); },
         [name](const Scratch& s, const std::string& after) {
             EXPECT_EQ(StatOf(s.Path(name)).st_mode & 07777, 0640U);
             EXPECT_EQ(s.Read(name), after);
         }},
        {"an extended attribute",
         [name](const Scratch& s) {
             ASSERT_EQ(setxattr(s.Path(name).c_str(), "user.calllog", "pbx", 3, 0), 0);
         },
         [name](const Scratch& s, const std::string& after) {
             EXPECT_EQ(Attribute(s.Path(name)), "pbx");
             EXPECT_EQ(s.Read(name), after);
         }},
        {"a symbolic link to the logger's file",
         [name](const Scratch& s) {
             fs::create_directory(s.dir / "pbx");
             fs::rename(s.dir / name, s.dir / "pbx" / "calls.log");
             fs::create_symlink("pbx/calls.log", s.dir / name);
         },
         [name](const Scratch& s, const std::string& after) {
             EXPECT_TRUE(fs::is_symlink(s.dir / name));
             EXPECT_EQ(fs::read_symlink(s.dir / name), "pbx/calls.log");
             EXPECT_EQ(s.Read("pbx/calls.log"), after);
         }},
        {"a second name",
         [name](const Scratch& s) { fs::create_hard_link(s.dir / name, s.dir / "second.log"); },
         [name](const Scratch& s, const std::string& after) {
             EXPECT_EQ(StatOf(s.Path(name)).st_ino, StatOf(s.Path("second.log")).st_ino);
             EXPECT_EQ(s.Read("second.log"), after);
         }},
        {"the logger's own user",
         [name](const Scratch& s) {
             ASSERT_EQ(chown(s.Path(name).c_str(), kLogger, kLogger), 0);
             chmod(s.Path(name).c_str(), 0640);
         },
         [name](const Scratch& s, const std::string& after) {
             const struct stat st = StatOf(s.Path(name));
             EXPECT_EQ(st.st_uid, kLogger);
             EXPECT_EQ(st.st_gid, kLogger);
             EXPECT_EQ(s.Read(name), after);
             EXPECT_TRUE(AppendAs(kLogger, s.Path(name), "after the run"))
                 << "the logger can no longer write its log";
         }},
    };
}

TEST(LogIdentity, ARewrittenLogKeepsItsFileOwnerModeAttributesAndLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    for (const Rewrite& r : Rewrites()) {
        for (const Deployment& d : Deployments("Data.tel")) {
            SCOPED_TRACE(std::string(r.tool) + ", " + d.what);
            Scratch scratch;
            fs::permissions(scratch.dir,
                            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            scratch.Write("Data.tel", r.before);
            Prepare(r, scratch);
            d.setUp(scratch);
            const ino_t inode = StatOf(fs::canonical(scratch.dir / "Data.tel").string()).st_ino;
            const RunResult run = RunAs(r.tool, scratch);
            ASSERT_EQ(run.exitCode, 0) << run.out;
            d.check(scratch, r.after);
            EXPECT_EQ(StatOf(fs::canonical(scratch.dir / "Data.tel").string()).st_ino, inode);
        }
    }
}

TEST(LogIdentity, ScanCfgKeepsItsFileOwnerModeAttributesAndLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    const std::string before = LogOf({"SavingDayCount=365", "LastUpdate=01/05/24", "ScanPeriod=7"});
    const std::string after = LogOf({"SavingDayCount=365", "LastUpdate=20/05/24", "ScanPeriod=7"});
    for (const Deployment& d : Deployments("Scan.cfg")) {
        SCOPED_TRACE(d.what);
        Scratch scratch;
        fs::permissions(scratch.dir,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        scratch.Write("Data.tel", LogOf({kKept}));
        scratch.Write("Scan.cfg", before);
        d.setUp(scratch);
        const RunResult run = RunAs("callarch", scratch);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        d.check(scratch, after);
    }
}

// Root working in a logger's directory leaves the files it makes to the logger.
TEST(LogIdentity, FilesMadeBesideTheLogBelongToTheDirectorysOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    for (const Rewrite& r : Rewrites()) {
        SCOPED_TRACE(r.tool);
        Scratch scratch;
        scratch.Write("Data.tel", r.before);
        ASSERT_EQ(chown(scratch.dir.c_str(), kLogger, kLogger), 0);
        ASSERT_EQ(chown(scratch.Path("Data.tel").c_str(), kLogger, kLogger), 0);
        const RunResult run = RunAs(r.tool, scratch);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        for (const std::string& made : r.made) {
            const struct stat st = StatOf(scratch.Path(made));
            EXPECT_EQ(st.st_uid, kLogger) << made;
            EXPECT_EQ(st.st_gid, kLogger) << made;
        }
        std::vector<std::string> expected = r.made;
        expected.emplace_back("Data.tel");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(scratch.Files(), expected);
    }
}

// --- No byte of a log dropped silently ---------------------------------------------------

// The first call, then kept calls (the last one padded) that end exactly before bytes
// before the end of the first 64 KiB a tool reads of the log; lines tells how many.
std::string CallsUpToTheEdge(std::size_t before, int& lines, const std::string& first = kOld) {
    const std::size_t upto = 65536 - before;
    std::string log = LogOf({first});
    lines = 1;
    while (upto - log.size() >= 2 * (kKept.size() + 2)) {
        log += LogOf({kKept});
        ++lines;
    }
    log += LogOf({kKept + std::string(upto - log.size() - kKept.size() - 2, 'z')});
    ++lines;
    return log;
}

// A kept call padded to length characters.
std::string KeptOf(std::size_t length) {
    return kKept + std::string(length - kKept.size(), 'w');
}

TEST(LostText, ALogWhoseRewriteWouldLoseTextIsLeftAsItWas) {
    const std::string longLine = kKept + std::string(300 - kKept.size(), '7');
    int edge = 0;  // the lines up to the end of the first buffer
    const std::string upToTheEdge = CallsUpToTheEdge(100, edge);
    const std::string behind = std::to_string(edge + 2);
    int nearEdge = 0;  // the same up to 10 bytes before it
    const std::string upToNearTheEdge = CallsUpToTheEdge(10, nearEdge);
    const struct {
        const char* what;
        std::string log;
        std::string message;
    } cases[] = {
        {.what = "line ends of LF alone",
         .log = kOld + "\n" + kKept + "\n" + kLocal + "\n" + kShort + "\n" + kKept + "\n",
         .message = "Файл Data.tel не изменён: строка 1 длиннее 255 символов (строки кончаются LF "
                    "без CR?)"},
        {.what = "a line of 300 characters",
         .log = LogOf({kOld, kKept, longLine, kKept}),
         .message = "Файл Data.tel не изменён: строка 3 длиннее 255 символов"},
        {.what = "text behind an end-of-file mark",
         .log = LogOf({kOld, kKept}) + "\x1A" + LogOf({kKept}),
         .message =
             "Файл Data.tel не изменён: строка 3: за меткой конца текста (1Ah) есть ещё текст"},
        {.what = "a mark inside a line, then text",
         .log = LogOf({kOld}) + kKept.substr(0, 20) + "\x1A\x1A" + "7",
         .message =
             "Файл Data.tel не изменён: строка 2: за меткой конца текста (1Ah) есть ещё текст"},
        // Beyond the first 64 KiB that a tool reads.
        {.what = "a line of 256 characters across the end of the first buffer",
         .log = upToTheEdge + LogOf({KeptOf(256), kKept}),
         .message = "Файл Data.tel не изменён: строка " + std::to_string(edge + 1) +
                    " длиннее 255 символов"},
        {.what = "text behind a mark beyond the first buffer",
         .log = upToTheEdge + LogOf({KeptOf(200)}) + "\x1A" + LogOf({kKept}),
         .message = "Файл Data.tel не изменён: строка " + behind +
                    ": за меткой конца текста (1Ah) есть ещё текст"},
        {.what = "CR LF behind a mark beyond the first buffer",
         .log = upToTheEdge + LogOf({KeptOf(200)}) + "\x1A\r\n",
         .message = "Файл Data.tel не изменён: строка " + behind +
                    ": за меткой конца текста (1Ah) есть ещё текст"},
        {.what = "text behind marks that run into the second buffer",
         .log = upToNearTheEdge + std::string(2000, '\x1A') + "7",
         .message = "Файл Data.tel не изменён: строка " + std::to_string(nearEdge + 1) +
                    ": за меткой конца текста (1Ah) есть ещё текст"},
    };
    for (const Rewrite& r : Rewrites()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(r.tool) + ", " + c.what);
            Scratch scratch;
            scratch.Write("Data.tel", c.log);
            Prepare(r, scratch);
            const auto before = Snapshot(scratch);
            const RunResult run = RunAs(r.tool, scratch);
            EXPECT_EQ(run.exitCode, 65);
            ASSERT_TRUE(run.out.ends_with(c.message + "\n")) << run.out;
            EXPECT_EQ(run.out.find("Runtime error"), std::string::npos) << run.out;
            // The operator reads the same on standard error, after the tool's name.
            const std::string said = c.message.substr(std::string("Файл Data.tel ").size());
            EXPECT_EQ(run.err, std::string(r.tool) + ": Data.tel: " + said + "\n");
            // callarch wrote the old call to its archive before it met the line: that is
            // taken back too, and the settings keep the old date, so the next run scans.
            auto now = Snapshot(scratch);
            now.erase("Scan.cfg");
            now.erase("MovShort.cfg");
            auto expected = before;
            expected.erase("MovShort.cfg");
            EXPECT_EQ(now, expected);
            EXPECT_FALSE(scratch.Exists("Scan.cfg"));
        }
    }
}

TEST(LostText, ALineOf255CharactersAcrossTheEndOfTheFirstBufferIsKept) {
    int edge = 0;
    const std::string log = CallsUpToTheEdge(100, edge, kKept) + LogOf({KeptOf(255), kKept});
    for (const Rewrite& r : Rewrites()) {
        SCOPED_TRACE(r.tool);
        Scratch scratch;
        scratch.Write("Data.tel", log);
        Prepare(r, scratch);
        const RunResult run = RunAs(r.tool, scratch);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(scratch.Read("Data.tel"), log);  // every call stays, as it was
    }
}

TEST(LostText, MarksThatOnlyMarksFollowEndTheTextAsUsual) {
    for (const Rewrite& r : Rewrites()) {
        SCOPED_TRACE(r.tool);
        Scratch scratch;
        scratch.Write("Data.tel", r.before + "\x1A\x1A\x1A");
        Prepare(r, scratch);
        const RunResult run = RunAs(r.tool, scratch);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(scratch.Read("Data.tel"), r.after);
    }
}

// --- A pass that changes nothing ---------------------------------------------------------

// A log of three buffers and more whose every call each tool keeps as it is, and the same
// with one year that callfix corrects in its last call: nothing but two digits changes,
// so the new text is as long as the old one.
TEST(Unchanged, ALogThePassLeavesAsItWasIsNotWrittenAndOneChangeFarInIsPutInPlace) {
    std::vector<std::string> lines;
    for (int id = 10; id < 3500; ++id)
        lines.push_back(NumberedCall("19/05/24", "00:05:00", "8(495)111-22-33", id));
    const std::string kept = LogOf(lines);
    const std::string lastOld = LogOf({NumberedCall("19/05/23", "00:05:00", "8(495)111-22-33", 9)});
    const std::string lastNew = LogOf({NumberedCall("19/05/24", "00:05:00", "8(495)111-22-33", 9)});
    const struct {
        const char* tool;
        std::string before;
        std::string after;
    } cases[] = {
        {"callarch", kept, kept},
        {"callfix", kept, kept},
        {"localdel", kept, kept},
        {"callfix", kept + lastOld, kept + lastNew},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) +
                     (c.before == c.after ? ", nothing to change" : ", one year"));
        Scratch scratch;
        scratch.Write("Data.tel", c.before);
        // Written long ago: a write of the run would give it the time of the run.
        const timespec longAgo[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, scratch.Path("Data.tel").c_str(), longAgo, 0), 0);
        const struct stat before = StatOf(scratch.Path("Data.tel"));
        const RunResult run = RunAs(c.tool, scratch);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        const std::string now = scratch.Read("Data.tel");
        EXPECT_TRUE(now == c.after) << "Data.tel (" << now.size() << " bytes) is not the new text";
        const struct stat after = StatOf(scratch.Path("Data.tel"));
        EXPECT_EQ(after.st_ino, before.st_ino);
        const bool untouched = after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                               after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
        EXPECT_EQ(untouched, c.before == c.after);
        for (const std::string& name : scratch.Files()) {
            EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".jnl")) << name;
        }
    }
}

// The calls a tool keeps as they stand in front of its first change are written by no
// one: neither into the temporary file nor over themselves. Only the lines from the first
// change on reach the files (twice: the temporary file, then the log), whether the change
// comes at the end, in the middle of a buffer or in the first line.
TEST(Unchanged, TheCallsInFrontOfTheFirstChangeAreNotWrittenAgain) {
    std::vector<std::string> lines;
    for (int id = 10; id < 3500; ++id)
        lines.push_back(NumberedCall("19/05/24", "00:05:00", "8(495)111-22-33", id));
    const std::string kept = LogOf(lines);
    const std::string behind = LogOf({kKept, kKept});
    const struct {
        const char* tool;
        std::string before;
        std::string after;
        std::size_t written;  // at most, of the temporary file and the log together
    } cases[] = {
        {"callfix", kept + LogOf({kShort}) + behind, kept + behind, 2 * behind.size()},
        {"localdel", kept + LogOf({kLocal}) + behind, kept + behind, 2 * behind.size()},
        {"callarch", kept + LogOf({kOld}) + behind, kept + behind, 2 * behind.size()},
        {"localdel", kept + LogOf({kLocal}), kept, 0},
        {"callfix", LogOf({kShort}) + kept, kept, 2 * kept.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + ", " + std::to_string(c.written) + " bytes to write");
        Scratch scratch;
        scratch.Write("Data.tel", c.before);
        Prepare({c.tool, {}, {}, {}}, scratch);
        Scratch traced;
        const RunResult run = RunAs(c.tool, scratch, {"FAULT_TRACE=" + traced.Path("trace")});
        EXPECT_EQ(run.exitCode, 0) << run.out;
        const std::string now = scratch.Read("Data.tel");
        EXPECT_TRUE(now == c.after) << "Data.tel (" << now.size() << " bytes) is not the new text";
        std::size_t written = 0;
        for (const TracedCall& call : ReadTrace(traced.Path("trace")).calls) {
            if ((call.call == "write" || call.call == "copy") &&
                (call.name == "Data.tel" || call.name.ends_with(".tmp"))) {
                written += call.bytes;
            }
        }
        EXPECT_LE(written, c.written);
        EXPECT_EQ(written > 0, c.written > 0) << written;
    }
}

// --- What a stopped run left ----------------------------------------------------------

// The number of the traced call that find picks in a run of tool; what names it.
long CallOfARun(const std::string& tool, const Scratch& like,
                const std::function<long(const Trace&)>& find, const std::string& what) {
    Scratch scratch;
    for (const auto& [file, bytes] : Snapshot(like)) scratch.Write(file, bytes);
    Scratch traced;
    const RunResult r = RunAs(tool, scratch, {"FAULT_TRACE=" + traced.Path("trace")});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const long number = find(ReadTrace(traced.Path("trace")));
    if (number == 0) ADD_FAILURE() << "no " << what;
    return number;
}

// The first traced call of that kind on that file, in a run of tool.
long FirstCall(const std::string& tool, const Scratch& like, const std::string& call,
               const std::string& name) {
    return CallOfARun(
        tool, like, [&](const Trace& t) { return ::FirstCall(t, call, name); },
        call + " of " + name);
}

// The end of tool's pass into the temporary file temp.
long PassEndOf(const std::string& tool, const Scratch& like, const std::string& temp) {
    return CallOfARun(
        tool, like, [&](const Trace& t) { return PassEnd(t, temp); }, "end of the pass");
}

TEST(Interrupted, AnotherToolFinishesAReplacementThatWasCommittedFirst) {
    // callfix killed while it copies its new text over the log: the log is half new.
    const std::string before = LogOf({kShort, kOld, kLocal, kKept});
    Scratch scratch;
    scratch.Write("Data.tel", before);
    scratch.Write("MovShort.cfg", "MinDuration=30\r\n");
    const long copy = FirstCall("callfix", scratch, "write", "Data.tel");
    const RunResult killed =
        RunAs("callfix", scratch, {"FAULT_KILL_AT=" + std::to_string(copy), "FAULT_TEAR=60"});
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL);
    ASSERT_TRUE(scratch.Exists("DataTmp.jnl"));
    ASSERT_NE(scratch.Read("Data.tel"), before);
    ASSERT_NE(scratch.Read("Data.tel"), LogOf({kOld, kLocal, kKept}));
    // localdel finishes callfix's replacement, then does its own work on the result.
    const RunResult r = RunAs("localdel", scratch);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(scratch.Read("Data.tel"), LogOf({kOld, kKept}));
    EXPECT_EQ(scratch.Files(), (std::vector<std::string>{"Data.tel", "MovShort.cfg"}));
}

// A program that ignores the lock appends to the temporary file once the pass has
// decided that its text, just under what a commit record carries, goes into the record
// and needs no sync: the commit sees the file grown past that and fails, and the pass is
// taken back, the log as it was.
TEST(ForeignWrites, ATemporaryFileGrownPastWhatTheCommitCarriesIsNotCommitted) {
    const std::size_t line = kKept.size() + 2;
    std::vector<std::string> lines{kShort};
    for (std::size_t n = 0; n < 65536 / line; ++n) lines.push_back(kKept);
    const std::string before = LogOf(lines);
    Scratch scratch;
    scratch.Write("Data.tel", before);
    scratch.Write("MovShort.cfg", "MinDuration=30\r\n");
    const long passEnd = PassEndOf("callfix", scratch, "DataTmp.tmp");
    const RunResult r = RunAs("callfix", scratch,
                              {"FAULT_APPEND_AT=" + std::to_string(passEnd),
                               "FAULT_APPEND_TO=DataTmp.tmp", "FAULT_APPEND_LINE=" + kKept});
    EXPECT_EQ(r.exitCode, 161) << r.out;
    EXPECT_EQ(scratch.Read("Data.tel"), before);
    EXPECT_EQ(scratch.Files(), (std::vector<std::string>{"Data.tel", "MovShort.cfg"}));
}

TEST(Interrupted, AnotherToolTakesBackAPassThatWasNotCommitted) {
    // callarch killed after it wrote an existing archive and made a new one.
    const std::string older = NumberedCall("10/02/24", "00:05:00", "8(495)111-22-33", 5);
    Scratch scratch;
    scratch.Write("Data.tel", LogOf({kOld, older, kKept}));
    scratch.Write("Dt032024.tel", LogOf({"old record"}) + "\x1A");
    const long passEnd = PassEndOf("callarch", scratch, "DataTel.tmp");
    const RunResult killed =
        RunAs("callarch", scratch, {"FAULT_KILL_AT=" + std::to_string(passEnd)});
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL);
    ASSERT_TRUE(scratch.Exists("Dt022024.tel"));
    ASSERT_NE(scratch.Read("Dt032024.tel"), LogOf({"old record"}) + "\x1A");
    const RunResult r = RunAs("localdel", scratch);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The archive has its old bytes again, the mark included; the new one is gone.
    EXPECT_EQ(scratch.Read("Dt032024.tel"), LogOf({"old record"}) + "\x1A");
    EXPECT_EQ(scratch.Files(), (std::vector<std::string>{"Data.tel", "Dt032024.tel"}));
    EXPECT_EQ(scratch.Read("Data.tel"), LogOf({kOld, older, kKept}));
}

TEST(Interrupted, AJournalOfAnotherUserOrNoJournalAtAllIsLeftAlone) {
    Scratch scratch;
    scratch.Write("Data.tel", LogOf({kKept}));
    scratch.Write("Notes.jnl", "not a journal\r\n");
    scratch.Write("DataTmp.jnl", "CLJ1");
    chmod(scratch.Path("DataTmp.jnl").c_str(), 0666);  // anyone could have written it
    const RunResult r = RunAs("localdel", scratch);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(scratch.Read("Notes.jnl"), "not a journal\r\n");
    EXPECT_EQ(scratch.Read("DataTmp.jnl"), "CLJ1");
    EXPECT_EQ(scratch.Read("Data.tel"), LogOf({kKept}));
}

// The break key during a pass takes it back before the tool ends with 255.
TEST(Interrupted, TheBreakKeyDuringAPassTakesItBack) {
    std::vector<std::string> lines;
    for (int i = 0; i < 40000; ++i) {
        const std::string date = (i % 2 == 0 ? "10/02/24" : "10/03/24");
        lines.push_back(NumberedCall(date, "00:05:00", "8(495)111-22-33", i));
    }
    for (int round = 0; round < 3; ++round) {
        Scratch scratch;
        scratch.Write("Data.tel", LogOf(lines));
        scratch.Write("Dt022024.tel", LogOf({"old record"}));
        RunOptions options;
        options.date = kToday;
        Running running = StartTool("callarch", scratch, options);
        ASSERT_TRUE(WaitForOutput(running, [](const std::string& s) {
            return s.find("Запись в файл: Dt032024.tel") != std::string::npos;
        }));
        running.Signal(SIGINT);
        const RunResult r = FinishTool(running);
        if (r.exitCode == 0) continue;  // it was done before the break came
        EXPECT_EQ(r.exitCode, 255) << r.out;
        EXPECT_TRUE(r.out.ends_with("^C\n")) << r.out;
        EXPECT_EQ(scratch.Read("Data.tel"), LogOf(lines));
        EXPECT_EQ(scratch.Read("Dt022024.tel"), LogOf({"old record"}));
        EXPECT_EQ(scratch.Files(), (std::vector<std::string>{"Data.tel", "Dt022024.tel"}));
    }
}

}  // namespace
