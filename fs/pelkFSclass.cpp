// TPFS: mounting, release, table and header regeneration, extract-all and
// listing. Task planning is in pelkFSplan.cpp, the archive rebuild in
// pelkFSapply.cpp.
#include "fs/pelkFSclass.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include "fs/pelkFSbrowse.h"
#include "fs/pelkFSmessages.h"
#include "fs/pelkFSparallel.h"
#include "platform/platform.h"
#include "undo/pelkUndo.h"

namespace {

// A table comes from outside: an archive name must stay inside FsDir. No
// separator of any system and no drive mark, whatever this one reads as a
// separator: a game table never holds them.
bool IsPlainArchiveName(const std::string& name) {
  return IsExportableName(name) && name.find_first_of("/\\:") == std::string::npos;
}

std::string TwoDigits(size_t k) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%.2d", static_cast<int>(k));
  return buf;
}

}  // namespace

TPFS::TPFS(const std::string& dir, bool planOnly, bool readTableAhead)
    : PlanOnly(planOnly), givenDir_(dir) {
  Phase = kPhaseMounting;
  SweepTempDir();
  SweepTempRoot();
  const std::string fatPath = platform::JoinPath(dir, "pelk.fat");
  if (dir.empty() || !platform::FileExists(fatPath)) return;
  FsDir = dir;
  SweepLeftovers(dir);
  try {
    Fat = std::make_unique<TpelkFAT>(fatPath);
  } catch (const EFileError& e) {
    AddError(esFatal, e.Told());
    return;
  }
  const size_t count = Fat->ArchiveNames.size();
  Bigs.resize(count);
  BigTasks.resize(count);
  BigRebuild.assign(count, false);
  rejected_.assign(count, false);
  skipped_.assign(count, false);
  // A table names 99 archives and a game has some tens of them: the others
  // are looked for in one listing of the folder.
  std::vector<std::string> plain;
  for (const std::string& name : Fat->ArchiveNames) {
    if (IsPlainArchiveName(name)) plain.push_back(name);
  }
  const std::vector<bool> exists = platform::FilesExistIn(dir, plain);
  size_t next = 0;
  for (size_t k = 0; k < count; ++k) {
    const std::string& name = Fat->ArchiveNames[k];
    if (!IsPlainArchiveName(name)) {
      skipped_[k] = true;
      if (!name.empty()) AddError(esWarning, MsgUnsafeArchiveName(name));
      continue;
    }
    const std::string path = ArchivePath(k);
    if (!exists[next++]) continue;
    if (OpenUnderEarlierName(path, path)) {
      skipped_[k] = true;
      continue;
    }
    Bigs[k] = std::make_unique<TpelkBIG>(path);
    AddError(esNote, "Opening " + path);
    if (Bigs[k]->Open(PlanOnly) != 0) {
      // Not emptied: an archive we cannot read is left exactly as it is.
      rejected_[k] = true;
      AddError(esWarning, "Error opening " + path);
    } else if (readTableAhead && !PlanOnly && k <= 255) {
      // Read while the next ones are opened.
      ahead_.Add(k, Bigs[k].get());
    }
  }
  // What the loaded table said is kept where it is needed: a check or a plan
  // compares with all of it; a run that forms the table anew keeps only
  // its entries of the archives it could not read (most often none).
  if (PlanOnly) {
    loadedEntries_ = Fat->Entries;
  } else {
    for (const TFatEntry& e : Fat->Entries) {
      if (e.Archive < count && rejected_[e.Archive]) loadedEntries_.push_back(e);
    }
  }
  Mounted = true;
}

TPFS::~TPFS() { Free(); }

void TPFS::AddError(uint8_t severity, const std::string& text) {
  Errors.push_back(TError{severity, Phase + ": " + text, task_});
}

void TPFS::ClearErrors() { Errors.clear(); }

std::string TPFS::ArchivePath(size_t k) const {
  return platform::JoinPath(FsDir, Fat->ArchiveNames[k]);
}

std::string TPFS::HeaderPath(size_t k) const {
  return FsDir + platform::kPathSep + "zdata_" + TwoDigits(k) + ".bh";
}

std::string TPFS::TableLabel(size_t k) const {
  return k < Fat->ArchiveNames.size() ? Fat->ArchiveNames[k] : std::string();
}

void TPFS::MountBigs(const TBigMountArray& mounts) {
  Phase = kPhaseMountingBigs;
  if (mounts.empty()) return;
  MountedBigs.resize(mounts.size());
  MountedTasks.resize(mounts.size());
  MountedRebuild.assign(mounts.size(), false);
  mountedSkipped_.assign(mounts.size(), false);
  bool created = false;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const TBigMount& m = mounts[i];
    // A plan reads a planned copy's source in its place, under its name.
    const std::string path = PlanOnly ? StandIn(m.FileName) : m.FileName;
    MountedBigs[i] = std::make_unique<TpelkBIG>(path);
    TpelkBIG& big = *MountedBigs[i];
    big.BigId = m.BigId;
    SweepLeftovers(platform::DirName(m.FileName));
    const bool existed = platform::FileExists(path);
    if (existed && OpenUnderEarlierName(path, m.FileName)) {
      mountedSkipped_[i] = true;
    } else if (!m.CreateNew) {
      AddError(esNote, "Opening " + m.FileName);
      if (big.Open(PlanOnly) != 0) AddError(esFatal, "Error opening " + m.FileName);
    } else {
      AddError(esNote, "Creating " + m.FileName);
      // Planned as the empty archive it would be.
      if (!PlanOnly && big.CreateNew() != 0) AddError(esFatal, "Error opening " + m.FileName);
      if (!existed && !PlanOnly) {
        OpenUnderEarlierName(path, m.FileName);
        created = true;
      }
    }
    big.FileName = m.FileName;
  }
  // A new archive may be the file of a table archive that was missing at
  // mounting: that name must not make it a second time.
  if (!created || !Mounted) return;
  std::vector<size_t> slots;
  std::vector<std::string> names;
  for (size_t k = 0; k < Bigs.size(); ++k) {
    if (Bigs[k] || skipped_[k]) continue;
    slots.push_back(k);
    names.push_back(Fat->ArchiveNames[k]);
  }
  const std::vector<bool> exists = platform::FilesExistIn(FsDir, names);
  for (size_t i = 0; i < slots.size(); ++i) {
    const std::string path = ArchivePath(slots[i]);
    if (exists[i] && OpenUnderEarlierName(path, path)) skipped_[slots[i]] = true;
  }
}

bool TPFS::OpenUnderEarlierName(const std::string& path, const std::string& name) {
  platform::FileIdentity id;
  // What cannot be examined cannot be opened either; the open says so.
  if (!platform::GetFileIdentity(path, id)) return false;
  for (const OpenedFile& opened : openedFiles_) {
    if (opened.id == id) {
      AddError(esWarning, MsgArchiveNamedTwice(name, opened.name, opened.file));
      return true;
    }
  }
  openedFiles_.push_back({id, name, platform::AbsolutePath(platform::ResolvePath(path))});
  return false;
}

std::string TPFS::StandIn(const std::string& path) const {
  const auto it = PlannedCopies.find(path);
  return it != PlannedCopies.end() ? it->second : path;
}

void TPFS::FormNewFat() {
  if (!Mounted || PlanOnly) return;
  Phase = kPhaseFormingFat;
  FillFat();
  AddError(esNote, "Rewriting pelk.fat");
  Fat->Save();
}

void TPFS::ReadTableAhead() {
  if (!Mounted || PlanOnly) return;
  for (size_t k = 0; k < Bigs.size() && k <= 255; ++k) {
    if (Bigs[k] && !rejected_[k]) ahead_.Add(k, Bigs[k].get());
  }
}

void TPFS::FillFat() {
  // Entries whose data reaches past the end of their archive cannot be
  // read: what the loaded table said of them stays, rather than sizes and
  // flags made up from what is not there.
  std::vector<std::vector<char>> unreadable(Bigs.size());
  std::map<std::tuple<size_t, uint32_t, uint32_t>, TFatEntry> kept;
  for (size_t k = 0; k < Bigs.size() && k <= 255; ++k) {
    const TpelkBIG* big = Bigs[k].get();
    if (!big || rejected_[k] || !big->Stream || !big->Stream->IsOpen()) continue;
    const int64_t length = big->Stream->Length();
    long count = 0;
    size_t first = 0;
    for (size_t i = 0; i < big->Entries.size(); ++i) {
      const TBigEntry& e = big->Entries[i];
      if (e.Offset == 0 || e.Size == 0 || int64_t{e.Offset} + e.Size <= length) continue;
      if (count++ == 0) {
        first = i;
        unreadable[k].assign(big->Entries.size(), 0);
      }
      unreadable[k][i] = 1;
      kept.emplace(std::make_tuple(k, NameHashLow(e.Name), NameHashHigh(e.Name)), TFatEntry{});
    }
    // A check says so with the rest of the archive's damage.
    if (count > 0 && !PlanOnly) {
      AddError(esWarning, MsgPastEndEntriesKept(big->FileName, count, big->Entries[first].Name));
      Errors.back().Code = kCodeEntriesPastEnd;
    }
  }
  std::map<std::tuple<size_t, uint32_t, uint32_t>, bool> found;
  if (!kept.empty()) {
    for (const TFatEntry& e : Fat->Entries) {
      const auto it = kept.find(std::make_tuple(size_t{e.Archive}, e.HashLow, e.HashHigh));
      if (it == kept.end() || found[it->first]) continue;
      it->second = e;
      found[it->first] = true;
    }
  }
  Fat->Clear();
  ahead_.Finish();
  // Reading the entries' heads is most of the work, and archives do not
  // share files, so they are read side by side and added in archive order.
  std::vector<TpelkBIG::TableRead> read(Bigs.size());
  RunOnAllCores(Bigs.size(), [&](size_t k) {
    if (!Bigs[k] || rejected_[k] || k > 255) return;
    if (ahead_.Take(k, read[k])) {
      Bigs[k]->UpdateTable(read[k]);
    } else {
      Bigs[k]->ReadTable(read[k]);
    }
  });
  ahead_.Clear();
  for (size_t k = 0; k < Bigs.size(); ++k) {
    if (rejected_[k]) {
      // Keep what the loaded table said about an archive we could not read.
      for (const TFatEntry& e : loadedEntries_) {
        if (e.Archive == k) Fat->AddEntry(e.Archive, e);
      }
      continue;
    }
    TpelkBIG* big = Bigs[k].get();
    if (!big) continue;
    if (k > 255) {
      if (big->EntryCount > 0) AddError(esWarning, MsgArchiveNumberTooHigh(big->FileName, k));
      continue;
    }
    if (unreadable[k].empty()) {
      for (const TFatEntry& entry : read[k].entries) Fat->AddEntry(static_cast<uint8_t>(k), entry);
      continue;
    }
    for (size_t i = 0; i < read[k].entries.size(); ++i) {
      if (!unreadable[k][i]) {
        Fat->AddEntry(static_cast<uint8_t>(k), read[k].entries[i]);
        continue;
      }
      // One the loaded table did not hold is left out: nothing is known of it.
      const TBigEntry& e = big->Entries[i];
      const auto key = std::make_tuple(k, NameHashLow(e.Name), NameHashHigh(e.Name));
      if (found.count(key) == 0) continue;
      TFatEntry entry = kept.at(key);
      entry.FileIndex = static_cast<int32_t>(i);
      Fat->AddEntry(static_cast<uint8_t>(k), entry);
    }
  }
}

void TPFS::FormNewBH() {
  if (!Mounted || PlanOnly) return;
  Phase = kPhaseFormingBH;
  for (size_t k = 0; k < Bigs.size(); ++k) {
    if (!Bigs[k] || rejected_[k]) continue;
    const std::string path = HeaderPath(k);
    Bigs[k]->WriteHeaderFile(path);
    AddError(esNote, path + " generated");
  }
}

int32_t TPFS::ExtractAll(const std::string& path) {
  Phase = kPhaseDecompiling;
  TFoldedNames taken(platform::FoldsCase(path.empty() ? "." : path));
  TGameFileGuard guard(*this, path);
  int32_t skipped = 0;
  for (auto& big : Bigs) {
    if (!big) continue;
    AddError(esNote, "extracting " + big->FileName);
    std::vector<bool> skip(big->Entries.size(), false);
    std::vector<std::string> clashes;
    for (size_t i = 0; i < big->Entries.size(); ++i) {
      const std::string& name = big->Entries[i].Name;
      if (!IsExportableName(name)) continue;
      const std::string dest = platform::JoinPath(path, FlatName(name));
      const std::string game = guard.GameOf(dest);
      if (!game.empty()) {
        skip[i] = true;
        clashes.push_back(MsgExtractOverGameFile(name, big->FileName, dest, game));
        continue;
      }
      const TFoldedNames::TTaken* earlier = taken.Take(FlatName(name), name, big->FileName);
      if (!earlier) continue;
      skip[i] = true;
      clashes.push_back(MsgCaseClash(name, big->FileName, earlier->Name, earlier->Archive));
    }
    for (const std::string& refused : big->UnpackAll(path, false, skip)) {
      AddError(esWarning, MsgRefusedEntryName(refused, big->FileName));
      ++skipped;
    }
    for (const std::string& clash : clashes) AddError(esWarning, clash);
    skipped += static_cast<int32_t>(clashes.size());
  }
  return skipped;
}

std::string FlatName(const std::string& name) {
  std::string flat = name;
  std::replace(flat.begin(), flat.end(), '/', '!');
  return flat;
}

const TFoldedNames::TTaken* TFoldedNames::Take(const std::string& file, const std::string& name,
                                               const std::string& archive) {
  if (!folds_) return nullptr;
  std::string folded = file;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto [it, added] = byFolded_.try_emplace(folded, TTaken{file, name, archive});
  if (added || it->second.File == file) return nullptr;
  return &it->second;
}

bool TPFS::IsGameFile(const std::string& path) const {
  const std::string dir = givenDir_.empty() ? "." : givenDir_;
  platform::FileIdentity dirId, undoId, at;
  if (!platform::GetFileIdentity(dir, dirId)) return false;
  const bool undoKnown =
      platform::GetFileIdentity(platform::JoinPath(dir, undo::kUndoFolder), undoId);
  const std::string full = platform::AbsolutePath(path);
  const std::string parent = platform::DirName(full);
  // Anything at any depth below the record folder.
  std::string folder = parent;
  for (int depth = 0; undoKnown && !folder.empty() && depth < 256; ++depth) {
    if (platform::GetFileIdentity(folder, at) && at == undoId) return true;
    const std::string up = platform::DirName(folder);
    if (up == folder) break;
    folder = up;
  }
  std::vector<std::string> names = {"pelk.fat"};
  if (Fat) {
    for (const std::string& name : Fat->ArchiveNames) {
      if (IsPlainArchiveName(name)) names.push_back(name);
    }
    for (size_t k = 0; k < Fat->ArchiveNames.size(); ++k) {
      names.push_back("zdata_" + TwoDigits(k) + ".bh");
    }
  }
  // In the directory itself, by name as the system finds names there.
  if (platform::GetFileIdentity(parent.empty() ? "." : parent, at) && at == dirId) {
    const bool folds = platform::FoldsCase(dir);
    auto lower = [](std::string s) {
      for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return s;
    };
    const std::string base = platform::BaseName(full);
    for (const std::string& name : names) {
      if (name == base || (folds && lower(name) == lower(base))) return true;
    }
  }
  // Elsewhere, by what the file is: a link or another name of a game file.
  platform::FileIdentity fileId;
  if (!platform::GetFileIdentity(path, fileId)) return false;
  for (const std::string& name : names) {
    if (platform::GetFileIdentity(platform::JoinPath(dir, name), at) && at == fileId) return true;
  }
  return false;
}

std::vector<std::string> TPFS::GetFileList() const {
  std::vector<std::string> list;
  for (size_t k = 0; k < Bigs.size(); ++k) {
    const TpelkBIG* big = Bigs[k].get();
    if (!big) continue;
    std::string prefix = "[";
    prefix += TwoDigits(k);
    prefix += "] ";
    for (const TBigEntry& e : big->Entries) {
      std::string line = prefix;
      line += e.Name;
      list.push_back(std::move(line));
    }
  }
  return list;
}

bool TPFS::TableArchivesChanged() const {
  for (const auto& big : Bigs) {
    if (big && big->Modified) return true;
  }
  return false;
}

void TPFS::Free() {
  ahead_.Clear();
  // Left only when the run stopped before its copies were removed.
  RemoveCompressionCopies();
  if (Mounted) {
    Fat.reset();
    for (auto& big : Bigs) {
      if (!big) continue;
      const std::string warning = big->Release();
      if (!warning.empty()) AddError(esWarning, warning);
      big.reset();
    }
  }
  for (auto& big : MountedBigs) {
    if (!big) continue;
    const std::string warning = big->Release();
    if (!warning.empty()) AddError(esWarning, warning);
    big.reset();
  }
  Bigs.clear();
  BigTasks.clear();
  BigRebuild.clear();
  MountedBigs.clear();
  MountedTasks.clear();
  MountedRebuild.clear();
  Mounted = false;
}
