// Platform functions that are written once on top of the system-specific
// primitives of platform_posix.cpp / platform_win32.cpp.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/parallel.h"
#include "platform/gate.h"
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

// Whether the sandbox's root has a folder name of its own, not only a file
// system's root.
bool& SandboxRootHasFolder() {
  static bool hasFolder = false;
  return hasFolder;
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
  SandboxRootHasFolder() = fs::path(text).has_relative_path();
}

namespace {

// True when path is root, one separator and names that are neither empty,
// "." nor "..", each after one separator. Such a path is lexically normal
// already and lies below the root by its text alone. The root must name a
// folder below a file system's root ("/" or "C:" are checked the long way).
bool PlainBelow(const std::string& path, const std::string& root) {
  if (!SandboxRootHasFolder() || path.size() <= root.size() + 1 ||
      path.compare(0, root.size(), root) != 0 || path[root.size()] != kPathSep) {
    return false;
  }
  size_t start = root.size() + 1;  // first byte of the current name
  for (size_t i = start; i <= path.size(); ++i) {
    const bool end = i == path.size();
    if (!end && !IsSepChar(path[i])) continue;
    if (!end && path[i] != kPathSep) return false;
    const size_t len = i - start;
    if (len == 0 || (len == 1 && path[start] == '.') ||
        (len == 2 && path[start] == '.' && path[start + 1] == '.')) {
      return false;
    }
    start = i + 1;
  }
  return true;
}

// Whether the part of the sandbox that ends at "at" may be passed through or
// opened: true when it is a plain folder or regular file, false for a link
// (it could lead out), a device or a pipe (they could block), or when it
// cannot be looked at. found tells whether it exists.
bool PartAllowed(const std::filesystem::path& at, bool& found) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(at, ec);
  found = st.type() != fs::file_type::not_found;
  if (!found) return true;
  if (ec || fs::is_symlink(st)) return false;
  return fs::is_regular_file(st) || fs::is_directory(st);
}

}  // namespace

bool SandboxAllows(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string& root = SandboxRoot();
  if (root.empty()) return true;
  if (path.empty()) return false;
  const std::string absolute = AbsolutePath(path);
  // Each existing part below the root must be a plain folder or, last, a
  // regular file. Nearly every path is plainly spelled below the root, and
  // its parts are looked at straight from its text; building, normalising
  // and relating the path objects of other spellings costs several times
  // the looking.
  if (PlainBelow(absolute, root)) {
    for (size_t i = root.size() + 1; i <= absolute.size(); ++i) {
      if (i != absolute.size() && absolute[i] != kPathSep) continue;
      bool found = false;
      if (!PartAllowed(fs::path(absolute.substr(0, i)), found)) return false;
      if (!found) return true;
    }
    return true;
  }
  const fs::path full = fs::path(absolute).lexically_normal();
  const fs::path rel = full.lexically_relative(fs::path(root));
  if (rel.empty() || *rel.begin() == "..") return false;
  fs::path at(root);
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    bool found = false;
    if (!PartAllowed(at, found)) return false;
    if (!found) return true;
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
  CommitGroup* group = CommitGroup::Current();
  if (group != nullptr) {
    auto out = std::make_unique<ReplacingFile>(path);
    out->Stream().Write(bytes.data(), n);
    out->Stream().StartWriteBack();
    group->Add(std::move(out));
    return;
  }
  ReplacingFile out(path);
  out.Stream().Write(bytes.data(), n);
  out.Commit();
}

namespace {
CommitGroup* gGroup = nullptr;
}  // namespace

CommitGroup::CommitGroup() : outer_(gGroup) { gGroup = this; }

CommitGroup::~CommitGroup() { gGroup = outer_; }

CommitGroup* CommitGroup::Current() { return gGroup; }

void CommitGroup::Add(std::unique_ptr<ReplacingFile> file) { files_.push_back(std::move(file)); }

void CommitGroup::Commit() {
  std::vector<std::unique_ptr<ReplacingFile>> files;
  files.swap(files_);
  constexpr size_t kForcing = 8;
  RunSideBySide(files.size(), kForcing, [&](size_t i) { files[i]->Force(); });
  std::set<std::string> folders;
  for (auto& f : files) {
    f->CommitLeavingFolder();
    folders.insert(DirName(f->TempPath()));
  }
  for (const std::string& folder : folders) SyncDir(folder);
}

bool CopyFileReplacing(const std::string& src, const std::string& dst, WriteWatcher* watcher) {
  try {
    if (!FileExists(src)) return false;
    FileStream in(src, FileStream::Mode::kRead);
    ReplacingFile out(dst, false);
    out.MakeWritable();
    out.Stream().Watch(watcher);
    out.Stream().CopyFrom(in, in.Length());
    in.Close();
    out.Commit();
    return true;
  } catch (const EFileError&) {
    return false;
  }
}

namespace {

// What ForceChanges has still to force. Writers on several threads close
// files, so the lists are guarded.
struct Unforced {
  std::mutex mutex;
  std::set<std::string> files;
  std::set<std::string> folders;
};

Unforced& TheUnforced() {
  static Unforced unforced;
  return unforced;
}

// Puts path on one of the lists, or strikes it off.
void Mark(std::set<std::string> Unforced::*list, const std::string& path, bool on) {
  const std::string full = AbsolutePath(path.empty() ? std::string(".") : path);
  Unforced& u = TheUnforced();
  std::lock_guard<std::mutex> lock(u.mutex);
  if (on) {
    (u.*list).insert(full);
  } else {
    (u.*list).erase(full);
  }
}

}  // namespace

void NoteFileChanged(const std::string& path) { Mark(&Unforced::files, path, true); }
void NoteFolderChanged(const std::string& folder) { Mark(&Unforced::folders, folder, true); }
void NoteFileForced(const std::string& path) { Mark(&Unforced::files, path, false); }
void NoteFolderForced(const std::string& folder) { Mark(&Unforced::folders, folder, false); }

void ForceChanges() {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  {
    Unforced& u = TheUnforced();
    std::lock_guard<std::mutex> lock(u.mutex);
    files.assign(u.files.begin(), u.files.end());
    folders.assign(u.folders.begin(), u.folders.end());
    u.files.clear();
    u.folders.clear();
  }
  // Side by side: the file system takes several files in one journal
  // commit, where one after another each would wait for its own.
  constexpr size_t kForcing = 8;
  RunSideBySide(files.size(), kForcing, [&](size_t i) {
    if (!ForceClosedFile(files[i])) throw EFileError("Stream write error");
  });
  for (const std::string& folder : folders) SyncDir(folder);
}

}  // namespace platform
