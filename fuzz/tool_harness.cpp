#include "tool_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeparator = "--8<--";
constexpr std::string_view kMebibyteToken = "<MiB>";
constexpr std::string_view kNoFile = "<none>";
constexpr std::size_t kMebibyte = std::size_t{1} << 20;
// A mebibyte of CR would be a million empty lines, which the checks take seconds over.
constexpr std::size_t kManyLineEnds = std::size_t{1} << 16;
// Bounds the bytes one input can make, so that a run stays short.
constexpr int kMaxExpansions = 3;
// A run of these tools on a few mebibytes takes well under a second.
constexpr int kTimeLimitMs = 20000;
// The leak check at the end of a run costs more than the run: one run in this many
// makes it, chosen by the files of the run, so that a finding repeats.
constexpr std::uint64_t kLeakCheckEvery = 8;

// FNV-1a of the files of the run.
std::uint64_t filesHash = 0;

void Mix(std::string_view bytes) {
    for (const char c : bytes) {
        filesHash ^= static_cast<unsigned char>(c);
        filesHash *= 1099511628211ULL;
    }
}

struct Dirs {
    fs::path work;  // the tool's current directory
    fs::path io;    // its standard streams
};

fs::path MakeTempDir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / stem).string() + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

fs::path scratchRoot;

void RemoveScratch() {
    std::error_code ec;
    fs::remove_all(scratchRoot, ec);
}

const Dirs& TheDirs() {
    static const Dirs dirs = [] {
        Dirs d;
        scratchRoot = MakeTempDir("calllog-fuzz-");
        d.work = scratchRoot / "work";
        d.io = scratchRoot / "io";
        fs::create_directory(d.work);
        fs::create_directory(d.io);
        std::atexit(RemoveScratch);
        return d;
    }();
    return dirs;
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        std::abort();
    }
}

std::string Expand(std::string_view part, int& expansions) {
    std::string out;
    for (;;) {
        const std::size_t at = part.find(kMebibyteToken);
        if (at == std::string_view::npos || expansions == kMaxExpansions) break;
        out.append(part.substr(0, at));
        const char fill = out.empty() ? 'x' : out.back();
        out.append(fill == '\r' ? kManyLineEnds : kMebibyte, fill);
        ++expansions;
        part.remove_prefix(at + kMebibyteToken.size());
    }
    out.append(part);
    return out;
}

// Waits for the child at most the time limit; true when it ended.
bool WaitFor(pid_t pid, int& status) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeLimitMs);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (pidfd >= 0) close(pidfd);
    return true;
}

void PrintRun(const ToolRun& run) {
    std::fprintf(stderr, "exit code %d, signal %d%s\n--- standard output:\n%s\n", run.exitCode,
                 run.signal, run.timedOut ? ", timed out" : "", run.out.c_str());
    std::fprintf(stderr, "--- standard error:\n%s\n", run.err.c_str());
}

}  // namespace

std::vector<Part> SplitInput(const std::uint8_t* data, std::size_t size) {
    std::string_view left(reinterpret_cast<const char*>(data), size);
    std::vector<Part> parts;
    int expansions = 0;
    for (;;) {
        const std::size_t at = left.find(kSeparator);
        const std::string_view part = left.substr(0, std::min(at, left.size()));
        if (part == kNoFile) {
            parts.emplace_back();
        } else {
            parts.emplace_back(Expand(part, expansions));
        }
        if (at == std::string_view::npos) break;
        left.remove_prefix(at + kSeparator.size());
        if (left.starts_with("\n")) left.remove_prefix(1);
    }
    return parts;
}

Part PartAt(const std::vector<Part>& parts, std::size_t index) {
    if (index < parts.size()) return parts[index];
    return std::nullopt;
}

void PrepareScratch(const std::vector<ScratchFile>& files) {
    const Dirs& dirs = TheDirs();
    for (const auto& e : fs::directory_iterator(dirs.work)) fs::remove_all(e.path());
    filesHash = 14695981039346656037ULL;
    for (const ScratchFile& f : files) {
        Mix(f.name);
        if (f.bytes) WriteFile(dirs.work / f.name, *f.bytes);
        if (f.bytes) Mix(*f.bytes);
    }
}

std::optional<std::string> ScratchRead(const std::string& name) {
    const fs::path p = TheDirs().work / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return Slurp(p);
}

std::string ScratchPath(const std::string& name) {
    return (TheDirs().work / name).string();
}

std::vector<std::string> ScratchNames() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(TheDirs().work)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

ToolRun RunInScratch(const char* tool, std::string_view stdinBytes, bool fixedDay) {
    const Dirs& dirs = TheDirs();
    static const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string program = (beside / tool).string();
    const std::string inPath = (dirs.io / "in").string();
    const std::string outPath = (dirs.io / "out").string();
    const std::string errPath = (dirs.io / "err").string();
    WriteFile(inPath, stdinBytes);
    Mix(stdinBytes);
    const std::string leaks =
        filesHash % kLeakCheckEvery == 0 ? "detect_leaks=1" : "detect_leaks=0";

    std::vector<std::string> env = {"LANG=C.UTF-8", "PATH=/usr/bin:/bin",
                                    "UBSAN_OPTIONS=print_stacktrace=1"};
    if (fixedDay) {
        env.emplace_back("LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
        env.emplace_back("FAKETIME=@2024-05-20 12:00:00");
        env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
        env.emplace_back("TZ=UTC");
        // The allocator of clang's sanitizers reads the clock while it holds a lock; the
        // preloaded clock then allocates on its first call, and the run deadlocks (or
        // not, by the length of the program's path) unless the allocator keeps the
        // clock out of it.
        env.push_back("ASAN_OPTIONS=" + leaks +
                      ":verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1");
    } else {
        env.push_back("ASAN_OPTIONS=" + leaks);
    }
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string programPath = program;
    char* argv[] = {programPath.data(), nullptr};

    // A spawn, not a fork: the fuzzer's large address space is not copied for every run.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, dirs.work.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(spawned));
        std::abort();
    }
    ToolRun run;
    int status = 0;
    if (!WaitFor(pid, status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        run.timedOut = true;
    }
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    run.out = Slurp(outPath);
    run.err = Slurp(errPath);
    return run;
}

void Expect(bool ok, const char* what, const ToolRun* run) {
    if (ok) return;
    std::fprintf(stderr, "\n*** %s\n", what);
    if (run != nullptr) PrintRun(*run);
    std::abort();
}

void ExpectOrderlyEnd(const ToolRun& run, bool failStopAllowed) {
    Expect(!run.timedOut, "the run did not end within the time limit", &run);
    Expect(run.signal == 0, "a signal ended the run", &run);
    const bool sanitizer = run.err.find("Sanitizer") != std::string::npos ||
                           run.err.find("runtime error:") != std::string::npos;
    Expect(!sanitizer, "a sanitizer reported a fault", &run);
    if (run.exitCode == 0) return;
    Expect(failStopAllowed, "the run ended with a non-zero exit code", &run);
    char report[32];
    std::snprintf(report, sizeof report, "Runtime error %03d at 0000:", run.exitCode);
    Expect(run.out.find(report) != std::string::npos,
           "a non-zero exit code without the error report that names it", &run);
}
