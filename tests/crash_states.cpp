/*
 * Works out what a disk may hold when a recorded run is cut off by a crash. ReadRecording turns
 * the recorded calls into ops, MakePlan splits these into units that can reach the disk separately
 * and finds the sync that makes each durable, and CrashStates chooses, for each number of finished
 * ops, sets of units that the model lets survive. DiskOf replays one set over the starting files;
 * its result can be compared, hashed or written out as real files. A plan points to its recording,
 * so the recording must outlive it.
 */
#include "crash_states.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "file_io.h"

namespace crash {

namespace {

// Means that no sync follows. It lies above any op count, so the test durableAt < prefix fails for
// such a unit at every prefix.
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
// The block size sets how finely a write can be torn: 4096 bytes at offset 0 are one unit with
// this size, four with 1024 and eight with 512.
constexpr std::uint64_t kOrderedBlock = 4096;
constexpr std::uint64_t kSmallBlock = 1024;
constexpr std::uint64_t kWeakBlock = 512;

std::uint64_t BlockOf(Model model) {
    switch (model) {
        case Model::Ordered:
            return kOrderedBlock;
        case Model::OrderedSmallBlocks:
            return kSmallBlock;
        case Model::Weak:
            return kWeakBlock;
    }
    return kOrderedBlock;
}

// The name that finds the object in the run at this point, "." for the directory.
std::string LabelOf(const std::map<std::string, int>& view, int object) {
    if (object == kDirectory) return ".";
    // For a file with several hard links the first name in sorted order is taken.
    for (const auto& [name, found] : view) {
        if (found == object) return name;
    }
    return {};  // none yet, or none any more
}

// These ops change the directory and not a file's bytes, so MakePlan ties them to a sync of the
// directory and not to one of the file.
bool IsEntry(OpKind kind) {
    return kind == OpKind::Create || kind == OpKind::Link || kind == OpKind::Unlink ||
           kind == OpKind::Rename;
}

}  // namespace

// Files are numbered as objects: those in inodes first, in inode order, then each one the run
// makes. The inode alone cannot serve as the key, since a new file may get the inode of a removed
// one. Throws runtime_error on a cut or short line, an unknown call or an unknown inode.
Recording ReadRecording(const std::string& path, const std::map<unsigned long, std::string>& inodes,
                        const Files& before, const std::map<std::string, unsigned>& modes) {
    Recording r;
    r.before = before;
    std::map<unsigned long, int> objectOf;
    std::map<std::string, int> view;  // the directory as the run sees it
    for (const auto& [inode, name] : inodes) {
        const int object = static_cast<int>(r.initial.size());
        r.initial.push_back(name);
        r.names.push_back({name});
        const auto mode = modes.find(name);
        r.modes.push_back(mode != modes.end() ? mode->second : 0644);
        objectOf[inode] = object;
        view[name] = object;
    }
    // Set by the "dir" line, which must therefore come before the first sync of the directory;
    // otherwise object() does not know that inode and throws.
    unsigned long directory = 0;
    const auto object = [&](unsigned long inode) {
        if (inode == directory) return kDirectory;
        const auto it = objectOf.find(inode);
        if (it == objectOf.end()) {
            throw std::runtime_error("the recording names an unknown file, inode " +
                                     std::to_string(inode));
        }
        return it->second;
    };
    const auto fresh = [&](unsigned long inode) {
        // A new file; its inode may be one that a removed file had.
        const int made = static_cast<int>(r.names.size());
        r.names.emplace_back();
        r.modes.resize(r.names.size(), 0644);
        // Later lines with this inode now mean the new file, while ops already read keep the
        // number of the old one.
        objectOf[inode] = made;
        return made;
    };
    // If ReadWholeFile gives no value, the text is empty and the recording has no ops.
    const std::string text = ReadWholeFile(path).value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) throw std::runtime_error("a recording line is cut");
        std::istringstream fields(text.substr(at, end - at));
        at = end + 1;
        std::string call;
        fields >> call;
        Op op;
        unsigned long inode = 0;
        if (call == "dir") {
            fields >> directory;
            continue;
        }
        if (call == "close" || call == "hint") continue;  // they change nothing on disk
        if (call == "create") {
            unsigned mode = 0644;
            fields >> inode >> op.name >> std::oct >> mode >> std::dec;
            op.kind = OpKind::Create;
            op.object = fresh(inode);
            r.modes[static_cast<std::size_t>(op.object)] = mode;
        } else if (call == "tmpfile") {
            fields >> inode;
            // No op is made for an unnamed file, only an object. A later link gives it its first
            // name.
            fresh(inode);
            continue;
        } else if (call == "link") {
            fields >> inode >> op.name;
            op.kind = OpKind::Link;
            op.object = object(inode);
        } else if (call == "unlink") {
            fields >> op.name;
            op.kind = OpKind::Unlink;
        } else if (call == "rename") {
            fields >> op.name >> op.to;
            op.kind = OpKind::Rename;
        } else if (call == "trunc") {
            fields >> inode >> op.length;
            op.kind = OpKind::Truncate;
            op.object = object(inode);
        } else if (call == "fallocate") {
            int mode = 0;
            std::uint64_t offset = 0;
            fields >> inode >> mode >> offset >> op.length;
            if ((mode & FALLOC_FL_KEEP_SIZE) != 0) continue;  // space only, no length
            op.kind = OpKind::Extend;
            op.object = object(inode);
            // From here on length is the end of the range, the least size the file then has:
            // offset 4096 and length 8192 give 12288.
            op.length += offset;
        } else if (call == "write") {
            std::size_t count = 0;
            fields >> inode >> op.offset >> count;
            if (at + count > text.size()) throw std::runtime_error("a recorded write is cut");
            op.kind = OpKind::Write;
            op.object = object(inode);
            // The bytes follow their line raw and may hold line breaks, so they are taken by
            // count: after "write 12 0 5" come five bytes, and the next call starts right behind
            // them.
            op.bytes = text.substr(at, count);
            at += count;
        } else if (call == "sync") {
            fields >> inode;
            op.kind = OpKind::Sync;
            op.object = object(inode);
        } else {
            throw std::runtime_error("an unknown call in the recording: " + call);
        }
        // A field that could not be read leaves the stream failed, so this one test serves every
        // call that becomes an op.
        if (!fields) throw std::runtime_error("a recording line is short: " + call);
        switch (op.kind) {
            case OpKind::Create:
            case OpKind::Link:
                // view has the names as they are at this point. names collects each name an object
                // ever had, so an unlink or a rename removes nothing from it.
                view[op.name] = op.object;
                r.names[static_cast<std::size_t>(op.object)].insert(op.name);
                break;
            case OpKind::Unlink:
                view.erase(op.name);
                break;
            case OpKind::Rename:
                if (const auto it = view.find(op.name); it != view.end()) {
                    view[op.to] = it->second;
                    r.names[static_cast<std::size_t>(it->second)].insert(op.to);
                    view.erase(op.name);
                }
                break;
            default:
                break;
        }
        op.label = IsEntry(op.kind) ? "." : LabelOf(view, op.object);
        r.ops.push_back(op);
    }
    for (Op& op : r.ops) {
        // A file written before its first link had no name at that time, so its label can be
        // filled in only when the whole run has been read. Of several names the first in sorted
        // order is used.
        const auto& names =
            op.object >= 0 ? r.names[static_cast<std::size_t>(op.object)] : std::set<std::string>{};
        if (op.label.empty() && !names.empty()) op.label = "(to be " + *names.begin() + ")";
    }
    // For an inode that was used twice this gives the later object.
    r.objectOfInode = objectOf;
    return r;
}

std::string Describe(const Op& op) {
    switch (op.kind) {
        case OpKind::Create:
            return "create " + op.name;
        case OpKind::Link:
            return "link " + op.name;
        case OpKind::Unlink:
            return "unlink " + op.name;
        case OpKind::Rename:
            return "rename " + op.name + " " + op.to;
        case OpKind::Truncate:
            return "truncate " + op.label + " " + std::to_string(op.length);
        case OpKind::Extend:
            return "extend " + op.label + " " + std::to_string(op.length);
        case OpKind::Write:
            return "write " + op.label + " " + std::to_string(op.offset) + "+" +
                   std::to_string(op.bytes.size());
        case OpKind::Sync:
            return "sync " + op.label;
    }
    return "?";
}

const char* NameOf(Model model) {
    switch (model) {
        case Model::Ordered:
            return "ordered";
        case Model::OrderedSmallBlocks:
            return "ordered 1 KiB";
        case Model::Weak:
            return "weak";
    }
    return "?";
}

// Goes over the ops forward to cut them into units, following the file sizes as the run had them,
// then backward to find each unit's sync. Each unit gets an element in entryBefore, empty if it is
// no entry, so that one index serves both lists. A sync in ignoredSyncs counts as never made.
Plan MakePlan(const Recording& recording, Model model, const std::set<std::size_t>& ignoredSyncs) {
    Plan plan;
    plan.recording = &recording;
    plan.model = model;
    const std::uint64_t block = BlockOf(model);
    std::vector<std::uint64_t> size(recording.names.size(), 0);
    for (std::size_t i = 0; i < recording.initial.size(); ++i) {
        size[i] = recording.before.at(recording.initial[i]).size();
    }
    std::map<std::string, std::size_t> lastOfName;
    for (std::size_t i = 0; i < recording.ops.size(); ++i) {
        const Op& op = recording.ops[i];
        // firstUnit[p] is the number of units in the first p ops. The element added after the loop
        // makes p = ops.size() valid too.
        plan.firstUnit.push_back(plan.units.size());
        Unit u;
        u.op = i;
        if (IsEntry(op.kind)) {
            u.entry = true;
            std::vector<std::size_t> before;
            // A rename depends on the last change of both its names: after "create a" as unit 0
            // and "create b" as unit 1, "rename a b" is unit 2 and gets {0, 1}.
            for (const std::string* name : {&op.name, &op.to}) {
                if (name->empty()) continue;
                if (const auto it = lastOfName.find(*name); it != lastOfName.end()) {
                    before.push_back(it->second);
                }
                lastOfName[*name] = plan.units.size();
            }
            plan.entryBefore.push_back(before);
            plan.units.push_back(u);
            continue;
        }
        const auto object = static_cast<std::size_t>(op.object);
        if (op.kind == OpKind::Truncate && op.length < size[object] && op.length % block != 0) {
            // The cut block's rest, zeroed: it is written like any block over old bytes.
            Unit zeros = u;
            zeros.zeros = true;
            zeros.from = op.length;
            // With blocks of 4096, cutting 10000 bytes to 5000 zeroes [5000,8192). If the file had
            // only 6000 bytes, the range would end at 6000.
            zeros.to = std::min(size[object], (op.length / block + 1) * block);
            plan.entryBefore.emplace_back();
            // This unit must stand directly before the length unit of its op: DiskOf zeroes while
            // the file is still long, and Describe looks for the length at the next index.
            plan.units.push_back(zeros);
        }
        if (op.kind == OpKind::Truncate || op.kind == OpKind::Extend) {
            u.length = true;
            size[object] =
                op.kind == OpKind::Truncate ? op.length : std::max(size[object], op.length);
            plan.entryBefore.emplace_back();
            plan.units.push_back(u);
            continue;
        }
        // A sync also gets this far and yields no unit. It may name the directory, so size must
        // not be indexed for it before this test.
        if (op.kind != OpKind::Write) continue;
        const std::uint64_t end = op.offset + op.bytes.size();
        for (std::uint64_t from = op.offset; from < end;) {
            // Cuts at block edges: with blocks of 4096, 200 bytes at offset 4000 become
            // [4000,4096) and [4096,4200). An empty write gives no unit.
            const std::uint64_t to = std::min(end, (from / block + 1) * block);
            u.from = from;
            u.to = to;
            // size is still the one before this op, so a block that passes the old end even by one
            // byte counts as growth.
            u.extends = to > size[object];
            plan.entryBefore.emplace_back();
            plan.units.push_back(u);
            from = to;
        }
        size[object] = std::max(size[object], end);
    }
    plan.firstUnit.push_back(plan.units.size());
    // The first sync after each unit that makes it durable.
    std::map<int, std::size_t> nextSync;
    std::size_t unit = plan.units.size();
    for (std::size_t i = recording.ops.size(); i-- > 0;) {
        const Op& op = recording.ops[i];
        // Going backward, nextSync holds the nearest later sync of each object. Entries look under
        // the directory, lengths and bytes under their file.
        if (op.kind == OpKind::Sync && !ignoredSyncs.contains(i)) nextSync[op.object] = i;
        while (unit > plan.firstUnit[i]) {
            Unit& u = plan.units[--unit];
            const int object = u.entry ? kDirectory : op.object;
            const auto it = nextSync.find(object);
            u.durableAt = it == nextSync.end() ? kNever : it->second;
        }
    }
    return plan;
}

// Applies the units marked present, in the order of the run. present is read by unit index and
// needs firstUnit[prefix] elements. A missing unit can take away what a later one builds on, so
// the cases below test what is really there.
Disk DiskOf(const Plan& plan, const CrashState& state) {
    const Recording& r = *plan.recording;
    Disk disk;
    disk.content.resize(r.names.size());
    disk.modes = r.modes;
    disk.modes.resize(r.names.size(), 0644);
    for (std::size_t i = 0; i < r.initial.size(); ++i) {
        disk.content[i] = r.before.at(r.initial[i]);
        disk.names[r.initial[i]] = static_cast<int>(i);
    }
    const std::size_t units = plan.firstUnit[state.prefix];
    for (std::size_t i = 0; i < units; ++i) {
        if (state.present[i] == 0) continue;
        const Unit& u = plan.units[i];
        const Op& op = r.ops[u.op];
        // Only the ops of a file (a length, a write) name an object that holds bytes.
        const auto file = [&]() -> std::string& {
            return disk.content.at(static_cast<std::size_t>(op.object));
        };
        switch (op.kind) {
            case OpKind::Create:
            case OpKind::Link:
                disk.names[op.name] = op.object;
                break;
            case OpKind::Unlink:
                disk.names.erase(op.name);
                break;
            case OpKind::Rename:
                if (const auto it = disk.names.find(op.name); it != disk.names.end()) {
                    // The object is copied first because the erase ends the iterator. If the old
                    // name is absent, the rename does nothing.
                    const int moved = it->second;
                    disk.names.erase(it);
                    disk.names[op.to] = moved;
                }
                break;
            case OpKind::Truncate:
                if (u.zeros) {
                    // The file can be shorter here than in the run, when an earlier growth is
                    // missing. The range stops at the present end, so zeroing never lengthens the
                    // file.
                    if (file().size() > u.from) {
                        const std::uint64_t to = std::min<std::uint64_t>(u.to, file().size());
                        file().replace(u.from, to - u.from, to - u.from, '\0');
                    }
                    break;
                }
                file().resize(op.length);
                break;
            case OpKind::Extend:
                if (file().size() < op.length) file().resize(op.length);
                break;
            case OpKind::Write:
                // Where an earlier block is missing, resize fills the gap with zeros. The bytes
                // come from their place in the whole write: for a write at 4000 the unit
                // [4096,4200) starts at byte 96 of op.bytes.
                if (file().size() < u.to) file().resize(u.to);
                file().replace(u.from, u.to - u.from, op.bytes, u.from - op.offset, u.to - u.from);
                break;
            case OpKind::Sync:
                break;
        }
    }
    return disk;
}

// Hard links come out as separate names with equal bytes, and an object that no name reaches is
// left out.
Files FilesOf(const Disk& disk) {
    Files files;
    for (const auto& [name, object] : disk.names) {
        files[name] = disk.content[static_cast<std::size_t>(object)];
    }
    return files;
}

// An object listed in kept is written to the path given there, which keeps its inode if the file
// exists, and is then linked into dir. Its mode is left alone. A name that is made as a link must
// still be free in dir, since create_hard_link throws on an existing path.
void PutFiles(const Disk& disk, const std::string& dir, const std::map<int, std::string>& kept) {
    namespace fs = std::filesystem;
    std::map<int, std::string> placed;  // object: the path it has in dir
    for (const auto& [name, object] : disk.names) {
        std::string path = dir;
        path += '/';
        path += name;
        if (const auto it = placed.find(object); it != placed.end()) {
            fs::create_hard_link(it->second, path);
            continue;
        }
        const auto keep = kept.find(object);
        const std::string written = keep != kept.end() ? keep->second : path;
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        const std::string& bytes = disk.content[static_cast<std::size_t>(object)];
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        // Tested after the close because buffered bytes may fail only then. A failed open is
        // caught here too.
        if (!out) throw std::runtime_error("cannot write " + written);
        if (keep == kept.end()) {
            // Set after the writing, since a mode without write permission could refuse the open
            // on a file that is already there, and set explicitly so that the umask has no say in
            // it.
            fs::permissions(written,
                            static_cast<fs::perms>(disk.modes[static_cast<std::size_t>(object)]));
        }
        if (keep != kept.end()) fs::create_hard_link(keep->second, path);
        placed[object] = path;
    }
}

std::string Describe(const Plan& plan, const CrashState& state) {
    const Recording& r = *plan.recording;
    std::string where = state.prefix == 0 ? "before the first change"
                                          : "after op " + std::to_string(state.prefix) + " (" +
                                                Describe(r.ops[state.prefix - 1]) + ")";
    std::size_t pending = 0;
    std::size_t missing = 0;
    std::string lost;
    for (std::size_t i = 0; i < plan.firstUnit[state.prefix]; ++i) {
        const Unit& u = plan.units[i];
        // Durable units are not counted: the message compares the missing units with those a crash
        // could still take.
        if (u.durableAt < state.prefix) continue;
        ++pending;
        if (state.present[i] != 0) continue;
        ++missing;
        // With six units missing, four are named and ", ..." stands for the rest.
        if (missing <= 4) {
            lost += (missing > 1 ? ", " : "") + Describe(r.ops[u.op]);
            if (u.zeros) {
                lost += ": the zeroed rest of its block [" + std::to_string(u.from) + "," +
                        std::to_string(u.to) + ")";
            } else if (r.ops[u.op].kind == OpKind::Write) {
                lost += " [" + std::to_string(u.from) + "," + std::to_string(u.to) + ")";
            }
        }
    }
    if (missing > 4) lost += ", ...";
    // The state a cut leaves that only a file system that zeroes the cut block shows.
    std::string zeroed;
    for (std::size_t i = 0; i + 1 < plan.firstUnit[state.prefix]; ++i) {
        // The next unit is the length of the same cut, as MakePlan places the two side by side.
        if (plan.units[i].zeros && state.present[i] != 0 && state.present[i + 1] == 0) {
            zeroed += "; the zeroed rest of the block of " + Describe(r.ops[plan.units[i].op]) +
                      " is on disk, its new length not";
        }
    }
    return where + ", " + state.how + ": " + std::to_string(missing) + " of " +
           std::to_string(pending) + " units not durable are missing" +
           (missing > 0 ? " (" + lost + ")" : "") + zeroed;
}

namespace {

// The weak model: any choice, as long as the changes of one directory entry keep their
// order. Units whose entry lost an earlier change are taken out.
void KeepEntryOrder(const Plan& plan, std::vector<char>& present) {
    // One forward pass is enough, since entryBefore points to lower indices that are already
    // settled. For create a, rename a b, unlink b, losing the create takes out the rename and then
    // the unlink. Durable entries stay, because the directory sync behind them covers the earlier
    // entries as well.
    for (std::size_t i = 0; i < present.size(); ++i) {
        if (!plan.units[i].entry || present[i] == 0) continue;
        for (const std::size_t before : plan.entryBefore[i]) {
            if (present[before] == 0) present[i] = 0;
        }
    }
}

// And the other way: a unit put in brings the earlier changes of its entry.
void AddEntryHistory(const Plan& plan, std::vector<char>& present, std::size_t unit) {
    // The recursion stops at units already present. Those have their own history in place, since
    // the durable set it starts from is complete in that sense.
    present[unit] = 1;
    for (const std::size_t before : plan.entryBefore[unit]) {
        if (present[before] == 0) AddEntryHistory(plan, present, before);
    }
}

// Besides the full state and the durable one, each pending unit gives two states, one without it
// and one with it alone. Three pending units and ten random choices make 2 + 6 + 10 = 18 states.
void WeakStates(const Plan& plan, std::size_t prefix, int randomCount, std::mt19937& random,
                std::vector<CrashState>& out) {
    const std::size_t n = plan.firstUnit[prefix];
    std::vector<char> durable(n, 0);
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < n; ++i) {
        // durableAt is the index of the sync op, so "below prefix" means that this sync is among
        // the finished ops. A sync at index 4 counts from prefix 5 on.
        durable[i] = plan.units[i].durableAt < prefix ? 1 : 0;
        if (durable[i] == 0) pending.push_back(i);
    }
    out.push_back({prefix, std::vector<char>(n, 1), "the run stopped there", 0});
    // With nothing pending, any further state would equal the first.
    if (pending.empty()) return;
    out.push_back({prefix, durable, "only what is durable", 0});
    for (const std::size_t u : pending) {
        std::vector<char> present(n, 1);
        present[u] = 0;
        KeepEntryOrder(plan, present);
        out.push_back({prefix, present, "one unit missing", 1});
        std::vector<char> only = durable;
        AddEntryHistory(plan, only, u);
        out.push_back({prefix, only, "one unit beyond the durable", 1});
    }
    std::bernoulli_distribution coin(0.5);
    for (int k = 0; k < randomCount; ++k) {
        std::vector<char> present = durable;
        for (const std::size_t u : pending) present[u] = coin(random) ? 1 : 0;
        // The coin may keep a rename and drop the create before it, so the choice is repaired
        // before it is stored.
        KeepEntryOrder(plan, present);
        out.push_back({prefix, present, "a random choice", 2});
    }
}

// The ordered model. The changes of the file system's journal (entries, lengths) are a
// prefix of theirs, cut at journal; a file's extending blocks are a prefix of its own,
// and none lies beyond the journal's cut.
struct Ordered {
    const Plan& plan;
    std::size_t prefix;
    std::vector<std::size_t> journal;                   // units of entries and lengths
    std::vector<std::size_t> journalBefore;             // by unit: journal units before its op
    std::map<int, std::vector<std::size_t>> extending;  // by object: extending blocks
    std::map<int, std::size_t> durableExtending;        // by object: how many are durable
    std::vector<std::size_t> overwrites;                // not durable blocks over old bytes
    // The shortest journal prefix that holds whatever is already durable. No state may cut below
    // it.
    std::size_t minJournal = 0;

    Ordered(const Plan& p, std::size_t pre) : plan(p), prefix(pre) {
        const std::size_t n = plan.firstUnit[prefix];
        journalBefore.resize(n);
        std::size_t op = kNever;
        std::size_t before = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Unit& u = plan.units[i];
            if (u.op != op) {
                op = u.op;
                // Counted once at the start of an op, so the units of one op share the same
                // number.
                before = journal.size();
            }
            journalBefore[i] = before;
            const bool durable = u.durableAt < prefix;
            if (u.entry || u.length) {
                journal.push_back(i);
                // The size includes this unit, so a durable unit in third place demands a prefix
                // of at least 3, and with it the two before it.
                if (durable) minJournal = std::max(minJournal, journal.size());
            } else if (u.extends) {
                const int object = plan.recording->ops[u.op].object;
                extending[object].push_back(i);
                if (durable) {
                    // A sync covers the file's earlier blocks too, so the durable ones form a
                    // prefix and the last one found gives their number.
                    durableExtending[object] = extending[object].size();
                    // A durable block also needs the journal before its op: after "create a" and a
                    // write to it, a sync of the file alone gives minJournal 1, so the create
                    // survives without a sync of the directory.
                    minJournal = std::max(minJournal, journalBefore[i]);
                }
            } else if (!durable) {
                // The zeroed rest of a cut block lands here too, as it is neither an entry, a
                // length nor growth.
                overwrites.push_back(i);
            }
        }
    }

    // How many extending blocks of the object may be there with the journal cut there.
    std::size_t Allowed(int object, std::size_t cut) const {
        // journalBefore never falls along this list, so counting can stop at the first block
        // beyond the cut: values 1, 1, 3 with cut 2 allow two blocks.
        const std::vector<std::size_t>& blocks = extending.at(object);
        std::size_t k = 0;
        while (k < blocks.size() && journalBefore[blocks[k]] <= cut) ++k;
        return k;
    }

    std::size_t Durable(int object) const {
        const auto it = durableExtending.find(object);
        return it == durableExtending.end() ? 0 : it->second;
    }

    // cuts: by object, how many extending blocks, clamped to what the model allows.
    std::vector<char> Build(std::size_t cut, const std::map<int, std::size_t>& cuts,
                            bool allExtending, const std::vector<char>& overwritten) const {
        // cut must lie between minJournal and journal.size(), and overwritten needs one element
        // for each element of overwrites. An object without an entry in cuts gets what the model
        // allows or just its durable blocks, as allExtending says.
        const std::size_t n = plan.firstUnit[prefix];
        std::vector<char> present(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const Unit& u = plan.units[i];
            // Durable overwrites are in none of the lists, so they are marked here. The pending
            // ones follow from overwritten at the end.
            if (!u.entry && !u.length && !u.extends) present[i] = u.durableAt < prefix ? 1 : 0;
        }
        for (std::size_t k = 0; k < cut; ++k) present[journal[k]] = 1;
        for (const auto& [object, blocks] : extending) {
            const std::size_t allowed = Allowed(object, cut);
            std::size_t take = allExtending ? allowed : Durable(object);
            if (const auto it = cuts.find(object); it != cuts.end()) take = it->second;
            // std::clamp needs its lower bound not to exceed the upper. That holds because a cut
            // of at least minJournal allows the durable blocks.
            take = std::clamp(take, Durable(object), allowed);
            for (std::size_t k = 0; k < take; ++k) present[blocks[k]] = 1;
        }
        for (std::size_t k = 0; k < overwrites.size(); ++k) {
            if (overwritten[k] != 0) present[overwrites[k]] = 1;
        }
        return present;
    }
};

// Walks the edges of the model one at a time, with the rest either as complete or as empty as the
// model permits, then adds random mixtures.
void OrderedStates(const Plan& plan, std::size_t prefix, int randomCount, std::mt19937& random,
                   std::vector<CrashState>& out) {
    const std::size_t n = plan.firstUnit[prefix];
    out.push_back({prefix, std::vector<char>(n, 1), "the run stopped there", 0});
    const Ordered o(plan, prefix);
    const std::vector<char> none(o.overwrites.size(), 0);
    const std::vector<char> all(o.overwrites.size(), 1);
    const std::size_t top = o.journal.size();
    out.push_back({prefix, o.Build(o.minJournal, {}, false, none), "only what is durable", 0});
    for (std::size_t cut = o.minJournal; cut <= top; ++cut) {
        // At the full journal this state would be the first one again, with everything present.
        if (cut < top) {
            out.push_back({prefix, o.Build(cut, {}, true, all), "the journal cut short", 1});
        }
        out.push_back({prefix, o.Build(cut, {}, false, none), "the journal cut, no data", 1});
    }
    for (const auto& [object, blocks] : o.extending) {
        // Stops before the full count, which is the state where the run merely stopped. The other
        // files keep their whole growth.
        for (std::size_t take = o.Durable(object); take < o.Allowed(object, top); ++take) {
            out.push_back({prefix, o.Build(top, {{object, take}}, true, all),
                           "a file's growth cut short", 1});
        }
    }
    // Each pending overwrite gives a pair: the one block lost while the rest arrived, and the one
    // block arrived while nothing else pending did.
    for (std::size_t k = 0; k < o.overwrites.size(); ++k) {
        std::vector<char> but = all;
        but[k] = 0;
        out.push_back({prefix, o.Build(top, {}, true, but), "one overwritten block missing", 1});
        std::vector<char> only = none;
        only[k] = 1;
        out.push_back(
            {prefix, o.Build(o.minJournal, {}, false, only), "one overwritten block alone", 1});
    }
    std::bernoulli_distribution coin(0.5);
    for (int k = 0; k < randomCount; ++k) {
        const std::size_t cut =
            std::uniform_int_distribution<std::size_t>(o.minJournal, top)(random);
        std::map<int, std::size_t> cuts;
        for (const auto& [object, blocks] : o.extending) {
            const std::size_t low = o.Durable(object);
            // The distribution below needs low <= high, so the upper bound is never taken below
            // the durable count.
            const std::size_t high = std::max(low, o.Allowed(object, cut));
            cuts[object] = std::uniform_int_distribution<std::size_t>(low, high)(random);
        }
        std::vector<char> overwritten(o.overwrites.size());
        for (char& c : overwritten) c = coin(random) ? 1 : 0;
        // cuts names each growing object, so the false passed for allExtending decides nothing
        // here.
        out.push_back({prefix, o.Build(cut, cuts, false, overwritten), "a random choice", 2});
    }
}

}  // namespace

// Both ordered models take the same path and differ only in the block size used by MakePlan. The
// generator runs on from prefix to prefix, so the random states of one prefix depend on the draws
// made before it.
std::vector<CrashState> CrashStates(const Plan& plan, std::size_t firstPrefix, int randomPerPrefix,
                                    std::mt19937& random) {
    std::vector<CrashState> states;
    // The end is included, since a crash can also follow the last op: five ops from prefix 0 give
    // prefixes 0 to 5.
    for (std::size_t prefix = firstPrefix; prefix <= plan.recording->ops.size(); ++prefix) {
        if (plan.model == Model::Weak) {
            WeakStates(plan, prefix, randomPerPrefix, random, states);
        } else {
            OrderedStates(plan, prefix, randomPerPrefix, random, states);
        }
    }
    return states;
}

// Hashes names and bytes in the sorted order of the map, so equal directories give equal values.
// Modes, unnamed objects and hard links are not told apart: a link and a copy with the same bytes
// hash alike.
std::uint64_t HashOf(const Disk& disk) {
    std::uint64_t h = 14695981039346656037ULL;
    const auto mix = [&h](const std::string& bytes) {
        for (const char c : bytes) {
            // Without the cast a negative char would be sign-extended and flip the upper bits of
            // h.
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ULL;
        }
        // The length marks where a string ends, so that "ab" followed by "c" is mixed differently
        // from "a" followed by "bc".
        h ^= bytes.size();
        h *= 1099511628211ULL;
    };
    for (const auto& [name, object] : disk.names) {
        mix(name);
        mix(disk.content[static_cast<std::size_t>(object)]);
    }
    return h;
}

}  // namespace crash
