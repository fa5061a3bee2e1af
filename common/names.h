// DOS names on this host (internal to the layer): a name that does not exist as written
// finds its file without regard to letter case in its directory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "text.h"

// The host path of a name: as written when that exists, otherwise the entry of its
// directory that matches it without regard to case (the first in byte order, so the
// choice is the same on every run), otherwise as written, for creating it. True when
// the path exists; found then holds its lstat.
bool Resolve(const Text& name, std::string& out, struct stat* found = nullptr);

// True when no one may write the file, as DOS's read-only attribute.
bool ReadOnly(const struct stat& st);
