// The whole text of a small file (a settings file) put in place at once (internal to the
// layer): the close of a file opened with OpenReplace.
//
// A reader of the file finds the old text or the new one, never a part, whatever stops
// the run: a new file is written and synced under no name, then given its name; an
// existing one gets the new text through its own journal (an R record, durable before
// the file changes), and keeps its identity. The same text again writes nothing.
#pragma once

#include <string>
#include <string_view>

// Puts text in place of the whole text of the file at path, open as fd, or, with fd -1,
// makes the file of it; kAccessDenied when a file was made under the name meanwhile.
int PutWholeText(int fd, const std::string& path, std::string_view text);

// Puts text in place of the whole text of the file at path, open as fd, through its
// journal, also when it holds that text already.
int ReplaceWholeText(int fd, const std::string& path, std::string_view text);
