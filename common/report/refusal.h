// The line that says why a log was left as it was (internal to the layer): its rewrite
// would have lost text.
#pragma once

#include <string>

#include "text/text.h"

// What made a log's rewrite stop.
enum class LostText { LongLine, BehindMark };

// Keeps where the log was refused, for the line at the end.
void NoteLostText(const Text& name, const std::string& hostPath, long line, LostText what,
                  bool lineEndsInLf);

// Writes that line on the console, and the same words on standard error.
void ShowRefusal();
