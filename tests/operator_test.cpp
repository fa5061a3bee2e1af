// What reaches the operator besides the screen: after a run-time error one line on
// standard error naming the tool, the file and the cause, unless standard error is the
// terminal the screen is drawn on; and a terminal that cannot place the cursor gets the
// plain transcript.
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

// Runs the tools as child processes, each in a Scratch directory prepared for the case, and
// compares exit code, screen text and standard error with literal expectations. Most tests are
// tables: a row says how to prepare the directory and what must come out, and one loop prepares,
// runs and checks. RunTool keeps standard output and standard error apart. OnTerminal puts the
// tool on a pseudo-terminal instead, where both arrive in one stream unless errors are sent to a
// file. The directory, environment and terminal entry must be ready before the tool starts.
const std::string kCall = "20/05/24 10:15 L1 00:02:31:             8(495)1234567";
// The whole of what callfix shows in plain mode, compared for equality. It has bare LF because
// OnTerminal drops the CRs a terminal adds.
const std::string kCallfixShown =
    "Немного подождите, идет коррекция 2000-го года и\n"
    "удаление разговоров малой продолжительности...\n";

// Each row spoils one file in a different way, so the line must name that file and its own cause.
// Refused files end with exit code 5, a full disk with 101.
TEST(ErrorLine, ARunTimeErrorNamesTheToolTheFileAndTheCause) {
    const struct {
        std::string what;
        std::string tool;
        // Called with the row's new directory before the tool starts. std::function lets lambdas,
        // each of a type of its own, share one field.
        std::function<void(const Scratch&)> setUp;
        // Standard input: the file names filejoin and dupfind ask for, one a line; empty for the
        // tools that ask for none.
        std::string typed;
        int exitCode;
        std::string line;
    } cases[] = {
        {.what = "a read-only log",
         .tool = "callfix",
         .setUp =
             [](const Scratch& s) {
                 s.Write("Data.tel", LogOf({kCall}));
                 // The log stays readable; only writing is refused, so the cause is the read-only
                 // file and not a missing one.
                 chmod(s.Path("Data.tel").c_str(), 0444);
             },
         .typed = "",
         .exitCode = 5,
         .line = "callfix: Data.tel: доступ запрещён (файл только для чтения)"},
        {.what = "a directory for the temporary file",
         .tool = "localdel",
         .setUp =
             [](const Scratch& s) {
                 s.Write("Data.tel", LogOf({kCall}));
                 // A directory holds the name of the temporary file, so the line has to name
                 // DataTel.tmp, although Data.tel itself is in order.
                 std::filesystem::create_directory(s.Path("DataTel.tmp"));
             },
         .typed = "",
         .exitCode = 5,
         .line = "localdel: DataTel.tmp: доступ запрещён (это каталог)"},
        // A typed name may lead to a device; the files a tool names itself may not.
        {.what = "a full disk",
         .tool = "filejoin",
         .setUp =
             [](const Scratch& s) {
                 s.Write("B.tel", LogOf({kCall}));
                 // /dev/full can be opened, but a write to it fails with ENOSPC. A.tel is the file
                 // that B.tel is appended to, so the failure comes while joining and not at the
                 // opening.
                 std::filesystem::create_symlink("/dev/full", s.Path("A.tel"));
             },
         .typed = "A.tel\nB.tel\n",
         .exitCode = 101,
         .line = "filejoin: A.tel: нет места на диске"},
        {.what = "a FIFO for the result file",
         .tool = "dupfind",
         .setUp =
             [](const Scratch& s) {
                 s.Write("Data.tel", LogOf({kCall}));
                 // Opening a FIFO just for writing waits for a reader, and none comes here, so the
                 // tool has to look at the kind of file to be able to report it. A failed
                 // ASSERT_EQ leaves only this lambda, which has to return void for it.
                 ASSERT_EQ(mkfifo(s.Path("lalala.tmp").c_str(), 0644), 0);
             },
         .typed = "Data.tel\n",
         .exitCode = 5,
         .line = "dupfind: lalala.tmp: доступ запрещён (это не обычный файл)"},
        {.what = "a read-only settings file at the end",
         .tool = "callarch",
         .setUp =
             [](const Scratch& s) {
                 // The run is dated 21 May 2024, one day after LastUpdate and so within the seven
                 // days of ScanPeriod. The settings can still be read; what is refused is writing
                 // them back.
                 s.Write("Scan.cfg", LogOf({"LastUpdate=20/05/24", "ScanPeriod=7"}));
                 chmod(s.Path("Scan.cfg").c_str(), 0444);
             },
         .typed = "",
         .exitCode = 5,
         .line = "callarch: Scan.cfg: доступ запрещён (файл только для чтения)"},
        {.what = "a read-only first file",
         .tool = "filejoin",
         .setUp =
             [](const Scratch& s) {
                 s.Write("A.tel", LogOf({kCall}));
                 s.Write("B.tel", LogOf({kCall}));
                 // Only the first file is changed by the join, so it alone is made read-only;
                 // B.tel is merely read.
                 chmod(s.Path("A.tel").c_str(), 0444);
             },
         .typed = "A.tel\nB.tel\n",
         .exitCode = 5,
         .line = "filejoin: A.tel: доступ запрещён (файл только для чтения)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each row, so that no mode, link or FIFO of one case reaches the
        // next.
        Scratch scratch;
        c.setUp(scratch);
        RunOptions options;
        options.input = c.typed;
        // A fixed day keeps the results the same whenever the test runs; the Scan.cfg row counts
        // on it.
        options.date = "2024-05-21";
        const RunResult r = RunTool(c.tool, scratch, options);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        // Equality, not a search: a second line or any other text on standard error fails the row.
        EXPECT_EQ(r.err, c.line + "\n");
        // The report stays on standard output, on a line of its own.
        const std::size_t at = r.out.find("Runtime error ");
        // Must be fatal: with npos the next check would index far outside the text. That check in
        // turn tests for 0 first, since at - 1 would wrap around.
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n') << r.out;
    }
}

TEST(ErrorLine, OrderlyEndsWriteNothingToStandardError) {
    for (const std::string tool : {"callarch", "callfix", "localdel"}) {
        SCOPED_TRACE(tool);
        Scratch scratch;
        // The log gives the tools something to do. In an empty directory they write the line that
        // NothingToDoIsSaidWithTheDirectory expects.
        scratch.Write("Data.tel", LogOf({kCall}));
        const RunResult done = RunTool(tool, scratch);
        EXPECT_EQ(done.exitCode, 0);
        EXPECT_EQ(done.err, "");
    }
}

// A run that finds nothing to do in its directory (cron or a unit in the wrong one) says
// so on standard error, naming the directory; the screen and the exit code stay.
TEST(ErrorLine, NothingToDoIsSaidWithTheDirectory) {
    const struct {
        std::string tool;
        // The whole standard output. For callfix it is empty: without a log it does not even show
        // its waiting message.
        std::string out;
        std::string said;
    } cases[] = {
        {.tool = "callarch",
         .out = "Проверка базы переговоров на наличие старых записей (Разбивка по месяцам)\n"
                " - Ok\nСледующая проверка будет через 0 дней.\n",
         .said = "в каталоге нет ни Data.tel, ни DataQUOR.txt"},
        {.tool = "callfix", .out = "", .said = "в каталоге нет Data.tel"},
        {.tool = "localdel",
         .out = "Удаление городских звонков. Немного подождите...\nНе найден файл Data.tel\n",
         .said = "в каталоге нет Data.tel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        Scratch scratch;
        const RunResult r = RunTool(c.tool, scratch);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.tool + ": " + scratch.dir.string() + ": " + c.said + "\n");
    }
    // Either log is enough for callarch.
    Scratch scratch;
    scratch.Write("DataQUOR.txt", LogOf({kCall}));
    EXPECT_EQ(RunTool("callarch", scratch).err, "");
}

// The lines on standard error are in the operator's language, as LC_ALL, LC_MESSAGES and
// LANG name it, the first that is set: Russian for a Russian locale, English for any other
// and for none. The console stays Russian.
TEST(ErrorLine, TheLinesAreInTheOperatorsLanguage) {
    // Only a probe, freed at once: newlocale gives null when the locale is not installed, and the
    // test then stops with the command that makes it, before any row that names en_US.UTF-8 runs.
    const locale_t english = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", nullptr);
    ASSERT_NE(english, nullptr) << "no locale en_US.UTF-8: localedef -i en_US -f UTF-8 en_US.UTF-8";
    freelocale(english);
    const struct {
        const char* what;
        std::string tool;
        std::function<void(const Scratch&)> setUp;
        std::vector<std::string> args;
        std::string russian;  // behind "<tool>: "
        std::string english;
    } cases[] = {
        {.what = "a run-time error",
         .tool = "callfix",
         .setUp =
             [](const Scratch& s) {
                 s.Write("Data.tel", LogOf({kCall}));
                 chmod(s.Path("Data.tel").c_str(), 0444);
             },
         .args = {},
         .russian = "Data.tel: доступ запрещён (файл только для чтения)",
         .english = "Data.tel: access denied (read-only file)"},
        {.what = "a log left as it was",
         .tool = "localdel",
         .setUp = [](const Scratch& s) { s.Write("Data.tel", "a\nb\n" + std::string(300, 'c')); },
         .args = {},
         .russian = "Data.tel: не изменён: строка 1 длиннее 255 символов (строки кончаются LF без "
                    "CR?)",
         .english = "Data.tel: not changed: line 1 longer than 255 characters (lines end in LF "
                    "without CR?)"},
        {.what = "text behind a mark",
         .tool = "localdel",
         .setUp = [](const Scratch& s) { s.Write("Data.tel", LogOf({kCall}) + "\x1A" + kCall); },
         .args = {},
         .russian = "Data.tel: не изменён: строка 2: за меткой конца текста (1Ah) есть ещё текст",
         .english = "Data.tel: not changed: line 2: text behind the end-of-file mark (1Ah)"},
        {.what = "an argument",
         .tool = "callarch",
         .setUp = [](const Scratch&) {},
         .args = {"-n"},
         .russian = "неизвестный аргумент «-n»; см. man callarch",
         .english = "unknown argument \"-n\"; see man callarch"},
        {.what = "a value that is no number",
         .tool = "callfix",
         .setUp =
             [](const Scratch& s) {
                 // The log is needed although the case is about the settings: without it callfix
                 // has its nothing-to-do line to say, and standard error must be exactly one line.
                 s.Write("Data.tel", LogOf({kCall}));
                 s.Write("MovShort.cfg", "MinDuration=ten\n");
             },
         .args = {},
         .russian = "MovShort.cfg: строка 1: значение «ten» ключа MinDuration не число; взято 0",
         .english = "MovShort.cfg: line 1: the value \"ten\" of MinDuration is not a number; 0 "
                    "is taken"},
        {.what = "a date that is none",
         .tool = "callarch",
         .setUp =
             [](const Scratch& s) {
                 s.Write("Data.tel", LogOf({kCall}));
                 s.Write("Scan.cfg", "LastUpdate=yesterday\n");
             },
         .args = {},
         .russian = "Scan.cfg: строка 1: значение «yesterday» ключа LastUpdate не дата; взято "
                    "00/00/00",
         .english = "Scan.cfg: line 1: the value \"yesterday\" of LastUpdate is not a date; "
                    "00/00/00 is taken"},
        {.what = "nothing to do",
         .tool = "callfix",
         .setUp = [](const Scratch&) {},
         .args = {},
         .russian = "<dir>: в каталоге нет Data.tel",
         .english = "<dir>: no Data.tel in the directory"},
        {.what = "nothing to do for callarch",
         .tool = "callarch",
         .setUp = [](const Scratch&) {},
         .args = {},
         .russian = "<dir>: в каталоге нет ни Data.tel, ни DataQUOR.txt",
         .english = "<dir>: neither Data.tel nor DataQUOR.txt in the directory"},
    };
    // The rows with several variables show the order: LANG=ru_RU.UTF-8 with LC_MESSAGES=C gives
    // English, and LC_ALL=en_US.UTF-8 overrides both others when they are Russian. The last row
    // has an empty LC_ALL, which counts as not set, so LANG decides and the line is Russian.
    const struct {
        std::vector<std::string> env;
        bool russian;
    } locales[] = {
        {.env = {"LANG=ru_RU.UTF-8"}, .russian = true},
        {.env = {"LANG=C"}, .russian = false},
        {.env = {"LANG=en_US.UTF-8"}, .russian = false},
        {.env = {"LANG=ru_RU.UTF-8", "LC_MESSAGES=C"}, .russian = false},
        {.env = {"LANG=C", "LC_MESSAGES=ru_RU.UTF-8"}, .russian = true},
        {.env = {"LANG=ru_RU.UTF-8", "LC_MESSAGES=ru_RU.UTF-8", "LC_ALL=en_US.UTF-8"},
         .russian = false},
        {.env = {"LANG=C", "LC_ALL=ru_RU.UTF-8"}, .russian = true},
        {.env = {"LANG=ru_RU.UTF-8", "LC_ALL="}, .russian = true},
    };
    // Every case runs under every locale, 8 by 8 or 64 runs, each in a new directory because the
    // tools may change their files.
    for (const auto& l : locales) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in " + testing::PrintToString(l.env));
            Scratch scratch;
            c.setUp(scratch);
            RunOptions options;
            options.env = l.env;
            options.args = c.args;
            options.date = "2024-05-21";
            const RunResult r = RunTool(c.tool, scratch, options);
            // A copy, because the placeholder is replaced in it and the table's text serves the
            // later locales too.
            std::string said = l.russian ? c.russian : c.english;
            // The directory's name is known only once Scratch has made it, so the table holds
            // "<dir>", whose 5 characters are replaced here.
            if (said.starts_with("<dir>")) said.replace(0, 5, scratch.dir.string());
            EXPECT_EQ(r.err, c.tool + ": " + said + "\n");
            // The console's texts stay those of the screen.
            if (c.tool == "localdel") {
                EXPECT_TRUE(r.out.starts_with("Удаление городских звонков.")) << r.out;
            }
        }
    }
}

struct PtyRun {
    // Stays -1 only when no child could be started, which no real exit status can be.
    int exitCode = -1;
    std::string shown;  // what reached the terminal, CR LF read as LF
    std::string err;    // standard error, when it went to a file
};

// Runs a tool on a pseudo-terminal of its own (its controlling terminal, standard input,
// output and error), standard error optionally to a file, and collects what it showed.
PtyRun OnTerminal(const std::string& tool, const Scratch& scratch,
                  const std::vector<std::string>& env, const std::vector<std::string>& drop,
                  bool errorToFile) {
    // Everything that allocates is prepared before the fork, so that the child has only plain
    // system calls to make until execve. The strings have to outlive the pointers in argv and
    // envp.
    std::vector<std::string> environment = ToolEnvironment("", "", env, drop);
    std::vector<std::string> argvStore{ProgramPath(tool)};
    std::vector<char*> argv = CStrings(argvStore);
    std::vector<char*> envp = CStrings(environment);
    const std::string errPath = scratch.Path(".err");
    winsize ws{};
    // Without a size given here a new pseudo-terminal reports 0 by 0; this one has 80 columns and
    // 25 rows from the tool's first moment.
    ws.ws_col = 80;
    ws.ws_row = 25;
    int master = -1;
    // The child gets the terminal as its descriptors 0, 1 and 2 and as its controlling terminal;
    // the parent keeps the master side, where everything shown can be read.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        // 127 is what shells give for a command that could not be run. _exit skips the exit
        // handlers and buffered output the child inherited from the test program.
        if (chdir(scratch.dir.c_str()) != 0) _exit(127);
        if (errorToFile) {
            // Only descriptor 2 is moved; input and output stay on the terminal, so the tool still
            // finds a screen to draw on.
            const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    PtyRun run;
    if (pid < 0) return run;
    // The limit for a tool that hangs. It is looked at when 100 ms have passed with nothing to
    // read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        // A hang-up also makes poll return more than 0, so the end of the tool is noticed by the
        // read below and not here. Reading while the tool runs keeps the terminal's buffer from
        // filling and blocking it.
        if (poll(&fd, 1, 100) <= 0) {
            if (std::chrono::steady_clock::now() > deadline) break;
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO: the tool has ended and closed the terminal
        for (ssize_t i = 0; i < n; ++i) {
            // The terminal sends each LF as CR LF: "a\r\nb" is kept as "a\nb", which can be
            // compared with plain literals.
            if (buffer[i] != '\r') run.shown.push_back(buffer[i]);
        }
    }
    int status = 0;
    // Ends a tool that overran the limit, so that waitpid cannot wait forever. One that has
    // already exited keeps its own status, and its pid cannot be reused before waitpid collects
    // it.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(master);
    // An exit with 5 gives 5; a tool killed above gives 128 + 9 = 137, so a hang is not taken for
    // an orderly end.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read after waitpid, when the tool can write no more.
    if (errorToFile && scratch.Exists(".err")) run.err = scratch.Read(".err");
    return run;
}

// A compiled terminfo entry for a terminal that can only write lines, or "" without tic.
std::string GlassTerminfo(const Scratch& scratch) {
    const std::string dir = scratch.Path(".terminfo");
    // The entry leaves out cup, the capability terminfo calls cursor_address; the cursor can only
    // return to the line's start or go down. The doubled backslashes leave \r and \n as escapes
    // for tic to read.
    scratch.Write(".glass.src",
                  "glass|a terminal without cursor addressing,\n"
                  "\tam, cols#80, lines#24, bel=^G, cr=\\r, cud1=\\n, ind=\\n,\n");
    // The quotes keep a path with blanks in one piece, and -o puts the compiled entry in the
    // test's own directory instead of the user's.
    const std::string command =
        "tic -x -o '" + dir + "' '" + scratch.Path(".glass.src") + "' >/dev/null 2>&1";
    // A missing tic makes the shell return a status other than 0, as a failed compilation does, so
    // both give "" and the caller stops.
    return std::system(command.c_str()) == 0 ? dir : "";
}

TEST(TerminalKinds, ATerminalThatCannotPlaceTheCursorGetsThePlainTranscript) {
    // One directory for all rows, because the compiled entry lies in it and TERMINFO points there.
    Scratch scratch;
    const std::string terminfo = GlassTerminfo(scratch);
    ASSERT_FALSE(terminfo.empty()) << "tic (ncurses-bin) is needed to make a terminfo entry";
    const struct {
        std::string what;
        std::vector<std::string> env;
        // Variables taken out of the environment: a run with no TERM at all is another case than
        // TERM=dumb.
        std::vector<std::string> drop;
        bool plain;
    } cases[] = {
        {.what = "TERM=dumb", .env = {"TERM=dumb"}, .drop = {}, .plain = true},
        {.what = "no TERM", .env = {}, .drop = {"TERM="}, .plain = true},
        {.what = "an entry without cursor_address",
         .env = {"TERM=glass", "TERMINFO=" + terminfo},
         .drop = {},
         .plain = true},
        {.what = "TERM=xterm", .env = {"TERM=xterm"}, .drop = {}, .plain = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each row, since callfix rewrites the log and the directory is shared.
        scratch.Write("Data.tel", LogOf({kCall}));
        const PtyRun r = OnTerminal("callfix", scratch, c.env, c.drop, false);
        EXPECT_EQ(r.exitCode, 0) << r.shown;
        if (c.plain) {
            // Standard error goes to the same terminal here, so equality also proves that nothing
            // was written to it and that no escape sequence was sent.
            EXPECT_EQ(r.shown, kCallfixShown);
        } else {
            // On a drawn screen the text is mixed with control sequences, so only the presence of
            // one (ESC and a bracket) is asked for.
            EXPECT_NE(r.shown.find("\x1b["), std::string::npos) << r.shown;
        }
    }
}

// Both kinds of terminal with both places for standard error: the report must be on the terminal
// each time, and the line appears only in the file. TERM makes no difference to that.
TEST(TerminalKinds, TheErrorLineIsLeftOutWhereTheScreenAlreadyShowsTheReport) {
    const struct {
        std::string term;
        bool errorToFile;
    } cases[] = {{.term = "xterm", .errorToFile = false},
                 {.term = "dumb", .errorToFile = false},
                 {.term = "xterm", .errorToFile = true},
                 {.term = "dumb", .errorToFile = true}};
    const std::string line = "callfix: Data.tel: доступ запрещён (файл только для чтения)\n";
    for (const auto& c : cases) {
        SCOPED_TRACE("TERM=" + c.term + (c.errorToFile ? ", standard error to a file" : ""));
        Scratch scratch;
        scratch.Write("Data.tel", LogOf({kCall}));
        chmod(scratch.Path("Data.tel").c_str(), 0444);
        const PtyRun r = OnTerminal("callfix", scratch, {"TERM=" + c.term}, {}, c.errorToFile);
        EXPECT_EQ(r.exitCode, 5);
        // Only the fixed start of the report is compared; what follows the colon is left open.
        EXPECT_NE(r.shown.find("Runtime error 005 at 0000:"), std::string::npos) << r.shown;
        // With standard error on the terminal the line would land in shown, so this is the check
        // that it was left out; err is then empty in any case, as OnTerminal fills it only from
        // the file.
        EXPECT_EQ(r.shown.find("callfix: "), std::string::npos) << r.shown;
        EXPECT_EQ(r.err, c.errorToFile ? line : "");
    }
}

}  // namespace
