// The states that a power cut can leave on disk, built from a recording of the changes a
// run made to the files of its directory (FAULT_RECORD of the fault preload).
//
// The recording is a list of operations: a file made under a name, a link, an unlink, a
// rename, a length set, bytes written at an offset, and the syncs (fsync, fdatasync) of a
// file or of the directory. A crash state is a prefix of that list (the run stops there)
// in which the operations that no sync has made durable yet may be missing, each write
// cut into blocks that may reach the disk or not, as one of two models allows:
//
// - Ordered, like ext4 with data=ordered, blocks of 4096 bytes (and the same with blocks
//   of 1024): the directory entries and the lengths that a truncate sets reach the disk
//   in the order they were made (the file system's journal), a write that extends a file
//   reaches it only behind every such change made before it and behind the file's
//   earlier extending writes (no hole, no stale bytes), and a write over existing bytes
//   reaches it or not, block by block, at any time. A truncate that cuts a file inside a
//   block zeroes the rest of that block, and that block is such a write: it may reach
//   the disk long before the new length does.
// - Weak: nothing is ordered between two syncs, blocks of 512 bytes (a sector); only the
//   changes of one directory entry keep their order. A cut zeroes the rest of its
//   sector as the ordered model's does.
//
// In both, a write or a length becomes durable with a sync of its file, and a directory
// entry (made, linked, removed, renamed) only with a sync of the directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace crash {

using Files = std::map<std::string, std::string>;

// The directory, as the object of a sync.
constexpr int kDirectory = -1;

enum class OpKind { Create, Link, Unlink, Rename, Truncate, Extend, Write, Sync };

struct Op {
    OpKind kind = OpKind::Sync;
    int object = kDirectory;   // the file; for a sync, the file or kDirectory
    std::string name;          // Create, Link, Unlink; Rename: from
    std::string to;            // Rename
    std::uint64_t offset = 0;  // Write
    std::uint64_t length = 0;  // Truncate, Extend: the new length
    std::string bytes;         // Write
    std::string label;         // the file's name in the run at this point, for reports
};

struct Recording {
    Files before;                              // the directory before the run
    std::vector<std::string> initial;          // the names of the first files, by object
    std::vector<std::set<std::string>> names;  // every name each object had in the run
    std::vector<unsigned> modes;               // the permission bits a new object was made with
    std::vector<Op> ops;
    std::map<unsigned long, int> objectOfInode;  // at the end of the run
};

// The recording at path of a run in a directory that held before, whose files had the
// inodes given (inode: name).
Recording ReadRecording(const std::string& path, const std::map<unsigned long, std::string>& inodes,
                        const Files& before, const std::map<std::string, unsigned>& modes = {});

// "write DataTel.tmp 0+3420", "sync .", for reports.
std::string Describe(const Op& op);

enum class Model { Ordered, OrderedSmallBlocks, Weak };
const char* NameOf(Model model);

// A part of an operation that reaches the disk or not as a whole: a block of a write, or
// an operation of another kind. Syncs are no units.
struct Unit {
    std::size_t op = 0;
    std::uint64_t from = 0;  // of a write: the bytes [from, to) of the file
    std::uint64_t to = 0;
    bool entry = false;         // a directory entry's change
    bool length = false;        // a truncate (or a length set)
    bool zeros = false;         // the rest of the block a truncate cuts in, zeroed
    bool extends = false;       // a block of a write that makes its file longer
    std::size_t durableAt = 0;  // the op of the first sync that makes it durable, or none
};

// The units of a recording in one model, with the syncs that are ignored (a planted
// fault: that sync is taken away).
struct Plan {
    const Recording* recording = nullptr;
    Model model = Model::Ordered;
    std::vector<Unit> units;
    std::vector<std::size_t> firstUnit;  // by op: its first unit; one past the last op: the end
    std::vector<std::vector<std::size_t>> entryBefore;  // by unit: earlier units of its names
};

Plan MakePlan(const Recording& recording, Model model, const std::set<std::size_t>& ignoredSyncs);

struct CrashState {
    std::size_t prefix = 0;     // the ops [0, prefix) were made
    std::vector<char> present;  // by unit of those ops: it reached the disk
    std::string how;            // which kind of choice built it, for reports
    int rank = 0;               // 0: the run stopped there, or only the durable part; 1: one
                                // unit away from those; 2: a random choice
};

// The directory in a state: the files by object, and the names that find them.
struct Disk {
    std::vector<std::string> content;  // by object
    std::vector<unsigned> modes;       // by object: the bits a new file is made with
    std::map<std::string, int> names;
};

Disk DiskOf(const Plan& plan, const CrashState& state);
Files FilesOf(const Disk& disk);

// Puts the files of the state into the empty directory dir. A file that outlived the
// recorded run gets its own inode back, from the link to it in kept (by object), as a
// journal names the files it changes by their inode; every other file is made anew.
void PutFiles(const Disk& disk, const std::string& dir, const std::map<int, std::string>& kept);

// "after write Data.tel 0+3420 (op 57): 3 of 9 units not durable missing", for reports.
std::string Describe(const Plan& plan, const CrashState& state);

// The crash states of every prefix from firstPrefix on that the model allows: where the
// run stopped, only what was made durable, each unit that is not durable yet missing
// alone or present alone, the orders of the ordered model's changes cut at each point,
// and randomPerPrefix random choices. Many give the same files.
std::vector<CrashState> CrashStates(const Plan& plan, std::size_t firstPrefix, int randomPerPrefix,
                                    std::mt19937& random);

// A hash of the files of the directory, to tell states with the same files apart.
std::uint64_t HashOf(const Disk& disk);

}  // namespace crash
