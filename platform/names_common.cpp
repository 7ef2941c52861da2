// Names that lead to no file of a folder, on either system.
#include <cctype>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

// The part is taken by value, cut at its first dot and its trailing spaces, then upper-cased, so
// "nul.txt" and "Com3 " both match. "COM0" does not, since the digit must be 1 to 9.
bool IsDeviceName(std::string part) {
  // "nul.txt" and "CON " are the device too.
  part = part.substr(0, part.find('.'));
  while (!part.empty() && part.back() == ' ') part.pop_back();
  for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (part == "CON" || part == "PRN" || part == "AUX" || part == "NUL" || part == "CONIN$" ||
      part == "CONOUT$")
    return true;
  return part.size() == 4 && (part.compare(0, 3, "COM") == 0 || part.compare(0, 3, "LPT") == 0) &&
         part[3] >= '1' && part[3] <= '9';
}

}  // namespace

// Splits at '/' and '\' alike. A colon is allowed only as "X:" in the first part, so "C:\a" passes
// while "a\b:s" and "C:x" are true. Empty parts, as from "//", skip the device check.
bool NamesDeviceOrStream(const std::string& path) {
  size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    size_t end = path.find_first_of("/\\", pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    const bool drive = first && part.size() == 2 && part[1] == ':' &&
                       std::isalpha(static_cast<unsigned char>(part[0]));
    if (!drive && part.find(':') != std::string::npos) return true;
    if (!part.empty() && IsDeviceName(part)) return true;
    first = false;
    pos = end + 1;
  }
  return false;
}

}  // namespace platform
