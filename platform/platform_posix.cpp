// POSIX side of the platform layer.
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/gate.h"
#include "platform/oplog.h"
#include "platform/platform.h"

namespace platform {

namespace {

constexpr int64_t kCopyBlock = 1 << 20;
// Write-back of a file that will be forced is started every this many bytes.
constexpr int64_t kStartWriteBackEvery = int64_t{8} << 20;

bool LstatOk(const std::string& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The names of a folder in listing order, without "." and "..".
bool RawList(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    if (e->d_type == DT_DIR) {
      entry.isDir = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      entry.isDir = LstatOk(JoinPath(dir.empty() ? "." : dir, name), &st) && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return ListOrderLess(a.name, b.name); });
  return true;
}

// The entry of dir that name spells without case: the first one in listing
// order when several do. Only matches are compared for order, so a lookup in
// a large folder costs one pass over its names and no sorting.
bool FindNoCase(const std::string& dir, const std::string& name, std::string& found) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool matched = false;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (!EqualNoCase(entry, name)) continue;
    if (!matched || ListOrderLess(std::string(entry), found)) found = entry;
    matched = true;
  }
  ::closedir(d);
  return matched;
}

// Raises the system's text with the path in place of its "%s", and the
// reason of the call that failed last.
[[noreturn]] void Raise(const std::string& format, const std::string& path) {
  const std::string reason = LastErrorText();
  std::string text = format;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  throw EFileError(text, reason);
}

// Freeing a large file's blocks can take a while: a file system mounted to
// discard freed blocks waits for the disk, for a game archive some tens of
// milliseconds. Once the new file is in place nothing needs the old data,
// so its name goes at once (the file stays open) and the last close, which
// gives the blocks back, is made by one thread of this process while the
// run goes on. FinishDisposals waits for it, so the freeing is part of the
// run. Old files held open are capped, so that a run that replaces many
// large archives never needs room for all of them; a killed run holds none
// (the system closes the files).
constexpr off_t kDisposeInBackground = 1 << 20;
constexpr int64_t kHeldBackBytes = int64_t{256} << 20;
constexpr size_t kHeldBackFiles = 16;

class Disposer {
 public:
  ~Disposer() { Finish(); }
  // Closes fd, the last handle on a file of the given size whose name is
  // gone already.
  void Dispose(int fd, int64_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { Work(); });
      } catch (const std::system_error&) {
        lock.unlock();
        ::close(fd);
        return;
      }
    }
    // One file is always taken, however large; more wait for room.
    roomChanged_.wait(lock, [&] {
      return held_.empty() ||
             (heldBytes_ + size <= kHeldBackBytes && held_.size() < kHeldBackFiles);
    });
    held_.push_back({fd, size});
    heldBytes_ += size;
    queued_.notify_one();
  }
  // Returns once every file handed over is closed, and ends the thread.
  void Finish() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      worker.swap(worker_);
    }
    queued_.notify_one();
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }

 private:
  struct Held {
    int fd;
    int64_t size;
  };
  // Closes the files in the order they came; a file stays counted until its
  // close returns, as its blocks are held until then.
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return stop_ || !held_.empty(); });
      if (held_.empty()) return;
      const Held h = held_.front();
      lock.unlock();
      ::close(h.fd);
      lock.lock();
      held_.pop_front();
      heldBytes_ -= h.size;
      roomChanged_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable roomChanged_;
  std::deque<Held> held_;
  int64_t heldBytes_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

Disposer& TheDisposer() {
  static Disposer disposer;
  return disposer;
}

}  // namespace

void FinishDisposals() { TheDisposer().Finish(); }

std::string FromUserPath(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string ResolvePath(const std::string& path) {
  struct stat st;
  if (!SandboxAllows(path)) return path;  // nothing outside is looked at
  if (path.empty() || LstatOk(path, &st)) return path;
  // Walk the parts; the first part that is missing with its exact case is
  // looked up without case among its folder's entries.
  std::string done = path[0] == '/' ? "/" : "";
  size_t i = path[0] == '/' ? 1 : 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty()) {
      std::string candidate = done.empty() ? part : (done == "/" ? "/" + part : done + "/" + part);
      if (!LstatOk(candidate, &st) && part != "." && part != "..") {
        std::string name;
        // Nothing to find: keep the caller's spelling.
        if (!FindNoCase(done.empty() ? "." : done, part, name)) return path;
        candidate = done.empty() ? name : (done == "/" ? "/" + name : done + "/" + name);
      }
      done = candidate;
    }
    if (j == path.size()) break;
    i = j + 1;
  }
  // Keep a trailing separator the caller wrote.
  if (!path.empty() && path.back() == '/' && (done.empty() || done.back() != '/')) done += '/';
  return done;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  std::string cwd = buf;
  if (path.empty() || path == ".") return cwd;
  return cwd == "/" ? "/" + path : cwd + "/" + path;
}

// Where a new file goes: its folder as Windows would find it, its own name as
// given. Looking the name up without case would list the folder for every
// new file, which makes filling a folder quadratic.
static std::string ResolveForCreate(const std::string& path) {
  struct stat st;
  if (path.empty() || LstatOk(path, &st)) return path;
  const std::string dir = DirName(path);
  if (dir.empty()) return path;
  return JoinPath(ResolvePath(dir), BaseName(path));
}

static bool TruncateIfNotEmpty(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size == 0) return true;
  return ::ftruncate(fd, 0) == 0;
}

// ---- FileStream ----

// Opens path as ResolvePath finds it. Most paths exist as they are spelled,
// so the spelling given is tried first: a failed open costs no more than
// the stat that looking first would.
static int OpenFound(const std::string& path, int flags) {
  const int fd = SandboxAllows(path) ? ::open(path.c_str(), flags) : -1;
  if (fd >= 0) return fd;
  const std::string real = ResolvePath(path);
  if (real == path || !SandboxAllows(real)) return -1;
  return ::open(real.c_str(), flags);
}

FileStream::FileStream(const std::string& path, Mode mode) : path_(path) {
  int fd = -1;
  switch (mode) {
    case Mode::kRead:
      fd = OpenFound(path, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
          ::close(fd);
          fd = -1;
          errno = EISDIR;
        }
      }
      if (fd < 0) Raise("Cannot open file %s", path);
      break;
    case Mode::kReadWrite:
      fd = OpenFound(path, O_RDWR | O_CLOEXEC);
      // flock locks belong to the open file description, so a second open of
      // the same file inside this process is refused too, as on Windows.
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) Raise("Cannot open file %s", path);
      gatePending_ = true;
      break;
    case Mode::kCreate: {
      keepTime_ = detail::PassGate(path, nullptr);
      // Most files are made in a folder spelled as it is on disk, so the
      // path is tried as given; other spellings of the folder are looked
      // for only when that fails. O_EXCL first tells a new name (its folder
      // must be forced later) from an old file.
      std::string made = path;
      bool isNew = true;
      auto create = [&](const std::string& p) {
        detail::DiePoint();
        int got = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (got < 0 && errno == EEXIST) {
          isNew = false;
          got = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
        }
        return got;
      };
      fd = SandboxAllows(path) ? create(path) : -1;
      if (fd < 0 && errno == ENOENT) {
        const std::string found = ResolveForCreate(path);
        if (found != path && SandboxAllows(found)) {
          made = found;
          fd = create(found);
        }
      }
      // Truncating a file that is already empty is not free: ext4 then
      // flushes the new data on close.
      if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !TruncateIfNotEmpty(fd))) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) Raise("Cannot create file %s", path);
      handle_ = fd;
      KeepTime();
      scratch_ = IsScratchFile(path);
      if (isNew) {
        oplog::Created(fd, made);
        if (!scratch_) NoteFolderChanged(DirName(AbsolutePath(made)));
      } else {
        oplog::Truncated(fd, 0);
      }
      break;
    }
  }
  handle_ = fd;
  early_ = mode == Mode::kReadWrite;
}

FileStream::~FileStream() { Close(); }

void FileStream::Close() {
  if (handle_ < 0) return;
  if (dirty_ && !replacing_ && !scratch_) {
    // An archive written in place goes to the disk now. A file created
    // (an extracted file, a new archive) is left to ForceChanges: most of
    // them are written by commands that never force.
    if (early_) StartWriteBack();
    NoteFileChanged(path_);
  }
  ::close(static_cast<int>(handle_));
  handle_ = -1;
  dirty_ = false;
}

void FileStream::Wrote(int64_t n) {
  dirty_ = true;
  if (!early_) return;
  unstarted_ += n;
  if (unstarted_ < kStartWriteBackEvery) return;
  unstarted_ = 0;
  StartWriteBack();
}

bool FileStream::IsOpen() const { return handle_ >= 0; }

int64_t FileStream::Read(void* buf, int64_t n) {
  const int64_t done = ReadAt(pos_, buf, n);
  pos_ += done;
  return done;
}

int64_t FileStream::ReadAt(int64_t pos, void* buf, int64_t n) const {
  if (handle_ < 0) throw EFileError("Stream read error");
  int64_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    const ssize_t r = ::pread(static_cast<int>(handle_), p + done,
                              static_cast<size_t>(std::min<int64_t>(n - done, 1 << 30)),
                              pos + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw EFileError("Stream read error");
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

void FileStream::ReadExact(void* buf, int64_t n) {
  if (Read(buf, n) != n) throw EFileError("Stream read error");
}

void FileStream::RaiseWriteError() const {
  throw EFileError(
      WriteErrorText(shown_.empty() ? path_ : shown_, std::system_category().message(errno)));
}

void FileStream::Write(const void* buf, int64_t n) {
  if (handle_ < 0) throw EFileError("Stream write error");
  if (gatePending_) PassGateOnce();
  int64_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    detail::DiePoint();
    const ssize_t w = ::pwrite(static_cast<int>(handle_), p + done,
                               static_cast<size_t>(std::min<int64_t>(n - done, 1 << 30)), pos_);
    if (w < 0) {
      if (errno == EINTR) continue;
      RaiseWriteError();
    }
    if (w == 0) {
      // No progress on a file: the device has no room left.
      errno = ENOSPC;
      RaiseWriteError();
    }
    KeepTime();
    oplog::Written(static_cast<int>(handle_), pos_, p + done, w);
    if (watcher_ != nullptr) watcher_->Passed(pos_, p + done, w);
    done += w;
    pos_ += w;
  }
  Wrote(n);
}

void FileStream::Seek(int64_t pos) { pos_ = pos < 0 ? 0 : pos; }

// Right after the write, with no die point between: a kill leaves the write
// undone or the time kept.
void FileStream::KeepTime() {
  if (keepTime_ == 0 || handle_ < 0) return;
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(keepTime_ / 1000000000),
                                     static_cast<long>(keepTime_ % 1000000000)}};
  ::futimens(static_cast<int>(handle_), times);
}

int64_t FileStream::Length() const {
  struct stat st;
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &st) != 0) return 0;
  return st.st_size;
}

void FileStream::Truncate() {
  if (handle_ < 0) throw EFileError("Stream write error");
  if (gatePending_) PassGateOnce();
  detail::DiePoint();
  if (::ftruncate(static_cast<int>(handle_), pos_) != 0) RaiseWriteError();
  KeepTime();
  oplog::Truncated(static_cast<int>(handle_), pos_);
  dirty_ = true;
}

void FileStream::Flush() {}

void FileStream::Sync() {
  if (handle_ < 0) throw EFileError("Stream write error");
  // Struck off first: a change noted while the force runs stays noted.
  NoteFileForced(path_);
  detail::DiePoint();
  if (::fsync(static_cast<int>(handle_)) != 0) RaiseWriteError();
  oplog::Forced(static_cast<int>(handle_));
  dirty_ = false;
}

void FileStream::StartWriteBack() {
#ifdef SYNC_FILE_RANGE_WRITE
  if (handle_ >= 0) ::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void FileStream::CopyFrom(FileStream& src, int64_t n) {
  if (handle_ < 0 || src.handle_ < 0) throw EFileError("Stream read error");
  if (gatePending_) PassGateOnce();
  int64_t left = n;
  // The kernel copies without a trip through user space where it can (not
  // for a watched stream, which sees every byte written). The change log
  // gets the bytes copied, read back.
  while (left > 0 && watcher_ == nullptr) {
    loff_t inOff = src.pos_, outOff = pos_;
    detail::DiePoint();
    const ssize_t r = ::copy_file_range(static_cast<int>(src.handle_), &inOff,
                                        static_cast<int>(handle_), &outOff,
                                        static_cast<size_t>(std::min<int64_t>(left, 1 << 30)), 0);
    if (r <= 0) break;
    KeepTime();
    oplog::Copied(static_cast<int>(handle_), pos_, r);
    src.pos_ += r;
    pos_ += r;
    left -= r;
    Wrote(r);
  }
  if (left == 0) return;
  // The buffer holds no more than the source has left, and is not zeroed:
  // a damaged directory whose entry runs past the end of its archive would
  // otherwise cost a large cleared buffer for a read that ends at once.
  const int64_t held = std::max<int64_t>(src.Length() - src.pos_, 1);
  const int64_t bufSize = std::min({left, kCopyBlock, held});
  const std::unique_ptr<char[]> buf(new char[static_cast<size_t>(bufSize)]);
  while (left > 0) {
    const int64_t chunk = std::min<int64_t>(left, bufSize);
    const int64_t got = src.Read(buf.get(), chunk);
    if (got <= 0) throw EFileError("Stream read error");
    Write(buf.get(), got);
    left -= got;
  }
}

// ---- ReplacingFile ----

namespace {

// Gives the new file at path the owner and mode of the old one (st): the
// owner first, as far as this process may (changing it clears the set-id
// bits, which the mode then puts back), and the mode exactly, or with the
// owner's write bit for a file that must be writable. Only what differs.
void KeepOwnerAndMode(const std::string& path, const struct stat& st, bool writable) {
  struct stat made;
  if (::stat(path.c_str(), &made) != 0) return;
  if (made.st_uid != st.st_uid || made.st_gid != st.st_gid) {
    detail::DiePoint();
    // EPERM: another user's file stays this user's; its group may still be
    // one this user belongs to.
    if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0 && made.st_gid != st.st_gid) {
      detail::DiePoint();
      (void)::chown(path.c_str(), static_cast<uid_t>(-1), st.st_gid);
    }
  }
  const mode_t mode = (st.st_mode & 07777) | (writable ? S_IWUSR : 0);
  if ((made.st_mode & 07777) != mode || (mode & (S_ISUID | S_ISGID)) != 0) {
    detail::DiePoint();
    ::chmod(path.c_str(), mode);
  }
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& target, bool findExistingCase)
    : target_(findExistingCase ? ResolvePath(target) : ResolveForCreate(target)) {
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
  stream_->early_ = true;
}

ReplacingFile::~ReplacingFile() {
  if (!committed_) {
    if (stream_) stream_->Close();
    detail::DiePoint();
    if (::unlink(tempPath_.c_str()) == 0) oplog::Removed(tempPath_);
  }
}

void ReplacingFile::Force() {
  if (forced_) return;
  const int fd = static_cast<int>(stream_->handle_);
  detail::DiePoint();
  if (fd < 0 || ::fdatasync(fd) != 0) throw EFileError("Cannot create file " + target_);
  oplog::Forced(fd);
  forced_ = true;
}

void ReplacingFile::Commit(bool syncFolder) {
  // The new data is on the disk before its name can be: otherwise a power
  // cut after the rename could leave the target empty or torn, with the old
  // file gone.
  try {
    Force();
  } catch (const EFileError&) {
    stream_->Close();
    detail::DiePoint();
    if (::unlink(tempPath_.c_str()) == 0) oplog::Removed(tempPath_);
    committed_ = true;
    throw;
  }
  stream_->Close();
  try {
    if (stream_->watcher_ != nullptr) stream_->watcher_->BeforeReplace();
  } catch (...) {
    detail::DiePoint();
    if (::unlink(tempPath_.c_str()) == 0) oplog::Removed(tempPath_);
    committed_ = true;
    throw;
  }
  struct stat st;
  int old = -1;
  if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    KeepOwnerAndMode(tempPath_, st, writable_);
    if (st.st_size >= kDisposeInBackground) old = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  detail::DiePoint();
  if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    if (old >= 0) ::close(old);
    detail::DiePoint();
    if (::unlink(tempPath_.c_str()) == 0) oplog::Removed(tempPath_);
    committed_ = true;
    throw EFileError("Cannot create file " + target_);
  }
  committed_ = true;
  oplog::Renamed(tempPath_, target_);
  if (syncFolder) SyncDir(DirName(target_));
  if (old >= 0) TheDisposer().Dispose(old, st.st_size);
}

// ---- files and folders ----

// Stats path as ResolvePath finds it: one call when it exists as spelled.
static bool StatFound(const std::string& path, struct stat* st) {
  if (path.empty() || !SandboxAllows(path)) return false;
  if (LstatOk(path, st)) return true;
  const std::string real = ResolvePath(path);
  return real != path && SandboxAllows(real) && LstatOk(real, st);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return StatFound(path, &st) && !S_ISDIR(st.st_mode);
}

std::vector<bool> FilesExistIn(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<bool> exists(names.size(), false);
  std::vector<DirEntry> listing;
  bool listed = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = JoinPath(dir, names[i]);
    struct stat st;
    if (SandboxAllows(path) && LstatOk(path, &st)) {
      exists[i] = !S_ISDIR(st.st_mode);
      continue;
    }
    if (!listed) {
      const std::string real = ResolvePath(dir.empty() ? "." : dir);
      if (!SandboxAllows(real) || !RawList(real, listing)) listing.clear();
      listed = true;
    }
    // Only a name that the folder holds in some spelling can be found.
    const bool held = std::any_of(listing.begin(), listing.end(), [&](const DirEntry& e) {
      return EqualNoCase(e.name, names[i]);
    });
    exists[i] = held && FileExists(path);
  }
  return exists;
}

bool DirExists(const std::string& path) {
  struct stat st;
  return StatFound(path, &st) && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return StatFound(path, &st);
}

int64_t FileLength(const std::string& path) {
  struct stat st;
  if (!StatFound(path, &st) || S_ISDIR(st.st_mode)) return -1;
  return st.st_size;
}

bool ClearReadOnly(const std::string& path) { return SetReadOnly(path, false); }

bool SetReadOnly(const std::string& path, bool readOnly) {
  const std::string real = ResolvePath(path);
  struct stat st;
  if (!SandboxAllows(real) || !LstatOk(real, &st)) return false;
  const mode_t old = st.st_mode & 07777;
  const mode_t mode = readOnly ? (old & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (old | S_IWUSR);
  // Every archive and header file is made writable before it is touched,
  // and nearly all are already: a chmod each would be a metadata write each.
  if (mode == old) return true;
  detail::DiePoint();
  return ::chmod(real.c_str(), mode) == 0;
}

bool IsReadOnly(const std::string& path) {
  struct stat st;
  const std::string real = ResolvePath(path);
  return SandboxAllows(real) && LstatOk(real, &st) && (st.st_mode & S_IWUSR) == 0;
}

bool DeleteFile(const std::string& path) {
  const std::string real = ResolvePath(path);
  struct stat st;
  if (!SandboxAllows(real) || !LstatOk(real, &st) || S_ISDIR(st.st_mode)) return false;
  try {
    detail::PassGate(real, nullptr);
  } catch (const EFileError&) {
    return false;  // what would take the removal back could not be kept
  }
  detail::DiePoint();
  if (::unlink(real.c_str()) != 0) return false;
  oplog::Removed(real);
  if (!IsScratchFile(path)) NoteFolderChanged(DirName(AbsolutePath(real)));
  return true;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  const std::string realFrom = ResolvePath(from);
  const std::string realTo = ResolvePath(to);
  if (!SandboxAllows(realFrom) || !SandboxAllows(realTo)) return false;
  try {
    detail::PassGate(realTo, nullptr);
    detail::PassGate(realFrom, nullptr);
  } catch (const EFileError&) {
    return false;
  }
  detail::DiePoint();
  if (::rename(realFrom.c_str(), realTo.c_str()) != 0) return false;
  oplog::Renamed(realFrom, realTo);
  NoteFolderChanged(DirName(AbsolutePath(realFrom)));
  NoteFolderChanged(DirName(AbsolutePath(realTo)));
  return true;
}

bool LinkFile(const std::string& from, const std::string& to) {
  const std::string realFrom = ResolvePath(from);
  const std::string realTo = ResolvePath(to);
  struct stat st;
  if (!SandboxAllows(realFrom) || !SandboxAllows(realTo) || ::lstat(realFrom.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  try {
    detail::PassGate(realTo, nullptr);
  } catch (const EFileError&) {
    return false;
  }
  detail::DiePoint();
  if (::link(realFrom.c_str(), realTo.c_str()) != 0) return false;
  oplog::Linked(realFrom, realTo);
  NoteFolderChanged(DirName(AbsolutePath(realTo)));
  return true;
}

bool CreateDir(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  const std::string real = ResolvePath(path);
  if (!SandboxAllows(real) || LstatOk(real, &st)) return false;
  detail::DiePoint();
  if (::mkdir(real.c_str(), 0777) != 0) return false;
  oplog::FolderMade(real);
  NoteFolderChanged(DirName(AbsolutePath(real)));
  return true;
}

void SyncDir(const std::string& path) {
  const std::string real = ResolvePath(path.empty() ? std::string(".") : path);
  if (!SandboxAllows(real)) return;
  const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  NoteFolderForced(path);
  detail::DiePoint();
  if (::fsync(fd) == 0) oplog::FolderForced(real);
  ::close(fd);
}

bool ForceClosedFile(const std::string& path) {
  if (!SandboxAllows(path)) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  NoteFileForced(path);
  detail::DiePoint();
  const bool ok = ::fdatasync(fd) == 0;
  if (ok) oplog::Forced(fd);
  ::close(fd);
  return ok;
}

bool RemoveDir(const std::string& path) {
  const std::string real = ResolvePath(path);
  if (!SandboxAllows(real)) return false;
  detail::DiePoint();
  if (::rmdir(real.c_str()) != 0) return false;
  oplog::FolderRemoved(real);
  NoteFolderChanged(DirName(AbsolutePath(real)));
  return true;
}

std::vector<DirEntry> ListDir(const std::string& path) {
  std::vector<DirEntry> out;
  const std::string real = ResolvePath(path);
  if (!SandboxAllows(real) || !RawList(real, out)) throw EFileError("Cannot open folder " + path);
  return out;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string TempFileName(const std::string& stem) {
  static std::atomic<unsigned> counter{0};
  return JoinPath(TempDir(), TempFileBaseName(stem, CurrentProcessId(), counter++));
}

bool FoldsCase(const std::string& dir) {
  static std::atomic<unsigned> counter{0};
  // A name of the replacing-file pattern: a probe left by a killed run is
  // removed as those are.
  const std::string name = ReplacingTempName("case", CurrentProcessId(), counter++);
  const std::string probe = JoinPath(dir, name);
  if (!SandboxAllows(probe)) return false;
  detail::DiePoint();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  oplog::Created(fd, probe);
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  struct stat mine, other;
  const bool folds = ::fstat(fd, &mine) == 0 && ::stat(JoinPath(dir, upper).c_str(), &other) == 0 &&
                     mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
  ::close(fd);
  detail::DiePoint();
  if (::unlink(probe.c_str()) == 0) oplog::Removed(probe);
  return folds;
}

bool FileHeldByOther(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// ---- console ----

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

bool StderrIsTerminal() { return ::isatty(2) == 1; }

void SetEnvVar(const std::string& name, const char* value) {
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void PrepareMemory() {
#if defined(__GLIBC__) && defined(M_TOP_PAD) && defined(MADV_HUGEPAGE)
  constexpr size_t kPad = size_t{64} << 20;   // the heap grows by this much at a time
  constexpr size_t kLarge = size_t{2} << 20;  // a large page
  // Blocks of up to 32 MB come from the heap and stay there when freed, so
  // that the next one reuses pages already in place.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_TOP_PAD, static_cast<int>(kPad));
  // One block larger than the heap's free top makes it grow by the pad now;
  // the room it leaves is what is offered to large pages. Where the
  // allocator is not the one that grows the heap (a sanitizer's), the block
  // lies elsewhere and nothing is asked.
  void* block = std::malloc(size_t{1} << 20);
  const auto at = reinterpret_cast<uintptr_t>(block);
  const auto top = reinterpret_cast<uintptr_t>(::sbrk(0));
  if (block != nullptr && top != static_cast<uintptr_t>(-1) && at < top && top - at <= 2 * kPad) {
    const uintptr_t from = (at + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t to = top & ~(kLarge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  std::free(block);
#endif
}

namespace detail {

void DieNow() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

}  // namespace detail

std::string LastErrorText() {
  const int code = errno;
  return code != 0 ? std::system_category().message(code) : std::string();
}

}  // namespace platform
