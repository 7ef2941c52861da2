// BIG archives: exact layouts of what we write, replacement of single
// entries, whole-file compressed archives, header files, table entries and
// damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "compress/pelkCompr.h"
#include "fat/pelkFATclass.h"
#include "fat/pelkint.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A fresh folder named by platform::TempFileName, made on construction and removed with everything
// in it on destruction; errors while removing are swallowed through the error_code, so a failed
// cleanup never fails a test.
class ScopedDir {
 public:
  ScopedDir() {
    path_ = platform::TempFileName("bigtest");
    fs::create_directories(path_);
  }
  ~ScopedDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return platform::JoinPath(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the whole file as bytes; a file that cannot be opened reads as an empty vector, since both
// iterators then start at the end.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so a longer old file leaves no bytes behind.
void WriteAll(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Deterministic filler: i*7 alone would repeat every 256 bytes, and adding i>>8 shifts each
// 256-byte block, so a misplaced block shows. Example: Pattern(3, 1) is 1, 8, 15.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Grows the buffer when needed before storing, so RawArchive can append by passing b.size() as the
// position.
void PutBE(Bytes& b, size_t at, uint32_t v) {
  b.resize(std::max(b.size(), at + 4));
  StoreBE32(b.data() + at, v);
}

// A header and directory exactly as given, then the data bytes appended.
Bytes RawArchive(const std::vector<TBigEntry>& entries, uint32_t archiveSize, uint32_t headerSize,
                 const Bytes& tail = {}) {
  // Writes every field exactly as given, wrong or not, so tests can build damaged or unusual
  // archives: "BIGF", the archive size little-endian at 4, the entry count and header size
  // big-endian at 8 and 12, then per entry offset and size big-endian and the name with a NUL. No
  // padding is added before the tail.
  Bytes b = {'B', 'I', 'G', 'F', 0, 0, 0, 0};
  StoreLE32(b.data() + 4, archiveSize);
  PutBE(b, 8, static_cast<uint32_t>(entries.size()));
  PutBE(b, 12, headerSize);
  for (const TBigEntry& e : entries) {
    PutBE(b, b.size(), static_cast<uint32_t>(e.Offset));
    PutBE(b, b.size(), static_cast<uint32_t>(e.Size));
    b.insert(b.end(), e.Name.begin(), e.Name.end());
    b.push_back(0);
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

struct FileSpec {
  std::string name;  // as in the archive, with '/'
  Bytes data;
};

// Reference layout: data from the directory's end rounded up to 256, every
// entry but the last padded to a multiple of 256.
Bytes ExpectedArchive(const std::vector<FileSpec>& files) {
  // Each directory entry takes 9 bytes plus its name: 4 for the offset, 4 for the size and 1 for
  // the NUL. Example: files "a" (100 bytes) and "b" (256): dirEnd is 16+10+10 = 36, data starts at
  // 256, "a" pads to 256 so "b" sits at 512, and "b", being last, is unpadded, giving 768 bytes.
  size_t dirEnd = 16;
  for (const FileSpec& f : files) dirEnd += 9 + f.name.size();
  size_t at = (dirEnd + 255) / 256 * 256;
  std::vector<TBigEntry> entries;
  // Zeros fill the gap from the directory's end to the first data offset.
  Bytes data(at - dirEnd, 0);
  for (size_t i = 0; i < files.size(); ++i) {
    entries.push_back({files[i].name, static_cast<int32_t>(at),
                       static_cast<int32_t>(files[i].data.size())});
    data.insert(data.end(), files[i].data.begin(), files[i].data.end());
    size_t padded = (files[i].data.size() + 255) / 256 * 256;
    // Only entries before the last are padded, so the file ends right after the last entry's data.
    if (i + 1 < files.size()) data.resize(data.size() + padded - files[i].data.size(), 0);
    at += padded;
  }
  Bytes b = RawArchive(entries, 0, static_cast<uint32_t>(dirEnd), data);
  // The size field at 4 is written last, once the total length is known.
  StoreLE32(b.data() + 4, static_cast<uint32_t>(b.size()));
  return b;
}

// Writes the files into an unpack folder with a ~list in the given order.
void MakeUnpackFolder(const ScopedDir& dir, const std::vector<FileSpec>& files) {
  // Flattens each '/' to '!' so every entry is one file in one folder; ~list keeps the given
  // order, which the tool follows when building.
  std::vector<std::string> list;
  for (const FileSpec& f : files) {
    std::string flat = f.name;
    std::replace(flat.begin(), flat.end(), '/', '!');
    WriteAll(dir / flat, f.data);
    list.push_back(flat);
  }
  platform::WriteLines(dir / "~list", list);
}

// Builds an archive with the tool itself from the files, in a folder of its own.
std::string BuildArchive(const ScopedDir& work, const std::vector<FileSpec>& files,
                         const std::string& name = "a.big") {
  // The unpack folder is a ScopedDir of its own, so it is removed on return and only the built
  // archive stays in work.
  ScopedDir unpack;
  MakeUnpackFolder(unpack, files);
  TpelkBIG big(work / name);
  big.CreateNew();
  big.BuildFromFolder(unpack / "*.*");
  big.Release();
  return work / name;
}

// Used to show that a failed or finished rewrite leaves no temporary file beside the archive.
long CountFiles(const std::string& dir) {
  return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

// True only when chattr exits with 0; where the tool is missing or the file system lacks the flag,
// it returns false and the callers skip.
bool Chattr(const std::string& flag, const std::string& path) {
  std::string cmd = "chattr " + flag + " '" + path + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// --- layouts of rebuilt archives ---

TEST(BigBuild, EmptyListGives256ByteArchive) {
  ScopedDir work;
  std::string path = BuildArchive(work, {});
  // Bytes 4 and 5 are 0x00 0x01, the little-endian size 256; the header size is 16 since there are
  // no entries, and zeros fill the rest to 256.
  Bytes expected = {'B', 'I', 'G', 'F', 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16};
  expected.resize(256, 0);
  EXPECT_EQ(ReadAll(path), expected);
}

TEST(BigBuild, OneFileExample) {
  ScopedDir work;
  Bytes a = Pattern(100, 1);
  std::string path = BuildArchive(work, {{"a", a}});
  Bytes got = ReadAll(path);
  ASSERT_EQ(got.size(), 356u);
  // Size field 0x164 = 356 = 256 + 100; header size 26 = 16 + 9 + 1; entry "a" sits at offset
  // 0x100 = 256 with size 100.
  Bytes head = {'B', 'I', 'G', 'F', 0x64, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 26,
                0,   0,   1,   0,   0,    0,    0, 100, 'a', 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 26, got.begin() + 256, [](uint8_t c) { return c == 0; }));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin() + 256));
}

TEST(BigBuild, TwoFileExample) {
  ScopedDir work;
  std::vector<FileSpec> files = {{"a", Pattern(100, 1)}, {"b", Pattern(256, 2)}};
  std::string path = BuildArchive(work, files);
  Bytes got = ReadAll(path);
  EXPECT_EQ(got, ExpectedArchive(files));
  ASSERT_EQ(got.size(), 768u);
  EXPECT_EQ(LoadLE32(got.data() + 4), 768u);
  // "a"'s offset is at 16 and "b"'s at 26, since "a"'s directory entry takes 10 bytes; bytes 356
  // to 511 are "a"'s zero padding.
  EXPECT_EQ(LoadBE32(got.data() + 16), 256u);
  EXPECT_EQ(LoadBE32(got.data() + 26), 512u);
  EXPECT_TRUE(std::all_of(got.begin() + 356, got.begin() + 512, [](uint8_t c) { return c == 0; }));
}

// Ten entries of 15-character names end the directory exactly on 256; one
// character more ends it one past.
std::vector<FileSpec> TenEntries(size_t longName) {
  std::vector<FileSpec> files;
  for (int i = 0; i < 10; ++i) {
    // "entry-number-" plus two digits makes 15 characters, so ten entries take 16 + 10 × 24 = 256
    // bytes; one extra 'x' on the last name makes 257, moving the data to 512.
    const std::string name = "entry-number-" + std::to_string(10 + i);
    files.push_back(
        {i == 9 ? name + std::string(longName, 'x') : name, Pattern(40, static_cast<uint8_t>(i))});
  }
  return files;
}

TEST(BigBuild, RoundingCasesMatchTheLayout) {
  struct Case {
    const char* label;
    std::vector<FileSpec> files;
  };
  const std::vector<Case> cases = {
      {"multiple of 256 in the middle, no padding after it",
       {{"x", Pattern(10, 1)}, {"m", Pattern(512, 2)}, {"y", Pattern(3, 3)}}},
      {"zero-length file takes the next offset", {{"x", Pattern(10, 1)}, {"e", {}}, {"y", Pattern(300, 4)}}},
      {"zero-length last file", {{"x", Pattern(10, 1)}, {"e", {}}}},
      {"zero-length only file", {{"e", {}}}},
      {"directory ending exactly on 256", TenEntries(0)},
      {"directory ending one past 256", TenEntries(1)},
      {"last file 256-multiple", {{"x", Pattern(1, 1)}, {"z", Pattern(256, 6)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedDir work;
    std::string path = BuildArchive(work, c.files);
    // Each case is built in a fresh folder and compared byte for byte with the reference layout.
    EXPECT_EQ(ReadAll(path), ExpectedArchive(c.files));
  }
  ScopedDir work;
  Bytes got = ReadAll(BuildArchive(work, TenEntries(0)));
  // Explicitly, a directory ending exactly on 256 puts the first data at 256, with no empty block
  // in between.
  EXPECT_EQ(LoadBE32(got.data() + 12), 256u);
  EXPECT_EQ(LoadBE32(got.data() + 16), 256u);
}

TEST(BigBuild, OneLongNameEndsTheDirectoryOnTheBoundary) {
  if (platform::kPathSep != '/') {
    GTEST_SKIP() << "POSIX-only: a 231-character name below the temp folder passes Windows' "
                    "260-character path limit";
  }
  for (size_t length : {231u, 232u}) {
    SCOPED_TRACE(length);
    const std::vector<FileSpec> files = {{std::string(length, 'n'), Pattern(40, 5)}};
    ScopedDir work;
    Bytes got = ReadAll(BuildArchive(work, files));
    EXPECT_EQ(got, ExpectedArchive(files));
    // One entry of length L ends the directory at 16 + 9 + L: 231 gives 256, so data starts at
    // 256; 232 gives 257, so data starts at 512.
    EXPECT_EQ(LoadBE32(got.data() + 12), 16 + 9 + length);
    EXPECT_EQ(LoadBE32(got.data() + 16), length == 231 ? 256u : 512u);
  }
}

TEST(BigBuild, ReadsBackWhatItWrote) {
  ScopedDir work, unpack;
  std::vector<FileSpec> files = {{"data/ball.o", Pattern(100, 1)}, {"b", Pattern(7, 2)}};
  MakeUnpackFolder(unpack, files);
  TpelkBIG big(work / "a.big");
  // After BuildFromFolder the object's fields already describe the new archive, without reopening
  // it.
  ASSERT_EQ(big.CreateNew(), 0);
  big.BuildFromFolder(unpack / "*.*");
  ASSERT_EQ(big.EntryCount, 2);
  EXPECT_EQ(big.Entries[0].Name, "data/ball.o");
  EXPECT_EQ(big.Entries[1].Offset, 512);
  // "data/ball.o" has 11 characters and "b" one, so the directory ends at 46; data starts at 256,
  // and "a"'s 100 bytes pad to 256, putting entry 1 at 512.
  EXPECT_EQ(big.HeaderSize, 16 + 9 + 11 + 9 + 1);
  EXPECT_TRUE(big.Modified);
}

TEST(BigBuild, ListedNameWithoutFileIsDropped) {
  ScopedDir work, unpack;
  MakeUnpackFolder(unpack, {{"a", Pattern(5, 1)}});
  // The list names "ghost", which has no file, and ends with an empty line; the result equals an
  // archive of "a" alone, so both are dropped.
  platform::WriteLines(unpack / "~list", {"ghost", "a", ""});
  TpelkBIG big(work / "a.big");
  big.CreateNew();
  big.BuildFromFolder(unpack / "*.*");
  big.Release();
  EXPECT_EQ(ReadAll(work / "a.big"), ExpectedArchive({{"a", Pattern(5, 1)}}));
}

// --- unpacking and exporting ---

// A rebuild copies runs of old entries whole; the result must still be the
// layout's bytes when the old archive holds junk in its padding, when an
// entry sits apart from the one before it, and around empty entries and a
// replaced one.
TEST(BigBuild, OldEntriesKeepTheLayoutWhateverTheirPaddingHeld) {
  // The old archive: the usual spacing, but its pads hold 0xEE, or zeros,
  // or zeros but for one byte in every other pad; and a block of 0xEE
  // before "apart".
  enum class Pads { kFilled, kZero, kMixed };
  for (const Pads pads : {Pads::kFilled, Pads::kZero, Pads::kMixed}) {
    SCOPED_TRACE(static_cast<int>(pads));
    std::vector<FileSpec> files = {
        {"big", Pattern(300001, 1)}, {"empty", {}},           {"small", Pattern(1000, 2)},
        {"mid", Pattern(200000, 3)}, {"swap", Pattern(5000, 4)}, {"large", Pattern(400000, 5)},
        {"apart", Pattern(70000, 6)}, {"even", Pattern(512, 7)}, {"tail", Pattern(10, 8)},
    };
    size_t dirEnd = 16;
    for (const FileSpec& f : files) dirEnd += 9 + f.name.size();
    size_t at = (dirEnd + 255) / 256 * 256;
    std::vector<TBigEntry> entries;
    // The gap after the directory holds 0xEE in every mode, so it is never copied into the output
    // as is.
    Bytes data(at - dirEnd, 0xEE);
    for (size_t i = 0; i < files.size(); ++i) {
      const FileSpec& f = files[i];
      if (f.name == "apart") {
        // 512 extra bytes of 0xEE before "apart" move it and every later entry 512 bytes away from
        // the reference layout.
        data.resize(data.size() + 512, 0xEE);
        at += 512;
      }
      entries.push_back({f.name, static_cast<int32_t>(at), static_cast<int32_t>(f.data.size())});
      data.insert(data.end(), f.data.begin(), f.data.end());
      const size_t padded = (f.data.size() + 255) / 256 * 256;
      const size_t pad = padded - f.data.size();
      data.resize(data.size() + pad, pads == Pads::kFilled ? 0xEE : 0);
      // In the mixed mode the pads are zero except the last byte of every even-indexed entry that
      // has a pad.
      if (pads == Pads::kMixed && pad > 0 && i % 2 == 0) data.back() = 0xEE;
      at += padded;
    }
    ScopedDir work;
    WriteAll(work / "a.big", RawArchive(entries, 0, static_cast<uint32_t>(dirEnd), data));
    // files[4] is "swap"; its new data grows from 5000 to 7000 bytes, so the expected layout uses
    // the new size.
    files[4].data = Pattern(7000, 9);
    WriteAll(work / "swap.new", files[4].data);

    std::vector<TBuildSource> sources;
    // Each source is a name, a file path and an old index: "swap" gets the new file and -1, and
    // the rest keep their old index and an empty path.
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].name == "swap") {
        sources.push_back({"swap", work / "swap.new", -1});
      } else {
        sources.push_back({files[i].name, "", static_cast<int32_t>(i)});
      }
    }
    TpelkBIG big(work / "a.big");
    ASSERT_EQ(big.Open(), 0);
    big.BuildFromSources(sources);
    big.Release();
    // Whatever the old pads held and however far "apart" stood, the result is exactly the
    // reference layout.
    EXPECT_EQ(ReadAll(work / "a.big"), ExpectedArchive(files));
  }
}

TEST(BigUnpack, BangAndSlashRoundTrip) {
  ScopedDir work, unpack;
  std::vector<FileSpec> files = {{"data/ball.o", Pattern(300, 1)}, {"x/y/z", Pattern(2, 2)}, {"top", {}}};
  std::string path = BuildArchive(work, files);
  TpelkBIG big(path);
  ASSERT_EQ(big.Open(), 0);
  // UnpackAll returns the names it refused, none here.
  EXPECT_TRUE(big.UnpackAll(unpack.path(), true).empty());
  EXPECT_EQ(ReadAll(unpack / "data!ball.o"), files[0].data);
  EXPECT_EQ(ReadAll(unpack / "x!y!z"), files[1].data);
  EXPECT_TRUE(fs::exists(unpack / "top"));
  // Entries without data get a file but no line, so a rebuild drops them.
  EXPECT_EQ(platform::ReadLines(unpack / "~list"), (std::vector<std::string>{"data!ball.o", "x!y!z"}));
  Bytes list = ReadAll(unpack / "~list");
  // The list is written with CR LF line ends.
  EXPECT_EQ(std::string(list.begin(), list.end()), "data!ball.o\r\nx!y!z\r\n");

  big.BuildFromFolder(unpack / "*.*");
  EXPECT_EQ(big.Release(), "");
  // The rebuilt archive holds only the two listed files, so "top" is gone; Release returns an
  // empty text when it has nothing to report.
  EXPECT_EQ(ReadAll(path), ExpectedArchive({files[0], files[1]}));
}

TEST(BigUnpack, EntryWithoutDataExportsEmptyFile) {
  ScopedDir work, out;
  // Offset 0 with a size, and an offset with size 0: neither has data.
  Bytes raw = RawArchive({{"zero", 0, 50}, {"empty", 256, 0}, {"a", 256, 4}}, 260, 44);
  raw.resize(256, 0);
  raw.insert(raw.end(), {1, 2, 3, 4});
  WriteAll(work / "a.big", raw);
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  big.UnpackAll(out.path(), true);
  EXPECT_EQ(fs::file_size(out / "zero"), 0u);
  EXPECT_EQ(fs::file_size(out / "empty"), 0u);
  EXPECT_EQ(ReadAll(out / "a"), (Bytes{1, 2, 3, 4}));
  // Only the entry with data gets a ~list line.
  EXPECT_EQ(platform::ReadLines(out / "~list"), std::vector<std::string>{"a"});
}

TEST(BigUnpack, ExportEntryTakesTheDestinationUnchanged) {
  ScopedDir work;
  std::string path = BuildArchive(work, {{"data/ball.o", Pattern(33, 9)}});
  fs::create_directories(work / "sub");
  TpelkBIG big(path);
  ASSERT_EQ(big.Open(), 0);
  // The destination is built by plain concatenation and used exactly as given.
  std::string dest = work.path() + "/sub/ball.o";
  EXPECT_EQ(big.ExportEntry(0, dest), 0);
  EXPECT_EQ(ReadAll(dest), Pattern(33, 9));
}

TEST(BigUnpack, ReadOnlyDestinationIsOverwritten) {
  ScopedDir work;
  std::string path = BuildArchive(work, {{"a", Pattern(33, 9)}});
  WriteAll(work / "dest", Pattern(500, 1));
  platform::SetReadOnly(work / "dest", true);
  TpelkBIG big(path);
  ASSERT_EQ(big.Open(), 0);
  // A read-only destination of 500 bytes is replaced by the entry's 33, so the old file is
  // truncated too.
  big.ExportEntry(0, work / "dest");
  EXPECT_EQ(ReadAll(work / "dest"), Pattern(33, 9));
}

TEST(BigUnpack, NamesThatLeaveTheFolderAreRefused) {
  ScopedDir work, out;
  // Refused: empty, "." and "..", the list file's own name in any letter case, and names holding
  // CR or LF, which could not stand as one CR LF line of ~list; on Windows also a drive prefix, a
  // backslash, '?' and a tab.
  std::vector<std::string> bad = {"", ".", "..", "~list", "~LIST", "a\nb", "a\rb"};
  if (platform::kPathSep == '\\') bad.insert(bad.end(), {"c:x", "a\\b", "a?", "a\tb"});
  std::vector<TBigEntry> entries;
  for (const std::string& n : bad) entries.push_back({n, 0, 0});
  // All entries have offset 0 and size 0, so the accepted one becomes an empty file.
  entries.push_back({"../up", 0, 0});  // becomes "..!up", a plain name
  WriteAll(work / "a.big", RawArchive(entries, 0, 0));
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  // The refused names come back in directory order.
  EXPECT_EQ(big.UnpackAll(out.path(), true), bad);
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(out.path())) made.push_back(e.path().filename().string());
  std::sort(made.begin(), made.end());
  // No refused name makes a file: only the flattened "..!up" and the list are there.
  EXPECT_EQ(made, (std::vector<std::string>{"..!up", "~list"}));
  for (const std::string& n : bad) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(IsExportableName(n));
  }
  EXPECT_TRUE(IsExportableName("data/ball.o"));
  // After '/' becomes '!', "./x" is the plain name ".!x".
  EXPECT_TRUE(IsExportableName("./x"));
}

// --- single-entry replacement ---

TEST(BigReplace, SameSizeWritesOnlyTheEntry) {
  ScopedDir work;
  std::vector<FileSpec> files = {{"a", Pattern(100, 1)}, {"b", Pattern(300, 2)}, {"c", Pattern(5, 3)}};
  std::string path = BuildArchive(work, files);
  Bytes before = ReadAll(path);
  WriteAll(work / "new", Pattern(300, 77));
  TpelkBIG big(path);
  ASSERT_EQ(big.Open(), 0);
  // Replacing 300 bytes with 300 gives the layout's bytes and the same file length.
  EXPECT_EQ(big.ReplaceEntry(1, work / "new"), 0);
  big.Release();
  files[1].data = Pattern(300, 77);
  EXPECT_EQ(ReadAll(path), ExpectedArchive(files));
  EXPECT_EQ(ReadAll(path).size(), before.size());

  // A header whose length field is wrong is set right by the first
  // replacement and stays right through the next ones.
  Bytes wrong = ReadAll(path);
  // The size field is set to a wrong value, 7.
  StoreLE32(wrong.data() + 4, 7);
  WriteAll(path, wrong);
  WriteAll(work / "other", Pattern(5, 78));
  TpelkBIG again(path);
  ASSERT_EQ(again.Open(), 0);
  EXPECT_EQ(again.ReplaceEntry(1, work / "new"), 0);
  // The first replacement rewrites the size field to the true length, and the second, again
  // same-sized, keeps it.
  EXPECT_EQ(again.ReplaceEntry(2, work / "other"), 0);
  again.Release();
  files[2].data = Pattern(5, 78);
  EXPECT_EQ(ReadAll(path), ExpectedArchive(files));
}

TEST(BigReplace, GrownShrunkAndLastEntriesShiftWhatFollows) {
  struct Case {
    const char* label;
    size_t index;
    size_t newSize;
  };
  const std::vector<Case> cases = {
      {"100 grows to 512: 512 bytes and 256 zeros", 0, 512},
      {"300 shrinks to 10", 1, 10},
      {"300 shrinks to 0", 1, 0},
      {"grows the last entry", 2, 1000},
      {"shrinks the last entry", 2, 1},
      {"100 grows to 256: padded past", 0, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedDir work;
    std::vector<FileSpec> files = {{"a", Pattern(100, 1)}, {"b", Pattern(300, 2)}, {"c", Pattern(5, 3)}};
    std::string path = BuildArchive(work, files);
    Bytes old = ReadAll(path);
    Bytes fresh = Pattern(c.newSize, 99);
    WriteAll(work / "new", fresh);

    TpelkBIG big(path);
    ASSERT_EQ(big.Open(), 0);
    std::vector<TBigEntry> was = big.Entries;
    big.ReplaceEntry(static_cast<int32_t>(c.index), work / "new");
    big.Release();

    // Cut at the entry, new data padded past its length, then the old bytes
    // from the next entry's data on.
    size_t at = static_cast<size_t>(was[c.index].Offset);
    // For the last entry nothing follows, so "next" is the old file's end.
    size_t next = c.index + 1 < was.size() ? static_cast<size_t>(was[c.index + 1].Offset) : old.size();
    // The new data is always padded past its length: 512 becomes 768, 256 becomes 512, 10 and 0
    // become 256. Example: "a" grows 100 to 512 at 256, so "b" moves from 512 to 1024, a shift of
    // 256 + 768 - 512 = 512.
    size_t padded = c.newSize / 256 * 256 + 256;
    Bytes expected(old.begin(), old.begin() + static_cast<long>(at));
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    expected.resize(at + padded, 0);
    expected.insert(expected.end(), old.begin() + static_cast<long>(next), old.end());
    int64_t shift = static_cast<int64_t>(at + padded) - static_cast<int64_t>(next);
    StoreLE32(expected.data() + 4, static_cast<uint32_t>(expected.size()));
    size_t dirPos = 16;
    for (size_t j = 0; j < was.size(); ++j) {
      // Only entries after the replaced one move by the shift; the replaced one keeps its offset
      // and alone takes the new size.
      uint32_t off = static_cast<uint32_t>(was[j].Offset + (j > c.index ? shift : 0));
      uint32_t size = j == c.index ? static_cast<uint32_t>(c.newSize) : static_cast<uint32_t>(was[j].Size);
      StoreBE32(expected.data() + dirPos, off);
      StoreBE32(expected.data() + dirPos + 4, size);
      // Each directory entry takes 9 bytes plus its name.
      dirPos += 9 + was[j].Name.size();
    }
    EXPECT_EQ(ReadAll(path), expected);
  }
}

TEST(BigReplace, EntryWithoutDataIsAppendedOrInserted) {
  // "none" has no data; in the first archive nothing follows it, in the
  // second "b" does.
  for (bool dataAfter : {false, true}) {
    SCOPED_TRACE(dataAfter ? "inserted before following data" : "appended at the end");
    ScopedDir work;
    // The directory ends at 16 + 10 + 13, plus 10 with "b"; the tail's zeros fill up to 256, so
    // "a"'s data starts exactly there.
    std::vector<TBigEntry> entries = {{"a", 256, 10}, {"none", 0, 0}};
    if (dataAfter) entries.push_back({"b", 512, 3});
    Bytes tail(256 - (16 + 10 + 13 + (dataAfter ? 10 : 0)), 0);
    Bytes a = Pattern(10, 1);
    tail.insert(tail.end(), a.begin(), a.end());
    if (dataAfter) {
      // 246 zeros after "a"'s 10 bytes reach 512, where "b"'s three bytes sit.
      tail.resize(tail.size() + 246, 0);
      tail.insert(tail.end(), {7, 8, 9});
    }
    // The header size 99 is written as given and is not what the check looks at.
    Bytes raw = RawArchive(entries, 0, 99, tail);
    StoreLE32(raw.data() + 4, static_cast<uint32_t>(raw.size()));
    WriteAll(work / "a.big", raw);
    Bytes fresh = Pattern(20, 5);
    WriteAll(work / "new", fresh);

    TpelkBIG big(work / "a.big");
    ASSERT_EQ(big.Open(), 0);
    big.ReplaceEntry(1, work / "new");
    big.Release();

    // With "b" present, the new data goes in at 512 and "b" moves by 256; without it, the data is
    // appended at the old end, 266.
    size_t at = dataAfter ? 512 : raw.size();
    Bytes expected(raw.begin(), raw.begin() + static_cast<long>(at));
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    // 20 new bytes are padded past their length to 256.
    expected.resize(at + 256, 0);
    expected.insert(expected.end(), raw.begin() + static_cast<long>(at), raw.end());
    StoreLE32(expected.data() + 4, static_cast<uint32_t>(expected.size()));
    // "none"'s offset is at 16 + 10, after "a"'s 10-byte entry, and its size at 16 + 14; "b"'s
    // offset at 16 + 23 becomes 512 + 256 = 768.
    StoreBE32(expected.data() + 16 + 10, static_cast<uint32_t>(at));
    StoreBE32(expected.data() + 16 + 14, 20);
    if (dataAfter) StoreBE32(expected.data() + 16 + 23, 512 + 256);
    EXPECT_EQ(ReadAll(work / "a.big"), expected);
  }
}

TEST(BigReplace, DataOutOfDirectoryOrderIsRefused) {
  ScopedDir work;
  // b's data lies before a's: moving "what follows a" would move b wrongly.
  Bytes tail(256 - 34, 0);
  tail.resize(tail.size() + 512, 0x55);
  Bytes raw = RawArchive({{"a", 512, 256}, {"b", 256, 256}}, 768, 34, tail);
  WriteAll(work / "a.big", raw);
  WriteAll(work / "new", Pattern(10, 1));
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  try {
    big.ReplaceEntry(0, work / "new");
    FAIL() << "no error";
  } catch (const EFileError& e) {
    // The error names the archive, followed by kDataLayoutText.
    EXPECT_EQ(std::string(e.what()), work / "a.big" + kDataLayoutText);
  }
  big.Release();
  // The refusal comes before anything is written.
  EXPECT_EQ(ReadAll(work / "a.big"), raw);
}

// --- failed rewrites keep the old archive ---

TEST(BigRewriteFailure, ImmutableFolderKeepsArchiveAndRaisesWithItsName) {
  ScopedDir work, unpack;
  std::string path = BuildArchive(work, {{"a", Pattern(100, 1)}, {"b", Pattern(10, 2)}});
  Bytes before = ReadAll(path);
  MakeUnpackFolder(unpack, {{"c", Pattern(50, 3)}});
  WriteAll(unpack / "grown", Pattern(900, 4));
  TpelkBIG big(path);
  // The archive is opened before the skip checks, so the object holds it when the folder turns
  // immutable.
  ASSERT_EQ(big.Open(), 0);
  if (platform::kPathSep != '/') {
    GTEST_SKIP() << "POSIX-only: chattr +i makes the folder unwritable";
  }
  // With +i on the folder no new file can be made in it, so both rewrites fail.
  if (!Chattr("+i", work.path())) GTEST_SKIP() << "chattr +i unavailable; cannot make the folder unwritable";
  std::vector<std::string> messages;
  try {
    big.BuildFromFolder(unpack / "*.*");
  } catch (const EFileError& e) {
    messages.push_back(e.what());
  }
  try {
    big.ReplaceEntry(0, unpack / "grown");
  } catch (const EFileError& e) {
    messages.push_back(e.what());
  }
  // The flag is cleared before any assertion can stop the test, so the scratch folder can still be
  // removed.
  Chattr("-i", work.path());
  ASSERT_EQ(messages.size(), 2u);
  // Both messages start with kRewriteFailedText, the archive's path and ": ".
  for (const std::string& m : messages) EXPECT_EQ(m.rfind(kRewriteFailedText + path + ": ", 0), 0u) << m;
  EXPECT_EQ(ReadAll(path), before);
  // One file in the folder: no temporary copy is left.
  EXPECT_EQ(CountFiles(work.path()), 1);
  // The object still works on the old archive.
  EXPECT_EQ(big.EntryCount, 2);
  EXPECT_EQ(big.ExportEntry(1, unpack / "b"), 0);
  EXPECT_EQ(ReadAll(unpack / "b"), Pattern(10, 2));
}

TEST(BigRewriteFailure, FailedRenameKeepsArchive) {
  ScopedDir work, unpack;
  std::string path = BuildArchive(work, {{"a", Pattern(100, 1)}});
  Bytes before = ReadAll(path);
  MakeUnpackFolder(unpack, {{"c", Pattern(50, 3)}});
  TpelkBIG big(path);
  ASSERT_EQ(big.Open(), 0);
  if (platform::kPathSep != '/') {
    GTEST_SKIP() << "POSIX-only: chattr +i makes the rename fail";
  }
  // With +i on the archive itself, the new file cannot take its place.
  if (!Chattr("+i", path)) GTEST_SKIP() << "chattr +i unavailable; cannot make the rename fail";
  EXPECT_THROW(big.BuildFromFolder(unpack / "*.*"), EFileError);
  Chattr("-i", path);
  EXPECT_EQ(ReadAll(path), before);
  // The file count shows the temporary copy is gone after the failure.
  EXPECT_EQ(CountFiles(work.path()), 1);
}

TEST(BigRewriteFailure, TwoGibibyteLimitIsCheckedBeforeWriting) {
  ScopedDir work, unpack;
  std::string path = BuildArchive(work, {{"a", Pattern(100, 1)}});
  Bytes before = ReadAll(path);
  // Sparse files: nothing is written to disk.
  MakeUnpackFolder(unpack, {{"x", Pattern(10, 1)}, {"big", {}}});
  // With "x" before it, "big" sits at 512 and would end at 512 + 2^31 - 300, beyond 2^31. As entry
  // 0 at 256, padded past its length to 2^31 - 256 by the rule seen above, it ends at exactly
  // 2^31.
  fs::resize_file(unpack / "big", (uint64_t{1} << 31) - 300);
  TpelkBIG big(path);
  ASSERT_EQ(big.Open(), 0);
  try {
    big.BuildFromFolder(unpack / "*.*");
    FAIL() << "no error";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), path + kArchiveLimitText);
  }
  try {
    big.ReplaceEntry(0, unpack / "big");
    FAIL() << "no error";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), path + kArchiveLimitText);
  }
  big.Release();
  // Both refusals leave the archive and folder as they were, so the limit is checked before any
  // byte is written.
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(CountFiles(work.path()), 1);
}

// --- reading, finding, damaged input ---

TEST(BigOpen, ReadsNamesOffsetsAndSizes) {
  ScopedDir work;
  WriteAll(work / "a.big", RawArchive({{"data/x.o", 0x01020304, 0x0A0B0C0D}, {"y", 0, 0}}, 0x11223344, 7));
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  EXPECT_EQ(std::string(big.Magic, 4), "BIGF");
  // The archive size is read little-endian, the offsets and sizes big-endian; the header size of 7
  // is taken as given though the directory is longer.
  EXPECT_EQ(big.ArchiveSize, 0x11223344);
  EXPECT_EQ(big.HeaderSize, 7);
  ASSERT_EQ(big.EntryCount, 2);
  EXPECT_EQ(big.Entries[0].Name, "data/x.o");
  EXPECT_EQ(big.Entries[0].Offset, 0x01020304);
  EXPECT_EQ(big.Entries[0].Size, 0x0A0B0C0D);
  EXPECT_EQ(big.Entries[1].Name, "y");
}

TEST(BigOpen, ZeroEntriesOpen) {
  ScopedDir work;
  WriteAll(work / "a.big", RawArchive({}, 16, 16));
  TpelkBIG big(work / "a.big");
  EXPECT_EQ(big.Open(), 0);
  EXPECT_EQ(big.EntryCount, 0);
  EXPECT_EQ(big.FindEntry("a"), -1);
}

TEST(BigOpen, FindEntryIsExactAndTakesTheFirst) {
  ScopedDir work;
  WriteAll(work / "a.big", RawArchive({{"a", 0, 0}, {"B", 0, 0}, {"a", 0, 0}}, 0, 0));
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  // Matching is exact and case-sensitive, and the first of two equal names wins.
  EXPECT_EQ(big.FindEntry("a"), 0);
  EXPECT_EQ(big.FindEntry("B"), 1);
  EXPECT_EQ(big.FindEntry("b"), -1);
  EXPECT_EQ(big.FindEntry("A"), -1);
}

TEST(BigOpen, EveryCutInsideHeaderOrDirectoryIsRejected) {
  ScopedDir work;
  Bytes whole = RawArchive({{"first", 300, 2}, {"data/second", 0, 0}}, 0, 0, Bytes(40, 0));
  size_t dirEnd = whole.size() - 40;
  for (size_t len = 0; len <= whole.size(); ++len) {
    SCOPED_TRACE(len);
    WriteAll(work / "a.big", Bytes(whole.begin(), whole.begin() + static_cast<long>(len)));
    TpelkBIG big(work / "a.big");
    // Every cut shorter than the full directory returns 2 with no entries; from dirEnd on Open
    // succeeds, though "first" points at 300, past the file.
    int32_t want = len >= dirEnd ? 0 : 2;
    EXPECT_EQ(big.Open(), want);
    EXPECT_EQ(big.EntryCount, want == 0 ? 2 : 0);
    EXPECT_EQ(big.Entries.size(), static_cast<size_t>(big.EntryCount));
  }
}

TEST(BigOpen, DamagedHeadersAreRejected) {
  struct Case {
    const char* label;
    size_t at;
    uint32_t value;
  };
  // The directory ends at 16 + 10 + 10 = 36, and 30 tail bytes make the file 66 long, matching the
  // size field; each case breaks one 32-bit field of a copy.
  Bytes good = RawArchive({{"a", 64, 1}, {"b", 65, 1}}, 66, 36, Bytes(30, 1));
  const std::vector<Case> cases = {
      {"negative count", 8, 0xFFFFFFFFu},
      {"count the file cannot hold", 8, 0x7FFFFFFFu},
      {"count one too many", 8, 3},
      {"negative offset", 16, 0x80000000u},
      {"negative size", 20, 0xFFFFFFF0u},
      {"foreign signature", 0, 0x42494746u + 1},
  };
  ScopedDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bad = good;
    StoreBE32(bad.data() + c.at, c.value);
    WriteAll(work / "a.big", bad);
    TpelkBIG big(work / "a.big");
    EXPECT_EQ(big.Open(), 2);
    EXPECT_EQ(big.EntryCount, 0);
    EXPECT_TRUE(big.Entries.empty());
    big.Release();
    // A rejected archive is left byte for byte as it was.
    EXPECT_EQ(ReadAll(work / "a.big"), bad);
  }
}

TEST(BigOpen, LongNamesAcrossReadBlocks) {
  ScopedDir work;
  std::vector<TBigEntry> entries;
  // 300 names of 500 to 799 characters, 194850 bytes of names in all; each size is the entry's
  // index, so a shifted read shows.
  for (int i = 0; i < 300; ++i) entries.push_back({std::string(500 + i, static_cast<char>('a' + i % 26)), 0, i});
  WriteAll(work / "a.big", RawArchive(entries, 0, 0));
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  ASSERT_EQ(big.EntryCount, 300);
  for (int i = 0; i < 300; i += 37) {
    EXPECT_EQ(big.Entries[static_cast<size_t>(i)].Name, entries[static_cast<size_t>(i)].Name);
    EXPECT_EQ(big.Entries[static_cast<size_t>(i)].Size, i);
  }
}

TEST(BigOpen, MissingFileRaises) {
  ScopedDir work;
  TpelkBIG big(work / "none.big");
  // A missing file throws, while a damaged one returns 2.
  EXPECT_THROW(big.Open(), EFileError);
}

TEST(BigOpen, CreateNewLeavesEmptyFile) {
  ScopedDir work;
  WriteAll(work / "a.big", Pattern(50, 1));
  TpelkBIG big(work / "a.big");
  // CreateNew truncates the existing file and sets the magic and zero entries.
  EXPECT_EQ(big.CreateNew(), 0);
  EXPECT_EQ(std::string(big.Magic, 4), "BIGF");
  EXPECT_EQ(big.EntryCount, 0);
  big.Release();
  EXPECT_EQ(fs::file_size(work / "a.big"), 0u);
  TpelkBIG again(work / "a.big");
  // Release without a build leaves a file of 0 bytes, which Open then rejects with 2.
  EXPECT_EQ(again.Open(), 2);
}

TEST(BigOpen, ReleaseOfUnopenedArchiveTouchesNothing) {
  TpelkBIG big("no/such/dir/a.big");
  EXPECT_EQ(big.Release(), "");
  // Releasing an archive that was never opened reports nothing, even twice.
  EXPECT_EQ(big.Release(), "");
}

TEST(BigWriteDirectory, RefusesOverlapWithFirstData) {
  ScopedDir work;
  // "a"'s data claims to start inside the directory.
  Bytes raw = RawArchive({{"a", 20, 4}, {"b", 64, 1}}, 0, 0, Bytes(40, 3));
  WriteAll(work / "a.big", raw);
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  try {
    big.WriteDirectory();
    FAIL() << "no error";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), work / "a.big" + kDirectoryOverlapText);
  }
  big.Release();
  EXPECT_EQ(ReadAll(work / "a.big"), raw);
}

TEST(BigWriteDirectory, RewritesHeaderAndDirectoryOnly) {
  ScopedDir work;
  std::string path = BuildArchive(work, {{"a", Pattern(10, 1)}, {"b", Pattern(20, 2)}});
  Bytes before = ReadAll(path);
  TpelkBIG big(path);
  ASSERT_EQ(big.Open(), 0);
  big.Entries[1].Size = 5;
  big.ArchiveSize = 1234;
  EXPECT_EQ(big.WriteDirectory(), 0);
  big.Release();
  Bytes expected = before;
  StoreLE32(expected.data() + 4, 1234);
  // WriteDirectory rewrites the header and directory from the fields: the size field at 4 and
  // "b"'s size at 16 + 10 + 4; the data bytes stay.
  StoreBE32(expected.data() + 16 + 10 + 4, 5);
  EXPECT_EQ(ReadAll(path), expected);
}

TEST(BigFileSize, PrintsOnlyWhenTheFileCannotBeOpened) {
  ScopedDir work;
  WriteAll(work / "empty", {});
  WriteAll(work / "five", Pattern(5, 1));
  testing::internal::CaptureStdout();
  // An empty file and a missing one both give 0; only the missing one prints kSizeFailLine.
  EXPECT_EQ(FileSizeOf(work / "empty"), 0);
  EXPECT_EQ(FileSizeOf(work / "five"), 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(FileSizeOf(work / "missing"), 0);
  std::string printed = testing::internal::GetCapturedStdout();
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  EXPECT_EQ(printed, kSizeFailLine);
}

// --- whole-file compressed archives ---

Bytes Pack(const Bytes& plain) {
  // The buffer is sized by CompressBound, then cut to the length actually written.
  Bytes out(static_cast<size_t>(CompressBound(static_cast<int64_t>(plain.size()))));
  int32_t len = 0;
  CompressBuffer(plain.data(), static_cast<int32_t>(plain.size()), out.data(), len);
  out.resize(static_cast<size_t>(len));
  return out;
}

Bytes Unpack(const Bytes& packed) {
  Bytes out;
  int32_t len = 0;
  // A decode failure fails the test, but the function still returns whatever was decoded.
  EXPECT_TRUE(DecompressBuffer(packed.data(), static_cast<int32_t>(packed.size()), out, len));
  return out;
}

TEST(BigCompressed, UntouchedWhenNothingChangedIt) {
  ScopedDir work, out;
  std::vector<FileSpec> files = {{"a", Pattern(1000, 1)}, {"setplays.big", Pattern(40, 2)}};
  // Packed by "another tool": a literal-only stream, which our encoder would
  // never produce, so repacking would show.
  Bytes plain = ExpectedArchive(files);
  // The stream starts 0x10 0xFB with the length in the next three bytes, big-endian; this archive
  // fits in the low two.
  Bytes packed = {0x10, 0xFB, 0, static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  size_t i = 0;
  for (; i + 4 <= plain.size(); i += 4) {
    packed.push_back(0xE0);
    packed.insert(packed.end(), plain.begin() + static_cast<long>(i), plain.begin() + static_cast<long>(i) + 4);
  }
  packed.push_back(static_cast<uint8_t>(0xFC + plain.size() - i));
  packed.insert(packed.end(), plain.begin() + static_cast<long>(i), plain.end());
  // The hand-made stream must decode to the archive before the tool sees it.
  ASSERT_EQ(Unpack(packed), plain);
  WriteAll(work / "z.big", packed);

  TpelkBIG big(work / "z.big");
  ASSERT_EQ(big.Open(), 0);
  EXPECT_TRUE(big.WasCompressed);
  // Not unpacked on disk. Windows refuses every other open while the archive
  // is held, so there only its length shows that; the bytes are read after
  // the release on every system.
  EXPECT_EQ(platform::FileLength(work / "z.big"), static_cast<int64_t>(packed.size()));
  if (platform::kPathSep == '/') {
    EXPECT_EQ(ReadAll(work / "z.big"), packed);
  }
  EXPECT_EQ(big.FindEntry("setplays.big"), 1);
  TFatEntry entry;
  big.FillTableEntry(1, entry);
  // "setplays.big" holds 40 bytes, yet its table size is 21229, the value GetRiskyOverride gives
  // that name below.
  EXPECT_EQ(entry.Size, 21229);
  big.UnpackAll(out.path(), true);
  EXPECT_EQ(ReadAll(out / "a"), files[0].data);
  big.WriteHeaderFile(work / "z.bh");
  EXPECT_EQ(big.Release(), "");
  // With nothing changed, Release leaves the packed bytes as they were: no repacking.
  EXPECT_EQ(ReadAll(work / "z.big"), packed);
  // Only the archive and its header file remain, so no unpacked copy was left on disk.
  EXPECT_EQ(CountFiles(work.path()), 2);
}

TEST(BigCompressed, PackedAndPutInPlaceWhenChanged) {
  ScopedDir work, unpack;
  std::vector<FileSpec> files = {{"a", Pattern(1000, 1)}, {"b", Pattern(40, 2)}};
  WriteAll(work / "z.big", Pack(ExpectedArchive(files)));
  WriteAll(work / "new", Pattern(40, 9));

  TpelkBIG big(work / "z.big");
  ASSERT_EQ(big.Open(), 0);
  big.ReplaceEntry(1, work / "new");
  files[1].data = Pattern(40, 9);
  EXPECT_EQ(big.Release(), "");
  Bytes packed = ReadAll(work / "z.big");
  // A change is written back packed, byte for byte as CompressBuffer packs the new layout.
  EXPECT_EQ(packed, Pack(ExpectedArchive(files)));

  // A rebuild is a change too, and the game file stays packed; packed on a
  // thread of its own, it comes out the same.
  TpelkBIG again(work / "z.big");
  ASSERT_EQ(again.Open(), 0);
  MakeUnpackFolder(unpack, {{"c", Pattern(10, 3)}});
  again.BuildFromFolder(unpack / "*.*");
  again.PackAhead();
  EXPECT_EQ(again.Release(), "");
  // PackAhead before Release gives the same bytes as packing during the release.
  EXPECT_EQ(ReadAll(work / "z.big"), Pack(ExpectedArchive({{"c", Pattern(10, 3)}})));
  EXPECT_EQ(CountFiles(work.path()), 2);
}

TEST(BigCompressed, GrownPast16MiBIsLeftPlainWithWarning) {
  ScopedDir work, unpack;
  WriteAll(work / "z.big", Pack(ExpectedArchive({{"a", Pattern(10, 1)}})));
  // One input byte is set, so the archive is not all zeros; with "a" and the layout, it ends
  // larger than kMaxCompressInput.
  Bytes huge(static_cast<size_t>(kMaxCompressInput), 0);
  huge[0] = 1;
  MakeUnpackFolder(unpack, {{"a", Pattern(10, 1)}, {"huge", huge}});
  TpelkBIG big(work / "z.big");
  ASSERT_EQ(big.Open(), 0);
  big.BuildFromFolder(unpack / "*.*");
  big.PackAhead();
  // Release returns the path with kLeftPlainText, and the file stays a plain archive starting with
  // "BIGF".
  EXPECT_EQ(big.Release(), work / "z.big" + kLeftPlainText);
  Bytes got = ReadAll(work / "z.big");
  ASSERT_GT(got.size(), static_cast<size_t>(kMaxCompressInput));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "BIGF");
}

TEST(BigCompressed, StreamThatDoesNotDecodeIsLeftAlone) {
  ScopedDir work;
  Bytes packed = Pack(ExpectedArchive({{"a", Pattern(100, 1)}}));
  // The byte at 2 is the top of the stated length.
  packed[2] = 0x7F;  // states far more bytes than the stream holds
  WriteAll(work / "z.big", packed);
  TpelkBIG big(work / "z.big");
  testing::internal::CaptureStdout();
  EXPECT_EQ(big.Open(), 2);
  // Whatever Open prints is captured and dropped.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(big.EntryCount, 0);
  EXPECT_EQ(big.Release(), "");
  // A stream that fails to decode gives no entries and leaves the file untouched.
  EXPECT_EQ(ReadAll(work / "z.big"), packed);
}

// --- header files ---

TEST(BigHeaderFile, ThreeEntriesGive40Bytes) {
  ScopedDir work;
  WriteAll(work / "a.big", RawArchive({{"a", 256, 10}, {"b", 0, 0}, {"c", 512, 0x01020304}}, 0, 0));
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  big.WriteHeaderFile(work / "a.bh");
  // "BINF", the total length 40 = 16 + 3 × 8 little-endian at 4, the count 3 and again 40
  // big-endian at 8 and 12, then each entry's offset and size big-endian, without names.
  Bytes expected = {'B', 'I', 'N', 'F', 40, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 40,
                    0,   0,   1,   0,   0,  0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0,
                    0,   0,   2,   0,   1,  2, 3, 4};
  EXPECT_EQ(ReadAll(work / "a.bh"), expected);
}

TEST(BigHeaderFile, EmptyArchiveGives16BytesAndNamesDoNotMatter) {
  ScopedDir work;
  WriteAll(work / "e.big", RawArchive({}, 0, 0));
  WriteAll(work / "x.big", RawArchive({{"x", 256, 1}}, 0, 0));
  WriteAll(work / "y.big", RawArchive({{"longer/name", 256, 1}}, 0, 0));
  for (const char* n : {"e", "x", "y"}) {
    TpelkBIG big(work / (std::string(n) + ".big"));
    ASSERT_EQ(big.Open(), 0);
    big.WriteHeaderFile(work / (std::string(n) + ".bh"));
  }
  EXPECT_EQ(ReadAll(work / "e.bh"), (Bytes{'B', 'I', 'N', 'F', 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}));
  // Names are not stored, so "x" and "longer/name" with the same offset and size give the same
  // bytes.
  EXPECT_EQ(ReadAll(work / "x.bh"), ReadAll(work / "y.bh"));
}

TEST(BigHeaderFile, ReadOnlyHeaderFileIsReplaced) {
  ScopedDir work;
  WriteAll(work / "e.big", RawArchive({}, 0, 0));
  WriteAll(work / "e.bh", Pattern(100, 1));
  platform::SetReadOnly(work / "e.bh", true);
  TpelkBIG big(work / "e.big");
  ASSERT_EQ(big.Open(), 0);
  big.WriteHeaderFile(work / "e.bh");
  // The read-only 100-byte file is replaced by the 16-byte one.
  EXPECT_EQ(fs::file_size(work / "e.bh"), 16u);
}

// --- table entries ---

TEST(BigTableEntry, SizeAndFlagFromTheData) {
  struct Case {
    const char* name;
    Bytes data;
    int32_t size;
    uint8_t compressed;
  };
  const std::vector<Case> cases = {
      {"foo.o", Pattern(5000, 3), 5000, 0},
      {"p.o", {0x10, 0xFB, 0x00, 0x40, 0x00, 9, 9}, 16384, 1},
      {"q.o", {0x10, 0xFB, 0x80, 0x00, 0x00}, 8388608, 1},
      {"short.o", {0x10, 0xFB, 0x00}, 3, 0},
      {"other.o", {0x11, 0xFB, 0x00, 0x40, 0x00}, 5, 0},
      {"ball____model58__1.o", {0x10, 0xFB, 0x00, 0x40, 0x00}, 99200, 1},
      {"ball____model58__2.o", Pattern(10, 1), 99200, 0},
      {"setplays.big", {0x10, 0xFB, 0x00, 0x40, 0x00}, 21229, 0},
      {"SETPLAYS.BIG", Pattern(10, 1), 21229, 0},
      {"data/setplays.big", Pattern(10, 1), 10, 0},
  };
  ScopedDir work;
  std::vector<FileSpec> files;
  for (const Case& c : cases) files.push_back({c.name, c.data});
  TpelkBIG big(BuildArchive(work, files));
  ASSERT_EQ(big.Open(), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    TFatEntry entry;
    entry.Archive = 9;
    entry.Reserved = 7;
    big.FillTableEntry(static_cast<int32_t>(i), entry);
    EXPECT_EQ(entry.HashLow, NameHashLow(cases[i].name));
    EXPECT_EQ(entry.HashHigh, NameHashHigh(cases[i].name));
    EXPECT_EQ(entry.FileIndex, static_cast<int32_t>(i));
    EXPECT_EQ(entry.Size, cases[i].size);
    EXPECT_EQ(entry.Compressed, cases[i].compressed);
    // Archive and Reserved are reset to 0 whatever they held before the call.
    EXPECT_EQ(entry.Archive, 0);
    EXPECT_EQ(entry.Reserved, 0u);
  }
}

TEST(BigTableEntry, EntryWithoutDataReadsTheArchiveStart) {
  ScopedDir work;
  WriteAll(work / "a.big", RawArchive({{"a", 0, 77}, {"past", 100000, 8}}, 0, 0));
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  TFatEntry entry;
  big.FillTableEntry(0, entry);
  // An entry at offset 0 has no data, so its directory size of 77 stands with flag 0; so does
  // "past", beyond the file's end.
  EXPECT_EQ(entry.Size, 77);
  EXPECT_EQ(entry.Compressed, 0);
  big.FillTableEntry(1, entry);
  EXPECT_EQ(entry.Size, 8);
  EXPECT_EQ(entry.Compressed, 0);
}

// The batched read must see exactly what one read per entry sees: heads in
// one cluster, past a wide gap, past the span of one read, out of directory
// order, shared by two entries, cut by the end of the file, past it.
TEST(BigTableEntry, AllAtOnceMatchesOneByOne) {
  Bytes file = RawArchive({{"late", 150000, 9},
                           {"start", 0, 77},
                           {"b", 1000, 9},
                           {"inside-b", 1003, 9},
                           {"gap", 30000, 9},
                           {"cut", 199998, 9},
                           {"past", 1000000, 9}},
                          0, 0);
  file.resize(200001, 0xAA);
  const auto packedHead = [&](size_t at, uint8_t mid) {
    const uint8_t head[] = {0x10, 0xFB, 0x00, mid, 0x01};
    // Only the bytes that fit before the file's end are written: at 199998 just 0x10 0xFB 0x00, so
    // "cut" has no full head.
    const size_t fits = std::min(sizeof head, file.size() - at);
    std::copy(head, head + fits, file.begin() + static_cast<long>(at));
  };
  packedHead(1000, 0x10);
  packedHead(30000, 0x20);
  packedHead(150000, 0x30);
  packedHead(199998, 0x40);  // only 10 FB 00 fit
  ScopedDir work;
  WriteAll(work / "a.big", file);
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);

  const std::vector<TFatEntry> all = big.TableEntries();
  ASSERT_EQ(all.size(), big.Entries.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(big.Entries[i].Name);
    TFatEntry one;
    big.FillTableEntry(static_cast<int32_t>(i), one);
    // The whole structure, padding included, must match what one call per entry fills in.
    EXPECT_EQ(std::memcmp(&all[i], &one, sizeof one), 0);
  }
  const std::vector<std::pair<int32_t, uint8_t>> expected = {
      {0x3001, 1}, {77, 0}, {0x1001, 1}, {9, 0}, {0x2001, 1}, {9, 0}, {9, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(all[i].Size, expected[i].first) << big.Entries[i].Name;
    EXPECT_EQ(all[i].Compressed, expected[i].second) << big.Entries[i].Name;
  }
}

// A table read before the archive was written, brought up to date, is the
// table read afterwards: also for an entry whose head lies inside data that
// another entry's replacement rewrote, and after a layout that moved data.
TEST(BigTableEntry, EarlierReadIsBroughtUpToDate) {
  const auto same = [](const std::vector<TFatEntry>& a, const std::vector<TFatEntry>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const TFatEntry& x, const TFatEntry& y) {
             return std::memcmp(&x, &y, sizeof x) == 0;
           });
  };
  ScopedDir work;
  Bytes file = RawArchive({{"b", 1000, 9}, {"inside-b", 1003, 9}, {"gap", 30000, 9}, {"start", 0, 7}},
                          0, 0);
  file.resize(30009, 0xAA);
  WriteAll(work / "a.big", file);
  // Nine bytes, the same length as "b"'s old data, so nothing moves when they replace it.
  WriteAll(work / "packed", {0x10, 0xFB, 0x00, 0x10, 0xFB, 0x00, 0x60, 0x01, 0x00});
  TpelkBIG big(work / "a.big");
  ASSERT_EQ(big.Open(), 0);
  TpelkBIG::TableRead read;
  big.ReadTable(read);
  ASSERT_EQ(big.ReplaceEntry(0, work / "packed"), 0);
  big.UpdateTable(read);
  const std::vector<TFatEntry> now = big.TableEntries();
  EXPECT_TRUE(same(read.entries, now));
  // "b"'s head gives the length 0x0010FB.
  EXPECT_EQ(now[0].Size, 0x10FB);
  // At 1003, bytes 3 to 7 are 0x10 0xFB 0x00 0x60 0x01, giving 0x6001.
  EXPECT_EQ(now[1].Size, 0x6001);  // its head is b's new bytes 3..7
  EXPECT_EQ(now[2].Size, 9);
  big.Release();

  const std::string path = BuildArchive(work, {{"a", Pattern(100, 1)}, {"b", Pack(Pattern(700, 2))}});
  TpelkBIG built(path);
  ASSERT_EQ(built.Open(), 0);
  built.ReadTable(read);
  WriteAll(work / "longer", Pack(Pattern(5000, 3)));
  // The longer packed data for entry 0 moves "b"; the updated table follows both the new data and
  // the move.
  ASSERT_EQ(built.ReplaceEntry(0, work / "longer"), 0);
  built.UpdateTable(read);
  EXPECT_TRUE(same(read.entries, built.TableEntries()));
  // Entry 0's size comes from its new packed head, 5000; entry 1 keeps 700 at its new offset.
  EXPECT_EQ(read.entries[0].Size, 5000);
  EXPECT_EQ(read.entries[1].Size, 700);
  built.Release();
}

TEST(BigRisky, MasksMatchWholeNamesWithoutCase) {
  struct Case {
    const char* name;
    int32_t size;
    uint8_t compression;
  };
  const std::vector<Case> cases = {
      {"ball____model58__1.o", 99200, 3},
      {"BALL____MODEL58__X.O", 99200, 3},
      {"ballhud____model311279296875abc.o", 25472, 3},
      {"ball____model8428955078125.o", 25472, 3},
      {"net_left____model1020191539_2.o", 33024, 3},
      {"net_right____model1020191531.o", 28448, 3},
      {"player____model60_0.o", 73552, 3},
      {"player____model60abc_0.o", 73552, 3},
      {"player____model60x_1.o", 0, 3},
      {"setplays.big", 21229, 0},
      {"SetPlays.Big", 21229, 0},
      {"setplays.big2", 0, 3},
      {"data/setplays.big", 0, 3},
      {"ball____model58__1.o.bak", 0, 3},
      {"", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t size = -1;
    // Start values of -1 and 42 show that every call writes both outputs: a name with no match
    // gets size 0 and compression 3.
    uint8_t compression = 42;
    GetRiskyOverride(c.name, size, compression);
    // Masks match the whole name in any letter case: a suffix such as "2" or ".bak", or a "data/"
    // prefix, leaves no match.
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(compression, c.compression);
  }
}

}  // namespace
