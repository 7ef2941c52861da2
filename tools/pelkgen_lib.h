// Synthetic game directories for tests, benchmarks and the demo: a table made
// like a new one, archives written the way the tool writes them, plain and
// packed entries, names with and without a folder part, a few of the names
// the game reads with sizes of its own, whole-file packed archives and
// archives that have gone missing. Everything follows from the seed; no byte
// comes from a real game.
//
// Header-only so that tests can build directories in-process with exactly
// the entries they need (WriteArchive, FormTable) as well as run the tool.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "compress/pelkCompr.h"
#include "fat/pelkFATclass.h"
#include "platform/platform.h"

namespace pelkgen {

// splitmix64: small, fast and the same on every system.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n-1; 0 when n is 0.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }

 private:
  uint64_t state_;
};

// One file of an archive: its name as stored and the bytes stored for it.
struct FileSpec {
  std::string Name;
  std::vector<uint8_t> Data;
};

inline std::string ArchiveName(int k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "zdata_%.2d.big", k);
  return buf;
}

inline std::string HeaderName(int k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "zdata_%.2d.bh", k);
  return buf;
}

// Bytes that pack well but not trivially: short random runs from a small
// alphabet mixed with copies of what came before.
inline std::vector<uint8_t> MakeContent(Rng& rng, size_t size) {
  std::vector<uint8_t> out(size);
  size_t pos = 0;
  while (pos < size) {
    size_t len = 3 + rng.Below(62);
    if (len > size - pos) len = size - pos;
    if (pos < 16 || rng.Below(3) == 0) {
      for (size_t i = 0; i < len; ++i) out[pos + i] = static_cast<uint8_t>('A' + rng.Below(23));
    } else {
      size_t dist = 1 + rng.Below(std::min<size_t>(pos, 4096));
      for (size_t i = 0; i < len; ++i) out[pos + i] = out[pos + i - dist];
    }
    pos += len;
  }
  return out;
}

// RefPack form of data; stays plain when the format cannot hold it.
inline std::vector<uint8_t> Packed(const std::vector<uint8_t>& data) {
  if (static_cast<int64_t>(data.size()) > kMaxCompressInput) return data;
  std::vector<uint8_t> out(static_cast<size_t>(CompressBound(static_cast<int64_t>(data.size()))));
  int32_t len = 0;
  CompressBuffer(data.data(), static_cast<int32_t>(data.size()), out.data(), len);
  out.resize(static_cast<size_t>(len));
  return out;
}

// Plain standard streams: the files are new, and the tool's own streams
// would look every new name up in its folder without letter case first.
inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) throw EFileError("Cannot create file " + path);
}

// Writes the archive path holding files in this order, the way the tool
// builds archives: an unpack folder with its ~list, then BuildFromFolder.
// The folder (beside the archive) is removed again. Raises EFileError.
inline void WriteArchive(const std::string& path, const std::vector<FileSpec>& files) {
  const std::string stage = path + ".pelkgen-stage";
  std::error_code ec;
  std::filesystem::remove_all(stage, ec);
  std::filesystem::create_directories(stage, ec);
  try {
    std::string list;
    for (const FileSpec& f : files) {
      std::string flat = f.Name;
      std::replace(flat.begin(), flat.end(), '/', '!');
      WriteBytes(platform::JoinPath(stage, flat), f.Data);
      list += flat + "\r\n";
    }
    WriteBytes(platform::JoinPath(stage, "~list"), std::vector<uint8_t>(list.begin(), list.end()));
    TpelkBIG big(path);
    big.CreateNew();
    big.BuildFromFolder(platform::JoinPath(stage, "*.*"));
    big.Release();
  } catch (...) {
    std::filesystem::remove_all(stage, ec);
    throw;
  }
  std::filesystem::remove_all(stage, ec);
}

// Forms dir's table anew from the archives that exist, as "-fix" does, and
// writes their header files. tableArchives > 99 lists more names than a new
// table has (zdata_99.big and up).
inline void FormTable(const std::string& dir, int tableArchives = 99) {
  const std::string fatPath = platform::JoinPath(dir, "pelk.fat");
  if (!platform::FileExists(fatPath)) CreateNewFat(fatPath);
  TpelkFAT fat(fatPath);
  for (int k = static_cast<int>(fat.ArchiveNames.size()); k < tableArchives; ++k) {
    fat.ArchiveNames.push_back(ArchiveName(k));
  }
  fat.ArchiveCount = static_cast<int32_t>(fat.ArchiveNames.size());
  fat.Clear();
  for (size_t k = 0; k < fat.ArchiveNames.size(); ++k) {
    const std::string path = platform::JoinPath(dir, fat.ArchiveNames[k]);
    if (!platform::FileExists(path)) continue;
    TpelkBIG big(path);
    if (big.Open() != 0) continue;
    // The table's archive byte cannot name archives from 256 on.
    for (int32_t j = 0; k <= 255 && j < big.EntryCount; ++j) {
      TFatEntry e;
      big.FillTableEntry(j, e);
      fat.AddEntry(static_cast<uint8_t>(k), e);
    }
    big.WriteHeaderFile(platform::JoinPath(dir, HeaderName(static_cast<int>(k))));
  }
  fat.Save();
}

struct Options {
  std::string Dir;
  uint64_t Seed = 1;
  int Archives = 3;
  int TableArchives = 99;
  int64_t Entries = 40;
  int64_t Bytes = 256 * 1024;
  int64_t MaxEntry = 1 << 20;
  int CompressedPercent = 30;
  std::vector<int> Missing;
  std::vector<int> WholeCompressed;
  std::string Manifest;  // when set: one line per entry, see Generate
  // Sizes as a game has them (see WideSize) instead of evenly spread up to
  // twice the average; whole-file packed archives then stay small.
  bool WideSizes = false;
};

// Entries a whole-file packed archive takes in wide mode, and their largest
// size: together well below the 16 MiB its packed form can describe.
inline constexpr int64_t kWholePackedEntries = 400;
inline constexpr int64_t kWholePackedEntrySize = 16 * 1024;

// A game's spread of sizes: mostly small files, from a few bytes up to
// smallMax (log-uniform, so every order of magnitude is as common), and now
// and then one from 1 MiB up to maxEntry, as often as it takes for the
// average to come out at avg.
inline int64_t WideSize(Rng& rng, int64_t avg, int64_t maxEntry, int64_t smallMax) {
  smallMax = std::max<int64_t>(4, std::min(smallMax, maxEntry));
  const double lo = std::log(4.0);
  const double hi = std::log(static_cast<double>(smallMax));
  const double smallMean = hi > lo ? (smallMax - 4) / (hi - lo) : 4.0;
  const int64_t bigMin = std::min<int64_t>(int64_t{1} << 20, maxEntry);
  const double bigMean = (static_cast<double>(bigMin) + static_cast<double>(maxEntry)) / 2;
  double pBig =
      bigMean > smallMean ? (static_cast<double>(avg) - smallMean) / (bigMean - smallMean) : 0.0;
  pBig = std::clamp(pBig, 0.0, 1.0);
  const double u = static_cast<double>(rng.Next() >> 11) / 9007199254740992.0;
  if (u < pBig)
    return bigMin + static_cast<int64_t>(rng.Below(static_cast<uint64_t>(maxEntry - bigMin + 1)));
  const double v = static_cast<double>(rng.Next() >> 11) / 9007199254740992.0;
  return std::clamp<int64_t>(static_cast<int64_t>(std::exp(lo + v * (hi - lo))), 1, smallMax);
}

// Names the game reads with sizes of its own; the generator uses them for
// a few entries so that tables show the overrides.
inline const char* const kRiskyNames[] = {"ball____model58__1.o", "setplays.big",
                                          "player____model60_0.o"};

inline std::string EntryName(Rng& rng, int64_t i) {
  char buf[64];
  switch (rng.Below(6)) {
    case 0:
    case 1:
      std::snprintf(buf, sizeof buf, "data/sub%d/f%06lld.bin", static_cast<int>(rng.Below(4)),
                    static_cast<long long>(i));
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "art/t%06lld.dds", static_cast<long long>(i));
      break;
    default:
      std::snprintf(buf, sizeof buf, "f%06lld.dat", static_cast<long long>(i));
      break;
  }
  return buf;
}

// Writes the game directory of opts. Manifest lines (archive number, name,
// stored size, unpacked size, packed flag, tab-separated, directory order)
// describe every entry written, missing archives included. Raises
// EFileError on file failures.
inline void Generate(const Options& opts) {
  Rng rng(opts.Seed);
  const int archives = std::max(1, opts.Archives);
  const int64_t entries = std::max<int64_t>(0, opts.Entries);
  const int64_t avg = entries > 0 ? std::max<int64_t>(1, opts.Bytes / entries) : 1;
  const int64_t maxEntry = std::max<int64_t>(1, opts.MaxEntry);
  platform::CreateDir(opts.Dir);
  CreateNewFat(platform::JoinPath(opts.Dir, "pelk.fat"));

  // Which archive each entry goes to, decided first so that archives can be
  // written one at a time and memory stays at one archive's entries.
  std::vector<int> owner(static_cast<size_t>(entries));
  for (auto& o : owner) o = static_cast<int>(rng.Below(static_cast<uint64_t>(archives)));
  std::vector<bool> wholePacked(static_cast<size_t>(archives), false);
  for (int k : opts.WholeCompressed) {
    if (k >= 0 && k < archives) wholePacked[static_cast<size_t>(k)] = true;
  }
  if (opts.WideSizes) {
    // A whole-file packed archive keeps its first few entries; the rest go
    // to the other archives.
    std::vector<int> open;
    for (int k = 0; k < archives; ++k) {
      if (!wholePacked[static_cast<size_t>(k)]) open.push_back(k);
    }
    std::vector<int64_t> taken(static_cast<size_t>(archives), 0);
    for (auto& o : owner) {
      if (wholePacked[static_cast<size_t>(o)] && !open.empty() &&
          ++taken[static_cast<size_t>(o)] > kWholePackedEntries) {
        o = open[static_cast<size_t>(rng.Below(open.size()))];
      }
    }
  }

  std::vector<std::string> manifest;
  for (int k = 0; k < archives; ++k) {
    std::vector<FileSpec> files;
    Rng local(opts.Seed * 1000003u + static_cast<uint64_t>(k) + 1);
    for (int64_t i = 0; i < entries; ++i) {
      if (owner[static_cast<size_t>(i)] != k) continue;
      FileSpec f;
      const int64_t risky = i == 1 ? 0 : i == 4 ? 1 : i == 6 ? 2 : -1;
      f.Name = (entries >= 8 && risky >= 0) ? kRiskyNames[risky] : EntryName(local, i);
      const int64_t size =
          !opts.WideSizes
              ? std::min<int64_t>(
                    maxEntry, 1 + static_cast<int64_t>(local.Below(static_cast<uint64_t>(2 * avg))))
          : wholePacked[static_cast<size_t>(k)]
              ? WideSize(local, 0, kWholePackedEntrySize, kWholePackedEntrySize)
              : WideSize(local, avg, maxEntry, 64 * 1024);
      std::vector<uint8_t> plain = MakeContent(local, static_cast<size_t>(size));
      const bool pack = size >= 8 && static_cast<int>(local.Below(100)) < opts.CompressedPercent;
      f.Data = pack ? Packed(plain) : std::move(plain);
      char line[160];
      std::snprintf(line, sizeof line, "%d\t%s\t%lld\t%lld\t%d", k, f.Name.c_str(),
                    static_cast<long long>(f.Data.size()), static_cast<long long>(size),
                    pack ? 1 : 0);
      manifest.push_back(line);
      files.push_back(std::move(f));
    }
    WriteArchive(platform::JoinPath(opts.Dir, ArchiveName(k)), files);
  }
  FormTable(opts.Dir, std::max(opts.TableArchives, archives));

  for (int k : opts.WholeCompressed) {
    if (k >= 0 && k < archives) CompressFile(platform::JoinPath(opts.Dir, ArchiveName(k)));
  }
  for (int k : opts.Missing) {
    if (k >= 0 && k < archives) platform::DeleteFile(platform::JoinPath(opts.Dir, ArchiveName(k)));
  }
  if (!opts.Manifest.empty()) platform::WriteLines(opts.Manifest, manifest);
}

}  // namespace pelkgen
