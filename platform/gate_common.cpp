// The change gate every write primitive passes, and the names no file may
// have.
#include <atomic>
#include <cctype>

#include "platform/gate.h"
#include "platform/platform.h"

namespace platform {

namespace {

std::atomic<ChangeGate> gGate{nullptr};
thread_local int gUngated = 0;

}  // namespace

ChangeGate SetChangeGate(ChangeGate gate) { return gGate.exchange(gate); }

std::string WriteErrorText(const std::string& path, const std::string& reason) {
  return "Stream write error in file " + path + " - " + reason;
}

namespace detail {

void PassGate(const std::string& path, const FileStream* open) {
  const ChangeGate gate = gGate.load(std::memory_order_acquire);
  if (gate != nullptr && gUngated == 0) gate(path, open);
}

Ungated::Ungated() { ++gUngated; }
Ungated::~Ungated() { --gUngated; }

}  // namespace detail

void FileStream::PassGateOnce() {
  gatePending_ = false;
  detail::PassGate(path_, this);
}

bool IsReservedName(const std::string& name) {
  if (name.find(':') != std::string::npos) return true;
  // Windows drops trailing dots and blanks, and reads what comes before the
  // first dot: "con.txt", "NUL " and "com1.tar.gz" are devices.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$")
    return true;
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace platform
