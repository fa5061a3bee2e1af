// Runs a built tool as a user would from a script: in a scratch directory of its own,
// in a session of its own (so with no controlling terminal), with the standard input
// given, and captures its transcript, its exit code and the files it leaves.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A fresh directory for one case, removed with everything in it afterwards.
struct Scratch {
    std::filesystem::path dir;

    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    void Write(const std::string& name, std::string_view bytes) const;
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;
    // The names of the entries in the directory, sorted.
    std::vector<std::string> Files() const;
    std::string Path(const std::string& name) const { return (dir / name).string(); }
};

struct RunOptions {
    std::string input;             // standard input
    std::string date;              // "2024-05-20": the tool's clock shows that day; empty: real
    long long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes, -1 for none
    long long openFileLimit = -1;  // RLIMIT_NOFILE, -1 for the test's own
    std::vector<std::string> env;  // more NAME=value entries
    std::vector<std::string> args;
    int timeoutSeconds = 60;
    std::string preload;  // more shared objects to preload, behind the clock's, ':' between
};

struct RunResult {
    int exitCode = -1;  // the exit code, or 128 + the signal that ended it
    std::string out;    // standard output, as bytes
    std::string err;    // standard error
    bool timedOut = false;
};

// The path of a built program of the project (a tool or a test program).
std::string ProgramPath(const std::string& name);

RunResult RunTool(const std::string& name, const Scratch& scratch, const RunOptions& options = {});

// A tool left running, for tests that act while it works: its standard input is a pipe
// (options.input is written to it first) that stays open until CloseInput.
struct Running {
    int pid = -1;
    int inputFd = -1;
    std::string ioDir;
    int timeoutSeconds = 60;

    // What it has written to standard output so far.
    std::string OutputSoFar() const;
    void CloseInput();
    void Signal(int signal) const;
};

Running StartTool(const std::string& name, const Scratch& scratch, const RunOptions& options = {});

// The same for the program at a path, in a directory of the caller's (a file system the
// test mounted, say).
Running StartToolAt(const std::string& program, const std::filesystem::path& dir,
                    const RunOptions& options = {});

// Waits for the end of the run (closing its input first) and collects it.
RunResult FinishTool(Running& running);

// Waits until pred holds for the output so far, at most seconds; true when it did.
template <class Pred>
bool WaitForOutput(const Running& running, Pred pred, int seconds = 20);
bool WaitUntil(const std::function<bool()>& pred, int seconds = 20);

// Waits until the process sleeps (state S): it has done the steps before its wait, so
// that a signal sent now meets the wait.
bool WaitUntilAsleep(int pid, int seconds = 20);

template <class Pred>
bool WaitForOutput(const Running& running, Pred pred, int seconds) {
    return WaitUntil([&] { return pred(running.OutputSoFar()); }, seconds);
}

// The environment of a run: this process's, without its locale, clock, preload and
// sanitizer entries and those named in drop, with LANG=ru_RU.UTF-8; with a date, the clock
// (faketime) shows that day; preload adds shared objects behind the clock's; then extra,
// whose entries take the place of those of the same name.
std::vector<std::string> ToolEnvironment(const std::string& date, const std::string& preload,
                                         const std::vector<std::string>& extra,
                                         const std::vector<std::string>& drop = {});

// Pointers to the strings, ended by a null pointer, for execve.
std::vector<char*> CStrings(std::vector<std::string>& strings);

// Code page 866 bytes from UTF-8 source text, and back, for fixtures and transcripts.
std::string Cp(std::string_view utf8);
std::string Utf8Of(std::string_view cp866);
