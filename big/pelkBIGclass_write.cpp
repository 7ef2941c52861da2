// TpelkBIG writers: the directory, exports, the unpack folder, whole
// rebuilds and single-entry replacement.
//
// Archives we build (D = 16 + sum of (9 + name length), F = D rounded up to
// a multiple of 256):
//   0   16     header: "BIGF", file length (LE), entry count (BE), D (BE)
//   16  D-16   directory, names with '/' (the unpack folder spells it '!')
//   D   F-D    zero bytes
//   F   ...    entry data in directory order; each entry but the last is
//              padded with zeros to a multiple of 256 (an empty entry takes
//              the offset of the one after it)
// A replaced entry whose length changes is padded past its length: to the
// next multiple of 256 above it, so 256 grows to 512 and 0 to 256.
//
// Every rewrite goes into a temporary file beside the archive that one
// rename puts in its place; until then the old archive is untouched.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "big/pelkBIGclass.h"
#include "fat/pelkint.h"
#include "undo/pelkUndo.h"

namespace {

using platform::FileStream;

constexpr int64_t kHeaderBytes = 16;
constexpr int64_t kArchiveLimit = std::numeric_limits<int32_t>::max();
constexpr uint8_t kZeros[256] = {};

int64_t RoundedUp(int64_t n) { return (n + 255) / 256 * 256; }
int64_t PaddedPast(int64_t n) { return n / 256 * 256 + 256; }

void WriteZeros(FileStream& out, int64_t n) { out.Write(kZeros, n); }

std::string Replaced(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// Offset of the first entry after index that has one; the archive's length
// when none has.
int64_t NextDataOffset(const TFileList& entries, size_t index, int64_t archiveLen) {
  for (size_t j = index + 1; j < entries.size(); ++j)
    if (entries[j].Offset != 0) return entries[j].Offset;
  return archiveLen;
}

// A rebuilt archive is mostly small entries, each a few syscalls when
// copied by itself; gathered into large blocks, the old archive is read and
// the new one written in a few large steps. Large entries still go by the
// kernel's copy.
constexpr int64_t kBlock = 1 << 20;
constexpr int64_t kDirectCopy = 256 * 1024;

// A buffer of kBlock bytes that is not cleared first: a page of it costs
// something only once a byte is put there, and a build that goes by the
// kernel's copy puts little or nothing in it.
std::unique_ptr<uint8_t[]> BlockBuffer() {
  return std::unique_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(kBlock)]);
}

// Reads the old archive through a window of kBlock bytes.
class WindowReader {
 public:
  explicit WindowReader(FileStream& s) : s_(s), buf_(BlockBuffer()) {}
  FileStream& Stream() { return s_; }
  // Copies n bytes from offset into dst; raises "Stream read error" when the
  // file ends first.
  void Read(int64_t offset, uint8_t* dst, int64_t n) {
    if (offset < start_ || offset + n > start_ + len_) {
      s_.Seek(offset);
      start_ = offset;
      len_ = s_.Read(buf_.get(), kBlock);
      if (len_ < n) throw EFileError("Stream read error");
    }
    std::memcpy(dst, buf_.get() + (offset - start_), static_cast<size_t>(n));
  }

 private:
  FileStream& s_;
  std::unique_ptr<uint8_t[]> buf_;
  int64_t start_ = 0;
  int64_t len_ = 0;
};

// Writes out through a buffer of kBlock bytes; Flush before the stream is
// closed.
class BlockWriter {
 public:
  explicit BlockWriter(FileStream& out) : out_(out), buf_(BlockBuffer()) {}
  void Append(const void* data, int64_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      if (used_ == kBlock) Flush();
      const int64_t chunk = std::min(n, kBlock - used_);
      std::memcpy(buf_.get() + used_, p, static_cast<size_t>(chunk));
      used_ += chunk;
      p += chunk;
      n -= chunk;
    }
  }
  void AppendZeros(int64_t n) {
    while (n > 0) {
      const int64_t chunk = std::min<int64_t>(n, sizeof kZeros);
      Append(kZeros, chunk);
      n -= chunk;
    }
  }
  // n bytes of the old archive from offset.
  void CopyFrom(WindowReader& old, int64_t offset, int64_t n) {
    if (n >= kDirectCopy) {
      Flush();
      old.Stream().Seek(offset);
      out_.CopyFrom(old.Stream(), n);
      return;
    }
    if (used_ + n > kBlock) Flush();
    old.Read(offset, buf_.get() + used_, n);
    used_ += n;
  }
  // n bytes of the old archive from offset, where its entries lie as they
  // will in the new one, in one kernel copy; the padding between them
  // (pads: place from offset, length) becomes zeros whatever the old
  // archive held there.
  void CopyStretch(WindowReader& old, int64_t offset, int64_t n,
                   const std::vector<std::pair<int64_t, int64_t>>& pads) {
    Flush();
    const int64_t at = out_.Position();
    old.Stream().Seek(offset);
    out_.CopyFrom(old.Stream(), n);
    // Most archives hold zeros there already: a look at the old bytes costs
    // far less than a write, of which a stretch can need thousands.
    uint8_t seen[256];
    for (const auto& [place, length] : pads) {
      if (length <= int64_t{sizeof seen} &&
          old.Stream().ReadAt(offset + place, seen, length) == length &&
          std::all_of(seen, seen + length, [](uint8_t b) { return b == 0; })) {
        continue;
      }
      out_.Seek(at + place);
      WriteZeros(out_, length);
    }
    out_.Seek(at + n);
  }
  // n bytes of in from its position.
  void CopyFrom(FileStream& in, int64_t n) {
    if (n >= kDirectCopy) {
      Flush();
      out_.CopyFrom(in, n);
      return;
    }
    if (used_ + n > kBlock) Flush();
    in.ReadExact(buf_.get() + used_, n);
    used_ += n;
  }
  void Flush() {
    out_.Write(buf_.get(), used_);
    used_ = 0;
  }

 private:
  FileStream& out_;
  std::unique_ptr<uint8_t[]> buf_;
  int64_t used_ = 0;
};

}  // namespace

std::vector<uint8_t> TpelkBIG::DirectoryBytes(const TFileList& entries,
                                              int32_t archiveSize) const {
  std::vector<uint8_t> out(static_cast<size_t>(SpanOf(entries).end));
  uint8_t* p = out.data();
  std::memcpy(p, Magic, 4);
  StoreLE32(p + 4, static_cast<uint32_t>(archiveSize));
  StoreBE32(p + 8, static_cast<uint32_t>(entries.size()));
  StoreBE32(p + 12, static_cast<uint32_t>(HeaderSize));
  p += kHeaderBytes;
  for (const TBigEntry& e : entries) {
    StoreBE32(p, static_cast<uint32_t>(e.Offset));
    StoreBE32(p + 4, static_cast<uint32_t>(e.Size));
    std::memcpy(p + 8, e.Name.data(), e.Name.size());
    p[8 + e.Name.size()] = 0;
    p += 9 + e.Name.size();
  }
  return out;
}

TpelkBIG::Span TpelkBIG::SpanOf(const TFileList& entries) {
  Span span{kHeaderBytes, std::numeric_limits<int64_t>::max()};
  for (const TBigEntry& e : entries) {
    span.end += 9 + static_cast<int64_t>(e.Name.size());
    if (e.Offset != 0 && e.Size > 0) span.firstData = std::min<int64_t>(span.firstData, e.Offset);
  }
  return span;
}

TpelkBIG::Span TpelkBIG::MeasuredSpan() const {
  if (spanLayouts_ != layouts_ + 1 || spanCount_ != Entries.size()) {
    span_ = SpanOf(Entries);
    spanLayouts_ = layouts_ + 1;
    spanCount_ = Entries.size();
  }
  return span_;
}

void TpelkBIG::CheckDirectoryFits(const TFileList& entries) const {
  const Span span = SpanOf(entries);
  if (span.firstData < span.end) throw EFileError(FileName + kDirectoryOverlapText);
}

void TpelkBIG::CommitRewrite(platform::ReplacingFile& replacement) {
  // The archive's own stream is exclusive and some systems cannot rename
  // over an open file, so it is closed for the swap and opened again after.
  Stream.reset();
  try {
    replacement.Commit();
  } catch (...) {
    Stream = std::make_unique<FileStream>(WorkPath(), FileStream::Mode::kReadWrite);
    throw;
  }
  Modified = true;
  Stream = std::make_unique<FileStream>(WorkPath(), FileStream::Mode::kReadWrite);
}

int32_t TpelkBIG::WriteDirectory() {
  Relaid();
  FileStream& s = ArchiveStream();
  CheckDirectoryFits(Entries);
  std::vector<uint8_t> bytes = DirectoryBytes(Entries, ArchiveSize);
  if (workPath_.empty())
    undo::BeforeRangeWrites(FileName, {{0, static_cast<int64_t>(bytes.size())}}, &s,
                            {{0, {}, bytes}});
  s.Seek(0);
  Modified = true;
  s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  return 0;
}

// Trying the create first spares the common case (a new file) a second
// look-up of the path.
std::unique_ptr<FileStream> TpelkBIG::CreateExportFile(const std::string& dest) {
  try {
    return std::make_unique<FileStream>(dest, FileStream::Mode::kCreate);
  } catch (const EFileError&) {
    if (!platform::ClearReadOnly(dest)) throw;
    return std::make_unique<FileStream>(dest, FileStream::Mode::kCreate);
  }
}

TpelkBIG::Stored TpelkBIG::ReadPackedEntry(int32_t index, std::vector<uint8_t>& packed) {
  packed.clear();
  const TBigEntry& e = Entries.at(static_cast<size_t>(index));
  if (e.Offset == 0 || e.Size < 2) return Stored::kPlain;
  const FileStream& s = ArchiveStream();
  uint8_t head[2] = {0, 0};
  if (s.ReadAt(e.Offset, head, 2) != 2) return Stored::kUnread;
  if (head[0] != 0x10 || head[1] != 0xFB) return Stored::kPlain;
  packed.resize(static_cast<size_t>(e.Size));
  if (s.ReadAt(e.Offset, packed.data(), e.Size) != e.Size) {
    packed.clear();
    return Stored::kUnread;
  }
  return Stored::kPacked;
}

int32_t TpelkBIG::ExportEntry(int32_t index, const std::string& dest) {
  const TBigEntry& e = Entries.at(static_cast<size_t>(index));
  FileStream& s = ArchiveStream();
  std::unique_ptr<FileStream> created = CreateExportFile(dest);
  FileStream& out = *created;
  if (e.Offset != 0 && e.Size != 0) {
    try {
      s.Seek(e.Offset);
      out.CopyFrom(s, e.Size);
    } catch (...) {
      // An entry whose data runs past the archive leaves no half file.
      out.Close();
      platform::DeleteFile(dest);
      throw;
    }
  }
  out.Close();
  return 0;
}

std::unique_ptr<FileStream> TpelkBIG::ExportEntryKeepPacked(int32_t index,
                                                            const std::string& dest,
                                                            std::vector<uint8_t>& packed) {
  packed.clear();
  const TBigEntry& e = Entries.at(static_cast<size_t>(index));
  FileStream& s = ArchiveStream();
  std::unique_ptr<FileStream> out = CreateExportFile(dest);
  if (e.Offset != 0 && e.Size != 0) {
    try {
      uint8_t head[2] = {0, 0};
      s.Seek(e.Offset);
      const int64_t got = e.Size >= 2 ? s.Read(head, 2) : 0;
      s.Seek(e.Offset);
      if (got == 2 && head[0] == 0x10 && head[1] == 0xFB) {
        packed.resize(static_cast<size_t>(e.Size));
        s.ReadExact(packed.data(), e.Size);
        return out;
      }
      out->CopyFrom(s, e.Size);
    } catch (...) {
      // An entry whose data runs past the archive leaves no half file.
      packed.clear();
      out->Close();
      platform::DeleteFile(dest);
      throw;
    }
  }
  return nullptr;
}

std::vector<std::string> TpelkBIG::UnpackAll(const std::string& folder, bool writeList,
                                             const std::vector<bool>& skip) {
  std::vector<std::string> refused;
  std::vector<std::string> list;
  int64_t totalBytes = 0;
  for (const TBigEntry& e : Entries) totalBytes += e.Offset != 0 ? e.Size : 0;
  platform::ProgressStep progress(FileName, static_cast<int64_t>(Entries.size()), totalBytes);
  for (size_t i = 0; i < Entries.size(); ++i) {
    const TBigEntry& e = Entries[i];
    const int64_t bytes = e.Offset != 0 ? e.Size : 0;
    if (!IsExportableName(e.Name)) {
      refused.push_back(e.Name);
      progress.Advance(1, bytes);
      continue;
    }
    if (i < skip.size() && skip[i]) {
      progress.Advance(1, bytes);
      continue;
    }
    std::string fileName = Replaced(e.Name, '/', '!');
    ExportEntry(static_cast<int32_t>(i), platform::JoinPath(folder, fileName));
    if (e.Offset != 0 && e.Size != 0) list.push_back(fileName);
    progress.Advance(1, bytes);
  }
  if (writeList) platform::WriteLines(platform::JoinPath(folder, "~list"), list);
  return refused;
}

void TpelkBIG::BuildFromFolder(const std::string& path) {
  std::vector<TBuildSource> sources;
  try {
    std::string folder = platform::DirName(platform::AbsolutePath(path));
    for (const std::string& name : platform::ReadLines(platform::JoinPath(folder, "~list"))) {
      std::string file = platform::JoinPath(folder, name);
      if (!platform::FileExists(file)) continue;
      sources.push_back({Replaced(name, '!', '/'), file, -1});
    }
  } catch (const std::exception& e) {
    throw EFileError(kRewriteFailedText + FileName + ": " + ToldText(e));
  }
  BuildFromSources(sources);
}

TpelkBIG::Stretch TpelkBIG::KeptStretch(const std::vector<TBuildSource>& sources,
                                         const std::vector<int64_t>& lengths,
                                         size_t first) const {
  Stretch stretch;
  stretch.end = first;
  if (!sources[first].File.empty() || lengths[first] == 0) return stretch;
  const int64_t start = Entries[static_cast<size_t>(sources[first].Entry)].Offset;
  int64_t next = start;  // where the next entry with data must lie in the old archive
  for (size_t j = first; j < sources.size(); ++j) {
    if (lengths[j] == 0) {
      // Takes no room in the new archive; it only ends the stretch when
      // nothing follows it.
      continue;
    }
    if (!sources[j].File.empty() || Entries[static_cast<size_t>(sources[j].Entry)].Offset != next)
      break;
    if (j != first && lengths[stretch.end - 1] % 256 != 0) {
      const int64_t gap = RoundedUp(lengths[stretch.end - 1]) - lengths[stretch.end - 1];
      stretch.pads.emplace_back(next - start - gap, gap);
    }
    stretch.bytes = next - start + lengths[j];
    next += RoundedUp(lengths[j]);
    stretch.end = j + 1;
  }
  return stretch;
}

void TpelkBIG::BuildFromSources(const std::vector<TBuildSource>& sources) {
  Relaid();
  std::vector<int64_t> lengths;
  lengths.reserve(sources.size());
  TFileList entries;
  entries.reserve(sources.size());
  int64_t dirEnd = kHeaderBytes;
  for (const TBuildSource& src : sources) {
    int64_t length = 0;
    if (src.File.empty()) {
      const TBigEntry& old = Entries.at(static_cast<size_t>(src.Entry));
      length = (old.Offset != 0 && old.Size > 0) ? old.Size : 0;
    } else {
      length = FileSizeOf(src.File);
    }
    lengths.push_back(length);
    entries.push_back({src.Name, 0, 0});
    dirEnd += 9 + static_cast<int64_t>(src.Name.size());
  }

  int64_t running = RoundedUp(dirEnd);
  int64_t total = running;
  for (size_t i = 0; i < entries.size(); ++i) {
    total = running + lengths[i];
    if (total > kArchiveLimit) throw EFileError(FileName + kArchiveLimitText);
    entries[i].Offset = static_cast<int32_t>(running);
    entries[i].Size = static_cast<int32_t>(lengths[i]);
    running += RoundedUp(lengths[i]);
  }
  if (total > kArchiveLimit) throw EFileError(FileName + kArchiveLimitText);

  // An empty archive (one just created) holds nothing to keep safe, so it is
  // written where it lies: renaming over a file makes ext4 write all the new
  // data out at once, which would double the cost of a build.
  FileStream& current = ArchiveStream();
  // A run that keeps a record writes even a new archive beside it and
  // renames it into place, so that its content is known before it is
  // there: a cut mid-way leaves the empty file, not a torn one.
  const bool inPlace = current.Length() == 0 && !(workPath_.empty() && undo::Recording());
  if (inPlace && workPath_.empty()) {
    undo::BeforeWholeChange(FileName, &current);
  } else if (workPath_.empty() && undo::Recording()) {
    // The old entries that the new archive will hold unchanged; the record
    // keeps only what lies between them, and is on disk before the new
    // archive's data is written, while little else waits to be.
    std::vector<undo::KeptPiece> kept;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!sources[i].File.empty() || lengths[i] == 0) continue;
      kept.push_back(
          {Entries[static_cast<size_t>(sources[i].Entry)].Offset, entries[i].Offset, lengths[i]});
    }
    undo::BeforeRebuild(FileName, std::move(kept), &current);
  }
  int32_t oldHeaderSize = HeaderSize;
  try {
    int64_t dataBytes = 0;
    for (int64_t length : lengths) dataBytes += length;
    platform::ProgressStep progress(FileName, static_cast<int64_t>(sources.size()), dataBytes);
    std::unique_ptr<platform::ReplacingFile> out;
    if (!inPlace) out = std::make_unique<platform::ReplacingFile>(WorkPath());
    FileStream& o = inPlace ? current : out->Stream();
    undo::NewContent content(FileName, workPath_.empty() && out ? &o : nullptr);
    o.Seek(0);
    std::memcpy(Magic, "BIGF", 4);
    HeaderSize = static_cast<int32_t>(dirEnd);
    std::vector<uint8_t> dir = DirectoryBytes(entries, static_cast<int32_t>(total));
    HeaderSize = oldHeaderSize;
    dir.resize(static_cast<size_t>(RoundedUp(dirEnd)), 0);
    BlockWriter w(o);
    w.Append(dir.data(), static_cast<int64_t>(dir.size()));
    WindowReader old(ArchiveStream());
    size_t shortStretchEnd = 0;  // the rest of a too short stretch is shorter still
    for (size_t i = 0; i < sources.size(); ++i) {
      // Old entries that keep their places relative to each other (the
      // usual case: the archive was laid out by the same rule) go over
      // together, without a trip through our buffers.
      const Stretch stretch = i < shortStretchEnd ? Stretch{} : KeptStretch(sources, lengths, i);
      if (stretch.bytes < kDirectCopy) shortStretchEnd = std::max(shortStretchEnd, stretch.end);
      if (stretch.bytes >= kDirectCopy) {
        w.CopyStretch(old, Entries[static_cast<size_t>(sources[i].Entry)].Offset, stretch.bytes,
                      stretch.pads);
        const size_t last = stretch.end - 1;
        if (last + 1 < sources.size()) w.AppendZeros(RoundedUp(lengths[last]) - lengths[last]);
        for (; i <= last; ++i) progress.Advance(1, lengths[i]);
        i = last;
        continue;
      }
      if (sources[i].File.empty()) {
        if (lengths[i] > 0) {
          w.CopyFrom(old, Entries[static_cast<size_t>(sources[i].Entry)].Offset, lengths[i]);
        }
      } else {
        FileStream in(sources[i].File, FileStream::Mode::kRead);
        w.CopyFrom(in, lengths[i]);
      }
      if (i + 1 < sources.size()) w.AppendZeros(RoundedUp(lengths[i]) - lengths[i]);
      progress.Advance(1, lengths[i]);
    }
    w.Flush();
    if (inPlace) {
      Modified = true;
    } else {
      CommitRewrite(*out);
    }
  } catch (const std::exception& e) {
    HeaderSize = oldHeaderSize;
    if (inPlace) {
      // Back to the empty file it was.
      try {
        current.Seek(0);
        current.Truncate();
      } catch (const EFileError&) {
      }
    }
    throw EFileError(kRewriteFailedText + FileName + ": " + ToldText(e));
  }
  ReadDirectory();
}

int32_t TpelkBIG::ReplaceEntry(int32_t index, const std::string& src) {
  const size_t i = static_cast<size_t>(index);
  const TBigEntry old = Entries.at(i);
  FileStream& s = ArchiveStream();
  FileStream in(src, FileStream::Mode::kRead);
  const int64_t srcLen = in.Length();
  const int64_t archiveLen = s.Length();
  const Span span = MeasuredSpan();
  const int64_t dirEnd = span.end;

  if (old.Offset != 0 && old.Size == srcLen) {
    if (old.Offset < dirEnd || old.Offset + srcLen > archiveLen)
      throw EFileError(FileName + kDataLayoutText);
    if (span.firstData < span.end) throw EFileError(FileName + kDirectoryOverlapText);
    if (workPath_.empty())
      undo::BeforeRangeWrites(FileName, {{old.Offset, old.Offset + srcLen}, {0, kHeaderBytes}}, &s,
                              {{old.Offset, src, {}}});
    s.Seek(old.Offset);
    Modified = true;
    rewritten_.emplace_back(old.Offset, old.Offset + srcLen);
    s.CopyFrom(in, srcLen);
    // The data was written inside the file, so its length is unchanged.
    ArchiveSize = static_cast<int32_t>(archiveLen);
    // Offsets, sizes and names stay as the directory on disk has them, so
    // of the directory only the header's length field can change: writing
    // the header alone gives the same bytes as writing it all, without a
    // directory's worth of writes per replaced file; and once it says the
    // archive's length, later replacements have nothing to write there.
    uint8_t head[kHeaderBytes];
    std::memcpy(head, Magic, 4);
    StoreLE32(head + 4, static_cast<uint32_t>(ArchiveSize));
    StoreBE32(head + 8, static_cast<uint32_t>(Entries.size()));
    StoreBE32(head + 12, static_cast<uint32_t>(HeaderSize));
    if (headKnown_ && std::memcmp(head, headOnDisk_, kHeaderBytes) == 0) return 0;
    headKnown_ = false;
    rewritten_.emplace_back(0, kHeaderBytes);
    s.Seek(0);
    s.Write(head, kHeaderBytes);
    std::memcpy(headOnDisk_, head, kHeaderBytes);
    headKnown_ = true;
    return 0;
  }

  // The new data goes in at cut; what lay from next onward follows it.
  const int64_t padded = PaddedPast(srcLen);
  const int64_t next = NextDataOffset(Entries, i, archiveLen);
  const int64_t cut = old.Offset != 0 ? old.Offset : next;
  const int64_t shift = old.Offset != 0 ? cut + padded - next : padded;
  const int64_t newLen = cut + padded + (archiveLen - next);

  // Offsets are only moved for data that lies in directory order, so refuse
  // anything else rather than point entries at the wrong bytes.
  bool ordered = cut >= dirEnd && next <= archiveLen &&
                 (old.Offset == 0 || old.Offset + int64_t{old.Size} <= next);
  for (size_t j = 0; j < Entries.size() && ordered; ++j) {
    const TBigEntry& e = Entries[j];
    if (j < i && e.Offset != 0 && e.Size > 0 && int64_t{e.Offset} + e.Size > cut) ordered = false;
    if (j > i && e.Offset != 0 && e.Offset < next) ordered = false;
  }
  if (!ordered) throw EFileError(FileName + kDataLayoutText);
  if (newLen > kArchiveLimit) throw EFileError(FileName + kArchiveLimitText);
  Relaid();

  TFileList entries = Entries;
  entries[i].Size = static_cast<int32_t>(srcLen);
  entries[i].Offset = static_cast<int32_t>(cut);
  for (size_t j = i + 1; j < entries.size(); ++j)
    if (entries[j].Offset != 0) entries[j].Offset = static_cast<int32_t>(entries[j].Offset + shift);
  CheckDirectoryFits(entries);

  if (old.Offset == 0 && next == archiveLen) {
    // Appending leaves everything before it in place; a failure takes the
    // tail off again.
    std::vector<uint8_t> dir = DirectoryBytes(entries, static_cast<int32_t>(newLen));
    if (workPath_.empty()) {
      undo::BeforeRangeWrites(FileName,
                              {{0, static_cast<int64_t>(dir.size())}, {archiveLen, newLen}}, &s,
                              {{0, {}, dir}});
    }
    try {
      s.Seek(archiveLen);
      Modified = true;
      s.CopyFrom(in, srcLen);
      WriteZeros(s, padded - srcLen);
      s.Seek(0);
      s.Write(dir.data(), static_cast<int64_t>(dir.size()));
    } catch (...) {
      s.Seek(archiveLen);
      s.Truncate();
      throw;
    }
  } else {
    std::vector<uint8_t> dir = DirectoryBytes(entries, static_cast<int32_t>(newLen));
    if (workPath_.empty() && undo::Recording()) {
      const int64_t d = static_cast<int64_t>(dir.size());
      undo::BeforeRebuild(FileName, {{d, d, cut - d}, {next, next + shift, archiveLen - next}}, &s);
    }
    try {
      platform::ReplacingFile out(WorkPath());
      FileStream& o = out.Stream();
      undo::NewContent content(FileName, workPath_.empty() ? &o : nullptr);
      o.Write(dir.data(), static_cast<int64_t>(dir.size()));
      s.Seek(static_cast<int64_t>(dir.size()));
      o.CopyFrom(s, cut - static_cast<int64_t>(dir.size()));
      o.CopyFrom(in, srcLen);
      WriteZeros(o, padded - srcLen);
      s.Seek(next);
      o.CopyFrom(s, archiveLen - next);
      CommitRewrite(out);
    } catch (const std::exception& e) {
      throw EFileError(kRewriteFailedText + FileName + ": " + ToldText(e));
    }
  }
  Entries = std::move(entries);
  ArchiveSize = static_cast<int32_t>(newLen);
  return 0;
}
