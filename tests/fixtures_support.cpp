/*
 * Makes call-log text for tests, captures and restores the files of a scratch directory, and
 * checks what a finished run printed. Log text is built in layers: the digit helpers feed dates
 * and tags, CallLine joins one line, and LogOf adds the CR LF ends that LinesOf splits at.
 * ExpectReport finds where a report starts and leaves its exact form to IsReport and ReportSite.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "file_io.h"
#include "fixtures.h"

namespace fs = std::filesystem;

// Short tags are padded to 13 characters so that the number starts in a fixed column: the 7
// characters from NumberedCall get 6 blanks. A longer tag stays whole and moves the number right.
std::string CallLine(const CallRecord& call) {
    constexpr std::size_t kTagWidth = 13;
    std::string line = call.date + call.time + call.duration + call.mark + call.tag;
    if (call.tag.size() < kTagWidth) line.append(kTagWidth - call.tag.size(), ' ');
    return line + call.number;
}

// The width is a minimum: 7 at width 2 gives "07", but 123 stays "123".
std::string Digits(int n, int width) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*d", width, n);
    return digits;
}

std::string DateOf(int day, int month, const std::string& year) {
    return Digits(day, 2) + "/" + Digits(month, 2) + "/" + year;
}

std::string IdTag(int id) {
    return " id " + Digits(id, 6);
}

std::string NumberedCall(const std::string& date, const std::string& duration,
                         const std::string& number, int id) {
    return CallLine({.date = date,
                     .time = " 09:15:00 ",
                     .duration = duration,
                     .tag = "  " + Digits(id, 5),
                     .number = number});
}

std::string LogOf(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& l : lines) bytes += l + "\r\n";
    return bytes;
}

std::vector<std::string> LinesOf(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = bytes.find("\r\n", from)) != std::string::npos; from = end + 2) {
        lines.push_back(bytes.substr(from, end - from));
    }
    EXPECT_EQ(from, bytes.size()) << "bytes behind the last line end";
    return lines;
}

std::string LinesUpToTheEdge(std::size_t before, int& lines) {
    const std::size_t upto = 65536 - before;
    std::string bytes;
    lines = 0;
    char line[256];
    // Stopping below 200 bytes leaves room for one longer line. With before = 10 the target is
    // 65526: 654 lines of 100 bytes leave 126, which the last line fills with width 124 and CR LF.
    while (upto - bytes.size() >= 2 * 100) {
        std::snprintf(line, sizeof line, "%-98d\r\n", lines++);
        bytes += line;
    }
    // The last one takes the 100 to 199 bytes left.
    std::snprintf(line, sizeof line, "%-*d\r\n", static_cast<int>(upto - bytes.size() - 2),
                  lines++);
    return bytes + line;
}

std::string Alternating(const std::string& a, const std::string& b, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += (i % 2 == 0 ? a : b) + "\r\n";
    return bytes;
}

Files Snapshot(const Scratch& scratch) {
    Files entries;
    for (const auto& e : fs::recursive_directory_iterator(scratch.dir)) {
        const std::string name = fs::relative(e.path(), scratch.dir).string();
        // Links are tested first because is_regular_file follows them and would record the
        // target's bytes instead of the link.
        if (e.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            entries[name] = ReadWholeFile(e.path().string()).value_or("");
        } else {
            entries[name] = "<dir>";
        }
    }
    return entries;
}

Files Contents(const Scratch& scratch) {
    Files files;
    for (const std::string& name : scratch.Files()) files[name] = scratch.Read(name);
    return files;
}

void WriteFiles(const Scratch& scratch, const Files& files) {
    for (const auto& [name, bytes] : files) {
        if (bytes == "<dir>") {
            fs::create_directories(scratch.dir / name);
        } else {
            scratch.Write(name, bytes);
        }
    }
}

std::string Get(const Files& files, const std::string& name) {
    const auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
}

std::optional<std::string> ReportSite(const std::string& text, int code) {
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "Runtime error %03d at 0000:([0-9A-F]{4})\\.\r\n", code);
    std::smatch m;
    // The whole text must match, so anything before or after the report gives nullopt. Code 2 is
    // expected as "002".
    if (!std::regex_match(text, m, std::regex(pattern))) return std::nullopt;
    return m[1].str();
}

bool IsReport(const std::string& text, int code) {
    return ReportSite(text, code).has_value();
}

void ExpectReport(const RunResult& r, int code, const std::string& shown) {
    EXPECT_EQ(r.exitCode, code) << r.out << r.err;
    const std::size_t at = r.out.find("Runtime error ");
    ASSERT_NE(at, std::string::npos) << "no report: " << r.out;
    EXPECT_TRUE(IsReport(r.out.substr(at), code)) << r.out.substr(at);
    // Output before the report must end its line: shown "abc" is expected as "abc\n", while empty
    // text stays empty.
    EXPECT_EQ(r.out.substr(0, at), shown.empty() || shown.ends_with('\n') ? shown : shown + "\n");
}

// WNOWAIT leaves the child to be collected by a later wait. A child still running also gives 0, so
// the zeroed si_pid is compared with the pid.
bool Ended(const Running& run) {
    siginfo_t info{};
    return waitid(P_PID, run.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == run.pid;
}
