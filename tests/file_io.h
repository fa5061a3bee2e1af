// Whole files read and written, and the names in a directory: the tests and the fuzz
// harness build this unit alike, so it uses no test framework.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bytes of the regular file at path; nothing when it cannot be opened or is none.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Makes or empties the file at path (a new one with mode, less the umask) and writes the
// bytes; false, errno telling why, when that fails.
bool WriteWholeFile(const std::string& path, std::string_view bytes, mode_t mode);

// The names in the directory but . and .., sorted; nothing when it cannot be listed.
std::optional<std::vector<std::string>> NamesIn(const std::string& dir);
