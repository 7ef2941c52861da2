#include "app/pelkUndoCmds.h"

#include <unordered_map>

#include "app/pelkLog.h"
#include "platform/platform.h"
#include "script/PFSscnparser.h"
#include "undo/pelkUndo_format.h"

namespace {

// A run number as typed: digits only, at most nine, above 0; 0 for none
// given, -1 for anything else (an empty text too).
int32_t RunNumber(const std::optional<std::string>& typed) {
  if (!typed) return 0;
  const std::string& text = *typed;
  if (text.empty() || text.size() > 9) return -1;
  int32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n == 0 ? -1 : n;
}

void Report(uint8_t severity, const std::string& text) { LogError(TError{severity, text}); }

// The process that run number's record names; 0 when it cannot be read.
uint32_t RecordedProcess(const std::string& home, int32_t number) {
  std::string text, why;
  undo::detail::Run run;
  if (!undo::detail::ReadText(platform::JoinPath(undo::detail::RunFolder(home, number), "run"),
                              text) ||
      !undo::detail::ParseRun(text, run, why))
    return 0;
  return run.pid;
}

bool CheckDir(const std::string& dir) {
  if (platform::DirExists(dir)) return true;
  LogLine("Can't find " + dir);
  return false;
}

// What a record keeps of an archive that tasks change: for an archive laid
// out anew every old byte that is not an entry it keeps (header, directory,
// pads, what the tasks take away); for one edited in place the bytes the
// tasks overwrite; the whole file when it is small or stored compressed. A
// missing archive is created: nothing to keep.
int64_t ArchiveRecordBytes(const TpelkBIG* big, bool rebuild, const TTaskArray& tasks) {
  constexpr int64_t kWholeLimit = 1 << 20;
  if (big == nullptr || tasks.empty()) return 0;
  const int64_t length = platform::FileLength(big->FileName);
  if (length <= 0) return 0;
  if (big->WasCompressed || length <= kWholeLimit) return length;
  std::unordered_map<std::string, int64_t> sizes;
  for (const TBigEntry& e : big->Entries) sizes.emplace(e.Name, e.Offset != 0 ? e.Size : 0);
  int64_t taken = 0;
  bool grows = false;
  for (const TTask& t : tasks) {
    if (t.Action == taExtract) continue;
    const auto it = sizes.find(t.Name);
    if (it == sizes.end()) {
      grows = true;
      continue;
    }
    taken += it->second;
    if (platform::FileLength(t.ExternalFile) != it->second) grows = true;
    sizes.erase(it);
  }
  if (rebuild) {
    int64_t kept = 0;
    for (const auto& [name, size] : sizes) kept += size;
    return std::max<int64_t>(length - kept, 0);
  }
  return taken + (grows ? big->HeaderSize : 16);
}

// The table and header files of dir, kept whole.
int64_t TableRecordBytes(const std::string& dir) {
  int64_t bytes = std::max<int64_t>(platform::FileLength(platform::JoinPath(dir, "pelk.fat")), 0);
  for (const auto& e : platform::ListDir(dir)) {
    const std::string& n = e.name;
    if (!e.isDir && n.size() > 3 &&
        (n.compare(n.size() - 3, 3, ".bh") == 0 || n.compare(n.size() - 3, 3, ".BH") == 0))
      bytes += std::max<int64_t>(platform::FileLength(platform::JoinPath(dir, n)), 0);
  }
  return bytes;
}

}  // namespace

std::string PlanRecordLine(const TPFS& fs, const std::map<std::string, std::string>& copies,
                           const std::string& fixDir) {
  // Each step's description and state files take a few hundred bytes.
  constexpr int64_t kPerFile = 400;
  int64_t bytes = 0;
  int64_t files = 0;
  auto add = [&](int64_t b) {
    bytes += b;
    files += 1;
  };
  for (size_t k = 0; k < fs.BigTasks.size(); ++k) {
    if (fs.BigTasks[k].empty()) continue;
    add(ArchiveRecordBytes(fs.Bigs[k].get(), fs.BigRebuild[k], fs.BigTasks[k]));
  }
  for (size_t m = 0; m < fs.MountedTasks.size(); ++m) {
    if (fs.MountedTasks[m].empty()) continue;
    add(ArchiveRecordBytes(fs.MountedBigs[m].get(), fs.MountedRebuild[m], fs.MountedTasks[m]));
  }
  if (fs.Mounted) add(TableRecordBytes(fs.FsDir));
  if (!fixDir.empty()) add(TableRecordBytes(fixDir));
  for (const auto& [dest, source] : copies) add(std::max<int64_t>(platform::FileLength(dest), 0));
  if (files > 0) bytes += kPerFile * (files + 1);
  return std::string(undo::kPlanRecordText) + std::to_string(bytes) + " bytes";
}

bool StripNoUndo(std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--no-undo") return false;
  args.erase(args.begin() + 1);
  return true;
}

namespace {

constexpr const char* kLockFile = "lock";

}  // namespace

HomeLock::HomeLock(const std::string& home) {
  const std::string folder = platform::JoinPath(platform::CanonicalPath(home), undo::kUndoFolder);
  const bool made = platform::CreateDir(folder);
  if (!made && !platform::DirExists(folder)) return;
  uint32_t holder = 0;
  bool taken = false;
  try {
    taken = lock_.TryAcquire(platform::JoinPath(folder, kLockFile), holder);
  } catch (const EFileError&) {
    if (made) platform::RemoveDir(folder);
    return;
  }
  if (!taken) {
    if (made) platform::RemoveDir(folder);
    LogError(TError{esFatal, MsgAnotherRun(holder, home)});
    throw EFatalStop();
  }
  folder_ = folder;
}

HomeLock::~HomeLock() {
  if (folder_.empty()) return;
  lock_.Release();
  // Only an empty folder goes: a run that recorded nothing leaves none.
  platform::RemoveDir(folder_);
}

UndoScope::UndoScope(bool off, const std::string& home, const std::string& command,
                     const std::vector<std::string>& named)
    : home_(home) {
  lock_ = std::make_unique<HomeLock>(home);
  if (off) return;
  // The folder as the run finds it, so that every spelling of it gives one
  // record that "-undo" accepts.
  const std::string found = platform::CanonicalPath(home);
  recorder_ = std::make_unique<undo::Recorder>(found, command, named);
  gate_ = std::make_unique<undo::WriteGate>(*recorder_, found, named);
}

int32_t UndoScope::RunNumber() const { return recorder_ ? recorder_->Number() : 0; }

void UndoScope::Finish() {
  gate_.reset();
  if (recorder_) recorder_->Finish();
  recorder_.reset();
  lock_.reset();
}

int UndoScope::TakeBack() {
  const int32_t number = RunNumber();
  gate_.reset();
  if (recorder_) recorder_->Finish();
  recorder_.reset();
  // Still under the lock: no other run comes between.
  const int code = number > 0 ? undo::UndoRuns(home_, number, Report) : -1;
  lock_.reset();
  return code;
}

UndoScope ScriptUndoScope(bool off, const std::string& scriptFile) {
  const scnparser look = scnparser::NamesOnly(scriptFile);
  std::string home = !look.FsDir.empty() ? look.FsDir : look.FixDir;
  if (home.empty() || !platform::DirExists(home)) home = std::string(".");
  std::vector<std::string> named;
  for (const auto& m : look.Mounts) named.push_back(m.FileName);
  for (const auto& [dest, source] : look.PlannedCopies) named.push_back(dest);
  // Files extracted into the game folder may overwrite what the record
  // keeps; they are recorded like the rest.
  // Their folders are looked up once each: a script may extract thousands.
  const std::string found = platform::CanonicalPath(home);
  std::map<std::string, bool> inHome;
  for (const std::string& dest : look.Extracts) {
    const std::string dir = platform::DirName(dest);
    const auto [it, added] = inHome.try_emplace(dir, false);
    if (added) {
      const std::string folder = platform::CanonicalPath(dir.empty() ? std::string(".") : dir);
      it->second = folder == found || (folder.size() > found.size() &&
                                       folder.compare(0, found.size(), found) == 0 &&
                                       folder[found.size()] == platform::kPathSep);
    }
    if (it->second) named.push_back(dest);
  }
  return UndoScope(off, home, scriptFile, named);
}

int RunHistory(const std::string& given, nlohmann::ordered_json* facts) {
  // The folder as a run finds it: any spelling that names it for a run
  // names its records here.
  const std::string dir = platform::ResolvePath(given);
  if (!CheckDir(dir)) return 1;
  const std::vector<undo::RunSummary> runs = undo::ListRuns(dir);
  int64_t total = 0;
  for (const undo::RunSummary& r : runs) total += r.bytes;
  if (facts) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const undo::RunSummary& r : runs) {
      list.push_back({{"number", r.number},
                      {"date", r.date},
                      {"command", r.command},
                      {"files", r.files},
                      {"bytes", r.bytes},
                      {"unfinished", !r.finished},
                      {"damaged", !r.readable},
                      {"not_made_here", r.foreign}});
    }
    (*facts)["directory"] = dir;
    (*facts)["runs"] = std::move(list);
    (*facts)["total_bytes"] = total;
  }
  if (runs.empty()) {
    Report(0, undo::MsgNoRecords(dir));
    return 0;
  }
  if (facts) return 0;
  for (const undo::RunSummary& r : runs) {
    std::string line = std::to_string(r.number) + "   " + r.date + "   " + r.command + "   " +
                       std::to_string(r.files) + " files   " + std::to_string(r.bytes) + " bytes";
    if (r.foreign) {
      // Nothing of a record sealed with another key can be trusted, not
      // even whether it was finished.
      line += std::string("   ") + undo::kHistoryNotMadeHere;
    } else {
      if (!r.readable) line += std::string("   ") + undo::kHistoryDamaged;
      if (!r.finished) line += std::string("   ") + undo::kHistoryUnfinished;
    }
    platform::DataLine(line);
  }
  platform::DataLine("Records: " + std::to_string(runs.size()) + " runs, " + std::to_string(total) +
                     " bytes");
  return 0;
}

// A run number that names no record is refused, also where there are no
// records at all.
bool NoSuchRun(const std::string& dir, int32_t n, const std::string& phase) {
  if (n == 0 || !undo::detail::RunNumbers(dir).empty() || undo::UndoBeingFinished(dir, n))
    return false;
  Report(1, phase + std::to_string(n) + ": " + undo::MsgNoSuchRun(n));
  return true;
}

int RunUndo(const std::string& given, const std::optional<std::string>& number) {
  // The folder as a run finds it: any spelling that names it for a run
  // names its records here.
  const std::string dir = platform::ResolvePath(given);
  if (!CheckDir(dir)) return 1;
  const int32_t n = RunNumber(number);
  if (n < 0) {
    Report(1, undo::kPhaseUndoing + *number + ": " + undo::MsgNotRunNumber(*number));
    return 1;
  }
  // The processes whose work this undo finishes: each run it undoes (its
  // record names it) and the run or undo that was killed while it held the
  // home's lock (the lock file still names it; taking the lock renames it).
  const std::string records =
      platform::JoinPath(platform::CanonicalPath(dir), undo::kUndoFolder);
  uint32_t killed = 0;
  try {
    const auto lines = platform::ReadLines(platform::JoinPath(records, kLockFile));
    if (!lines.empty() && !lines[0].empty() && lines[0].size() < 11 &&
        lines[0].find_first_not_of("0123456789") == std::string::npos)
      killed = static_cast<uint32_t>(std::stoull(lines[0]));
  } catch (const EFileError&) {
    // No lock file: no process was killed holding it.
  }
  std::map<int32_t, uint32_t> runs;
  for (const undo::RunSummary& s : undo::ListRuns(dir)) {
    runs[s.number] = RecordedProcess(dir, s.number);
  }
  // No record left at all is what an undo stopped at its very end leaves
  // (every record gone, maybe not yet its folder or its log): an undo of
  // any number finds nothing to do, as one without a number does, so that
  // running the stopped undo again finishes it.
  const HomeLock lock(dir);
  const int code = undo::UndoRuns(dir, undo::detail::RunNumbers(dir).empty() ? 0 : n, Report);
  if (code == 0) {
    // They may have been killed while they rewrote a file: their twins go
    // now, not at the next run, and so do the scratch files of every ended
    // run, as any command's start takes them.
    for (const undo::RunSummary& s : undo::ListRuns(dir)) runs.erase(s.number);
    std::vector<uint32_t> pids;
    if (killed != 0) pids.push_back(killed);
    for (const auto& [undone, pid] : runs) {
      if (pid != 0) pids.push_back(pid);
    }
    TPFS sweep("");
    sweep.SweepFolder(dir, pids);
    for (const TError& e : sweep.Errors) LogError(e);
  }
  return code;
}

int RunForget(const std::string& given, const std::optional<std::string>& number) {
  // The folder as a run finds it: any spelling that names it for a run
  // names its records here.
  const std::string dir = platform::ResolvePath(given);
  if (!CheckDir(dir)) return 1;
  const int32_t n = RunNumber(number);
  if (n < 0) {
    Report(1, undo::kPhaseForgetting + *number + ": " + undo::MsgNotRunNumber(*number));
    return 1;
  }
  const HomeLock lock(dir);
  if (NoSuchRun(dir, n, undo::kPhaseForgetting)) return 1;
  return undo::ForgetRuns(dir, n, Report);
}
