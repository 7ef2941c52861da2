// TPFS::CheckFs: the mounted directory compared with what a repair would
// write, without writing anything. Only directories, the first bytes of
// entries (as the table is formed) and the header files are read.
#include <algorithm>
#include <cstdio>

#include "fs/pelkFSclass.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"

namespace {

std::string Hex64(uint32_t high, uint32_t low) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08X%08X", static_cast<unsigned>(high),
                static_cast<unsigned>(low));
  return buf;
}

// The fields of a table entry that a table with entries of entrySize bytes
// stores, compared; "" when they agree.
std::string FieldDifferences(const TFatEntry& has, const TFatEntry& want, int32_t entrySize) {
  std::string out;
  auto add = [&](int32_t end, const std::string& field, const std::string& a,
                 const std::string& b) {
    if (end > entrySize || a == b) return;
    if (!out.empty()) out += ", ";
    out += MsgFieldDiffers(field, a, b);
  };
  add(17, "archive", std::to_string(has.Archive), std::to_string(want.Archive));
  add(12, "index", std::to_string(has.FileIndex), std::to_string(want.FileIndex));
  // A hash only counts as far as the table stores it.
  const uint32_t highMask = entrySize >= 8 ? 0xFFFFFFFFu : 0;
  add(4, "hash", Hex64(has.HashHigh & highMask, has.HashLow),
      Hex64(want.HashHigh & highMask, want.HashLow));
  add(16, "size", std::to_string(has.Size), std::to_string(want.Size));
  add(18, "compressed", std::to_string(has.Compressed), std::to_string(want.Compressed));
  return out;
}

// True when the file at path holds exactly bytes.
bool SameFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  try {
    platform::FileStream in(path, platform::FileStream::Mode::kRead);
    if (in.Length() != static_cast<int64_t>(bytes.size())) return false;
    std::vector<uint8_t> has(bytes.size());
    in.ReadExact(has.data(), static_cast<int64_t>(has.size()));
    return has == bytes;
  } catch (const EFileError&) {
    return false;
  }
}

}  // namespace

void TPFS::CheckArchiveLayout(const TpelkBIG& big, int32_t& damaged) {
  if (!big.Stream) return;
  const int64_t length = big.Stream->Length();
  int64_t dirEnd = 16;
  for (const TBigEntry& e : big.Entries) dirEnd += 9 + static_cast<int64_t>(e.Name.size());

  struct Span {
    int64_t begin;
    int64_t end;
    size_t index;
  };
  std::vector<Span> spans;
  long pastEnd = 0, inDirectory = 0, overlaps = 0;
  size_t firstPastEnd = 0, firstInDirectory = 0;
  for (size_t i = 0; i < big.Entries.size(); ++i) {
    const TBigEntry& e = big.Entries[i];
    // An entry without an offset or without bytes holds no data.
    if (e.Offset == 0 || e.Size == 0) continue;
    const int64_t end = int64_t{e.Offset} + e.Size;
    if (end > length && pastEnd++ == 0) firstPastEnd = i;
    if (e.Offset < dirEnd && inDirectory++ == 0) firstInDirectory = i;
    spans.push_back({e.Offset, end, i});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
  });
  size_t overlapA = 0, overlapB = 0;
  const Span* reach = nullptr;  // the span that reaches furthest so far
  for (const Span& s : spans) {
    if (reach && s.begin < reach->end && overlaps++ == 0) {
      overlapA = reach->index;
      overlapB = s.index;
    }
    if (!reach || s.end > reach->end) reach = &s;
  }

  std::string details;
  auto add = [&](const std::string& text) {
    if (!details.empty()) details += "; ";
    details += text;
  };
  if (pastEnd > 0) add(MsgEntriesPastEnd(pastEnd, big.Entries[firstPastEnd].Name));
  if (inDirectory > 0) add(MsgEntriesInDirectory(inDirectory, big.Entries[firstInDirectory].Name));
  if (overlaps > 0) {
    add(MsgEntriesOverlap(overlaps, big.Entries[overlapA].Name, big.Entries[overlapB].Name));
  }
  if (details.empty()) return;
  AddError(esWarning, MsgArchiveDamaged(big.FileName, details));
  ++damaged;
}

int32_t TPFS::CheckFs() {
  Phase = kPhaseChecking;
  if (!Mounted) {
    AddError(esWarning, MsgNoTableToCheck(givenDir_));
    return 1;
  }
  int32_t missing = 0, damaged = 0, entriesDiffer = 0, headersDiffer = 0;
  long archives = 0;

  std::vector<long> uses(Bigs.size(), 0);
  for (const TFatEntry& e : loadedEntries_) {
    if (e.Archive < uses.size()) ++uses[e.Archive];
  }
  for (size_t k = 0; k < Bigs.size(); ++k) {
    if (skipped_[k]) continue;  // said while mounting; -fix leaves its entries out
    if (!Bigs[k]) {
      if (uses[k] > 0) {
        AddError(esWarning, MsgArchiveMissingForEntries(ArchivePath(k), uses[k]));
        ++missing;
      }
      continue;
    }
    ++archives;
    if (rejected_[k]) {
      AddError(esWarning, MsgArchiveUnreadableForEntries(ArchivePath(k), uses[k]));
      ++damaged;
      continue;
    }
    CheckArchiveLayout(*Bigs[k], damaged);
  }

  // The table as -fix would form it, compared position by position. The
  // entries of a missing archive were counted in its WARNING above: -fix
  // leaves them out, and so does the comparison, so that the entries after
  // them are not each reported as moved.
  FillFat();
  const TFatEntryAr& want = Fat->Entries;
  std::vector<size_t> has;  // positions in the loaded table
  has.reserve(loadedEntries_.size());
  for (size_t i = 0; i < loadedEntries_.size(); ++i) {
    const size_t k = loadedEntries_[i].Archive;
    const bool missingArchive = k < Bigs.size() && !Bigs[k] && !skipped_[k];
    if (!missingArchive) has.push_back(i);
  }
  if (has.size() != want.size()) {
    AddError(esWarning, MsgTableCountDiffers(static_cast<long>(loadedEntries_.size()),
                                             static_cast<long>(want.size())));
    ++entriesDiffer;
  }
  const size_t common = std::min(has.size(), want.size());
  for (size_t j = 0; j < common; ++j) {
    const size_t i = has[j];
    const std::string fields = FieldDifferences(loadedEntries_[i], want[j], Fat->EntrySize);
    if (fields.empty()) continue;
    const TFatEntry& w = want[j];
    std::string file = TableLabel(w.Archive);
    const TpelkBIG* big = w.Archive < Bigs.size() ? Bigs[w.Archive].get() : nullptr;
    if (big && w.FileIndex >= 0 && static_cast<size_t>(w.FileIndex) < big->Entries.size()) {
      file += ": " + big->Entries[static_cast<size_t>(w.FileIndex)].Name;
    }
    AddError(esWarning, MsgTableEntryDiffers(static_cast<long>(i), file, fields));
    ++entriesDiffer;
  }

  // Header files: exactly the ones -fix writes.
  for (size_t k = 0; k < Bigs.size(); ++k) {
    if (!Bigs[k] || rejected_[k]) continue;
    const std::string path = HeaderPath(k);
    if (!platform::FileExists(path)) {
      AddError(esWarning, MsgHeaderMissing(path));
      ++headersDiffer;
    } else if (!SameFile(path, Bigs[k]->HeaderFileBytes())) {
      AddError(esWarning, MsgHeaderDiffers(path));
      ++headersDiffer;
    }
  }

  CheckCounts = TCheckCounts{static_cast<long>(loadedEntries_.size()), archives, missing, damaged,
                             entriesDiffer, headersDiffer};
  AddError(esNote, MsgCheckSummary(static_cast<long>(loadedEntries_.size()), archives, missing,
                                   damaged, entriesDiffer, headersDiffer));
  return missing + damaged + entriesDiffer + headersDiffer;
}
