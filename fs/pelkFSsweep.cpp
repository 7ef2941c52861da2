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

void TPFS::SweepLeftovers(const std::string& dir) {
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
      std::vector<std::string> copies;
      try {
        copies = platform::ReadLines(l.path);
      } catch (const EFileError&) {
        continue;
      }
      for (const std::string& copy : copies) {
        if (!IsCopyName(copy) || !platform::FileExists(copy)) continue;
        if (std::find(inUse.begin(), inUse.end(), copy) != inUse.end()) continue;
        remove(copy, l.pid);
      }
    }
    remove(l.path, l.pid);
  }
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
  // folders is ours to take away; one without a mark is left, and a run
  // then says it cannot create it.
  std::vector<std::string> marks, folders;
  uint32_t first = 0;
  for (const platform::DirEntry& entry : entries) {
    uint32_t pid = 0;
    if (!entry.isDir && platform::ParseTempRootMark(entry.name, pid)) {
      if (platform::ProcessIsRunning(pid)) return;
      if (first == 0) first = pid;
      marks.push_back(platform::JoinPath(kTempRoot, entry.name));
    } else if (entry.isDir && platform::IsUnpackFolderName(entry.name)) {
      folders.push_back(entry.name);
    } else {
      return;
    }
  }
  if (marks.empty()) return;
  for (const std::string& id : folders) RemoveUnpackFolder(id);
  for (const std::string& mark : marks) platform::DeleteFile(mark);
  if (platform::RemoveDir(kTempRoot)) {
    AddError(esNote, MsgRemovingLeftoverFolder(kTempRoot, first));
  } else {
    AddError(esWarning, MsgCantRemoveLeftoverFolder(kTempRoot, first));
  }
}
