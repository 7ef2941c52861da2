// RefPack encoder: greedy parse, two-byte keyed table of most recent
// positions, a position chain over a 131072-byte window, at most 50
// candidates per position. Its bytes are fixed by the input alone; the work
// below only avoids effort that cannot change them:
//  - matches of two bytes are never used, and a match of three only within
//    1024 bytes, so longer matches are looked for on a chain of positions
//    with the same four-byte hash, which passes over most of the two-byte
//    candidates. Each position's ordinal on its two-byte chain tells which
//    candidate of the two-byte walk a position is, so the four-byte walk
//    stops where the 50 candidates end. Three-byte matches are then looked
//    for among the nearby two-byte candidates only;
//  - a candidate is compared only when the four bytes ending just past the
//    best length match, since otherwise it cannot be strictly longer;
//  - matches are measured 8 bytes at a time;
//  - the walk stops once the longest possible match is held;
//  - the tables live on between calls, and entries of earlier calls are told
//    apart by a moving base instead of refilling them each time;
//  - a large input is parsed from its middle by a helper thread as well. The
//    match found at a position depends only on the data before it, never on
//    the parse, so once both parses emit a match at the same position the
//    rest of the output is the same and the helper's part is taken over.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "compress/pelkCompr.h"

namespace {

constexpr int32_t kWindow = 131072;
constexpr uint32_t kChainMask = kWindow - 1;
constexpr int32_t kMaxTries = 50;
constexpr int32_t kMaxMatch = 1028;
constexpr int32_t kMaxLiteralRun = 112;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Index of the first differing byte of two 8-byte blocks that differ.
inline int32_t FirstDiff(uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(x) >> 3;
  } else {
    return std::countl_zero(x) >> 3;
  }
}

// Length of the common prefix of a and b, known to be at least k, at most max.
inline int32_t MatchLength(const uint8_t* a, const uint8_t* b, int32_t k, int32_t max) {
  while (k + 8 <= max) {
    const uint64_t x = Load64(a + k) ^ Load64(b + k);
    if (x != 0) return k + FirstDiff(x);
    k += 8;
  }
  while (k < max && a[k] == b[k]) ++k;
  return k;
}

constexpr int kHash4Bits = 19;
// Colliding entries a four-byte walk may pass before the position is searched
// the plain way instead.
constexpr int32_t kMaxCollisions = 16;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Per two-byte key: the most recent position and how many positions had it.
struct KeySlot {
  uint32_t head;
  uint32_t count;
};

// Per position, mod the window: the previous position with the same two-byte
// key, the previous one with the same four-byte hash, and the position's
// ordinal among those with its two-byte key. The ordinals turn "at most 50
// candidates on the two-byte chain" into a subtraction, so the search can
// walk the much shorter four-byte chain and still stop where the two-byte
// walk would.
struct PosSlot {
  uint32_t prev2;
  uint32_t prev4;
  uint32_t ord;
};

// Stored positions are position + base. Each call moves base on by its
// length plus the window, so whatever earlier calls left in the tables lies
// more than a window back and ends every walk, as do the zeros of a new
// table.
struct MatchTables {
  std::array<KeySlot, 65536> key2;
  std::array<PosSlot, kWindow> pos;
  std::array<uint32_t, size_t(1) << kHash4Bits> head4;
  uint32_t base;

  // Makes the tables empty for an input of n bytes.
  void Begin(int32_t n) {
    if (base < uint32_t(kWindow) || uint64_t(base) + uint64_t(n) + kWindow > 0xFFFFFFFFull) {
      std::memset(key2.data(), 0, sizeof key2);
      std::memset(pos.data(), 0, sizeof pos);
      head4.fill(0);
      base = kWindow;
    }
  }
  void End(int32_t n) { base += uint32_t(n) + kWindow; }

  static uint32_t Hash4(uint32_t v) { return (v * 2654435761u) >> (32 - kHash4Bits); }

  // Enters position p (p + 1 < n); p + 4 <= n enters it in the four-byte
  // chain too. Returns its slot, which holds the previous positions.
  inline const PosSlot& Insert(const uint8_t* data, int32_t n, int32_t p) {
    KeySlot& k = key2[(uint32_t(data[p]) << 8) | data[p + 1]];
    const uint32_t v = uint32_t(p) + base;
    PosSlot& s = pos[v & kChainMask];
    s.prev2 = k.head;
    s.ord = k.count++;
    k.head = v;
    if (p + 4 <= n) {
      uint32_t& h = head4[Hash4(Load32(data + p))];
      s.prev4 = h;
      h = v;
    }
    return s;
  }
  const PosSlot& At(uint32_t v) const { return pos[v & kChainMask]; }
};

struct Match {
  int32_t length;
  int32_t dist;
};

inline Match Usable(int32_t best, int32_t dist) {
  if (best <= 2 || (best == 3 && dist > 1024) || (best == 4 && dist > 16384)) best = 0;
  return {best, dist};
}

// The plain walk: up to 50 candidates on the two-byte chain from cand.
inline Match WalkKeyChain(const MatchTables& t, const uint8_t* data, int32_t i, int32_t maxLen,
                          uint32_t cand) {
  const uint8_t* cur = data + i;
  const uint32_t curV = uint32_t(i) + t.base;
  // Matches of two bytes are never used, so start as if one were held.
  int32_t best = 2;
  int32_t dist = 0;
  for (int32_t tries = 0; curV - cand < uint32_t(kWindow) && tries < kMaxTries; ++tries) {
    const uint8_t* c = cur - (curV - cand);
    // A candidate that differs at best cannot be longer than best.
    if (c[best] == cur[best]) {
      const int32_t k = MatchLength(c, cur, 2, maxLen);
      if (k > best) {
        best = k;
        dist = int32_t(curV - cand);
        if (best == maxLen) break;
      }
    }
    cand = t.At(cand).prev2;
  }
  return Usable(best, dist);
}

// The longest match for position i, nearest first among equally long ones,
// over the candidates the two-byte chain walk would compare, already limited
// to the lengths and distances the format can use. s is the slot of i.
inline Match FindMatch(const MatchTables& t, const uint8_t* data, int32_t n, int32_t i,
                       const PosSlot& s) {
  const int32_t maxLen = std::min(kMaxMatch, n - i);
  if (maxLen < 3) return {0, 0};
  const uint8_t* cur = data + i;
  const uint32_t curV = uint32_t(i) + t.base;
  if (maxLen >= 4) {
    // Matches of four bytes or more: only positions with the same four
    // bytes can hold one, and they lie on the four-byte chain in the order
    // of the two-byte one. Such a position is the (ord(i) - ord(q))-th
    // candidate of the two-byte walk.
    const uint32_t head = Load32(cur);
    int32_t best = 3;
    int32_t dist = 0;
    int32_t collisions = 0;
    for (uint32_t cand = s.prev4; curV - cand < uint32_t(kWindow);) {
      const PosSlot& q = t.At(cand);
      const uint8_t* c = cur - (curV - cand);
      if (Load32(c) == head) {
        if (s.ord - q.ord > uint32_t(kMaxTries)) break;
        if (Load32(c + best - 3) == Load32(cur + best - 3)) {
          const int32_t k = MatchLength(c, cur, 4, maxLen);
          if (k > best) {
            best = k;
            dist = int32_t(curV - cand);
            if (best == maxLen) break;
          }
        }
      } else if (++collisions > kMaxCollisions) {
        return WalkKeyChain(t, data, i, maxLen, s.prev2);
      }
      cand = q.prev4;
    }
    if (best > 3) return Usable(best, dist);
  }
  // No match of four bytes or more: a three-byte one is used only within
  // 1024 bytes, and the nearest is the one taken.
  uint32_t cand = s.prev2;
  for (int32_t tries = 0; curV - cand <= 1024u && tries < kMaxTries; ++tries) {
    if (cur[2 - int32_t(curV - cand)] == cur[2]) return {3, int32_t(curV - cand)};
    cand = t.At(cand).prev2;
  }
  return {0, 0};
}

// Literal runs of at most 112 bytes (multiples of 4) from last up to i,
// leaving 0 to 3 bytes pending.
inline uint8_t* FlushLiterals(const uint8_t* data, int32_t i, int32_t& last, uint8_t* out) {
  while (i - last >= 4) {
    const int32_t run = std::min((i - last) & ~3, kMaxLiteralRun);
    *out++ = uint8_t(0xE0 + run / 4 - 1);
    std::memcpy(out, data + last, size_t(run));
    out += run;
    last += run;
  }
  return out;
}

// Command bytes of a match, then its p pending literals.
inline uint8_t* EmitMatch(const uint8_t* data, int32_t last, int32_t p, Match m, uint8_t* out) {
  const int32_t d = m.dist - 1;
  if (m.length <= 10 && m.dist <= 1024) {
    *out++ = uint8_t(((d >> 8) << 5) | ((m.length - 3) << 2) | p);
    *out++ = uint8_t(d);
  } else if (m.length <= 67 && m.dist <= 16384) {
    *out++ = uint8_t(0x80 + (m.length - 4));
    *out++ = uint8_t((p << 6) | (d >> 8));
    *out++ = uint8_t(d);
  } else {
    *out++ = uint8_t(0xC0 | ((d >> 16) << 4) | (((m.length - 5) >> 8) << 2) | p);
    *out++ = uint8_t(d >> 8);
    *out++ = uint8_t(d);
    *out++ = uint8_t(m.length - 5);
  }
  for (int32_t k = 0; k < p; ++k) *out++ = data[last + k];
  return out;
}

}  // namespace

namespace {

// Inputs from this size on are parsed from their middle by a helper thread
// as well; below it a thread costs more than it saves.
constexpr int32_t kParallelMin = 1 << 20;
// The helper remembers where its first matches end, to be joined there.
constexpr int kJoinRecords = 4096;

thread_local std::unique_ptr<MatchTables> tMainTables;
thread_local std::unique_ptr<MatchTables> tHelperTables;

MatchTables& TablesOf(std::unique_ptr<MatchTables>& slot) {
  if (!slot) slot = std::make_unique<MatchTables>();  // value-initialised: empty
  return *slot;
}

// The greedy parse from search position i with literals pending from last.
// hook.BeforeWrite(i, last, out) runs before the bytes for everything up to
// position i are written; hook.AfterMatch(position, out) after each match,
// and a true result ends the parse there. Returns the output end, or nullptr
// when AfterMatch ended it.
template <typename Hook>
uint8_t* Parse(MatchTables& t, const uint8_t* src, int32_t n, int32_t i, int32_t last,
               uint8_t* out, Hook& hook) {
  while (i < n - 1) {
    const Match m = FindMatch(t, src, n, i, t.Insert(src, n, i));
    if (m.length == 0) {
      ++i;
      continue;
    }
    hook.BeforeWrite(i, last, out);
    out = FlushLiterals(src, i, last, out);
    out = EmitMatch(src, last, i - last, m, out);
    last = i + m.length;
    // Positions inside the match are entered but start no search.
    const int32_t end = std::min(last, n - 1);
    for (int32_t q = i + 1; q < end; ++q) t.Insert(src, n, q);
    if (hook.AfterMatch(i, out)) return nullptr;
    i = last;
  }
  hook.BeforeWrite(n, last, out);
  out = FlushLiterals(src, n, last, out);
  const int32_t p = n - last;
  *out++ = uint8_t(0xFC + p);
  for (int32_t k = 0; k < p; ++k) *out++ = src[last + k];
  return out;
}

struct NoHook {
  void BeforeWrite(int32_t, int32_t, uint8_t*) {}
  bool AfterMatch(int32_t, uint8_t*) { return false; }
};

// What the helper leaves for the joining thread.
struct TailParse {
  int32_t start = 0;                       // first position it parsed
  uint8_t* region = nullptr;               // where it wrote
  std::array<int32_t, kJoinRecords> matchAt;  // positions of its first matches
  std::array<int32_t, kJoinRecords> after;    // region offset after each one
  int count = 0;
  int32_t length = 0;                      // bytes written in region
};

// Parses src[start..n) as if a match had ended at start, entering first the
// positions that searches from start on can still reach.
void ParseTail(MatchTables& t, const uint8_t* src, int32_t n, TailParse& r) {
  struct Recorder {
    TailParse& r;
    void BeforeWrite(int32_t, int32_t, uint8_t*) {}
    bool AfterMatch(int32_t at, uint8_t* out) {
      if (r.count < kJoinRecords) {
        r.matchAt[size_t(r.count)] = at;
        r.after[size_t(r.count)] = int32_t(out - r.region);
        ++r.count;
      }
      return false;
    }
  } hook{r};
  t.Begin(n);
  for (int32_t p = std::max(0, r.start - kWindow + 1); p < r.start; ++p) t.Insert(src, n, p);
  uint8_t* end = Parse(t, src, n, r.start, r.start, r.region, hook);
  t.End(n);
  r.length = int32_t(end - r.region);
}

// Bytes for the commands of the whole input; out points past the header.
uint8_t* EncodeOneThread(const uint8_t* src, int32_t n, uint8_t* out) {
  MatchTables& t = TablesOf(tMainTables);
  t.Begin(n);
  NoHook hook;
  uint8_t* end = Parse(t, src, n, 0, 0, out, hook);
  t.End(n);
  return end;
}

// The joining side of EncodeTwoThreads.
class Joiner {
 public:
  Joiner(std::thread& helper, TailParse& tail) : helper_(helper), tail_(tail) {}
  ~Joiner() { Wait(); }

  // Waits for the helper before this thread writes into the helper's room.
  void BeforeWrite(int32_t i, int32_t last, uint8_t* out) {
    const int64_t worst = int64_t(i - last) + (i - last) / 112 + 8;
    if (tail_.region - out < worst) Wait();
  }
  // After a match at or past the helper's start, looks for the same match
  // among the helper's; on success moves its bytes in place.
  bool AfterMatch(int32_t at, uint8_t* out) {
    if (at < tail_.start || !joinable_) return false;
    Wait();
    while (next_ < tail_.count && tail_.matchAt[size_t(next_)] < at) ++next_;
    if (next_ == tail_.count) {
      joinable_ = false;  // nothing left to meet
      return false;
    }
    if (tail_.matchAt[size_t(next_)] != at) return false;
    const uint8_t* from = tail_.region + tail_.after[size_t(next_)];
    if (out > from) return false;  // this thread has written over those bytes
    const int32_t rest = tail_.length - tail_.after[size_t(next_)];
    std::memmove(out, from, size_t(rest));
    end_ = out + rest;
    return true;
  }
  void Wait() {
    if (helper_.joinable()) helper_.join();
  }
  uint8_t* End() const { return end_; }

 private:
  std::thread& helper_;
  TailParse& tail_;
  int next_ = 0;
  bool joinable_ = true;
  uint8_t* end_ = nullptr;
};

// The same bytes with a helper parsing the second half. The helper writes at
// the end of dst, in the room the second half can need at most; this thread
// writes from the front and waits for the helper before it reaches that
// room. When both parses emit a match at the same position, the rest of the
// output is the helper's: its bytes after that match are moved into place.
uint8_t* EncodeTwoThreads(const uint8_t* src, int32_t n, uint8_t* dst, uint8_t* out) {
  auto tail = std::make_unique<TailParse>();
  tail->start = n / 2;
  const int32_t tailLen = n - tail->start;
  tail->region = dst + (CompressBound(n) - (tailLen + tailLen / 112 + 16));
  MatchTables& helperTables = TablesOf(tHelperTables);
  std::thread helper;
  try {
    helper = std::thread(ParseTail, std::ref(helperTables), src, n, std::ref(*tail));
  } catch (const std::system_error&) {
    return EncodeOneThread(src, n, out);
  }
  MatchTables& t = TablesOf(tMainTables);
  Joiner joiner(helper, *tail);
  t.Begin(n);
  uint8_t* end = Parse(t, src, n, 0, 0, out, joiner);
  t.End(n);
  joiner.Wait();
  return end != nullptr ? end : joiner.End();
}

}  // namespace

void CompressBuffer(const uint8_t* src, int32_t srcLen, uint8_t* dst, int32_t& dstLen) {
  dstLen = 0;
  if (srcLen < 0 || srcLen > kMaxCompressInput || dst == nullptr) return;
  if (srcLen > 0 && src == nullptr) return;
  const int32_t n = srcLen;
  uint8_t* out = dst;
  *out++ = 0x10;
  *out++ = 0xFB;
  *out++ = uint8_t(n >> 16);
  *out++ = uint8_t(n >> 8);
  *out++ = uint8_t(n);
  out = n >= kParallelMin ? EncodeTwoThreads(src, n, dst, out) : EncodeOneThread(src, n, out);
  dstLen = int32_t(out - dst);
}
