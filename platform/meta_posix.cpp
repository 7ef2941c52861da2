// POSIX side of a file's metadata: mode, owner and modification time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/gate.h"
#include "platform/platform.h"

namespace platform {

namespace {

// The plain file at path as FileExists finds it: its spelling on disk and
// its stat. False for a folder, a device or a missing file.
bool FindPlainFile(const std::string& path, std::string& found, struct stat& st) {
  if (path.empty()) return false;
  found = path;
  if (!SandboxAllows(found) || ::stat(found.c_str(), &st) != 0) {
    found = ResolvePath(path);
    if (found == path || !SandboxAllows(found) || ::stat(found.c_str(), &st) != 0) return false;
  }
  return S_ISREG(st.st_mode);
}

struct timespec AsTimespec(int64_t ns) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
  return t;
}

}  // namespace

bool GetFileMeta(const std::string& path, FileMeta& meta) {
  std::string found;
  struct stat st;
  if (!FindPlainFile(path, found, st)) return false;
  meta = FileMeta{};
  meta.mode = static_cast<uint32_t>(st.st_mode & 07777);
  meta.uid = static_cast<uint32_t>(st.st_uid);
  meta.gid = static_cast<uint32_t>(st.st_gid);
  meta.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool SetFileMeta(const std::string& path, const FileMeta& meta) {
  std::string found;
  struct stat st;
  if (!FindPlainFile(path, found, st)) return false;
  const char* p = found.c_str();
  if (st.st_uid != meta.uid || st.st_gid != meta.gid) {
    detail::DiePoint();
    // A refusal (EPERM) leaves the owner this process may not give; the
    // group alone may still be one this user belongs to.
    if (::chown(p, meta.uid, meta.gid) != 0 && st.st_gid != meta.gid) {
      detail::DiePoint();
      (void)::chown(p, static_cast<uid_t>(-1), meta.gid);
    }
    if (::stat(p, &st) != 0) return false;
  }
  const mode_t mode = static_cast<mode_t>(meta.mode & 07777);
  if ((st.st_mode & 07777) != mode) {
    detail::DiePoint();
    if (::chmod(p, mode) != 0) return false;
  }
  const int64_t now = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (now != meta.mtime) return SetModifiedTime(found, meta.mtime);
  return true;
}

bool SetModifiedTime(const std::string& path, int64_t ns) {
  std::string found;
  struct stat st;
  if (!FindPlainFile(path, found, st)) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, AsTimespec(ns)};
  detail::DiePoint();
  return ::utimensat(AT_FDCWD, found.c_str(), times, 0) == 0;
}

bool FileStream::SetModifiedTime(int64_t ns) {
  if (handle_ < 0) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, AsTimespec(ns)};
  detail::DiePoint();
  return ::futimens(static_cast<int>(handle_), times) == 0;
}

}  // namespace platform
