/*
 * Starts a program on the slave end of a pseudo-terminal and feeds what it writes, read at the
 * master end, to a libvterm emulator from which rows and cursor are taken. Output moves only
 * inside WaitFor and Finish, which call Pump; between them the emulator's screen stands still
 * however much the program has written. Keys go the other way, straight to the master or through
 * the emulator's encoder and OnOutput. The slave stays open here too, so the terminal, its modes
 * and its unread input outlive the program. Once ended is set the child has been reaped, and its
 * pid must not be used again.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "file_io.h"
#include "screen.h"
#include "text/cp866.h"

namespace {

// Written to the terminal after the end of the run: everything the program wrote lies
// before it, so its arrival marks the end of the output.
constexpr std::string_view kEndMark = "\x1b]5379;end of run\x07";

using Clock = std::chrono::steady_clock;

void OnOutput(const char* s, std::size_t len, void* user);

// The user pointer is the Screen given to vterm_screen_set_callbacks; returning 1 tells libvterm
// that the event was handled.
int OnBell(void* user) {
    ++static_cast<Screen*>(user)->bells;
    return 1;
}

std::string CellsText(int cols, const VTermScreenCell* cells) {
    std::string row;
    for (int c = 0; c < cols; ++c) {
        const VTermScreenCell& cell = cells[c];
        // A cell without a character still takes a column, so it becomes a blank and keeps the
        // text behind it in place; blanks at the end are cut below.
        if (cell.chars[0] == 0) {
            row.push_back(' ');
            continue;
        }
        // A cell can hold a base character and its combining marks; the list ends at a zero, or at
        // the array's end when it is full.
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
            AppendUtf8(row, cell.chars[i]);
        }
        // A wide character covers the next cell as well: with width 2 at column 3, c becomes 4
        // here and the loop goes on at 5.
        if (cell.width > 1) c += cell.width - 1;
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    return row;
}

int OnScrollOff(int cols, const VTermScreenCell* cells, void* user) {
    static_cast<Screen*>(user)->scrolledOff.push_back(CellsText(cols, cells));
    return 1;
}

// Writes all the bytes, or gives up without a word after ten seconds or on an error other than
// EAGAIN and EINTR. The limit matters when the program does not read its input: the terminal's
// queue fills and write keeps returning EAGAIN.
void WriteFd(int fd, std::string_view bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!bytes.empty() && Clock::now() < deadline) {
        const ssize_t w = write(fd, bytes.data(), bytes.size());
        if (w > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(w));
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 10);
        } else {
            return;
        }
    }
}

// Called by libvterm with the bytes of a key from Press or Ctrl, and with its replies to queries
// such as the one for the cursor position. Written to the master, both reach the program as input.
void OnOutput(const char* s, std::size_t len, void* user) {
    WriteFd(static_cast<Screen*>(user)->master, std::string_view(s, len));
}

// Compares field by field, because a memcmp of the whole struct would also compare padding and the
// line speeds.
bool SameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::vector<std::string> ProgramEnvironment(const ScreenOptions& options) {
    std::vector<std::string> extra = {"TERM=xterm"};
    extra.insert(extra.end(), options.env.begin(), options.env.end());
    return ToolEnvironment(options.date, "", extra, {"TERM=", "COLUMNS=", "LINES="});
}

// Feeds the emulator everything the terminal holds, waiting up to waitMs for the first
// byte; true when something came.
bool ReadOutput(Screen& screen, int waitMs) {
    pollfd p{screen.master, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    bool any = false;
    char buf[4096];
    for (;;) {
        // The master is non-blocking, so an emptied terminal ends the loop with an error instead
        // of holding up the test.
        const ssize_t n = read(screen.master, buf, sizeof buf);
        if (n <= 0) break;
        any = true;
        screen.received += static_cast<std::size_t>(n);
        vterm_input_write(screen.vt, buf, static_cast<std::size_t>(n));
    }
    return any;
}

// After the program has ended: reads its output up to the end mark.
void ReadRest(Screen& screen) {
    WriteFd(screen.slave, kEndMark);
    std::string rest;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (Clock::now() < deadline) {
        // The search covers everything read so far, since the mark may arrive split between two
        // reads.
        const std::size_t mark = rest.find(kEndMark);
        if (mark != std::string::npos) {
            rest.resize(mark);
            break;
        }
        pollfd p{screen.master, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = read(screen.master, buf, sizeof buf);
        if (n > 0) rest.append(buf, static_cast<std::size_t>(n));
    }
    screen.received += rest.size();
    // If the mark has not come by the deadline, what was read is shown all the same.
    vterm_input_write(screen.vt, rest.data(), rest.size());
}

// Reads output for up to waitMs and notices the end of the run.
void Pump(Screen& screen, int waitMs) {
    if (screen.ended) return;
    ReadOutput(screen, waitMs);
    // Checked after reading, without waiting. Output written between the read and the exit is
    // still in the terminal, and ReadRest fetches it.
    if (waitpid(screen.pid, &screen.status, WNOHANG) == screen.pid) {
        screen.ended = true;
        ReadRest(screen);
    }
}

}  // namespace

Screen::Screen(const std::string& program, const Scratch& scratch, const ScreenOptions& options)
    : timeoutSeconds(options.timeoutSeconds) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(options.rows);
    ws.ws_col = static_cast<unsigned short>(options.columns);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    // The program must not inherit the master, or it would hold both ends of its own terminal.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    char slaveName[256];
    if (ttyname_r(slave, slaveName, sizeof slaveName) != 0) throw std::runtime_error("ttyname");
    // The program opens the terminal anew, so that this end may be non-blocking alone.
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    // Taken before any key is typed or the program starts, as the measure for modesRestored.
    tcgetattr(slave, &before);

    vt = vterm_new(options.rows, options.columns);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, OnOutput, this);
    vtScreen = vterm_obtain_screen(vt);
    // libvterm keeps the pointer, not a copy, so the table has to outlive every Screen; callbacks
    // left null are skipped.
    static const VTermScreenCallbacks callbacks = [] {
        VTermScreenCallbacks c{};
        c.bell = OnBell;
        c.sb_pushline = OnScrollOff;
        return c;
    }();
    vterm_screen_set_callbacks(vtScreen, &callbacks, this);
    // Without this the emulator ignores a switch to the alternate screen, and a full-screen
    // program would draw over the main one.
    vterm_screen_enable_altscreen(vtScreen, 1);
    vterm_screen_reset(vtScreen, 1);

    std::string outPath;
    if (options.outputToFile) {
        std::string pattern = (std::filesystem::temp_directory_path() / "calllog-screen-").string();
        pattern += "XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        outDir = pattern;
        outPath = outDir + "/out";
    }
    std::string inPath;
    if (options.inputFromFile) {
        std::string pattern = (std::filesystem::temp_directory_path() / "calllog-input-").string();
        pattern += "XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) throw std::runtime_error("mkstemp");
        WriteFd(fd, options.pipedInput);
        close(fd);
        inPath = pattern;
        inputFile = pattern;
    }
    // Typed before the start: the terminal echoes it and holds it for the program.
    if (!options.typedAhead.empty()) WriteFd(master, options.typedAhead);

    std::vector<std::string> env = ProgramEnvironment(options);
    std::vector<std::string> argvStore{ProgramPath(program)};
    for (const std::string& a : options.args) argvStore.push_back(a);
    // This refers into argvStore, so nothing may be added to that vector before execve.
    const std::string& path = argvStore.front();
    std::vector<char*> argv = CStrings(argvStore);
    std::vector<char*> envp = CStrings(env);

    pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Only a session leader without a controlling terminal can take one with TIOCSCTTY.
        setsid();
        const int tty = open(slaveName, O_RDWR);
        // _exit skips the exit handlers and buffered output copied from the test process; Finish
        // then reports 127.
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(127);
        const int out = outPath.empty() ? tty : open(outPath.c_str(), O_WRONLY | O_CREAT, 0600);
        if (out < 0 || chdir(scratch.dir.c_str()) != 0) _exit(127);
        const int in = inPath.empty() ? tty : open(inPath.c_str(), O_RDONLY);
        if (in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(tty, 2);
        // in and out may be the same descriptor as tty, so the checks keep it from being closed
        // twice, and 0 to 2 stay open.
        if (tty > 2) close(tty);
        if (out > 2 && out != tty) close(out);
        if (in > 2 && in != tty) close(in);
        if (!options.prompt.empty()) WriteFd(0, options.prompt);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // An ignored signal stays ignored across execve, so the default is put back for the
        // program.
        signal(SIGPIPE, SIG_DFL);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

Screen::~Screen() {
    // After the run has been reaped its pid may belong to another process, hence the check of
    // ended.
    if (pid > 0 && !ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (vt != nullptr) vterm_free(vt);
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    if (!outDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(outDir, ec);
    }
    if (!inputFile.empty()) {
        std::error_code ec;
        std::filesystem::remove(inputFile, ec);
    }
}

void Screen::Type(std::string_view bytes) {
    WriteFd(master, bytes);
}

// The bytes depend on modes the program has set: Up is ESC [ A, or ESC O A in application cursor
// mode. Wait for the program's screen first, so that the emulator has seen them.
void Screen::Press(VTermKey key, VTermModifier modifiers) {
    vterm_keyboard_key(vt, key, modifiers);
}

void Screen::Ctrl(char letter) {
    // Ctrl('F') and Ctrl('f') are the same key: f is 66h and is sent as 06h.
    vterm_keyboard_unichar(vt, static_cast<std::uint32_t>(std::tolower(letter)), VTERM_MOD_CTRL);
}

std::string Screen::Row(int row) const {
    int rows = 0;
    int cols = 0;
    vterm_get_size(vt, &rows, &cols);
    // Row 1 is the emulator's row 0. A row outside the screen reads as empty, just like a blank
    // one.
    if (row < 1 || row > rows) return {};
    std::vector<VTermScreenCell> cells(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
        vterm_screen_get_cell(vtScreen, VTermPos{row - 1, c}, &cells[static_cast<std::size_t>(c)]);
    }
    return CellsText(cols, cells.data());
}

std::vector<std::string> Screen::Rows() const {
    int rows = 0;
    int cols = 0;
    vterm_get_size(vt, &rows, &cols);
    std::vector<std::string> all;
    for (int r = 1; r <= rows; ++r) all.push_back(Row(r));
    return all;
}

int Screen::CursorColumn() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    return pos.col + 1;
}

int Screen::CursorRow() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    return pos.row + 1;
}

bool Screen::WaitFor(const std::function<bool(const Screen&)>& pred, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (pred(*this)) return true;
        // Tested after pred, so the last output of a program that has just ended is still judged
        // before giving up.
        if (ended || Clock::now() >= deadline) return false;
        Pump(*this, 20);
    }
}

// The text must lie within one row; a phrase wrapped onto the next is not found.
bool Screen::WaitForText(std::string_view utf8, int seconds) {
    return WaitFor(
        [utf8](const Screen& s) {
            for (const std::string& row : s.Rows()) {
                if (row.find(utf8) != std::string::npos) return true;
            }
            return false;
        },
        seconds);
}

termios Screen::Modes() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
}

// Reaches the program's process alone, whereas Ctrl-C typed at the terminal goes to the foreground
// group. Call it only while the program runs.
void Screen::Signal(int sig) const {
    kill(pid, sig);
}

ScreenEnd Screen::Finish() {
    ScreenEnd result;
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!ended) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ended = true;
            result.timedOut = true;
            ReadRest(*this);
            break;
        }
        Pump(*this, 20);
    }
    // A run killed at the deadline by SIGKILL, 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.before = before;
    tcgetattr(slave, &result.after);
    result.modesRestored = SameModes(result.before, result.after);
    // Read what is still queued as the shell would, byte by byte and without echo.
    termios raw = result.after;
    // In canonical mode a line typed without Enter would not be handed over by read.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    // With both at 0, read returns 0 at once when the queue is empty, which ends the loop below.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    // TCSANOW keeps the queued input; TCSAFLUSH would discard the very bytes to be read.
    tcsetattr(slave, TCSANOW, &raw);
    char buf[256];
    for (;;) {
        const ssize_t n = read(slave, buf, sizeof buf);
        if (n <= 0) break;
        result.leftInput.append(buf, static_cast<std::size_t>(n));
    }
    tcsetattr(slave, TCSANOW, &result.after);
    // Read here because the destructor removes the directory; a file that cannot be read counts as
    // empty output.
    if (!outDir.empty()) result.out = ReadWholeFile(outDir + "/out").value_or("");
    return result;
}

RowMap Filled(const Screen& screen) {
    RowMap filled;
    const std::vector<std::string> rows = screen.Rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].empty()) filled[static_cast<int>(i) + 1] = rows[i];
    }
    return filled;
}
