#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures.h"

namespace fs = std::filesystem;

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

std::string Alternating(const std::string& a, const std::string& b, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += (i % 2 == 0 ? a : b) + "\r\n";
    return bytes;
}

std::map<std::string, std::string> Snapshot(const Scratch& scratch) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(scratch.dir)) {
        const std::string name = fs::relative(e.path(), scratch.dir).string();
        if (e.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            entries[name] = s.str();
        } else {
            entries[name] = "<dir>";
        }
    }
    return entries;
}

bool Ended(const Running& run) {
    siginfo_t info{};
    return waitid(P_PID, run.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == run.pid;
}
