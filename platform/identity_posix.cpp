// POSIX side of process and file identities.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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

}  // namespace platform
