// TPFS::SweepLeftovers: a run killed while it rewrote a file leaves that
// file's temporary twin beside it, as large as an archive. The next run
// that opens the folder takes away the ones whose process has ended. The
// same holds for what a killed run leaves elsewhere: its files in the
// temporary folder, the compression copies its ledger there names, and
// the unpack folder "~~tmp" in the working folder.
#include <algorithm>
#include <atomic>

#include "fs/pelkFSclass.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"

void TPFS::SweepLeftovers(const std::string& dir, const std::vector<uint32_t>* only) {
  const std::string folder = dir.empty() ? "." : dir;
  platform::FileIdentity id;
  if (!platform::GetFileIdentity(folder, id)) return;
  if (std::find(sweptFolders_.begin(), sweptFolders_.end(), id) != sweptFolders_.end()) return;
  sweptFolders_.push_back(id);
  std::vector<platform::DirEntry> entries;
  try {
    entries = platform::ListDir(folder);
  } catch (const EFileError&) {
    return;
  }
  // Only this folder: its sub-folders hold what other commands keep, such
  // as the records that only undoing or forgetting a run may remove.
  for (const platform::DirEntry& entry : entries) {
    platform::ReplacingTempParts parts;
    if (entry.isDir || !platform::ParseReplacingTempName(entry.name, parts)) continue;
    if (platform::ProcessIsRunning(parts.pid)) continue;
    if (only && std::find(only->begin(), only->end(), parts.pid) == only->end()) continue;
    const std::string path = platform::JoinPath(dir, entry.name);
    if (PlanOnly) {
      AddError(esWarning, MsgLeftoverFound(path, parts.pid));
    } else if (platform::DeleteFile(path)) {
      AddError(esNote, MsgRemovingLeftover(path, parts.pid));
    } else {
      AddError(esWarning, MsgCantRemoveLeftover(path, parts.pid));
    }
  }
}

namespace {

// Sweeps that look at folders every run shares are made once per process,
// by whichever object comes first (two may be made side by side).
std::atomic<bool> gTempDirSwept{false};
std::atomic<bool> gTempRootSwept{false};

// Opens a ledger line that notes a copy's stamp; no path begins so.
constexpr const char* kStampMark = "*stamp ";

// True when path is what a compression copy is called: a source's path
// followed by "~" or by "~" and a number.
bool IsCopyName(const std::string& path) {
  const size_t tilde = path.rfind('~');
  if (tilde == std::string::npos || tilde == 0) return false;
  for (size_t i = tilde + 1; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
  }
  return platform::BaseName(path).size() > path.size() - tilde;
}

}  // namespace

void TPFS::SweepTempDir() {
  if (gTempDirSwept.exchange(true)) return;
  const std::string dir = platform::TempDir();
  std::vector<platform::DirEntry> entries;
  try {
    entries = platform::ListDir(dir);
  } catch (const EFileError&) {
    return;
  }
  struct Left {
    std::string path;
    std::string stem;
    uint32_t pid;
  };
  std::vector<Left> left;
  // Copies a running process's ledger names are its own, whatever an ended
  // one's ledger says about the same path.
  std::vector<std::string> inUse;
  for (const platform::DirEntry& entry : entries) {
    std::string stem;
    uint32_t pid = 0;
    if (entry.isDir || !platform::ParseTempFileName(entry.name, stem, pid)) continue;
    const std::string path = platform::JoinPath(dir, entry.name);
    if (!platform::ProcessIsRunning(pid)) {
      left.push_back({path, stem, pid});
    } else if (stem == kCopyLedgerStem) {
      try {
        for (const std::string& copy : platform::ReadLines(path)) inUse.push_back(copy);
      } catch (const EFileError&) {
        // Gone meanwhile: that run has ended its work with copies.
      }
    }
  }
  auto remove = [&](const std::string& path, uint32_t pid) {
    if (platform::DeleteFile(path)) {
      AddError(esNote, MsgRemovingLeftover(path, pid));
    } else if (platform::PathExists(path)) {
      AddError(esWarning, MsgCantRemoveLeftover(path, pid));
    }
  };
  for (const Left& l : left) {
    if (l.stem == kCopyLedgerStem) {
      // The copies lie beside the user's files: a plan does not touch them.
      if (PlanOnly) continue;
      std::vector<std::string> lines;
      try {
        lines = platform::ReadLines(l.path);
      } catch (const EFileError&) {
        continue;
      }
      SweepCopies(lines, inUse, l.pid);
    }
    remove(l.path, l.pid);
  }
}

void TPFS::SweepCopies(const std::vector<std::string>& ledger,
                       const std::vector<std::string>& inUse, uint32_t pid) {
  // The ledger names each copy before it is made, and then notes what the
  // copy is once made and once filled. A file under a copy's name is the
  // run's own only while it is still one of those: a user's file that has
  // taken the name since, or one the run was killed while filling, is left.
  std::vector<std::string> copies;
  std::vector<std::pair<std::string, platform::FileStamp>> made;
  for (const std::string& line : ledger) {
    std::string path;
    platform::FileStamp stamp;
    if (ParseCopyStampLine(line, path, stamp)) {
      made.emplace_back(path, stamp);
    } else if (std::find(copies.begin(), copies.end(), line) == copies.end()) {
      copies.push_back(line);
    }
  }
  std::vector<std::string> folders;
  for (const std::string& copy : copies) {
    if (!IsCopyName(copy)) continue;
    if (std::find(inUse.begin(), inUse.end(), copy) != inUse.end()) continue;
    const std::string folder = platform::DirName(copy);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
    platform::FileStamp now;
    if (!platform::GetFileStamp(copy, now) || now.kind == platform::FileStamp::Kind::kMissing)
      continue;
    const bool ours = now.kind == platform::FileStamp::Kind::kFile &&
                      std::any_of(made.begin(), made.end(), [&](const auto& m) {
                        return m.first == copy && m.second.id == now.id &&
                               m.second.size == now.size && m.second.changeTime == now.changeTime;
                      });
    if (!ours) {
      AddError(esNote, MsgNotLeftoverLeftAlone(copy, pid, false));
    } else if (platform::DeleteFile(copy)) {
      AddError(esNote, MsgRemovingLeftover(copy, pid));
    } else if (platform::PathExists(copy)) {
      AddError(esWarning, MsgCantRemoveLeftover(copy, pid));
    }
  }
  // A copy of a source that was packed already is written beside its name
  // and renamed into place: a run killed meanwhile leaves that twin, which
  // carries the run's process id in its name.
  for (const std::string& folder : folders) {
    std::vector<platform::DirEntry> entries;
    try {
      entries = platform::ListDir(folder);
    } catch (const EFileError&) {
      continue;
    }
    for (const platform::DirEntry& entry : entries) {
      platform::ReplacingTempParts parts;
      if (entry.isDir || !platform::ParseReplacingTempName(entry.name, parts) ||
          parts.pid != pid)
        continue;
      const std::string twin = platform::JoinPath(folder, entry.name);
      const std::string copy = platform::JoinPath(folder, parts.target);
      if (std::find(copies.begin(), copies.end(), copy) == copies.end()) continue;
      if (platform::DeleteFile(twin)) {
        AddError(esNote, MsgRemovingLeftover(twin, pid));
      } else {
        AddError(esWarning, MsgCantRemoveLeftover(twin, pid));
      }
    }
  }
}

std::string CopyStampLine(const std::string& path, const platform::FileStamp& stamp) {
  return std::string(kStampMark) + std::to_string(stamp.id.volume) + " " +
         std::to_string(stamp.id.index) + " " + std::to_string(stamp.size) + " " +
         std::to_string(stamp.changeTime) + " " + path;
}

bool ParseCopyStampLine(const std::string& line, std::string& path, platform::FileStamp& stamp) {
  const std::string mark = kStampMark;
  if (line.compare(0, mark.size(), mark) != 0) return false;
  size_t at = mark.size();
  int64_t numbers[4] = {0, 0, 0, 0};
  for (int64_t& n : numbers) {
    const size_t blank = line.find(' ', at);
    if (blank == std::string::npos || blank == at) return false;
    bool negative = line[at] == '-';
    uint64_t v = 0;
    for (size_t i = at + (negative ? 1 : 0); i < blank; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
      v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    n = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    at = blank + 1;
  }
  if (at >= line.size()) return false;
  path = line.substr(at);
  stamp = platform::FileStamp{};
  stamp.kind = platform::FileStamp::Kind::kFile;
  stamp.id.volume = static_cast<uint64_t>(numbers[0]);
  stamp.id.index = static_cast<uint64_t>(numbers[1]);
  stamp.size = numbers[2];
  stamp.changeTime = numbers[3];
  return true;
}

void TPFS::SweepTempRoot() {
  if (PlanOnly || gTempRootSwept.exchange(true)) return;
  if (!platform::DirExists(kTempRoot)) return;
  std::vector<platform::DirEntry> entries;
  try {
    entries = platform::ListDir(kTempRoot);
  } catch (const EFileError&) {
    return;
  }
  // Only a folder that holds nothing but marks of ended runs and unpack
  // folders is looked at; one without a mark is left, and a run then says
  // it cannot create it. An unpack folder is taken away only when an ended
  // run's mark notes it as that run made it (still empty, never touched
  // since); any other is someone else's and is left, with a note.
  struct Mark {
    std::string path;
    uint32_t pid;
  };
  std::vector<Mark> marks;
  std::vector<std::string> folders;
  for (const platform::DirEntry& entry : entries) {
    uint32_t pid = 0;
    if (!entry.isDir && platform::ParseTempRootMark(entry.name, pid)) {
      if (platform::ProcessIsRunning(pid)) return;
      marks.push_back({platform::JoinPath(kTempRoot, entry.name), pid});
    } else if (entry.isDir && platform::IsUnpackFolderName(entry.name)) {
      folders.push_back(entry.name);
    } else {
      return;
    }
  }
  if (marks.empty()) return;
  struct Made {
    std::string name;
    platform::FileStamp stamp;
    uint32_t pid;
  };
  std::vector<Made> made;
  for (const Mark& mark : marks) {
    std::vector<std::string> lines;
    try {
      lines = platform::ReadLines(mark.path);
    } catch (const EFileError&) {
      continue;
    }
    for (const std::string& line : lines) {
      Made m{{}, {}, mark.pid};
      if (ParseCopyStampLine(line, m.name, m.stamp)) made.push_back(std::move(m));
    }
  }
  bool left = false;
  for (const std::string& name : folders) {
    const std::string path = platform::JoinPath(kTempRoot, name);
    platform::FileStamp now;
    const bool stamped = platform::GetFileStamp(path, now);
    // A name made again (a table archive's folder, then a mounted one's)
    // is the last one noted.
    const auto it =
        std::find_if(made.rbegin(), made.rend(), [&](const Made& m) { return m.name == name; });
    if (it != made.rend() && stamped && it->stamp.id == now.id && it->stamp.size == now.size &&
        it->stamp.changeTime == now.changeTime && platform::RemoveDir(path))
      continue;
    left = true;
    AddError(esNote,
             MsgNotLeftoverLeftAlone(path, it != made.rend() ? it->pid : marks.front().pid, true));
  }
  for (const Mark& mark : marks) platform::DeleteFile(mark.path);
  // What is left keeps the folder; the notes above have said so.
  if (left) return;
  if (platform::RemoveDir(kTempRoot)) {
    AddError(esNote, MsgRemovingLeftoverFolder(kTempRoot, marks.front().pid));
  } else {
    AddError(esWarning, MsgCantRemoveLeftoverFolder(kTempRoot, marks.front().pid));
  }
}
