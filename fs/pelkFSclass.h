// The game file system: a directory with pelk.fat and its numbered archives,
// plus the archives a script mounts by path. One TPFS object per run; every
// operation reports into Errors (prefixed with the phase text) and never
// stops on a fatal entry itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "fat/pelkFATclass.h"
#include "fs/pelkFSahead.h"
#include "platform/platform.h"
#include "script/PFStypes.h"

// One task list per archive.
using TBigTask = std::vector<TTaskArray>;

class TPFS {
 public:
  // Mounts dir when it holds pelk.fat; a missing table mounts nothing and
  // says nothing. A table that cannot be read gives one FATAL entry.
  // Raises EFileError when an archive file cannot be opened at all.
  // planOnly: nothing on disk is changed by this object, ever: archives are
  // opened for reading only, "createbig" archives are planned as empty ones
  // and not made, compression copies are made outside the game directory
  // and removed by LoadTasks, and ApplyTasks, FormNewFat and FormNewBH do
  // nothing.
  // readTableAhead: for a run that will form the table; each archive's
  // entries are read on a thread of their own from its opening on (see
  // ReadTableAhead).
  explicit TPFS(const std::string& dir, bool planOnly = false, bool readTableAhead = false);
  // Releases everything (see Free).
  ~TPFS();
  TPFS(const TPFS&) = delete;
  TPFS& operator=(const TPFS&) = delete;

  void AddError(uint8_t severity, const std::string& text);
  void ClearErrors();

  // Removes what the processes pids left in dir (their temporary twins),
  // once they no longer run, as a run that mounts dir does, with the same
  // notes: for a command that finished their work without mounting dir.
  void SweepFolder(const std::string& dir, const std::vector<uint32_t>& pids) {
    SweepLeftovers(dir, &pids);
  }

  // Opens or creates every archive a script names.
  void MountBigs(const TBigMountArray& mounts);
  // Sorts tasks into per-archive lists, makes compression copies and picks
  // each archive's route (rebuilt through an unpack folder, or in place).
  void LoadTasks(const TTaskArray& tasks);
  // Carries the plan out.
  void ApplyTasks();
  // Starts reading the open table archives' entries that are not read yet
  // on a thread of its own, for FormNewFat, while the run goes on. For a run
  // that will form the table; the result is the same without it. Does
  // nothing in a plan.
  void ReadTableAhead();
  // Forms the table anew from the open table archives and rewrites pelk.fat.
  void FormNewFat();
  // Writes the header file of every open table archive.
  void FormNewBH();
  // Exports the stored bytes of every entry of every table archive into path.
  // Returns how many entries it left out with a WARNING.
  int32_t ExtractAll(const std::string& path);
  // True when path names one of the mounted directory's own files: the
  // table, an archive or header file of the table (also one that does not
  // exist yet), or anything in the record folder. Spellings, links and
  // letter case that reach one of them count as it.
  bool IsGameFile(const std::string& path) const;
  // "[NN] name" for every entry of every table archive.
  std::vector<std::string> GetFileList() const;
  // Closes every archive (packing changed whole-file compressed ones again).
  // Warnings about archives that could not be packed go into Errors. Safe to
  // call more than once.
  void Free();

  // True once ApplyTasks changed an archive of the table on disk.
  bool TableArchivesChanged() const;
  // True when table archive k exists but could not be read (left alone).
  bool ArchiveRefused(size_t k) const { return k < rejected_.size() && rejected_[k]; }

  // Compares the mounted directory with what FormNewFat and FormNewBH would
  // write, reading only directories and the first bytes of entries: one
  // WARNING per missing or damaged archive, differing table entry and
  // differing header file, then a NOTE with the counts. Returns the number
  // of faults found (a missing table counts as one).
  int32_t CheckFs();
  // The counts of the last CheckFs, as its closing NOTE gives them.
  struct TCheckCounts {
    long Entries = 0;
    long Archives = 0;
    long Missing = 0;
    long Damaged = 0;
    long EntriesDiffer = 0;
    long HeadersDiffer = 0;
  };
  TCheckCounts CheckCounts;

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
  bool PlanOnly = false;
  // Files a plan treats as present although they are not there yet (the
  // destinations of a script's "-cp" lines): path -> the file on disk that
  // stands for it. Consulted for mounts, sizes and compression copies.
  std::map<std::string, std::string> PlannedCopies;
  // The Line of every task ApplyTasks carried out, in the order it did so;
  // a replacement, addition or deletion counts once its archive is written.
  std::vector<int32_t> DoneTasks;

 private:
  // Every message added while one lives is about that task (TError::Task).
  class AboutTask {
   public:
    AboutTask(TPFS& fs, const TTask& task) : fs_(fs), saved_(fs.task_) { fs.task_ = task.Line; }
    ~AboutTask() { fs_.task_ = saved_; }
    AboutTask(const AboutTask&) = delete;
    AboutTask& operator=(const AboutTask&) = delete;

   private:
    TPFS& fs_;
    int32_t saved_;
  };
  int32_t task_ = -1;

  // Table archives left alone for the whole run: those that Open refused
  // (rejected_, their table entries are kept), and those never opened
  // (skipped_, their entries are left out): a table name that is not a
  // plain file name, or one that leads to a file open under an earlier
  // name.
  std::vector<bool> rejected_;
  std::vector<bool> skipped_;
  // Mounted archives left alone: their file is open under an earlier name.
  std::vector<bool> mountedSkipped_;
  // Every archive file opened or made so far, and the name it has in
  // messages, so that a second name for one of them is found however it is
  // spelled.
  struct OpenedFile {
    platform::FileIdentity id;
    std::string name;
    std::string file;  // where it lies, in full
  };
  std::vector<OpenedFile> openedFiles_;
  // Folders already cleared of the temporary files of stopped runs.
  std::vector<platform::FileIdentity> sweptFolders_;
  // The entries the loaded table had: all of them for a check or a plan,
  // else those of refused archives.
  TFatEntryAr loadedEntries_;
  // Compression copies made by LoadTasks, removed at the end of ApplyTasks.
  std::vector<std::string> compressionCopies_;
  // The ledger that names them, one line each, written before each copy is
  // made: a run killed meanwhile leaves copies that the next run finds.
  std::string copyLedger_;
  std::unique_ptr<platform::FileStream> copyLedgerStream_;
  // Notes path in the ledger (made on first use). Raises EFileError.
  void LedgerCopy(const std::string& path);
  // Notes in the ledger what the copy at path is now (its identity, size
  // and change time), once made and again once filled: a later run removes
  // a copy that a killed run left only while it is still exactly that file.
  void LedgerStamp(const std::string& path);
  // Deletes the copies that are left (without a word) and the ledger.
  void RemoveCompressionCopies();
  // planOnly: each compression copy -> the task's own source file.
  std::map<std::string, std::string> plannedSources_;
  // The folder the caller gave, mounted or not (for the check's messages).
  std::string givenDir_;
  // Table entries read while the run goes on (see ReadTableAhead).
  TableReadAhead ahead_;

  // The file on disk that holds path's bytes for planning.
  std::string StandIn(const std::string& path) const;
  // Fills Fat anew from the open table archives (FormNewFat without saving).
  void FillFat();
  void CheckArchiveLayout(const TpelkBIG& big, int32_t& damaged);

  // True, with a warning, when the file at path is open under an earlier
  // name already; otherwise it is noted as open under name from now on.
  bool OpenUnderEarlierName(const std::string& path, const std::string& name);
  // Removes the temporary files that runs which no longer run left in dir
  // (not below it), each with a note; a plan only warns about them. Each
  // folder once per object; one that cannot be listed is passed over.
  // only: the processes whose files are taken (null: every one).
  void SweepLeftovers(const std::string& dir, const std::vector<uint32_t>* only = nullptr);
  // Removes what runs that no longer run left in TempDir() (files of the
  // tool's own name patterns) and the compression copies their ledgers
  // there name, each with a note; once per process. A plan leaves the
  // copies beside the user's files alone.
  void SweepTempDir();
  // The part of SweepTempDir for the copies one ended run's ledger names.
  void SweepCopies(const std::vector<std::string>& ledger, const std::vector<std::string>& inUse,
                   uint32_t pid);
  // Removes a "~~tmp" in the working folder that only runs which no longer
  // run marked, with a note; says nothing about any other.
  void SweepTempRoot();

  std::string ArchivePath(size_t k) const;
  std::string TableLabel(size_t k) const;
  std::string HeaderPath(size_t k) const;
  int32_t FindTableEntry(size_t archive, const std::string& name) const;
  // The same, with the table index that name's hash has (IndexOf) at hand.
  int32_t FindTableEntry(size_t archive, const std::string& name, int32_t tableIndex) const;
  void PlanTableTask(const TTask& task, int32_t& fillArchive, int32_t& fillCounter);
  void PlanMountedTask(const TTask& task);
  void MakeCompressionCopies(TBigTask& lists);
  bool NeedsRebuild(TpelkBIG* big, const TTaskArray& tasks, bool tableSide, size_t k) const;
  // Runs the archive's tasks through a folder kept in memory and builds the
  // archive anew; tasks is emptied once they are done with.
  // made: the run made the unpack folder itself (and takes it away).
  void RunUnpackRoute(TpelkBIG* big, TTaskArray& tasks, const std::string& label,
                      const std::string& id, bool made);
  void RunInPlaceRoute(TpelkBIG* big, TTaskArray& tasks, const std::string& label,
                       bool tableSide, size_t k);
  int32_t EntryIndexFor(TpelkBIG* big, const std::string& name, bool tableSide, size_t k) const;
};

// The file an entry has in a folder: '/' cannot be part of a file name
// there, so the unpacker writes '!' in its place.
std::string FlatName(const std::string& name);

// The file names an extraction has taken in a folder that holds names
// differing only in letter case as one file: an entry whose file name is
// one of them in other letter case must not be written over it (the same
// name exactly is the same file, as it is everywhere).
class TFoldedNames {
 public:
  explicit TFoldedNames(bool folds) : folds_(folds) {}
  struct TTaken {
    std::string File;  // the file name as the first entry gave it
    std::string Name;  // that entry's name
    std::string Archive;
  };
  // Takes file for entry name of archive; returns the earlier entry whose
  // file name differs from it only in letter case (nullptr when none).
  const TTaken* Take(const std::string& file, const std::string& name, const std::string& archive);

 private:
  bool folds_;
  std::map<std::string, TTaken> byFolded_;
};

// A line of the compression-copy ledger (and of a run's mark in "~~tmp")
// that notes what the file or folder at path is, and its reading; false for
// a line that is a plain path.
std::string CopyStampLine(const std::string& path, const platform::FileStamp& stamp);
bool ParseCopyStampLine(const std::string& line, std::string& path, platform::FileStamp& stamp);
