// Whose rights a run uses (internal to the layer). The tools work on the files of one
// directory, as a rule one that belongs to the logger's user; run as root there, a name
// that user planted (a link, a FIFO) must not reach further than that user could.
#pragma once

// Called first by StartProgram, before anything is opened. A run whose effective user is
// root, in a directory that belongs to another user, takes that user's rights for good:
// the user's groups, the directory's group (the user's own group when the user is not a
// member of it), then the user; the files it makes are that user's. A root run in a
// directory of root's that others may write, or one that cannot become the directory's
// owner, is refused: the answer is kNoPermission and nothing is touched. Every other
// run goes on as it is, with 0.
[[nodiscard]] int WorkAsDirectoryOwner();

// Shows why the run was refused: one line on the console that names the directory and
// the remedy, and the same after the tool's name on standard error.
void ShowDirectoryRefusal();

// The same line on standard error only, for a run that shows no screen.
void TellDirectoryRefusal();
