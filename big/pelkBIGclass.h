// BIG archives: reader, writer, header files and table entries.
//
// Archive layout (offsets from the start of the file):
//   0   4  "BIGF"
//   4   4  ArchiveSize, little-endian (length of the file)
//   8   4  EntryCount, big-endian
//   12  4  HeaderSize, big-endian (16 + sum of 9 + name length)
//   16  .. directory: per entry Offset (4, BE), Size (4, BE), name, NUL
// Data follows the directory; archives we write start it at HeaderSize
// rounded up to 256 and pad every entry but the last to a multiple of 256.
//
// Header file (.bh): "BINF", file size (LE), EntryCount (BE), file size (BE),
// then Offset and Size (BE) per entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fat/pelkFATclass.h"
#include "platform/platform.h"

struct TBigEntry {
  std::string Name;
  int32_t Offset = 0;
  int32_t Size = 0;
};
using TFileList = std::vector<TBigEntry>;

// One file of a rebuilt archive: the bytes of a file on disk, or the stored
// bytes of an entry of the archive as it is before the rebuild.
struct TBuildSource {
  std::string Name;   // entry name as stored
  std::string File;   // source file; empty: the data of entry Entry
  int32_t Entry = -1;
};

// One row of the risky-file list.
struct Triskrec {
  const char* Mask;
  int32_t Size;         // forced table size; 0: none
  uint8_t Compression;  // forced compressed flag; 3: none
};

// One archive file. Raised errors are EFileError; the archive on disk is
// never left half written by a failed rewrite.
class TpelkBIG {
 public:
  explicit TpelkBIG(const std::string& fileName);
  // Releases the archive (see Release); never raises.
  ~TpelkBIG();
  TpelkBIG(const TpelkBIG&) = delete;
  TpelkBIG& operator=(const TpelkBIG&) = delete;

  // Opens the existing archive and reads its directory. 0 on success, 2 when
  // the file is not a readable archive (foreign signature, damaged
  // directory, a whole-file compressed form that does not decode cleanly).
  // Raises "Cannot open file %s" when the file cannot be opened. readOnly:
  // the file is only read (shared, its read-only attribute kept) and every
  // writer fails; a compressed form is still decoded outside the game
  // directory, never in place.
  int32_t Open(bool readOnly = false);
  // Creates the archive file anew, empty (0 bytes). Returns 0; raises
  // "Cannot create file %s".
  int32_t CreateNew();
  // Index of the first entry named exactly name, or -1.
  int32_t FindEntry(const std::string& name) const;

  // Writes header and directory at offset 0. Raises when the directory would
  // reach into the first entry's data. Returns 0.
  int32_t WriteDirectory();
  // Copies entry index's stored bytes into the file dest (created anew).
  int32_t ExportEntry(int32_t index, const std::string& dest);
  // ExportEntry for an extraction that unpacks next: when the stored bytes
  // are packed (they start with 10 FB), they are read into packed instead
  // and dest is left empty and open, so that the unpacked form is written
  // once, not over a packed copy, and without opening dest again. Returns
  // dest's stream then, else nullptr; raises as ExportEntry.
  std::unique_ptr<platform::FileStream> ExportEntryKeepPacked(int32_t index,
                                                              const std::string& dest,
                                                              std::vector<uint8_t>& packed);
  // The first half of ExportEntryKeepPacked, without dest: whether entry
  // index's stored bytes are packed (then read whole into packed) or plain
  // (ExportEntry gives what an extraction would), or could not be told
  // (the archive ends early: the export meets that itself). Only reads,
  // without moving the stream's position, so it may run on a thread of its
  // own while the archive is read elsewhere.
  enum class Stored { kPacked, kPlain, kUnread };
  Stored ReadPackedEntry(int32_t index, std::vector<uint8_t>& packed);
  // Creates the file an export writes (anew; a read-only one is made
  // writable first). Raises "Cannot create file %s".
  static std::unique_ptr<platform::FileStream> CreateExportFile(const std::string& dest);
  // Exports every entry into folder under its name with '/' replaced by '!';
  // writes folder/~list when writeList. Entries whose names cannot be a file
  // name inside the folder are skipped; their names are returned. Entry i
  // is also left out, without a word, where skip[i] is set.
  std::vector<std::string> UnpackAll(const std::string& folder, bool writeList,
                                     const std::vector<bool>& skip = {});
  // Rebuilds the whole archive from the folder part of path, in the order of
  // its ~list, and reads it back.
  void BuildFromFolder(const std::string& path);
  // Rebuilds the whole archive from sources, in their order, exactly as
  // BuildFromFolder would from a folder holding the same files and list;
  // the old archive stays whole until the new one is complete.
  void BuildFromSources(const std::vector<TBuildSource>& sources);
  // Puts the bytes of file src in place of entry index's data. Returns 0.
  int32_t ReplaceEntry(int32_t index, const std::string& src);
  // The bytes of this archive's header file. Raises when the entry count
  // cannot be described.
  std::vector<uint8_t> HeaderFileBytes() const;
  // Writes the header file for this archive (HeaderFileBytes) to path.
  void WriteHeaderFile(const std::string& path) const;
  // Fills a table entry for entry index (hash, index, unpacked size,
  // compressed flag, risky-file overrides; Archive 0).
  void FillTableEntry(int32_t index, TFatEntry& entry);
  // FillTableEntry for every entry, in entry order: the same entries, read
  // with one read per cluster of nearby entries rather than one per entry.
  // Only reads, without moving the stream's position: it may run on a
  // thread of its own, also while the archive is read elsewhere.
  std::vector<TFatEntry> TableEntries();
  // The same into out, whose storage is used when it is large enough.
  void TableEntries(std::vector<TFatEntry>& out);

  // Table entries read at one moment, marked with how far this object's
  // writes had gone by then, so that they can be brought up to date later
  // instead of read again.
  struct TableRead {
    std::vector<TFatEntry> entries;
    uint64_t layouts = 0;  // layouts_ when read
    size_t rewrites = 0;   // length of rewritten_ when read
  };
  // TableEntries into read.entries, and the marks. Only reads, like
  // TableEntries; nothing may write the archive meanwhile.
  void ReadTable(TableRead& read);
  // Makes read what ReadTable would give now: the entries whose heads lie in
  // data rewritten since are read again, all of them when the archive was
  // laid out anew.
  void UpdateTable(TableRead& read);

  // Starts packing a whole-file compressed archive that this run changed on
  // a thread of its own, so that Release only has to write the result.
  // Nothing may write the archive afterwards. Does nothing for any other.
  void PackAhead();
  // Closes the archive. A whole-file compressed archive that this run
  // changed is packed and put in place of the game file; one that nothing
  // changed is left exactly as it was. Returns a warning text when the
  // archive could not be packed again (it is then left plain), else "".
  std::string Release();

  std::string FileName;
  char Magic[4] = {0, 0, 0, 0};
  int32_t ArchiveSize = 0;
  int32_t EntryCount = 0;
  int32_t HeaderSize = 0;
  std::unique_ptr<platform::FileStream> Stream;
  TFileList Entries;
  std::string BigId;
  bool WasCompressed = false;
  // Set by every operation that changed the archive on disk.
  bool Modified = false;

 private:
  // What PackAhead made: the packed form, or nothing ready when Release is
  // to pack the archive itself (and meet whatever went wrong on its own).
  struct PackedForm {
    bool ready = false;
    std::vector<uint8_t> bytes;
    int32_t len = 0;
    int64_t plainLen = 0;
  };
  PackedForm packedAhead_;
  std::thread packThread_;

  // Reads header and directory from Stream; 0, or 2 with an empty directory.
  int32_t ReadDirectory();
  // Open's path for a game file stored compressed as a whole.
  int32_t OpenCompressed(bool readOnly);
  // The plain archive every operation works on: FileName, or the decoded
  // copy of a compressed game file.
  const std::string& WorkPath() const;
  platform::FileStream& ArchiveStream();
  // Header and directory as they go to offset 0.
  std::vector<uint8_t> DirectoryBytes(const TFileList& entries, int32_t archiveSize) const;
  // Raises unless entries' directory ends before their first data.
  void CheckDirectoryFits(const TFileList& entries) const;
  // A run of rebuild sources [first, end) that are old entries lying in the
  // old archive exactly as the new one lays them out (empty ones anywhere
  // but at the end): bytes from the first one's offset to the last one's
  // end, and the padding between them (place from the first offset, length).
  struct Stretch {
    size_t end = 0;
    int64_t bytes = 0;
    std::vector<std::pair<int64_t, int64_t>> pads;
  };
  Stretch KeptStretch(const std::vector<TBuildSource>& sources,
                      const std::vector<int64_t>& lengths, size_t first) const;
  // The table entry of entry index whose data starts with the got bytes
  // of head.
  TFatEntry TableEntryFor(int32_t index, const uint8_t* head, int64_t got) const;
  // Swaps the archive for the finished replacement and reopens it; on
  // failure the old archive stays open and unchanged.
  void CommitRewrite(platform::ReplacingFile& replacement);

  // Marks a write that may move entries or change the directory.
  void Relaid() {
    ++layouts_;
    headKnown_ = false;
  }
  // Where the directory ends and the first data that it must not reach.
  struct Span {
    int64_t end = 0;
    int64_t firstData = 0;
  };
  // One pass over entries.
  static Span SpanOf(const TFileList& entries);
  // The Span of Entries, measured once per layout: a same-size replacement
  // needs it for every file. Like that replacement's header-only write, it
  // takes Entries to be the directory that this object read or wrote.
  Span MeasuredSpan() const;

  std::string workPath_;                               // plain form being worked on
  // What writes have done since the archive was opened: how often it was
  // laid out anew, and the byte ranges [start, end) that were rewritten in
  // place without moving anything.
  uint64_t layouts_ = 0;
  std::vector<std::pair<int64_t, int64_t>> rewritten_;
  mutable Span span_;
  mutable uint64_t spanLayouts_ = 0;  // layouts_ + 1 when span_ was measured
  mutable size_t spanCount_ = 0;
  // The archive's first 16 bytes as this object last read or wrote them.
  uint8_t headOnDisk_[16] = {};
  bool headKnown_ = false;
  std::unique_ptr<platform::FileStream> gameLock_;     // holds a compressed game file
};

// Length of a file; 0 (and the console line "shit") when it cannot be opened.
int32_t FileSizeOf(const std::string& path);

// Forced size (0: none) and compressed flag (3: none) for a file name.
void GetRiskyOverride(const std::string& name, int32_t& size, uint8_t& compression);

// True when name can be a file name inside an unpack folder once its '/' are
// replaced by '!' (not empty, ".", "..", no separator or drive mark, no
// character the platform refuses in names) and survives the folder's list
// (no line end, not "~list" in any case).
bool IsExportableName(const std::string& name);

// Texts this unit prints or raises; messages are the path followed by the
// text, except kRewriteFailedText, which is followed by the path, ": " and
// the cause.
inline constexpr const char* kSizeFailLine = "shit";
inline constexpr const char* kLeftPlainText =
    " has grown to 16 MiB or more and is left unpacked";
inline constexpr const char* kArchiveLimitText =
    " would pass the 2 GiB limit of an archive (2147483647 bytes)";
inline constexpr const char* kRewriteFailedText = "Cannot rewrite archive ";
inline constexpr const char* kDirectoryOverlapText =
    ": directory would reach into the data of its first entry";
inline constexpr const char* kDataLayoutText =
    ": entry data lies out of directory order or outside the archive";
inline constexpr const char* kNotOpenText = " is not open";
inline constexpr const char* kWriteBackFailedText =
    ": could not be packed back; its changed unpacked form is kept as ";
