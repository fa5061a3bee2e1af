// Times commands in interleaved rounds: every round runs each case once, the cases in
// turn (each round starting one case further on), so that the machine's drift between
// rounds touches every case alike. The first round warms up and is not counted. Each run
// is the command's own process, started without a shell: from the fork to its end.
//
//   rounds PLAN ROUNDS RESULTS   runs the plan's cases ROUNDS times (after the warm-up)
//                                and writes every time and peak memory to RESULTS (JSON)
//
// The plan names the cases, each one a block of lines:
//
//   case NAME             the case's name (the report's row)
//   dir DIR               its working directory
//   prepare COMMAND       a shell command run before every run of the case, not timed
//   input FILE            its standard input (default /dev/null)
//   env NAME=VALUE        added to its environment
//   cpu N                 the processor it runs on
//   terminal COLUMNSxROWS its standard input, output and error a new pseudo-terminal of
//                         that size, also its controlling terminal; what it draws is read
//                         and thrown away, and a cursor position query is answered
//   keeps FILE            FILE must be the same file (inode) after the run as before
//   run ARG ...           the command, split at blanks
//   shell COMMAND         the command, run by /bin/sh
//
// Without terminal a case runs in a session of its own, with no controlling terminal. A
// case that ends with another exit code than 0, or gives a kept file a new inode, stops
// the measurement.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string name;
    std::string dir = ".";
    std::string prepare;
    std::string input = "/dev/null";
    std::vector<std::string> env;
    int cpu = -1;
    int columns = 0;  // on a terminal when not 0
    int rows = 0;
    std::vector<std::string> keeps;
    std::vector<std::string> argv;
    std::vector<double> seconds;
    long peakKib = 0;
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "rounds: %s\n", what.c_str());
    std::exit(1);
}

std::vector<Case> ReadPlan(const char* path) {
    std::ifstream in(path);
    if (!in) Fail(std::string("cannot read ") + path);
    std::vector<Case> cases;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#') continue;
        const std::size_t blank = line.find(' ', start);
        const std::string word = line.substr(start, blank - start);
        const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (word == "case") {
            cases.emplace_back().name = rest;
            continue;
        }
        if (cases.empty()) Fail("plan: " + word + " before the first case");
        Case& c = cases.back();
        if (word == "dir") {
            c.dir = rest;
        } else if (word == "prepare") {
            c.prepare = rest;
        } else if (word == "input") {
            c.input = rest;
        } else if (word == "env") {
            c.env.push_back(rest);
        } else if (word == "cpu") {
            c.cpu = std::atoi(rest.c_str());
        } else if (word == "terminal") {
            if (std::sscanf(rest.c_str(), "%dx%d", &c.columns, &c.rows) != 2) {
                Fail("plan: terminal " + rest);
            }
        } else if (word == "keeps") {
            c.keeps.push_back(rest);
        } else if (word == "run") {
            std::istringstream words(rest);
            for (std::string a; words >> a;) c.argv.push_back(a);
        } else if (word == "shell") {
            c.argv = {"/bin/sh", "-c", rest};
        } else {
            Fail("plan: unknown " + word);
        }
    }
    for (const Case& c : cases) {
        if (c.argv.empty()) Fail("plan: case " + c.name + " has no run");
    }
    return cases;
}

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ino_t InodeOf(const Case& c, const std::string& file) {
    struct stat st {};
    const std::string path = file.starts_with('/') ? file : c.dir + "/" + file;
    if (stat(path.c_str(), &st) != 0) Fail(c.name + ": no " + path);
    return st.st_ino;
}

// In the child: everything but the command itself, then the command.
[[noreturn]] void Start(const Case& c, int terminal) {
    setsid();
    if (terminal >= 0) {
        const int tty = open(ptsname(terminal), O_RDWR);
        if (tty < 0) _exit(126);
        (void)ioctl(tty, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
        if (tty > 2) close(tty);
        close(terminal);
    } else {
        const int in = open(c.input.c_str(), O_RDONLY);
        const int out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
    }
    if (chdir(c.dir.c_str()) != 0) _exit(126);
    if (c.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(c.cpu, &set);
        (void)sched_setaffinity(0, sizeof set, &set);
    }
    for (const std::string& e : c.env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Reads what the command draws until it has closed the terminal, answering every cursor
// position query (ESC [ 6 n) as a terminal at column 1 of row 1 does.
void Drain(int master) {
    static constexpr char kQuery[] = "\x1b[6n";
    static constexpr char kAnswer[] = "\x1b[1;1R";
    char buffer[65536];
    std::string tail;
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // EIO: every descriptor of the terminal is closed
        tail.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t at = tail.find(kQuery); at != std::string::npos;
             at = tail.find(kQuery, at + 1)) {
            (void)!write(master, kAnswer, sizeof kAnswer - 1);
        }
        tail.erase(0, tail.size() > 3 ? tail.size() - 3 : 0);
    }
}

void RunOnce(Case& c, bool counted) {
    if (!c.prepare.empty() && std::system(c.prepare.c_str()) != 0) {
        Fail(c.name + ": prepare failed: " + c.prepare);
    }
    std::vector<ino_t> before;
    for (const std::string& f : c.keeps) before.push_back(InodeOf(c, f));
    int master = -1;
    if (c.columns > 0) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Fail("no pty");
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(c.columns);
        ws.ws_row = static_cast<unsigned short>(c.rows);
        ioctl(master, TIOCSWINSZ, &ws);
    }
    const double from = Now();
    const pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) Start(c, master);
    if (master >= 0) Drain(master);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) Fail("wait");
    }
    const double took = Now() - from;
    if (master >= 0) close(master);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Fail(c.name + ": ended with status " + std::to_string(status));
    }
    for (std::size_t i = 0; i < c.keeps.size(); ++i) {
        if (InodeOf(c, c.keeps[i]) != before[i])
            Fail(c.name + ": " + c.keeps[i] + " is a new file");
    }
    if (!counted) return;
    c.seconds.push_back(took);
    c.peakKib = std::max(c.peakKib, usage.ru_maxrss);
}

std::string Quoted(const std::string& s) {
    std::string q = "\"";
    for (const char ch : s) {
        if (ch == '"' || ch == '\\') q.push_back('\\');
        q.push_back(ch);
    }
    return q + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rounds PLAN ROUNDS RESULTS\n");
        return 2;
    }
    std::vector<Case> cases = ReadPlan(argv[1]);
    const int rounds = std::atoi(argv[2]);
    const std::size_t n = cases.size();
    for (int round = 0; round <= rounds; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            RunOnce(cases[(k + static_cast<std::size_t>(round)) % n], round > 0);
        }
    }
    std::ofstream out(argv[3]);
    out << "[\n";
    for (std::size_t i = 0; i < n; ++i) {
        const Case& c = cases[i];
        out << "  {\"name\": " << Quoted(c.name) << ", \"peak_kib\": " << c.peakKib
            << ", \"seconds\": [";
        for (std::size_t k = 0; k < c.seconds.size(); ++k) {
            char t[32];
            std::snprintf(t, sizeof t, "%.6f", c.seconds[k]);
            out << (k ? ", " : "") << t;
        }
        out << "]}" << (i + 1 < n ? "," : "") << "\n";
    }
    out << "]\n";
    return out ? 0 : 1;
}
