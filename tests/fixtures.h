// Small helpers for the tool tests: logs made of lines, the lines of a file, and the
// state of a scratch directory.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tool_run.h"

// The lines, each ended by CR LF, as a log holds them.
std::string LogOf(const std::vector<std::string>& lines);

// The lines of a file written by WriteLine; a byte after the last line end fails the
// test.
std::vector<std::string> LinesOf(const std::string& bytes);

// count lines, a and b by turns.
std::string Alternating(const std::string& a, const std::string& b, int count);

// Every entry under the scratch directory: a file's bytes, a link's target, "<dir>".
std::map<std::string, std::string> Snapshot(const Scratch& scratch);

// True when the tool has ended; it is not reaped, so FinishTool still collects it.
bool Ended(const Running& run);
