// DOS names on this host: case folding, the name's file found in its directory, and
// the questions about names that open nothing.
//
// A name that does not exist as written is looked for in the names of its directory,
// which are read once and kept while the directory stays as it was: callarch looks up
// every new archive it makes, in a directory that may hold a thousand old ones. They are
// read again when the directory's identity or times have changed since (another program
// made, removed or moved a name there), and after the run itself has made a name
// (NamesChanged), which a time rounded to the clock's tick may not show.
#include "files/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "in_process.h"
#include "linefile.h"
#include "text/charset.h"

namespace {

// A directory of more names than this many bytes of them is read at every lookup, so
// that a run's memory stays small wherever it works.
constexpr std::size_t kMostNameBytes = 1U << 20;

// The names of a directory, by their code page 866 letters folded.
struct Listing {
    std::string dir;                    // the host path the lookups name it by
    struct stat as {};                  // the directory as it was when its names were read
    bool kept = false;                  // the names below are those of dir, as it was
    std::string bytes;                  // each name: its folded letters, NUL, its host bytes, NUL
    std::vector<std::uint32_t> starts;  // where each name begins, by its folded letters
};

Listing listing;

std::string Folded(std::string_view cp866) {
    std::string folded(cp866);
    for (char& c : folded) c = static_cast<char>(FoldCase(static_cast<unsigned char>(c)));
    return folded;
}

std::string_view FoldedAt(std::uint32_t start) {
    return listing.bytes.data() + start;
}

std::string_view HostAt(std::uint32_t start) {
    const char* folded = listing.bytes.data() + start;
    return folded + std::strlen(folded) + 1;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the kept names are still those of dir: the same directory, unchanged.
bool StillKept(const std::string& dir) {
    if (!listing.kept || listing.dir != dir) return false;
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && st.st_dev == listing.as.st_dev &&
           st.st_ino == listing.as.st_ino && st.st_size == listing.as.st_size &&
           SameTime(st.st_mtim, listing.as.st_mtim) && SameTime(st.st_ctim, listing.as.st_ctim);
}

// Reads every name of the directory into the listing; false when they take more room
// than a listing is given.
bool ListNames(DIR* d) {
    listing.bytes.clear();
    listing.starts.clear();
    std::string entry866;
    while (const dirent* e = readdir(d)) {
        if (!HostNameToCp866(e->d_name, entry866)) continue;
        if (listing.bytes.size() > kMostNameBytes) {
            listing.bytes = std::string();
            listing.starts = std::vector<std::uint32_t>();
            return false;
        }
        listing.starts.push_back(static_cast<std::uint32_t>(listing.bytes.size()));
        listing.bytes.append(Folded(entry866)).push_back('\0');
        listing.bytes.append(e->d_name).push_back('\0');
    }
    // Names that fold alike stand in byte order of their host names: the first is the
    // one every run chooses.
    std::sort(listing.starts.begin(), listing.starts.end(), [](std::uint32_t a, std::uint32_t b) {
        const std::string_view fa = FoldedAt(a);
        const std::string_view fb = FoldedAt(b);
        return fa != fb ? fa < fb : HostAt(a) < HostAt(b);
    });
    return true;
}

// The entry of the open directory that matches base without regard to case, read one
// by one: the first in byte order, empty when there is none.
std::string ScanFor(DIR* d, std::string_view base) {
    const std::string folded = Folded(base);
    std::string best;
    std::string entry866;
    while (const dirent* e = readdir(d)) {
        if (!HostNameToCp866(e->d_name, entry866)) continue;
        if (Folded(entry866) != folded) continue;
        if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    return best;
}

// The host name of the entry of dir that matches base without regard to case (the
// first in byte order); empty when there is none.
std::string FindIgnoringCase(const std::string& dir, std::string_view base) {
    if (!StillKept(dir)) {
        listing.kept = false;
        listing.dir = dir;
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Its state before the read: a change while it is read shows at the next lookup.
        if (fd < 0 || fstat(fd, &listing.as) != 0) {
            if (fd >= 0) close(fd);
            return {};
        }
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
            return {};
        }
        listing.kept = ListNames(d);
        if (!listing.kept) {
            rewinddir(d);
            std::string found = ScanFor(d, base);
            closedir(d);
            return found;
        }
        closedir(d);
    }
    const std::string folded = Folded(base);
    const auto at = std::lower_bound(
        listing.starts.begin(), listing.starts.end(), std::string_view(folded),
        [](std::uint32_t start, std::string_view key) { return FoldedAt(start) < key; });
    if (at == listing.starts.end() || FoldedAt(*at) != folded) return {};
    return std::string(HostAt(*at));
}

}  // namespace

bool Resolve(const Text& name, std::string& out, struct stat* found) {
    out.clear();
    HostNameBytes(View(name), out);
    struct stat st {};
    if (out.empty()) return false;
    if (lstat(out.c_str(), &st) == 0) {
        if (found != nullptr) *found = st;
        return true;
    }
    const std::string_view written = View(name);
    const std::size_t slash = written.rfind('/');
    const std::string_view base =
        slash == std::string_view::npos ? written : written.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return false;
    std::string dir;
    if (slash == std::string_view::npos) {
        dir = ".";
    } else {
        HostNameBytes(written.substr(0, std::max<std::size_t>(slash, 1)), dir);
    }
    const std::string best = FindIgnoringCase(dir, base);
    if (best.empty()) return false;
    out.clear();
    if (slash != std::string_view::npos) {
        HostNameBytes(written.substr(0, slash + 1), out);
    }
    out += best;
    if (lstat(out.c_str(), &st) != 0) return false;
    if (found != nullptr) *found = st;
    return true;
}

void NamesChanged() {
    listing.kept = false;
}

bool ReadOnly(const struct stat& st) {
    return (st.st_mode & 0222) == 0;
}

bool FileExists(const Text& name) {
    if (name.length == 0) return false;
    static std::string path;
    struct stat st {};
    if (!Resolve(name, path, &st)) return false;
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

bool SameFile(const Text& a, const Text& b) {
    if (a.length == 0 || b.length == 0) return false;
    std::string pathA;
    std::string pathB;
    Resolve(a, pathA);
    Resolve(b, pathB);
    struct stat stA {};
    struct stat stB {};
    return stat(pathA.c_str(), &stA) == 0 && stat(pathB.c_str(), &stB) == 0 &&
           stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

#ifdef CALLLOG_IN_PROCESS
void ResetNamesForNextInput() {
    listing = Listing{};
}
#endif
