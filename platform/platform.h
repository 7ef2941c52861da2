// The one place that knows the operating system. Everything above this layer
// sees files, folders, a console and a registry through these functions; the
// POSIX and Win32 sides live in platform_posix.cpp and platform_win32.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The single exception type for file failures. Its message is the system's own
// text ("Cannot open file %s", "Cannot create file %s", "Stream read error",
// "Stream write error") or, for failures the system has no text for, a
// message that names the file.
//
// A file that cannot be opened or created also carries the system's reason
// (its text, as strerror or FormatMessage give it), apart from the message:
// Told() is the line a user reads, the message and " - " and the reason.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  EFileError(const std::string& text, const std::string& reason)
      : std::runtime_error(text), reason_(reason) {}
  const std::string& Reason() const { return reason_; }
  std::string Told() const { return reason_.empty() ? what() : what() + (" - " + reason_); }

 private:
  std::string reason_;
};

// The line a user reads for e: Told() for a file error, else its message.
inline std::string ToldText(const std::exception& e) {
  const auto* file = dynamic_cast<const EFileError*>(&e);
  return file != nullptr ? file->Told() : std::string(e.what());
}

namespace platform {

#ifdef _WIN32
inline constexpr char kPathSep = '\\';
#else
inline constexpr char kPathSep = '/';
#endif

// Joins a folder and a name with the platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

// A path that the user typed (argument, script field). On POSIX systems a
// backslash is read as '/', so scripts written for Windows keep working.
std::string FromUserPath(const std::string& path);

// The path as it exists on disk. Where a part does not exist with its exact
// case, it is looked up in its folder without case (ASCII letters), as
// Windows finds files. Returns the input unchanged when nothing matches.
std::string ResolvePath(const std::string& path);

// Absolute form of a path (relative paths against the working directory).
std::string AbsolutePath(const std::string& path);

// Confines every path the functions of this layer touch to the folder dir
// (and what lies below it) and to regular files and folders: any other path
// is treated as missing, and opening or creating it fails as it would for a
// file that cannot be opened. For running hostile input in fuzzers and
// tests; "" (the default) lifts the confinement.
void SetSandboxRoot(const std::string& dir);
// True when no sandbox is set, or when path lies inside it, no part of it
// below the root is a link, and it is a regular file, a folder or missing.
bool SandboxAllows(const std::string& path);

// Folder part of a path ("" when there is none) and the name part.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// Sees every byte written through a stream, in the order written (at: the
// position of the first), and is told before a ReplacingFile that holds
// the stream takes its target's place. Raising from either stops the write
// or the replace.
class WriteWatcher {
 public:
  virtual ~WriteWatcher() = default;
  virtual void Passed(int64_t at, const void* p, int64_t n) = 0;
  virtual void BeforeReplace() {}
};

// A file opened by the tool. Every failure raises EFileError with the
// system's texts. The stream is unbuffered: callers read and write blocks.
class FileStream {
 public:
  enum class Mode {
    kRead,            // existing file, read only, shared
    kReadWrite,       // existing file, read and write, nobody else may open it
    kCreate,          // created or truncated, read and write, exclusive
  };

  FileStream(const std::string& path, Mode mode);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Reads up to n bytes at the current position; returns how many were read
  // (less only at the end of the file).
  int64_t Read(void* buf, int64_t n);
  // Reads up to n bytes at pos and leaves the position alone, so another
  // thread may read the stream at the same time (not write it).
  int64_t ReadAt(int64_t pos, void* buf, int64_t n) const;
  // Reads exactly n bytes or raises "Stream read error".
  void ReadExact(void* buf, int64_t n);
  // Writes n bytes or raises "Stream write error".
  void Write(const void* buf, int64_t n);
  void Seek(int64_t pos);
  int64_t Position() const { return pos_; }
  int64_t Length() const;
  // Sets the file's length to the current position.
  void Truncate();
  // A no-op: the stream keeps no buffer of its own. What reaches the disk
  // when is decided by Sync, ReplacingFile::Commit and ForceChanges.
  void Flush();
  // Forces what was written to the disk (fsync, FlushFileBuffers), for the
  // files that must be on disk before another one changes. Raises
  // "Stream write error".
  void Sync();
  // Starts writing what was written to the disk without waiting for it, so
  // that a Sync later finds less to wait for. A hint: does nothing where the
  // system has no such call.
  void StartWriteBack();
  // Closes the file. A file written since its last Sync is handed to
  // ForceChanges (and, opened kReadWrite, its write-back starts now).
  void Close();
  bool IsOpen() const;
  const std::string& Path() const { return path_; }

  // Gives the file the modification time ns (nanoseconds since 1970-01-01
  // UTC; Windows keeps 100 ns steps). False when the system refuses.
  bool SetModifiedTime(int64_t ns);

  // Copies n bytes from src's position to this stream's position, in large
  // blocks or with the kernel's copy acceleration. Both positions advance.
  // Raises "Stream read error" when src ends early.
  void CopyFrom(FileStream& src, int64_t n);

  // Shows every later write to watcher (null: to none). Copies then pass
  // through the stream's own buffer, so that the watcher sees their bytes.
  void Watch(WriteWatcher* watcher) { watcher_ = watcher; }

 private:
  friend class ReplacingFile;
  // A stream opened for reading and writing passes the change gate at its
  // first write, truncation or copy; an open that only reads costs nothing.
  void PassGateOnce();
  // Gives the file the time the gate asked for, after a write.
  void KeepTime();
  // Raises "Stream write error" naming the file and the system's reason for
  // the last failure.
  [[noreturn]] void RaiseWriteError() const;
  // Counts bytes written; every few MiB the system is asked to start
  // writing them, so that the disk works while the run goes on and the
  // force at the end finds little left to do.
  void Wrote(int64_t n);

  std::string path_;
  std::string shown_;  // the file write errors name, when not path_
  int64_t pos_ = 0;
  intptr_t handle_ = -1;
  bool gatePending_ = false;
  int64_t keepTime_ = 0;    // the modification time the gate asked for, or 0
  bool dirty_ = false;      // written since opened or last forced
  bool replacing_ = false;  // a ReplacingFile's temporary file: its Commit forces it
  bool scratch_ = false;    // made by TempFileName: never forced
  bool early_ = false;      // starts write-back while it is written
  int64_t unstarted_ = 0;   // bytes written since write-back was last started
  WriteWatcher* watcher_ = nullptr;
};

// Writes a file that replaces `target` only when Commit() succeeds: the data
// goes into a temporary file beside the target, which Commit forces to the
// disk, renames over the target (keeping the old file's permissions: its
// mode exactly, and its owner where this process may give it; on Windows its
// read-only, hidden and system attributes) and makes durable by forcing the
// folder. A power cut at any moment leaves the
// old file or the whole new one under the target's name. Destroyed without
// Commit, the temporary file is removed and the target is left as it was.
class ReplacingFile {
 public:
  // findExistingCase: a target that exists under another letter case is the
  // one replaced (a folder listing when the exact name is missing).
  explicit ReplacingFile(const std::string& target, bool findExistingCase = true);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  FileStream& Stream() { return *stream_; }
  const std::string& TempPath() const { return tempPath_; }
  // Forces, closes and renames over the target, then forces the folder;
  // raises EFileError naming the target when that fails (the target is then
  // unchanged). The old file's name is gone on return; a large one's space
  // may be given back a little later, by FinishDisposals at the latest.
  void Commit() { Commit(true); }
  // Forces the temporary file's bytes to the disk, once (Commit does when
  // nothing did before). Raises EFileError naming the target.
  void Force();
  // Commit without forcing the folder, for a caller that forces it once
  // for several files (SyncDir) before it counts on any of them.
  void CommitLeavingFolder() { Commit(false); }
  // The new file is writable whatever the old one was (the rest of its
  // permissions are kept): for a copy that takes a file's place.
  void MakeWritable() { writable_ = true; }

 private:
  void Commit(bool syncFolder);

  std::string target_;
  std::string tempPath_;
  std::unique_ptr<FileStream> stream_;
  bool committed_ = false;
  bool forced_ = false;
  bool writable_ = false;
};

// While one lives, WriteFileBytes only writes each new file and starts its
// write-back; Commit then forces them all side by side, renames each over
// its target and forces each folder once, as a package manager installs
// files. Destroyed without Commit, no target is replaced. One at a time,
// on one thread.
class CommitGroup {
 public:
  CommitGroup();
  ~CommitGroup();
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;
  // Raises EFileError naming a target that could not be replaced; the
  // targets before it are replaced, the others not.
  void Commit();
  // The group that lives now, or null.
  static CommitGroup* Current();
  void Add(std::unique_ptr<ReplacingFile> file);

 private:
  std::vector<std::unique_ptr<ReplacingFile>> files_;
  CommitGroup* outer_ = nullptr;
};

// ---- the one gate before every change of a file ----

// Called by every primitive of this layer that writes, creates, truncates,
// replaces or removes a file, before the file changes: a stream opened for
// reading and writing at its first write (open: that stream, through which
// the old bytes can be read), a created stream, a ReplacingFile (for its
// target), DeleteFile and RenameReplacing (for both names). path is the file
// as the primitive names it. A gate that raises EFileError stops the
// primitive with the file unchanged. ReplacingFile's own temporary files do
// not pass it. Calls may come from several threads. A gate may return a
// modification time (FreshModifiedTime): a stream that passed it then gives
// the file that time right after each of its writes and truncations, so
// that a file whose time is still that one was written by nobody else
// since. 0: none.
using ChangeGate = int64_t (*)(const std::string& path, const FileStream* open);
// Installs gate (null: none) and returns the one that was installed.
ChangeGate SetChangeGate(ChangeGate gate);

// The text of a write that failed: "Stream write error in file <path> - "
// and the system's reason.
std::string WriteErrorText(const std::string& path, const std::string& reason);
// The system's text for the last call of this thread that failed (errno;
// GetLastError on Windows): read it before anything else can fail.
std::string LastErrorText();

// ---- one form of a path, and names no file may have ----

// The path in the one form that names its file: absolute, with the
// platform's separator, without ".", ".." or empty parts, and every part
// that exists spelled as it is on disk (as ResolvePath finds it, letter case
// too). Parts that do not exist keep the caller's spelling.
std::string CanonicalPath(const std::string& path);
// CanonicalPath with every link followed (symbolic links, junctions), as
// far as the parts exist: the folder a write to path would land in, whatever
// name it is reached by. A link to nowhere is followed to the name it holds.
std::string FinalPath(const std::string& path);

// True when Windows reads name (one file name, not a path) as a device (CON,
// PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with or without an extension)
// or as a stream of another file (a ':' in it). Checked on every system, so
// that what one system writes another can read back.
bool IsReservedName(const std::string& name);

// ---- one changing process at a time ----

// An exclusive lock on a file that one process at a time holds (flock,
// LockFileEx). The system drops it when the process ends, however it ends.
class ProcessLock {
 public:
  ProcessLock() = default;
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // Creates the file at path if needed and takes the lock without waiting;
  // the file then holds this process's id. False when another process holds
  // it: holder is then that process's id (0 when it cannot be read). Raises
  // "Cannot create file %s" when the file cannot be made or opened.
  bool TryAcquire(const std::string& path, uint32_t& holder);
  bool Held() const { return handle_ != -1; }
  // Removes the file and gives the lock up (the file stays where another
  // process has it open). Nothing when not held.
  void Release();

 private:
  std::string path_;
  intptr_t handle_ = -1;
};

// The name of the temporary file through which process pid replaces the
// file named name (a name, not a path), as its serial-th: "." + name +
// ".pelk" + pid + "-" + serial + ".tmp", the numbers in decimal.
std::string ReplacingTempName(const std::string& name, uint32_t pid, uint32_t serial);

// What a name made by ReplacingTempName was made from.
struct ReplacingTempParts {
  std::string target;
  uint32_t pid = 0;
  uint32_t serial = 0;
};
// True when fileName is exactly a name that ReplacingTempName makes: a
// target name that is not empty, and numbers written as it writes them
// (digits only, no leading zero, a process id above 0). Anything else is
// not ours, and false.
bool ParseReplacingTempName(const std::string& fileName, ReplacingTempParts& parts);

// The temporary files this tool makes in TempDir(): stem + "-" + pid + "-"
// + serial + ".tmp", the numbers in decimal. TempFileName makes them.
std::string TempFileBaseName(const std::string& stem, uint32_t pid, uint32_t serial);
// True when fileName is exactly a name TempFileBaseName makes from one of
// the stems this tool uses ("pelkbig", "pelkplan", "pelkcopies"), with the
// numbers written as it writes them; stem and pid are then set.
bool ParseTempFileName(const std::string& fileName, std::string& stem, uint32_t& pid);

// The mark a run leaves in the shared unpack folder "~~tmp" while it uses
// it: "~pelk" + pid. ParseTempRootMark is true only for exactly such a name.
std::string TempRootMarkName(uint32_t pid);
bool ParseTempRootMark(const std::string& fileName, uint32_t& pid);
// True when fileName is an unpack folder's name under "~~tmp": a decimal
// number without a leading zero.
bool IsUnpackFolderName(const std::string& fileName);

// The space of large old files that ReplacingFile replaced may be given back
// by a thread of the program while the run goes on; this returns once all of
// it is given back and that thread has ended. The program calls it before
// it ends (it also runs at exit), so no work of the run outlives it.
void FinishDisposals();

// Tests. FileExists is true only for something that is not a folder.
bool FileExists(const std::string& path);
// FileExists(JoinPath(dir, name)) for each of names, in order. Where the
// system finds names without case by listing the folder, it is listed once
// for all of them rather than once per name missing in its own spelling.
std::vector<bool> FilesExistIn(const std::string& dir, const std::vector<std::string>& names);
bool DirExists(const std::string& path);
// FileExists or DirExists, with one look-up.
bool PathExists(const std::string& path);
// Length of a file, -1 when it cannot be examined.
int64_t FileLength(const std::string& path);

// Gives the file at path exactly these bytes (clearing its read-only mark),
// replacing it through a ReplacingFile (inside a CommitGroup: when the group
// commits). A file that holds them already is left as it is: rewriting it
// would only cost a new file and the freeing of the old one.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// True when the folder dir takes names that differ only in letter case for
// one file (always on Windows; elsewhere found by making a file of the
// tool's temporary-name pattern and looking it up in upper case). A folder
// that cannot be probed counts as not folding.
bool FoldsCase(const std::string& dir);

// True when the file at path exists and another process holds it open for
// writing with the exclusive access FileStream's kCreate and kReadWrite take.
bool FileHeldByOther(const std::string& path);

// What a file is besides its bytes and its name, as far as the tool gives
// it back: the permission bits (07777) and the owner on POSIX, the
// read-only, hidden and system attributes on Windows (the fields of the
// other system stay 0), and the modification time in nanoseconds since
// 1970-01-01 UTC.
struct FileMeta {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t attributes = 0;
  int64_t mtime = 0;
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};
// The metadata of the plain file at path (found as FileExists finds it);
// false when there is none or it cannot be examined.
bool GetFileMeta(const std::string& path, FileMeta& meta);
// Gives the plain file at path this metadata: the owner where this process
// may set it (a refusal is not a failure), then the mode or attributes, then
// the modification time. Changes only what differs. False when the file is
// missing or the system refuses anything but the owner.
bool SetFileMeta(const std::string& path, const FileMeta& meta);
// Gives the file at path the modification time ns (as FileMeta::mtime).
bool SetModifiedTime(const std::string& path, int64_t ns);

// Operations that report success; none of them raises.
bool ClearReadOnly(const std::string& path);
bool SetReadOnly(const std::string& path, bool readOnly);
bool IsReadOnly(const std::string& path);
// Copies src to dst, replacing dst. The copy is written beside dst and
// renamed into place, so dst is always either whole old or whole new. The
// copy is writable even when src or the old dst is read-only; it keeps the
// old dst's other permissions and owner. dst keeps the name given.
bool CopyFileReplacing(const std::string& src, const std::string& dst,
                       WriteWatcher* watcher = nullptr);
bool DeleteFile(const std::string& path);
// Renames, replacing an existing target.
bool RenameReplacing(const std::string& from, const std::string& to);
// Gives the plain file at from a second name, to, which must not exist: both
// then name one file, and its bytes stay while either name does. False where
// the system or the file system has no such names (Windows here, FAT) or
// refuses; the caller then copies.
bool LinkFile(const std::string& from, const std::string& to);
bool CreateDir(const std::string& path);   // false when it exists already
bool RemoveDir(const std::string& path);   // only an empty folder
// Makes the names created in a folder durable where the system needs the
// folder itself synced for that (POSIX); elsewhere nothing. Never raises.
void SyncDir(const std::string& path);

// Forces to the disk every file that this process wrote and closed without
// forcing it since the last call (a ReplacingFile's commit forces its own),
// all of them side by side, and then once each folder in which a name was
// made, renamed or removed meanwhile. A run calls it after its last change
// and before it marks itself finished; the files it never changed are not
// touched. A file gone meanwhile is skipped. Raises "Stream write error"
// when the disk refuses.
void ForceChanges();
// The per-system halves of ForceChanges: a file closed dirty, a folder whose
// names changed, and forcing a closed file by its path (false when the
// disk refuses; a file that is gone or cannot be opened is left alone).
void NoteFileChanged(const std::string& path);
void NoteFolderChanged(const std::string& folder);
bool ForceClosedFile(const std::string& path);
// A file or folder about to be forced: ForceChanges has nothing left to do
// with it, unless it is noted again.
void NoteFileForced(const std::string& path);
void NoteFolderForced(const std::string& folder);

struct DirEntry {
  std::string name;
  bool isDir = false;
};
// Every entry of a folder except "." and "..", in one order on every system:
// names compared byte by byte with ASCII letters upper-cased, ties by the
// bytes themselves. Raises EFileError when the folder cannot be listed.
std::vector<DirEntry> ListDir(const std::string& path);
// The ordering used by ListDir, exposed for tests and for callers that sort.
bool ListOrderLess(const std::string& a, const std::string& b);

// A folder for temporary files outside any game directory (TMPDIR, /tmp, or
// Windows' temp folder).
std::string TempDir();
// A fresh, unique temporary file path inside TempDir() (nothing is created).
std::string TempFileName(const std::string& stem);
// True for a file TempFileName made for this process: a scratch file that
// nothing needs after the run, so it is never forced to the disk.
bool IsScratchFile(const std::string& path);

// Text files as lines. Reading splits at CR, LF or CR LF; raises
// "Cannot open file %s". Writing ends every line with CR LF and replaces the
// file whole; raises "Cannot create file %s".
std::vector<std::string> ReadLines(const std::string& path);
void WriteLines(const std::string& path, const std::vector<std::string>& lines);

// Wildcard mask: '*' any run, '?' one character, '[set]' with ranges and a
// leading '!' or '^' for negation; ASCII letters compared without case.
bool MatchesMask(std::string_view mask, std::string_view name);

// Console. Lines go to standard output with the platform's line end, or to
// standard error once LinesToStderr(true) is set: a command whose standard
// output carries data keeps every line away from it.
void ConsoleLine(const std::string& text);
void LinesToStderr(bool on);
// A line of a command's data: standard output, with the line end that
// ConsoleLine gives, whatever LinesToStderr says.
void DataLine(const std::string& text);
// Writes bytes to standard output unchanged (no line-end translation on any
// system). Raises "Stream write error" when they cannot be written.
void WriteStdout(const void* data, size_t n);
// Hands what WriteStdout buffered to the system; raises as WriteStdout.
void FlushStdout();
void ConsoleErrorLine(const std::string& text);
bool StderrIsTerminal();
// Writes text to standard error without a line end (progress lines).
void ConsoleErrorRaw(const std::string& text);

// Progress of a long step: an archive built or unpacked, files extracted, a
// file packed. The layers below the front end only count; the front end
// installs a sink that shows the count (or none, and then a step costs a
// pointer test per call). finished is true once, when the step ends.
using ProgressSink = void (*)(const std::string& label, int64_t filesDone, int64_t filesTotal,
                              int64_t bytesDone, int64_t bytesTotal, bool finished);
void SetProgressSink(ProgressSink sink);

// One step, reported from construction to destruction; the destructor
// reports it finished, also when an exception ends the step.
class ProgressStep {
 public:
  ProgressStep(std::string label, int64_t filesTotal, int64_t bytesTotal);
  ~ProgressStep();
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;
  // Counts files and bytes done since the last call.
  void Advance(int64_t files, int64_t bytes);

 private:
  std::string label_;
  int64_t filesTotal_;
  int64_t bytesTotal_;
  int64_t filesDone_ = 0;
  int64_t bytesDone_ = 0;
};

// Sets up this process's heap for a run, first thing in main: a run fills
// tens of MB of fresh memory (a game's tables hold tens of thousands of
// entries), and where each page of it costs a fault, taking the heap in
// large pages and keeping what is freed for reuse saves most of them.
// Does nothing where the system or the allocator has no such settings.
void PrepareMemory();

// This process's id, as the system numbers processes.
uint32_t CurrentProcessId();
// False only when the system says that no process pid exists (it has
// ended, or the number can be no process's). A process that exists but may
// not be looked at is running, and so is this one.
bool ProcessIsRunning(uint32_t pid);

// What tells one file from another on the machine: where the system shows
// one file under several names (letter case, links, relative and absolute
// paths), those names have one identity.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of the file or folder at path, found as FileExists finds
// it; false when there is none or it cannot be examined.
bool GetFileIdentity(const std::string& path, FileIdentity& id);

// What shows that a file was not touched since it was looked at: its
// identity, its size and the time of its last change (ctime; ChangeTime on
// Windows), which no program can set back. Read without following a link.
struct FileStamp {
  enum class Kind { kMissing, kFile, kOther };
  Kind kind = Kind::kMissing;  // kOther: a link, reparse point, folder or device
  FileIdentity id;
  int64_t size = 0;
  int64_t changeTime = 0;  // in the system's own units
  int64_t modifiedTime = 0;  // the time of the last write, in the same units
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// A modification time, in FileStamp's units, that the system gives no file
// by itself: now, to the finest unit the system keeps, where writes get the
// time of a coarse clock tick. Never 0.
int64_t FreshModifiedTime();
// The stamp of path, found as FileExists finds it (a missing file is
// kMissing and true); false when it cannot be examined.
bool GetFileStamp(const std::string& path, FileStamp& stamp);
// Returns once a change made from now on gets a later change time than
// changeTime, so that a stamp taken at changeTime tells every later change.
void WaitPastChangeTime(int64_t changeTime);
// True when a part of path names a device (CON, NUL, COM1 ...) or an
// alternate data stream ("name:stream"), which no file of a game folder is.
bool NamesDeviceOrStream(const std::string& path);

// The user's own settings folder for pelkFS: $XDG_CONFIG_HOME/pelkFS (else
// ~/.config/pelkFS); %APPDATA%\pelkFS on Windows. "" when there is none.
std::string UserSettingsDir();
// Why UserSettingsDir gives "": the settings that name no folder.
std::string NoSettingsDirText();
// The secret of n random bytes kept in file (made, with its folder, on first
// use, readable and writable by this user only). False when it can be
// neither read nor made.
bool UserSecret(const std::string& file, size_t n, std::vector<uint8_t>& secret);
// HMAC-SHA-256 of data under key, from the system's crypto library.
bool HmacSha256(const std::vector<uint8_t>& key, const void* data, size_t n, uint8_t out[32]);

// Sets an environment variable of this process (and of the programs it
// starts), or removes it when value is null.
void SetEnvVar(const std::string& name, const char* value);

// A string value under HKEY_LOCAL_MACHINE. On Windows the registry (32-bit
// view first, then 64-bit); elsewhere the Wine prefix's system.reg.
// Returns false when the key or value is missing or is not a string.
bool ReadRegistryString(const std::string& keyPath, const std::string& valueName,
                        std::string& value);

}  // namespace platform
