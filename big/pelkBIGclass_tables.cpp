// What an archive tells the outside: its header file, its table entries and
// which of its names may become file names.
//
// Header file (.bh), L = 16 + 8 * entry count:
//   0   4  "BINF"
//   4   4  L, little-endian
//   8   4  entry count, big-endian
//   12  4  L, big-endian (the whole file is header)
//   16  8  per entry: Offset (BE), Size (BE); no names
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "big/pelkBIGclass.h"
#include "fat/pelkint.h"
#include "undo/pelkUndo.h"

namespace {

// What a table entry needs of an entry's data: the packed header's mark and
// its unpacked length.
constexpr int64_t kHeadBytes = 5;

// Files the game reads with a size of its own; the last one also must be
// recorded as plain whatever its data looks like.
constexpr Triskrec kRiskyFiles[] = {
    {"ball____model58__*.o", 99200, 3},
    {"ballhud____model311279296875*.o", 25472, 3},
    {"ball____model8428955078125*.o", 25472, 3},
    {"net_left____model1020191539*.o", 33024, 3},
    {"net_right____model1020191531*.o", 28448, 3},
    {"player____model60*_0.o", 73552, 3},
    {"setplays.big", 21229, 0},
};

}  // namespace

std::vector<uint8_t> TpelkBIG::HeaderFileBytes() const {
  const int64_t len = 16 + 8 * static_cast<int64_t>(Entries.size());
  if (len > std::numeric_limits<int32_t>::max()) throw EFileError(FileName + kArchiveLimitText);
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  uint8_t* p = bytes.data();
  std::memcpy(p, "BINF", 4);
  StoreLE32(p + 4, static_cast<uint32_t>(len));
  StoreBE32(p + 8, static_cast<uint32_t>(Entries.size()));
  StoreBE32(p + 12, static_cast<uint32_t>(len));
  p += 16;
  for (const TBigEntry& e : Entries) {
    StoreBE32(p, static_cast<uint32_t>(e.Offset));
    StoreBE32(p + 4, static_cast<uint32_t>(e.Size));
    p += 8;
  }
  return bytes;
}

void TpelkBIG::WriteHeaderFile(const std::string& path) const {
  const std::vector<uint8_t> bytes = HeaderFileBytes();
  undo::BeforeWriteBytes(path, bytes);
  platform::WriteFileBytes(path, bytes);
}

void TpelkBIG::FillTableEntry(int32_t index, TFatEntry& entry) {
  const TBigEntry& e = Entries.at(static_cast<size_t>(index));
  uint8_t head[kHeadBytes] = {};
  // A read at or past the end gets nothing, like an offset outside the
  // file, without asking the file's length for every entry.
  const int64_t got = ArchiveStream().ReadAt(e.Offset, head, kHeadBytes);
  entry = TableEntryFor(index, head, got);
}

std::vector<TFatEntry> TpelkBIG::TableEntries() {
  std::vector<TFatEntry> out;
  TableEntries(out);
  return out;
}

void TpelkBIG::TableEntries(std::vector<TFatEntry>& out) {
  const size_t n = Entries.size();
  out.resize(n);
  if (n == 0) return;
  platform::FileStream& s = ArchiveStream();

  // Most entries are small, so the heads of neighbours share a few pages:
  // one read takes a whole cluster, and a gap too wide to be worth copying
  // starts the next one.
  constexpr int64_t kMaxGap = 8 * 1024;
  constexpr int64_t kMaxSpan = 64 * 1024;
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [this](uint32_t a, uint32_t b) { return Entries[a].Offset < Entries[b].Offset; });
  // Not cleared first: a read fills what is used of it.
  const std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(kMaxSpan)]);
  for (size_t first = 0; first < n;) {
    const int64_t start = Entries[order[first]].Offset;
    size_t last = first;
    while (last + 1 < n) {
      const int64_t next = Entries[order[last + 1]].Offset;
      if (next - Entries[order[last]].Offset > kMaxGap || next + kHeadBytes - start > kMaxSpan)
        break;
      ++last;
    }
    const int64_t got = s.ReadAt(start, buf.get(), Entries[order[last]].Offset + kHeadBytes - start);
    for (size_t q = first; q <= last; ++q) {
      const int64_t at = Entries[order[q]].Offset - start;
      const int64_t have = std::clamp<int64_t>(got - at, 0, kHeadBytes);
      out[order[q]] = TableEntryFor(static_cast<int32_t>(order[q]), buf.get() + at, have);
    }
    first = last + 1;
  }
}

void TpelkBIG::ReadTable(TableRead& read) {
  read.layouts = layouts_;
  read.rewrites = rewritten_.size();
  TableEntries(read.entries);
}

void TpelkBIG::UpdateTable(TableRead& read) {
  if (read.layouts != layouts_ || read.entries.size() != Entries.size()) {
    ReadTable(read);
    return;
  }
  if (read.rewrites == rewritten_.size()) return;
  // The ranges since, merged, so that the last one starting before a head
  // is the only one that can hold it.
  std::vector<std::pair<int64_t, int64_t>> ranges(rewritten_.begin() + read.rewrites,
                                                  rewritten_.end());
  std::sort(ranges.begin(), ranges.end());
  size_t merged = 0;
  for (const auto& r : ranges) {
    if (merged > 0 && r.first <= ranges[merged - 1].second) {
      ranges[merged - 1].second = std::max(ranges[merged - 1].second, r.second);
    } else {
      ranges[merged++] = r;
    }
  }
  ranges.resize(merged);
  for (size_t i = 0; i < Entries.size(); ++i) {
    const int64_t head = Entries[i].Offset;
    auto after = std::upper_bound(ranges.begin(), ranges.end(), head + kHeadBytes - 1,
                                  [](int64_t at, const auto& r) { return at < r.first; });
    if (after != ranges.begin() && std::prev(after)->second > head) {
      FillTableEntry(static_cast<int32_t>(i), read.entries[i]);
    }
  }
  read.rewrites = rewritten_.size();
}

TFatEntry TpelkBIG::TableEntryFor(int32_t index, const uint8_t* head, int64_t got) const {
  const TBigEntry& e = Entries.at(static_cast<size_t>(index));
  TFatEntry entry{};
  entry.HashLow = NameHashLow(e.Name);
  entry.HashHigh = NameHashHigh(e.Name);
  entry.FileIndex = index;

  int32_t riskySize = 0;
  uint8_t riskyCompression = 3;
  GetRiskyOverride(e.Name, riskySize, riskyCompression);

  // The packed header states the unpacked length in bytes 2..4.
  int32_t size = e.Size;
  uint8_t compressed = 0;
  if (got == kHeadBytes && head[0] == 0x10 && head[1] == 0xFB && e.Size > 3) {
    size = static_cast<int32_t>((uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 8) | head[4]);
    compressed = 1;
  }
  if (riskySize != 0) size = riskySize;
  if (riskyCompression != 3) compressed = riskyCompression;
  entry.Size = size;
  entry.Compressed = compressed;
  return entry;
}

void GetRiskyOverride(const std::string& name, int32_t& size, uint8_t& compression) {
  for (const Triskrec& row : kRiskyFiles) {
    if (platform::MatchesMask(row.Mask, name)) {
      size = row.Size;
      compression = row.Compression;
      return;
    }
  }
  size = 0;
  compression = 3;
}

bool IsExportableName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The unpack folder's own list: an entry exported under its name would be
  // overwritten by the list (also when the case differs, since paths are
  // found without case) and come back as list text.
  if (name.size() == 5 && platform::MatchesMask("~list", name)) return false;
  const bool windows = platform::kPathSep == '\\';
  for (char c : name) {
    // '/' becomes '!' on export; whatever else the platform reads as a
    // separator or a drive mark would lead out of the folder.
    if (c == '/') continue;
    if (c == platform::kPathSep) return false;
    // A line end would split the name in the list, and the rebuild would
    // lose the entry.
    if (c == '\r' || c == '\n') return false;
    if (windows && (static_cast<unsigned char>(c) < 32 || std::strchr("\\:<>\"|?*", c)))
      return false;
  }
  return true;
}
