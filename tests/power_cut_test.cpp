// Real power cuts. The tools run on an ext4 file system (1 KiB or 4 KiB blocks) on a
// loop device, whose image is a file of an XFS file system that shares blocks between
// files (reflink). At a moment of the run the image is copied by sharing its blocks, as
// `cp --reflink=always` does: the copy is made at once and holds exactly what the loop
// device had been given, which is the disk as a power cut leaves it (a file written
// without a sync comes back empty, a synced one whole). The copy is then mounted as the
// first start after the power returns, under the same device number (the original
// detached first and the copy put on its loop device) or under another one (another
// loop device); what every tool that writes does first (the recovery) runs, and then
// the tool. The recovery must leave each file its old text or its new one (archives
// with their old bytes, as their log's pass left them), every record once in its log
// or an archive, and no journal; the tool must then leave the files of a run that was
// never cut.
//
// The moments: half are after random delays from the tool's start, spread over the
// time of a run that was not cut, while the tool runs on; the other half where the tool
// stops itself in place of a chosen system call (the preload's FAULT_STOP_AT), among
// them the syncs, copies, cuts and renames.
//
// POWER_CUTS sets the cuts per case and configuration, POWER_CUT_RANDOM_START the start
// value of the moments, CALLLOG_BIN a directory with the tools and recover_probe of
// another build to test. It needs root, loop devices and mkfs.xfs; without them it says
// why and is skipped. Its mounts live in a mount namespace of its own and its loop
// devices detach themselves at their last close, so that whatever ends the test, a kill
// included, takes them with it. A bad state's image is kept in power-cuts/kept of the
// build directory.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_io.h"
#include "fixtures.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr off_t kXfsBytes = off_t{1} << 30;
constexpr off_t kExt4Bytes = off_t{128} << 20;
constexpr std::size_t kKeptImages = 3;  // bad states kept per case and configuration
constexpr int kShownStates = 10;        // bad states told in full

#ifndef POWER_CUTS
#define POWER_CUTS 20
#endif

int CutsWanted() {
    const char* v = std::getenv("POWER_CUTS");
    return std::max(v != nullptr ? std::atoi(v) : POWER_CUTS, 1);
}

unsigned RandomStart() {
    const char* v = std::getenv("POWER_CUT_RANDOM_START");
    return v != nullptr ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 20240520U;
}

// A program of the build under test.
std::string Program(const std::string& name) {
    const char* bin = std::getenv("CALLLOG_BIN");
    return bin != nullptr && *bin != '\0' ? std::string(bin) + "/" + name : ProgramPath(name);
}

// Where the images and mount points are, beside the build's programs.
fs::path WorkRoot() {
    return fs::path(ProgramPath("")).parent_path().parent_path() / "power-cuts";
}

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// --- The machinery: commands, loop devices, mounts, copies -----------------------------

// The path of a system program, also where a user's PATH leaves out the sbin folders.
std::string FindProgram(const std::string& name) {
    const char* searched = std::getenv("PATH");
    std::string dirs = searched != nullptr ? searched : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        std::string path = dir;
        path += '/';
        path += name;
        if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Runs a command; its exit code, with both its output streams in output.
int Command(const std::vector<std::string>& args, std::string& output) {
    std::vector<std::string> store = args;
    store[0] = FindProgram(args[0]);
    if (store[0].empty()) {
        output = args[0] + " is not installed";
        return 127;
    }
    std::vector<char*> argv = CStrings(store);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
    const pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    output.clear();
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void MustRun(const std::vector<std::string>& args) {
    std::string output;
    if (Command(args, output) != 0) throw std::runtime_error(args[0] + " failed: " + output);
}

// A loop device of the test's on an image. The kernel detaches it at its last close,
// and the test holds it open until it lets it go, so that none outlives the test.
class Loop {
  public:
    // On the loop device of that number, or on any free one (-1). Nothing when that one
    // is not to be had.
    static std::optional<Loop> Attach(const fs::path& image, int number) {
        const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (backing < 0) Fail("open " + image.string());
        std::optional<Loop> loop;
        for (int attempt = 0; attempt < 2000 && !loop; ++attempt) {
            int n = number;
            if (n < 0) {
                const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
                if (control < 0) Fail("/dev/loop-control");
                n = ioctl(control, LOOP_CTL_GET_FREE);
                close(control);
                if (n < 0) Fail("no free loop device");
            }
            const int fd = open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) Fail("/dev/loop" + std::to_string(n));
            loop_config config{};
            config.fd = static_cast<__u32>(backing);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                loop.emplace(n, fd);
                break;
            }
            const int error = errno;
            close(fd);
            if (error != EBUSY) {
                errno = error;
                Fail("attaching " + image.string());
            }
            // Another program took it first (a free one is looked for again), or one of
            // the test's own is still on its way out.
            if (number >= 0) std::this_thread::sleep_for(microseconds(500));
        }
        close(backing);
        return loop;
    }

    Loop(int number, int fd) : loopNumber(number), loopFd(fd) {}
    Loop(Loop&& other) noexcept
        : loopNumber(other.loopNumber), loopFd(std::exchange(other.loopFd, -1)) {}
    Loop& operator=(Loop&& other) noexcept {
        if (this != &other) {
            Detach();
            loopNumber = other.loopNumber;
            loopFd = std::exchange(other.loopFd, -1);
        }
        return *this;
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() { Detach(); }

    int Number() const { return loopNumber; }
    std::string Device() const { return "/dev/loop" + std::to_string(loopNumber); }

    // Lets it go: detached at once when nothing else has it open.
    void Detach() {
        if (loopFd < 0) return;
        ioctl(loopFd, LOOP_CLR_FD, 0);
        close(loopFd);
        loopFd = -1;
    }

  private:
    int loopNumber;
    int loopFd;
};

// A mount of the test's, taken down when it goes.
class Mounted {
  public:
    // Nothing, errno telling why, when the file system cannot be mounted there.
    static std::optional<Mounted> Make(const std::string& device, const fs::path& at,
                                       const char* type, const char* options) {
        if (mount(device.c_str(), at.c_str(), type, 0, options) != 0) return std::nullopt;
        return Mounted(at);
    }

    static Mounted Must(const std::string& device, const fs::path& at, const char* type) {
        std::optional<Mounted> m = Make(device, at, type, "");
        if (!m) Fail(std::string("mounting ") + type + " of " + device);
        return std::move(*m);
    }

    Mounted(Mounted&& other) noexcept : mountPoint(std::exchange(other.mountPoint, {})) {}
    Mounted& operator=(Mounted&& other) noexcept {
        if (this != &other) {
            Unmount();
            mountPoint = std::exchange(other.mountPoint, {});
        }
        return *this;
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    ~Mounted() { Unmount(); }

  private:
    explicit Mounted(fs::path at) : mountPoint(std::move(at)) {}

    void Unmount() {
        if (mountPoint.empty()) return;
        // A process that has just been killed may hold it a moment longer.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (umount2(mountPoint.c_str(), 0) == 0 || errno != EBUSY) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        umount2(mountPoint.c_str(), MNT_DETACH);
    }

    fs::path mountPoint;
};

// A copy that shares the blocks of the file: made at once, with what the file holds.
int Clone(const fs::path& from, const fs::path& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int rc = in >= 0 && out >= 0 ? ioctl(out, FICLONE, in) : -1;
    const int error = errno;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    errno = error;
    return rc;
}

// Once a process: a mount namespace of its own, whose mounts no one else sees and which
// the kernel takes down when the process ends. Why the test cannot run, or nothing.
const std::string& Unavailable() {
    static const std::string why = []() -> std::string {
        if (geteuid() != 0) return "needs root for its loop devices and mounts";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot have mounts of its own: ") + std::strerror(errno);
        }
        if (access("/dev/loop-control", R_OK | W_OK) != 0) {
            return std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
        }
        if (FindProgram("mkfs.xfs").empty())
            return "mkfs.xfs is missing (apt-get install xfsprogs)";
        if (FindProgram("mkfs.ext4").empty()) {
            return "mkfs.ext4 is missing (apt-get install e2fsprogs)";
        }
        return {};
    }();
    return why;
}

void MakeImage(const fs::path& path, off_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, bytes) != 0) Fail("making " + path.string());
    close(fd);
}

// The files of a directory, with their bytes.
Files FilesIn(const fs::path& dir) {
    Files files;
    const std::optional<std::vector<std::string>> names = NamesIn(dir.string());
    if (!names) Fail("listing " + dir.string());
    for (const std::string& name : *names) {
        files[name] = ReadWholeFile((dir / name).string()).value_or("<not a readable file>");
    }
    return files;
}

// The clock preload keeps shared memory named after the process and removes it at the
// end; a killed run leaves it behind.
void ForgetClockOf(int pid) {
    std::error_code ec;
    fs::remove("/dev/shm/faketime_shm_" + std::to_string(pid), ec);
    fs::remove("/dev/shm/sem.faketime_sem_" + std::to_string(pid), ec);
}

// --- The fixture and the cases ---------------------------------------------------------

// Calls with the ids from firstId on, in runs of one month each: a third of May 2024,
// which stays, the rest of the months from `from` (months since 2000) to April 2024. The
// durations and numbers give callfix and localdel lines to drop.
std::string Calls(std::mt19937& rng, int count, int firstId, int from) {
    static const char* const kDurations[] = {"00:03:12", "00:00:12", "00:00:30",
                                             "01:02:03", "00:00:29", "00:15:00"};
    static const char* const kNumbers[] = {"8(495)123-45-67", "23-45-67", "07(3822)44-55-66", "812",
                                           "8-800-200-02-00", "52-17-40"};
    const auto pick = [&rng](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(rng);
    };
    constexpr int kMay2024 = 24 * 12 + 4;
    std::string text;
    for (int id = firstId; id < firstId + count;) {
        const int month = pick(0, 2) == 0 ? kMay2024 : pick(from, kMay2024 - 1);
        for (int n = pick(1, 40); n > 0 && id < firstId + count; --n, ++id) {
            // Drawn in this order, so that every compiler makes the same calls.
            const char* number = kNumbers[pick(0, 5)];
            const char* duration = kDurations[pick(0, 5)];
            const int day = pick(1, 28);
            text += CallLine({.date = DateOf(day, month % 12 + 1, Digits(month / 12, 2)),
                              .duration = duration,
                              .tag = IdTag(id),
                              .number = number}) +
                    "\r\n";
        }
    }
    return text;
}

// The directory every case starts from: Data.tel of 200,000 calls (10.6 MB) from 2022 on,
// DataQUOR.txt of 30,000 from October 2023 on, an archive of each that the pass appends
// to, Scan.cfg (a scan due, or one seven days away) and MovShort.cfg.
Files Fixture(bool scanDue) {
    static const Files common = [] {
        std::mt19937 rng(24);
        Files f;
        f["Data.tel"] = Calls(rng, 200000, 1, 22 * 12);
        f["DataQUOR.txt"] = Calls(rng, 30000, 300001, 23 * 12 + 9);
        std::vector<std::string> dt;
        std::vector<std::string> qu;
        dt.reserve(50);
        qu.reserve(20);
        for (int n = 0; n < 50; ++n) {
            dt.push_back(CallLine({.date = DateOf(n % 28 + 1, 6, "23"),
                                   .duration = "00:01:00",
                                   .tag = IdTag(900001 + n),
                                   .number = "812"}));
        }
        for (int n = 0; n < 20; ++n) {
            qu.push_back(CallLine({.date = DateOf(n + 1, 11, "23"),
                                   .duration = "00:02:00",
                                   .tag = IdTag(900101 + n),
                                   .number = "8"}));
        }
        f["Dt062023.tel"] = LogOf(dt);
        f["QU112023.tel"] = LogOf(qu);
        f["MovShort.cfg"] = LogOf({"MinDuration=30"});
        return f;
    }();
    Files f = common;
    f["Scan.cfg"] = scanDue ? LogOf({"SavingDayCount=31", "LastUpdate=01/05/24", "ScanPeriod=0"})
                            : LogOf({"ScanPeriod=7", "LastUpdate=18/05/2024", "SavingDayCount=31",
                                     "written by hand, the archiver puts its own three lines"});
    return f;
}

struct Case {
    const char* name;
    const char* tool;
    const char* input = "";  // standard input
    // The files the run changes, each to be its old text or its new one after a cut.
    std::vector<std::string> rewritten = {};
    // May stand after the recovery, when the power went before the journal knew it; the
    // next pass empties and removes it.
    std::vector<std::string> temporaries = {};
    std::string appended = {};  // filejoin: the file appended to the first one
    bool scanDue = true;
    bool archives = false;  // the calls of Data.tel and DataQUOR.txt go to monthly archives
};

const Case kCases[] = {
    {.name = "callarch",
     .tool = "callarch",
     .rewritten = {"Data.tel", "DataQUOR.txt", "Scan.cfg"},
     .temporaries = {"DataTel.tmp"},
     .archives = true},
    {.name = "callfix",
     .tool = "callfix",
     .rewritten = {"Data.tel"},
     .temporaries = {"DataTmp.tmp"}},
    {.name = "localdel",
     .tool = "localdel",
     .rewritten = {"Data.tel"},
     .temporaries = {"DataTel.tmp"}},
    {.name = "filejoin",
     .tool = "filejoin",
     .input = "DataQUOR.txt\nData.tel\n",
     .rewritten = {"DataQUOR.txt"},
     .appended = "Data.tel"},
    {.name = "ScanCfgSave", .tool = "callarch", .rewritten = {"Scan.cfg"}, .scanDue = false},
};

// In the names of failed cases.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

RunOptions ToolOptions(const Case& c, const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.date = kToday;
    options.input = c.input;
    options.env = env;
    if (!env.empty()) options.preload = ProgramPath("libsyscall_faults.so");
    return options;
}

// --- The checks ------------------------------------------------------------------------

constexpr const char* kRecovers = "the recovery succeeds and leaves no journal";
constexpr const char* kOldOrNew = "each file the run changes is its old text or its new one";
constexpr const char* kOthersKept = "every other file is as before";
constexpr const char* kArchiveKeepsOld = "each archive keeps its old bytes";
constexpr const char* kArchiveFollowsLog =
    "an archive is as before when its log's pass did not complete, and whole when it did";
constexpr const char* kRecordsOnce = "every record is once in its log or an archive";
constexpr const char* kRerunCompletes = "the next run ends with 0 and the files of a run never cut";

struct Problem {
    const char* promise;
    std::string detail;
};

using Problems = std::vector<Problem>;

// How a run ended: its code and the last line it wrote, the cause where it names one.
std::string Ending(const RunResult& r) {
    std::string text = r.err.empty() ? r.out : r.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t line = text.find_last_of('\n');
    return "it ended with " + std::to_string(r.exitCode) +
           (text.empty() ? "" : ": " + text.substr(line == std::string::npos ? 0 : line + 1));
}

bool Same(const Files& a, const Files& b, const std::string& name) {
    return a.contains(name) == b.contains(name) && Get(a, name) == Get(b, name);
}

std::string Number(std::size_t n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

std::size_t FirstDifference(const std::string& a, const std::string& b) {
    const auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(pa - a.begin());
}

// What a file holds beside its old and its new text: sizes, where it parts from each,
// and any zero bytes.
std::string Describe(const std::string& name, const Files& now, const Files& old,
                     const Files& updated) {
    if (!now.contains(name)) return name + " is missing";
    const std::string& text = now.at(name);
    std::string s = name + ": " + Number(text.size()) + " bytes";
    const auto against = [&](const char* what, const Files& files) {
        if (!files.contains(name)) return std::string(", ") + what + " none";
        const std::string& other = files.at(name);
        return std::string(", ") + what + " " + Number(other.size()) + " bytes" +
               (text == other ? " (the same)"
                              : " (parts at byte " + Number(FirstDifference(text, other)) + ")");
    };
    s += against("old", old) + against("new", updated);
    if (const std::size_t zero = text.find('\0'); zero != std::string::npos) {
        const std::size_t run = text.find_first_not_of('\0', zero);
        s += "; " + Number(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'))) +
             " zero bytes, the first " +
             Number((run == std::string::npos ? text.size() : run) - zero) + " of them from byte " +
             Number(zero);
    }
    return s;
}

// The lines of a text and how often each stands there; a part line counts as a line.
void Count(std::string_view text, int sign, std::unordered_map<std::string_view, int>& lines) {
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        lines[text.substr(0, end)] += sign;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    }
}

// The log whose calls an archive takes, or nothing for a name of no archive.
std::string LogOfArchive(const std::string& name) {
    if (!name.ends_with(".tel") || name.size() != 12) return {};
    if (name.starts_with("Dt")) return "Data.tel";
    if (name.starts_with("QU")) return "DataQUOR.txt";
    return {};
}

std::set<std::string> Names(std::initializer_list<const Files*> sets) {
    std::set<std::string> names;
    for (const Files* files : sets) {
        for (const auto& entry : *files) names.insert(entry.first);
    }
    return names;
}

// Every call of the logs before the run once in a log or among the lines an archive
// gained; what is not, told with the first of its kind and where it stands.
void CheckRecordsOnce(const Files& before, const Files& now, Problems& problems) {
    std::unordered_map<std::string_view, int> balance;  // found less expected
    for (const char* log : {"Data.tel", "DataQUOR.txt"}) {
        if (before.contains(log)) Count(before.at(log), -1, balance);
        if (now.contains(log)) Count(now.at(log), 1, balance);
    }
    for (const auto& [name, text] : now) {
        if (LogOfArchive(name).empty()) continue;
        Count(text, 1, balance);
        if (before.contains(name)) Count(before.at(name), -1, balance);
    }
    std::size_t lost = 0;
    std::size_t doubled = 0;
    std::size_t strange = 0;
    std::string firstLost;
    std::string firstDoubled;
    std::string firstStrange;
    std::unordered_map<std::string_view, int> expected;
    for (const char* log : {"Data.tel", "DataQUOR.txt"}) {
        if (before.contains(log)) Count(before.at(log), 1, expected);
    }
    for (const auto& [line, n] : balance) {
        if (n < 0) {
            lost += static_cast<std::size_t>(-n);
            if (firstLost.empty() || line < firstLost) firstLost = line;
        } else if (n > 0 && expected.contains(line)) {
            doubled += static_cast<std::size_t>(n);
            if (firstDoubled.empty() || line < firstDoubled) firstDoubled = line;
        } else if (n > 0) {
            strange += static_cast<std::size_t>(n);
            if (firstStrange.empty()) firstStrange = line;
        }
    }
    if (lost + doubled + strange == 0) return;
    const auto where = [&now](const std::string& line) {
        std::string files;
        for (const auto& [name, text] : now) {
            if (text.find(line + "\r\n") != std::string::npos) files += " " + name;
        }
        return files.empty() ? std::string(" nowhere") : files;
    };
    std::string s = Number(lost) + " lost, " + Number(doubled) + " more than once, " +
                    Number(strange) + " lines that no log held";
    if (!firstLost.empty()) s += "; lost first: [" + firstLost + "]";
    if (!firstDoubled.empty())
        s += "; twice first: [" + firstDoubled + "] in" + where(firstDoubled);
    if (!firstStrange.empty()) {
        s += "; a line no log held: " + Number(firstStrange.size()) + " bytes" +
             (firstStrange.find('\0') != std::string::npos ? " with zero bytes" : "");
    }
    problems.push_back({kRecordsOnce, s});
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What the recovery must leave: each change done or undone, whole.
void CheckRecovered(const Case& c, const Files& before, const Files& after,
                    const RunResult& recovery, const Files& now, Problems& problems) {
    if (recovery.exitCode != 0) {
        problems.push_back({kRecovers, Ending(recovery)});
    }
    std::map<std::string, bool> passed;  // by log: its pass completed
    for (const std::string& name : Names({&before, &after, &now})) {
        const bool archive = c.archives && !LogOfArchive(name).empty();
        if (name.ends_with(".jnl")) {
            problems.push_back(
                {kRecovers, name + " is left (" + Number(Get(now, name).size()) + " bytes)"});
        } else if (Listed(c.rewritten, name)) {
            if (Same(now, before, name)) {
                passed[name] = false;
            } else if (Same(now, after, name)) {
                passed[name] = true;
            } else {
                problems.push_back({kOldOrNew, Describe(name, now, before, after)});
            }
        } else if (!archive && !Listed(c.temporaries, name) && !Same(now, before, name)) {
            problems.push_back({kOthersKept, Describe(name, now, before, after)});
        }
    }
    if (!c.archives) return;
    for (const std::string& name : Names({&before, &after, &now})) {
        const std::string log = LogOfArchive(name);
        if (log.empty()) continue;
        if (before.contains(name) && !Get(now, name).starts_with(before.at(name))) {
            problems.push_back({kArchiveKeepsOld, Describe(name, now, before, after)});
        }
        if (passed.contains(log) && !Same(now, passed[log] ? after : before, name)) {
            problems.push_back({kArchiveFollowsLog, Describe(name, now, before, after) + ", with " +
                                                        log + (passed[log] ? " new" : " old")});
        }
    }
    CheckRecordsOnce(before, now, problems);
}

// What the next run must leave: the files of a run never cut; filejoin appends once
// more to what the recovery left joined.
void CheckRerun(const Case& c, const Files& before, const Files& after, const Files& recovered,
                const RunResult& rerun, const Files& now, Problems& problems) {
    if (rerun.exitCode != 0) {
        problems.push_back({kRerunCompletes, Ending(rerun)});
    }
    Files expected = after;
    if (!c.appended.empty() && Same(recovered, after, c.rewritten.front())) {
        expected[c.rewritten.front()] += Get(before, c.appended);
    }
    bool differs = false;
    for (const std::string& name : Names({&expected, &now})) {
        if (Same(now, expected, name)) continue;
        differs = true;
        problems.push_back({kRerunCompletes,
                            expected.contains(name)
                                ? Describe(name, now, before, expected)
                                : name + " is left (" + Number(Get(now, name).size()) + " bytes)"});
    }
    if (differs && c.archives) CheckRecordsOnce(before, now, problems);
}

// --- The rig: the XFS file system and the image every cut starts from ---------------------

struct Rig {
    fs::path dir;    // its images and mount points
    fs::path xfs;    // the XFS file system's mount point
    fs::path mnt;    // where a run's ext4 is mounted
    fs::path calls;  // the directory of the files in it
    fs::path start;  // the ext4 image with the fixture
    std::optional<Loop> xfsLoop;
    std::optional<Mounted> xfsMount;

    explicit Rig(const std::string& name)
        : dir(WorkRoot() / name),
          xfs(dir / "xfs"),
          mnt(dir / "mnt"),
          calls(mnt / "calls"),
          start(xfs / "start.img") {}
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    ~Rig() {
        xfsMount.reset();
        xfsLoop.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The XFS file system: why it cannot be had here, or nothing.
std::string MakeXfs(Rig& rig) {
    std::error_code ec;
    fs::remove_all(rig.dir, ec);  // what a killed run left
    fs::create_directories(rig.xfs);
    fs::create_directories(rig.mnt);
    const fs::path image = rig.dir / "xfs.img";
    MakeImage(image, kXfsBytes);
    std::string output;
    if (Command({"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image.string()}, output) != 0) {
        return "mkfs.xfs cannot make a file system that shares blocks: " + output;
    }
    rig.xfsLoop = Loop::Attach(image, -1);
    // Online discard gives the blocks of removed images back to the build's disk.
    rig.xfsMount = Mounted::Make(rig.xfsLoop->Device(), rig.xfs, "xfs", "discard");
    if (!rig.xfsMount) {
        return std::string("cannot mount an XFS file system: ") + std::strerror(errno);
    }
    MakeImage(rig.xfs / "probe", 4096);
    if (Clone(rig.xfs / "probe", rig.xfs / "probe.copy") != 0) {
        return std::string("XFS shares no blocks here: ") + std::strerror(errno);
    }
    return {};
}

void MakeStartImage(const Rig& rig, int blockSize, const Files& files) {
    MakeImage(rig.start, kExt4Bytes);
    MustRun({"mkfs.ext4", "-q", "-F", "-b", std::to_string(blockSize), rig.start.string()});
    std::optional<Loop> loop = Loop::Attach(rig.start, -1);
    const Mounted mounted = Mounted::Must(loop->Device(), rig.mnt, "ext4");
    fs::create_directory(rig.calls);
    for (const auto& [name, bytes] : files) {
        if (!WriteWholeFile((rig.calls / name).string(), bytes, 0644)) Fail("writing " + name);
    }
    sync();
}

struct TracedCall {
    long number = 0;
    std::string call;
    std::string name;
};

bool Changes(const TracedCall& c) {
    return c.call == "fsync" || c.call == "rename" || c.call == "unlink" || c.call == "link" ||
           c.call == "copy" || c.call == "fallocate" || c.call == "ftruncate";
}

// A run never cut: the files it leaves, its system calls and its time.
struct Uncut {
    Files after;
    std::vector<TracedCall> calls;
    long microseconds = 0;
};

// Waits until the tool stops itself or ends; true when it stopped.
bool StoppedOrEnded(const Running& running) {
    const auto deadline = Clock::now() + std::chrono::seconds(running.timeoutSeconds);
    while (Clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, running.pid, &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == running.pid) {
            return info.si_code == CLD_STOPPED;
        }
        std::this_thread::sleep_for(microseconds(100));
    }
    return false;
}

void RunUncut(const Rig& rig, const Case& c, Uncut& uncut) {
    for (const bool traced : {true, false}) {
        const fs::path image = rig.xfs / "run.img";
        if (Clone(rig.start, image) != 0) Fail("cloning the start image");
        std::optional<Loop> loop = Loop::Attach(image, -1);
        const Mounted mounted = Mounted::Must(loop->Device(), rig.mnt, "ext4");
        const std::string trace = (rig.dir / "trace").string();
        const std::vector<std::string> env{"FAULT_TRACE=" + trace};
        Running running = StartToolAt(Program(c.tool), rig.calls,
                                      ToolOptions(c, traced ? env : std::vector<std::string>{}));
        const auto started = Clock::now();
        while (!Ended(running)) std::this_thread::sleep_for(microseconds(50));
        const auto took = std::chrono::duration_cast<microseconds>(Clock::now() - started).count();
        const RunResult r = FinishTool(running);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const Files after = FilesIn(rig.calls);
        if (traced) {
            uncut.after = after;
            std::ifstream in(trace);
            for (std::string line; std::getline(in, line);) {
                std::istringstream fields(line);
                TracedCall call;
                std::string bytes;
                std::string regular;
                std::string offset;
                if (fields >> call.number >> call.call >> bytes >> regular >> offset >> call.name) {
                    uncut.calls.push_back(call);
                }
            }
            ASSERT_FALSE(uncut.calls.empty()) << "the preload traced no call";
        } else {
            uncut.microseconds = took;
            ASSERT_TRUE(after == uncut.after) << "two runs never cut leave other files";
        }
    }
}

// --- The cuts --------------------------------------------------------------------------

struct Cut {
    std::string what;
    long delayUs = -1;  // a cut while the tool runs on, that long after its start
    long call = 0;      // else a cut where the tool stops itself, in place of this call
};

struct Outcome {
    bool made = false;   // false: the tool had ended before the cut
    bool again = false;  // the loop device's number was taken meanwhile: to be cut again
    Problems problems;
};

RunResult RunIn(const std::string& program, const fs::path& dir, const RunOptions& options) {
    Running running = StartToolAt(program, dir, options);
    return FinishTool(running);
}

// One cut: a run on a fresh image cut, the copy mounted under the same or another device
// number, the recovery and the next run on it, each checked.
Outcome CutOnce(const Rig& rig, const Case& c, const Files& before, const Uncut& uncut,
                const Cut& cut, bool sameDevice) {
    Outcome outcome;
    const fs::path run = rig.xfs / "run.img";
    const fs::path copy = rig.xfs / "cut.img";
    if (Clone(rig.start, run) != 0) Fail("cloning the start image");
    std::optional<Loop> runLoop = Loop::Attach(run, -1);
    std::optional<Mounted> mounted = Mounted::Must(runLoop->Device(), rig.mnt, "ext4");
    struct stat runDir {};
    if (stat(rig.calls.c_str(), &runDir) != 0) Fail("stat");
    {
        std::vector<std::string> env;
        if (cut.delayUs < 0) env.push_back("FAULT_STOP_AT=" + std::to_string(cut.call));
        Running running = StartToolAt(Program(c.tool), rig.calls, ToolOptions(c, env));
        if (cut.delayUs >= 0) {
            std::this_thread::sleep_until(Clock::now() + microseconds(cut.delayUs));
            outcome.made = !Ended(running);
        } else {
            outcome.made = StoppedOrEnded(running);
        }
        // The power goes.
        if (outcome.made && Clone(run, copy) != 0) Fail("copying the image at the cut");
        running.Signal(SIGKILL);
        FinishTool(running);
        ForgetClockOf(running.pid);
    }
    mounted.reset();
    if (!outcome.made) return outcome;
    // The power is back: the disk comes up on the same loop device, or on another.
    std::optional<Loop> copyLoop;
    if (sameDevice) {
        const int number = runLoop->Number();
        runLoop.reset();
        copyLoop = Loop::Attach(copy, number);
        if (!copyLoop) {
            outcome.again = true;
            return outcome;
        }
    } else {
        copyLoop = Loop::Attach(copy, -1);
        runLoop.reset();
    }
    if (Clone(copy, rig.xfs / "state.img") != 0) Fail("keeping the state of the cut");
    mounted = Mounted::Must(copyLoop->Device(), rig.mnt, "ext4");
    struct stat nowDir {};
    if (stat(rig.calls.c_str(), &nowDir) != 0) Fail("stat");
    if ((nowDir.st_dev == runDir.st_dev) != sameDevice || nowDir.st_ino != runDir.st_ino) {
        throw std::runtime_error("the copy came up under the wrong device number");
    }
    const RunResult recovery = RunIn(Program("recover_probe"), rig.calls, {});
    const Files recovered = FilesIn(rig.calls);
    CheckRecovered(c, before, uncut.after, recovery, recovered, outcome.problems);
    const RunResult rerun = RunIn(Program(c.tool), rig.calls, ToolOptions(c));
    CheckRerun(c, before, uncut.after, recovered, rerun, FilesIn(rig.calls), outcome.problems);
    return outcome;
}

// The moments of the cuts: by turns after a delay, spread evenly over the time of a run
// never cut, and at a system call, by turns one that syncs, copies, cuts, renames or
// removes (or the call next to it) and any call.
std::vector<Cut> PlanCuts(const Uncut& uncut, int count, std::mt19937& rng) {
    std::vector<long> changing;
    for (const TracedCall& call : uncut.calls) {
        if (!Changes(call)) continue;
        for (long n = std::max(call.number - 1, 1L); n <= call.number + 1; ++n) {
            changing.push_back(n);
        }
    }
    const long total = static_cast<long>(uncut.calls.size());
    const auto uniform = [&rng](long low, long high) {
        return std::uniform_int_distribution<long>(low, high)(rng);
    };
    const int delays = (count + 1) / 2;
    double delay = 0;  // the delays so far
    std::vector<Cut> cuts;
    for (int i = 0; i < count; ++i) {
        Cut cut;
        if (i % 2 == 0) {
            const double slot =
                (delay++ + std::uniform_real_distribution<double>(0, 1)(rng)) / delays;
            cut.delayUs = static_cast<long>(slot * static_cast<double>(uncut.microseconds));
            cut.what = "after " + std::to_string(cut.delayUs) + " us";
        } else {
            cut.call = i % 4 == 1 && !changing.empty()
                           ? changing[static_cast<std::size_t>(
                                 uniform(0, static_cast<long>(changing.size()) - 1))]
                           : uniform(1, total);
            cut.call = std::min(cut.call, total);
            const TracedCall& at = uncut.calls[static_cast<std::size_t>(cut.call - 1)];
            cut.what = "before call " + std::to_string(cut.call) + " of " + std::to_string(total) +
                       " (" + at.call + " " + at.name + ")";
        }
        cuts.push_back(cut);
    }
    return cuts;
}

using Setup = std::tuple<Case, int, bool>;  // the case, the block size, the same device

std::string Label(const Setup& setup) {
    const auto& [c, blockSize, sameDevice] = setup;
    return std::string(c.name) + (blockSize == 1024 ? "_1KiB" : "_4KiB") +
           (sameDevice ? "_SameDevice" : "_OtherDevice");
}

class RealPowerCut : public testing::TestWithParam<Setup> {};

TEST_P(RealPowerCut, TheNextStartLeavesTheOldFilesOrTheNew) {
    const auto& [c, blockSize, sameDevice] = GetParam();
    if (const std::string& why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string name = Label(GetParam());
    const auto started = Clock::now();
    Rig rig(name);
    // The bad states kept by an earlier run of this case.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(WorkRoot() / "kept", ec)) {
        if (entry.path().filename().string().starts_with(name + "-cut")) fs::remove(entry, ec);
    }
    if (const std::string why = MakeXfs(rig); !why.empty()) GTEST_SKIP() << why;
    const Files before = Fixture(c.scanDue);
    MakeStartImage(rig, blockSize, before);
    Uncut uncut;
    ASSERT_NO_FATAL_FAILURE(RunUncut(rig, c, uncut));
    for (const std::string& file : c.rewritten) {
        ASSERT_FALSE(Same(uncut.after, before, file)) << "a run never cut leaves " << file;
    }
    {
        Problems problems;
        if (c.archives) CheckRecordsOnce(before, uncut.after, problems);
        ASSERT_TRUE(problems.empty()) << "a run never cut: " << problems.front().detail;
    }

    const int wanted = CutsWanted();
    std::mt19937 rng(RandomStart() + static_cast<unsigned>(std::hash<std::string>{}(name)));
    int made = 0;
    int late = 0;
    int again = 0;
    std::vector<std::string> bad;
    std::map<std::string, int> byPromise;
    Uncut planned = uncut;
    // A run under load can end well before the uncut one did; rounds go on, each planned on the
    // shorter time, until the cuts are made.
    for (int round = 0; made < wanted && round < 16; ++round) {
        for (const Cut& cut : PlanCuts(planned, wanted - made, rng)) {
            const Outcome o = CutOnce(rig, c, before, uncut, cut, sameDevice);
            if (o.again) {
                ++again;
                continue;
            }
            if (!o.made) {
                // Past the end of this run: the runs are taken to be that long from now on.
                ++late;
                if (cut.delayUs >= 0) planned.microseconds = std::max(cut.delayUs, 1L);
                continue;
            }
            ++made;
            if (o.problems.empty()) continue;
            std::string text = "cut " + std::to_string(made) + " " + cut.what + ":";
            std::set<std::string> promises;
            for (const Problem& p : o.problems) {
                text += "\n    " + std::string(p.promise) + ": " + p.detail;
                promises.insert(p.promise);
            }
            for (const std::string& p : promises) ++byPromise[p];
            if (bad.size() < kKeptImages) {
                const fs::path to =
                    WorkRoot() / "kept" / (name + "-cut" + std::to_string(made) + ".img");
                fs::create_directories(to.parent_path());
                MustRun({"cp", "--sparse=always", (rig.xfs / "state.img").string(), to.string()});
                text += "\n    the disk at the cut: " + to.string();
            }
            bad.push_back(text);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << name << ": " << made << " cuts of a run of " << uncut.microseconds << " us and "
              << uncut.calls.size() << " system calls, " << late << " after its end, " << again
              << " made again (the device number was taken), " << bad.size() << " bad states, "
              << seconds << " s, random start " << RandomStart() << "\n";
    EXPECT_GE(made, wanted) << "too few cuts came while the tool ran";
    std::string told;
    for (std::size_t i = 0; i < bad.size() && i < kShownStates; ++i) told += "\n  " + bad[i];
    std::string tally;
    for (const auto& [promise, n] : byPromise) {
        tally += "\n  " + std::to_string(n) + " cuts: " + promise;
    }
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << made
                             << " cuts left a bad state; broken:" << tally
                             << "\nthe first ones:" << told;
}

INSTANTIATE_TEST_SUITE_P(PowerCut, RealPowerCut,
                         testing::Combine(testing::ValuesIn(kCases), testing::Values(1024, 4096),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<Setup>& p) { return Label(p.param); });

}  // namespace
