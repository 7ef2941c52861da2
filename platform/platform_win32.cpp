// Win32 side of the platform layer. Paths go to the ANSI functions as the
// bytes the user gave: the tool is single-byte throughout, and Windows reads
// those bytes in the system's code page.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h maps DeleteFile to DeleteFileA; the layer's own DeleteFile must
// keep its name for the callers that never see windows.h.
#undef DeleteFile

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/gate.h"
#include "platform/platform.h"

namespace platform {

namespace {

constexpr int64_t kCopyBlock = 1 << 20;
constexpr DWORD kMaxChunk = 1u << 30;

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Raises the system's text with the path in place of its "%s", and the
// reason of the call that failed last.
[[noreturn]] void Raise(const std::string& format, const std::string& path) {
  const std::string reason = LastErrorText();
  std::string text = format;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  throw EFileError(text, reason);
}

// Attributes of something the sandbox lets the tool see.
DWORD Attributes(const std::string& path) {
  if (path.empty() || !SandboxAllows(path)) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesA(path.c_str());
}

bool EndsWithSeparator(const std::string& path) {
  if (path.empty()) return false;
  const char c = path.back();
  return c == '\\' || c == '/' || c == ':';
}

bool MoveReplacing(const std::string& from, const std::string& to) {
  if (!SandboxAllows(from) || !SandboxAllows(to)) return false;
  // A read-only file cannot be replaced on Windows; POSIX renames over one,
  // and the callers count on that. The attribute comes back if the move fails.
  const DWORD attrs = Attributes(to);
  const bool wasReadOnly = attrs != INVALID_FILE_ATTRIBUTES &&
                           (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
                           (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (wasReadOnly) ::SetFileAttributesA(to.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  // Write-through: the move is on the disk when it returns.
  detail::DiePoint();
  if (::MoveFileExA(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  if (wasReadOnly) ::SetFileAttributesA(to.c_str(), attrs);
  return false;
}

}  // namespace

// Windows takes '/' as well, but one file must have one spelling: a script
// that names an archive once with '/' and once with '\' mounts it once, and
// messages show the platform's separator.
std::string FromUserPath(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Windows finds names without case by itself.
std::string ResolvePath(const std::string& path) { return path; }

std::string AbsolutePath(const std::string& path) {
  const std::string in = path.empty() ? "." : path;
  DWORD need = ::GetFullPathNameA(in.c_str(), 0, nullptr, nullptr);
  if (need == 0) return path;
  std::string out(need, '\0');
  const DWORD got = ::GetFullPathNameA(in.c_str(), need, out.data(), nullptr);
  if (got == 0 || got >= need) return path;
  out.resize(got);
  return out;
}

// ---- FileStream ----

FileStream::FileStream(const std::string& path, Mode mode) : path_(path) {
  HANDLE h = INVALID_HANDLE_VALUE;
  const bool allowed = SandboxAllows(path);
  switch (mode) {
    case Mode::kRead:
      // A directory cannot be opened without backup semantics, so it is
      // refused here as on POSIX.
      if (allowed)
        h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) Raise("Cannot open file %s", path);
      break;
    case Mode::kReadWrite:
      // No sharing: while the tool holds an archive, no other open of it
      // succeeds, in this process or any other.
      if (allowed)
        h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) Raise("Cannot open file %s", path);
      gatePending_ = true;
      break;
    case Mode::kCreate:
      // Other writers are refused; readers may look, as they may on POSIX,
      // so that the log can be read while a run is writing it. OPEN_ALWAYS
      // and then truncating, because CREATE_ALWAYS refuses an existing hidden
      // or system file that the tool may overwrite.
      if (allowed) keepTime_ = detail::PassGate(path, nullptr);
      if (allowed) detail::DiePoint();
      if (allowed)
        h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE && !::SetEndOfFile(h)) {
        ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
      }
      if (h == INVALID_HANDLE_VALUE) Raise("Cannot create file %s", path);
      scratch_ = IsScratchFile(path);
      break;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  if (mode == Mode::kCreate) KeepTime();
  early_ = mode == Mode::kReadWrite;
}

FileStream::~FileStream() { Close(); }

void FileStream::Close() {
  if (!IsOpen()) return;
  if (dirty_ && !replacing_ && !scratch_) NoteFileChanged(path_);
  ::CloseHandle(AsHandle(handle_));
  handle_ = -1;
  dirty_ = false;
}

// FlushFileBuffers is the only way to the disk, and it waits: nothing to
// start early.
void FileStream::Wrote(int64_t) { dirty_ = true; }

bool FileStream::IsOpen() const { return handle_ != -1; }

namespace {

bool SeekHandle(HANDLE h, int64_t pos) {
  LARGE_INTEGER to;
  to.QuadPart = pos;
  return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

int64_t FileStream::Read(void* buf, int64_t n) {
  const int64_t done = ReadAt(pos_, buf, n);
  pos_ += done;
  return done;
}

// Every read names its offset, so no read depends on the handle's shared
// file pointer and reads from two threads do not disturb each other.
int64_t FileStream::ReadAt(int64_t pos, void* buf, int64_t n) const {
  if (!IsOpen()) throw EFileError("Stream read error");
  int64_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    OVERLAPPED at{};
    const int64_t from = pos + done;
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(n - done, kMaxChunk));
    if (!::ReadFile(AsHandle(handle_), p + done, want, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      throw EFileError("Stream read error");
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void FileStream::ReadExact(void* buf, int64_t n) {
  if (Read(buf, n) != n) throw EFileError("Stream read error");
}

// The system's own text for a failure, without its line end and full stop.
static std::string SystemText(DWORD code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' ||
                          out.back() == '.'))
    out.pop_back();
  return out.empty() ? "error " + std::to_string(code) : out;
}

std::string LastErrorText() {
  const DWORD code = ::GetLastError();
  return code != 0 ? SystemText(code) : std::string();
}

void FileStream::RaiseWriteError() const {
  throw EFileError(WriteErrorText(shown_.empty() ? path_ : shown_, SystemText(::GetLastError())));
}

void FileStream::Write(const void* buf, int64_t n) {
  if (!IsOpen()) throw EFileError("Stream write error");
  if (gatePending_) PassGateOnce();
  if (!SeekHandle(AsHandle(handle_), pos_)) RaiseWriteError();
  int64_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(n - done, kMaxChunk));
    detail::DiePoint();
    if (!::WriteFile(AsHandle(handle_), p + done, want, &put, nullptr)) RaiseWriteError();
    if (put == 0) {
      ::SetLastError(ERROR_DISK_FULL);
      RaiseWriteError();
    }
    KeepTime();
    if (watcher_ != nullptr) watcher_->Passed(pos_, p + done, put);
    done += put;
    pos_ += put;
  }
  Wrote(n);
}

void FileStream::Seek(int64_t pos) { pos_ = pos < 0 ? 0 : pos; }

// Right after the write, with no die point between: a kill leaves the write
// undone or the time kept.
void FileStream::KeepTime() {
  if (keepTime_ == 0 || !IsOpen()) return;
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(keepTime_));
  t.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(keepTime_) >> 32);
  ::SetFileTime(AsHandle(handle_), nullptr, nullptr, &t);
}

int64_t FileStream::Length() const {
  LARGE_INTEGER size;
  if (!IsOpen() || !::GetFileSizeEx(AsHandle(handle_), &size)) return 0;
  return size.QuadPart;
}

void FileStream::Truncate() {
  if (!IsOpen()) throw EFileError("Stream write error");
  if (gatePending_) PassGateOnce();
  detail::DiePoint();
  if (!SeekHandle(AsHandle(handle_), pos_) || !::SetEndOfFile(AsHandle(handle_))) {
    RaiseWriteError();
  }
  KeepTime();
  dirty_ = true;
}

void FileStream::Flush() {}

void FileStream::Sync() {
  if (!IsOpen()) throw EFileError("Stream write error");
  // Struck off first: a change noted while the force runs stays noted.
  NoteFileForced(path_);
  detail::DiePoint();
  if (!::FlushFileBuffers(AsHandle(handle_))) RaiseWriteError();
  dirty_ = false;
}

// FlushFileBuffers is the only way to the disk, and it waits.
void FileStream::StartWriteBack() {}

// NTFS makes a new name durable with the file's own flush.
void SyncDir(const std::string&) {}

bool ForceClosedFile(const std::string& path) {
  if (!SandboxAllows(path)) return true;
  const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  NoteFileForced(path);
  detail::DiePoint();
  const bool ok = ::FlushFileBuffers(h) != 0;
  ::CloseHandle(h);
  return ok;
}

void FileStream::CopyFrom(FileStream& src, int64_t n) {
  if (!IsOpen() || !src.IsOpen()) throw EFileError("Stream read error");
  if (gatePending_) PassGateOnce();
  int64_t left = n;
  std::vector<char> buf(static_cast<size_t>(std::max<int64_t>(std::min(left, kCopyBlock), 1)));
  while (left > 0) {
    const int64_t chunk = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
    const int64_t got = src.Read(buf.data(), chunk);
    if (got <= 0) throw EFileError("Stream read error");
    Write(buf.data(), got);
    left -= got;
  }
}

// ---- ReplacingFile ----

ReplacingFile::ReplacingFile(const std::string& target, bool /*findExistingCase*/) : target_(target) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = DirName(target_);
  const std::string name = BaseName(target_);
  tempPath_ = JoinPath(dir, ReplacingTempName(name, CurrentProcessId(), counter++));
  if (!SandboxAllows(target_)) Raise("Cannot create file %s", target);
  detail::PassGate(target_, nullptr);
  try {
    const detail::Ungated own;
    stream_ = std::make_unique<FileStream>(tempPath_, FileStream::Mode::kCreate);
  } catch (const EFileError&) {
    Raise("Cannot create file %s", target);
  }
  stream_->shown_ = target_;
  stream_->replacing_ = true;
}

ReplacingFile::~ReplacingFile() {
  if (!committed_) {
    if (stream_) stream_->Close();
    detail::DiePoint();
    ::DeleteFileA(tempPath_.c_str());
  }
}

void ReplacingFile::Force() {
  if (forced_) return;
  detail::DiePoint();
  if (!::FlushFileBuffers(AsHandle(stream_->handle_)))
    throw EFileError("Cannot create file " + target_);
  forced_ = true;
}

// The write-through move is on the disk when it returns: there is no
// folder to force.
void ReplacingFile::Commit(bool /*syncFolder*/) {
  // The new data is on the disk before its name can be: a power cut leaves
  // the old file or the whole new one.
  try {
    Force();
  } catch (const EFileError&) {
    stream_->Close();
    detail::DiePoint();
    ::DeleteFileA(tempPath_.c_str());
    committed_ = true;
    throw;
  }
  stream_->Close();
  try {
    if (stream_->watcher_ != nullptr) stream_->watcher_->BeforeReplace();
  } catch (...) {
    detail::DiePoint();
    ::DeleteFileA(tempPath_.c_str());
    committed_ = true;
    throw;
  }
  // The new file takes the old one's read-only, hidden and system
  // attributes before it takes its name, so the two come together (a
  // read-only file can be moved; only the one it replaces cannot be).
  const DWORD old = Attributes(target_);
  DWORD keep = 0;
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    keep = old & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (writable_) keep &= ~DWORD{FILE_ATTRIBUTE_READONLY};
  }
  if (keep != 0) {
    const DWORD made = Attributes(tempPath_);
    if (made != INVALID_FILE_ATTRIBUTES) {
      detail::DiePoint();
      // The old file's marks alone: Wine marks a name that starts with a
      // dot, as the temporary one does, hidden.
      const DWORD marks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
      ::SetFileAttributesA(tempPath_.c_str(),
                           ((made & ~DWORD{FILE_ATTRIBUTE_NORMAL}) & ~marks) | keep);
    }
  }
  if (!MoveReplacing(tempPath_, target_)) {
    detail::DiePoint();
    if (keep != 0) ::SetFileAttributesA(tempPath_.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileA(tempPath_.c_str());
    committed_ = true;
    throw EFileError("Cannot create file " + target_);
  }
  committed_ = true;
}

// A replacing move frees the old file at once here.
void FinishDisposals() {}

// ---- files and folders ----

bool FileExists(const std::string& path) {
  const DWORD attrs = Attributes(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<bool> FilesExistIn(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<bool> exists;
  exists.reserve(names.size());
  for (const std::string& name : names) exists.push_back(FileExists(JoinPath(dir, name)));
  return exists;
}

bool DirExists(const std::string& path) {
  const DWORD attrs = Attributes(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool PathExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

int64_t FileLength(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path.empty() || !SandboxAllows(path) ||
      !::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return -1;
  }
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool ClearReadOnly(const std::string& path) { return SetReadOnly(path, false); }

bool SetReadOnly(const std::string& path, bool readOnly) {
  const DWORD attrs = Attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  DWORD next =
      readOnly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (next == attrs) return true;
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  detail::DiePoint();
  return ::SetFileAttributesA(path.c_str(), next) != 0;
}

bool IsReadOnly(const std::string& path) {
  const DWORD attrs = Attributes(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

bool DeleteFile(const std::string& path) {
  if (!FileExists(path)) return false;
  try {
    detail::PassGate(path, nullptr);
  } catch (const EFileError&) {
    return false;  // what would take the removal back could not be kept
  }
  detail::DiePoint();
  return ::DeleteFileA(path.c_str()) != 0;
}

// A second name would share the read-only attribute and the exclusive
// opens of the game's file: the caller copies instead.
bool LinkFile(const std::string&, const std::string&) { return false; }

bool RenameReplacing(const std::string& from, const std::string& to) {
  if (!SandboxAllows(from) || !SandboxAllows(to)) return false;
  try {
    detail::PassGate(to, nullptr);
    detail::PassGate(from, nullptr);
  } catch (const EFileError&) {
    return false;
  }
  return MoveReplacing(from, to);
}

bool CreateDir(const std::string& path) {
  if (path.empty() || !SandboxAllows(path)) return false;
  detail::DiePoint();
  return ::CreateDirectoryA(path.c_str(), nullptr) != 0;
}

bool RemoveDir(const std::string& path) {
  if (path.empty() || !SandboxAllows(path)) return false;
  detail::DiePoint();
  return ::RemoveDirectoryA(path.c_str()) != 0;
}

std::vector<DirEntry> ListDir(const std::string& path) {
  std::vector<DirEntry> out;
  // "*.*" matches every name, with or without a dot; hidden and system
  // entries are listed as well.
  const std::string mask =
      path.empty() ? "*.*" : (EndsWithSeparator(path) ? path + "*.*" : JoinPath(path, "*.*"));
  if (!SandboxAllows(path.empty() ? "." : path)) throw EFileError("Cannot open folder " + path);
  WIN32_FIND_DATAA found;
  HANDLE h = ::FindFirstFileA(mask.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    // A drive's root has no "." or "..", so an empty one lists nothing.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND && (path.empty() || DirExists(path))) return out;
    throw EFileError("Cannot open folder " + path);
  }
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    entry.isDir = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.push_back(std::move(entry));
  } while (::FindNextFileA(h, &found));
  ::FindClose(h);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return ListOrderLess(a.name, b.name); });
  return out;
}

std::string TempDir() {
  char buf[MAX_PATH + 1];
  const DWORD got = ::GetTempPathA(sizeof buf, buf);
  std::string dir = (got > 0 && got < sizeof buf) ? std::string(buf, got) : std::string(".");
  // Keep "C:\" whole; drop the separator after a folder's name.
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

std::string TempFileName(const std::string& stem) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = TempDir();
  const std::string name = TempFileBaseName(stem, CurrentProcessId(), counter++);
  return EndsWithSeparator(dir) ? dir + name : JoinPath(dir, name);
}

// Windows takes names that differ only in letter case for one file in
// every folder the tool works with.
bool FoldsCase(const std::string&) { return true; }

bool FileHeldByOther(const std::string& path) {
  const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// ---- console ----
// The C runtime's text mode turns '\n' into CR LF, the platform's line end.

namespace {
bool gLinesToStderr = false;
}  // namespace

void LinesToStderr(bool on) { gLinesToStderr = on; }

void ConsoleLine(const std::string& text) {
  if (gLinesToStderr) {
    ConsoleErrorLine(text);
    return;
  }
  DataLine(text);
}

void DataLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void WriteStdout(const void* data, size_t n) {
  // Once: the console's text mode would turn every LF byte into CR LF.
  static const bool binary = ::_setmode(::_fileno(stdout), _O_BINARY) != -1;
  (void)binary;
  if (std::fwrite(data, 1, n, stdout) != n) throw EFileError("Stream write error");
}

void FlushStdout() {
  if (std::fflush(stdout) != 0) throw EFileError("Stream write error");
}

void ConsoleErrorLine(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

void ConsoleErrorRaw(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool StderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

// The C runtime passes the change on to the process environment, which the
// programs this one starts inherit. An empty value removes the variable.
void SetEnvVar(const std::string& name, const char* value) {
  ::_putenv_s(name.c_str(), value ? value : "");
}

void PrepareMemory() {}

namespace detail {

void DieNow() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  ::ExitProcess(137);
}

}  // namespace detail

}  // namespace platform
