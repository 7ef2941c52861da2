// Inside platform/ only: the change gate as the primitives call it.
#pragma once

#include <string>

#include "platform/platform.h"

namespace platform::detail {

// Calls the installed gate, if any, unless this thread is inside an Ungated
// scope.
void PassGate(const std::string& path, const FileStream* open);

// While one lives, this thread's primitives do not pass the gate: for the
// layer's own temporary files.
class Ungated {
 public:
  Ungated();
  ~Ungated();
  Ungated(const Ungated&) = delete;
  Ungated& operator=(const Ungated&) = delete;
};

}  // namespace platform::detail
