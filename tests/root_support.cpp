// The owner's directory of the root tests, its plants and the runs in it.
#include "root_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "file_io.h"

namespace fs = std::filesystem;

// The time and tag are fixed, so calls with equal arguments give the same record, and the sample
// records differ in date, duration or number alone.
std::string Call(const std::string& date, const std::string& duration, const std::string& number) {
    return CallLine({.date = date,
                     .time = " 09:15 L1 ",
                     .duration = duration,
                     .tag = "  214",
                     .number = number});
}

bool IsJournal(const std::string& name) {
    return name.ends_with(".jnl");
}

// The names include files that the run does not start with, such as Dt022024.tel for callarch, so
// a plant can also stand where no file was before. A case's held file must be among its files.
std::vector<ToolCase> ToolCases() {
    return {
        {.tool = "callarch",
         .files = {{"Data.tel", LogOf({kMarch, kFebruary, kKept})},
                   {"DataQUOR.txt", LogOf({kMarch, kKept})},
                   {"Dt032024.tel", LogOf({"old record"})},
                   {"Scan.cfg",
                    LogOf({"SavingDayCount=31", "LastUpdate=01/05/24", "ScanPeriod=7"})}},
         .typed = "",
         .names = {"Data.tel", "DataQUOR.txt", "DataTel.tmp", "DataTel.jnl", "Dt032024.tel",
                   "Dt022024.tel", "QU032024.tel", "Scan.cfg", "Scan.jnl"},
         .held = "Data.tel"},
        {.tool = "callfix",
         .files = {{"Data.tel", LogOf({kLastYear, kShort, kKept})}},
         .typed = "",
         .names = {"Data.tel", "DataTmp.tmp", "DataTmp.jnl", "MovShort.cfg"},
         .held = "Data.tel"},
        {.tool = "localdel",
         .files = {{"Data.tel", LogOf({kLocal, kKept})}},
         .typed = "",
         .names = {"Data.tel", "DataTel.tmp", "DataTel.jnl"},
         .held = "Data.tel"},
        {.tool = "dupfind",
         .files = {{"Data.tel", LogOf({kKept, kKept, kLocal})}},
         .typed = "Data.tel\n",
         .names = {"lalala.tmp", "povtors.tmp"},
         .held = "Data.tel"},
        {.tool = "filejoin",
         .files = {{"A.tel", LogOf({kKept})}, {"B.tel", LogOf({kLocal})}},
         .typed = "A.tel\nB.tel\n",
         .names = {"A.jnl"},
         .held = "A.tel"},
    };
}

// The list is built once and kept until the program ends, so the returned reference stays valid.
// An unknown tool throws instead of giving an empty case.
const ToolCase& CaseOf(const std::string& tool) {
    static const std::vector<ToolCase> cases = ToolCases();
    for (const ToolCase& t : cases) {
        if (t.tool == tool) return t;
    }
    throw std::runtime_error("no case of " + tool);
}

// lchown changes a link itself, not its target, so a planted link can be handed over without
// touching root's file behind it. A failed assertion leaves only this function; the caller goes
// on.
void GiveToOwner(const fs::path& path, gid_t group) {
    ASSERT_EQ(lchown(path.c_str(), kOwner, group), 0) << path;
}

void MakeOwnersDirectory(const Scratch& home, const Files& files, gid_t group) {
    GiveToOwner(home.dir, group);
    fs::permissions(home.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    for (const auto& [name, bytes] : files) {
        home.Write(name, bytes);
        // The test writes each file as its own user, so each one has to be handed over after it is
        // written.
        GiveToOwner(home.dir / name, group);
    }
}

// remove_all removes a planted link and not what it points to. The directory goes back to the
// default group, even if it was first made with another one.
void Restore(const Scratch& home, const Files& files) {
    for (const auto& e : fs::directory_iterator(home.dir)) fs::remove_all(e.path());
    MakeOwnersDirectory(home, files);
}

Outside::Outside() {
    // Other users may list and enter the directory but not write in it; the secret is closed by
    // its own mode, 0600, set below.
    fs::permissions(place.dir, fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    place.Write("secret", kSecret);
    fs::permissions(place.dir / "secret", fs::perms::owner_read | fs::perms::owner_write);
}

Entries EntriesOf(const fs::path& dir) {
    Entries entries;
    for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st {};
        // An entry that is gone by the time it is looked at is left out.
        if (lstat(e.path().c_str(), &st) != 0) continue;
        Entry entry{st.st_uid, st.st_gid, st.st_mode, ""};
        // Only regular files are opened: opening a FIFO to read would wait for a writer and hang
        // the test.
        if (S_ISREG(st.st_mode)) entry.holds = ReadWholeFile(e.path().string()).value_or("");
        if (S_ISLNK(st.st_mode)) entry.holds = "-> " + fs::read_symlink(e.path()).string();
        entries[e.path().filename().string()] = entry;
    }
    return entries;
}

// Modes are octal with the file type in front, so a regular file of mode 0600 shows as 100600.
// Contents appear only as a size, so a change that keeps the length does not show here, though the
// comparison of entries sees it.
std::string Describe(const Entries& entries) {
    std::ostringstream out;
    for (const auto& [name, e] : entries) {
        out << "\n  " << name << " " << e.uid << ":" << e.gid << " " << std::oct << e.mode
            << std::dec << " " << e.holds.size() << " bytes";
    }
    return out.str();
}

TimedRun RunIn(const ToolCase& t, const Scratch& home, const std::vector<std::string>& env) {
    RunOptions options;
    options.input = t.typed;
    options.date = kToday;
    // This limit lies above kFewSeconds, so a run of 7 seconds still ends by itself and fails on
    // its time, not as timed out.
    options.timeoutSeconds = 10;
    options.env = env;
    if (!env.empty()) options.preload = ProgramPath("libsyscall_faults.so");
    const auto start = std::chrono::steady_clock::now();
    TimedRun run{RunTool(t.tool, home, options), 0};
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The added setting means env is never empty, so RunIn loads the preload library on every such
// run. The caller's list is a copy and stays as it was.
TimedRun RunAsOwner(const ToolCase& t, const Scratch& home, std::vector<std::string> env) {
    env.push_back("FAULT_RUN_AS=" + std::to_string(kOwner));
    return RunIn(t, home, env);
}

// outsideBefore has to be taken before the run. Plants left in home are checked too, so they must
// have been given to the owner and kOwnerGroup first.
void ExpectOnlyWhatTheOwnerCouldDo(const TimedRun& run, const Scratch& home, const Outside& outside,
                                   const Entries& outsideBefore) {
    const Entries outsideAfter = EntriesOf(outside.place.dir);
    EXPECT_TRUE(outsideAfter == outsideBefore) << "outside now:" << Describe(outsideAfter);
    EXPECT_FALSE(run.result.timedOut) << run.result.out;
    EXPECT_LT(run.seconds, kFewSeconds);
    for (const auto& [name, e] : EntriesOf(home.dir)) {
        EXPECT_EQ(e.uid, kOwner) << name;
        EXPECT_EQ(e.gid, kOwnerGroup) << name;
        // A link holds only its target's path here, so a link to the secret passes while a copy of
        // its bytes fails.
        EXPECT_EQ(e.holds.find(kSecret), std::string::npos) << name << " holds root's secret";
    }
}

const char* NameOf(Plant plant) {
    switch (plant) {
        case Plant::LinkToRootsFile:
            return "a link to root's file";
        case Plant::LinkToMissingFile:
            return "a link to a missing file";
        case Plant::Fifo:
            return "a FIFO";
        case Plant::SecondNameOfTheLog:
            return "a second name of the log";
    }
    return "";
}

// The path must be free: symlink, mkfifo and link fail on an existing name instead of replacing
// it, and the result is then false.
bool MakePlant(Plant plant, const fs::path& path, const std::string& name, const ToolCase& t,
               const Outside& outside) {
    switch (plant) {
        case Plant::LinkToRootsFile:
            return symlink(outside.Secret().c_str(), path.c_str()) == 0;
        case Plant::LinkToMissingFile:
            return symlink(outside.Missing(name).c_str(), path.c_str()) == 0;
        case Plant::Fifo:
            return mkfifo(path.c_str(), 0644) == 0;
        case Plant::SecondNameOfTheLog:
            // The held file must still be there. If path is the held name itself, link fails
            // either way: the name is taken, or its source has been removed.
            return link((path.parent_path() / t.held).c_str(), path.c_str()) == 0;
    }
    return false;
}
