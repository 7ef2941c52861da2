// Win32 side of the process lock and of the one form of a path.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// DeleteFile stays windows.h's macro here: FILE_DISPOSITION_INFO's field was
// declared through it.

#include <cctype>
#include <string>
#include <vector>

#include "platform/lockfile.h"
#include "platform/platform.h"

namespace platform {

namespace {

// handle_ stores the HANDLE as an intptr_t, with -1 meaning not held; this turns it back for the
// Win32 calls.
HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The lock covers one byte far past the process id, so that a process that
// is refused can still read the id.
constexpr DWORD kLockOffsetHigh = 1;

// Reads the first 16 bytes at offset 0 through an OVERLAPPED, so the handle's own position does
// not matter. The locked byte sits at offset 4294967296 (OffsetHigh 1), so a refused process can
// still read these bytes. A failed read gives 0, meaning no holder known.
uint32_t ReadHolder(HANDLE h) {
  char buf[16];
  OVERLAPPED at{};
  DWORD got = 0;
  if (!::ReadFile(h, buf, sizeof buf, &got, &at)) return 0;
  return detail::LockHolderIn(buf, got);
}

// True once some handle has marked the file for deletion, as Release does; the name then stays
// until the last handle closes, so a lock won on it would guard a file about to vanish.
bool DeletePending(HANDLE h) {
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) &&
         info.DeletePending;
}

}  // namespace

ProcessLock::~ProcessLock() { Release(); }

bool ProcessLock::TryAcquire(const std::string& path, uint32_t& holder) {
  holder = 0;
  if (Held()) return true;
  // Up to 100 tries. While a holder that lets go is deleting the file, opens fail with access
  // denied or the file reports delete pending; each such case waits 10 ms and tries again, about a
  // second in all before the final throw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // OPEN_ALWAYS makes the file when it is missing. Sharing read, write and delete lets a refused
    // process read the holder's id, and lets the holder delete the file while others have it open.
    HANDLE h = SandboxAllows(path)
                   ? ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                   : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
      // A holder that let go and removes the file: it is gone in a moment.
      if (::GetLastError() == ERROR_ACCESS_DENIED) {
        ::Sleep(10);
        continue;
      }
      throw EFileError("Cannot create file " + path, LastErrorText());
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    // Takes one byte at offset 4294967296 without waiting, past any id text; the lock belongs to
    // this handle and goes when it closes.
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD err = ::GetLastError();
      holder = ReadHolder(h);
      ::CloseHandle(h);
      // Both codes mean another handle holds the byte, so the holder is reported instead of
      // raising.
      if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
      ::SetLastError(err);
      // The SetLastError(err) above puts the lock's error back, since ReadHolder and CloseHandle
      // can overwrite what LastErrorText reads.
      throw EFileError("Cannot create file " + path, LastErrorText());
    }
    // A lock won on a file already marked for deletion guards nothing once the name goes, so it is
    // dropped and the open retried.
    if (DeletePending(h)) {
      ::CloseHandle(h);
      ::Sleep(10);
      continue;
    }
    // Written at offset 0, e.g. pid 4242 gives the 6 bytes "4242\r\n"; LockHolderIn stops at the
    // first non-digit. The file is then cut to what was written, so it holds only this id. A
    // failed write or cut leaves the lock held.
    const std::string pid = std::to_string(CurrentProcessId()) + "\r\n";
    OVERLAPPED start{};
    DWORD put = 0;
    if (::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &put, &start)) {
      LARGE_INTEGER end;
      end.QuadPart = put;
      if (::SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) ::SetEndOfFile(h);
    }
    // The handle stays open for the life of the lock; closing it would drop the lock.
    path_ = path;
    handle_ = reinterpret_cast<intptr_t>(h);
    return true;
  }
  throw EFileError("Cannot create file " + path);
}

void ProcessLock::Release() {
  if (!Held()) return;
  FILE_DISPOSITION_INFO gone{};
  // Marks the file for deletion through the held handle, opened with DELETE access; the name goes
  // when the last handle closes, so another process that has it open keeps it until then.
  gone.DeleteFile = TRUE;
  ::SetFileInformationByHandle(AsHandle(handle_), FileDispositionInfo, &gone, sizeof gone);
  ::CloseHandle(AsHandle(handle_));
  // -1 makes Held() false, so a second Release or the destructor does nothing.
  handle_ = -1;
}

std::string CanonicalPath(const std::string& path) {
  std::string full = AbsolutePath(path.empty() ? std::string(".") : path);
  for (char& c : full) {
    if (c == '/') c = '\\';
  }
  // The root: "C:\" or "\\server\share\"; the parts after it.
  std::string root;
  size_t at = 0;
  // Drive form: "c:\x" gives root "C:\" with the letter upper-cased, and the parts start after the
  // colon.
  if (full.size() >= 2 && full[1] == ':') {
    root = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])))) +
           ":\\";
    at = 2;
  } else if (full.compare(0, 2, "\\\\") == 0) {
    size_t server = full.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : full.find('\\', server + 1);
    if (share == std::string::npos) return full;
    root = full.substr(0, share + 1);
    at = share + 1;
  } else {
    return full;
  }
  std::vector<std::string> parts;
  // ".." drops the last part and never climbs above the root; empty and "." parts are dropped.
  // E.g. C:\a\.\b\..\c gives parts a and c.
  while (at <= full.size()) {
    size_t sep = full.find('\\', at);
    if (sep == std::string::npos) sep = full.size();
    const std::string part = full.substr(at, sep - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = sep + 1;
  }
  std::string done = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    WIN32_FIND_DATAA found;
    // Each part is looked up in the folder built so far, and the name found is the one on disk, so
    // "GAME" can become "Game". Parts with * or ? are not searched, since they would match other
    // names.
    HANDLE h = part.find_first_of("*?") == std::string::npos
                   ? ::FindFirstFileA((done + part).c_str(), &found)
                   : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
      // From the first part not found, it and the rest are appended as given.
      for (size_t j = i; j < parts.size(); ++j) done += parts[j] + (j + 1 < parts.size() ? "\\" : "");
      return done;
    }
    ::FindClose(h);
    done += std::string(found.cFileName) + (i + 1 < parts.size() ? "\\" : "");
  }
  if (done.size() > root.size() && done.back() == '\\') done.pop_back();
  return done;
}

std::string FinalPath(const std::string& path) {
  std::string head = CanonicalPath(path);
  std::string rest;  // the parts after head, which do not exist
  // Walks up from head until a prefix opens, gathering the missing tail in rest.
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, and access 0 asks for no data.
  for (;;) {
    HANDLE h = ::CreateFileA(head.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      char buf[4096];
      const DWORD n = ::GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED);
      ::CloseHandle(h);
      // A result of 0 is a failure, and one of at least the buffer size means more room is needed;
      // either way the loop falls back.
      if (n == 0 || n >= sizeof buf) break;
      std::string out(buf, n);
      // "\\?\UNC\srv\share" becomes "\\srv\share" and "\\?\C:\x" becomes "C:\x".
      if (out.compare(0, 8, "\\\\?\\UNC\\") == 0) {
        out = "\\\\" + out.substr(8);
      } else if (out.compare(0, 4, "\\\\?\\") == 0) {
        out = out.substr(4);
      }
      return rest.empty() ? out : JoinPath(out, rest);
    }
    const size_t sep = head.rfind('\\');
    if (sep == std::string::npos || sep + 1 >= head.size()) break;
    rest = head.substr(sep + 1) + (rest.empty() ? "" : "\\" + rest);
    head = head.substr(0, sep + (sep == 2 && head[1] == ':' ? 1 : 0));
  }
  // When nothing opens or the final name does not fit, the canonical form without links is the
  // answer.
  return CanonicalPath(path);
}

}  // namespace platform
