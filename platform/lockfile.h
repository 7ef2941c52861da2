// Inside platform/ only: the text of a lock file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::detail {

// The process id at the start of a lock file's first n bytes; 0 when they
// hold none.
uint32_t LockHolderIn(const char* text, size_t n);

}  // namespace platform::detail
