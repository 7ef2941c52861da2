#include "app/pelkProgress.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Redrawing more often than this only costs time; nobody reads it faster.
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr size_t kMaxLabel = 40;

size_t gShown = 0;  // characters of the line now on the terminal
Clock::time_point gLastDraw;

std::string Megabytes(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

void Clear() {
  if (gShown == 0) return;
  // Appended piece by piece: GCC's -Wrestrict misreads "literal" + string
  // at -O3.
  std::string blank = "\r";
  blank.append(gShown, ' ');
  blank += '\r';
  platform::ConsoleErrorRaw(blank);
  gShown = 0;
}

void Draw(const std::string& label, int64_t filesDone, int64_t filesTotal, int64_t bytesDone,
          int64_t bytesTotal, bool finished) {
  if (finished) {
    Clear();
    return;
  }
  const Clock::time_point now = Clock::now();
  const bool starting = filesDone == 0 && bytesDone == 0;
  if (!starting && gShown != 0 && now - gLastDraw < kRedrawEvery) return;
  gLastDraw = now;
  // The end of a long path says more than its start.
  std::string line = "\r";
  if (label.size() > kMaxLabel) {
    line += "...";
    line.append(label, label.size() - (kMaxLabel - 3), std::string::npos);
  } else {
    line += label;
  }
  line += ": ";
  line += std::to_string(filesDone);
  line += " of ";
  line += std::to_string(filesTotal);
  line += " files, ";
  line += Megabytes(bytesDone);
  line += " of ";
  line += Megabytes(bytesTotal);
  line += " MB";
  const size_t length = line.size() - 1;
  if (length < gShown) line.append(gShown - length, ' ');
  platform::ConsoleErrorRaw(line);
  gShown = length > gShown ? length : gShown;
}

}  // namespace

void InstallProgressLine() {
  if (platform::StderrIsTerminal()) platform::SetProgressSink(&Draw);
}
