// POSIX side of the process lock and of the one form of a path.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    if (fd < 0) throw EFileError("Cannot create file " + path, LastErrorText());
    if (!existed) oplog::Created(fd, path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      holder = ReadHolder(fd);
      ::close(fd);
      if (err == EWOULDBLOCK || err == EAGAIN) return false;
      errno = err;
      throw EFileError("Cannot create file " + path, LastErrorText());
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

std::string FinalPath(const std::string& path) {
  std::string head = CanonicalPath(path);
  std::string rest;  // the parts after head, which do not exist
  for (int hops = 0; hops < 64;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out = real;
      ::free(real);
      if (rest.empty()) return out;
      return out == "/" ? "/" + rest : out + "/" + rest;
    }
    struct stat st;
    if (::lstat(head.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A link to nowhere: writing through it makes the file it names.
      char buf[4096];
      const ssize_t n = ::readlink(head.c_str(), buf, sizeof buf - 1);
      if (n <= 0) break;
      const std::string target(buf, static_cast<size_t>(n));
      const std::string from = target[0] == '/' ? target : DirName(head) + "/" + target;
      head = CanonicalPath(rest.empty() ? from : from + "/" + rest);
      rest.clear();
      ++hops;
      continue;
    }
    if (head == "/" || head.empty()) break;
    const size_t slash = head.rfind('/');
    rest = head.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
  }
  return CanonicalPath(rest.empty() ? head : head + "/" + rest);
}

}  // namespace platform
