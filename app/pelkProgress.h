// The progress line: one line on standard error, rewritten in place while a
// long step runs and cleared when it ends. Never on standard output, never
// in the log.
#pragma once

// Shows progress from now on when standard error is a terminal; otherwise
// does nothing.
void InstallProgressLine();
