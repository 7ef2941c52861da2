// The lock file's text, the same on every system.
#include "platform/lockfile.h"

namespace platform::detail {

uint32_t LockHolderIn(const char* text, size_t n) {
  uint64_t pid = 0;
  for (size_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid <= 0xFFFFFFFFu; ++i)
    pid = pid * 10 + static_cast<uint64_t>(text[i] - '0');
  return pid <= 0xFFFFFFFFu ? static_cast<uint32_t>(pid) : 0;
}

}  // namespace platform::detail
