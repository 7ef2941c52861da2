// Inside the undo unit: the record's files as structures, the fingerprint,
// and their reading and writing. Nothing outside undo/ includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "undo/pelkUndo.h"

namespace undo::detail {

inline constexpr int kFormatVersion = 1;
// Files up to this size are kept whole.
inline constexpr int64_t kWholeLimit = 1 << 20;
// Data is written, hashed and read in blocks of this size.
inline constexpr int64_t kChunk = 1 << 20;
// No text file of a record is longer (a rebuilt archive of a hundred
// thousand entries needs a few MiB).
inline constexpr int64_t kTextLimit = 32 << 20;

enum class Kind { kCreated, kWhole, kRanges, kRebuilt };
const char* KindName(Kind k);

// A file's state: missing (size -1), or its size and fingerprint.
struct State {
  int64_t size = -1;
  uint64_t print = 0;
  bool operator==(const State& o) const { return size == o.size && print == o.print; }
};

// A piece of the old file: from the record's data or from the file as the
// run left it.
struct Piece {
  bool fromData = false;
  int64_t offset = 0;
  int64_t length = 0;
};

struct Step {
  std::string path;  // as stored: relative to home with '/', or absolute
  Kind kind = Kind::kWhole;
  State before;
  std::vector<ByteRange> ranges;  // kRanges: old bytes kept, in data order
  std::vector<Piece> pieces;      // kRebuilt: the old file, in order
  int64_t dataLength = 0;
  uint64_t dataHash = 0;
  bool afterKnown = false;
  State after;
};

struct Run {
  int32_t number = 0;
  std::string date;
  std::string command;
  std::vector<std::string> named;
  std::vector<Step> steps;
  bool finished = false;
};

// Text of the files.
std::string RunText(const Run& run);
std::string StepText(const Step& step);
std::string AfterText(const State& after);
std::string FinishedText();

// Parsing; false with why set when the text is not a whole, valid file.
bool ParseRun(const std::string& text, Run& run, std::string& why);
bool ParseStep(const std::string& text, Step& step, std::string& why);
bool ParseAfter(const std::string& text, State& after, std::string& why);

// Reads a text file of a record whole; false when it is missing, too long or
// unreadable.
bool ReadText(const std::string& path, std::string& text);
// Writes text as a new file and forces it to the disk when sync.
void WriteText(const std::string& path, const std::string& text, bool sync);

// A read buffer that is never cleared: only the bytes read into it are
// looked at, and clearing a megabyte costs more than hashing it.
class ChunkBuffer {
 public:
  uint8_t* Get(int64_t n) {
    if (n > size_) {
      bytes_.reset(new uint8_t[static_cast<size_t>(n)]);
      size_ = n;
    }
    return bytes_.get();
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  int64_t size_ = 0;
};

// Reads a file through a stream already open on it or by opening it.
class Source {
 public:
  Source(const std::string& path, const platform::FileStream* open);
  bool Exists() const { return stream_ != nullptr; }
  int64_t Length() const { return length_; }
  // Reads exactly n bytes at pos or raises "Stream read error".
  void Read(int64_t pos, uint8_t* buf, int64_t n) const;

 private:
  std::unique_ptr<platform::FileStream> own_;
  const platform::FileStream* stream_ = nullptr;
  int64_t length_ = -1;
};

// The state of a file as the step kind sees it: whole files by all their
// bytes; rebuilt and in-place archives by length, header and directory (or
// the first 64 KiB when it is no archive) and the bytes of ranges.
// visitRanges, when given, is handed the bytes of the ranges in order as
// they are read, so that a caller that keeps them reads them once.
using ByteVisitor = std::function<void(const uint8_t*, int64_t)>;
State StateOf(const Source& src, Kind kind, const std::vector<ByteRange>& ranges,
              const ByteVisitor& visitRanges = nullptr);

// The full path of a stored one, and the stored form of a path: its
// canonical form (platform::CanonicalPath), relative to home's with '/'
// when it lies below home.
std::string FullPath(const std::string& home, const std::string& stored);
std::string StoredPath(const std::string& home, const std::string& path);
// True when stored may be written by a run that named these files: a clean
// relative path to the table, an archive or a header file, or one named.
bool PathAllowed(const std::string& stored, const std::vector<std::string>& named);

std::string RunFolder(const std::string& home, int32_t number);
// The run numbers recorded in home, ascending.
std::vector<int32_t> RunNumbers(const std::string& home);

// The test-only stop: when PELKFS_UNDO_STOP is n, the n-th call ends the
// process at once, as a kill would.
void StopPoint();

}  // namespace undo::detail
