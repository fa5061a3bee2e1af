// DOS names on this host: case folding, the name's file found in its directory, and
// the questions about names that open nothing.
#include "names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "charset.h"
#include "linefile.h"

namespace {

// Lengths are compared first because both sides are CP866, one byte per character. The casts keep
// bytes above 0x7F from reaching FoldCase as negative values.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(static_cast<unsigned char>(a[i])) !=
            FoldCase(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

bool Resolve(const Text& name, std::string& out, struct stat* found) {
    out.clear();
    HostNameBytes(View(name), out);
    struct stat st {};
    if (out.empty()) return false;
    // lstat, so a link whose target is gone still counts as an existing name.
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
        // For "/A.TXT" the slash is at 0, and the minimum of 1 keeps "/" as the directory;
        // "logs/a.txt" gives "logs".
        HostNameBytes(written.substr(0, std::max<std::size_t>(slash, 1)), dir);
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    std::string best;
    std::string entry866;
    while (const dirent* e = readdir(d)) {
        if (!HostNameToCp866(e->d_name, entry866)) continue;
        if (!SameNameIgnoringCase(entry866, base)) continue;
        // readdir promises no order, so the smallest name is kept: "LOG.TXT" wins over "log.txt".
        if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(d);
    if (best.empty()) return false;
    // Until here out holds the name as written, which the earlier false returns leave for creating
    // the file.
    out.clear();
    if (slash != std::string_view::npos) {
        HostNameBytes(written.substr(0, slash + 1), out);
    }
    out += best;
    if (lstat(out.c_str(), &st) != 0) return false;
    if (found != nullptr) *found = st;
    return true;
}

bool ReadOnly(const struct stat& st) {
    // Looks at the mode bits, not the caller's rights: 0444 is read-only even for root, 0644 is
    // not.
    return (st.st_mode & 0222) == 0;
}

bool FileExists(const Text& name) {
    if (name.length == 0) return false;
    static std::string path;
    struct stat st {};
    if (!Resolve(name, path, &st)) return false;
    // Resolve reports the link itself, so its target is looked up here; a dangling link counts as
    // missing.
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
    // Inode numbers are unique only within one device, so both must match; stat follows links,
    // making a link and its target the same file.
    return stat(pathA.c_str(), &stA) == 0 && stat(pathB.c_str(), &stB) == 0 &&
           stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}
