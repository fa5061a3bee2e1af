// The whole text of a small file put in place at once.
#include "durable/wholetext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "durable/journal.h"
#include "files/names.h"
#include "linefile.h"
#include "report/oserror.h"

namespace {

// True when the open file holds exactly these bytes already.
bool HoldsAlready(int fd, std::string_view text) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != text.size()) return false;
    std::string now(text.size(), '\0');
    std::size_t got = 0;
    while (got < now.size()) {
        const ssize_t n = pread(fd, now.data() + got, now.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return now == text;
}

// Makes a new file of the whole text at once: written and synced under no name, then
// linked to its name, so that the name never finds a part of it. Where the file system
// cannot, the file is written under its name and synced.
int CreateWhole(const std::string& path, std::string_view text) {
    const std::string dir = ParentOf(path);
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    const bool unnamed = fd >= 0;
    if (!unnamed) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) return ErrorOf(errno, path, true);
    int rc = 0;
    for (std::size_t done = 0; rc == 0 && done < text.size();) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) rc = w < 0 ? ErrorOf(errno, path, true) : kDiskWriteError;
        if (w > 0) done += static_cast<std::size_t>(w);
    }
    if (rc == 0 && fsync(fd) != 0) rc = ErrorOf(errno, path, true);
    if (rc == 0 && unnamed) {
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            rc = ErrorOf(errno, path, true);
        }
    }
    close(fd);
    NamesChanged();
    NoteNamesChanged();
    if (rc == 0) rc = SyncPath(dir, true);
    return rc;
}

}  // namespace

int PutWholeText(int fd, const std::string& path, std::string_view text) {
    if (fd < 0) return CreateWhole(path, text);
    // The same text again changes nothing: nothing is written, nothing synced.
    if (HoldsAlready(fd, text)) return 0;
    return ReplaceWholeText(fd, path, text);
}

int ReplaceWholeText(int fd, const std::string& path, std::string_view text) {
    const FileIdentity file = IdentityOf(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return ErrorOf(errno, path, false);
    if (const int rc = MakeRoom(fd, text.size(), static_cast<std::uint64_t>(st.st_size)); rc != 0) {
        return rc;
    }
    if (const int rc = BeginChange(JournalNameFor(ParentOf(path), path), {file, {}}); rc != 0) {
        return rc;
    }
    if (const int rc = CommitWholeText(fd, file, path, text); rc != 0) return rc;
    return EndChange(false);
}
