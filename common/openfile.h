// Opening and closing line files (internal to the layer): the steps of the opens that
// the log replacement (replace.cpp) shares.
#pragma once

#include <sys/file.h>

#include <string>

#include "linefile.h"

// Steps common to the opens: refuses an unbound file, closes an open one, and finds the
// name on the host.
int PrepareOpen(LineFile& f);

// Opens the found name and takes its lock (exclusive, or shared for a reader): while
// another program holds it the tool says so and waits. A file replaced during the wait
// is let go and the name opened anew.
int OpenLocked(LineFile& f, int flags, FileState state, int how = LOCK_EX);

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

// From now on the run replaces a log, which syncs every file written before it: each
// file opened for writing from here on is synced ahead while the run goes on
// (LineFile::syncAhead), so that the sync at the replace finds little left to do.
void SyncWritesAhead();
