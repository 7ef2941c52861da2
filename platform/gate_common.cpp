// The change gate every write primitive passes, and the names no file may
// have.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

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

int64_t PassGate(const std::string& path, const FileStream* open) {
  const ChangeGate gate = gGate.load(std::memory_order_acquire);
  return gate != nullptr && gUngated == 0 ? gate(path, open) : 0;
}

namespace {

// What PELKFS_DIE_AT and PELKFS_DIE_COUNT asked for, read once.
struct DieSettings {
  int64_t at = 0;          // 0: never
  std::string countFile;   // "" : none
  std::atomic<int64_t> done{0};
  DieSettings() {
    if (const char* v = std::getenv("PELKFS_DIE_AT"); v != nullptr && *v != '\0')
      at = std::strtoll(v, nullptr, 10);
    if (const char* v = std::getenv("PELKFS_DIE_COUNT"); v != nullptr && *v != '\0') {
      countFile = v;
      std::atexit([] { WriteCount(); });
    }
  }
  static void WriteCount();
  bool On() const { return at > 0 || !countFile.empty(); }
};

// Never destroyed: the count is written at exit, after static objects go.
DieSettings& Die() {
  static DieSettings* settings = new DieSettings;
  return *settings;
}

void DieSettings::WriteCount() {
  DieSettings& d = Die();
  if (FILE* f = std::fopen(d.countFile.c_str(), "w")) {
    std::fprintf(f, "%lld\n", static_cast<long long>(d.done.load()));
    std::fclose(f);
  }
}

}  // namespace

void DiePoint() {
  static const bool on = Die().On();
  if (!on) return;
  DieSettings& d = Die();
  const int64_t k = d.done.fetch_add(1) + 1;
  if (k == d.at) DieNow();
}

Ungated::Ungated() { ++gUngated; }
Ungated::~Ungated() { --gUngated; }

}  // namespace detail

void FileStream::PassGateOnce() {
  gatePending_ = false;
  keepTime_ = detail::PassGate(path_, this);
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
