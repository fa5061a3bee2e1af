/*
 * Three independent helpers over POSIX calls that share no state: each opens its own descriptor or
 * directory stream and closes it before returning.
 */
#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string bytes;
    // Only spares reallocations; the appends below set the real length.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    // To the end, not to the size seen at the open: a tool may still be writing it.
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // A write may take fewer bytes than asked: after 4 of 10, the view holds the last 6. Empty
    // input skips the loop and leaves an empty file.
    while (!bytes.empty()) {
        const ssize_t w = write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // Saved because close may overwrite errno; a write of 0 sets none, so ENOSPC stands
            // in.
            const int error = w < 0 ? errno : ENOSPC;
            close(fd);
            errno = error;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    // Some file systems report a delayed write error only here.
    return close(fd) == 0;
}

std::optional<std::vector<std::string>> NamesIn(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}
