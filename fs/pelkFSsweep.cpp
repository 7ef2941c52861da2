// TPFS::SweepLeftovers: a run killed while it rewrote a file leaves that
// file's temporary twin beside it, as large as an archive. The next run
// that opens the folder takes away the ones whose process has ended.
#include <algorithm>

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
