// The game file system: a directory with pelk.fat and its numbered archives,
// plus the archives a script mounts by path. One TPFS object per run; every
// operation reports into Errors (prefixed with the phase text) and never
// stops on a fatal entry itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "fat/pelkFATclass.h"
#include "script/PFStypes.h"

// One task list per archive.
using TBigTask = std::vector<TTaskArray>;

class TPFS {
 public:
  // Mounts dir when it holds pelk.fat; a missing table mounts nothing and
  // says nothing. A table that cannot be read gives one FATAL entry.
  // Raises EFileError when an archive file cannot be opened at all.
  explicit TPFS(const std::string& dir);
  // Releases everything (see Free).
  ~TPFS();
  TPFS(const TPFS&) = delete;
  TPFS& operator=(const TPFS&) = delete;

  void AddError(uint8_t severity, const std::string& text);
  void ClearErrors();

  // Opens or creates every archive a script names.
  void MountBigs(const TBigMountArray& mounts);
  // Sorts tasks into per-archive lists, makes compression copies and picks
  // each archive's route (rebuilt through an unpack folder, or in place).
  void LoadTasks(const TTaskArray& tasks);
  // Carries the plan out.
  void ApplyTasks();
  // Forms the table anew from the open table archives and rewrites pelk.fat.
  void FormNewFat();
  // Writes the header file of every open table archive.
  void FormNewBH();
  // Exports the stored bytes of every entry of every table archive into path.
  void ExtractAll(const std::string& path);
  // "[NN] name" for every entry of every table archive.
  std::vector<std::string> GetFileList() const;
  // Closes every archive (packing changed whole-file compressed ones again).
  // Warnings about archives that could not be packed go into Errors. Safe to
  // call more than once.
  void Free();

  // True once ApplyTasks changed an archive of the table on disk.
  bool TableArchivesChanged() const;

  std::string FsDir;
  std::unique_ptr<TpelkFAT> Fat;
  std::vector<std::unique_ptr<TpelkBIG>> Bigs;
  TBigTask BigTasks;
  std::vector<bool> BigRebuild;
  std::vector<std::unique_ptr<TpelkBIG>> MountedBigs;
  TBigTask MountedTasks;
  std::vector<bool> MountedRebuild;
  std::string Phase;
  TErrorArray Errors;
  bool Mounted = false;

 private:
  // Table archives that Open refused, or whose table name is not a plain
  // file name: left alone for the whole run.
  std::vector<bool> rejected_;
  std::vector<bool> unsafeName_;
  // The entries the loaded table had, kept for refused archives.
  TFatEntryAr loadedEntries_;
  // Compression copies made by LoadTasks, removed at the end of ApplyTasks.
  std::vector<std::string> compressionCopies_;

  std::string ArchivePath(size_t k) const;
  std::string TableLabel(size_t k) const;
  int32_t FindTableEntry(size_t archive, const std::string& name) const;
  void PlanTableTask(const TTask& task, int32_t& fillArchive, int32_t& fillCounter);
  void PlanMountedTask(const TTask& task);
  void MakeCompressionCopies(TBigTask& lists);
  bool NeedsRebuild(TpelkBIG* big, const TTaskArray& tasks, bool tableSide, size_t k) const;
  void RunUnpackRoute(TpelkBIG* big, TTaskArray& tasks, const std::string& label,
                      const std::string& id);
  void RunInPlaceRoute(TpelkBIG* big, TTaskArray& tasks, const std::string& label,
                       bool tableSide, size_t k);
  int32_t EntryIndexFor(TpelkBIG* big, const std::string& name, bool tableSide, size_t k) const;
};

// Deletes the files of the folder "~~tmp" + separator + id, then the folder.
void RemoveUnpackFolder(const std::string& id);
