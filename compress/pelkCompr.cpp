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
  const int32_t n = int32_t(plain.size());
  std::vector<uint8_t> packed(static_cast<size_t>(CompressBound(n)));
  int32_t packedLen = 0;
  {
    // Small files pack faster than a progress line could be read.
    std::unique_ptr<platform::ProgressStep> progress;
    if (n >= kProgressMinBytes) progress = std::make_unique<platform::ProgressStep>(fileName, 1, n);
    CompressBuffer(plain.data(), n, packed.data(), packedLen);
    if (progress) progress->Advance(1, n);
  }
  ReplaceContents(fileName, packed.data(), packedLen);
}
