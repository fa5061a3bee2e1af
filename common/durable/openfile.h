// Opening and closing line files (internal to the layer): the steps of the opens that
// the log replacement (replace.cpp) shares.
#pragma once

#include <string>

#include "linefile.h"

// Steps common to the opens: refuses an unbound file, closes an open one, and finds the
// name on the host.
int PrepareOpen(LineFile& f);

// Opens the found name as the kind given and takes its lock (shared for OpenedAs::Read,
// otherwise exclusive): while another program holds it the tool says so and waits. A file
// replaced during the wait is let go and the name opened anew.
int OpenLocked(LineFile& f, int flags, OpenedAs kind);

// Closes f without passing its bytes and lets its lock go.
void Release(LineFile& f);

// Sets the position for appending: at the first end-of-file mark among the last 128
// bytes, where the file is cut, or at the end. With newLine, a last line without its
// line end is ended first. In an open change the file's old length and what the cut
// removes are noted first.
int PlaceForAppend(LineFile& f, bool newLine);

// Makes every file written and closed since the last replace durable, then their
// directories and alsoDirectory, each once.
int SyncWrittenFiles(const std::string& alsoDirectory);

// True when a file was written and closed since the last replace.
bool FilesWrittenSinceReplace();
