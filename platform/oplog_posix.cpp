// The change log of platform/oplog.h on POSIX systems.
#include "platform/oplog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

namespace platform::oplog {

namespace {

// Opened once, from PELKFS_OPLOG, in append mode so each write lands at the end. fd stays -1 when
// the variable is unset or empty or the open fails, and then every entry point does nothing. The
// mutex keeps entries of different threads from interleaving.
struct Log {
  int fd = -1;
  std::mutex mutex;
  Log() {
    const char* path = std::getenv("PELKFS_OPLOG");
    if (path != nullptr && *path != '\0')
      fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
};

// A function-local static, so the environment is read at the first log call and construction
// happens once even with several threads.
Log& TheLog() {
  static Log log;
  return log;
}

// 0 when fstat fails, so the entry still appears, with inode 0.
uint64_t InodeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Builds the whole entry, head line then raw bytes, before taking the lock, then writes it under
// the lock, looping over short writes; a failed write gives up on the rest of the entry.
void Append(const std::string& head, const void* data = nullptr, int64_t n = 0) {
  Log& log = TheLog();
  std::string entry = head + "\n";
  if (n > 0) entry.append(static_cast<const char*>(data), static_cast<size_t>(n));
  std::lock_guard<std::mutex> lock(log.mutex);
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    const ssize_t w = ::write(log.fd, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

bool On() { return TheLog().fd >= 0; }

void Written(int fd, int64_t offset, const void* data, int64_t n) {
  if (!On()) return;
  Append("W " + std::to_string(InodeOf(fd)) + " " + std::to_string(offset) + " " +
             std::to_string(n),
         data, n);
}

// Reads back n bytes from fd at offset, retrying on EINTR and stopping at end of file or error;
// e.g. n 4096 with only 1000 bytes readable logs a W entry of 1000 bytes.
void Copied(int fd, int64_t offset, int64_t n) {
  if (!On() || n <= 0) return;
  std::string bytes(static_cast<size_t>(n), '\0');
  int64_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, bytes.data() + got, static_cast<size_t>(n - got), offset + got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  // What cannot be read back is logged as it is: short, so that the log
  // tells no more than the file holds.
  Written(fd, offset, bytes.data(), got);
}

void Truncated(int fd, int64_t length) {
  if (On()) Append("T " + std::to_string(InodeOf(fd)) + " " + std::to_string(length));
}

void Forced(int fd) {
  if (On()) Append("F " + std::to_string(InodeOf(fd)));
}

void Created(int fd, const std::string& path) {
  if (On()) Append("C " + std::to_string(InodeOf(fd)) + " " + AbsolutePath(path));
}

void Removed(const std::string& path) {
  if (On()) Append("U " + AbsolutePath(path));
}

void Renamed(const std::string& from, const std::string& to) {
  if (On()) Append("R " + AbsolutePath(from) + "\n" + AbsolutePath(to));
}

void Linked(const std::string& from, const std::string& to) {
  if (On()) Append("L " + AbsolutePath(from) + "\n" + AbsolutePath(to));
}

void FolderMade(const std::string& path) {
  if (On()) Append("M " + AbsolutePath(path));
}

void FolderRemoved(const std::string& path) {
  if (On()) Append("X " + AbsolutePath(path));
}

void FolderForced(const std::string& path) {
  if (On()) Append("D " + AbsolutePath(path));
}

}  // namespace platform::oplog
