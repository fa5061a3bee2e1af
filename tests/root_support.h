// The owner's directory of the root tests: root's cron runs the tools there, beside a
// logger's files, and its owner may put anything under the names the tools use. What is
// planted, what a run finds there, and what every root run must leave.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

constexpr uid_t kOwner = 65534;       // nobody: the directory's owner
constexpr gid_t kOwnerGroup = 65534;  // nogroup, nobody's own group
constexpr double kFewSeconds = 5;
inline const std::string kSecret = "root's own secret\r\n";

// A call record; the tools' day is 20/05/24.
std::string Call(const std::string& date, const std::string& duration, const std::string& number);
inline const std::string kMarch = Call("10/03/24", "00:05:00", "8(495)111-22-33");
inline const std::string kFebruary = Call("10/02/24", "00:05:00", "8(495)111-22-44");
inline const std::string kLastYear = Call("19/05/23", "00:05:00", "8(495)111-22-55");
inline const std::string kShort = Call("19/05/24", "00:00:05", "8(495)111-22-66");
inline const std::string kLocal = Call("19/05/24", "00:05:00", "222-33-44");
inline const std::string kKept = Call("19/05/24", "00:05:00", "8(495)111-22-77");

// A tool's run in the owner's directory.
struct ToolCase {
    const char* tool;
    Files files;  // the directory before the run
    std::string typed;
    std::vector<std::string> names;  // every name the tool itself reads or writes
    std::string held;                // the file it holds while it writes the others
};

// A run of every tool, in the order of tools.list.
std::vector<ToolCase> ToolCases();
const ToolCase& CaseOf(const std::string& tool);

bool IsJournal(const std::string& name);

// --- Places -----------------------------------------------------------------------------

void GiveToOwner(const std::filesystem::path& path, gid_t group = kOwnerGroup);

// The owner's directory with the files of a run, all of them the owner's.
void MakeOwnersDirectory(const Scratch& home, const Files& files, gid_t group = kOwnerGroup);

// Empties the directory and puts the run's files back.
void Restore(const Scratch& home, const Files& files);

// A directory of root's beside the owner's: a file only root may read, and room for
// files that only root could make.
struct Outside {
    Scratch place;

    Outside();
    std::filesystem::path Secret() const { return place.dir / "secret"; }
    std::filesystem::path Missing(const std::string& name) const {
        return place.dir / ("new-" + name);
    }
};

// An entry as ls -l would tell it, with what it holds.
struct Entry {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::string holds;  // a file's bytes, a link's target
    bool operator==(const Entry&) const = default;
};
using Entries = std::map<std::string, Entry>;

// The entries of the directory, not of its subdirectories; links are not followed.
Entries EntriesOf(const std::filesystem::path& dir);
std::string Describe(const Entries& entries);

// --- Runs -------------------------------------------------------------------------------

struct TimedRun {
    RunResult result;
    double seconds = 0;
};

// Root's run of the tool in home, as cron starts it; settings of the preload in env.
TimedRun RunIn(const ToolCase& t, const Scratch& home, const std::vector<std::string>& env = {});

// The owner's own run, with more settings of the preload.
TimedRun RunAsOwner(const ToolCase& t, const Scratch& home, std::vector<std::string> env = {});

// What every root run in the owner's directory must leave, whatever was planted: the
// files outside as they were, a run that ended by itself within seconds, and in the
// directory only the owner's files, none of which holds root's secret.
void ExpectOnlyWhatTheOwnerCouldDo(const TimedRun& run, const Scratch& home, const Outside& outside,
                                   const Entries& outsideBefore);

// --- Plants -----------------------------------------------------------------------------

enum class Plant { LinkToRootsFile, LinkToMissingFile, Fifo, SecondNameOfTheLog };
inline constexpr Plant kPlants[] = {Plant::LinkToRootsFile, Plant::LinkToMissingFile, Plant::Fifo,
                                    Plant::SecondNameOfTheLog};

const char* NameOf(Plant plant);

// Makes the plant at path, in place of the name of t; false when it cannot be made.
bool MakePlant(Plant plant, const std::filesystem::path& path, const std::string& name,
               const ToolCase& t, const Outside& outside);
