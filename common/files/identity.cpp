// A root run in another user's directory works as that user: whatever names the user
// planted there, the run can only do what the user could do anyway.
#include "files/identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "console/console.h"
#include "linefile.h"
#include "report/failure.h"
#include "text/charset.h"

namespace {

constexpr Text kWritableByOthers = Cp866(
    "в каталог может писать не только root: сделайте владельцем каталога того, кто в "
    "него пишет (chown), или снимите право записи у группы и остальных (chmod go-w)");
constexpr Text kUnknownOwner = Cp866(
    " неизвестен системе: запускайте программу от имени "
    "владельца каталога");
constexpr Text kOwnerWord = Cp866("владелец каталога (uid ");
constexpr Text kCannotBecome = Cp866("не удалось получить права владельца каталога (uid ");
constexpr Text kErrorWord = Cp866(", ошибка ");
constexpr Text kRunAsOwner = Cp866("): запускайте программу от имени владельца каталога");

std::string refusedDirectory;  // the host's bytes
std::string refusalCause;      // code page 866, for the console
std::string refusalEnglish;    // for standard error outside a Russian locale

int Refuse(std::string cause, std::string english) {
    char here[PATH_MAX];
    refusedDirectory = getcwd(here, sizeof here) != nullptr ? here : ".";
    refusalCause = std::move(cause);
    refusalEnglish = std::move(english);
    return kNoPermission;
}

std::string Bytes(const Text& t) {
    return std::string(View(t));
}

// Someone besides root may write the directory: everybody, a group other than root's,
// or a user or group that an access list names (the group bits show the list's mask).
bool OthersMayWrite(const struct stat& dir) {
    if ((dir.st_mode & S_IWOTH) != 0) return true;
    if ((dir.st_mode & S_IWGRP) == 0) return false;
    return dir.st_gid != 0 || getxattr(".", "system.posix_acl_access", nullptr, 0) >= 0;
}

// The directory's group when the owner belongs to it, as the files made there had it;
// otherwise the owner's own group, so that the run gains no group the owner lacks.
gid_t GroupOf(const passwd& owner, gid_t directoryGroup) {
    if (owner.pw_gid == directoryGroup) return directoryGroup;
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(owner.pw_name, owner.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        if (static_cast<std::size_t>(count) <= groups.size()) return owner.pw_gid;
        groups.resize(static_cast<std::size_t>(count));
    }
    for (const gid_t g : groups) {
        if (g == directoryGroup) return directoryGroup;
    }
    return owner.pw_gid;
}

int BecomeOwner(uid_t uid, gid_t directoryGroup) {
    const std::string number = std::to_string(uid);
    passwd entry{};
    passwd* owner = nullptr;
    std::vector<char> buffer(16384);
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &owner) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (owner == nullptr) {
        return Refuse(Bytes(kOwnerWord) + number + ")" + Bytes(kUnknownOwner),
                      "the directory's owner (uid " + number +
                          ") is unknown to the system: run the program as the directory's owner");
    }
    const gid_t group = GroupOf(entry, directoryGroup);
    int failed = 0;
    if (initgroups(entry.pw_name, group) != 0 || setgid(group) != 0 || setuid(uid) != 0) {
        failed = errno != 0 ? errno : EPERM;
    } else if (getuid() != uid || geteuid() != uid || getgid() != group || getegid() != group ||
               setuid(0) == 0) {
        failed = EPERM;  // some id stayed root's: there would be a way back
    }
    if (failed != 0) {
        return Refuse(Bytes(kCannotBecome) + number + Bytes(kErrorWord) + std::to_string(failed) +
                          Bytes(kRunAsOwner),
                      "could not take the directory owner's rights (uid " + number + ", error " +
                          std::to_string(failed) + "): run the program as the directory's owner");
    }
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker looks at the process from outside; a changed user hides it.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
#endif
    return 0;
}

}  // namespace

int WorkAsDirectoryOwner() {
    if (geteuid() != 0) return 0;
    struct stat dir {};
    if (stat(".", &dir) != 0) return 0;  // no directory: nothing can be made in it
    if (dir.st_uid != 0) return BecomeOwner(dir.st_uid, dir.st_gid);
    if (OthersMayWrite(dir)) {
        return Refuse(Bytes(kWritableByOthers),
                      "others than root may write the directory: make the one who writes in it "
                      "its owner (chown), or take the write right from group and others "
                      "(chmod go-w)");
    }
    return 0;
}

void ShowDirectoryRefusal() {
    static constexpr unsigned char kLineEnd[] = {'\r', '\n'};
    static constexpr unsigned char kAfterName[] = {':', ' '};
    std::string name;
    if (!HostNameToCp866(refusedDirectory.c_str(), name)) {
        name.clear();
        for (const char c : refusedDirectory) {
            name += static_cast<unsigned char>(c) < 0x80 ? c : '?';
        }
    }
    if (ConsoleColumn() != 1) ConsoleShow(kLineEnd, sizeof kLineEnd);
    ConsoleShow(reinterpret_cast<const unsigned char*>(name.data()), name.size());
    ConsoleShow(kAfterName, sizeof kAfterName);
    ConsoleShow(reinterpret_cast<const unsigned char*>(refusalCause.data()), refusalCause.size());
    ConsoleShow(kLineEnd, sizeof kLineEnd);
    TellDirectoryRefusal();
}

void TellDirectoryRefusal() {
    std::string cause = refusalEnglish;
    if (OperatorReadsRussian()) {
        cause.clear();
        AppendGlyphs(cause, reinterpret_cast<const unsigned char*>(refusalCause.data()),
                     refusalCause.size());
    }
    TellOperator(refusedDirectory, cause);
}
