// Buffered line I/O (internal to the layer): the parts of lineio.cpp that the opens,
// the closes and the log replacement use.
#pragma once

#include <cstddef>
#include <vector>

#include "linefile.h"

constexpr std::size_t kMarkScan = 128;  // an append looks for a mark in the last bytes
// A file closed with this much not yet on its way to disk starts it at once.
constexpr std::size_t kWriteBackAtClose = 256U << 10;
constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kLF = 0x0A;
constexpr unsigned char kMark = 0x1A;  // the end-of-file mark

// Makes f ready for a new open: its buffer (none for a file that shares) and an empty
// state.
void Allocate(LineFile& f);

// True when f's bytes wait in the shared buffer.
bool Shares(const LineFile& f);

// Adds a text and what follows it (a line end) to f's part of the shared buffer, both
// or neither: when the blocks do not hold them, every file's bytes are passed first.
int PutShared(LineFile& f, const unsigned char* text, std::size_t count,
              const unsigned char* more = nullptr, std::size_t moreCount = 0);

// Passes everything the buffer holds to the system.
int Flush(LineFile& f);

// Fetches the next bytes behind those not yet handed out, which move to the start of the
// buffer. The text ends at the first end-of-file mark: textEnd is where it stands in the
// buffer, or the end of the bytes. None come at the physical end.
int Refill(LineFile& f);

// At an end-of-file mark of a log: only further marks may follow it, up to the end of
// the file as it is now. They are consumed; the log's text has ended.
int PassOnlyMarks(LineFile& f);

// From now on the run replaces a log, which syncs every file written before it: each
// file written from here on is synced ahead while the run goes on, so that the sync at
// the replace finds little left to do.
void SyncWritesAhead();

// True when what is written to f now is synced ahead: the run replaces a log, which syncs
// it first, or f is an append of all or nothing, which its close syncs.
bool SyncsAhead(const LineFile& f);

// Starts what was written to f on its way to disk: synced ahead (SyncsAhead), otherwise
// only started.
void WriteBackNow(LineFile& f);

// Takes f out of the list of files, when it is in it.
void Drop(std::vector<LineFile*>& files, const LineFile& f);

// Frees f's part of the shared buffer, its bytes dropped (a file let go after a failure).
void DropSharedBytes(LineFile& f);
