// The names of the tool's temporary files (ReplacingFile's twins, the files
// in TempDir(), the marks in the unpack folder), made and read in one place,
// so that a later run removes exactly the files an earlier one left.
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr const char* kTempMark = ".pelk";
constexpr const char* kTempEnd = ".tmp";
constexpr const char* kRootMark = "~pelk";

// The decimal number text[begin, end) as std::to_string writes a uint32_t:
// at least one digit, no sign, no leading zero, no more than fits.
bool ReadNumber(const std::string& text, size_t begin, size_t end, uint32_t& value) {
  if (begin >= end || end - begin > 10) return false;
  if (text[begin] == '0' && end - begin > 1) return false;
  uint64_t v = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string ReplacingTempName(const std::string& name, uint32_t pid, uint32_t serial) {
  return "." + name + kTempMark + std::to_string(pid) + "-" + std::to_string(serial) + kTempEnd;
}

bool ParseReplacingTempName(const std::string& fileName, ReplacingTempParts& parts) {
  // Read from the end: the target's own name may hold anything, even text
  // that looks like the tail.
  const std::string mark = kTempMark;
  const std::string end = kTempEnd;
  if (fileName.size() < 1 + 1 + mark.size() + 3 + end.size() || fileName[0] != '.') return false;
  if (fileName.compare(fileName.size() - end.size(), end.size(), end) != 0) return false;
  const size_t serialEnd = fileName.size() - end.size();
  const size_t dash = fileName.rfind('-', serialEnd - 1);
  if (dash == std::string::npos) return false;
  uint32_t serial = 0;
  if (!ReadNumber(fileName, dash + 1, serialEnd, serial)) return false;
  const size_t at = fileName.rfind(mark, dash);
  if (at == std::string::npos || at < 2) return false;
  uint32_t pid = 0;
  if (!ReadNumber(fileName, at + mark.size(), dash, pid) || pid == 0) return false;
  parts.target = fileName.substr(1, at - 1);
  parts.pid = pid;
  parts.serial = serial;
  return true;
}

std::string TempFileBaseName(const std::string& stem, uint32_t pid, uint32_t serial) {
  return stem + "-" + std::to_string(pid) + "-" + std::to_string(serial) + kTempEnd;
}

bool ParseTempFileName(const std::string& fileName, std::string& stem, uint32_t& pid) {
  const std::string end = kTempEnd;
  for (const char* own : {"pelkbig", "pelkplan", "pelkcopies"}) {
    const std::string head = std::string(own) + "-";
    if (fileName.size() <= head.size() + end.size() || fileName.compare(0, head.size(), head) != 0)
      continue;
    if (fileName.compare(fileName.size() - end.size(), end.size(), end) != 0) return false;
    const size_t serialEnd = fileName.size() - end.size();
    const size_t dash = fileName.find('-', head.size());
    if (dash == std::string::npos || dash >= serialEnd) return false;
    uint32_t serial = 0, id = 0;
    if (!ReadNumber(fileName, head.size(), dash, id) || id == 0) return false;
    if (!ReadNumber(fileName, dash + 1, serialEnd, serial)) return false;
    stem = own;
    pid = id;
    return true;
  }
  return false;
}

bool IsScratchFile(const std::string& path) {
  std::string stem;
  uint32_t pid = 0;
  const std::string name = BaseName(path);
  if (!ParseTempFileName(name, stem, pid) || pid != CurrentProcessId()) return false;
  const std::string dir = TempDir();
  return path == JoinPath(dir, name) || path == dir + name;
}

std::string TempRootMarkName(uint32_t pid) { return kRootMark + std::to_string(pid); }

bool ParseTempRootMark(const std::string& fileName, uint32_t& pid) {
  const std::string mark = kRootMark;
  if (fileName.compare(0, mark.size(), mark) != 0) return false;
  uint32_t id = 0;
  if (!ReadNumber(fileName, mark.size(), fileName.size(), id) || id == 0) return false;
  pid = id;
  return true;
}

bool IsUnpackFolderName(const std::string& fileName) {
  uint32_t n = 0;
  return ReadNumber(fileName, 0, fileName.size(), n);
}

}  // namespace platform
