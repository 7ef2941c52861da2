// Listing with sizes, extraction by pattern, one entry's bytes and the
// comparison of two directories: read-only work on mounted archives.
#include "fs/pelkFSbrowse.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "compress/pelkCompr.h"
#include "fs/pelkFSmessages.h"
#include "fs/pelkFSparallel.h"
#include "fat/pelkFATclass.h"
#include "undo/pelkUndo.h"
#include "platform/platform.h"

namespace {

constexpr int64_t kBlock = 1 << 20;
constexpr const char* kReadError = "Stream read error";

// As mounting judges a table's archive names: one that is not a plain file
// name was never looked for, and mounting said so.
bool IsPlainArchiveName(const std::string& name) {
  return IsExportableName(name) && name.find_first_of("/\\:") == std::string::npos;
}

// What an entry holds without reading it whole: its stored length (an entry
// without an offset holds nothing, as exporting it gives), whether it is
// packed, and its unpacked length (-1 when the packed head cannot state it).
struct Head {
  int64_t stored = 0;
  bool packed = false;
  int64_t unpacked = 0;
};

Head ReadHead(const TpelkBIG& big, const TBigEntry& e) {
  Head h;
  if (e.Offset == 0 || e.Size == 0) return h;
  if (!big.Stream || int64_t{e.Offset} + e.Size > big.Stream->Length()) {
    throw EFileError(kReadError);
  }
  h.stored = e.Size;
  h.unpacked = e.Size;
  uint8_t head[5] = {0, 0, 0, 0, 0};
  const int64_t want = std::min<int64_t>(e.Size, 5);
  if (e.Size < 2 || big.Stream->ReadAt(e.Offset, head, want) != want) return h;
  if (head[0] != 0x10 || head[1] != 0xFB) return h;
  h.packed = true;
  h.unpacked = StatedSize(head, static_cast<int32_t>(want));
  return h;
}

void ReadWhole(const TpelkBIG& big, const TBigEntry& e, std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>(e.Offset == 0 ? 0 : e.Size));
  if (out.empty()) return;
  const int64_t n = static_cast<int64_t>(out.size());
  if (big.Stream->ReadAt(e.Offset, out.data(), n) != n) throw EFileError(kReadError);
}

// The unpacked bytes of stored ones read whole; the decoder's own length
// check is left out: a comparison says nothing on the console.
void Unpack(std::vector<uint8_t>& stored, bool packed) {
  if (!packed) return;
  std::vector<uint8_t> plain;
  int32_t plainLen = 0, produced = 0;
  const int32_t srcLen = static_cast<int32_t>(std::min<size_t>(stored.size(), INT32_MAX));
  DecodePacked(stored.data(), srcLen, plain, plainLen, produced);
  plain.resize(static_cast<size_t>(std::max(plainLen, 0)));
  stored.swap(plain);
}

// An archive read through a window: entries taken in the order they lie
// cost one read per window, not one or two per entry. A jump elsewhere
// reads only what is asked for, so entries taken out of order cost no more
// than reading them one by one.
class WindowReader {
 public:
  static constexpr int64_t kWindow = 1 << 20;
  // window: kWindow bytes the reader may use, kept by the caller so that
  // one thread's readers reuse memory that is already mapped.
  WindowReader(const TpelkBIG& big, uint8_t* window)
      : big_(big), length_(big.Stream ? big.Stream->Length() : 0), buf_(window) {}

  // Bytes [pos, pos + n) of the archive, valid until the next call; nullptr
  // when n is more than a window holds (the caller reads them itself).
  // Raises "Stream read error" when the archive ends before pos + n.
  const uint8_t* Get(int64_t pos, int64_t n) {
    if (!Holds(pos, n)) throw EFileError(kReadError);
    if (pos >= start_ && pos + n <= start_ + have_) return buf_ + (pos - start_);
    if (n > kWindow) return nullptr;
    const bool onward = pos >= start_ && pos <= start_ + have_ + kOnward;
    const int64_t want = onward ? std::min(kWindow, length_ - pos) : n;
    have_ = 0;
    if (big_.Stream->ReadAt(pos, buf_, want) != want) throw EFileError(kReadError);
    start_ = pos;
    have_ = want;
    return buf_;
  }
  // Reads [pos, pos + n) into out, past the window.
  void ReadInto(int64_t pos, int64_t n, std::vector<uint8_t>& out) const {
    if (!Holds(pos, n)) throw EFileError(kReadError);
    out.resize(static_cast<size_t>(n));
    if (n > 0 && big_.Stream->ReadAt(pos, out.data(), n) != n) throw EFileError(kReadError);
  }
  bool Holds(int64_t pos, int64_t n) const { return pos >= 0 && n >= 0 && pos + n <= length_; }

 private:
  // A jump of at most this much past the window still reads a window: the
  // padding between entries, or a short entry passed over.
  static constexpr int64_t kOnward = 64 * 1024;
  const TpelkBIG& big_;
  int64_t length_;
  uint8_t* buf_;
  int64_t start_ = 0;
  int64_t have_ = 0;
};

// Head through a window.
Head ReadHead(WindowReader& in, const TBigEntry& e) {
  Head h;
  if (e.Offset == 0 || e.Size == 0) return h;
  h.stored = e.Size;
  h.unpacked = e.Size;
  // The whole entry must lie inside the archive, its head alone is not enough.
  if (!in.Holds(e.Offset, e.Size)) throw EFileError(kReadError);
  const int64_t want = std::min<int64_t>(e.Size, 5);
  const uint8_t* head = in.Get(e.Offset, want);
  if (e.Size < 2 || head[0] != 0x10 || head[1] != 0xFB) return h;
  h.packed = true;
  h.unpacked = StatedSize(head, static_cast<int32_t>(want));
  return h;
}

// Memory one comparison thread keeps from archive to archive: filling
// fresh memory costs the system more than reading into it.
struct CompareBuffers {
  std::vector<uint8_t> a, b;
  std::vector<std::unique_ptr<uint8_t[]>> windows;
  // Window i, made on first use.
  uint8_t* Window(size_t i) {
    while (windows.size() <= i) {
      windows.emplace_back(new uint8_t[static_cast<size_t>(WindowReader::kWindow)]);
    }
    return windows[i].get();
  }
};

// True when the two entries' stored bytes, of the same length, are equal:
// through the windows, or block by block past them, so that a large entry
// costs no more memory than a block and the first difference ends the
// reading.
bool SameStored(WindowReader& inA, const TBigEntry& ea, WindowReader& inB, const TBigEntry& eb,
                int64_t length, CompareBuffers& buf) {
  if (length == 0) return true;
  const uint8_t* a = length <= WindowReader::kWindow ? inA.Get(ea.Offset, length) : nullptr;
  const uint8_t* b = length <= WindowReader::kWindow ? inB.Get(eb.Offset, length) : nullptr;
  if (a && b) return std::memcmp(a, b, static_cast<size_t>(length)) == 0;
  for (int64_t done = 0; done < length; done += kBlock) {
    const int64_t n = std::min(kBlock, length - done);
    inA.ReadInto(ea.Offset + done, n, buf.a);
    inB.ReadInto(eb.Offset + done, n, buf.b);
    if (buf.a != buf.b) return false;
  }
  return true;
}

// True when the two entries hold the same unpacked bytes.
bool SameUnpacked(WindowReader& inA, const TBigEntry& ea, WindowReader& inB, const TBigEntry& eb,
                  CompareBuffers& buf) {
  const Head ha = ReadHead(inA, ea);
  const Head hb = ReadHead(inB, eb);
  if (ha.unpacked >= 0 && hb.unpacked >= 0 && ha.unpacked != hb.unpacked) return false;
  // Equal stored bytes are equal without unpacking.
  if (ha.stored == hb.stored && SameStored(inA, ea, inB, eb, ha.stored, buf)) return true;
  if (!ha.packed && !hb.packed) return false;
  // A packed side whose stored bytes differ: the unpacked forms decide.
  inA.ReadInto(ea.Offset, ha.stored, buf.a);
  inB.ReadInto(eb.Offset, hb.stored, buf.b);
  Unpack(buf.a, ha.packed);
  Unpack(buf.b, hb.packed);
  return buf.a == buf.b;
}

// What the first bytes of an entry tell, as forming the table reads them:
// packed (10 FB and more than 3 bytes stored) with the unpacked size its
// head states, or plain with its stored size.
struct HeadFacts {
  int64_t unpacked = 0;
  bool packed = false;
};

// The HeadFacts of every entry of big whose want flag is set (all when
// want is empty), read from the plain archive of length bytes. A read call
// costs more than copying some KB, so heads up to kGap apart are read
// together, in reads of up to kSpan bytes.
std::vector<HeadFacts> ReadHeadFacts(const TpelkBIG& big, int64_t length,
                                     const std::vector<bool>& want) {
  constexpr int64_t kHead = 5;
  constexpr int64_t kGap = 32 * 1024;
  constexpr int64_t kSpan = 256 * 1024;
  const std::vector<TBigEntry>& entries = big.Entries;
  std::vector<HeadFacts> out(entries.size());
  auto judge = [&](size_t i, const uint8_t* h) {
    if (entries[i].Size > 3 && h[0] == 0x10 && h[1] == 0xFB) {
      out[i].packed = true;
      out[i].unpacked = int64_t{h[2]} << 16 | int64_t{h[3]} << 8 | h[4];
    }
  };
  std::vector<uint32_t> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    out[i].unpacked = entries[i].Size;
    if (want.empty() || want[i]) order.push_back(static_cast<uint32_t>(i));
  }
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return entries[a].Offset < entries[b].Offset; });
  std::vector<uint8_t> buf(static_cast<size_t>(kSpan + kHead));
  for (size_t first = 0; first < order.size();) {
    const int64_t start = entries[order[first]].Offset;
    size_t last = first;
    while (last + 1 < order.size()) {
      const int64_t next = entries[order[last + 1]].Offset;
      if (next - entries[order[last]].Offset > kGap || next + kHead - start > kSpan) break;
      ++last;
    }
    const int64_t end = std::min(length, entries[order[last]].Offset + kHead);
    const int64_t got = end > start ? big.Stream->ReadAt(start, buf.data(), end - start) : 0;
    for (size_t q = first; q <= last; ++q) {
      const TBigEntry& e = entries[order[q]];
      const int64_t at = e.Offset - start;
      if (got - at >= kHead) judge(order[q], buf.data() + at);
    }
    first = last + 1;
  }
  return out;
}

// The entries of fs by name: for each name the entry "-o" would leave (the
// last in listing order), and the names in the order of their first entry.
// Each name of a directory once: the entry it leads to is its last one (as
// for "-o"), its place in the listing its first. Sorted by a hash of the
// name, two directories are matched in one pass over both; a hash map of
// tens of thousands of names costs a cache miss or more per look-up.
struct NameSlot {
  size_t hash;
  std::string_view name;  // points into the archive's directory
  size_t first;           // position in the listing
  TEntryRef last;
};

bool SlotBefore(const NameSlot& x, const NameSlot& y) {
  if (x.hash != y.hash) return x.hash < y.hash;
  return x.name < y.name;
}

std::vector<NameSlot> IndexNames(const TPFS& fs) {
  std::vector<NameSlot> all;
  size_t total = 0;
  for (const auto& big : fs.Bigs) total += big ? big->Entries.size() : 0;
  all.reserve(total);
  const std::hash<std::string_view> hash;
  for (const auto& big : fs.Bigs) {
    if (!big) continue;
    for (size_t i = 0; i < big->Entries.size(); ++i) {
      const std::string_view name = big->Entries[i].Name;
      all.push_back(NameSlot{hash(name), name, all.size(), TEntryRef{big.get(), int32_t(i)}});
    }
  }
  // Stable, so that a name's entries stay in listing order.
  std::stable_sort(all.begin(), all.end(), SlotBefore);
  size_t kept = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (kept > 0 && all[kept - 1].hash == all[i].hash && all[kept - 1].name == all[i].name) {
      all[kept - 1].last = all[i].last;
    } else {
      all[kept++] = all[i];
    }
  }
  all.resize(kept);
  return all;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

int32_t ReportUnreadableArchives(TPFS& fs) {
  if (!fs.Mounted || !fs.Fat) return 0;
  std::vector<long> uses(fs.Bigs.size(), 0);
  for (const TFatEntry& e : fs.Fat->Entries) {
    if (e.Archive < uses.size()) ++uses[e.Archive];
  }
  int32_t count = 0;
  for (size_t k = 0; k < fs.Bigs.size(); ++k) {
    const std::string& name = fs.Fat->ArchiveNames[k];
    if (!IsPlainArchiveName(name)) continue;
    const std::string path = platform::JoinPath(fs.FsDir, name);
    if (!fs.Bigs[k]) {
      if (uses[k] == 0) continue;
      fs.AddError(esWarning, MsgArchiveMissingForEntries(path, uses[k]));
      ++count;
    } else if (fs.ArchiveRefused(k)) {
      fs.AddError(esWarning, MsgArchiveUnreadable(path));
      ++count;
    }
  }
  return count;
}

bool MatchesAnyMask(const std::vector<std::string>& masks, const std::string& name) {
  return std::any_of(masks.begin(), masks.end(),
                     [&](const std::string& m) { return platform::MatchesMask(m, name); });
}

TEntryFactsArray ListEntries(TPFS& fs, const std::vector<std::string>& patterns) {
  fs.Phase = kPhaseListing;
  ReportUnreadableArchives(fs);
  const size_t count = fs.Bigs.size();
  auto listed = [&](const std::string& name) {
    return patterns.empty() || MatchesAnyMask(patterns, name);
  };
  auto readable = [&](size_t k) {
    return fs.Bigs[k] && !fs.ArchiveRefused(k) && fs.Bigs[k]->Stream;
  };

  // The heads are most of the work; archives do not share files, so they
  // are read side by side.
  std::vector<std::vector<HeadFacts>> heads(count);
  std::vector<int64_t> lengths(count, 0);
  RunOnAllCores(count, [&](size_t k) {
    if (!readable(k)) return;
    const TpelkBIG& big = *fs.Bigs[k];
    lengths[k] = big.Stream->Length();
    std::vector<bool> want;
    if (!patterns.empty()) {
      want.resize(big.Entries.size());
      for (size_t i = 0; i < want.size(); ++i) want[i] = listed(big.Entries[i].Name);
    }
    heads[k] = ReadHeadFacts(big, lengths[k], want);
  });

  // Tens of thousands of entries: growing the list step by step costs more
  // page faults than the heads' reads.
  size_t expected = 0;
  for (const auto& h : heads) expected += h.size();
  if (fs.Fat) expected = std::max(expected, fs.Fat->Entries.size());
  TEntryFactsArray out;
  out.reserve(expected);
  for (size_t k = 0; k < count; ++k) {
    if (!fs.Bigs[k] || fs.ArchiveRefused(k)) {
      // Only the table knows these entries, by hash: their names are
      // unknown, so no pattern lists them.
      if (!patterns.empty() || !fs.Fat || !IsPlainArchiveName(fs.Fat->ArchiveNames[k])) continue;
      for (const TFatEntry& e : fs.Fat->Entries) {
        if (e.Archive != k) continue;
        TEntryFacts f;
        f.Archive = k;
        f.NameKnown = false;
        f.Unpacked = e.Size;
        f.Compressed = e.Compressed != 0 ? 1 : 0;
        out.push_back(std::move(f));
      }
      continue;
    }
    const TpelkBIG& big = *fs.Bigs[k];
    if (heads[k].size() != big.Entries.size()) continue;  // not readable
    long pastEnd = 0;
    std::string firstPastEnd;
    for (size_t i = 0; i < big.Entries.size(); ++i) {
      const TBigEntry& e = big.Entries[i];
      if (!listed(e.Name)) continue;
      TEntryFacts f;
      f.Archive = k;
      f.Name = e.Name;
      f.Stored = e.Size;
      if (e.Offset != 0 && e.Size != 0 && int64_t{e.Offset} + e.Size > lengths[k]) {
        if (pastEnd++ == 0) firstPastEnd = e.Name;
      } else {
        // The table may force other values for some names the game reads;
        // the listing tells what the entry holds.
        f.Unpacked = heads[k][i].unpacked;
        f.Compressed = heads[k][i].packed ? 1 : 0;
      }
      out.push_back(std::move(f));
    }
    if (pastEnd > 0) {
      fs.AddError(esWarning,
                  MsgArchiveDamaged(big.FileName, MsgEntriesPastEnd(pastEnd, firstPastEnd)));
    }
  }
  return out;
}

TEntryRef FindEntry(const TPFS& fs, const std::string& name) {
  TEntryRef found;
  for (const auto& big : fs.Bigs) {
    if (!big) continue;
    for (size_t i = 0; i < big->Entries.size(); ++i) {
      if (big->Entries[i].Name == name) found = TEntryRef{big.get(), static_cast<int32_t>(i)};
    }
  }
  return found;
}

void ReadUnpacked(const TpelkBIG& big, int32_t index,
                  const std::function<void(const uint8_t*, size_t)>& sink) {
  const TBigEntry& e = big.Entries.at(static_cast<size_t>(index));
  const Head h = ReadHead(big, e);
  if (h.stored == 0) return;
  if (h.packed) {
    std::vector<uint8_t> packed;
    ReadWhole(big, e, packed);
    std::vector<uint8_t> plain;
    int32_t plainLen = 0;
    DecompressBuffer(packed.data(), static_cast<int32_t>(packed.size()), plain, plainLen);
    sink(plain.data(), static_cast<size_t>(std::max(plainLen, 0)));
    return;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(kBlock, h.stored)));
  for (int64_t done = 0; done < h.stored;) {
    const int64_t n = std::min(kBlock, h.stored - done);
    if (big.Stream->ReadAt(e.Offset + done, buf.data(), n) != n) throw EFileError(kReadError);
    sink(buf.data(), static_cast<size_t>(n));
    done += n;
  }
}

namespace {

std::string LowerName(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The game folder whose record folder path (as FinalPath gives it) lies in,
// or "".
std::string RecordsOwner(const std::string& path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t sep = path.find_first_of("/\\", at);
    if (sep == std::string::npos) sep = path.size();
    if (platform::MatchesMask(undo::kUndoFolder, path.substr(at, sep - at))) {
      return at > 1 ? path.substr(0, at - 1) : path.substr(0, at);
    }
    at = sep + 1;
  }
  return std::string();
}

}  // namespace

TGameFileGuard::TGameFileGuard(const TPFS& fs, const std::string& target) {
  if (fs.Fat) AddGame(fs.FsDir, fs.Fat->ArchiveNames);
  const std::string table = platform::JoinPath(target.empty() ? "." : target, "pelk.fat");
  if (!platform::FileExists(table)) return;
  std::vector<std::string> archives;
  try {
    archives = TpelkFAT(table).ArchiveNames;
  } catch (const EFileError&) {
    // Its table and header files are still its own.
  }
  AddGame(target.empty() ? "." : target, archives);
}

void TGameFileGuard::AddGame(const std::string& dir, const std::vector<std::string>& archiveNames) {
  TGame game;
  game.Dir = dir;
  if (!platform::GetFileIdentity(dir, game.Id)) return;
  for (const TGame& g : games_) {
    if (g.Id == game.Id) return;
  }
  game.Folds = platform::FoldsCase(dir);
  std::vector<std::string> names = {"pelk.fat"};
  for (size_t k = 0; k < archiveNames.size(); ++k) {
    if (IsPlainArchiveName(archiveNames[k])) names.push_back(archiveNames[k]);
    char header[24];
    std::snprintf(header, sizeof header, "zdata_%.2d.bh", static_cast<int>(k));
    names.push_back(header);
  }
  for (const std::string& name : names) {
    platform::FileIdentity id;
    if (platform::GetFileIdentity(platform::JoinPath(dir, name), id)) files_.emplace_back(id, dir);
    game.Names.push_back(game.Folds ? LowerName(name) : name);
  }
  games_.push_back(std::move(game));
}

std::string TGameFileGuard::GameOf(const std::string& dest) {
  const std::string full = platform::AbsolutePath(dest);
  const std::string parent = platform::DirName(full);
  const auto [it, added] = folders_.try_emplace(parent);
  TFolder& folder = it->second;
  if (added) {
    folder.RecordsOf = RecordsOwner(platform::FinalPath(parent.empty() ? "." : parent));
    platform::FileIdentity id;
    if (platform::GetFileIdentity(parent.empty() ? "." : parent, id)) {
      for (size_t g = 0; g < games_.size(); ++g) {
        if (games_[g].Id == id) folder.Game = static_cast<int>(g);
      }
    }
  }
  if (!folder.RecordsOf.empty()) return folder.RecordsOf;
  if (folder.Game >= 0) {
    const TGame& game = games_[static_cast<size_t>(folder.Game)];
    const std::string base =
        game.Folds ? LowerName(platform::BaseName(full)) : platform::BaseName(full);
    for (const std::string& name : game.Names) {
      if (name == base) return game.Dir;
    }
    if (platform::MatchesMask(undo::kUndoFolder, base)) return game.Dir;
  }
  // Elsewhere, by what the file is: a link to a game file, another name of it.
  platform::FileIdentity id;
  if (files_.empty() || !platform::GetFileIdentity(full, id)) return std::string();
  for (const auto& [file, dir] : files_) {
    if (file == id) return dir;
  }
  return std::string();
}

int32_t ExtractMatching(TPFS& fs, const std::string& target,
                        const std::vector<std::string>& patterns) {
  fs.Phase = kPhaseExtractingFiles;
  int32_t warnings = ReportUnreadableArchives(fs);

  struct Job {
    const TpelkBIG* big = nullptr;
    int32_t index = -1;
    std::string dest;
    std::string error;
    int32_t produced = 0;
    int32_t stated = 0;
  };
  std::vector<Job> jobs;
  std::unordered_map<std::string, size_t> byFile;  // exact file name -> job
  std::vector<long> hits(patterns.size(), 0);
  TFoldedNames taken(platform::FoldsCase(target.empty() ? "." : target));
  TGameFileGuard guard(fs, target);
  for (const auto& big : fs.Bigs) {
    if (!big) continue;
    for (size_t i = 0; i < big->Entries.size(); ++i) {
      const std::string& name = big->Entries[i].Name;
      bool matched = false;
      for (size_t p = 0; p < patterns.size(); ++p) {
        if (platform::MatchesMask(patterns[p], name)) {
          ++hits[p];
          matched = true;
        }
      }
      if (!matched) continue;
      if (!IsExportableName(name)) {
        fs.AddError(esWarning, MsgRefusedEntryName(name, big->FileName));
        ++warnings;
        continue;
      }
      const std::string flat = FlatName(name);
      if (platform::IsReservedName(flat)) {
        fs.AddError(esWarning, MsgReservedEntryName(name, big->FileName));
        ++warnings;
        continue;
      }
      const std::string dest = platform::JoinPath(target, flat);
      const std::string game = guard.GameOf(dest);
      if (!game.empty()) {
        fs.AddError(esWarning, MsgExtractOverGameFile(name, big->FileName, dest, game));
        ++warnings;
        continue;
      }
      // Where the folder takes two names for one file, the first entry's
      // file is not written over by another's.
      if (const TFoldedNames::TTaken* earlier = taken.Take(flat, name, big->FileName)) {
        fs.AddError(esWarning, MsgCaseClash(name, big->FileName, earlier->Name, earlier->Archive));
        ++warnings;
        continue;
      }
      Job job{big.get(), static_cast<int32_t>(i), platform::JoinPath(target, flat), "", 0, 0};
      // A later entry of the same file name is what "-o" leaves there.
      const auto [it, added] = byFile.try_emplace(flat, jobs.size());
      if (added) {
        jobs.push_back(std::move(job));
      } else {
        jobs[it->second] = std::move(job);
      }
    }
  }

  // Files whose names differ only in letter case are one file where the
  // system ignores case: they are written one after the other, in order, by
  // one thread; everything else side by side.
  std::unordered_map<std::string, size_t> groupOf;
  std::vector<std::vector<size_t>> groups;
  for (size_t j = 0; j < jobs.size(); ++j) {
    const auto [it, added] =
        groupOf.try_emplace(LowerAscii(platform::BaseName(jobs[j].dest)), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(j);
  }
  std::unordered_map<const TpelkBIG*, int64_t> lengths;
  for (const Job& job : jobs) {
    if (lengths.count(job.big) == 0) {
      lengths[job.big] = job.big->Stream ? job.big->Stream->Length() : 0;
    }
  }
  // One read per entry into memory each thread keeps; only entries larger
  // than that are copied in blocks.
  constexpr int64_t kWholeLimit = 16 << 20;
  auto extract = [&](Job& job, std::vector<uint8_t>& stored, std::vector<uint8_t>& plain) {
    const TBigEntry& e = job.big->Entries[static_cast<size_t>(job.index)];
    const int64_t n = e.Offset == 0 ? 0 : e.Size;
    if (int64_t{e.Offset} + n > lengths.at(job.big)) throw EFileError(kReadError);
    std::unique_ptr<platform::FileStream> out = TpelkBIG::CreateExportFile(job.dest);
    try {
      const platform::FileStream& in = *job.big->Stream;
      uint8_t head[2] = {0, 0};
      const bool whole = n <= kWholeLimit;
      if (whole) {
        if (stored.size() < static_cast<size_t>(n)) stored.resize(static_cast<size_t>(n));
        if (n > 0 && in.ReadAt(e.Offset, stored.data(), n) != n) throw EFileError(kReadError);
        if (n >= 2) std::memcpy(head, stored.data(), 2);
      } else if (in.ReadAt(e.Offset, head, 2) != 2) {
        throw EFileError(kReadError);
      }
      if (n >= 2 && head[0] == 0x10 && head[1] == 0xFB) {
        if (!whole) {
          stored.resize(static_cast<size_t>(n));
          if (in.ReadAt(e.Offset, stored.data(), n) != n) throw EFileError(kReadError);
        }
        int32_t plainLen = 0;
        DecodePacked(stored.data(), static_cast<int32_t>(n), plain, plainLen, job.produced);
        job.stated = plainLen;
        out->Write(plain.data(), std::max(plainLen, 0));
      } else if (whole) {
        out->Write(stored.data(), n);
      } else {
        ReadUnpacked(*job.big, job.index, [&](const uint8_t* data, size_t len) {
          out->Write(data, static_cast<int64_t>(len));
        });
      }
      out->Close();
    } catch (const EFileError&) {
      // No half file is left behind.
      out->Close();
      platform::DeleteFile(job.dest);
      throw;
    }
  };
  const size_t threads =
      std::min<size_t>(groups.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  RunOnAllCores(threads, [&](size_t) {
    std::vector<uint8_t> stored, plain;
    for (size_t g; (g = next++) < groups.size();) {
      for (size_t j : groups[g]) {
        try {
          extract(jobs[j], stored, plain);
        } catch (const EFileError& error) {
          jobs[j].error = error.Told();
        }
      }
    }
  });

  long written = 0;
  for (const Job& job : jobs) {
    if (!job.error.empty()) {
      fs.AddError(esWarning, MsgCantReadEntry(job.big->Entries[static_cast<size_t>(job.index)].Name,
                                              job.big->FileName, job.error));
      ++warnings;
      continue;
    }
    ReportBadLength(job.produced, job.stated);
    ++written;
  }
  for (size_t p = 0; p < patterns.size(); ++p) {
    if (hits[p] > 0) continue;
    fs.AddError(esWarning, MsgNoSuchFileInBigs(taExtract, patterns[p]));
    ++warnings;
  }
  fs.AddError(esNote, MsgExtractSummary(written, target));
  return warnings;
}

TDiffResult CompareFs(TPFS& a, TPFS& b) {
  b.Phase = kPhaseComparing;
  TDiffResult result;
  std::vector<NameSlot> index[2];
  RunOnAllCores(2, [&](size_t k) { index[k] = IndexNames(k == 0 ? a : b); });
  const std::vector<NameSlot>& inA = index[0];
  const std::vector<NameSlot>& inB = index[1];

  // The names in both, with their outcome kept so that the lines come out
  // in order. They are compared per archive of b, in the order the entries
  // lie there, so that both sides are mostly read front to back in windows;
  // archives side by side.
  enum Outcome : uint8_t { kSame, kDiffers, kFailed };
  struct Pair {
    TEntryRef a, b;
    int32_t offsetInB = 0;
  };
  struct Line {
    size_t first;  // in b's listing, or a's for a name only there
    const NameSlot* slot;
    const NameSlot* inA;  // the same name in a, if there
    size_t common = 0;    // its index in common
  };
  std::vector<Pair> common;
  std::vector<Line> linesB;
  std::vector<Line> onlyA;
  linesB.reserve(inB.size());
  for (size_t i = 0, j = 0; i < inA.size() || j < inB.size();) {
    if (j == inB.size() || (i < inA.size() && SlotBefore(inA[i], inB[j]))) {
      onlyA.push_back(Line{inA[i].first, &inA[i], nullptr});
      ++i;
    } else if (i == inA.size() || SlotBefore(inB[j], inA[i])) {
      linesB.push_back(Line{inB[j].first, &inB[j], nullptr});
      ++j;
    } else {
      linesB.push_back(Line{inB[j].first, &inB[j], &inA[i]});
      ++i;
      ++j;
    }
  }
  const auto inListingOrder = [](const Line& x, const Line& y) { return x.first < y.first; };
  std::sort(linesB.begin(), linesB.end(), inListingOrder);
  std::sort(onlyA.begin(), onlyA.end(), inListingOrder);
  for (Line& line : linesB) {
    if (!line.inA) continue;
    line.common = common.size();
    const TEntryRef rb = line.slot->last;
    common.push_back(Pair{line.inA->last, rb, rb.Big->Entries[size_t(rb.Index)].Offset});
  }
  std::vector<Outcome> outcome(common.size(), kSame);
  std::vector<std::string> errors(common.size());
  std::unordered_map<const TpelkBIG*, size_t> bucketOf;
  std::vector<std::vector<size_t>> buckets;
  for (size_t c = 0; c < common.size(); ++c) {
    const auto [it, added] = bucketOf.try_emplace(common[c].b.Big, buckets.size());
    if (added) buckets.emplace_back();
    buckets[it->second].push_back(c);
  }
  auto compare = [&](size_t k, CompareBuffers& buf) {
    std::vector<size_t>& bucket = buckets[k];
    std::stable_sort(bucket.begin(), bucket.end(), [&](size_t x, size_t y) {
      return common[x].offsetInB < common[y].offsetInB;
    });
    WindowReader inB2(*common[bucket.front()].b.Big, buf.Window(0));
    std::unordered_map<const TpelkBIG*, std::unique_ptr<WindowReader>> readersA;
    for (size_t c : bucket) {
      const TEntryRef ra = common[c].a;
      const TEntryRef rb = common[c].b;
      std::unique_ptr<WindowReader>& inA2 = readersA[ra.Big];
      if (!inA2) inA2 = std::make_unique<WindowReader>(*ra.Big, buf.Window(readersA.size()));
      try {
        const bool same = SameUnpacked(*inA2, ra.Big->Entries[static_cast<size_t>(ra.Index)],
                                       inB2, rb.Big->Entries[static_cast<size_t>(rb.Index)], buf);
        outcome[c] = same ? kSame : kDiffers;
      } catch (const EFileError& error) {
        outcome[c] = kFailed;
        errors[c] = error.Told();
      }
    }
  };
  const size_t threads =
      std::min<size_t>(buckets.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  RunOnAllCores(threads, [&](size_t) {
    CompareBuffers buf;
    for (size_t k; (k = next++) < buckets.size();) compare(k, buf);
  });

  for (const Line& line : linesB) {
    const std::string_view name = line.slot->name;
    if (!line.inA) {
      result.Lines.push_back(TDiffLine{'+', std::string(name)});
      ++result.Added;
      continue;
    }
    const size_t c = line.common;
    switch (outcome[c]) {
      case kSame:
        ++result.Same;
        break;
      case kDiffers:
        result.Lines.push_back(TDiffLine{'~', std::string(name)});
        ++result.Changed;
        break;
      case kFailed:
        b.AddError(esWarning, MsgCantCompare(std::string(name), errors[c]));
        ++result.Unreadable;
        break;
    }
  }
  for (const Line& line : onlyA) {
    result.Lines.push_back(TDiffLine{'-', std::string(line.slot->name)});
    ++result.Removed;
  }
  return result;
}
