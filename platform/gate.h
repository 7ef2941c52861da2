// Inside platform/ only: the change gate as the primitives call it.
#pragma once

#include <string>

#include "platform/platform.h"

namespace platform::detail {

// Calls the installed gate, if any, unless this thread is inside an Ungated
// scope.
// Returns the modification time the gate asks the file to keep, or 0.
int64_t PassGate(const std::string& path, const FileStream* open);

// While one lives, this thread's primitives do not pass the gate: for the
// layer's own temporary files.
// The test-only die point: with PELKFS_DIE_AT=k the process ends at once,
// as a kill would (no exit handler runs, no file is closed in order), just
// before its k-th write-side operation: a write, truncation, copy, force,
// creation, rename, second name, removal or change of a file's metadata or
// folder. Counted across threads; PELKFS_DIE_COUNT names a file that gets
// the number of operations counted so far at every exit, so that a test
// knows how many there are. Costs one test of a flag when unset.
void DiePoint();
// Ends this process at once (SIGKILL; TerminateProcess).
[[noreturn]] void DieNow();

class Ungated {
 public:
  Ungated();
  ~Ungated();
  Ungated(const Ungated&) = delete;
  Ungated& operator=(const Ungated&) = delete;
};

}  // namespace platform::detail
