#include "tool_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "../tests/file_io.h"  // the tests' whole-file helpers

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeparator = "--8<--";
constexpr std::string_view kBigToken = "<128K>";
constexpr std::string_view kNoFile = "<none>";
// Large enough to span buffers and to pass the size at which a closed file is started on
// its way to disk (256 KiB) with the three a part may hold; small enough that making,
// writing and checking them does not dominate the run.
constexpr std::size_t kBig = std::size_t{128} << 10;
// Behind a CR it makes empty lines, each a line of work for the tool and the checks:
// fewer of them, but three tokens still make more than the reader's buffer holds.
constexpr std::size_t kManyLineEnds = std::size_t{1} << 14;
// Bounds the bytes one input can make, so that a run stays short.
constexpr int kMaxExpansions = 3;

[[noreturn]] void Fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "%s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

std::string MakeScratchRoot() {
    std::error_code ec;
    // Files in memory: a run writes and removes several files, and syncs some.
    const fs::path base = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = (base / "calllog-fuzz-").string() + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp", pattern);
    return pattern;
}

std::string scratchRoot;

void RemoveScratch() {
    std::error_code ec;
    fs::remove_all(scratchRoot, ec);
}

const std::string& TheDir() {
    static const std::string dir = [] {
        scratchRoot = MakeScratchRoot();
        std::atexit(RemoveScratch);
        std::string work = scratchRoot + "/work";
        if (mkdir(work.c_str(), 0700) != 0) Fail("mkdir", work);
        return work;
    }();
    return dir;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    if (!WriteWholeFile(path, bytes, 0644)) Fail("cannot write", path);
}

// The entries of the directory but . and .., sorted.
std::vector<std::string> Entries(const std::string& dir) {
    std::optional<std::vector<std::string>> names = NamesIn(dir);
    if (!names) Fail("cannot list", dir);
    return std::move(*names);
}

std::string Expand(std::string_view part, int& expansions) {
    std::string out;
    // Room for what the tokens make at once: large strings grown step by step cost more
    // than the run.
    std::size_t tokens = 0;
    for (std::size_t at = part.find(kBigToken);
         at != std::string_view::npos && expansions + static_cast<int>(tokens) < kMaxExpansions;
         at = part.find(kBigToken, at + kBigToken.size())) {
        ++tokens;
    }
    out.reserve(part.size() + tokens * kBig);
    for (;;) {
        const std::size_t at = part.find(kBigToken);
        if (at == std::string_view::npos || expansions == kMaxExpansions) break;
        out.append(part.substr(0, at));
        const char fill = out.empty() ? 'x' : out.back();
        out.append(fill == '\r' ? kManyLineEnds : kBig, fill);
        ++expansions;
        part.remove_prefix(at + kBigToken.size());
    }
    out.append(part);
    return out;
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

const Part& PartAt(const std::vector<Part>& parts, std::size_t index) {
    static const Part missing;
    return index < parts.size() ? parts[index] : missing;
}

const std::string& ScratchDir() {
    return TheDir();
}

void PrepareScratch(const std::vector<ScratchFile>& files) {
    for (const std::string& name : Entries(TheDir())) {
        const std::string path = ScratchPath(name);
        if (unlink(path.c_str()) != 0) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
    for (const ScratchFile& f : files) {
        if (f.bytes) WriteFile(ScratchPath(f.name), *f.bytes);
    }
}

std::optional<std::string> ScratchRead(const std::string& name) {
    return ReadWholeFile(ScratchPath(name));
}

std::string ScratchPath(const std::string& name) {
    std::string path = TheDir();
    path += '/';
    path += name;
    return path;
}

std::vector<std::string> ScratchNames() {
    return Entries(TheDir());
}

void Expect(bool ok, const char* what, const ToolRun* run) {
    if (ok) return;
    std::fprintf(stderr, "\n*** %s\n", what);
    if (run != nullptr) {
        std::fprintf(stderr, "exit code %d\n--- standard output:\n%s\n", run->exitCode,
                     run->out.c_str());
    }
    std::abort();
}

void ExpectOrderlyEnd(const ToolRun& run, bool failStopAllowed) {
    if (run.exitCode == 0) return;
    Expect(failStopAllowed, "the run ended with a non-zero exit code", &run);
    char report[32];
    std::snprintf(report, sizeof report, "Runtime error %03d at 0000:", run.exitCode);
    Expect(run.out.find(report) != std::string::npos,
           "a non-zero exit code without the error report that names it", &run);
}

void ExpectRefusal(const ToolRun& run, const std::string& line) {
    Expect(run.exitCode == 65, "a log that would lose text was not refused with 65", &run);
    Expect(run.out.ends_with(line), "the refusal does not say where the log lost text", &run);
}
