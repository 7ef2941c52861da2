// Packing and unpacking whole files in place. The file is first opened for
// reading and writing with exclusive access, so a read-only or locked file
// fails before anything changes; the new form is then written beside it and
// renamed over it in one step, so a kill or a full disk leaves the old form
// whole.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "compress/pelkCompr.h"
#include "platform/platform.h"

namespace {

const char* const kTooLargeText = " is too large to compress (16777216 bytes or more)";
constexpr int32_t kProgressMinBytes = 1 << 20;

// Reads the whole file through an exclusive read-write handle, closed again
// before the file is replaced. Raises "Cannot open file %s" when the file
// cannot be opened so.
std::vector<uint8_t> ReadForRewrite(const std::string& fileName, int64_t limit) {
  platform::FileStream f(fileName, platform::FileStream::Mode::kReadWrite);
  const int64_t length = f.Length();
  if (length > limit) throw EFileError(fileName + kTooLargeText);
  std::vector<uint8_t> data(static_cast<size_t>(length));
  f.ReadExact(data.data(), length);
  f.Close();
  return data;
}

void ReplaceContents(const std::string& fileName, const uint8_t* data, int64_t n) {
  platform::ReplacingFile out(fileName);
  out.Stream().Write(data, n);
  out.Commit();
}

// The RefPack form of plain, with a progress line named label for large
// inputs; len receives its length.
std::vector<uint8_t> Packed(const std::vector<uint8_t>& plain, const std::string& label,
                            int32_t& len) {
  const int32_t n = int32_t(plain.size());
  std::vector<uint8_t> packed(static_cast<size_t>(CompressBound(n)));
  // Small files pack faster than a progress line could be read.
  std::unique_ptr<platform::ProgressStep> progress;
  if (n >= kProgressMinBytes) progress = std::make_unique<platform::ProgressStep>(label, 1, n);
  CompressBuffer(plain.data(), n, packed.data(), len);
  if (progress) progress->Advance(1, n);
  return packed;
}

}  // namespace

bool IsCompressedFile(const std::string& fileName) {
  platform::FileStream f(fileName, platform::FileStream::Mode::kRead);
  uint8_t sig[2] = {0, 0};
  const int64_t got = f.Read(sig, 2);
  return got == 2 && sig[0] == 0x10 && sig[1] == 0xFB;
}

void DecompressFile(const std::string& fileName) {
  if (!IsCompressedFile(fileName)) return;
  // A compressed file longer than 2 GiB is not one this format can hold;
  // the decoder takes what fits its 32-bit length.
  const std::vector<uint8_t> packed =
      ReadForRewrite(fileName, std::numeric_limits<int64_t>::max());
  const int32_t srcLen = int32_t(std::min<size_t>(packed.size(), INT32_MAX));
  std::vector<uint8_t> unpacked;
  int32_t unpackedLen = 0;
  DecompressBuffer(packed.data(), srcLen, unpacked, unpackedLen);
  ReplaceContents(fileName, unpacked.data(), unpackedLen);
}

void CompressFile(const std::string& fileName) {
  if (IsCompressedFile(fileName)) return;
  const std::vector<uint8_t> plain = ReadForRewrite(fileName, kMaxCompressInput);
  int32_t packedLen = 0;
  const std::vector<uint8_t> packed = Packed(plain, fileName, packedLen);
  ReplaceContents(fileName, packed.data(), packedLen);
}

void CompressFileTo(const std::string& source, const std::string& dest) {
  std::vector<uint8_t> plain;
  {
    platform::FileStream in(source, platform::FileStream::Mode::kRead);
    const int64_t length = in.Length();
    uint8_t sig[2] = {0, 0};
    if (in.Read(sig, 2) == 2 && sig[0] == 0x10 && sig[1] == 0xFB) {
      in.Close();
      if (!platform::CopyFileReplacing(source, dest))
        throw EFileError("Cannot create file " + dest, platform::LastErrorText());
      return;
    }
    // dest is a copy the user never named: what is too large is their file.
    if (length > kMaxCompressInput) throw EFileError(source + kTooLargeText);
    plain.resize(static_cast<size_t>(length));
    in.Seek(0);
    in.ReadExact(plain.data(), length);
  }
  int32_t packedLen = 0;
  const std::vector<uint8_t> packed = Packed(plain, source, packedLen);
  // dest is this run's own new file: nothing to keep safe while it is written.
  platform::FileStream out(dest, platform::FileStream::Mode::kCreate);
  out.Write(packed.data(), packedLen);
}
