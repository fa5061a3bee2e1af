// Small helpers for the tool tests: logs made of lines, the lines of a file, the state of
// a scratch directory, and the report of a run that ended in a run-time error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tool_run.h"

// The lines, each ended by CR LF, as a log holds them.
std::string LogOf(const std::vector<std::string>& lines);

// The lines of a file written by WriteLine; a byte after the last line end fails the
// test.
std::vector<std::string> LinesOf(const std::string& bytes);

// Distinct lines, each ended by CR LF, that end exactly before bytes before the end of
// the first 64 KiB buffer a tool reads of a file; lines tells how many they are.
std::string LinesUpToTheEdge(std::size_t before, int& lines);

// count lines, a and b by turns.
std::string Alternating(const std::string& a, const std::string& b, int count);

// Files of a directory by name, with their bytes; "<dir>" stands for a directory.
using Files = std::map<std::string, std::string>;

// Every entry under the scratch directory: a file's bytes, a link's target, "<dir>".
Files Snapshot(const Scratch& scratch);

// Every file at the top of the scratch directory, with its bytes.
Files Contents(const Scratch& scratch);

// Writes the files into the scratch directory; "<dir>" makes a directory.
void WriteFiles(const Scratch& scratch, const Files& files);

// The bytes of the named file, empty when there is none.
std::string Get(const Files& files, const std::string& name);

// The site of the report of a run-time error with the code, "Runtime error NNN at
// 0000:XXXX." and CR LF, when text is that report and nothing else: the four digits XXXX.
std::optional<std::string> ReportSite(const std::string& text, int code);
bool IsReport(const std::string& text, int code);

// The run ended with the code and its report, on a line of its own behind what it had
// shown.
void ExpectReport(const RunResult& r, int code, const std::string& shown);

// True when the tool has ended; it is not reaped, so FinishTool still collects it.
bool Ended(const Running& run);
