// The host's errors as the tools' error codes, and the small path and sync helpers that
// the line files and the journal share (internal to the layer).
#pragma once

#include <string>

// The error code of a failed system call (errno e) on path; writing tells a write fault
// from a read fault.
int ErrorOf(int e, const std::string& path, bool writing);

// The directory part of a path: "." for a bare name.
std::string ParentOf(const std::string& path);

bool IsDirectory(const std::string& path);

// Makes what was written to the file, or the entries of the directory, durable. A file
// system that cannot sync a directory is no error: the data itself is what matters.
int SyncPath(const std::string& path, bool directory);
