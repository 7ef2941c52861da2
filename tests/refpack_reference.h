// Plain, literal RefPack encoder and decoder, written for clarity rather than
// speed. Tests, fuzzers and benchmarks hold the library's codec against them:
// the encoder's bytes must be identical, and the decoder must produce the same
// bytes, the same count and the same verdict on every input, malformed or not.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace refpack_reference {

// Greedy encoder: two-byte keyed head table, position chain over a 131072
// byte window, at most 50 candidates, matches of 3 to 1028 bytes.
inline std::vector<uint8_t> Encode(const uint8_t* data, int32_t n) {
  // The tables are kept from call to call (one pair per thread) and only
  // refilled with -1 (all bytes 0xFF): new ones of this size cost more than
  // encoding a short input. The chain is indexed by positions below n,
  // modulo its window.
  thread_local std::vector<int32_t> head(65536), chain(131072);
  std::memset(head.data(), 0xFF, head.size() * sizeof(int32_t));
  std::memset(chain.data(), 0xFF, size_t(std::clamp(n, 0, 131072)) * sizeof(int32_t));
  std::vector<uint8_t> out;
  out.push_back(0x10);
  out.push_back(0xFB);
  out.push_back(uint8_t(n >> 16));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));

  int32_t last = 0;
  auto flushLiterals = [&](int32_t upTo) {
    while (upTo - last >= 4) {
      int32_t r = std::min((upTo - last) / 4 - 1, 27);
      out.push_back(uint8_t(0xE0 + r));
      for (int32_t k = 0; k < 4 * r + 4; ++k) out.push_back(data[last + k]);
      last += 4 * r + 4;
    }
  };

  for (int32_t i = 0; i < n; ++i) {
    if (i == n - 1) break;
    int32_t key = data[i] * 256 + data[i + 1];
    int32_t cand = head[key];
    chain[i % 131072] = cand;
    head[key] = i;
    if (i < last) continue;

    int32_t best = 0;
    int32_t dist = 0;
    int32_t tries = 0;
    while (cand >= 0 && i - cand < 131072 && tries < 50) {
      ++tries;
      int32_t k = 2;
      while (i + k < n && k < 1028 && data[i + k] == data[cand + k]) ++k;
      if (k > best) {
        best = k;
        dist = i - cand;
      }
      cand = chain[cand % 131072];
    }
    if (best > n - i) best = n - i;
    if (best <= 2 || (best == 3 && dist > 1024) || (best == 4 && dist > 16384)) best = 0;
    if (best == 0) continue;

    flushLiterals(i);
    int32_t p = i - last;
    int32_t d = dist - 1;
    if (best <= 10 && dist <= 1024) {
      out.push_back(uint8_t((d >> 8) * 32 + (best - 3) * 4 + p));
      out.push_back(uint8_t(d & 0xFF));
    } else if (best <= 67 && dist <= 16384) {
      out.push_back(uint8_t(0x80 + (best - 4)));
      out.push_back(uint8_t(p * 64 + (d >> 8)));
      out.push_back(uint8_t(d & 0xFF));
    } else {
      out.push_back(uint8_t(0xC0 + (d >> 16) * 16 + ((best - 5) >> 8) * 4 + p));
      out.push_back(uint8_t((d >> 8) & 0xFF));
      out.push_back(uint8_t(d & 0xFF));
      out.push_back(uint8_t((best - 5) & 0xFF));
    }
    for (int32_t k = 0; k < p; ++k) out.push_back(data[last + k]);
    last += p + best;
  }
  flushLiterals(n);
  int32_t p = n - last;
  out.push_back(uint8_t(0xFC + p));
  for (int32_t k = 0; k < p; ++k) out.push_back(data[last + k]);
  return out;
}

struct DecodeResult {
  std::vector<uint8_t> data;  // the output buffer, zero where nothing was produced
  int32_t produced = 0;
  bool clean = false;  // an end command was reached and nothing was cut short
};

// Byte-by-byte decoder. Each command is checked against both buffers before
// anything of it is used; a command that cannot be carried out whole writes
// what the input holds and the output has room for, then decoding stops.
// The output holds the stated size, or cap bytes when cap is smaller (a
// buffer that the caller made smaller than the stream asks for).
inline DecodeResult Decode(const uint8_t* src, int32_t srcLen, int32_t cap = 1 << 24) {
  DecodeResult r;
  if (srcLen < 5) return r;
  const int32_t size = std::min((src[2] << 16) | (src[3] << 8) | src[4], std::max(cap, 0));
  r.data.assign(size_t(size), 0);
  int32_t pos = (src[0] & 1) ? 8 : 5;
  int32_t out = 0;
  bool clean = true;
  for (;;) {
    if (pos >= srcLen) {
      clean = false;
      break;
    }
    int32_t b0 = src[pos];
    if (b0 >= 0xFC) {
      int32_t p = b0 & 3;
      ++pos;
      if (out < size) {
        for (int32_t k = 0; k < p; ++k) {
          if (pos >= srcLen || out >= size) {
            clean = false;
            break;
          }
          r.data[out++] = src[pos++];
        }
      }
      break;
    }
    int32_t cmdLen = b0 < 0x80 ? 2 : b0 < 0xC0 ? 3 : b0 < 0xE0 ? 4 : 1;
    if (srcLen - pos < cmdLen) {
      clean = false;
      break;
    }
    int32_t p, len, dist;
    if (b0 < 0x80) {
      p = b0 & 3;
      len = ((b0 >> 2) & 7) + 3;
      dist = ((b0 >> 5) & 3) * 256 + src[pos + 1] + 1;
    } else if (b0 < 0xC0) {
      p = src[pos + 1] >> 6;
      len = (b0 & 0x3F) + 4;
      dist = (src[pos + 1] & 0x3F) * 256 + src[pos + 2] + 1;
    } else if (b0 < 0xE0) {
      p = b0 & 3;
      len = ((b0 >> 2) & 3) * 256 + src[pos + 3] + 5;
      dist = ((b0 >> 4) & 1) * 65536 + src[pos + 1] * 256 + src[pos + 2] + 1;
    } else {
      p = ((b0 & 0x1F) + 1) * 4;
      len = 0;
      dist = 0;
    }
    pos += cmdLen;
    bool cut = false;
    for (int32_t k = 0; k < p; ++k) {
      if (pos >= srcLen || out >= size) {
        cut = true;
        break;
      }
      r.data[out++] = src[pos++];
    }
    if (cut) {
      clean = false;
      break;
    }
    if (len == 0) continue;
    if (dist > out) {
      clean = false;
      break;
    }
    for (int32_t k = 0; k < len; ++k) {
      if (out >= size) {
        cut = true;
        break;
      }
      r.data[out] = r.data[out - dist];
      ++out;
    }
    if (cut) {
      clean = false;
      break;
    }
  }
  r.produced = out;
  r.clean = clean && out == size;
  return r;
}

}  // namespace refpack_reference
