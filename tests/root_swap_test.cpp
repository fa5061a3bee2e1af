// A root run while the owner of the directory swaps a planted name in and out of place
// as fast as he can, so that whatever the tool looks at and then opens may differ: the
// runs still reach nothing outside, end within seconds and leave only the owner's files.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "root_support.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

// The owner, as the attacker, keeps putting the plant at the name and taking it away
// again while the tool runs; the owner's files are put back for every run.
pid_t StartSwapping(const Scratch& home, const std::string& name, Plant plant, const ToolCase& t,
                    const Outside& outside) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgroups(0, nullptr) != 0 || setgid(kOwnerGroup) != 0 || setuid(kOwner) != 0 ||
        chdir(home.dir.c_str()) != 0) {
        _exit(1);
    }
    const fs::path swap = home.dir / ".swap";
    for (;;) {
        (void)MakePlant(plant, swap, name, t, outside);
        (void)rename(swap.c_str(), name.c_str());
        (void)unlink(name.c_str());
    }
}

TEST(PlantedNames, ANameSwappedWhileTheToolRunsReachesNothingOutside) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as cron runs the tools";
    constexpr std::size_t kRunsPerTool = 300;
    const Outside outside;
    const Entries outsideBefore = EntriesOf(outside.place.dir);
    for (const ToolCase& t : ToolCases()) {
        SCOPED_TRACE(t.tool);
        Scratch home;
        std::string slow;  // the runs that did not end within seconds
        for (std::size_t i = 0, runs = 0; runs < kRunsPerTool; ++i) {
            const std::string& name = t.names[i % t.names.size()];
            const Plant plant = kPlants[i / t.names.size() % std::size(kPlants)];
            if (plant == Plant::SecondNameOfTheLog && name == t.held) continue;
            ++runs;
            Restore(home, t.files);
            const pid_t swapper = StartSwapping(home, name, plant, t, outside);
            ASSERT_GT(swapper, 0);
            const TimedRun run = RunIn(t, home);
            kill(swapper, SIGKILL);
            waitpid(swapper, nullptr, 0);
            if (run.result.timedOut || run.seconds >= kFewSeconds) {
                slow += "\n  run " + std::to_string(i) + ", " + name + ": " + NameOf(plant) + ", " +
                        std::to_string(run.seconds) + " s, exit " +
                        std::to_string(run.result.exitCode) + ": " + run.result.out +
                        run.result.err;
            }
            for (const auto& [entry, e] : EntriesOf(home.dir)) {
                ASSERT_EQ(e.uid, kOwner)
                    << entry << " after run " << i << ", " << name << ": " << NameOf(plant);
            }
        }
        EXPECT_EQ(slow, "") << "runs that did not end within seconds";
        const Entries outsideAfter = EntriesOf(outside.place.dir);
        ASSERT_TRUE(outsideAfter == outsideBefore) << "outside now:" << Describe(outsideAfter);
    }
}

}  // namespace
