// TPFS::ApplyTasks: carrying out the plan, archive by archive, through an
// unpack folder under "~~tmp" or in place.
#include <algorithm>
#include <set>

#include "compress/pelkCompr.h"
#include "fs/pelkFSclass.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"

namespace {

// The file an entry has in an unpack folder: '/' cannot be part of a file
// name there, so the unpacker writes '!' in its place.
std::string FlatName(const std::string& name) {
  std::string flat = name;
  std::replace(flat.begin(), flat.end(), '/', '!');
  return flat;
}

std::string UnpackFolder(const std::string& id) {
  return std::string(kTempRoot) + platform::kPathSep + id;
}

}  // namespace

void RemoveUnpackFolder(const std::string& id) {
  const std::string folder = UnpackFolder(id);
  try {
    for (const auto& entry : platform::ListDir(folder)) {
      platform::DeleteFile(platform::JoinPath(folder, entry.name));
    }
  } catch (const EFileError&) {
    // Nothing to list: the folder is gone or was never made.
  }
  platform::RemoveDir(folder);
}

void TPFS::RunUnpackRoute(TpelkBIG* big, TTaskArray& tasks, const std::string& label,
                          const std::string& id) {
  const std::string u = UnpackFolder(id);
  const std::string sep(1, platform::kPathSep);
  if (!platform::CreateDir(u)) AddError(esWarning, MsgCantCreateTemp(u));
  AddError(esNote, "Unpacking " + label + " into " + u);
  big->UnpackAll(u, true);

  const std::string listPath = platform::JoinPath(u, kListFile);
  std::vector<std::string> list = platform::ReadLines(listPath);
  std::set<std::string> listed(list.begin(), list.end());
  bool listChanged = false;

  for (const TTask& task : tasks) {
    const std::string flat = FlatName(task.Name);
    const std::string inFolder = platform::JoinPath(u, flat);
    switch (task.Action) {
      case taReplace:
        if (platform::CopyFileReplacing(task.ExternalFile, inFolder)) {
          AddError(esNote, "Replacing in unpacked " + label + ": file copied " + task.ExternalFile +
                               " to " + task.Name);
          // An entry without data has no line yet; its new data must not be
          // dropped by the build.
          if (listed.insert(flat).second) {
            list.push_back(flat);
            listChanged = true;
          }
        } else {
          AddError(esWarning, "Replacing in unpacked " + label + ": can't copy " +
                                  task.ExternalFile + " to " + task.Name);
        }
        break;
      case taAdd:
        if (platform::CopyFileReplacing(task.ExternalFile, inFolder)) {
          AddError(esNote, "Adding to unpacked " + label + ": file copied " + task.ExternalFile +
                               " to " + u + sep + task.Name);
        } else {
          AddError(esWarning, "Adding to unpacked " + label + ": can't copy " + task.ExternalFile +
                                  " to " + u + sep + task.Name);
        }
        list.push_back(flat);
        listed.insert(flat);
        listChanged = true;
        break;
      case taExtract:
        if (platform::CopyFileReplacing(inFolder, task.ExternalFile)) {
          AddError(esNote, "Extracing from unpacked " + label + ": file copied " + u + sep +
                               task.Name + " to " + task.ExternalFile);
          AddError(esNote, "Trying to decomress " + task.ExternalFile);
          DecompressFile(task.ExternalFile);
        } else {
          AddError(esWarning, "Extracing from unpacked " + label + ": can't copy " + u + sep +
                                  task.Name + " to " + task.ExternalFile);
        }
        break;
      case taDelete:
        if (platform::DeleteFile(inFolder)) {
          AddError(esNote, "File " + task.Name + " deleted from unpacked " + label);
        } else {
          AddError(esWarning, "File " + task.Name + " can't be deleted from unpacked " + label);
        }
        break;
      default:
        break;
    }
  }
  if (listChanged) platform::WriteLines(listPath, list);

  AddError(esNote, "Making " + label + " from " + u + sep + "*.*");
  big->BuildFromFolder(u + sep + "*.*");
  RemoveUnpackFolder(id);
}

void TPFS::RunInPlaceRoute(TpelkBIG* big, TTaskArray& tasks, const std::string& label,
                           bool tableSide, size_t k) {
  for (const TTask& task : tasks) {
    switch (task.Action) {
      case taReplace: {
        AddError(esNote, "In-BIG Replacing of " + task.Name + " into " + label + " from " +
                             task.ExternalFile);
        const int32_t e = EntryIndexFor(big, task.Name, tableSide, k);
        if (e < 0) break;
        if (!platform::FileExists(task.ExternalFile)) {
          AddError(esWarning, "In-BIG Replacing of " + task.Name + " into " + label +
                                  ": can't read " + task.ExternalFile);
          break;
        }
        big->ReplaceEntry(e, task.ExternalFile);
        break;
      }
      case taExtract: {
        AddError(esNote, "In-BIG Exporting of " + task.Name + " from " + label + " to " +
                             task.ExternalFile);
        const int32_t e = EntryIndexFor(big, task.Name, tableSide, k);
        if (e < 0) break;
        try {
          big->ExportEntry(e, task.ExternalFile);
        } catch (const EFileError&) {
          AddError(esWarning, "In-BIG Exporting of " + task.Name + " from " + label +
                                  ": can't copy to " + task.ExternalFile);
          break;
        }
        AddError(esNote, "Trying to decomress " + task.ExternalFile);
        DecompressFile(task.ExternalFile);
        break;
      }
      default:
        break;
    }
  }
}

void TPFS::ApplyTasks() {
  Phase = kPhaseWorking;
  if (!platform::CreateDir(kTempRoot)) AddError(esWarning, MsgCantCreateTemp(kTempRoot));

  for (size_t k = 0; k < BigTasks.size(); ++k) {
    if (BigRebuild[k]) {
      if (!Bigs[k]) {
        // New files were planned into an archive that does not exist yet.
        Bigs[k] = std::make_unique<TpelkBIG>(ArchivePath(k));
        Bigs[k]->CreateNew();
      }
      RunUnpackRoute(Bigs[k].get(), BigTasks[k], TableLabel(k), std::to_string(k));
    } else if (!BigTasks[k].empty() && Bigs[k]) {
      RunInPlaceRoute(Bigs[k].get(), BigTasks[k], TableLabel(k), true, k);
    }
  }
  for (size_t m = 0; m < MountedTasks.size(); ++m) {
    TpelkBIG* big = MountedBigs[m].get();
    if (MountedRebuild[m]) {
      RunUnpackRoute(big, MountedTasks[m], big->FileName, std::to_string(m));
    } else if (!MountedTasks[m].empty()) {
      RunInPlaceRoute(big, MountedTasks[m], big->FileName, false, m);
    }
  }
  platform::RemoveDir(kTempRoot);

  Phase = kPhaseRemovingCopies;
  // Every copy LoadTasks made, in the order it made them (archive order,
  // then the mounted archives): also those of tasks that were refused
  // after their copy was made, which no list holds any more.
  for (const std::string& copy : compressionCopies_) {
    AddError(esNote, copy);
    if (!platform::DeleteFile(copy)) AddError(esNote, copy + " failed!");
  }
  compressionCopies_.clear();
}
