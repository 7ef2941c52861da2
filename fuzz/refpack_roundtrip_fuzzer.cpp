// Any input must encode to exactly the literal encoder's bytes, within the
// promised bound, and decode back to itself cleanly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compress/pelkCompr.h"
#include "tests/refpack_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int32_t n = int32_t(size);
  std::vector<uint8_t> packed(size_t(CompressBound(n)));
  int32_t packedLen = 0;
  CompressBuffer(data, n, packed.data(), packedLen);
  if (packedLen < 6 || packedLen > CompressBound(n)) std::abort();
  packed.resize(size_t(packedLen));
  if (packed != refpack_reference::Encode(data, n)) std::abort();

  std::vector<uint8_t> back(static_cast<size_t>(n));
  bool clean = false;
  const int32_t produced = DecodeStream(packed.data(), packedLen, back.data(), n, clean);
  if (!clean || produced != n || StatedSize(packed.data(), packedLen) != n) std::abort();
  if (n > 0 && !std::equal(back.begin(), back.end(), data)) std::abort();
  return 0;
}
