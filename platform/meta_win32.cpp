// Win32 side of a file's metadata: the read-only, hidden and system
// attributes and the modification time.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef DeleteFile

#include <string>

#include "platform/gate.h"
#include "platform/platform.h"

namespace platform {

namespace {

// The only attributes GetFileMeta reports and SetFileMeta changes; any other attribute on the file
// is left as it is.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
// 100 ns steps from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochSteps = 116444736000000000LL;

// FILETIME counts 100 ns steps since 1601; removing the 1601 to 1970 gap and multiplying by 100
// gives ns since 1970, e.g. kEpochSteps + 1 steps gives 100.
int64_t FromFileTime(const FILETIME& ft) {
  const int64_t steps =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (steps - kEpochSteps) * 100;
}

FILETIME ToFileTime(int64_t ns) {
  // ns / 100 truncates toward zero, so detail below 100 ns is lost; ns 0 gives exactly
  // kEpochSteps.
  const uint64_t steps = static_cast<uint64_t>(ns / 100 + kEpochSteps);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(steps & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(steps >> 32);
  return ft;
}

// True only for an existing non-folder that the sandbox allows; no lookup without case is tried
// here.
bool PlainFileData(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  return !path.empty() && SandboxAllows(path) &&
         ::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) &&
         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool SetTimeByHandle(HANDLE h, int64_t ns) {
  const FILETIME ft = ToFileTime(ns);
  detail::DiePoint();
  return ::SetFileTime(h, nullptr, nullptr, &ft) != 0;
}

}  // namespace

bool GetFileMeta(const std::string& path, FileMeta& meta) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!PlainFileData(path, data)) return false;
  meta = FileMeta{};
  meta.attributes = data.dwFileAttributes & kKeptAttributes;
  meta.mtime = FromFileTime(data.ftLastWriteTime);
  return true;
}

bool SetModifiedTime(const std::string& path, int64_t ns) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!PlainFileData(path, data)) return false;
  // Writing attributes is allowed on a read-only file.
  HANDLE h = ::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = SetTimeByHandle(h, ns);
  ::CloseHandle(h);
  return ok;
}

bool SetFileMeta(const std::string& path, const FileMeta& meta) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!PlainFileData(path, data)) return false;
  // The time is set only when it differs, as the attributes below are.
  if (FromFileTime(data.ftLastWriteTime) != meta.mtime && !SetModifiedTime(path, meta.mtime))
    return false;
  // Keeps every attribute outside the three and takes the three from meta; e.g. ARCHIVE|READONLY
  // with meta.attributes 0 becomes ARCHIVE.
  DWORD next = (data.dwFileAttributes & ~kKeptAttributes) | (meta.attributes & kKeptAttributes);
  if (next == data.dwFileAttributes) return true;
  // An empty set is given as FILE_ATTRIBUTE_NORMAL, the value that stands for no attributes.
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  detail::DiePoint();
  return ::SetFileAttributesA(path.c_str(), next) != 0;
}

bool FileStream::SetModifiedTime(int64_t ns) {
  // -1 is the handle_ of a stream that is not open.
  if (handle_ == -1) return false;
  return SetTimeByHandle(reinterpret_cast<HANDLE>(handle_), ns);
}

}  // namespace platform
