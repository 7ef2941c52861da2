/*
 * Reads, writes and searches the table file whose layout the header describes. The constructor
 * checks each count against the bytes left in the file before allocating, then decodes names and
 * entries. Save writes the same fields back in the same order, after handing the bytes to the undo
 * record. IndexOf builds a hash index on demand, and Clear and AddEntry mark it stale.
 * CreateNewFat writes a fresh table with 99 archive names and no entries.
 */
#include "fat/pelkFATclass.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fat/pelkint.h"
#include "platform/platform.h"
#include "undo/pelkUndo.h"

namespace {

constexpr int kNameField = 16;
constexpr int kArchivesInNewTable = 99;

[[noreturn]] void RefuseTable(const std::string& path, const std::string& why) {
  throw EFileError(path + " is not a PELK FAT file." + why);
}

void PutName(std::vector<uint8_t>& out, const std::string& name) {
  uint8_t field[kNameField] = {};
  // Names longer than 16 bytes are cut; shorter ones keep the zero padding from the initializer.
  std::memcpy(field, name.data(), std::min<size_t>(name.size(), kNameField));
  out.insert(out.end(), field, field + kNameField);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  StoreLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

void PutEntry(std::vector<uint8_t>& out, const TFatEntry& e, int32_t entrySize) {
  uint8_t rec[kFatEntryRecordSize];
  StoreLE32(rec + 0, e.HashLow);
  StoreLE32(rec + 4, e.HashHigh);
  StoreLE32(rec + 8, static_cast<uint32_t>(e.FileIndex));
  StoreLE32(rec + 12, static_cast<uint32_t>(e.Size));
  rec[16] = e.Archive;
  rec[17] = e.Compressed;
  rec[18] = e.Reserved2[0];
  rec[19] = e.Reserved2[1];
  StoreLE32(rec + 20, e.Reserved);
  // Only the first entrySize bytes of the 24-byte record go out, so with EntrySize 20 the Reserved
  // word is not written.
  out.insert(out.end(), rec, rec + entrySize);
}

TFatEntry GetEntry(const uint8_t* p, int32_t entrySize) {
  // Zero-filled so that fields past entrySize read as 0, e.g. Reserved with EntrySize 20; the
  // constructor keeps entrySize within 1..24, so the copy stays inside rec.
  uint8_t rec[kFatEntryRecordSize] = {};
  std::memcpy(rec, p, static_cast<size_t>(entrySize));
  TFatEntry e;
  e.HashLow = LoadLE32(rec + 0);
  e.HashHigh = LoadLE32(rec + 4);
  e.FileIndex = static_cast<int32_t>(LoadLE32(rec + 8));
  e.Size = static_cast<int32_t>(LoadLE32(rec + 12));
  e.Archive = rec[16];
  e.Compressed = rec[17];
  e.Reserved2[0] = rec[18];
  e.Reserved2[1] = rec[19];
  e.Reserved = LoadLE32(rec + 20);
  return e;
}

uint64_t EntryHash(const TFatEntry& e) { return (uint64_t(e.HashHigh) << 32) | e.HashLow; }

// The high word has only 8 bits and the low one is a running product, so the
// hash is mixed before its top bits pick a slot. slots is a power of two.
size_t SlotOf(uint64_t hash, size_t slots) {
  const uint64_t mixed = (hash ^ (hash >> 29)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(mixed >> 32) & (slots - 1);
}

}  // namespace

uint32_t NameHashLow(const std::string& name) {
  uint32_t h = 4700322u;
  // Each byte is added and the sum multiplied by 33, wrapping modulo 2^32.
  for (unsigned char c : name) h = (h + c) * 33u;
  return h;
}

uint32_t NameHashHigh(const std::string& name) {
  const size_t len = name.size();
  // The name is walked from its last byte backwards, and v is reduced to 0..255 after each byte;
  // an empty name returns 226. Example "a" (byte 97, length 1): v = 226 + 64 = 290, then 290 +
  // 97*97 = 9699, and 9699 % 256 = 227.
  uint32_t v = 226u + static_cast<uint32_t>(len % 8) * 64u;
  uint32_t m = 97;
  for (size_t i = 1; i <= len; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[len - i]);
    v = v + c * m;
    // The multiplier stays 97 for the last two bytes and then grows by 32 per byte, modulo 256.
    if (i > 1) m += 32;
    if (m >= 256) m -= 256;
    v %= 256;
  }
  return v;
}

uint64_t NameHash(const std::string& name) {
  return (uint64_t(NameHashHigh(name)) << 32) | NameHashLow(name);
}

TpelkFAT::TpelkFAT(const std::string& fileName) {
  platform::FileStream in(fileName, platform::FileStream::Mode::kRead);
  uint8_t block[12];
  in.ReadExact(block, 12);
  if (std::memcmp(block, "BFAT", 4) != 0) RefuseTable(fileName, "");
  std::memcpy(Magic, block, 4);
  Reserved = LoadLE32(block + 4);
  ArchiveCount = static_cast<int32_t>(LoadLE32(block + 8));
  if (ArchiveCount < 0) {
    RefuseTable(fileName, " ArchiveCount is " + std::to_string(ArchiveCount) + ".");
  }

  // Counts come from outside: nothing is allocated beyond what the file holds.
  const int64_t fileLen = in.Length();
  const int64_t namesLen = int64_t(ArchiveCount) * kNameField;
  // fileLen - 12 is what remains after the 12-byte header.
  if (namesLen > fileLen - 12) throw EFileError("Stream read error");
  std::vector<uint8_t> names(static_cast<size_t>(namesLen));
  in.ReadExact(names.data(), namesLen);
  ArchiveNames.reserve(static_cast<size_t>(ArchiveCount));
  for (int32_t k = 0; k < ArchiveCount; ++k) {
    const uint8_t* f = names.data() + size_t(k) * kNameField;
    // Bytes up to 32 (NUL, space, control) are trimmed from both ends of the 16-byte field.
    int b = 0, e = kNameField;
    while (b < e && f[b] <= 32) ++b;
    while (e > b && f[e - 1] <= 32) --e;
    ArchiveNames.emplace_back(reinterpret_cast<const char*>(f + b), size_t(e - b));
  }

  in.ReadExact(block, 12);
  EndMarker = LoadLE32(block);
  EntrySize = static_cast<int32_t>(LoadLE32(block + 4));
  EntryCount = static_cast<int32_t>(LoadLE32(block + 8));
  if (EntrySize < 1 || EntrySize > kFatEntryRecordSize) {
    RefuseTable(fileName, " EntrySize is " + std::to_string(EntrySize) + ".");
  }
  if (EntryCount < 0) {
    RefuseTable(fileName, " EntryCount is " + std::to_string(EntryCount) + ".");
  }
  const int64_t entriesLen = int64_t(EntryCount) * EntrySize;
  // The same guard for the entries, measured from the current read position.
  if (entriesLen > fileLen - in.Position()) throw EFileError("Stream read error");
  std::vector<uint8_t> raw(static_cast<size_t>(entriesLen));
  in.ReadExact(raw.data(), entriesLen);
  Entries.reserve(static_cast<size_t>(EntryCount));
  for (int32_t i = 0; i < EntryCount; ++i) {
    Entries.push_back(GetEntry(raw.data() + size_t(i) * size_t(EntrySize), EntrySize));
  }
  FileName = fileName;
}

void TpelkFAT::Save() {
  std::vector<uint8_t> out;
  out.reserve(24 + ArchiveNames.size() * kNameField + Entries.size() * size_t(EntrySize) + 4);
  out.insert(out.end(), Magic, Magic + 4);
  Put32(out, Reserved);
  Put32(out, static_cast<uint32_t>(ArchiveCount));
  for (int32_t k = 0; k < ArchiveCount; ++k) {
    // ArchiveCount decides how many name fields are written; missing names become all-zero fields.
    PutName(out, k < int32_t(ArchiveNames.size()) ? ArchiveNames[size_t(k)] : std::string());
  }
  Put32(out, EndMarker);
  Put32(out, static_cast<uint32_t>(EntrySize));
  // AddEntry and Clear keep EntryCount equal to Entries.size().
  Put32(out, static_cast<uint32_t>(EntryCount));
  for (const auto& e : Entries) PutEntry(out, e, EntrySize);
  Put32(out, EndMarker);

  undo::BeforeWriteBytes(FileName, out);
  platform::WriteFileBytes(FileName, out);
}

int32_t TpelkFAT::IndexOf(const std::string& name) const {
  if (Entries.empty()) return -1;
  if (!indexValid_ || indexedCount_ != Entries.size()) {
    // Slot count is a power of two, at least 16 and at least twice the entries, so a free slot
    // always ends a probe; 20 entries give 16, 32, then 64 slots.
    size_t slots = 16;
    while (slots < 2 * Entries.size()) slots *= 2;
    index_.assign(slots, 0);
    for (size_t i = 0; i < Entries.size(); ++i) {
      const uint64_t h = EntryHash(Entries[i]);
      size_t at = SlotOf(h, slots);
      while (index_[at] != 0 && EntryHash(Entries[index_[at] - 1]) != h) at = (at + 1) & (slots - 1);
      // A repeated hash keeps only its first entry, so the lookup answers like a scan from the
      // start.
      if (index_[at] == 0) index_[at] = static_cast<int32_t>(i) + 1;
    }
    indexValid_ = true;
    indexedCount_ = Entries.size();
  }
  const uint64_t h = NameHash(name);
  // Linear probing wraps through the mask and stops at the first free slot.
  for (size_t at = SlotOf(h, index_.size()); index_[at] != 0; at = (at + 1) & (index_.size() - 1)) {
    const int32_t i = index_[at] - 1;
    if (EntryHash(Entries[static_cast<size_t>(i)]) == h) return i;
  }
  return -1;
}

void TpelkFAT::Clear() {
  Entries.clear();
  EntryCount = 0;
  // EntryCount and the index must follow the emptied vector, or Save and IndexOf would use stale
  // values.
  indexValid_ = false;
}

void TpelkFAT::AddEntry(uint8_t archive, const TFatEntry& entry) {
  Entries.push_back(entry);
  Entries.back().Archive = archive;
  EntryCount = static_cast<int32_t>(Entries.size());
  indexValid_ = false;
}

void CreateNewFat(const std::string& fileName) {
  static constexpr uint8_t kMagic[4] = {'B', 'F', 'A', 'T'};
  std::vector<uint8_t> out;
  out.reserve(28 + size_t{kArchivesInNewTable} * kNameField);
  out.insert(out.end(), kMagic, kMagic + 4);
  Put32(out, 0);
  Put32(out, kArchivesInNewTable);
  for (int k = 0; k < kArchivesInNewTable; ++k) {
    char name[32];
    // %.2d yields two digits, e.g. zdata_07.big.
    std::snprintf(name, sizeof name, "zdata_%.2d.big", k);
    PutName(out, name);
  }
  // EndMarker, EntrySize 20 and zero entries, then the trailing copy of EndMarker.
  Put32(out, 0xFFFFFFFFu);
  Put32(out, 20);
  Put32(out, 0);
  Put32(out, 0xFFFFFFFFu);
  undo::BeforeWriteBytes(fileName, out);
  // The undo watcher sees the new content as it is written, and Commit puts the file in place.
  platform::ReplacingFile file(fileName);
  undo::NewContent content(fileName, &file.Stream());
  file.Stream().Write(out.data(), static_cast<int64_t>(out.size()));
  file.Commit();
}
