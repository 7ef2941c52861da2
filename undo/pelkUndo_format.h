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

inline constexpr int kFormatVersion = 2;
// Files up to this size are kept whole.
inline constexpr int64_t kWholeLimit = 1 << 20;
// Data is written, hashed and read in blocks of this size.
inline constexpr int64_t kChunk = 1 << 20;
// No text file of a record is longer (a rebuilt archive of a hundred
// thousand entries needs a few MiB).
inline constexpr int64_t kTextLimit = 32 << 20;
// Run numbers have at most nine digits; a folder with a larger number is
// not a record.
inline constexpr int32_t kLastRunNumber = 999999999;

enum class Kind { kCreated, kWhole, kRanges, kRebuilt };
const char* KindName(Kind k);

// A 128-bit fingerprint of bytes (XXH3).
struct Print {
  uint64_t lo = 0;
  uint64_t hi = 0;
  friend bool operator==(const Print&, const Print&) = default;
};
std::string PrintHex(const Print& p);

// Fingerprints bytes handed over in pieces, as they pass.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Add(const void* p, size_t n);
  Print Done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
Print PrintOf(const void* p, size_t n);

// A file's content: missing (size -1), or its size and, where the record
// knows it, the fingerprint of all its bytes.
struct State {
  int64_t size = -1;
  bool printKnown = false;
  Print print;
  friend bool operator==(const State&, const State&) = default;
};

// What shows that nobody touched a file since: missing (size -1), or its
// size, identity and change time.
struct Stamp {
  int64_t size = -1;
  uint64_t volume = 0;
  uint64_t index = 0;
  int64_t changeTime = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
// A file as a run left it: its stamp and, for a file small enough to be
// read at no cost, the print of all its bytes (proof of its content when
// the stamp no longer fits).
struct AfterNote {
  Stamp stamp;
  bool printKnown = false;
  Print print;
};
// Files up to this size get a print in their note.
inline constexpr int64_t kPrintedLimit = 1 << 20;

// The stamp of full now; false when it is no plain file (a link, reparse
// point, folder or device) or cannot be examined. settled: returns only
// once a later change would show in the change time.
// modified: gets the file's modification time, when not null.
bool StampOf(const std::string& full, Stamp& stamp, bool settled, int64_t* modified = nullptr);
// The note of full now, its print read when it is small; false as StampOf.
bool NoteOf(const std::string& full, AfterNote& note, bool settled);

// An in-place change is checked page by page: a power cut keeps some of
// the pages written and loses others. Its ranges split at multiples of
// kPage, in order, are its page pieces.
inline constexpr int64_t kPage = 4096;
std::vector<ByteRange> PagePieces(const std::vector<ByteRange>& ranges);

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
  State before;                   // kWhole: with the print of the old file
  Stamp was;                      // the file just before the change
  bool newKnown = false;          // the file's print after the change is known
  Print newPrint;
  std::vector<Print> laterNew;    // kWhole, kCreated: the file as written again later
  std::vector<ByteRange> ranges;  // kRanges: old bytes kept, in data order
  // kRanges: the print of what the run writes in each page piece, where it
  // is known before the write (newPageKnown), or none at all.
  std::vector<Print> newPages;
  std::vector<char> newPageKnown;
  std::vector<Piece> pieces;      // kRebuilt: the old file, in order
  int64_t dataLength = 0;
  Print dataPrint;
  // The file's modification time before the step, and the one that every
  // write of the run gives it right after the write (0: none): a file that
  // still has that time was written by nobody else since.
  int64_t modifiedBefore = 0;
  int64_t keptTime = 0;
  // What the file was besides its bytes before the step (mode, owner,
  // attributes, modification time), given back with them.
  bool metaKnown = false;
  platform::FileMeta meta;
  bool afterKnown = false;
  Stamp after;                    // the file as the run left it
  bool afterPrintKnown = false;
  Print afterPrint;
};

struct Run {
  int32_t number = 0;
  uint32_t pid = 0;
  std::string date;
  std::string command;
  std::vector<std::string> named;
  std::vector<Step> steps;
  bool finished = false;
};

// What an undo notes about its own work on step k before it changes the
// file ("<k>.undoing") and once the file is as before the step
// ("<k>.undone").
struct Undoing {
  int64_t size = -1;              // the restored file's size and print
  bool printKnown = false;
  Print print;
  std::vector<Print> rangesNow;   // kRanges: the run's bytes of each range
  std::vector<Print> pagesNow;    // and of each page piece
};

// Text of the files.
std::string RunText(const Run& run);
std::string StepText(const Step& step);
std::string AfterText(const AfterNote& after);
std::string FinishedText();
std::string UndoingText(const Undoing& u);
std::string UndoneText(const Stamp& now);

// Parsing; false with why set when the text is not a whole, valid file.
bool ParseRun(const std::string& text, Run& run, std::string& why);
bool ParseStep(const std::string& text, Step& step, std::string& why);
bool ParseAfter(const std::string& text, AfterNote& after, std::string& why);
bool ParseUndoing(const std::string& text, Undoing& u, std::string& why);
bool ParseUndone(const std::string& text, Stamp& now, std::string& why);
// Parsing sets why to this followed by the number for a file of another
// format version, and to kWhySeal for one this user here did not seal.
inline constexpr const char* kWhyVersion = "version ";
inline constexpr const char* kWhySeal = "seal";

// Reads a text file of a record whole; false when it is missing, too long or
// unreadable.
bool ReadText(const std::string& path, std::string& text);
// Writes text as a new file and forces it to the disk when sync.
// Raises EFileError naming the file when the user's seal key can be neither
// read nor made.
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

// The key that seals this user's records, read or made on first use;
// raises EFileError naming the key's file when there is none.
const std::vector<uint8_t>& SealKey();
// Tests and fuzzers seal with a key of their own.
void UseSealKey(const std::vector<uint8_t>& key);

// The test-only stop: when PELKFS_UNDO_STOP is n, the n-th call ends the
// process at once, as a kill would.
void StopPoint();

}  // namespace undo::detail
