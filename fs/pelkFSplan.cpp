// TPFS::LoadTasks: sorting tasks into per-archive lists, compression copies
// and the choice between rebuilding an archive and editing it in place.
#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "compress/pelkCompr.h"
#include "fs/pelkFSclass.h"
#include "fs/pelkFSmessages.h"
#include "fs/pelkFSparallel.h"
#include "platform/platform.h"

namespace {

// A fill archive takes new files until more than this many are counted in it.
constexpr int32_t kFillLimit = 500;

// The first name beside source that no file holds: source~, source~1, ...
std::string FreeCopyName(const std::string& source) {
  std::string candidate = source + "~";
  for (int n = 1; platform::PathExists(candidate); ++n) {
    candidate = source + "~" + std::to_string(n);
  }
  return candidate;
}

}  // namespace

// The directory index of name in table archive k: the table entry found by
// the name's hash is trusted only when it points at an entry of that very
// name; otherwise the archive's own directory decides. -1 when absent.
int32_t TPFS::FindTableEntry(size_t k, const std::string& name) const {
  return FindTableEntry(k, name, Fat ? Fat->IndexOf(name) : -1);
}

int32_t TPFS::FindTableEntry(size_t k, const std::string& name, int32_t e) const {
  const TpelkBIG* big = k < Bigs.size() ? Bigs[k].get() : nullptr;
  if (!big) return -1;
  if (e >= 0) {
    const TFatEntry& fe = Fat->Entries[static_cast<size_t>(e)];
    if (fe.Archive == k && fe.FileIndex >= 0 && fe.FileIndex < big->EntryCount &&
        big->Entries[static_cast<size_t>(fe.FileIndex)].Name == name) {
      return fe.FileIndex;
    }
  }
  return big->FindEntry(name);
}

int32_t TPFS::EntryIndexFor(TpelkBIG* big, const std::string& name, bool tableSide,
                            size_t k) const {
  return tableSide ? FindTableEntry(k, name) : big->FindEntry(name);
}

void TPFS::PlanTableTask(const TTask& task, int32_t& fillArchive, int32_t& fillCounter) {
  const int32_t archiveCount = static_cast<int32_t>(Bigs.size());
  // Owner archive: the archive of the first table entry with the name's hash.
  int32_t owner = -1;
  bool found = false;
  const int32_t e = Fat->IndexOf(task.Name);
  if (e >= 0) {
    owner = Fat->Entries[static_cast<size_t>(e)].Archive;
    found = owner < archiveCount && FindTableEntry(static_cast<size_t>(owner), task.Name, e) >= 0;
  }

  // A new file goes into target; the archive must exist in the table and
  // must be one we may write.
  auto mayAddTo = [&](int32_t target) {
    return target >= 0 && target < archiveCount && !rejected_[static_cast<size_t>(target)] &&
           !skipped_[static_cast<size_t>(target)];
  };
  auto planAdd = [&](const TTask& copy, int32_t target, bool counts) {
    if (target < 0 || target >= archiveCount) {
      AddError(esWarning, MsgNoArchiveInTable(copy.Name, target));
      return;
    }
    const size_t t = static_cast<size_t>(target);
    if (!mayAddTo(target)) {
      AddError(esWarning, MsgArchiveLeftAlone(taAdd, copy.Name, TableLabel(t)));
      return;
    }
    BigTasks[t].push_back(copy);
    if (counts) ++fillCounter;
  };
  // An existing file is worked on in its owner archive, if we can.
  auto mayWorkOnOwner = [&] {
    const size_t a = static_cast<size_t>(owner);
    return !rejected_[a] && !skipped_[a] && Bigs[a];
  };
  auto planExisting = [&](const TTask& copy) {
    const size_t a = static_cast<size_t>(owner);
    if (rejected_[a] || skipped_[a]) {
      AddError(esWarning, MsgArchiveLeftAlone(copy.Action, copy.Name, TableLabel(a)));
    } else if (!Bigs[a]) {
      AddError(esWarning, MsgArchiveMissing(copy.Action, copy.Name, TableLabel(a)));
    } else {
      BigTasks[a].push_back(copy);
    }
  };
  // A table entry whose archive is missing or refused still names the file:
  // the task must not quietly turn into something else.
  const bool inUnusableArchive =
      e >= 0 && owner < archiveCount &&
      (!Bigs[static_cast<size_t>(owner)] || rejected_[static_cast<size_t>(owner)] ||
       skipped_[static_cast<size_t>(owner)]);

  TTask copy = task;
  switch (task.Action) {
    case taReplace:
    case taExtract:
    case taDelete:
      if (task.Action != taReplace) copy.Compress = false;
      if (found || inUnusableArchive) {
        planExisting(copy);
      } else {
        AddError(esWarning, MsgNoSuchFileInBigs(task.Action, task.Name));
      }
      break;
    case taAdd:
      if (found || inUnusableArchive) {
        AddError(esWarning, MsgAddExists(task.Name, TableLabel(static_cast<size_t>(owner))));
      } else if (task.BigNumber == -1) {
        planAdd(copy, fillArchive, true);
      } else {
        planAdd(copy, task.BigNumber, false);
      }
      break;
    case taAddOrReplace:
      // The note promises the work: a task that is refused gets the
      // refusal alone.
      if (found || inUnusableArchive) {
        copy.Action = taReplace;
        if (mayWorkOnOwner()) {
          AddError(esNote, MsgWillBeReplaced(task.Name, TableLabel(static_cast<size_t>(owner))));
        }
        planExisting(copy);
      } else {
        const int32_t target = task.BigNumber == -1 ? fillArchive : task.BigNumber;
        copy.Action = taAdd;
        if (mayAddTo(target)) {
          AddError(esNote, MsgWillBeAdded(task.Name, TableLabel(static_cast<size_t>(target))));
        }
        planAdd(copy, target, false);
      }
      break;
    default:
      break;
  }
  if (fillCounter > kFillLimit) {
    ++fillArchive;
    fillCounter = 0;
  }
}

void TPFS::PlanMountedTask(const TTask& task) {
  int32_t m = -1;
  for (size_t i = 0; i < MountedBigs.size(); ++i) {
    if (MountedBigs[i]->BigId == task.BigId) m = static_cast<int32_t>(i);
  }
  if (m < 0) return;  // the reader guarantees a mount; nothing to work on
  TpelkBIG& big = *MountedBigs[static_cast<size_t>(m)];
  if (mountedSkipped_[static_cast<size_t>(m)]) {
    AddError(esWarning, MsgArchiveLeftAlone(task.Action, task.Name, big.FileName));
    return;
  }
  TTaskArray& list = MountedTasks[static_cast<size_t>(m)];
  const bool found = big.FindEntry(task.Name) >= 0;
  TTask copy = task;
  switch (task.Action) {
    case taReplace:
    case taExtract:
    case taDelete:
      if (task.Action != taReplace) copy.Compress = false;
      if (found) {
        list.push_back(copy);
      } else {
        AddError(esWarning, MsgNoSuchFileIn(task.Action, task.Name, big.FileName));
      }
      break;
    case taAdd:
      if (found) {
        AddError(esWarning, MsgAddExists(task.Name, big.FileName));
      } else {
        list.push_back(copy);
      }
      break;
    case taAddOrReplace:
      if (found) {
        copy.Action = taReplace;
        AddError(esNote, MsgWillBeReplaced(task.Name, big.FileName));
      } else {
        copy.Action = taAdd;
        AddError(esNote, MsgWillBeAdded(task.Name, big.FileName));
      }
      list.push_back(copy);
      break;
    default:
      break;
  }
}

namespace {

struct CompressionCopy {
  std::string source;
  std::string copy;
};

// Packs every source into its copy, on every core, and calls packed with
// each copy as soon as it holds its bytes. Raises the error of the first copy
// in list order that failed.
template <typename Packed>
void PackAll(const std::vector<CompressionCopy>& copies, const Packed& packed) {
  RunOnAllCores(copies.size(), [&](size_t i) {
    CompressFileTo(copies[i].source, copies[i].copy);
    packed(copies[i].copy);
  });
}

// Takes the copy's name in the order the tasks come, so that the next copy
// of the same source gets the next free name; false when source cannot be
// read or the copy cannot be made.
bool ReserveCopy(const std::string& source, const std::string& copy) {
  if (!platform::FileExists(source)) return false;
  try {
    platform::FileStream probe(source, platform::FileStream::Mode::kRead);
    platform::FileStream placeholder(copy, platform::FileStream::Mode::kCreate);
  } catch (const EFileError&) {
    return false;
  }
  return true;
}

}  // namespace

void TPFS::MakeCompressionCopies(TBigTask& lists) {
  // Copies are named in task order, with their messages; filling them with
  // the packed bytes, the slow part, then runs on every core. Packing says
  // nothing, so the log reads as if each copy had been made and packed at
  // once.
  std::vector<CompressionCopy> toPack;
  bool stop = false;
  for (TTaskArray& list : lists) {
    for (TTask& task : list) {
      if (stop) break;
      if (!task.Compress || (task.Action != taReplace && task.Action != taAdd)) continue;
      const AboutTask about(*this, task);
      AddError(esNote, "Compressing " + task.ExternalFile);
      // A plan must not leave anything beside the user's files, not even
      // for a moment.
      const std::string copy =
          PlanOnly ? platform::TempFileName("pelkplan") : FreeCopyName(task.ExternalFile);
      const std::string source = StandIn(task.ExternalFile);
      if (!PlanOnly) LedgerCopy(copy);
      if (!ReserveCopy(source, copy)) {
        AddError(esWarning, MsgCantCopyForCompressing(task.ExternalFile));
        continue;
      }
      compressionCopies_.push_back(copy);
      if (!PlanOnly) LedgerStamp(copy);
      if (PlanOnly) plannedSources_[copy] = task.ExternalFile;
      task.ExternalFile = copy;
      toPack.push_back({source, copy});
      // A file the format cannot describe stops the run; nothing after it
      // is copied, as if each copy were packed at once.
      if (platform::FileLength(source) > kMaxCompressInput) stop = true;
    }
  }
  try {
    PackAll(toPack, [this](const std::string& copy) {
      if (!PlanOnly) LedgerStamp(copy);
    });
  } catch (const EFileError&) {
    // The run stops on this error; no copy of ours is left behind.
    RemoveCompressionCopies();
    plannedSources_.clear();
    throw;
  }
}

bool TPFS::NeedsRebuild(TpelkBIG* big, const TTaskArray& tasks, bool tableSide, size_t k) const {
  for (const TTask& task : tasks) {
    if (task.Action == taAdd || task.Action == taDelete) return true;
    if (task.Action != taReplace) continue;
    const int32_t e = big ? EntryIndexFor(big, task.Name, tableSide, k) : -1;
    if (e < 0) return true;
    const TBigEntry& entry = big->Entries[static_cast<size_t>(e)];
    if (entry.Offset == 0 || entry.Size != FileSizeOf(StandIn(task.ExternalFile))) return true;
  }
  return false;
}

void TPFS::LoadTasks(const TTaskArray& tasks) {
  Phase = kPhaseLoadingTasks;
  int32_t fillArchive = 0;
  int32_t fillCounter = 0;
  if (Mounted && !Fat->Entries.empty()) {
    fillArchive = Fat->Entries.back().Archive;
    const size_t a = static_cast<size_t>(fillArchive);
    fillCounter = (a < Bigs.size() && Bigs[a]) ? Bigs[a]->EntryCount : 0;
  }

  for (const TTask& task : tasks) {
    const AboutTask about(*this, task);
    if (!task.BigId.empty()) {
      PlanMountedTask(task);
    } else if (Mounted) {
      PlanTableTask(task, fillArchive, fillCounter);
    } else if (task.Action <= taDelete) {
      AddError(esWarning, MsgNotMounted(task.Action, task.Name));
    }
  }

  Phase = kPhasePreparing;
  MakeCompressionCopies(BigTasks);
  MakeCompressionCopies(MountedTasks);

  // An archive holding an entry that cannot be unpacked would lose it in a
  // rebuild: its tasks are refused rather than carried out by that route.
  auto choose = [&](TpelkBIG* big, TTaskArray& list, bool tableSide, size_t k,
                    const std::string& label) -> bool {
    if (!NeedsRebuild(big, list, tableSide, k)) return false;
    if (big) {
      for (const TBigEntry& entry : big->Entries) {
        if (IsExportableName(entry.Name)) continue;
        for (const TTask& task : list) {
          const AboutTask about(*this, task);
          AddError(esWarning, MsgRefusedBlocksRebuild(task.Action, task.Name, label, entry.Name));
        }
        list.clear();
        return false;
      }
    }
    return true;
  };
  for (size_t k = 0; k < BigTasks.size(); ++k) {
    BigRebuild[k] = choose(Bigs[k].get(), BigTasks[k], true, k, TableLabel(k));
  }
  for (size_t m = 0; m < MountedTasks.size(); ++m) {
    MountedRebuild[m] =
        choose(MountedBigs[m].get(), MountedTasks[m], false, m, MountedBigs[m]->FileName);
  }

  if (PlanOnly) {
    // The copies only had to be measured: the plan names the user's files.
    for (TBigTask* lists : {&BigTasks, &MountedTasks}) {
      for (TTaskArray& list : *lists) {
        for (TTask& task : list) {
          const auto it = plannedSources_.find(task.ExternalFile);
          if (it != plannedSources_.end()) task.ExternalFile = it->second;
        }
      }
    }
    RemoveCompressionCopies();
    plannedSources_.clear();
  }
}

void TPFS::LedgerCopy(const std::string& path) {
  // Without a ledger the run still removes its copies on every way out;
  // only a kill would leave them unnamed.
  try {
    if (!copyLedgerStream_) {
      copyLedger_ = platform::TempFileName(kCopyLedgerStem);
      copyLedgerStream_ =
          std::make_unique<platform::FileStream>(copyLedger_, platform::FileStream::Mode::kCreate);
    }
    const std::string line = platform::AbsolutePath(path) + "\r\n";
    copyLedgerStream_->Write(line.data(), static_cast<int64_t>(line.size()));
  } catch (const EFileError&) {
    copyLedgerStream_.reset();
  }
}

void TPFS::LedgerStamp(const std::string& path) {
  // Copies are packed on every core; each notes itself when it is done.
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!copyLedgerStream_) return;
  platform::FileStamp stamp;
  if (!platform::GetFileStamp(path, stamp) || stamp.kind != platform::FileStamp::Kind::kFile)
    return;
  try {
    const std::string line = CopyStampLine(platform::AbsolutePath(path), stamp) + "\r\n";
    copyLedgerStream_->Write(line.data(), static_cast<int64_t>(line.size()));
  } catch (const EFileError&) {
    copyLedgerStream_.reset();
  }
}

void TPFS::RemoveCompressionCopies() {
  for (const std::string& copy : compressionCopies_) platform::DeleteFile(copy);
  compressionCopies_.clear();
  if (copyLedgerStream_) copyLedgerStream_.reset();
  if (!copyLedger_.empty()) platform::DeleteFile(copyLedger_);
  copyLedger_.clear();
}
