// The host's errors as the tools' error codes.
#include "report/oserror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "linefile.h"
#include "report/failure.h"

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/log" the part before the slash is empty, which would name no directory, so the root is
    // returned.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory counts; a path that cannot be examined counts
    // as none.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int ErrorOf(int e, const std::string& path, bool writing) {
    // Noted before the mapping, since several errno values share one code and the operator's line
    // needs the exact one.
    NoteFailure(path, e);
    switch (e) {
        case ENOENT:
            return IsDirectory(ParentOf(path)) ? kFileNotFound : kPathNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return kPathNotFound;
        case EMFILE:
        case ENFILE:
            return kTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EEXIST:
        case ENOTEMPTY:
        case ETXTBSY:
            return kAccessDenied;
        case EXDEV:
            return kNotSameDevice;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return kDiskWriteError;
        case EROFS:
            return kWriteProtected;
        case EIO:
            return writing ? kWriteFault : kReadFault;
        default:
            // RunError makes the code the exit status, of which Finish keeps eight bits: 256 would
            // end as 0, a success.
            return (e >= 1 && e <= 255) ? e : kReadFault;
    }
}

int SyncPath(const std::string& path, bool directory) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return ErrorOf(errno, path, true);
    const int rc = fsync(fd);
    // Saved at once, because close may change errno.
    const int e = errno;
    close(fd);
    // The two errors are let pass for a directory only; for a file they are failures.
    if (rc != 0 && !(directory && (e == EINVAL || e == EBADF))) return ErrorOf(e, path, true);
    return 0;
}
