// TpelkBIG: opening, reading the directory, lifecycle and the whole-file
// compressed form. Writers live in pelkBIGclass_write.cpp, header files and
// table entries in pelkBIGclass_tables.cpp.
//
// Directory as read (offsets from the start of the file):
//   0   4  "BIGF"
//   4   4  ArchiveSize, little-endian (taken, not checked)
//   8   4  EntryCount, big-endian
//   12  4  HeaderSize, big-endian (taken, not checked)
//   16  .. EntryCount times: Offset (4, BE), Size (4, BE), name bytes, NUL
#include "big/pelkBIGclass.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "compress/pelkCompr.h"
#include "fat/pelkint.h"
#include "undo/pelkUndo.h"

namespace {

using platform::FileStream;

constexpr int64_t kHeaderBytes = 16;
// Smallest directory entry: two numbers and the NUL of an empty name.
constexpr int64_t kMinEntryBytes = 9;
// A RefPack stream spends at most 5 bytes on 4 output bytes (a literal run
// of four), so a packed archive that can unpack to at most 16 MiB is never
// longer than this; anything longer is not ours to read into memory.
constexpr int64_t kMaxPackedArchive = kMaxCompressInput + kMaxCompressInput / 4 + 64;

// Reads the directory through a 64 KiB window, never past the end of the
// file as measured at the start: every read checks need <= remaining first.
class DirectoryReader {
 public:
  explicit DirectoryReader(FileStream& stream)
      : stream_(stream), remaining_(stream.Length() - stream.Position()) {}

  int64_t Remaining() const { return remaining_ + static_cast<int64_t>(end_ - pos_); }

  bool ReadBytes(uint8_t* out, int64_t n) {
    while (n > 0) {
      if (pos_ == end_ && !Fill()) return false;
      int64_t chunk = std::min<int64_t>(n, static_cast<int64_t>(end_ - pos_));
      std::memcpy(out, buf_.get() + pos_, static_cast<size_t>(chunk));
      pos_ += static_cast<size_t>(chunk);
      out += chunk;
      n -= chunk;
    }
    return true;
  }

  bool ReadBE32(int32_t& value) {
    uint8_t b[4];
    if (!ReadBytes(b, 4)) return false;
    value = static_cast<int32_t>(LoadBE32(b));
    return true;
  }

  // Appends bytes up to the first NUL, which is consumed; false when the
  // file ends first.
  bool ReadName(std::string& name) {
    for (;;) {
      if (pos_ == end_ && !Fill()) return false;
      const uint8_t* start = buf_.get() + pos_;
      const void* nul = std::memchr(start, 0, end_ - pos_);
      size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start)
                       : end_ - pos_;
      name.append(reinterpret_cast<const char*>(start), len);
      pos_ += len;
      if (nul) {
        ++pos_;
        return true;
      }
    }
  }

 private:
  bool Fill() {
    int64_t need = std::min<int64_t>(remaining_, static_cast<int64_t>(kSize));
    if (need <= 0) return false;
    stream_.ReadExact(buf_.get(), need);
    remaining_ -= need;
    pos_ = 0;
    end_ = static_cast<size_t>(need);
    return true;
  }

  FileStream& stream_;
  int64_t remaining_;
  // Not cleared first: every byte used is read into it before.
  static constexpr size_t kSize = 64 * 1024;
  std::unique_ptr<uint8_t[]> buf_ = std::unique_ptr<uint8_t[]>(new uint8_t[kSize]);
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace

TpelkBIG::TpelkBIG(const std::string& fileName) : FileName(fileName) {}

TpelkBIG::~TpelkBIG() {
  try {
    Release();
  } catch (...) {
    // A destructor cannot report; callers that care call Release themselves.
  }
}

int32_t TpelkBIG::Open(bool readOnly) {
  if (!readOnly) platform::ClearReadOnly(FileName);
  WasCompressed = IsCompressedFile(FileName);
  if (WasCompressed) return OpenCompressed(readOnly);
  Stream = std::make_unique<FileStream>(
      FileName, readOnly ? FileStream::Mode::kRead : FileStream::Mode::kReadWrite);
  return ReadDirectory();
}

// The game file stays as it is on disk: it is decoded into a temporary file
// outside the game directory and held open exclusively meanwhile, so that
// nothing else changes it before Release decides whether to put a new form
// in its place.
int32_t TpelkBIG::OpenCompressed(bool readOnly) {
  auto lock = std::make_unique<FileStream>(
      FileName, readOnly ? FileStream::Mode::kRead : FileStream::Mode::kReadWrite);
  int64_t packedLen = lock->Length();
  if (packedLen > kMaxPackedArchive) return 2;
  std::vector<uint8_t> plain;
  int32_t plainLen = 0;
  {
    std::vector<uint8_t> packed(static_cast<size_t>(packedLen));
    lock->ReadExact(packed.data(), packedLen);
    platform::ProgressStep progress(FileName, 1, packedLen);
    if (!DecompressBuffer(packed.data(), static_cast<int32_t>(packedLen), plain, plainLen))
      return 2;
    progress.Advance(1, packedLen);
  }

  std::string work = platform::TempFileName("pelkbig");
  try {
    Stream = std::make_unique<FileStream>(work, FileStream::Mode::kCreate);
    Stream->Write(plain.data(), plainLen);
    Stream->Seek(0);
  } catch (...) {
    Stream.reset();
    platform::DeleteFile(work);
    throw;
  }
  workPath_ = work;
  gameLock_ = std::move(lock);
  return ReadDirectory();
}

int32_t TpelkBIG::ReadDirectory() {
  Relaid();
  Entries.clear();
  EntryCount = 0;
  auto reject = [this]() {
    Entries.clear();
    EntryCount = 0;
    return 2;
  };

  FileStream& s = ArchiveStream();
  s.Seek(0);
  DirectoryReader in(s);
  uint8_t header[kHeaderBytes];
  int64_t got = std::min<int64_t>(in.Remaining(), kHeaderBytes);
  in.ReadBytes(header, got);
  std::memcpy(Magic, header, static_cast<size_t>(std::min<int64_t>(got, 4)));
  if (got < 4 || std::memcmp(header, "BIGF", 4) != 0) return reject();
  if (got < kHeaderBytes) return reject();

  std::memcpy(headOnDisk_, header, kHeaderBytes);
  headKnown_ = true;
  ArchiveSize = static_cast<int32_t>(LoadLE32(header + 4));
  int32_t count = static_cast<int32_t>(LoadBE32(header + 8));
  HeaderSize = static_cast<int32_t>(LoadBE32(header + 12));
  if (count < 0 || count > in.Remaining() / kMinEntryBytes) return reject();

  // Grows with what is actually read, so a lying count costs nothing.
  Entries.reserve(static_cast<size_t>(std::min<int32_t>(count, 65536)));
  for (int32_t i = 0; i < count; ++i) {
    TBigEntry e;
    if (!in.ReadBE32(e.Offset) || !in.ReadBE32(e.Size) || !in.ReadName(e.Name))
      return reject();
    if (e.Offset < 0 || e.Size < 0) return reject();
    Entries.push_back(std::move(e));
  }
  EntryCount = count;
  return 0;
}

int32_t TpelkBIG::CreateNew() {
  Relaid();
  undo::BeforeWholeChange(FileName);
  Stream = std::make_unique<FileStream>(FileName, FileStream::Mode::kCreate);
  std::memcpy(Magic, "BIGF", 4);
  ArchiveSize = 0;
  EntryCount = 0;
  HeaderSize = 0;
  Entries.clear();
  return 0;
}

int32_t TpelkBIG::FindEntry(const std::string& name) const {
  for (size_t i = 0; i < Entries.size(); ++i)
    if (Entries[i].Name == name) return static_cast<int32_t>(i);
  return -1;
}

const std::string& TpelkBIG::WorkPath() const {
  return workPath_.empty() ? FileName : workPath_;
}

platform::FileStream& TpelkBIG::ArchiveStream() {
  if (!Stream || !Stream->IsOpen()) throw EFileError(FileName + kNotOpenText);
  return *Stream;
}

void TpelkBIG::PackAhead() {
  if (workPath_.empty() || !Modified || packThread_.joinable() || !Stream || !Stream->IsOpen())
    return;
  packedAhead_ = PackedForm{};
  try {
    // The archive's own stream, read at offsets: the work file is held
    // exclusively, and others read the stream meanwhile.
    packThread_ = std::thread([this, &plain = ArchiveStream()] {
      try {
        const int64_t len = plain.Length();
        if (len > kMaxCompressInput) return;
        std::vector<uint8_t> in(static_cast<size_t>(len));
        if (plain.ReadAt(0, in.data(), len) != len) return;
        PackedForm form;
        form.bytes.resize(static_cast<size_t>(CompressBound(len)));
        CompressBuffer(in.data(), static_cast<int32_t>(len), form.bytes.data(), form.len);
        form.plainLen = len;
        form.ready = true;
        packedAhead_ = std::move(form);
      } catch (...) {
        // Release packs it itself and reports what goes wrong.
      }
    });
  } catch (const std::system_error&) {
  }
}

std::string TpelkBIG::Release() {
  if (packThread_.joinable()) packThread_.join();
  PackedForm ahead = std::move(packedAhead_);
  packedAhead_ = PackedForm{};
  Entries.clear();
  EntryCount = 0;
  Stream.reset();
  if (workPath_.empty()) {
    gameLock_.reset();
    return "";
  }
  std::string work;
  work.swap(workPath_);
  bool modified = Modified;
  Modified = false;
  std::string warning;
  if (modified) {
    try {
      FileStream plain(work, FileStream::Mode::kRead);
      int64_t len = plain.Length();
      undo::BeforeWholeChange(FileName, gameLock_.get());
      platform::ReplacingFile packed(FileName);
      undo::NewContent content(FileName, &packed.Stream());
      if (ahead.ready && ahead.plainLen == len) {
        platform::ProgressStep progress(FileName, 1, len);
        progress.Advance(1, len);
        packed.Stream().Write(ahead.bytes.data(), ahead.len);
      } else if (len > kMaxCompressInput) {
        // The packed header's 24-bit size cannot describe it.
        packed.Stream().CopyFrom(plain, len);
        warning = FileName + kLeftPlainText;
      } else {
        std::vector<uint8_t> in(static_cast<size_t>(len));
        plain.ReadExact(in.data(), len);
        std::vector<uint8_t> out(static_cast<size_t>(CompressBound(len)));
        int32_t outLen = 0;
        platform::ProgressStep progress(FileName, 1, len);
        CompressBuffer(in.data(), static_cast<int32_t>(len), out.data(), outLen);
        progress.Advance(1, len);
        packed.Stream().Write(out.data(), outLen);
      }
      plain.Close();
      // Some systems refuse to rename over a file that is held open.
      gameLock_.reset();
      packed.Commit();
    } catch (const std::exception& e) {
      gameLock_.reset();
      throw EFileError(ToldText(e) + "; " + FileName + kWriteBackFailedText + work);
    }
  }
  gameLock_.reset();
  platform::DeleteFile(work);
  return warning;
}

int32_t FileSizeOf(const std::string& path) {
  int64_t len = 0;
  try {
    FileStream f(path, FileStream::Mode::kRead);
    len = f.Length();
  } catch (...) {
    platform::ConsoleLine(kSizeFailLine);
    return 0;
  }
  // Nothing longer fits an archive; the caller's own limit check rejects it.
  return static_cast<int32_t>(std::min<int64_t>(len, std::numeric_limits<int32_t>::max()));
}
