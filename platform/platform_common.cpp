// Platform functions that are written once on top of the system-specific
// primitives of platform_posix.cpp / platform_win32.cpp.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"

namespace platform {

static bool IsSepChar(char c) { return c == '/' || c == kPathSep; }

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir + kPathSep + name;
}

namespace {

// Absolute, lexically normal form of the sandbox's folder; empty when no
// sandbox is set.
std::string& SandboxRoot() {
  static std::string root;
  return root;
}

}  // namespace

void SetSandboxRoot(const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) {
    SandboxRoot().clear();
    return;
  }
  std::error_code ec;
  // The root's own links are resolved once, so that paths below it compare
  // by their text.
  fs::path root = fs::weakly_canonical(fs::path(AbsolutePath(dir)), ec);
  if (ec) root = fs::path(AbsolutePath(dir)).lexically_normal();
  std::string text = root.string();
  while (text.size() > 1 && IsSepChar(text.back())) text.pop_back();
  SandboxRoot() = text;
}

bool SandboxAllows(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string& root = SandboxRoot();
  if (root.empty()) return true;
  if (path.empty()) return false;
  const fs::path full = fs::path(AbsolutePath(path)).lexically_normal();
  const fs::path rel = full.lexically_relative(fs::path(root));
  if (rel.empty() || *rel.begin() == "..") return false;
  // Each existing part below the root must be a plain folder or, last, a
  // regular file: a link could lead out, a device or a pipe could block.
  fs::path at(root);
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (st.type() == fs::file_type::not_found) return true;
    if (ec || fs::is_symlink(st)) return false;
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) return false;
  }
  return true;
}

static bool IsSep(char c) { return c == '/' || c == kPathSep; }

std::string DirName(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSep(path[i - 1])) return i == 1 ? path.substr(0, 1) : path.substr(0, i - 1);
  }
  return "";
}

std::string BaseName(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSep(path[i - 1])) return path.substr(i);
  }
  return path;
}

static unsigned char UpperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

bool ListOrderLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ca = UpperAscii(static_cast<unsigned char>(a[i]));
    const unsigned char cb = UpperAscii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Names equal without case: the raw bytes decide, so the order is total.
  return std::memcmp(a.data(), b.data(), n) < 0;
}

// Matches one "[...]" set starting at mask[m] (just after '['); on return m
// points past the closing bracket. A set without a closing bracket matches
// the '[' literally.
static bool MatchSet(std::string_view mask, size_t& m, unsigned char c, bool& ok) {
  size_t i = m;
  bool negate = false;
  if (i < mask.size() && (mask[i] == '!' || mask[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < mask.size() && (mask[i] != ']' || first)) {
    first = false;
    unsigned char lo = UpperAscii(static_cast<unsigned char>(mask[i]));
    unsigned char hi = lo;
    if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
      hi = UpperAscii(static_cast<unsigned char>(mask[i + 2]));
      i += 2;
    }
    if (lo <= c && c <= hi) found = true;
    ++i;
  }
  if (i >= mask.size()) {
    ok = false;  // no closing bracket
    return false;
  }
  ok = true;
  m = i + 1;
  return found != negate;
}

bool MatchesMask(std::string_view mask, std::string_view name) {
  // Iterative matcher with one backtrack point for the last '*'.
  size_t m = 0, n = 0;
  size_t starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    const unsigned char c = UpperAscii(static_cast<unsigned char>(name[n]));
    bool advanced = false;
    if (m < mask.size()) {
      const char mc = mask[m];
      if (mc == '*') {
        starM = ++m;
        starN = n;
        continue;
      }
      if (mc == '?') {
        ++m;
        ++n;
        advanced = true;
      } else if (mc == '[') {
        size_t after = m + 1;
        bool wellFormed = false;
        const bool hit = MatchSet(mask, after, c, wellFormed);
        if (wellFormed) {
          if (hit) {
            m = after;
            ++n;
            advanced = true;
          }
        } else if (c == '[') {
          ++m;
          ++n;
          advanced = true;
        }
      } else if (UpperAscii(static_cast<unsigned char>(mc)) == c) {
        ++m;
        ++n;
        advanced = true;
      }
    }
    if (advanced) continue;
    if (starM == std::string_view::npos) return false;
    m = starM;
    n = ++starN;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

std::vector<std::string> ReadLines(const std::string& path) {
  FileStream in(path, FileStream::Mode::kRead);
  const int64_t len = in.Length();
  std::string data(static_cast<size_t>(len), '\0');
  const int64_t got = in.Read(data.data(), len);
  data.resize(static_cast<size_t>(got));
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' || data[i] == '\n') {
      lines.push_back(data.substr(start, i - start));
      if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < data.size()) lines.push_back(data.substr(start));
  return lines;
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string data;
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 2;
  data.reserve(total);
  for (const auto& l : lines) {
    data += l;
    data += "\r\n";
  }
  ReplacingFile out(path);
  out.Stream().Write(data.data(), static_cast<int64_t>(data.size()));
  out.Commit();
}

namespace {

// True when the file at path can be read and holds exactly data[0, n).
bool FileHolds(const std::string& path, const uint8_t* data, int64_t n) {
  try {
    FileStream in(path, FileStream::Mode::kRead);
    if (in.Length() != n) return false;
    constexpr int64_t kBlock = 256 * 1024;
    std::vector<uint8_t> block(static_cast<size_t>(std::min(n, kBlock)));
    for (int64_t at = 0; at < n; at += kBlock) {
      const int64_t len = std::min(kBlock, n - at);
      if (in.Read(block.data(), len) != len) return false;
      if (std::memcmp(block.data(), data + at, static_cast<size_t>(len)) != 0) return false;
    }
    return true;
  } catch (const EFileError&) {
    return false;
  }
}

}  // namespace

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  ClearReadOnly(path);
  const auto n = static_cast<int64_t>(bytes.size());
  if (FileHolds(path, bytes.data(), n)) return;
  ReplacingFile out(path);
  out.Stream().Write(bytes.data(), n);
  out.Commit();
}

bool CopyFileReplacing(const std::string& src, const std::string& dst) {
  try {
    if (!FileExists(src)) return false;
    FileStream in(src, FileStream::Mode::kRead);
    ReplacingFile out(dst, false);
    out.Stream().CopyFrom(in, in.Length());
    in.Close();
    out.Commit();
    return true;
  } catch (const EFileError&) {
    return false;
  }
}

}  // namespace platform
