// Background write-back for the line files (internal to the layer).
#pragma once

// Asks for the data written to the open file fd to be made durable while the run goes
// on, so that the sync before a log is replaced finds little left to wait for. Only a
// head start: it never fails and guarantees nothing; the layer's own syncs still do.
void StartWriteBack(int fd);
