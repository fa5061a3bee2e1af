// The line that tells the operator why a tool ended with a run-time error: the files
// layer notes the file and the cause of every failed operation, and the program end
// writes the last one to standard error, beside the report on the console.
#pragma once

#include <string>
#include <string_view>

// Causes that are not the system's error numbers: what the layer itself refused.
constexpr int kCauseReadOnly = -1;    // a read-only file, to be written or replaced
constexpr int kCauseDirectory = -2;   // a directory where a file belongs
constexpr int kCauseNameExists = -3;  // a new name that another file has
constexpr int kCauseNotAFile = -4;    // a FIFO, a device or a socket where a file belongs
constexpr int kCauseLink = -5;        // a symbolic link where the tool makes a file
constexpr int kCauseOpenHere = -6;    // a file the run holds open under another name

// Keeps the file (its name as found on the host) and the cause, an errno value or one
// of the causes above, of the failure that the operation reports with its error code.
void NoteFailure(const std::string& hostPath, int cause);

// The same with the cause in words, already in the locale's character set, for a refusal
// that needs a sentence: what was found and what the operator may do.
void NoteFailureWords(const std::string& hostPath, std::string_view localeWords);

// The name that the line starts with; the program's own name when never set.
void SetToolName(std::string_view name);

// The line for a run that ends with this error code: "<tool>: <file>: <cause>", in the
// operator's language (Russian or English) and the locale's character set.
std::string FailureLine(int code);

// Writes FailureLine to standard error, unless standard error is the terminal that the
// console is drawn on, where the report already stands.
void TellFailure(int code);

// "<tool>: <file>: <cause>", the cause already in the locale's character set.
std::string OperatorLine(const std::string& hostPath, std::string_view localeCause);

// Writes "<tool>: <file>: <cause>" to standard error, with the cause already in the
// locale's character set, unless standard error is the terminal of the console.
void TellOperator(const std::string& hostPath, std::string_view localeCause);
