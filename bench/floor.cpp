// The least work that a rewriting tool's output needs, as the benchmark's yardsticks.
// No line is looked at: the bytes written are the log's own, taken in order (and again
// from its start when the outputs need more than it holds), 64 KiB at a time, straight
// from the read buffer. The disk is asked to start on what is written every 8 MiB and on
// each file when it is complete, so that the syncs find little left to do.
//
//   floor --in-place LOG KEPT [FILE=BYTES | FILE:BYTES ...]
//       the floor of the job: the log read once, its first KEPT bytes written back in
//       place (pwrite), the bytes of each FILE=BYTES appended to it (made when missing)
//       and those of each FILE:BYTES written over its text (a settings file), each FILE
//       synced (fdatasync), the log cut to KEPT and synced, and the directory synced when
//       a FILE was made. Each kept byte is written once.
//   floor LOG TEMP=BYTES [FILE=BYTES | FILE:BYTES ...]
//       as the tools put a new log in place today: the files written and synced, then
//       the directory, and the temporary file's text copied over the log in place
//       (copy_file_range), the log cut to its length and synced, the temporary removed.
//   floor --unsynced LOG FILE=BYTES ...
//       the files written only (a tool that promises no durability).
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
    bool inPlace = false;  // written with pwrite from its start: the log, a settings file
    bool made = false;     // made by this run
    std::size_t written = 0;
    std::size_t unstarted = 0;
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void WriteAll(Output& o, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w =
            o.inPlace ? pwrite(o.fd, p, n, static_cast<off_t>(o.written)) : write(o.fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) Fail("write " + o.name);
        p += w;
        n -= static_cast<std::size_t>(w);
        o.written += static_cast<std::size_t>(w);
    }
}

void Sync(int fd, const std::string& name, bool dataOnly) {
    if ((dataOnly ? fdatasync(fd) : fsync(fd)) != 0) Fail("sync " + name);
}

void SyncDirectory() {
    const int dir = open(".", O_RDONLY | O_DIRECTORY);
    if (dir < 0) Fail("open .");
    Sync(dir, ".", false);
    close(dir);
}

// The log read once; its bytes go to the outputs in turn.
void Distribute(int log, const std::string& logName, std::vector<Output>& outputs, bool hints) {
    std::vector<unsigned char> buffer(kBlock);
    std::size_t current = 0;
    bool wrapped = false;
    bool gave = false;
    std::size_t readAt = 0;
    while (current < outputs.size()) {
        const ssize_t n = pread(log, buffer.data(), kBlock, static_cast<off_t>(readAt));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("read " + logName);
        if (n == 0) {
            if (wrapped && !gave) Fail("empty log " + logName);
            readAt = 0;
            wrapped = true;
            continue;
        }
        readAt += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (at < static_cast<std::size_t>(n) && current < outputs.size()) {
            Output& o = outputs[current];
            const std::size_t take =
                std::min(static_cast<std::size_t>(n) - at, o.bytes - o.written);
            WriteAll(o, buffer.data() + at, take);
            at += take;
            gave = gave || take > 0;
            o.unstarted += take;
            if (hints && (o.unstarted >= kWriteBackStep || o.written == o.bytes)) {
                (void)sync_file_range(o.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
                o.unstarted = 0;
            }
            if (o.written == o.bytes) ++current;
        }
    }
    if (!wrapped) {
        // The rest of the log is read too, as a tool reads all of it.
        while (pread(log, buffer.data(), kBlock, static_cast<off_t>(readAt)) > 0) readAt += kBlock;
    }
}

// FILE=BYTES, appended or made; FILE:BYTES, written over.
Output Named(const std::string& entry) {
    const std::size_t at = entry.find_last_of("=:");
    if (at == std::string::npos) Fail("no =BYTES in " + entry);
    Output o;
    o.name = entry.substr(0, at);
    o.bytes = std::strtoull(entry.c_str() + at + 1, nullptr, 10);
    o.inPlace = entry[at] == ':';
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    const bool unsynced = argc > arg && std::strcmp(argv[arg], "--unsynced") == 0;
    const bool inPlace = argc > arg && std::strcmp(argv[arg], "--in-place") == 0;
    if (unsynced || inPlace) ++arg;
    if (argc - arg < 2) {
        std::fprintf(stderr,
                     "usage: floor [--unsynced] LOG TEMP=BYTES [FILE=BYTES ...]\n"
                     "       floor --in-place LOG KEPT [FILE=BYTES ...]\n");
        return 2;
    }
    const std::string logName = argv[arg++];
    const int log = open(logName.c_str(), unsynced ? O_RDONLY : O_RDWR);
    if (log < 0) Fail("open " + logName);
    std::vector<Output> outputs;
    if (inPlace) {
        Output kept;
        kept.name = logName;
        kept.bytes = std::strtoull(argv[arg++], nullptr, 10);
        kept.fd = log;
        kept.inPlace = true;
        outputs.push_back(kept);
    }
    for (; arg < argc; ++arg) outputs.push_back(Named(argv[arg]));
    for (Output& o : outputs) {
        if (o.fd == log) continue;
        if (o.inPlace) {
            o.fd = open(o.name.c_str(), O_WRONLY);
        } else if (inPlace) {
            o.fd = open(o.name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666);
            o.made = o.fd >= 0;
            if (o.fd < 0 && errno == EEXIST) o.fd = open(o.name.c_str(), O_WRONLY | O_APPEND);
        } else {
            o.fd = open(o.name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        }
        if (o.fd < 0) Fail("open " + o.name);
    }
    Distribute(log, logName, outputs, !unsynced);
    if (unsynced) return 0;

    if (inPlace) {
        bool made = false;
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            Output& o = outputs[i];
            if (o.inPlace && ftruncate(o.fd, static_cast<off_t>(o.bytes)) != 0) {
                Fail("ftruncate " + o.name);
            }
            Sync(o.fd, o.name, true);
            made = made || o.made;
        }
        if (ftruncate(log, static_cast<off_t>(outputs.front().bytes)) != 0) {
            Fail("ftruncate " + logName);
        }
        Sync(log, logName, true);
        if (made) SyncDirectory();
        return 0;
    }

    // Durable, then in place.
    for (const Output& o : outputs) {
        if (o.inPlace && ftruncate(o.fd, static_cast<off_t>(o.bytes)) != 0) {
            Fail("ftruncate " + o.name);
        }
        Sync(o.fd, o.name, false);
    }
    SyncDirectory();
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
