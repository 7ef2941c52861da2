// POSIX side of the process lock and of the one form of a path.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/lockfile.h"
#include "platform/gate.h"
#include "platform/oplog.h"
#include "platform/platform.h"

namespace platform {

namespace {

// The process id a lock file holds; 0 when it holds none.
uint32_t ReadHolder(int fd) {
  char buf[16];
  const ssize_t got = ::pread(fd, buf, sizeof buf, 0);
  return got > 0 ? detail::LockHolderIn(buf, static_cast<size_t>(got)) : 0;
}

}  // namespace

ProcessLock::~ProcessLock() { Release(); }

bool ProcessLock::TryAcquire(const std::string& path, uint32_t& holder) {
  holder = 0;
  if (Held()) return true;
  // A holder that lets go removes the file first; a lock taken on the file
  // it removed locks nothing, and is taken again on the file now there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    detail::DiePoint();
    struct stat was;
    const bool existed = ::stat(path.c_str(), &was) == 0;
    const int fd = SandboxAllows(path) ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666) : -1;
    if (fd < 0) throw EFileError("Cannot create file " + path);
    if (!existed) oplog::Created(fd, path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      holder = ReadHolder(fd);
      ::close(fd);
      if (err == EWOULDBLOCK || err == EAGAIN) return false;
      throw EFileError("Cannot create file " + path);
    }
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      const std::string pid = std::to_string(CurrentProcessId()) + "\n";
      if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
        oplog::Written(fd, 0, pid.data(), static_cast<int64_t>(pid.size()));
        if (::ftruncate(fd, static_cast<off_t>(pid.size())) == 0)
          oplog::Truncated(fd, static_cast<int64_t>(pid.size()));
      }
      path_ = path;
      handle_ = fd;
      return true;
    }
    ::close(fd);
  }
  throw EFileError("Cannot create file " + path);
}

void ProcessLock::Release() {
  if (!Held()) return;
  if (::unlink(path_.c_str()) == 0) oplog::Removed(path_);
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::string CanonicalPath(const std::string& path) {
  // Lexically normal and absolute first.
  const std::string absolute = AbsolutePath(path.empty() ? std::string(".") : path);
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= absolute.size()) {
    size_t slash = absolute.find('/', at);
    if (slash == std::string::npos) slash = absolute.size();
    const std::string part = absolute.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string normal;
  for (const std::string& p : parts) normal += "/" + p;
  if (normal.empty()) return "/";
  struct stat st;
  if (!SandboxAllows(normal) || ::lstat(normal.c_str(), &st) == 0) return normal;
  // Each part as the folder holds it, as far as the parts exist.
  std::string done;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string exact = done + "/" + parts[i];
    if (::lstat(exact.c_str(), &st) == 0) {
      done = exact;
      continue;
    }
    const std::string found = ResolvePath(exact);
    if (found != exact && ::lstat(found.c_str(), &st) == 0) {
      done = found;
      continue;
    }
    for (size_t j = i; j < parts.size(); ++j) done += "/" + parts[j];
    break;
  }
  return done;
}

}  // namespace platform
