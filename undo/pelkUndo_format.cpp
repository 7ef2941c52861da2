// The record's files: text lines in, structures out, every number and
// length checked before it is used; the fingerprint and the hash.
#include "undo/pelkUndo_format.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace undo {

namespace {

constexpr uint64_t kMulA = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMulB = 0xD6E8FEB86659FD93ull;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

inline uint64_t Mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * kMulA;
  return h ^ (h >> 29);
}

}  // namespace

uint64_t Hash64(const uint8_t* p, size_t n, uint64_t seed) {
  // Four lanes side by side: each multiply waits only for its own lane, so
  // the megabytes of a record are hashed several times faster than by one
  // chain. Folded in order, so that words swapped between lanes differ.
  uint64_t a = seed ^ (uint64_t{n} * kMulB);
  uint64_t b = a + kMulA;
  uint64_t c = a ^ kMulB;
  uint64_t d = a - kMulA;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a = Mix(a, Load64(p + i));
    b = Mix(b, Load64(p + i + 8));
    c = Mix(c, Load64(p + i + 16));
    d = Mix(d, Load64(p + i + 24));
  }
  uint64_t h = Mix(Mix(Mix(a, b), c), d);
  for (; i + 8 <= n; i += 8) h = Mix(h, Load64(p + i));
  uint64_t tail = 0;
  for (size_t j = 0; i + j < n; ++j) tail |= uint64_t{p[i + j]} << (8 * j);
  h = (h ^ tail) * kMulA;
  h ^= h >> 32;
  h *= kMulB;
  h ^= h >> 29;
  return h;
}

namespace {

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

uint64_t TextHash(const std::string& s) {
  return Hash64(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0);
}

}  // namespace

std::string Sealed(const std::string& body) { return body + "check " + Hex(TextHash(body)) + "\n"; }

namespace detail {

namespace {

bool ParseI64(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool ParseHex(const std::string& s, uint64_t& out) {
  if (s.size() != 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

std::string StateText(const State& s) {
  if (s.size < 0) return "- -";
  return std::to_string(s.size) + " " + Hex(s.print);
}

bool ParseState(const std::string& value, State& s) {
  if (value == "- -") {
    s = State{};
    return true;
  }
  const size_t blank = value.find(' ');
  if (blank == std::string::npos) return false;
  return ParseI64(value.substr(0, blank), s.size) && ParseHex(value.substr(blank + 1), s.print);
}

// The "key value" lines of a sealed text whose first line is header.
bool Unseal(const std::string& text, const std::string& header,
            std::vector<std::pair<std::string, std::string>>& lines, std::string& why) {
  const size_t checkAt = text.rfind("check ");
  if (text.empty() || text.back() != '\n' || checkAt == std::string::npos ||
      (checkAt != 0 && text[checkAt - 1] != '\n')) {
    why = "incomplete";
    return false;
  }
  uint64_t check = 0;
  if (!ParseHex(text.substr(checkAt + 6, text.size() - checkAt - 7), check) ||
      check != TextHash(text.substr(0, checkAt))) {
    why = "checksum";
    return false;
  }
  size_t pos = 0;
  bool first = true;
  while (pos < checkAt) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != header + " " + std::to_string(kFormatVersion)) {
        why = "unknown format";
        return false;
      }
      first = false;
      continue;
    }
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      lines.emplace_back(line, "");
    } else {
      lines.emplace_back(line.substr(0, blank), line.substr(blank + 1));
    }
  }
  if (first) {
    why = "incomplete";
    return false;
  }
  return true;
}

// Splits "a b c" into exactly n numbers.
bool Numbers(const std::string& value, size_t n, int64_t* out) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t blank = value.find(' ', pos);
    if (blank == std::string::npos) blank = value.size();
    parts.push_back(value.substr(pos, blank - pos));
    pos = blank + 1;
  }
  if (parts.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!ParseI64(parts[i], out[i])) return false;
  return true;
}

bool Fail(std::string& why, const std::string& text) {
  why = text;
  return false;
}

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kCreated:
      return "created";
    case Kind::kWhole:
      return "whole";
    case Kind::kRanges:
      return "ranges";
    default:
      return "rebuilt";
  }
}

std::string RunText(const Run& run) {
  std::string s = "pelkFS-undo-run " + std::to_string(kFormatVersion) + "\n";
  s += "run " + std::to_string(run.number) + "\n";
  s += "date " + run.date + "\n";
  s += "command " + run.command + "\n";
  for (const std::string& n : run.named) s += "named " + n + "\n";
  return Sealed(s);
}

std::string StepText(const Step& step) {
  std::string s = "pelkFS-undo-step " + std::to_string(kFormatVersion) + "\n";
  s += "path " + step.path + "\n";
  s += std::string("kind ") + KindName(step.kind) + "\n";
  s += "before " + StateText(step.before) + "\n";
  for (const ByteRange& r : step.ranges)
    s += "range " + std::to_string(r.first) + " " + std::to_string(r.second - r.first) + "\n";
  for (const Piece& p : step.pieces) {
    s += std::string("piece ") + (p.fromData ? "data " : "file ") + std::to_string(p.offset) + " " +
         std::to_string(p.length) + "\n";
  }
  s += "data " + std::to_string(step.dataLength) + " " + Hex(step.dataHash) + "\n";
  return Sealed(s);
}

std::string AfterText(const State& after) {
  return Sealed("pelkFS-undo-after " + std::to_string(kFormatVersion) + "\nafter " +
                StateText(after) + "\n");
}

std::string FinishedText() {
  return Sealed("pelkFS-undo-finished " + std::to_string(kFormatVersion) + "\n");
}

bool ParseRun(const std::string& text, Run& run, std::string& why) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!Unseal(text, "pelkFS-undo-run", lines, why)) return false;
  bool haveNumber = false;
  for (const auto& [key, value] : lines) {
    if (key == "run") {
      int64_t n = 0;
      if (!ParseI64(value, n) || n < 1 || n > INT32_MAX) return Fail(why, "run number");
      run.number = static_cast<int32_t>(n);
      haveNumber = true;
    } else if (key == "date") {
      run.date = value;
    } else if (key == "command") {
      run.command = value;
    } else if (key == "named") {
      run.named.push_back(value);
    } else {
      return Fail(why, "unknown line " + key);
    }
  }
  if (!haveNumber) return Fail(why, "run number");
  return true;
}

bool ParseStep(const std::string& text, Step& step, std::string& why) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!Unseal(text, "pelkFS-undo-step", lines, why)) return false;
  bool havePath = false, haveKind = false, haveBefore = false, haveData = false;
  for (const auto& [key, value] : lines) {
    int64_t n[3] = {0, 0, 0};
    if (key == "path") {
      step.path = value;
      havePath = !value.empty();
    } else if (key == "kind") {
      haveKind = true;
      if (value == "created") {
        step.kind = Kind::kCreated;
      } else if (value == "whole") {
        step.kind = Kind::kWhole;
      } else if (value == "ranges") {
        step.kind = Kind::kRanges;
      } else if (value == "rebuilt") {
        step.kind = Kind::kRebuilt;
      } else {
        return Fail(why, "kind");
      }
    } else if (key == "before") {
      if (!ParseState(value, step.before)) return Fail(why, "before");
      haveBefore = true;
    } else if (key == "range") {
      if (!Numbers(value, 2, n) || n[0] > INT64_MAX - n[1]) return Fail(why, "range");
      step.ranges.emplace_back(n[0], n[0] + n[1]);
    } else if (key == "piece") {
      const bool fromData = value.rfind("data ", 0) == 0;
      if (!fromData && value.rfind("file ", 0) != 0) return Fail(why, "piece");
      if (!Numbers(value.substr(5), 2, n) || n[0] > INT64_MAX - n[1]) return Fail(why, "piece");
      step.pieces.push_back(Piece{fromData, n[0], n[1]});
    } else if (key == "data") {
      const size_t blank = value.find(' ');
      if (blank == std::string::npos || !ParseI64(value.substr(0, blank), step.dataLength) ||
          !ParseHex(value.substr(blank + 1), step.dataHash))
        return Fail(why, "data");
      haveData = true;
    } else {
      return Fail(why, "unknown line " + key);
    }
  }
  if (!havePath || !haveKind || !haveBefore || !haveData) return Fail(why, "incomplete");
  // What the pieces and ranges say must add up, so that nothing reads past
  // the data or writes past the old size.
  int64_t sum = 0;
  if (step.kind == Kind::kRanges) {
    if (step.before.size < 0) return Fail(why, "before");
    for (const ByteRange& r : step.ranges) {
      if (r.second > step.before.size || r.second < r.first) return Fail(why, "range");
      if (r.second - r.first > step.dataLength - sum) return Fail(why, "data length");
      sum += r.second - r.first;
    }
    if (sum != step.dataLength || !step.pieces.empty()) return Fail(why, "data length");
  } else if (step.kind == Kind::kRebuilt) {
    if (step.before.size < 0) return Fail(why, "before");
    int64_t total = 0;
    for (const Piece& p : step.pieces) {
      if (p.fromData && (p.offset > step.dataLength || p.length > step.dataLength - p.offset))
        return Fail(why, "piece");
      if (p.length > INT64_MAX - total) return Fail(why, "piece");
      total += p.length;
    }
    if (total != step.before.size || !step.ranges.empty()) return Fail(why, "pieces");
  } else if (step.kind == Kind::kWhole) {
    if (step.dataLength != std::max<int64_t>(step.before.size, 0) || !step.ranges.empty() ||
        !step.pieces.empty())
      return Fail(why, "data length");
  } else {
    if (step.before.size >= 0 || step.dataLength != 0) return Fail(why, "before");
  }
  return true;
}

bool ParseAfter(const std::string& text, State& after, std::string& why) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!Unseal(text, "pelkFS-undo-after", lines, why)) return false;
  if (lines.size() != 1 || lines[0].first != "after" || !ParseState(lines[0].second, after))
    return Fail(why, "after");
  return true;
}

bool ReadText(const std::string& path, std::string& text) {
  try {
    platform::FileStream f(path, platform::FileStream::Mode::kRead);
    const int64_t n = f.Length();
    if (n < 0 || n > kTextLimit) return false;
    text.assign(static_cast<size_t>(n), '\0');
    f.ReadExact(text.data(), n);
    return true;
  } catch (const EFileError&) {
    return false;
  }
}

void WriteText(const std::string& path, const std::string& text, bool sync) {
  platform::FileStream f(path, platform::FileStream::Mode::kCreate);
  f.Write(text.data(), static_cast<int64_t>(text.size()));
  if (sync) f.Sync();
}

Source::Source(const std::string& path, const platform::FileStream* open) {
  if (open != nullptr) {
    stream_ = open;
  } else if (platform::FileExists(path)) {
    own_ = std::make_unique<platform::FileStream>(path, platform::FileStream::Mode::kRead);
    stream_ = own_.get();
  }
  if (stream_ != nullptr) length_ = stream_->Length();
}

void Source::Read(int64_t pos, uint8_t* buf, int64_t n) const {
  if (stream_ == nullptr || stream_->ReadAt(pos, buf, n) != n)
    throw EFileError("Stream read error");
}

namespace {

// Hashes [start, end) of src in kChunk blocks into h, handing each block
// to visit too when there is one.
void HashSpan(const Source& src, int64_t start, int64_t end, ChunkBuffer& buf, uint64_t& h,
              const ByteVisitor& visit = nullptr) {
  for (int64_t at = start; at < end; at += kChunk) {
    const int64_t n = std::min(kChunk, end - at);
    uint8_t* p = buf.Get(n);
    src.Read(at, p, n);
    h = Hash64(p, static_cast<size_t>(n), h);
    if (visit) visit(p, n);
  }
}

}  // namespace

State StateOf(const Source& src, Kind kind, const std::vector<ByteRange>& ranges,
              const ByteVisitor& visitRanges) {
  State s;
  if (!src.Exists()) return s;
  s.size = src.Length();
  uint8_t lenBytes[8];
  for (int i = 0; i < 8; ++i) lenBytes[i] = static_cast<uint8_t>(uint64_t(s.size) >> (8 * i));
  uint64_t h = Hash64(lenBytes, 8, 0);
  ChunkBuffer buf;
  if (kind == Kind::kWhole || kind == Kind::kCreated) {
    HashSpan(src, 0, s.size, buf, h);
  } else {
    int64_t head = std::min<int64_t>(s.size, 64 << 10);
    uint8_t first[16] = {};
    if (s.size >= 16) {
      src.Read(0, first, 16);
      if (std::memcmp(first, "BIGF", 4) == 0) {
        const int64_t dir = (int64_t{first[12]} << 24) | (int64_t{first[13]} << 16) |
                            (int64_t{first[14]} << 8) | int64_t{first[15]};
        head = std::min(s.size, std::max<int64_t>(dir, 16));
      }
    }
    HashSpan(src, 0, head, buf, h);
    for (const ByteRange& r : ranges) {
      HashSpan(src, std::min(r.first, s.size), std::min(r.second, s.size), buf, h, visitRanges);
    }
  }
  s.print = h;
  return s;
}

namespace {

bool IsAbsolute(const std::string& p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) || (p.size() > 1 && p[1] == ':');
}

std::string WithSeparators(std::string s) {
  if (platform::kPathSep != '/') std::replace(s.begin(), s.end(), '/', platform::kPathSep);
  return s;
}

}  // namespace

std::string FullPath(const std::string& home, const std::string& stored) {
  if (IsAbsolute(stored)) return stored;
  return platform::JoinPath(home, WithSeparators(stored));
}

std::string StoredPath(const std::string& home, const std::string& path) {
  // One form for every spelling the run accepts: "game/", "GAME", "./game",
  // "out//../out/x.bin" all name their file as the folder holds it.
  const std::string full = platform::CanonicalPath(path);
  std::string base = platform::CanonicalPath(home);
  if (!base.empty() && base.back() != platform::kPathSep) base += platform::kPathSep;
  if (full.size() > base.size() && full.compare(0, base.size(), base) == 0) {
    std::string rel = full.substr(base.size());
    std::replace(rel.begin(), rel.end(), platform::kPathSep, '/');
    return rel;
  }
  return full;
}

bool PathAllowed(const std::string& stored, const std::vector<std::string>& named) {
  if (stored.empty() || stored.find('\n') != std::string::npos) return false;
  // No part may step out or stay put, nor lead into the records.
  std::string unified = stored;
  std::replace(unified.begin(), unified.end(), '\\', '/');
  size_t pos = IsAbsolute(unified) ? unified.find('/') + 1 : 0;
  std::string last;
  while (pos <= unified.size()) {
    size_t slash = unified.find('/', pos);
    if (slash == std::string::npos) slash = unified.size();
    last = unified.substr(pos, slash - pos);
    if (last.empty() || last == "." || last == ".." || last == kUndoFolder) return false;
    pos = slash + 1;
  }
  if (std::find(named.begin(), named.end(), stored) != named.end()) return true;
  if (IsAbsolute(stored) || unified.find('/') != std::string::npos) return false;
  std::string lower = last;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto endsWith = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    return lower.size() > n && lower.compare(lower.size() - n, n, tail) == 0;
  };
  return lower == "pelk.fat" || endsWith(".big") || endsWith(".bh");
}

std::string RunFolder(const std::string& home, int32_t number) {
  return platform::JoinPath(platform::JoinPath(home, kUndoFolder), std::to_string(number));
}

std::vector<int32_t> RunNumbers(const std::string& home) {
  std::vector<int32_t> out;
  const std::string folder = platform::JoinPath(home, kUndoFolder);
  if (!platform::DirExists(folder)) return out;
  for (const auto& e : platform::ListDir(folder)) {
    int64_t n = 0;
    if (e.isDir && e.name[0] != '0' && ParseI64(e.name, n) && n <= INT32_MAX)
      out.push_back(static_cast<int32_t>(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void StopPoint() {
  static int64_t left = [] {
    const char* v = std::getenv("PELKFS_UNDO_STOP");
    int64_t n = 0;
    return v != nullptr && ParseI64(v, n) ? n : 0;
  }();
  if (left > 0 && --left == 0) std::_Exit(3);
}

}  // namespace detail
}  // namespace undo
