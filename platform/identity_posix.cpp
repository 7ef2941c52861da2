// POSIX side of process and file identities.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool ProcessIsRunning(uint32_t pid) {
  // Above INT_MAX the number would reach kill() as a process group or as
  // "every process": no process has it.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (pid == CurrentProcessId()) return true;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: it exists, under another user. Only ESRCH says it is gone.
  return errno != ESRCH;
}

bool GetFileIdentity(const std::string& path, FileIdentity& id) {
  if (path.empty()) return false;
  std::string found = path;
  struct stat st;
  if (!SandboxAllows(found) || ::stat(found.c_str(), &st) != 0) {
    found = ResolvePath(path);
    if (found == path || !SandboxAllows(found) || ::stat(found.c_str(), &st) != 0) return false;
  }
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  stamp = FileStamp{};
  if (path.empty()) return false;
  std::string found = path;
  struct stat st;
  if (!SandboxAllows(found) || ::lstat(found.c_str(), &st) != 0) {
    const int why = errno;
    found = ResolvePath(path);
    if (found == path || !SandboxAllows(found) || ::lstat(found.c_str(), &st) != 0) {
      return why == ENOENT || why == ENOTDIR || errno == ENOENT || errno == ENOTDIR;
    }
  }
  stamp.kind = S_ISREG(st.st_mode) ? FileStamp::Kind::kFile : FileStamp::Kind::kOther;
  stamp.id.volume = static_cast<uint64_t>(st.st_dev);
  stamp.id.index = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.changeTime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp.modifiedTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

int64_t FreshModifiedTime() {
  // The fine clock, where the kernel stamps writes with its coarse one;
  // the last digits are set apart besides.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return ns - ns % 1000 + 777;
}

void WaitPastChangeTime(int64_t changeTime) {
  // Change times come from the kernel's coarse clock, a tick of a few
  // milliseconds; a file system that keeps whole seconds shows no
  // nanoseconds, and its next second may still be the same.
  const int64_t past = changeTime % 1000000000 == 0 ? changeTime + 2000000000 : changeTime;
  for (;;) {
    struct timespec now {};
#ifdef CLOCK_REALTIME_COARSE
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
    ::clock_gettime(CLOCK_REALTIME, &now);
#endif
    if (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec > past) return;
    struct timespec nap {0, 1000000};
    ::nanosleep(&nap, nullptr);
  }
}

}  // namespace platform
