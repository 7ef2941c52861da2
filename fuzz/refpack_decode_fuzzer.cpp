// Hostile RefPack streams: the decoder must stay inside its buffers (the
// sanitizers watch) and agree with the literal decoder byte for byte, in the
// count produced and in its verdict.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compress/pelkCompr.h"
#include "tests/refpack_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int32_t n = int32_t(size);
  const int32_t stated = StatedSize(data, n);
  std::vector<uint8_t> out(stated < 0 ? 0 : size_t(stated));
  bool clean = false;
  const int32_t produced = DecodeStream(data, n, out.data(), int32_t(out.size()), clean);
  const auto ref = refpack_reference::Decode(data, n);
  if (produced != ref.produced || clean != ref.clean || out != ref.data) std::abort();
  return 0;
}
