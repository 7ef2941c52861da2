// The table file pelk.fat: every file of a game directory, found by a 64-bit
// hash of its name.
//
// Layout, all numbers little-endian (A = ArchiveCount, E = EntrySize,
// N = EntryCount):
//   0             4      "BFAT"
//   4             4      Reserved (carried through unchanged)
//   8             4      ArchiveCount
//   12            16*A   archive names, NUL-padded to 16 bytes
//   12+16A        4      EndMarker (carried through unchanged)
//   16+16A        4      EntrySize (1..24; 20 in tables we make)
//   20+16A        4      EntryCount
//   24+16A        E*N    entries (first E bytes of the 24-byte record below)
//   24+16A+E*N    4      copy of EndMarker
// Entry record: 0 HashLow, 4 HashHigh, 8 FileIndex, 12 Size (unpacked),
//   16 Archive (byte), 17 Compressed (byte), 18 two zero bytes, 20 Reserved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TFatEntry {
  uint32_t HashLow = 0;
  uint32_t HashHigh = 0;
  int32_t FileIndex = 0;
  int32_t Size = 0;
  uint8_t Archive = 0;
  uint8_t Compressed = 0;
  uint8_t Reserved2[2] = {0, 0};
  uint32_t Reserved = 0;
};
using TFatEntryAr = std::vector<TFatEntry>;

inline constexpr int kFatEntryRecordSize = 24;

// One loaded table file. The constructor raises EFileError (the platform's
// texts, or the path followed by " is not a PELK FAT file.") on a file it
// cannot take; a constructed object is always complete.
class TpelkFAT {
 public:
  explicit TpelkFAT(const std::string& fileName);

  // Writes the object back to FileName, replacing the file in one rename so
  // that it is never left half written. Raises EFileError on failure.
  void Save();
  // Index of the first entry whose hash equals NameHash(name), or -1.
  int32_t IndexOf(const std::string& name) const;
  void Clear();
  // Appends a copy of entry with its Archive byte set to archive.
  void AddEntry(uint8_t archive, const TFatEntry& entry);

  TFatEntryAr Entries;
  char Magic[4] = {'B', 'F', 'A', 'T'};
  uint32_t Reserved = 0;
  int32_t ArchiveCount = 0;
  uint32_t EndMarker = 0xFFFFFFFFu;
  int32_t EntrySize = 20;
  int32_t EntryCount = 0;
  std::string FileName;
  std::vector<std::string> ArchiveNames;

 private:
  // First index per 64-bit hash, built on first lookup and dropped when the
  // entries change; gives the same answer as a scan from the start. Open
  // addressing over one array: a slot holds an entry's index + 1, 0 is free.
  // A table has tens of thousands of entries and a run looks up only some,
  // so building must cost little more than one pass.
  mutable std::vector<int32_t> index_;
  mutable bool indexValid_ = false;
  mutable size_t indexedCount_ = 0;  // Entries may also be changed directly
};

// Writes a new, empty table with the 99 names zdata_00.big .. zdata_98.big.
// Raises EFileError when the file cannot be written.
void CreateNewFat(const std::string& fileName);

uint32_t NameHashLow(const std::string& name);
uint32_t NameHashHigh(const std::string& name);
uint64_t NameHash(const std::string& name);
