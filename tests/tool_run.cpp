/*
 * Runs the built programs as child processes for the tests, each case in a temporary directory
 * that is removed with its Scratch. StartToolAt sends the child's output to files in a second
 * temporary directory and feeds its input through a pipe that stays open. The Running it returns
 * goes to FinishTool, which closes the input, reaps the child, collects the output and removes
 * that second directory. In between, a test may read the output so far, send signals or wait for
 * the process to sleep.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "file_io.h"
#include "text/cp866.h"

#ifndef PROGRAM_DIR
#error "PROGRAM_DIR names the directory of the built programs"
#endif

namespace fs = std::filesystem;

namespace {

// mkdtemp overwrites the six X's in place, so pattern holds the real name afterwards.
fs::path MakeTempDir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / stem).string() + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A failed read gives an empty text, so Scratch::Read checks that the name exists first.
std::string Slurp(const fs::path& p) {
    return ReadWholeFile(p.string()).value_or("");
}

}  // namespace

Scratch::Scratch() : dir(MakeTempDir("calllog-case-")) {}

// The filesystem calls report through ec, as an exception leaving a destructor would end the test
// program.
Scratch::~Scratch() {
    std::error_code ec;
    // Give back write rights that a case took away, so that removal succeeds; never
    // through a link, whose target may be a file outside.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink(ec)) continue;
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The walk above visits what is in dir but not dir itself.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

void Scratch::Write(const std::string& name, std::string_view bytes) const {
    if (!WriteWholeFile((dir / name).string(), bytes, 0666)) {
        throw std::runtime_error("cannot write " + name);
    }
}

std::string Scratch::Read(const std::string& name) const {
    if (!Exists(name)) throw std::runtime_error("no file " + name);
    return Slurp(dir / name);
}

// symlink_status does not follow links, so a link whose target is gone still counts as existing.
bool Scratch::Exists(const std::string& name) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(dir / name, ec));
}

std::vector<std::string> Scratch::Files() const {
    std::optional<std::vector<std::string>> names = NamesIn(dir.string());
    if (!names) throw std::runtime_error("cannot list " + dir.string());
    return *names;
}

std::string ProgramPath(const std::string& name) {
    return std::string(PROGRAM_DIR) + "/" + name;
}

Running StartTool(const std::string& name, const Scratch& scratch, const RunOptions& options) {
    return StartToolAt(ProgramPath(name), scratch.dir, options);
}

// Returns while the tool still runs. The arrays are built before the fork, and argvStore and env
// must live until execve, as argv and envp point into them.
Running StartToolAt(const std::string& program, const fs::path& dir, const RunOptions& options) {
    Running running;
    running.ioDir = MakeTempDir("calllog-io-").string();
    running.timeoutSeconds = options.timeoutSeconds;
    const std::string outPath = running.ioDir + "/out";
    const std::string errPath = running.ioDir + "/err";
    std::vector<std::string> env = ToolEnvironment(options.date, options.preload, options.env);
    std::vector<std::string> argvStore{program};
    for (const std::string& a : options.args) argvStore.push_back(a);
    std::vector<char*> argv = CStrings(argvStore);
    std::vector<char*> envp = CStrings(env);

    int pipeFds[2];
    // Close-on-exec keeps the write end out of other children; a copy held there would keep this
    // tool from seeing the end of its input. The dup2 copy on descriptor 0 does not carry the
    // flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A new session has no controlling terminal, so the tool cannot reach the test's own
        // through /dev/tty.
        setsid();
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(pipeFds[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        // The tool starts with only the three standard files, whatever the test holds
        // open: the files it may still open depend on that.
        close_range(3, ~0U, 0);
        // A negative value keeps the inherited limit, while 0 is a real one. It also covers the
        // tool's standard output and error, which are regular files here.
        if (options.fileSizeLimit >= 0) {
            const rlimit lim{static_cast<rlim_t>(options.fileSizeLimit),
                             static_cast<rlim_t>(options.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        // The limit is one above the highest descriptor allowed, so 5 leaves the tool 3 and 4
        // beside its standard files.
        if (options.openFileLimit >= 0) {
            const rlimit lim{static_cast<rlim_t>(options.openFileLimit),
                             static_cast<rlim_t>(options.openFileLimit)};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        // An ignored signal stays ignored across execve, and the parent ignores SIGPIPE from its
        // first start on.
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // With the read end still open here, a write after the tool's exit would not fail and could
    // block once the pipe is full.
    close(pipeFds[0]);
    running.pid = pid;
    running.inputFd = pipeFds[1];
    // A tool that stops reading early must not block the test on a full pipe.
    signal(SIGPIPE, SIG_IGN);
    // write may take only part of the text; an error drops the rest. The pipe then stays open, so
    // the tool sees no end of input before CloseInput.
    std::string_view left = options.input;
    while (!left.empty()) {
        const ssize_t w = write(running.inputFd, left.data(), left.size());
        if (w <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(w));
    }
    return running;
}

std::string Running::OutputSoFar() const {
    return Slurp(ioDir + "/out");
}

// The -1 makes a second call do nothing, as when a test closes the input before FinishTool does.
void Running::CloseInput() {
    if (inputFd >= 0) close(inputFd);
    inputFd = -1;
}

// Only for use before FinishTool: once the child is reaped, its pid may go to another process.
void Running::Signal(int sig) const {
    kill(pid, sig);
}

RunResult FinishTool(Running& running) {
    running.CloseInput();
    RunResult result;
    int status = 0;
    // The time counts from this call, not from the start of the tool.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(running.timeoutSeconds);
    for (;;) {
        const pid_t w = waitpid(running.pid, &status, WNOHANG);
        if (w == running.pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(running.pid, SIGKILL);
            // Waits for the killed child to end, so that it is reaped and its output files are
            // final.
            waitpid(running.pid, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A death by signal is reported as shells do: SIGKILL, 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = Slurp(running.ioDir + "/out");
    result.err = Slurp(running.ioDir + "/err");
    std::error_code ec;
    fs::remove_all(running.ioDir, ec);
    return result;
}

RunResult RunTool(const std::string& name, const Scratch& scratch, const RunOptions& options) {
    Running running = StartTool(name, scratch, options);
    return FinishTool(running);
}

bool WaitUntil(const std::function<bool()>& pred, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline catches a change during the final sleep, and gives pred
    // one call even when seconds is 0.
    return pred();
}

bool WaitUntilAsleep(int pid, int seconds) {
    return WaitUntil(
        [pid] {
            // The state follows the name in parentheses, which may itself hold spaces and
            // parentheses, hence the last one: in "42 (a) b) S 1" it is at 8 and the state at 10.
            // For a process that is gone the line is empty and the answer false.
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const std::size_t close = line.rfind(')');
            return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S';
        },
        seconds);
}

// Entries of drop match as prefixes: "TERM" would remove TERMINFO too, "TERM=" would not. They
// apply to the inherited variables only, and extra is added last, so it wins over everything set
// here.
std::vector<std::string> ToolEnvironment(const std::string& date, const std::string& preload,
                                         const std::vector<std::string>& extra,
                                         const std::vector<std::string>& drop) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool dropped = entry.starts_with("LANG=") || entry.starts_with("LC_") ||
                       entry.starts_with("FAKETIME") || entry.starts_with("LD_PRELOAD=") ||
                       entry.starts_with("ASAN_OPTIONS=");
        for (const std::string& d : drop) dropped = dropped || entry.starts_with(d);
        if (!dropped) env.emplace_back(entry);
    }
    env.emplace_back("LANG=ru_RU.UTF-8");  // the operators' own
    // Traced searches for the text detect_leaks=1 to switch it off, so the two must change
    // together.
    std::string asan = "ASAN_OPTIONS=detect_leaks=1";
    std::string preloads;
    if (!date.empty()) {
        preloads = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
        // With the @ the clock starts at noon of that date and runs on; the monotonic clock stays
        // real.
        env.push_back("FAKETIME=@" + date + " 12:00:00");
        env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    }
    if (!preload.empty()) preloads += (preloads.empty() ? "" : ":") + preload;
    if (!preloads.empty()) {
        env.push_back("LD_PRELOAD=" + preloads);
        // The sanitizer's allocator reads the clock under a lock that faketime's first
        // allocation needs.
        asan += ":verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1";
    }
    env.push_back(asan);
    for (const std::string& e : extra) {
        // The name keeps its '=', so "TERM=dumb" replaces TERM but not TERMINFO. An entry without
        // '=' would give an empty name, which matches every variable.
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
        env.push_back(e);
    }
    return env;
}

// The pointers lead into the strings themselves, which must outlive the result and stay unchanged;
// the null ends the array for execve.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string Cp(std::string_view utf8) {
    std::string out;
    if (!Utf8ToCp866(utf8, out)) throw std::runtime_error("text outside code page 866");
    return out;
}

std::string Utf8Of(std::string_view cp866) {
    return Cp866ToUtf8(cp866);
}
