// The least work that a rewriting tool's output needs, as the benchmark's yardstick: the
// log read once, as many bytes as the tool writes put into the same files (64 KiB at a
// time, straight from the read buffer), each written file synced and then the directory,
// and the new log text copied over the log in place (copy_file_range), cut to its length
// and synced, as the tools put a new log in place. No line is looked at. The disk is
// asked to start on what is written every 8 MiB and on each file when it is complete,
// so that the syncs find little left to do, as the tools arrange it.
//
//   floor LOG TEMP=BYTES [FILE=BYTES ...]   the files written and synced, TEMP put over LOG
//   floor --unsynced LOG FILE=BYTES ...     the files written only (a tool that promises
//                                           no durability)
//
// The bytes written are the log's own, taken in order and again from its start when the
// outputs need more than it holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kWriteBackStep = 8U << 20;

struct Output {
    std::string name;
    std::size_t bytes = 0;
    int fd = -1;
    std::size_t unstarted = 0;
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void WriteAll(int fd, const unsigned char* p, std::size_t n, const std::string& name) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) Fail("write " + name);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void Sync(int fd, const std::string& name) {
    if (fsync(fd) != 0) Fail("fsync " + name);
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    const bool unsynced = argc > arg && std::strcmp(argv[arg], "--unsynced") == 0;
    if (unsynced) ++arg;
    if (argc - arg < 2) {
        std::fprintf(stderr, "usage: floor [--unsynced] LOG TEMP=BYTES [FILE=BYTES ...]\n");
        return 2;
    }
    const std::string logName = argv[arg++];
    std::vector<Output> outputs;
    for (; arg < argc; ++arg) {
        const std::string entry = argv[arg];
        const std::size_t eq = entry.rfind('=');
        if (eq == std::string::npos) Fail("no =BYTES in " + entry);
        outputs.push_back(
            {entry.substr(0, eq), std::strtoull(entry.c_str() + eq + 1, nullptr, 10)});
    }
    const int log = open(logName.c_str(), unsynced ? O_RDONLY : O_RDWR);
    if (log < 0) Fail("open " + logName);
    for (Output& o : outputs) {
        o.fd = open(o.name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        if (o.fd < 0) Fail("open " + o.name);
    }

    // The log read once; its bytes go to the outputs in turn.
    std::vector<unsigned char> buffer(kBlock);
    std::size_t current = 0;
    std::size_t given = 0;
    bool wrapped = false;
    while (current < outputs.size()) {
        const ssize_t n = read(log, buffer.data(), kBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("read " + logName);
        if (n == 0) {
            if (wrapped && given == 0) Fail("empty log " + logName);
            if (lseek(log, 0, SEEK_SET) != 0) Fail("seek " + logName);
            wrapped = true;
            continue;
        }
        std::size_t at = 0;
        while (at < static_cast<std::size_t>(n) && current < outputs.size()) {
            Output& o = outputs[current];
            const std::size_t take = std::min(static_cast<std::size_t>(n) - at, o.bytes - given);
            WriteAll(o.fd, buffer.data() + at, take, o.name);
            at += take;
            given += take;
            o.unstarted += take;
            if (!unsynced && (o.unstarted >= kWriteBackStep || given == o.bytes)) {
                (void)sync_file_range(o.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
                o.unstarted = 0;
            }
            if (given == o.bytes) {
                ++current;
                given = 0;
            }
        }
    }
    if (!wrapped) {
        // The rest of the log is read too, as a tool reads all of it.
        while (read(log, buffer.data(), kBlock) > 0) {
        }
    }
    if (unsynced) return 0;

    // Durable, then in place.
    for (const Output& o : outputs) Sync(o.fd, o.name);
    const int dir = open(".", O_RDONLY | O_DIRECTORY);
    if (dir < 0) Fail("open .");
    Sync(dir, ".");
    const Output& temp = outputs.front();
    off_t from = 0;
    off_t to = 0;
    while (static_cast<std::size_t>(from) < temp.bytes) {
        const ssize_t n = copy_file_range(temp.fd, &from, log, &to,
                                          temp.bytes - static_cast<std::size_t>(from), 0);
        if (n <= 0) Fail("copy_file_range " + temp.name);
    }
    if (ftruncate(log, static_cast<off_t>(temp.bytes)) != 0) Fail("ftruncate " + logName);
    if (fdatasync(log) != 0) Fail("fdatasync " + logName);
    if (unlink(temp.name.c_str()) != 0) Fail("unlink " + temp.name);
    return 0;
}
