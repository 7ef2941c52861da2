// Hostile RefPack streams: the decoder must stay inside its buffers (the
// sanitizers watch) and agree with the literal decoder byte for byte, in the
// count produced and in its verdict.
//
// A stream may state up to 16 MiB. Zero-filling, decoding into and comparing
// that much for each input would hold the fuzzer to a few dozen inputs per
// second, so both decoders get a buffer of at most kMaxOutput bytes: a
// stream stating more meets a full buffer, a case worth exploring in its
// own right. Full-size outputs are left to the unit tests.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compress/pelkCompr.h"
#include "tests/refpack_reference.h"

namespace {

constexpr int32_t kMaxOutput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int32_t n = int32_t(size);
  const int32_t cap = std::clamp(StatedSize(data, n), 0, kMaxOutput);
  std::vector<uint8_t> out(size_t(cap), 0);
  bool clean = false;
  const int32_t produced = DecodeStream(data, n, out.data(), cap, clean);
  const auto ref = refpack_reference::Decode(data, n, cap);
  if (produced != ref.produced || clean != ref.clean || out != ref.data) std::abort();
  return 0;
}
