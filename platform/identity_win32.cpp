// Win32 side of process and file identities.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef DeleteFile

#include "platform/platform.h"

namespace platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

bool ProcessIsRunning(uint32_t pid) {
  if (pid == 0) return false;
  if (pid == CurrentProcessId()) return true;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    // Access denied: it exists. Only an id that names no process is gone.
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD code = 0;
  const BOOL known = ::GetExitCodeProcess(h, &code);
  ::CloseHandle(h);
  // A process that ended with the code STILL_ACTIVE passes for running,
  // which only keeps a file that could have gone.
  return !known || code == STILL_ACTIVE;
}

bool GetFileIdentity(const std::string& path, FileIdentity& id) {
  if (path.empty() || !SandboxAllows(path)) return false;
  // No access asked for: this open conflicts with no other, not even with
  // the tool's own exclusive hold on an archive. Backup semantics let a
  // folder be opened too.
  HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return false;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace platform
