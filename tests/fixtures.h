// Small helpers for the tool tests: logs made of lines, the lines of a file, the state of
// a scratch directory, and the report of a run that ended in a run-time error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tool_run.h"

// The day the tools' clock shows in the tests, unless a test sets another.
constexpr const char* kToday = "2024-05-20";

// A call record line, field by field in the order of the columns. The tools read the
// date (columns 1-8), the duration (19-26), the mark behind it (27) and the number (41
// to the end); the time (9-18) and the tag (28-40, filled up with blanks) are free, and
// a tag tells the lines of a test apart.
struct CallRecord {
    std::string date = "20/05/24";
    std::string time = " 09:15  01";
    std::string duration = "00:03:12";
    char mark = ':';
    std::string tag = " ext 214";
    std::string number = "8(495)123-45-67";
};
std::string CallLine(const CallRecord& call);

// n in width digits at least, with leading zeros: Digits(7, 2) is "07".
std::string Digits(int n, int width);

// DD/MM/ and the year's digits as given.
std::string DateOf(int day, int month, const std::string& year);

// The tag " id 000042".
std::string IdTag(int id);

// A call of the given date, duration and number, told apart by its five-digit id: old
// ones are archived, short ones dropped by callfix, local ones dropped by localdel.
std::string NumberedCall(const std::string& date, const std::string& duration,
                         const std::string& number, int id);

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
