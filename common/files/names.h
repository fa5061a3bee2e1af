// DOS names on this host (internal to the layer): a name that does not exist as written
// finds its file without regard to letter case in its directory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "text/text.h"

// The host path of a name: as written when that exists, otherwise the entry of its
// directory that matches it without regard to case (the first in byte order, so the
// choice is the same on every run), otherwise as written, for creating it. True when
// the path exists; found then holds its lstat.
bool Resolve(const Text& name, std::string& out, struct stat* found = nullptr);

// The run has made a name (or moved one to another): the next lookup of a name that does
// not exist as written reads its directory again. A lookup also finds the names that
// another program makes, unless they come within the tick of the clock that times the
// directory's changes, right after the directory was read.
void NamesChanged();

// True when no one may write the file, as DOS's read-only attribute.
bool ReadOnly(const struct stat& st);
