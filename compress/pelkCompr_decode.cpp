// RefPack decoder. Every command is checked against both buffers before it is
// carried out, so hostile input can neither read nor write outside them. Wide
// copies are used where the buffers leave room for the overshoot and the
// distance does not overlap closely; the byte loop is kept for short
// distances, where the copy has to repeat bytes it has just written.
#include <algorithm>
#include <cstring>
#include <string>

#include "compress/pelkCompr.h"
#include "platform/platform.h"

namespace {

constexpr int kWide = 16;  // bytes moved by one wide copy

inline void Copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, kWide); }

// memcpy that accepts an empty, possibly null, buffer.
inline void CopyBytes(uint8_t* d, const uint8_t* s, int32_t n) {
  if (n > 0) std::memcpy(d, s, static_cast<size_t>(n));
}

// Copies len bytes from dst[out - dist] to dst[out], as the byte-by-byte
// definition would, given out + len <= cap.
inline void CopyMatch(uint8_t* dst, int32_t out, int32_t dist, int32_t len, int32_t cap) {
  uint8_t* d = dst + out;
  const uint8_t* s = d - dist;
  if (dist >= kWide && out + len + kWide <= cap) {
    // Each 16-byte block reads only bytes written before it starts.
    for (int32_t k = 0; k < len; k += kWide) Copy16(d + k, s + k);
    return;
  }
  if (dist >= 8 && out + len + 8 <= cap) {
    for (int32_t k = 0; k < len; k += 8) std::memcpy(d + k, s + k, 8);
    return;
  }
  for (int32_t k = 0; k < len; ++k) d[k] = s[k];
}

}  // namespace

int32_t StatedSize(const uint8_t* src, int32_t srcLen) {
  if (src == nullptr || srcLen < 5) return -1;
  return (int32_t(src[2]) << 16) | (int32_t(src[3]) << 8) | int32_t(src[4]);
}

int32_t DecodeStream(const uint8_t* src, int32_t srcLen, uint8_t* dst, int32_t dstCap,
                     bool& clean) {
  clean = false;
  if (src == nullptr || srcLen < 5 || dstCap < 0) return 0;
  int32_t pos = (src[0] & 1) ? 8 : 5;
  int32_t out = 0;
  bool ok = true;
  for (;;) {
    if (pos >= srcLen) {  // no end command
      ok = false;
      break;
    }
    const uint32_t b0 = src[pos];
    if (b0 >= 0xFC) {
      // The end command's literals count only while the output is short.
      const int32_t p = b0 & 3;
      ++pos;
      if (out < dstCap) {
        const int32_t n = std::min({p, srcLen - pos, dstCap - out});
        CopyBytes(dst + out, src + pos, n);
        out += n;
        if (n < p) ok = false;
      }
      break;
    }

    int32_t p, len, dist, cmdLen;
    if (b0 < 0x80) {
      cmdLen = 2;
      if (srcLen - pos < cmdLen) {
        ok = false;
        break;
      }
      p = b0 & 3;
      len = ((b0 >> 2) & 7) + 3;
      dist = ((b0 >> 5) & 3) * 256 + src[pos + 1] + 1;
    } else if (b0 < 0xC0) {
      cmdLen = 3;
      if (srcLen - pos < cmdLen) {
        ok = false;
        break;
      }
      p = src[pos + 1] >> 6;
      len = (b0 & 0x3F) + 4;
      dist = (src[pos + 1] & 0x3F) * 256 + src[pos + 2] + 1;
    } else if (b0 < 0xE0) {
      cmdLen = 4;
      if (srcLen - pos < cmdLen) {
        ok = false;
        break;
      }
      p = b0 & 3;
      len = ((b0 >> 2) & 3) * 256 + src[pos + 3] + 5;
      dist = ((b0 >> 4) & 1) * 65536 + src[pos + 1] * 256 + src[pos + 2] + 1;
    } else {
      cmdLen = 1;
      p = ((b0 & 0x1F) + 1) * 4;
      len = 0;
      dist = 0;
    }
    pos += cmdLen;

    // Literals.
    if (p <= kWide && srcLen - pos >= kWide && dstCap - out >= kWide) {
      Copy16(dst + out, src + pos);
    } else {
      const int32_t n = std::min({p, srcLen - pos, dstCap - out});
      if (n < p) {
        CopyBytes(dst + out, src + pos, n);
        out += n;
        ok = false;
        break;
      }
      CopyBytes(dst + out, src + pos, p);
    }
    pos += p;
    out += p;

    // Copy.
    if (len == 0) continue;
    if (dist > out) {
      ok = false;
      break;
    }
    if (len > dstCap - out) {
      const int32_t n = dstCap - out;
      for (int32_t k = 0; k < n; ++k) dst[out + k] = dst[out + k - dist];
      out += n;
      ok = false;
      break;
    }
    CopyMatch(dst, out, dist, len, dstCap);
    out += len;
  }
  // Wide copies may have written a few bytes past the last one produced;
  // what was not produced must read as zero.
  if (out < dstCap) std::memset(dst + out, 0, std::min<int32_t>(dstCap - out, kWide));
  clean = ok && out == dstCap;
  return out;
}

bool DecodePacked(const uint8_t* src, int32_t srcLen, std::vector<uint8_t>& dst, int32_t& dstLen,
                  int32_t& produced) {
  const int32_t size = StatedSize(src, srcLen);
  dstLen = size < 0 ? 0 : size;
  dst.assign(static_cast<size_t>(dstLen), 0);
  bool clean = false;
  produced = DecodeStream(src, srcLen, dst.data(), dstLen, clean);
  return clean;
}

void ReportBadLength(int32_t produced, int32_t dstLen) {
  if (produced != dstLen) {
    platform::ConsoleLine("Warning: bad length? " + std::to_string(produced) + " instead of " +
                          std::to_string(dstLen));
  }
}

bool DecompressBuffer(const uint8_t* src, int32_t srcLen, std::vector<uint8_t>& dst,
                      int32_t& dstLen) {
  int32_t produced = 0;
  const bool clean = DecodePacked(src, srcLen, dst, dstLen, produced);
  ReportBadLength(produced, dstLen);
  return clean;
}
