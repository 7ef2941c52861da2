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

bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  stamp = FileStamp{};
  if (path.empty() || !SandboxAllows(path)) return false;
  // The link or reparse point itself, never what it leads to; reading
  // attributes conflicts with no other open.
  HANDLE h = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD why = ::GetLastError();
    return why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  const bool ok = ::GetFileInformationByHandle(h, &info) &&
                  ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  if (!ok) return false;
  const bool plain = type == FILE_TYPE_DISK &&
                     (info.dwFileAttributes &
                      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  stamp.kind = plain ? FileStamp::Kind::kFile : FileStamp::Kind::kOther;
  stamp.id.volume = info.dwVolumeSerialNumber;
  stamp.id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                    info.nFileSizeLow);
  stamp.changeTime = basic.ChangeTime.QuadPart;
  stamp.modifiedTime = basic.LastWriteTime.QuadPart;
  return true;
}

int64_t FreshModifiedTime() {
  // The precise clock, where writes get the time of a system tick; the
  // last digits are set apart besides.
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  const int64_t now =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return now - now % 100 + 77;
}

void WaitPastChangeTime(int64_t changeTime) {
  // Change times are taken from the system time, which moves in ticks.
  for (;;) {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    const int64_t now =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    if (now > changeTime) return;
    ::Sleep(1);
  }
}

}  // namespace platform
