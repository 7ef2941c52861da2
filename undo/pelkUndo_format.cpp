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

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace undo {

namespace detail {

// Keeps the XXH3 streaming state out of Hasher's own layout; each Hasher owns one, reset in its
// constructor.
struct Hasher::Impl {
  XXH3_state_t state;
};

// The state is reset here, so a new Hasher is ready for Add with no further setup.
Hasher::Hasher() : impl_(std::make_unique<Impl>()) { XXH3_128bits_reset(&impl_->state); }
Hasher::~Hasher() = default;

// Bytes fed over several Add calls hash the same as one call over their concatenation; a zero
// length is skipped, so p is not used then.
void Hasher::Add(const void* p, size_t n) {
  if (n > 0) XXH3_128bits_update(&impl_->state, p, n);
}

// Reading the digest leaves the state unchanged, so Done may be called between further Adds; the
// Print is built from the low 64-bit half, then the high half.
Print Hasher::Done() const {
  const XXH128_hash_t h = XXH3_128bits_digest(&impl_->state);
  return Print{h.low64, h.high64};
}

// One-shot form: for the same bytes it gives the same Print as a Hasher fed them piece by piece.
Print PrintOf(const void* p, size_t n) {
  const XXH128_hash_t h = XXH3_128bits(p, n);
  return Print{h.low64, h.high64};
}

namespace {

// Lower-case hex, high nibble first: the byte 0x3c becomes "3c", so n bytes give 2n characters.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Seal key cached for the whole process; gKeyRead tells whether gKey has been filled, either
// through SealKey or by UseSealKey.
std::vector<uint8_t> gKey;
bool gKeyRead = false;

}  // namespace

// Writes hi, then lo, as 16 zero-padded hex digits each, 32 characters in all; buf holds those
// plus the terminating null. ParsePrint reads the same order back.
std::string PrintHex(const Print& p) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, p.hi, p.lo);
  return buf;
}

// Fetches the key at most once per process. The first call asks platform::UserSecret for 32 bytes
// tied to undo.key in the user settings folder and throws EFileError if there is no such folder or
// the call fails; later calls return the cached bytes.
const std::vector<uint8_t>& SealKey() {
  if (!gKeyRead) {
    const std::string dir = platform::UserSettingsDir();
    const std::string file = platform::JoinPath(dir, "undo.key");
    // An empty settings folder stops here, before UserSecret is asked for anything.
    if (dir.empty()) throw EFileError("Cannot create file undo.key", platform::NoSettingsDirText());
    if (!platform::UserSecret(file, 32, gKey))
      throw EFileError("Cannot create file " + file, platform::LastErrorText());
    gKeyRead = true;
  }
  return gKey;
}

// Replaces the cached key and marks it read, so SealKey no longer touches undo.key; seals then
// depend only on the given bytes.
void UseSealKey(const std::vector<uint8_t>& key) {
  gKey = key;
  gKeyRead = true;
}

namespace {

// HMAC-SHA256 over the whole body with the seal key, written as 64 lower-case hex characters, the
// length Unseal expects after "seal ".
std::string SealOf(const std::string& body) {
  uint8_t mac[32];
  if (!platform::HmacSha256(SealKey(), body.data(), body.size(), mac))
    throw EFileError("Stream write error");
  return Hex(mac, sizeof mac);
}

}  // namespace

}  // namespace detail

std::string Fingerprint(const uint8_t* p, size_t n) { return detail::PrintHex(detail::PrintOf(p, n)); }

// The body must end in a line feed, as every Header and key line here does, because Unseal
// requires the seal line to start right after one.
std::string Sealed(const std::string& body) { return body + "seal " + detail::SealOf(body) + "\n"; }

namespace detail {

namespace {

// Accepts only decimal digits, with no sign or blanks, at most 19 of them; the test before each
// step rejects overflow, so "9223372036854775807" parses and "9223372036854775808" fails at its
// last digit.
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

// Unsigned twin of ParseI64, with up to 20 digits; 18446744073709551615 is the largest value
// accepted.
bool ParseU64(const std::string& s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// A signed number: change times before 1970 are negative.
bool ParseSigned(const std::string& s, int64_t& out) {
  // A leading minus is stripped and the rest parsed as non-negative, so "-5" gives -5, while "--5"
  // and "-" fail.
  if (!s.empty() && s[0] == '-') {
    if (!ParseI64(s.substr(1), out)) return false;
    out = -out;
    return true;
  }
  return ParseI64(s, out);
}

// Exactly 16 digits, lower case only; upper-case or shorter input fails, which keeps one spelling
// per value.
bool ParseHex64(const std::string& s, uint64_t& out) {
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

// The first 16 digits are hi and the last 16 are lo, matching PrintHex.
bool ParsePrint(const std::string& s, Print& p) {
  return s.size() == 32 && ParseHex64(s.substr(0, 16), p.hi) && ParseHex64(s.substr(16), p.lo);
}

// Splits value at blanks.
std::vector<std::string> Words(const std::string& value) {
  // Every single blank separates, so doubled or trailing blanks yield empty words, which the
  // number parsers reject: "a  b" gives "a", "", "b", and "" gives one empty word.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t blank = value.find(' ', pos);
    if (blank == std::string::npos) blank = value.size();
    parts.push_back(value.substr(pos, blank - pos));
    pos = blank + 1;
  }
  return parts;
}

// Splits "a b c" into exactly n numbers.
bool Numbers(const std::string& value, size_t n, int64_t* out) {
  // A word count other than n fails before any word is parsed; out may be partly written when a
  // later word fails.
  const std::vector<std::string> parts = Words(value);
  if (parts.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!ParseI64(parts[i], out[i])) return false;
  return true;
}

// Text that may hold any byte, on one line: backslash, line feed and
// carriage return are written as \\, \n and \r.
std::string Escaped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses Escaped. A backslash followed by nothing, or by any character other than a backslash, n
// or r, makes the text invalid.
bool Unescaped(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    if (s[i] == '\\') {
      out += '\\';
    } else if (s[i] == 'n') {
      out += '\n';
    } else if (s[i] == 'r') {
      out += '\r';
    } else {
      return false;
    }
  }
  return true;
}

// A negative size stands for no file and is written "- -"; otherwise the size and the print, with
// "-" for an unknown print, e.g. "12 -".
std::string StateText(const State& s) {
  if (s.size < 0) return "- -";
  return std::to_string(s.size) + " " + (s.printKnown ? PrintHex(s.print) : std::string("-"));
}

// The State is reset first, so "- -" yields a default State; any other form needs a non-negative
// size, since ParseI64 takes no sign, followed by a 32-digit print or "-".
bool ParseState(const std::string& value, State& s) {
  s = State{};
  if (value == "- -") return true;
  const std::vector<std::string> w = Words(value);
  if (w.size() != 2 || !ParseI64(w[0], s.size)) return false;
  if (w[1] == "-") return true;
  s.printKnown = true;
  return ParsePrint(w[1], s.print);
}

// The same convention with four fields (size, volume, index, change time), or "- - - -" for no
// file.
std::string StampText(const Stamp& s) {
  if (s.size < 0) return "- - - -";
  return std::to_string(s.size) + " " + std::to_string(s.volume) + " " + std::to_string(s.index) +
         " " + std::to_string(s.changeTime);
}

// Volume and index are read unsigned and the change time signed, matching the fields StampText
// writes.
bool ParseStamp(const std::string& value, Stamp& s) {
  s = Stamp{};
  if (value == "- - - -") return true;
  const std::vector<std::string> w = Words(value);
  return w.size() == 4 && ParseI64(w[0], s.size) && ParseU64(w[1], s.volume) &&
         ParseU64(w[2], s.index) && ParseSigned(w[3], s.changeTime);
}

// First line of every record text: the name, a blank and kFormatVersion.
std::string Header(const char* name) {
  return std::string(name) + " " + std::to_string(kFormatVersion) + "\n";
}

// The "key value" lines of a sealed text whose first line is header and
// version. A file of another version is told apart before its seal is
// looked at: older versions were sealed otherwise.
bool Unseal(const std::string& text, const std::string& header,
            std::vector<std::pair<std::string, std::string>>& lines, std::string& why) {
  // Tests run in this order: first line present, header name, version, placement of the seal line,
  // seal value. Only a text that passes all of them is split into lines, and why names the first
  // test that failed.
  const size_t firstEnd = text.find('\n');
  if (firstEnd == std::string::npos) {
    why = "incomplete";
    return false;
  }
  const std::string first = text.substr(0, firstEnd);
  // Compares the header plus a blank, so a name that merely starts with header, such as
  // "pelkFS-undo-runx 1", fails.
  if (first.compare(0, header.size() + 1, header + " ") != 0) {
    why = "unknown format";
    return false;
  }
  int64_t version = 0;
  if (!ParseI64(first.substr(header.size() + 1), version)) {
    why = "unknown format";
    return false;
  }
  // why ends with the version found, e.g. kWhyVersion followed by "2".
  if (version != kFormatVersion) {
    why = kWhyVersion + std::to_string(version);
    return false;
  }
  // The last "seal " in the text must open the final line, and that line must be exactly "seal ",
  // 64 hex digits and a line feed, 70 bytes; sealAt after firstEnd keeps the header line out of
  // it.
  const size_t sealAt = text.rfind("seal ");
  if (text.back() != '\n' || sealAt == std::string::npos || sealAt <= firstEnd ||
      text[sealAt - 1] != '\n' || text.size() - sealAt != 5 + 64 + 1) {
    why = "incomplete";
    return false;
  }
  const std::string body = text.substr(0, sealAt);
  // The seal covers everything before "seal ", header included, so a change to any byte of the
  // header or of a line changes the expected value.
  if (text.compare(sealAt + 5, 64, SealOf(body)) != 0) {
    why = kWhySeal;
    return false;
  }
  size_t pos = firstEnd + 1;
  // Every line before the seal ends in a line feed, since text[sealAt - 1] was checked. A line
  // with no blank yields an empty value, and only the first blank splits, so values may hold
  // blanks.
  while (pos < sealAt) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      lines.emplace_back(line, "");
    } else {
      lines.emplace_back(line.substr(0, blank), line.substr(blank + 1));
    }
  }
  return true;
}

// Lets a parser record the reason and fail in a single return statement.
bool Fail(std::string& why, const std::string& text) {
  why = text;
  return false;
}

}  // namespace

// Cuts each range at multiples of kPage, so no piece crosses a page boundary: [kPage - 10, 2 *
// kPage + 5) becomes [kPage - 10, kPage), [kPage, 2 * kPage) and [2 * kPage, 2 * kPage + 5). Empty
// or reversed ranges give no pieces, and output order follows the input.
std::vector<ByteRange> PagePieces(const std::vector<ByteRange>& ranges) {
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    for (int64_t at = r.first; at < r.second;) {
      const int64_t end = std::min(r.second, (at / kPage + 1) * kPage);
      out.emplace_back(at, end);
      at = end;
    }
  }
  return out;
}

// Any value other than the first three is named "rebuilt"; ParseStep maps the four names back.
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

// Lines come in a fixed order, with one named line per entry; ParseRun accepts them in any order.
std::string RunText(const Run& run) {
  std::string s = Header("pelkFS-undo-run");
  s += "run " + std::to_string(run.number) + "\n";
  s += "pid " + std::to_string(run.pid) + "\n";
  s += "date " + Escaped(run.date) + "\n";
  s += "command " + Escaped(run.command) + "\n";
  for (const std::string& n : run.named) s += "named " + Escaped(n) + "\n";
  return Sealed(s);
}

// Each optional line appears only when its field is set, and ParseStep reads an absent line the
// same way. A keptTime of 0 means no times line, which is why ParseStep refuses a written 0.
std::string StepText(const Step& step) {
  std::string s = Header("pelkFS-undo-step");
  s += "path " + Escaped(step.path) + "\n";
  s += std::string("kind ") + KindName(step.kind) + "\n";
  s += "before " + StateText(step.before) + "\n";
  s += "was " + StampText(step.was) + "\n";
  if (step.keptTime != 0)
    s += "times " + std::to_string(step.modifiedBefore) + " " + std::to_string(step.keptTime) + "\n";
  if (step.metaKnown)
    s += "meta " + std::to_string(step.meta.mode) + " " + std::to_string(step.meta.uid) + " " +
         std::to_string(step.meta.gid) + " " + std::to_string(step.meta.attributes) + " " +
         std::to_string(step.meta.mtime) + "\n";
  if (step.newKnown) s += "new " + PrintHex(step.newPrint) + "\n";
  // ParseStep assigns the first new line to newPrint and each later one to laterNew, in order.
  for (const Print& p : step.laterNew) s += "new " + PrintHex(p) + "\n";
  // Ranges are stored as start and length, not start and end; ParseStep adds them back together.
  for (const ByteRange& r : step.ranges)
    s += "range " + std::to_string(r.first) + " " + std::to_string(r.second - r.first) + "\n";
  // newPages and newPageKnown are indexed together; a page whose print is unknown is written "-".
  for (size_t i = 0; i < step.newPages.size(); ++i)
    s += "newpage " + (step.newPageKnown[i] ? PrintHex(step.newPages[i]) : std::string("-")) + "\n";
  for (const Piece& p : step.pieces) {
    s += std::string("piece ") + (p.fromData ? "data " : "file ") + std::to_string(p.offset) + " " +
         std::to_string(p.length) + "\n";
  }
  // Always written, even for a created file, where ParseStep requires a length of 0.
  s += "data " + std::to_string(step.dataLength) + " " + PrintHex(step.dataPrint) + "\n";
  return Sealed(s);
}

// The optional print line follows the after line; ParseAfter requires that order.
std::string AfterText(const AfterNote& after) {
  std::string s = Header("pelkFS-undo-after") + "after " + StampText(after.stamp) + "\n";
  if (after.printKnown) s += "print " + PrintHex(after.print) + "\n";
  return Sealed(s);
}

std::string FinishedText() { return Sealed(Header("pelkFS-undo-finished")); }

// The now and page lines keep their vector order, and ParseUndoing appends them back in the same
// order.
std::string UndoingText(const Undoing& u) {
  std::string s = Header("pelkFS-undo-undoing");
  s += "size " + std::to_string(u.size) + "\n";
  if (u.printKnown) s += "print " + PrintHex(u.print) + "\n";
  for (const Print& p : u.rangesNow) s += "now " + PrintHex(p) + "\n";
  for (const Print& p : u.pagesNow) s += "page " + PrintHex(p) + "\n";
  return Sealed(s);
}

std::string UndoneText(const Stamp& now) {
  return Sealed(Header("pelkFS-undo-undone") + "now " + StampText(now) + "\n");
}

// Lines are matched by key in any order. A repeated run, pid, date or command line overwrites the
// earlier one, while named lines accumulate; any unknown key makes the whole record invalid.
bool ParseRun(const std::string& text, Run& run, std::string& why) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!Unseal(text, "pelkFS-undo-run", lines, why)) return false;
  bool haveNumber = false;
  for (const auto& [key, value] : lines) {
    std::string plain;
    if (key == "run") {
      int64_t n = 0;
      // The run number must lie in 1..kLastRunNumber, which keeps the cast to int32_t exact and
      // matches the folder names RunNumbers accepts.
      if (!ParseI64(value, n) || n < 1 || n > kLastRunNumber) return Fail(why, "run number");
      run.number = static_cast<int32_t>(n);
      haveNumber = true;
    } else if (key == "pid") {
      int64_t n = 0;
      // A negative pid cannot occur, since ParseI64 takes no sign; the upper bound keeps the cast
      // to uint32_t exact.
      if (!ParseI64(value, n) || n > UINT32_MAX) return Fail(why, "pid");
      run.pid = static_cast<uint32_t>(n);
    } else if (key == "date" || key == "command" || key == "named") {
      if (!Unescaped(value, plain)) return Fail(why, key);
      if (key == "date") run.date = plain;
      if (key == "command") run.command = plain;
      if (key == "named") run.named.push_back(plain);
    } else {
      return Fail(why, "unknown line " + key);
    }
  }
  if (!haveNumber) return Fail(why, "run number");
  return true;
}

// After the lines are read, the step is checked as a whole: required lines present, was agreeing
// with before on size, and data, ranges and pieces consistent with the kind.
bool ParseStep(const std::string& text, Step& step, std::string& why) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!Unseal(text, "pelkFS-undo-step", lines, why)) return false;
  bool havePath = false, haveKind = false, haveBefore = false, haveWas = false, haveData = false;
  for (const auto& [key, value] : lines) {
    int64_t n[3] = {0, 0, 0};
    if (key == "path") {
      if (!Unescaped(value, step.path)) return Fail(why, "path");
      // An empty path counts as missing, so "path " alone leaves the step incomplete.
      havePath = !step.path.empty();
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
    } else if (key == "was") {
      if (!ParseStamp(value, step.was)) return Fail(why, "was");
      haveWas = true;
    } else if (key == "times") {
      // times needs exactly two numbers and a non-zero kept time, since StepText writes this line
      // only for one.
      if (!Numbers(value, 2, n) || n[1] == 0) return Fail(why, "times");
      step.modifiedBefore = n[0];
      step.keptTime = n[1];
    } else if (key == "meta") {
      int64_t m[5] = {0, 0, 0, 0, 0};
      // The first four fields must fit uint32_t for the casts below; the fifth is kept as int64_t.
      if (!Numbers(value, 5, m) || m[0] < 0 || m[0] > UINT32_MAX || m[1] < 0 || m[1] > UINT32_MAX ||
          m[2] < 0 || m[2] > UINT32_MAX || m[3] < 0 || m[3] > UINT32_MAX)
        return Fail(why, "meta");
      step.metaKnown = true;
      step.meta.mode = static_cast<uint32_t>(m[0]);
      step.meta.uid = static_cast<uint32_t>(m[1]);
      step.meta.gid = static_cast<uint32_t>(m[2]);
      step.meta.attributes = static_cast<uint32_t>(m[3]);
      step.meta.mtime = m[4];
    } else if (key == "new") {
      Print p;
      if (!ParsePrint(value, p)) return Fail(why, "new");
      (step.newKnown ? step.laterNew.emplace_back() : step.newPrint) = p;
      step.newKnown = true;
    } else if (key == "newpage") {
      Print p;
      // A "-" page keeps a default Print but records 0 in newPageKnown, so both vectors stay the
      // same length.
      const bool known = value != "-";
      if (known && !ParsePrint(value, p)) return Fail(why, "newpage");
      step.newPages.push_back(p);
      step.newPageKnown.push_back(known ? 1 : 0);
    } else if (key == "range") {
      // Start plus length must not overflow, so the stored end n[0] + n[1] is always
      // representable.
      if (!Numbers(value, 2, n) || n[0] > INT64_MAX - n[1]) return Fail(why, "range");
      step.ranges.emplace_back(n[0], n[0] + n[1]);
    } else if (key == "piece") {
      // The value must start with "data " or "file ", both five characters long, which is why the
      // numbers are read from position 5.
      const bool fromData = value.rfind("data ", 0) == 0;
      if (!fromData && value.rfind("file ", 0) != 0) return Fail(why, "piece");
      if (!Numbers(value.substr(5), 2, n) || n[0] > INT64_MAX - n[1]) return Fail(why, "piece");
      step.pieces.push_back(Piece{fromData, n[0], n[1]});
    } else if (key == "data") {
      const size_t blank = value.find(' ');
      if (blank == std::string::npos || !ParseI64(value.substr(0, blank), step.dataLength) ||
          !ParsePrint(value.substr(blank + 1), step.dataPrint))
        return Fail(why, "data");
      haveData = true;
    } else {
      return Fail(why, "unknown line " + key);
    }
  }
  if (!havePath || !haveKind || !haveBefore || !haveWas || !haveData)
    return Fail(why, "incomplete");
  // A step's stamp and state must agree on the old size, including both being absent.
  if (step.was.size != step.before.size) return Fail(why, "was");
  // What the pieces and ranges say must add up, so that nothing reads past
  // the data or writes past the old size.
  int64_t sum = 0;
  // Example: before size 30 with ranges [0,10) and [20,25) needs dataLength 15. Comparing each
  // length with dataLength - sum keeps sum from ever exceeding the data, even before the final
  // equality test.
  if (step.kind == Kind::kRanges) {
    if (step.before.size < 0) return Fail(why, "before");
    for (const ByteRange& r : step.ranges) {
      if (r.second > step.before.size || r.second < r.first) return Fail(why, "range");
      if (r.second - r.first > step.dataLength - sum) return Fail(why, "data length");
      sum += r.second - r.first;
    }
    if (sum != step.dataLength || !step.pieces.empty()) return Fail(why, "data length");
    // newPages, when present, must hold one entry per page piece of the ranges.
    if (!step.newPages.empty() && step.newPages.size() != PagePieces(step.ranges).size())
      return Fail(why, "newpage");
  } else if (step.kind == Kind::kRebuilt) {
    if (step.before.size < 0) return Fail(why, "before");
    int64_t total = 0;
    // Data pieces must lie inside the data, file pieces are not bounded here, and all piece
    // lengths together must equal the old size: pieces of 4 and 6 bytes rebuild a 10-byte file.
    for (const Piece& p : step.pieces) {
      if (p.fromData && (p.offset > step.dataLength || p.length > step.dataLength - p.offset))
        return Fail(why, "piece");
      if (p.length > INT64_MAX - total) return Fail(why, "piece");
      total += p.length;
    }
    if (total != step.before.size || !step.ranges.empty()) return Fail(why, "pieces");
  } else if (step.kind == Kind::kWhole) {
    // The data is the old file: its print is the file's.
    if (step.dataLength != std::max<int64_t>(step.before.size, 0) || !step.ranges.empty() ||
        !step.pieces.empty() || step.before.size < 0 || !step.before.printKnown ||
        !(step.before.print == step.dataPrint))
      return Fail(why, "data length");
  } else {
    // The remaining kind, created, must have had no file before and carries no data.
    if (step.before.size >= 0 || step.dataLength != 0) return Fail(why, "before");
  }
  return true;
}

// Takes exactly an after line, optionally followed by a print line; a print is accepted only for
// sizes 0..kPrintedLimit, the same range NoteOf prints.
bool ParseAfter(const std::string& text, AfterNote& after, std::string& why) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!Unseal(text, "pelkFS-undo-after", lines, why)) return false;
  if (lines.empty() || lines.size() > 2 || lines[0].first != "after" ||
      !ParseStamp(lines[0].second, after.stamp))
    return Fail(why, "after");
  if (lines.size() == 2) {
    if (lines[1].first != "print" || !ParsePrint(lines[1].second, after.print) ||
        after.stamp.size < 0 || after.stamp.size > kPrintedLimit)
      return Fail(why, "after");
    after.printKnown = true;
  }
  return true;
}

// Only size is required, and it is read with a sign; now and page lines append in order, and any
// other key fails.
bool ParseUndoing(const std::string& text, Undoing& u, std::string& why) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!Unseal(text, "pelkFS-undo-undoing", lines, why)) return false;
  bool haveSize = false;
  for (const auto& [key, value] : lines) {
    if (key == "size") {
      int64_t n = 0;
      if (!ParseSigned(value, n)) return Fail(why, "size");
      u.size = n;
      haveSize = true;
    } else if (key == "print") {
      if (!ParsePrint(value, u.print)) return Fail(why, "print");
      u.printKnown = true;
    } else if (key == "now") {
      Print p;
      if (!ParsePrint(value, p)) return Fail(why, "now");
      u.rangesNow.push_back(p);
    } else if (key == "page") {
      Print p;
      if (!ParsePrint(value, p)) return Fail(why, "page");
      u.pagesNow.push_back(p);
    } else {
      return Fail(why, "unknown line " + key);
    }
  }
  if (!haveSize) return Fail(why, "size");
  return true;
}

// Exactly one line, now, holding a stamp.
bool ParseUndone(const std::string& text, Stamp& now, std::string& why) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!Unseal(text, "pelkFS-undo-undone", lines, why)) return false;
  if (lines.size() != 1 || lines[0].first != "now" || !ParseStamp(lines[0].second, now))
    return Fail(why, "now");
  return true;
}

// Returns false, without throwing, for a file that cannot be opened or read or is longer than
// kTextLimit; text is assigned only after the length passes.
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

// Nothing is caught here, so any exception from the stream reaches the caller; Sync is called only
// when sync is set.
void WriteText(const std::string& path, const std::string& text, bool sync) {
  platform::FileStream f(path, platform::FileStream::Mode::kCreate);
  f.Write(text.data(), static_cast<int64_t>(text.size()));
  if (sync) f.Sync();
}

// A given stream is used but not owned; otherwise the file is opened and owned only if it exists.
// With neither, stream_ stays null, length_ is not set here, and every Read throws.
Source::Source(const std::string& path, const platform::FileStream* open) {
  if (open != nullptr) {
    stream_ = open;
  } else if (platform::FileExists(path)) {
    own_ = std::make_unique<platform::FileStream>(path, platform::FileStream::Mode::kRead);
    stream_ = own_.get();
  }
  if (stream_ != nullptr) length_ = stream_->Length();
}

// A short read counts as an error too, so a caller gets either all n bytes or an exception.
void Source::Read(int64_t pos, uint8_t* buf, int64_t n) const {
  if (stream_ == nullptr || stream_->ReadAt(pos, buf, n) != n)
    throw EFileError("Stream read error");
}

// Fills a Stamp for a regular file. A missing file succeeds with the reset Stamp, and any other
// kind, such as a folder, fails; modified, when given, receives the modified time even for a
// missing file.
bool StampOf(const std::string& full, Stamp& stamp, bool settled, int64_t* modified) {
  platform::FileStamp fs;
  stamp = Stamp{};
  if (!platform::GetFileStamp(full, fs)) return false;
  if (modified != nullptr) *modified = fs.modifiedTime;
  if (fs.kind == platform::FileStamp::Kind::kMissing) return true;
  if (fs.kind != platform::FileStamp::Kind::kFile) return false;
  // With settled, WaitPastChangeTime is called with the file's change time before the stamp is
  // filled.
  if (settled) platform::WaitPastChangeTime(fs.changeTime);
  stamp.size = fs.size;
  stamp.volume = fs.id.volume;
  stamp.index = fs.id.index;
  stamp.changeTime = fs.changeTime;
  return true;
}

// The stamp comes first; a print is added only for files of 0..kPrintedLimit bytes whose opened
// length still equals the stamped size. A read error drops the print but still returns true.
bool NoteOf(const std::string& full, AfterNote& note, bool settled) {
  note = AfterNote{};
  if (!StampOf(full, note.stamp, settled)) return false;
  if (note.stamp.size >= 0 && note.stamp.size <= kPrintedLimit) {
    try {
      Source src(full, nullptr);
      if (src.Length() == note.stamp.size) {
        std::vector<uint8_t> bytes(static_cast<size_t>(note.stamp.size));
        src.Read(0, bytes.data(), note.stamp.size);
        note.print = PrintOf(bytes.data(), bytes.size());
        note.printKnown = true;
      }
    } catch (const EFileError&) {
      note.printKnown = false;
    }
  }
  return true;
}

namespace {

// A leading slash or backslash, or a ':' as second character as in "C:x", counts as absolute.
bool IsAbsolute(const std::string& p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) || (p.size() > 1 && p[1] == ':');
}

// Stored paths use '/', which is turned into the platform separator when that differs.
std::string WithSeparators(std::string s) {
  if (platform::kPathSep != '/') std::replace(s.begin(), s.end(), '/', platform::kPathSep);
  return s;
}

}  // namespace

// Absolute stored paths are used as they stand; relative ones are joined to home.
std::string FullPath(const std::string& home, const std::string& stored) {
  if (IsAbsolute(stored)) return stored;
  return platform::JoinPath(home, WithSeparators(stored));
}

std::string StoredPath(const std::string& home, const std::string& path) {
  // One form for every spelling the run accepts: "game/", "GAME", "./game",
  // "out//../out/x.bin" all name their file as the folder holds it.
  const std::string full = platform::CanonicalPath(path);
  // A trailing separator on base stops a sibling folder whose name merely starts with home's from
  // matching as a prefix.
  std::string base = platform::CanonicalPath(home);
  if (!base.empty() && base.back() != platform::kPathSep) base += platform::kPathSep;
  // Only paths strictly inside home become relative with '/'; home itself and anything outside it
  // are returned in canonical form.
  if (full.size() > base.size() && full.compare(0, base.size(), base) == 0) {
    std::string rel = full.substr(base.size());
    std::replace(rel.begin(), rel.end(), platform::kPathSep, '/');
    return rel;
  }
  return full;
}

bool PathAllowed(const std::string& stored, const std::vector<std::string>& named) {
  // A line feed or carriage return anywhere refuses the path outright.
  if (stored.empty() || stored.find_first_of("\n\r") != std::string::npos) return false;
  if (platform::NamesDeviceOrStream(stored)) return false;
  // No part may step out or stay put, nor lead into the records.
  std::string unified = stored;
  std::replace(unified.begin(), unified.end(), '\\', '/');
  // For an absolute path, the part up to the first '/' (root or drive) is skipped, so "/a/b" is
  // checked as "a" and "b"; an empty part, from "//" or a trailing '/', is refused.
  size_t pos = IsAbsolute(unified) ? unified.find('/') + 1 : 0;
  std::string last;
  while (pos <= unified.size()) {
    size_t slash = unified.find('/', pos);
    if (slash == std::string::npos) slash = unified.size();
    last = unified.substr(pos, slash - pos);
    if (last.empty() || last == "." || last == ".." || last == kUndoFolder) return false;
    pos = slash + 1;
  }
  // A path named for the run passes once its parts pass; any other must be a bare file name in
  // home.
  if (std::find(named.begin(), named.end(), stored) != named.end()) return true;
  if (IsAbsolute(stored) || unified.find('/') != std::string::npos) return false;
  std::string lower = last;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto endsWith = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    return lower.size() > n && lower.compare(lower.size() - n, n, tail) == 0;
  };
  // Case is ignored, and a suffix needs at least one character before it: "Data.BIG" passes,
  // ".big" alone does not.
  return lower == "pelk.fat" || endsWith(".big") || endsWith(".bh");
}

// home, then kUndoFolder, then the number: the folder of one run.
std::string RunFolder(const std::string& home, int32_t number) {
  return platform::JoinPath(platform::JoinPath(home, kUndoFolder), std::to_string(number));
}

std::vector<int32_t> RunNumbers(const std::string& home) {
  std::vector<int32_t> out;
  const std::string folder = platform::JoinPath(home, kUndoFolder);
  if (!platform::DirExists(folder)) return out;
  for (const auto& e : platform::ListDir(folder)) {
    int64_t n = 0;
    // Only folders whose names are plain decimal without a leading zero, up to kLastRunNumber,
    // count, so "07", "0" and "x1" are skipped; a missing undo folder gives an empty list, and the
    // result is sorted ascending.
    if (e.isDir && e.name[0] != '0' && ParseI64(e.name, n) && n <= kLastRunNumber)
      out.push_back(static_cast<int32_t>(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void StopPoint() {
  // PELKFS_UNDO_STOP is read once, on the first call; unset or non-numeric gives 0, which never
  // stops.
  static int64_t left = [] {
    const char* v = std::getenv("PELKFS_UNDO_STOP");
    int64_t n = 0;
    return v != nullptr && ParseI64(v, n) ? n : 0;
  }();
  // The call that brings the count to zero ends the process at once with status 3, without running
  // destructors or flushing C streams.
  if (left > 0 && --left == 0) std::_Exit(3);
}

}  // namespace detail
}  // namespace undo
