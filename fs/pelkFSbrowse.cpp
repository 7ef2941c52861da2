// Listing with sizes, extraction by pattern, one entry's bytes and the
// comparison of two directories: read-only work on mounted archives.
#include "fs/pelkFSbrowse.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "compress/pelkCompr.h"
#include "fs/pelkFSmessages.h"
#include "fs/pelkFSparallel.h"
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

// Buffers one comparison thread keeps between entries.
struct CompareBuffers {
  std::vector<uint8_t> a, b;
};

// True when the two entries hold the same unpacked bytes.
bool SameUnpacked(const TpelkBIG& bigA, const TBigEntry& ea, const TpelkBIG& bigB,
                  const TBigEntry& eb, CompareBuffers& buf) {
  const Head ha = ReadHead(bigA, ea);
  const Head hb = ReadHead(bigB, eb);
  if (ha.unpacked >= 0 && hb.unpacked >= 0 && ha.unpacked != hb.unpacked) return false;
  if (!ha.packed && !hb.packed) {
    // Plain on both sides: block by block, so a large entry costs no more
    // memory than a block, and the first difference ends the reading.
    const int64_t blockLen = std::min<int64_t>(kBlock, std::max<int64_t>(ha.stored, 1));
    buf.a.resize(static_cast<size_t>(blockLen));
    buf.b.resize(static_cast<size_t>(blockLen));
    for (int64_t done = 0; done < ha.stored;) {
      const int64_t n = std::min(blockLen, ha.stored - done);
      if (bigA.Stream->ReadAt(ea.Offset + done, buf.a.data(), n) != n ||
          bigB.Stream->ReadAt(eb.Offset + done, buf.b.data(), n) != n) {
        throw EFileError(kReadError);
      }
      if (std::memcmp(buf.a.data(), buf.b.data(), static_cast<size_t>(n)) != 0) return false;
      done += n;
    }
    return true;
  }
  // A packed side is read whole once: equal stored bytes are equal without
  // unpacking; otherwise the unpacked forms decide.
  ReadWhole(bigA, ea, buf.a);
  ReadWhole(bigB, eb, buf.b);
  if (buf.a == buf.b) return true;
  Unpack(buf.a, ha.packed);
  Unpack(buf.b, hb.packed);
  return buf.a == buf.b;
}

// The entries of fs by name: for each name the entry "-o" would leave (the
// last in listing order), and the names in the order of their first entry.
struct NameIndex {
  std::unordered_map<std::string, TEntryRef> last;
  std::vector<std::string> order;
};

NameIndex IndexNames(const TPFS& fs) {
  NameIndex index;
  for (const auto& big : fs.Bigs) {
    if (!big) continue;
    for (size_t i = 0; i < big->Entries.size(); ++i) {
      const auto [it, added] =
          index.last.try_emplace(big->Entries[i].Name, TEntryRef{big.get(), int32_t(i)});
      if (added) {
        index.order.push_back(big->Entries[i].Name);
      } else {
        it->second = TEntryRef{big.get(), static_cast<int32_t>(i)};
      }
    }
  }
  return index;
}

std::string FlatName(const std::string& name) {
  std::string flat = name;
  std::replace(flat.begin(), flat.end(), '/', '!');
  return flat;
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
  std::vector<std::vector<TFatEntry>> heads(count);
  std::vector<int64_t> lengths(count, 0);
  RunOnAllCores(count, [&](size_t k) {
    if (!readable(k)) return;
    const TpelkBIG& big = *fs.Bigs[k];
    if (!patterns.empty() && std::none_of(big.Entries.begin(), big.Entries.end(),
                                          [&](const TBigEntry& e) { return listed(e.Name); })) {
      return;
    }
    fs.Bigs[k]->TableEntries(heads[k]);
    lengths[k] = big.Stream->Length();
  });

  TEntryFactsArray out;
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
    if (heads[k].size() != big.Entries.size()) continue;  // nothing listed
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
        int32_t forcedSize = 0;
        uint8_t forcedFlag = 3;
        GetRiskyOverride(e.Name, forcedSize, forcedFlag);
        if (forcedSize != 0 || forcedFlag != 3) {
          // The table's forced values are for the game; the entry's own
          // bytes tell what it holds.
          const Head h = ReadHead(big, e);
          f.Unpacked = h.unpacked >= 0 ? h.unpacked : e.Size;
          f.Compressed = h.packed ? 1 : 0;
        } else {
          f.Unpacked = heads[k][i].Size;
          f.Compressed = heads[k][i].Compressed != 0 ? 1 : 0;
        }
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
  RunOnAllCores(groups.size(), [&](size_t g) {
    for (size_t j : groups[g]) {
      Job& job = jobs[j];
      try {
        const TBigEntry& e = job.big->Entries[static_cast<size_t>(job.index)];
        const Head h = ReadHead(*job.big, e);
        std::unique_ptr<platform::FileStream> out = TpelkBIG::CreateExportFile(job.dest);
        try {
          if (h.packed) {
            std::vector<uint8_t> packed, plain;
            ReadWhole(*job.big, e, packed);
            int32_t plainLen = 0;
            DecodePacked(packed.data(), static_cast<int32_t>(packed.size()), plain, plainLen,
                         job.produced);
            job.stated = plainLen;
            out->Write(plain.data(), std::max(plainLen, 0));
          } else {
            ReadUnpacked(*job.big, job.index, [&](const uint8_t* data, size_t n) {
              out->Write(data, static_cast<int64_t>(n));
            });
          }
          out->Close();
        } catch (const EFileError&) {
          // No half file is left behind.
          out->Close();
          platform::DeleteFile(job.dest);
          throw;
        }
      } catch (const EFileError& error) {
        job.error = error.what();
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
  const NameIndex inA = IndexNames(a);
  const NameIndex inB = IndexNames(b);

  // The names in both, compared side by side; each pair's outcome is kept
  // so that the lines come out in order.
  enum Outcome : uint8_t { kSame, kDiffers, kFailed };
  std::vector<const std::string*> common;
  for (const std::string& name : inB.order) {
    if (inA.last.count(name) != 0) common.push_back(&name);
  }
  std::vector<Outcome> outcome(common.size(), kSame);
  std::vector<std::string> errors(common.size());
  // Pairs are handed out in order, in runs, so that each thread reads its
  // stretch of both directories front to back.
  constexpr size_t kRun = 64;
  const size_t runs = (common.size() + kRun - 1) / kRun;
  RunOnAllCores(runs, [&](size_t r) {
    CompareBuffers local;
    for (size_t c = r * kRun; c < std::min(common.size(), (r + 1) * kRun); ++c) {
      const TEntryRef ra = inA.last.at(*common[c]);
      const TEntryRef rb = inB.last.at(*common[c]);
      try {
        const bool same =
            SameUnpacked(*ra.Big, ra.Big->Entries[static_cast<size_t>(ra.Index)], *rb.Big,
                         rb.Big->Entries[static_cast<size_t>(rb.Index)], local);
        outcome[c] = same ? kSame : kDiffers;
      } catch (const EFileError& error) {
        outcome[c] = kFailed;
        errors[c] = error.what();
      }
    }
  });

  size_t c = 0;
  for (const std::string& name : inB.order) {
    if (inA.last.count(name) == 0) {
      result.Lines.push_back(TDiffLine{'+', name});
      ++result.Added;
      continue;
    }
    switch (outcome[c]) {
      case kSame:
        ++result.Same;
        break;
      case kDiffers:
        result.Lines.push_back(TDiffLine{'~', name});
        ++result.Changed;
        break;
      case kFailed:
        b.AddError(esWarning, MsgCantCompare(name, errors[c]));
        ++result.Unreadable;
        break;
    }
    ++c;
  }
  for (const std::string& name : inA.order) {
    if (inB.last.count(name) != 0) continue;
    result.Lines.push_back(TDiffLine{'-', name});
    ++result.Removed;
  }
  return result;
}
