// The file-system object: mounting, planning, carrying tasks out, forming
// the table and header files, extract-all and listing. In-process tests
// work on a TPFS object in a scratch working directory (the object keeps
// "~~tmp" there); end-to-end tests run the built pelkFS on directories that
// pelkgen writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "compress/pelkCompr.h"
#include "fat/pelkFATclass.h"
#include "fs/pelkFSclass.h"
#include "platform/platform.h"
#include "tests/test_util.h"
#include "tools/pelkgen_lib.h"

namespace {

using pelkgen::FileSpec;
using testutil::Bytes;
using testutil::PutBE;
using testutil::PutLE;
using testutil::ScopedTempDir;

// One-character string of the platform's path separator, used to build the paths the program is
// expected to print and the paths the tests write to.
const std::string kSep(1, platform::kPathSep);

// Returns n lowercase letters where byte i is 'a' + (i*7 + seed) mod 26; for seed 1 the first
// three are 'b', 'i', 'p'. Two calls with the same length but different seeds give contents of
// equal size that differ, which the same-size (in-place) replacement tests rely on.
Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + (i * 7 + seed) % 26);
  return b;
}

// Bytes that pack well.
Bytes Content(uint64_t seed, size_t n) {
  pelkgen::Rng rng(seed);
  return pelkgen::MakeContent(rng, n);
}

// Rounds up to the next multiple of 256: 0 stays 0, 1 and 256 give 256, and 257 gives 512.
int64_t Round256(int64_t n) { return (n + 255) / 256 * 256; }

// An archive image as the tool writes it: the directory, zeros up to a
// multiple of 256, then the data of every entry in order, each but the last
// followed by zeros up to a multiple of 256.
Bytes BigImage(const std::vector<FileSpec>& files) {
  // The header is 16 bytes, and each directory entry adds 9 plus the name length: a 4-byte offset,
  // a 4-byte size, the name and its terminating zero.
  int64_t dirEnd = 16;
  for (const auto& f : files) dirEnd += 9 + int64_t(f.Name.size());
  std::vector<int64_t> offsets;
  // Worked for {"a", 40 bytes}, {"e", 0 bytes}: dirEnd = 16 + 10 + 10 = 36, the first offset is
  // 256, the second is 256 + Round256(40) = 512, and total ends as 512, the end of the last
  // entry's data with no padding after it.
  int64_t pos = Round256(dirEnd);
  int64_t total = pos;
  for (size_t i = 0; i < files.size(); ++i) {
    offsets.push_back(pos);
    // total is overwritten on each pass, so it ends as the last entry's offset plus its size; with
    // no files it stays at the rounded directory end.
    total = pos + int64_t(files[i].Data.size());
    pos += Round256(int64_t(files[i].Data.size()));
  }
  // The total length goes out through PutLE, while the count and the directory end go out through
  // PutBE; the tests compare whole files against this image, so each field must keep the writer it
  // has.
  Bytes b = {'B', 'I', 'G', 'F'};
  PutLE(b, uint32_t(total));
  PutBE(b, uint32_t(files.size()));
  PutBE(b, uint32_t(dirEnd));
  for (size_t i = 0; i < files.size(); ++i) {
    PutBE(b, uint32_t(offsets[i]));
    PutBE(b, uint32_t(files[i].Data.size()));
    b.insert(b.end(), files[i].Name.begin(), files[i].Name.end());
    b.push_back(0);
  }
  // Each entry's padding comes from resizing up to its offset, so the gap after the last entry is
  // never written, and an empty entry adds no bytes beyond its offset.
  for (size_t i = 0; i < files.size(); ++i) {
    b.resize(size_t(offsets[i]), 0);
    b.insert(b.end(), files[i].Data.begin(), files[i].Data.end());
  }
  // With no files the data loop does nothing, so the image is padded to the rounded directory end:
  // 256 bytes with total 256 and count 0, the image that DeletingTheOnlyFileLeavesAnEmptyArchive
  // spells out.
  if (files.empty()) b.resize(size_t(Round256(dirEnd)), 0);
  return b;
}

// The header file of an archive image made by BigImage.
Bytes HeaderImage(const std::vector<FileSpec>& files) {
  // Builds the full archive image only to copy each entry's 8-byte offset-and-size pair out of its
  // directory.
  const Bytes big = BigImage(files);
  // The header length is 16 plus 8 per entry, which is 16 for no entries. It is written twice,
  // once through PutLE and once through PutBE, around the count.
  const uint32_t len = uint32_t(16 + 8 * files.size());
  Bytes b = {'B', 'I', 'N', 'F'};
  PutLE(b, len);
  PutBE(b, uint32_t(files.size()));
  PutBE(b, len);
  size_t at = 16;
  for (size_t i = 0; i < files.size(); ++i) {
    b.insert(b.end(), big.begin() + long(at), big.begin() + long(at) + 8);
    // Steps past the pair, the name and its terminating zero to reach the next directory entry, so
    // the names never reach the header image.
    at += 8 + files[i].Name.size() + 1;
  }
  return b;
}

// One 20-byte table entry.
void PutFatEntry(Bytes& b, const std::string& name, int32_t index, int32_t size, uint8_t archive,
                 uint8_t compressed) {
  // Five 4-byte fields: the two halves of the name hash, the entry's index within its archive and
  // its size, then the archive number, the compressed flag and two zero bytes.
  PutLE(b, NameHashLow(name));
  PutLE(b, NameHashHigh(name));
  PutLE(b, uint32_t(index));
  PutLE(b, uint32_t(size));
  b.insert(b.end(), {archive, compressed, 0, 0});
}

// Archive names 0 to count-1 as the generator names them; the default of 99 matches the 99 archive
// slots a mounted file system keeps.
std::vector<std::string> NewTableNames(int count = 99) {
  std::vector<std::string> names;
  for (int k = 0; k < count; ++k) names.push_back(pelkgen::ArchiveName(k));
  return names;
}

// Turns each error into "<severity word>   <message>" with three spaces, the form every
// expectation uses; Severity indexes kWords directly, so it must be 0, 1 or 2.
std::vector<std::string> Messages(const TErrorArray& errors) {
  static const char* const kWords[] = {"NOTE", "WARNING", "FATAL"};
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(std::string(kWords[e.Severity]) + "   " + e.Message);
  return out;
}

// Builds one task. A bigNumber of -1 leaves the archive to planning, and in these tests plain adds
// then land in archive 0 until it fills and then in archive 1. compress asks planning to pack the
// external file first.
TTask Task(uint8_t action, const std::string& name, const std::string& external = "",
           int32_t bigNumber = -1, bool compress = false) {
  TTask t;
  t.Action = action;
  t.Name = name;
  t.ExternalFile = external;
  t.BigNumber = bigNumber;
  t.Compress = compress;
  return t;
}

// A game directory and a scratch working directory inside one temp folder;
// the test runs with the scratch folder as its working directory.
class FsTest : public testing::Test {
 protected:
  // root_ is declared before game_ and work_, so it is built first and the paths taken from it are
  // valid here; keep that member order. cwd_ is declared last, so it is destroyed first, before
  // root_ goes.
  FsTest() : game_(root_ / "game"), work_(root_ / "work") {
    platform::CreateDir(game_);
    platform::CreateDir(work_);
    // Tests list work_ afterwards to show that no scratch folder or packed copy was left behind,
    // which holds only while work_ is the working directory.
    cwd_ = std::make_unique<testutil::ScopedChdir>(work_);
  }

  std::string Game(const std::string& name) const { return platform::JoinPath(game_, name); }
  std::string Work(const std::string& name) const { return platform::JoinPath(work_, name); }

  // Writes the archives and forms the table from them.
  void MakeGame(const std::map<int, std::vector<FileSpec>>& archives, int tableArchives = 99) {
    // Writes each archive under its number, then forms pelk.fat naming tableArchives archives;
    // tests with archive 100 or 256 pass 101 or 257 so that the table has a name for it.
    for (const auto& [k, files] : archives)
      pelkgen::WriteArchive(Game(pelkgen::ArchiveName(k)), files);
    pelkgen::FormTable(game_, tableArchives);
  }

  // Writes the data into the working directory and returns its full path, for use as a task's
  // external file.
  std::string Source(const std::string& name, const Bytes& data) {
    testutil::WriteBytes(Work(name), data);
    return Work(name);
  }

  // Plans and carries out tasks, then forms the table and headers, as a
  // script run does; returns every message of those phases.
  // Releases fs. The table it wrote must be the one formed afresh from the
  // archives as they are now; returns it.
  TpelkFAT TableAfter(TPFS& fs) {
    // Free comes first, so the comparison sees the files as they stand once the object has let
    // them go.
    fs.Free();
    const Bytes written = testutil::ReadBytes(Game("pelk.fat"));
    // Re-forming overwrites pelk.fat with the table built from the archives as they are now. The
    // check compares the two byte for byte, and the returned object reads the re-formed table,
    // which is identical whenever the check passes.
    pelkgen::FormTable(game_, 99);
    EXPECT_EQ(written, testutil::ReadBytes(Game("pelk.fat")));
    return TpelkFAT(Game("pelk.fat"));
  }

  // Collects messages phase by phase. Each take() empties fs.Errors, so no message is counted
  // twice, and the clear before LoadTasks keeps mounting notes out, so index 0 is the first
  // planning or applying message.
  std::vector<std::string> Run(TPFS& fs, const TTaskArray& tasks) {
    std::vector<std::string> all;
    auto take = [&] {
      for (auto& m : Messages(fs.Errors)) all.push_back(m);
      fs.ClearErrors();
    };
    fs.ClearErrors();
    fs.LoadTasks(tasks);
    take();
    fs.ApplyTasks();
    take();
    fs.FormNewFat();
    take();
    fs.FormNewBH();
    take();
    return all;
  }

  ScopedTempDir root_;
  std::string game_;
  std::string work_;
  std::unique_ptr<testutil::ScopedChdir> cwd_;
};

// ---------------------------------------------------------------- mounting

TEST_F(FsTest, DirectoryWithoutTableMountsSilently) {
  // Without pelk.fat the object is not mounted and reports nothing. Every later call must then do
  // nothing: no table or header is written, nothing is extracted and the listing is empty.
  TPFS fs(game_);
  EXPECT_FALSE(fs.Mounted);
  EXPECT_TRUE(fs.Errors.empty());
  EXPECT_TRUE(fs.FsDir.empty());
  EXPECT_TRUE(fs.Bigs.empty());
  fs.FormNewFat();
  fs.FormNewBH();
  fs.ExtractAll(work_);
  EXPECT_TRUE(fs.GetFileList().empty());
  EXPECT_TRUE(testutil::Names(game_).empty());
}

TEST_F(FsTest, OnlyExistingArchivesAreOpenedInOrder) {
  // Only archives 0 and 3 are written, but the table names 99, so the notes show that only
  // existing ones are opened, in number order.
  MakeGame({{0, {{"a", Fill(10, 1)}}}, {3, {{"b", Fill(10, 2)}}}});
  TPFS fs(game_);
  EXPECT_TRUE(fs.Mounted);
  EXPECT_EQ(Messages(fs.Errors),
            (std::vector<std::string>{"NOTE   mounting pelk FS: Opening " + Game("zdata_00.big"),
                                      "NOTE   mounting pelk FS: Opening " + Game("zdata_03.big")}));
  // Bigs keeps one slot per table name, empty where the archive file does not exist, so an archive
  // number indexes it directly; BigTasks and BigRebuild are sized to match.
  ASSERT_EQ(fs.Bigs.size(), 99u);
  int open = 0;
  for (const auto& b : fs.Bigs) open += b ? 1 : 0;
  EXPECT_EQ(open, 2);
  EXPECT_EQ(fs.BigTasks.size(), 99u);
  EXPECT_EQ(fs.BigRebuild.size(), 99u);
}

TEST_F(FsTest, ArchiveNamesLeadingOutOfTheDirectoryAreNeverOpened) {
  MakeGame({{0, {{"a", Fill(10, 1)}}}});
  const Bytes outside = BigImage({{"x", Fill(5, 3)}});
  testutil::WriteBytes(root_ / "outside.big", outside);
  platform::CreateDir(Game("sub"));
  testutil::WriteBytes(Game("sub") + kSep + "in.big", outside);
  {
    TpelkFAT fat(Game("pelk.fat"));
    // Slots 1 to 4 are pointed at a file outside the game folder, at "..", and at a file in a
    // subfolder through both '/' and '\\'. Each one is refused with a warning instead of being
    // opened, whatever the platform's separator is.
    fat.ArchiveNames[1] = "../outside.big";
    fat.ArchiveNames[2] = "..";
    fat.ArchiveNames[3] = "sub/in.big";
    fat.ArchiveNames[4] = "sub\\in.big";
    fat.Save();
  }
  TPFS fs(game_);
  const std::vector<std::string> expected = {
      "NOTE   mounting pelk FS: Opening " + Game("zdata_00.big"),
      "WARNING   mounting pelk FS: Archive name '../outside.big' in pelk.fat is not a plain file "
      "name - archive skipped",
      "WARNING   mounting pelk FS: Archive name '..' in pelk.fat is not a plain file name - "
      "archive skipped",
      "WARNING   mounting pelk FS: Archive name 'sub/in.big' in pelk.fat is not a plain file name "
      "- archive skipped",
      "WARNING   mounting pelk FS: Archive name 'sub\\in.big' in pelk.fat is not a plain file name "
      "- archive skipped",
  };
  EXPECT_EQ(Messages(fs.Errors), expected);
  fs.ClearErrors();
  // An add aimed at slot 1 is refused with the bad name in the message, and after Free neither
  // archive written outside the plain names has changed.
  const auto messages = Run(fs, {Task(taAdd, "new", Source("n", Fill(3, 1)), 1)});
  EXPECT_EQ(messages.front(),
            "WARNING   loading tasks: Can't add 'new' - archive ../outside.big can't be opened and "
            "is left alone");
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(root_ / "outside.big"), outside);
  EXPECT_EQ(testutil::ReadBytes(Game("sub") + kSep + "in.big"), outside);
}

TEST_F(FsTest, ForeignArchiveIsLeftAloneAndKeepsItsTableEntries) {
  // The table is formed while archive 1 is still valid, so it lists "b" and "c" in it.
  MakeGame({{0, {{"a", Fill(10, 1)}}}, {1, {{"b", Fill(20, 2)}, {"c", Fill(30, 3)}}}});
  const Bytes tableBefore = testutil::ReadBytes(Game("pelk.fat"));
  const Bytes headerBefore = testutil::ReadBytes(Game("zdata_01.bh"));
  // Seventeen bytes that do not begin with the archive signature; mounting reports an error for
  // this archive but goes on.
  const Bytes foreign = {'N', 'O', 'P', 'E', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  testutil::WriteBytes(Game("zdata_01.big"), foreign);
  TPFS fs(game_);
  EXPECT_EQ(Messages(fs.Errors).back(),
            "WARNING   mounting pelk FS: Error opening " + Game("zdata_01.big"));
  fs.ClearErrors();
  // Neither the replacement of an entry the table places in the unreadable archive nor an add
  // aimed at that archive is planned. After a full run with table and header forming, both files
  // keep their bytes from before, so the unreadable archive's entries stay in the table.
  const auto messages = Run(fs, {Task(taReplace, "b", Source("b", Fill(20, 9))),
                                 Task(taAdd, "d", Source("d", Fill(5, 9)), 1)});
  EXPECT_EQ(messages[0],
            "WARNING   loading tasks: Can't replace 'b' - archive zdata_01.big can't be opened and "
            "is left alone");
  EXPECT_EQ(messages[1],
            "WARNING   loading tasks: Can't add 'd' - archive zdata_01.big can't be opened and is "
            "left alone");
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_01.big")), foreign);
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_01.bh")), headerBefore);
  EXPECT_EQ(testutil::ReadBytes(Game("pelk.fat")), tableBefore);
}

TEST_F(FsTest, ArchiveNumbersFrom256AreLeftOutOfTheTableWithOneWarning) {
  // Archive 256 is written and the table gets 257 names, but a table entry holds the archive
  // number in one byte (see PutFatEntry). Forming warns once for that archive and leaves out both
  // of its files, so only archive 0's entry remains.
  MakeGame({{0, {{"a", Fill(10, 1)}}}, {256, {{"b", Fill(10, 2)}, {"c", Fill(10, 3)}}}}, 257);
  TPFS fs(game_);
  fs.ClearErrors();
  fs.FormNewFat();
  EXPECT_EQ(Messages(fs.Errors),
            (std::vector<std::string>{
                "WARNING   forming new fat: Archive " + Game("zdata_256.big") +
                    " has number 256 - pelk.fat can't address archives above 255, its files are "
                    "left out",
                "NOTE   forming new fat: Rewriting pelk.fat"}));
  ASSERT_EQ(fs.Fat->Entries.size(), 1u);
  EXPECT_EQ(fs.Fat->Entries[0].Archive, 0);
}

TEST_F(FsTest, ArchiveNumbersFrom100HaveThreeDigits) {
  // Numbers from 100 up print as three digits, both in the listing ("[100]") and in the header
  // file's name, while lower ones use two ("[00]").
  MakeGame({{0, {{"a", Fill(10, 1)}}}, {100, {{"data/b", Fill(10, 2)}}}}, 101);
  TPFS fs(game_);
  EXPECT_EQ(fs.GetFileList(), (std::vector<std::string>{"[00] a", "[100] data/b"}));
  fs.ClearErrors();
  fs.FormNewBH();
  EXPECT_EQ(Messages(fs.Errors).back(),
            "NOTE   forming new BH files: " + Game("zdata_100.bh") + " generated");
}

// ---------------------------------------------------------------- planning

TEST_F(FsTest, EmptyPlanSaysNothingAndLeavesArchivesAlone) {
  // With nothing planned, applying reports nothing, flags no rebuild, creates no "~~tmp" and
  // leaves the archive bytes as they were.
  MakeGame({{0, {{"a", Fill(10, 1)}}}});
  const Bytes before = testutil::ReadBytes(Game("zdata_00.big"));
  TPFS fs(game_);
  fs.ClearErrors();
  fs.LoadTasks({});
  fs.ApplyTasks();
  EXPECT_TRUE(fs.Errors.empty());
  for (size_t k = 0; k < fs.BigTasks.size(); ++k) {
    EXPECT_TRUE(fs.BigTasks[k].empty());
    EXPECT_FALSE(fs.BigRebuild[k]);
  }
  fs.Free();
  EXPECT_FALSE(testutil::Exists(Work("~~tmp")));
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")), before);
}

std::vector<FileSpec> ManyFiles(int count, const std::string& prefix) {
  std::vector<FileSpec> files;
  // Each file holds one byte, its index cut to 8 bits; only the entry count matters to the limit
  // tests.
  for (int i = 0; i < count; ++i) files.push_back({prefix + std::to_string(i), {uint8_t(i)}});
  return files;
}

TEST_F(FsTest, PlainAddsMoveToTheNextArchiveOncePast500) {
  // Archive 0 starts with 499 entries. Worked: n1 brings it to 500, n2 still goes in (501), and
  // only n3 moves on to archive 1. Both archives are flagged for rebuild because an add needs one.
  MakeGame({{0, ManyFiles(499, "f")}});
  TPFS fs(game_);
  fs.ClearErrors();
  const std::string src = Source("s", Fill(4, 1));
  fs.LoadTasks({Task(taAdd, "n1", src), Task(taAdd, "n2", src), Task(taAdd, "n3", src)});
  EXPECT_TRUE(fs.Errors.empty()) << testing::PrintToString(Messages(fs.Errors));
  ASSERT_EQ(fs.BigTasks[0].size(), 2u);
  EXPECT_EQ(fs.BigTasks[0][0].Name, "n1");
  EXPECT_EQ(fs.BigTasks[0][1].Name, "n2");
  ASSERT_EQ(fs.BigTasks[1].size(), 1u);
  EXPECT_EQ(fs.BigTasks[1][0].Name, "n3");
  EXPECT_TRUE(fs.BigRebuild[0]);
  EXPECT_TRUE(fs.BigRebuild[1]);
}

TEST_F(FsTest, AddOrReplaceDoesNotCountTowardsTheLimit) {
  // Same 499 entries, but "-ar" tasks that resolve to adds all stay in archive 0 (four tasks
  // there, none in archive 1), and the one naming an existing entry becomes a replacement; the
  // notes say which way each one went.
  MakeGame({{0, ManyFiles(499, "f")}});
  TPFS fs(game_);
  fs.ClearErrors();
  const std::string src = Source("s", Fill(4, 1));
  fs.LoadTasks({Task(taAddOrReplace, "n1", src), Task(taAddOrReplace, "n2", src),
                Task(taAddOrReplace, "n3", src), Task(taAddOrReplace, "f7", src)});
  EXPECT_EQ(Messages(fs.Errors),
            (std::vector<std::string>{
                "NOTE   loading tasks: File 'n1' will be added in zdata_00.big",
                "NOTE   loading tasks: File 'n2' will be added in zdata_00.big",
                "NOTE   loading tasks: File 'n3' will be added in zdata_00.big",
                "NOTE   loading tasks: File 'f7' found in zdata_00.big and will be replaced"}));
  ASSERT_EQ(fs.BigTasks[0].size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fs.BigTasks[0][size_t(i)].Action, taAdd);
  EXPECT_EQ(fs.BigTasks[0][3].Action, taReplace);
  EXPECT_TRUE(fs.BigTasks[1].empty());
}

TEST_F(FsTest, AnyTableTaskChecksTheCounter) {
  // Archive 0 already holds 501 entries. Two adds split one and one. An extraction of an existing
  // entry placed first takes archive 0's place, so the add goes to archive 1. A replacement of an
  // absent name is refused and plans nothing, yet the add still goes to archive 1.
  MakeGame({{0, ManyFiles(501, "f")}});
  const std::string src = Source("s", Fill(4, 1));
  struct Case {
    const char* what;
    TTaskArray tasks;
    size_t inFirst;
    size_t inSecond;
  };
  const std::vector<Case> cases = {
      {"two adds", {Task(taAdd, "n1", src), Task(taAdd, "n2", src)}, 1, 1},
      {"extract first", {Task(taExtract, "f3", Work("out")), Task(taAdd, "n1", src)}, 1, 1},
      {"failed replace first", {Task(taReplace, "none", src), Task(taAdd, "n1", src)}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh mount for each case, so planned tasks never carry over from one case to the next.
    TPFS fs(game_);
    fs.LoadTasks(c.tasks);
    EXPECT_EQ(fs.BigTasks[0].size(), c.inFirst);
    EXPECT_EQ(fs.BigTasks[1].size(), c.inSecond);
  }
}

TEST_F(FsTest, PlanningWarningsNameTheTaskAndTheArchive) {
  // Archive 2 is deleted after the table was formed, so the table still lists "gone" in an archive
  // whose file does not exist.
  MakeGame({{0, {{"a", Fill(10, 1)}}}, {2, {{"gone", Fill(10, 2)}}}});
  platform::DeleteFile(Game("zdata_02.big"));
  const std::string src = Source("s", Fill(4, 1));
  TPFS fs(game_);
  fs.ClearErrors();
  // Each refusal names its task and its reason: an absent name; an add of an existing name;
  // archive 120 when the table has 99 names; an entry whose archive file does not exist. The add
  // of "gone" is refused as existing even though its archive file is gone. Nothing is planned.
  fs.LoadTasks({Task(taReplace, "x", src), Task(taExtract, "x", Work("o")), Task(taDelete, "x"),
                Task(taAdd, "a", src), Task(taAdd, "n", src, 120), Task(taReplace, "gone", src),
                Task(taExtract, "gone", Work("o")), Task(taAdd, "gone", src)});
  EXPECT_EQ(Messages(fs.Errors),
            (std::vector<std::string>{
                "WARNING   loading tasks: Can't replace 'x' - no such file found in bigs",
                "WARNING   loading tasks: Can't extract 'x' - no such file found in bigs",
                "WARNING   loading tasks: Can't delete 'x' - no such file found in bigs",
                "WARNING   loading tasks: Can't add 'a' - that file exists in zdata_00.big",
                "WARNING   loading tasks: Can't add 'n' - no archive 120 in the table",
                "WARNING   loading tasks: Can't replace 'gone' - archive zdata_02.big not found",
                "WARNING   loading tasks: Can't extract 'gone' - archive zdata_02.big not found",
                "WARNING   loading tasks: Can't add 'gone' - that file exists in zdata_02.big"}));
  for (const auto& list : fs.BigTasks) EXPECT_TRUE(list.empty());
}

// "-ar" announces a replacement or an addition only where it will be
// planned; a refused one gets the refusal alone.
TEST_F(FsTest, AddOrReplaceNotesOnlyWhatWillBePlanned) {
  // Archive 1 is then overwritten with twelve bytes that lack the signature, so it can't be
  // opened, and archive 2 is deleted.
  MakeGame({{0, {{"a", Fill(10, 1)}}}, {1, {{"b", Fill(20, 2)}}}, {2, {{"gone", Fill(10, 3)}}}});
  testutil::WriteBytes(Game("zdata_01.big"), {'N', 'O', 'P', 'E', 0, 0, 0, 0, 0, 0, 0, 0});
  platform::DeleteFile(Game("zdata_02.big"));
  const std::string src = Source("s", Fill(4, 1));
  TPFS fs(game_);
  fs.ClearErrors();
  // Messages match the tasks one to one; a refused task gets only its warning, never the note
  // announcing it.
  fs.LoadTasks({Task(taAddOrReplace, "b", src), Task(taAddOrReplace, "gone", src),
                Task(taAddOrReplace, "new1", src, 1), Task(taAddOrReplace, "a", src),
                Task(taAddOrReplace, "new0", src, 0)});
  EXPECT_EQ(Messages(fs.Errors),
            (std::vector<std::string>{
                "WARNING   loading tasks: Can't replace 'b' - archive zdata_01.big can't be opened "
                "and is left alone",
                "WARNING   loading tasks: Can't replace 'gone' - archive zdata_02.big not found",
                "WARNING   loading tasks: Can't add 'new1' - archive zdata_01.big can't be opened "
                "and is left alone",
                "NOTE   loading tasks: File 'a' found in zdata_00.big and will be replaced",
                "NOTE   loading tasks: File 'new0' will be added in zdata_00.big"}));
  ASSERT_EQ(fs.BigTasks[0].size(), 2u);
  EXPECT_EQ(fs.BigTasks[0][0].Action, taReplace);
  EXPECT_EQ(fs.BigTasks[0][1].Action, taAdd);
  EXPECT_TRUE(fs.BigTasks[1].empty());
  EXPECT_TRUE(fs.BigTasks[2].empty());
}

TEST_F(FsTest, TasksWithoutAMountedTableAreNotSilentlyDropped) {
  TPFS fs(game_);
  // No table is mounted and the external file is never written; the add is still refused with a
  // warning that names the cause.
  fs.LoadTasks({Task(taAdd, "n", Work("s"))});
  EXPECT_EQ(Messages(fs.Errors),
            (std::vector<std::string>{"WARNING   loading tasks: Can't add 'n' - no pelk FS mounted "
                                      "(no pelk.fat found)"}));
}

TEST_F(FsTest, RouteFollowsTheStoredSizeAndTheOffset) {
  // Entry "a" is 100 bytes, and each case replaces it with c.size bytes next to an extraction.
  // Only an exact size match keeps archive 0 off the rebuild route; one byte more or one byte less
  // forces a rebuild.
  MakeGame({{0, {{"a", Fill(100, 1)}, {"b", Fill(50, 2)}}}});
  struct Case {
    const char* what;
    size_t size;
    bool rebuild;
  };
  const Case cases[] = {
      {"same size", 100, false}, {"one byte more", 101, true}, {"one byte less", 99, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPFS fs(game_);
    fs.LoadTasks(
        {Task(taReplace, "a", Source("s", Fill(c.size, 5))), Task(taExtract, "b", Work("o"))});
    EXPECT_EQ(fs.BigRebuild[0], c.rebuild);
  }
  {
    SCOPED_TRACE("extract only");
    // An extraction alone never rebuilds, while a deletion always does.
    TPFS fs(game_);
    fs.LoadTasks({Task(taExtract, "b", Work("o"))});
    EXPECT_FALSE(fs.BigRebuild[0]);
  }
  {
    SCOPED_TRACE("delete");
    TPFS fs(game_);
    fs.LoadTasks({Task(taDelete, "b")});
    EXPECT_TRUE(fs.BigRebuild[0]);
  }
}

// An archive whose second entry has no data (offset 0, size 0).
Bytes ArchiveWithEmptyEntry() {
  // Worked from BigImage: the directory is 16 + 10 + 10 = 36 bytes, "a" sits at 256 and "e" at 512
  // with size 0. Bytes 26 to 33 are the "e" entry's offset and size fields, so zeroing them gives
  // offset 0 while the file stays 512 bytes long.
  Bytes b = BigImage({{"a", Fill(40, 1)}, {"e", {}}});
  // Directory: header 16, "a" entry 8+2, then "e" entry at 26.
  for (int i = 26; i < 34; ++i) b[size_t(i)] = 0;
  return b;
}

TEST_F(FsTest, ReplacingAnEntryAtOffsetZeroAlwaysRebuilds) {
  // The sizes match (0 and 0), yet offset 0 sends the task to the rebuild route.
  testutil::WriteBytes(Game("zdata_00.big"), ArchiveWithEmptyEntry());
  pelkgen::FormTable(game_);
  TPFS fs(game_);
  fs.LoadTasks({Task(taReplace, "e", Source("empty", {}))});
  EXPECT_TRUE(fs.BigRebuild[0]);
}

TEST_F(FsTest, CompressionCopyIsComparedAndRemoved) {
  // The packed form must be smaller, or the comparison below proves nothing. A file named src +
  // "~" already exists and must survive, so the packed copy is expected at src + "~1" instead.
  const Bytes plain = Content(3, 3000);
  const Bytes packed = pelkgen::Packed(plain);
  ASSERT_LT(packed.size(), plain.size());
  MakeGame({{0, {{"c.bin", packed}, {"d.bin", Fill(10, 1)}}}});
  const std::string src = Source("c.src", plain);
  testutil::WriteText(src + "~", "the user's own file");
  TPFS fs(game_);
  fs.ClearErrors();
  fs.LoadTasks(
      {Task(taReplace, "c.bin", src, -1, true), Task(taExtract, "d.bin", Work("d"), -1, true)});
  // The replacement now points at the packed copy, which holds exactly the bytes stored in the
  // archive. The sizes match, so archive 0 stays off the rebuild route, while the extraction keeps
  // its own destination.
  ASSERT_EQ(fs.BigTasks[0].size(), 2u);
  EXPECT_EQ(fs.BigTasks[0][0].ExternalFile, src + "~1");
  EXPECT_EQ(testutil::ReadBytes(src + "~1"), packed);
  EXPECT_EQ(fs.BigTasks[0][1].ExternalFile, Work("d"));
  EXPECT_FALSE(fs.BigRebuild[0]) << "the packed copy has the stored size";
  EXPECT_EQ(Messages(fs.Errors),
            (std::vector<std::string>{"NOTE   prepairing external files: Compressing " + src}));
  // Applying writes from the copy, exports and unpacks d.bin, and then removes only the copy; the
  // user's "~" file and the plain source stay as they were.
  fs.ClearErrors();
  fs.ApplyTasks();
  EXPECT_EQ(
      Messages(fs.Errors),
      (std::vector<std::string>{
          "NOTE   working with bigs: In-BIG Replacing of c.bin into zdata_00.big from " + src +
              "~1",
          "NOTE   working with bigs: In-BIG Exporting of d.bin from zdata_00.big to " + Work("d"),
          "NOTE   working with bigs: Trying to decomress " + Work("d"),
          "NOTE   removing compressed temp files: " + src + "~1"}));
  EXPECT_FALSE(testutil::Exists(src + "~1"));
  EXPECT_EQ(testutil::ReadText(src + "~"), "the user's own file");
  EXPECT_EQ(testutil::ReadBytes(src), plain);
}

// ---------------------------------------------------------------- applying

TEST_F(FsTest, UnpackRouteHandlesNamesWithAFolderPart) {
  // "data/x.bin" grows from 100 to 150 bytes, so archive 0 takes the rebuild route, and names with
  // a folder part must survive unpacking and repacking.
  const std::vector<FileSpec> before = {
      {"data/x.bin", Fill(100, 1)}, {"b.bin", Fill(300, 2)}, {"data/gone.bin", Fill(20, 3)}};
  MakeGame({{0, before}});
  // Relative path of archive 0's unpack folder under the working directory, as the messages print
  // it.
  const std::string u = "~~tmp" + kSep + "0";
  TPFS fs(game_);
  fs.ClearErrors();
  const auto messages =
      Run(fs, {Task(taReplace, "data/x.bin", Source("x", Fill(150, 7))),
               Task(taAdd, "new/y.bin", Source("y", Fill(60, 8))),
               Task(taExtract, "data/x.bin", Work("x.out")), Task(taDelete, "data/gone.bin")});
  // After the unpack note the messages follow task order, then the archive is made from the
  // folder. The extraction copies the already-replaced 150 bytes. The replacement line names the
  // entry without the folder prefix, while the add line gives the full path.
  const std::vector<std::string> expected = {
      "NOTE   working with bigs: Unpacking zdata_00.big into " + u,
      "NOTE   working with bigs: Replacing in unpacked zdata_00.big: file copied " + Work("x") +
          " to data/x.bin",
      "NOTE   working with bigs: Adding to unpacked zdata_00.big: file copied " + Work("y") +
          " to " + u + kSep + "new/y.bin",
      "NOTE   working with bigs: Extracing from unpacked zdata_00.big: file copied " + u + kSep +
          "data/x.bin to " + Work("x.out"),
      "NOTE   working with bigs: Trying to decomress " + Work("x.out"),
      "NOTE   working with bigs: File data/gone.bin deleted from unpacked zdata_00.big",
      "NOTE   working with bigs: Making zdata_00.big from " + u + kSep + "*.*",
      "NOTE   forming new fat: Rewriting pelk.fat",
      "NOTE   forming new BH files: " + Game("zdata_00.bh") + " generated",
  };
  EXPECT_EQ(messages, expected);
  // After the rebuild the replaced entry keeps its place, the deleted one is gone and the added
  // one comes last; the table lists indexes 0 to 2 in that order.
  const std::vector<FileSpec> after = {
      {"data/x.bin", Fill(150, 7)}, {"b.bin", Fill(300, 2)}, {"new/y.bin", Fill(60, 8)}};
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")), BigImage(after));
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.bh")), HeaderImage(after));
  EXPECT_EQ(testutil::ReadBytes(Work("x.out")), Fill(150, 7));
  Bytes entries;
  PutFatEntry(entries, "data/x.bin", 0, 150, 0, 0);
  PutFatEntry(entries, "b.bin", 1, 300, 0, 0);
  PutFatEntry(entries, "new/y.bin", 2, 60, 0, 0);
  EXPECT_EQ(testutil::ReadBytes(Game("pelk.fat")),
            testutil::TableImage(NewTableNames(), 20, 3, entries));
  // Only the test's own sources and the extraction remain in the working directory, so the unpack
  // folder was removed.
  EXPECT_EQ(testutil::Names(work_), (std::vector<std::string>{"x", "x.out", "y"}));
}

TEST_F(FsTest, ReplacedEntryWithoutDataKeepsTheNewData) {
  // Entry "e" has size 0 at offset 0, and a 50-byte source both changes its size and needs the
  // rebuild; messages[1] follows the unpack note.
  testutil::WriteBytes(Game("zdata_00.big"), ArchiveWithEmptyEntry());
  pelkgen::FormTable(game_);
  TPFS fs(game_);
  fs.ClearErrors();
  const auto messages = Run(fs, {Task(taReplace, "e", Source("e", Fill(50, 4)))});
  EXPECT_EQ(messages[1],
            "NOTE   working with bigs: Replacing in unpacked zdata_00.big: file copied " +
                Work("e") + " to e");
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")),
            BigImage({{"a", Fill(40, 1)}, {"e", Fill(50, 4)}}));
}

// Adding "n" rebuilds archive 0. "e", with offset 0 and size 0, is not carried over, so the
// archive holds "a" and then "n".
TEST_F(FsTest, UntouchedEntryWithoutDataIsDroppedByARebuild) {
  testutil::WriteBytes(Game("zdata_00.big"), ArchiveWithEmptyEntry());
  pelkgen::FormTable(game_);
  TPFS fs(game_);
  Run(fs, {Task(taAdd, "n", Source("n", Fill(5, 4)), 0)});
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")),
            BigImage({{"a", Fill(40, 1)}, {"n", Fill(5, 4)}}));
}

TEST_F(FsTest, DeletingTheOnlyFileLeavesAnEmptyArchive) {
  MakeGame({{0, {{"only", Fill(10, 1)}}}});
  TPFS fs(game_);
  // Deleting the only entry leaves the 256-byte empty image: the signature, total 256 as bytes
  // 0,1,0,0, count 0, directory end 16, then zeros. The header is 16 bytes with count 0 and length
  // 16 in both places, and the table has no entries.
  Run(fs, {Task(taDelete, "only")});
  fs.Free();
  Bytes empty = {'B', 'I', 'G', 'F', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16};
  empty.resize(256, 0);
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")), empty);
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.bh")),
            (Bytes{'B', 'I', 'N', 'F', 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}));
  EXPECT_EQ(testutil::ReadBytes(Game("pelk.fat")),
            testutil::TableImage(NewTableNames(), 20, 0, {}));
}

TEST_F(FsTest, LeftoverTempRootIsReportedAndTheRunGoesOn) {
  // A "~~tmp" folder, archive 0's subfolder and a stale file are all there before the run.
  MakeGame({{0, {{"a", Fill(10, 1)}}}});
  platform::CreateDir(Work("~~tmp"));
  platform::CreateDir(Work("~~tmp") + kSep + "0");
  testutil::WriteText(Work("~~tmp") + kSep + "0" + kSep + "stale", "old run");
  TPFS fs(game_);
  // Both folder creations fail and are reported as warnings, yet unpacking, the add and the
  // rebuild go on; messages[2] is the unpack note.
  const auto messages = Run(fs, {Task(taAdd, "b", Source("b", Fill(7, 2)), 0)});
  EXPECT_EQ(messages[0], "WARNING   working with bigs: Can't create temp directory: ~~tmp");
  EXPECT_EQ(messages[1],
            "WARNING   working with bigs: Can't create temp directory: ~~tmp" + kSep + "0");
  EXPECT_EQ(messages[2],
            "NOTE   working with bigs: Unpacking zdata_00.big into ~~tmp" + kSep + "0");
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")),
            BigImage({{"a", Fill(10, 1)}, {"b", Fill(7, 2)}}));
  // The folders were there before the run: what they hold is not the run's
  // to remove.
  EXPECT_EQ(testutil::ReadText(Work("~~tmp") + kSep + "0" + kSep + "stale"), "old run");
  // The test removes the leftover itself, innermost first, because the run kept it.
  platform::DeleteFile(Work("~~tmp") + kSep + "0" + kSep + "stale");
  platform::RemoveDir(Work("~~tmp") + kSep + "0");
  platform::RemoveDir(Work("~~tmp"));
}

TEST_F(FsTest, NewFileInAMissingArchiveCreatesIt) {
  MakeGame({{0, {{"a", Fill(10, 1)}}}});
  TPFS fs(game_);
  // Archive 5 has no file, so the add creates the archive and its header. The table gives "data/n"
  // index 0 within archive 5, since indexes count from 0 in each archive.
  Run(fs, {Task(taAdd, "data/n", Source("n", Fill(70, 2)), 5)});
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_05.big")), BigImage({{"data/n", Fill(70, 2)}}));
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_05.bh")), HeaderImage({{"data/n", Fill(70, 2)}}));
  Bytes entries;
  PutFatEntry(entries, "a", 0, 10, 0, 0);
  PutFatEntry(entries, "data/n", 0, 70, 5, 0);
  EXPECT_EQ(testutil::ReadBytes(Game("pelk.fat")),
            testutil::TableImage(NewTableNames(), 20, 2, entries));
}

TEST_F(FsTest, ExtractedFilesAreUnpackedOnBothRoutes) {
  // Archive 0 sees only extractions and stays in place, while deleting "r" puts archive 1 on the
  // rebuild route. Packed entries come out unpacked on both routes, and the plain "q" comes out as
  // stored.
  const Bytes plain = Content(9, 2000);
  MakeGame({{0, {{"p.bin", pelkgen::Packed(plain)}, {"q", Fill(10, 1)}}},
            {1, {{"p1.bin", pelkgen::Packed(plain)}, {"r", Fill(10, 1)}}}});
  TPFS fs(game_);
  Run(fs, {Task(taExtract, "p.bin", Work("in-place")), Task(taExtract, "q", Work("plain")),
           Task(taExtract, "p1.bin", Work("unpacked")), Task(taDelete, "r")});
  EXPECT_FALSE(fs.BigRebuild[0]);
  EXPECT_TRUE(fs.BigRebuild[1]);
  EXPECT_EQ(testutil::ReadBytes(Work("in-place")), plain);
  EXPECT_EQ(testutil::ReadBytes(Work("unpacked")), plain);
  EXPECT_EQ(testutil::ReadBytes(Work("plain")), Fill(10, 1));
}

TEST_F(FsTest, NoCompressionCopyIsLeftBehindOnEitherRoute) {
  // "a" in archive 0 holds the packed form of the same content s1 holds, so packing s1 gives the
  // stored size and the replacement stays in place. The add of "c" to archive 1 rebuilds it.
  const Bytes plain = Content(5, 4000);
  MakeGame({{0, {{"a", pelkgen::Packed(plain)}}}, {1, {{"b", Fill(10, 1)}}}});
  const std::string s1 = Source("s1", plain);
  const std::string s2 = Source("s2", plain);
  TPFS fs(game_);
  const auto messages =
      Run(fs, {Task(taReplace, "a", s1, -1, true), Task(taAdd, "c", s2, 1, true)});
  EXPECT_FALSE(fs.BigRebuild[0]);
  EXPECT_TRUE(fs.BigRebuild[1]);
  fs.Free();
  // Only the two sources remain, so no packed copy is left on either route, and s1 still holds its
  // plain bytes.
  EXPECT_EQ(testutil::Names(work_), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(testutil::ReadBytes(s1), plain);
  // The new entry is stored packed and listed with its unpacked size.
  TpelkFAT fat(Game("pelk.fat"));
  // The entries are "a" of archive 0, then "b" and "c" of archive 1, so "c" is index 2.
  ASSERT_EQ(fat.Entries.size(), 3u);
  EXPECT_EQ(fat.Entries[2].Size, 4000);
  EXPECT_EQ(fat.Entries[2].Compressed, 1);
}

TEST_F(FsTest, InPlaceReplacementTouchesOnlyThatEntry) {
  // "b" is replaced by 100 other bytes, so only its data changes; messages[0] is the in-place note
  // because nothing is unpacked.
  const std::vector<FileSpec> files = {{"a", Fill(100, 1)}, {"b", Fill(100, 2)}, {"c", Fill(5, 3)}};
  MakeGame({{0, files}});
  TPFS fs(game_);
  const auto messages = Run(fs, {Task(taReplace, "b", Source("b", Fill(100, 9)))});
  EXPECT_EQ(messages[0],
            "NOTE   working with bigs: In-BIG Replacing of b into zdata_00.big from " + Work("b"));
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")),
            BigImage({{"a", Fill(100, 1)}, {"b", Fill(100, 9)}, {"c", Fill(5, 3)}}));
}

// The table is formed while tasks still run on other archives: what a task
// wrote in place must show in it, as must every archive no task wrote. The
// in-place write comes last, after a run of extractions.
TEST_F(FsTest, TableShowsWhatTheTasksWroteBesideWhatTheyOnlyRead) {
  // Archive 0 holds 40 packed entries, each one extracted in turn. Archive 2's "a" starts as plain
  // bytes of the packed length, so the final replacement stays in place but turns "a" into a
  // packed entry.
  const Bytes plain = Content(3, 3000);
  const Bytes packed = pelkgen::Packed(plain);
  std::vector<FileSpec> many;
  TTaskArray tasks;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "x" + std::to_string(i);
    many.push_back({name, pelkgen::Packed(Content(10 + i, 900))});
    tasks.push_back(Task(taExtract, name, Work(name)));
  }
  MakeGame({{0, many},
            {1, {{"c", Fill(30, 3)}}},
            {2, {{"b", Fill(40, 2)}, {"a", Fill(packed.size(), 1)}}}});
  tasks.push_back(Task(taReplace, "a", Source("a", packed)));
  TPFS fs(game_);
  Run(fs, tasks);
  EXPECT_FALSE(fs.BigRebuild[2]);
  const TpelkFAT fat = TableAfter(fs);
  // 40 + 1 + 2 = 43 entries. "a" comes last at index 42 and must show its unpacked size of 3000
  // and the packed flag.
  ASSERT_EQ(fat.Entries.size(), 43u);
  EXPECT_EQ(fat.Entries[42].Size, 3000);
  EXPECT_EQ(fat.Entries[42].Compressed, 1);
}

// Read at mount, before the tasks: in-place replacements that change what
// an entry's head says, and an archive laid out anew, still show in the
// table exactly as a table formed from the finished archives.
TEST_F(FsTest, TableReadAtMountShowsWhatTheTasksWrote) {
  const Bytes plain = Content(4, 2000);
  const Bytes packed = pelkgen::Packed(plain);
  // "p" is plain and as long as packed, while "r" is packed. Swapping their kinds in place flips
  // each one's flag, and adding "u" rebuilds archive 1.
  MakeGame({{0, {{"p", Fill(packed.size(), 1)}, {"q", Fill(50, 2)}, {"r", packed}}},
            {1, {{"s", Fill(60, 3)}}},
            {2, {{"t", Fill(70, 4)}}}});
  TPFS fs(game_, false, true);
  // Time for the thread to read every archive before their tasks run, the
  // case that matters here; the result must be the same either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Run(fs, {Task(taReplace, "p", Source("p", packed)),
           Task(taReplace, "r", Source("r", Fill(packed.size(), 5))),
           Task(taAdd, "u", Source("u", packed), 1)});
  EXPECT_FALSE(fs.BigRebuild[0]);
  EXPECT_TRUE(fs.BigRebuild[1]);
  const TpelkFAT fat = TableAfter(fs);
  // Table order is p, q, r of archive 0, then s and u of archive 1, then t of archive 2, so index
  // 0 is p, 2 is r and 4 is u.
  ASSERT_EQ(fat.Entries.size(), 6u);
  EXPECT_EQ(fat.Entries[0].Size, 2000);
  EXPECT_EQ(fat.Entries[0].Compressed, 1);
  EXPECT_EQ(fat.Entries[2].Compressed, 0);
  EXPECT_EQ(fat.Entries[4].Size, 2000);
}

TEST_F(FsTest, StaleTableNeverRedirectsAReplacement) {
  // Both entries are 100 bytes and keep their names, so only their order differs from what
  // pelk.fat recorded.
  MakeGame({{0, {{"a", Fill(100, 1)}, {"b", Fill(100, 2)}}}});
  // The archive changes behind the table's back: same names, other order.
  pelkgen::WriteArchive(Game("zdata_00.big"), {{"b", Fill(100, 2)}, {"a", Fill(100, 1)}});
  TPFS fs(game_);
  // The in-place write must land on "a" where the archive now holds it (second), not where the
  // stale table put it, and "b" keeps its bytes.
  Run(fs, {Task(taReplace, "a", Source("a", Fill(100, 9)))});
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")),
            BigImage({{"b", Fill(100, 2)}, {"a", Fill(100, 9)}}));
}

TEST_F(FsTest, MissingSourceKeepsTheOldEntry) {
  // "z" is 0 bytes at a nonzero offset after "a". A source that does not exist reads as size 0, so
  // that replacement stays in place and only warns. "b" takes the rebuild route, the copy fails,
  // and the rebuilt archive keeps the old "b".
  MakeGame({{0, {{"a", Fill(100, 1)}, {"z", {}}}}, {1, {{"b", Fill(100, 2)}}}});
  // z has size 0 at a real offset: a missing source (size 0) stays in place.
  TPFS fs(game_);
  // messages[0] and messages[2] are the in-place note and the unpack note; messages[1] and
  // messages[3] are their warnings.
  const auto messages =
      Run(fs, {Task(taReplace, "z", Work("nothing")), Task(taReplace, "b", Work("nothing"))});
  EXPECT_FALSE(fs.BigRebuild[0]);
  EXPECT_EQ(messages[1],
            "WARNING   working with bigs: In-BIG Replacing of z into zdata_00.big: "
            "can't read " +
                Work("nothing"));
  EXPECT_EQ(messages[3],
            "WARNING   working with bigs: Replacing in unpacked zdata_01.big: can't copy " +
                Work("nothing") + " to b");
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_01.big")), BigImage({{"b", Fill(100, 2)}}));
}

TEST_F(FsTest, FailedInPlaceExportIsAWarning) {
  MakeGame({{0, {{"a", Fill(10, 1)}}}});
  TPFS fs(game_);
  // The destination folder does not exist. The export fails with a warning right after its note,
  // and the run goes on.
  const auto messages = Run(fs, {Task(taExtract, "a", Work("no-such-dir") + kSep + "a")});
  EXPECT_EQ(messages[1],
            "WARNING   working with bigs: In-BIG Exporting of a from zdata_00.big: "
            "can't copy to " +
                Work("no-such-dir") + kSep + "a");
}

// A run of extractions from one archive is read and unpacked ahead of the
// writing; files, their order of writing and the messages are those of one
// extraction after the other.
TEST_F(FsTest, RunOfExtractionsWritesAndReportsAsOneByOne) {
  // p3 is large. "bad" is packed data cut in half, and the archive is later shortened by 1000
  // bytes so that "cut", the last 5000-byte entry, runs past its end.
  const Bytes p1 = Content(1, 3000), p2 = Content(2, 700), p3 = Content(3, 300000);
  Bytes bad = pelkgen::Packed(Content(4, 5000));
  bad.resize(bad.size() / 2);
  MakeGame({{0,
             {{"p1", pelkgen::Packed(p1)},
              {"q", Fill(64, 5)},
              {"p2", pelkgen::Packed(p2)},
              {"bad", bad},
              {"p3", pelkgen::Packed(p3)},
              {"cut", Fill(5000, 6)}}}});
  // The last entry's data runs past the end of the archive.
  Bytes archive = testutil::ReadBytes(Game("zdata_00.big"));
  archive.resize(archive.size() - 1000);
  testutil::WriteBytes(Game("zdata_00.big"), archive);
  const std::string lost = Work("no-such-dir") + kSep + "x";
  // p2 is sent to A after p1 was, so A must end up holding p2, which shows that writes keep task
  // order. "nothing" is not in the table and is refused during planning.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"p1", Work("A")}, {"q", Work("B")},   {"p2", lost},          {"bad", Work("C")},
      {"p3", Work("D")}, {"cut", Work("F")}, {"p2", Work("A")}, {"nothing", Work("E")}};
  TTaskArray tasks;
  for (const auto& [name, dest] : order) tasks.push_back(Task(taExtract, name, dest));
  TPFS fs(game_);
  const auto messages = Run(fs, tasks);

  // Each task gets an export note, then either the unpack note or a warning; the warning goes to
  // the destination that can't be written and to the cut entry. "nothing" gets neither here.
  std::vector<std::string> expected;
  for (const auto& [name, dest] : order) {
    if (name == "nothing") continue;
    expected.push_back("NOTE   working with bigs: In-BIG Exporting of " + name +
                       " from zdata_00.big to " + dest);
    if (dest == lost || name == "cut") {
      expected.push_back("WARNING   working with bigs: In-BIG Exporting of " + name +
                         " from zdata_00.big: can't copy to " + dest);
    } else {
      expected.push_back("NOTE   working with bigs: Trying to decomress " + dest);
    }
  }
  // The run's messages begin with the planning refusal of "nothing", so the comparison starts at
  // the first export note.
  const auto from = std::find(messages.begin(), messages.end(), expected.front());
  ASSERT_NE(from, messages.end());
  EXPECT_EQ(std::vector<std::string>(from, from + std::ptrdiff_t(expected.size())), expected);

  std::vector<uint8_t> badPlain;
  int32_t badLen = 0;
  // C must hold whatever unpacking the halved "bad" data yields.
  DecompressBuffer(bad.data(), int32_t(bad.size()), badPlain, badLen);
  EXPECT_EQ(testutil::ReadBytes(Work("A")), p2);
  EXPECT_EQ(testutil::ReadBytes(Work("B")), Fill(64, 5));
  EXPECT_EQ(testutil::ReadBytes(Work("C")), badPlain);
  EXPECT_EQ(testutil::ReadBytes(Work("D")), p3);
  // No file is written for a refused task, for an entry cut short, or for a destination that can't
  // be written.
  EXPECT_FALSE(platform::FileExists(Work("E")));
  EXPECT_FALSE(platform::FileExists(Work("F")));
  EXPECT_FALSE(platform::FileExists(lost));
}

TEST_F(FsTest, ArchiveWithAnEntryThatCannotBeUnpackedIsNotRebuilt) {
  // ".." is a directory entry name that cannot become a file in the unpack folder.
  const Bytes image = BigImage({{"a", Fill(10, 1)}, {"..", Fill(20, 2)}});
  testutil::WriteBytes(Game("zdata_00.big"), image);
  pelkgen::FormTable(game_);
  const Bytes plain = Content(4, 3000);
  const std::string src = Source("s", plain);
  TPFS fs(game_);
  // The add puts archive 0 on the rebuild route, which this entry blocks, so both of that
  // archive's tasks are refused, the extraction too. The packed copy of the source (here src +
  // "~", with no clash) is removed.
  const auto messages =
      Run(fs, {Task(taAdd, "n", src, 0, true), Task(taExtract, "a", Work("a.out"))});
  EXPECT_EQ(messages[0], "NOTE   prepairing external files: Compressing " + src);
  EXPECT_EQ(messages[1],
            "WARNING   prepairing external files: Can't add 'n' - zdata_00.big holds the "
            "entry '..' that can't be unpacked, so it is not rebuilt");
  EXPECT_EQ(messages[2],
            "WARNING   prepairing external files: Can't extract 'a' - zdata_00.big holds "
            "the entry '..' that can't be unpacked, so it is not rebuilt");
  EXPECT_EQ(messages[3], "NOTE   removing compressed temp files: " + src + "~");
  EXPECT_EQ(testutil::Names(work_), (std::vector<std::string>{"s"}));
  fs.ClearErrors();
  platform::CreateDir(Work("out"));
  // Extracting everything into an existing folder writes "a" and skips ".." with a warning; the
  // archive bytes stay as they were.
  fs.ExtractAll(Work("out"));
  EXPECT_EQ(
      Messages(fs.Errors),
      (std::vector<std::string>{"NOTE   decompiling pelk fs: extracting " + Game("zdata_00.big"),
                                "WARNING   decompiling pelk fs: Can't extract '..' from " +
                                    Game("zdata_00.big") + " - not a valid file name"}));
  EXPECT_EQ(testutil::Names(Work("out")), (std::vector<std::string>{"a"}));
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")), image);
}

TEST_F(FsTest, SameSizeTasksStillRunInPlaceBesideAnEntryThatCannotBeUnpacked) {
  testutil::WriteBytes(Game("zdata_00.big"), BigImage({{"a", Fill(10, 1)}, {"..", Fill(20, 2)}}));
  pelkgen::FormTable(game_);
  TPFS fs(game_);
  // With only a same-size replacement, the in-place route is unaffected by the ".." entry.
  Run(fs, {Task(taReplace, "a", Source("a", Fill(10, 7)))});
  fs.Free();
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.big")),
            BigImage({{"a", Fill(10, 7)}, {"..", Fill(20, 2)}}));
}

// ------------------------------------------------------------ end to end

// A generated game directory and a working directory for pelkFS.
class FsE2ETest : public testing::Test {
 protected:
  // Fields of one manifest line: the archive number, the entry name, the size stored in the
  // archive, the unpacked size and the packed flag.
  struct Entry {
    int archive;
    std::string name;
    int32_t stored;
    int32_t unpacked;
    int packed;
  };

  // Runs pelkgen from the temp root with a fixed seed so that every run generates the same
  // archives; extra appends options such as --missing.
  void Generate(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"game",  "--seed",     "11",      "--archives",
                                     "4",     "--entries",  "40",      "--bytes",
                                     "60000", "--manifest", "manifest"};
    args.insert(args.end(), extra.begin(), extra.end());
    testutil::RunPelkGen(root_.path(), args);
    for (const auto& line : platform::ReadLines(root_ / "manifest")) {
      Entry e;
      char name[128];
      // Each manifest line has five tab-separated fields. The name is read up to a tab, at most
      // 127 characters, and any line that does not parse fails the test.
      ASSERT_EQ(std::sscanf(line.c_str(), "%d\t%127[^\t]\t%d\t%d\t%d", &e.archive, name, &e.stored,
                            &e.unpacked, &e.packed),
                5);
      e.name = name;
      manifest_.push_back(e);
    }
    // Created after generation, because pelkFS runs with work_ as its working directory (see Run).
    platform::CreateDir(work_);
  }

  testutil::RunResult Run(const std::vector<std::string>& args) {
    // Runs the built pelkFS with work_ as its working directory, so its log and any relative
    // output paths land there.
    return testutil::RunPelkFS(work_, args);
  }

  std::string Game(const std::string& name) const { return platform::JoinPath(game_, name); }

  // The output after the banner, checked to be the same in the log.
  std::vector<std::string> Output(const testutil::RunResult& r) {
    // Console and log must agree line by line before the banner is stripped.
    const auto console = testutil::ConsoleLines(r);
    EXPECT_EQ(testutil::LogLines(r), console);
    return testutil::AfterBanner(console);
  }

  // The archive's files as the generator stored them (bytes are only
  // needed for offsets, so sizes suffice).
  std::vector<FileSpec> Files(int k) const {
    // Zero-filled data of each entry's stored size: HeaderImage copies only offsets and sizes, and
    // those depend on the sizes alone.
    std::vector<FileSpec> files;
    for (const auto& e : manifest_) {
      if (e.archive == k) files.push_back({e.name, Bytes(size_t(e.stored))});
    }
    return files;
  }

  // A packed entry is listed with its unpacked size and flag 1, and a plain one with its stored
  // size and flag 0. The index restarts at 0 in each archive, in manifest order. Three names carry
  // a fixed size instead; a flag of -1 in the map keeps the manifest's flag, and 0 clears it.
  Bytes ExpectedTable(const std::vector<int>& archives) const {
    const std::map<std::string, std::pair<int32_t, int>> risky = {
        {"ball____model58__1.o", {99200, -1}},
        {"setplays.big", {21229, 0}},
        {"player____model60_0.o", {73552, -1}}};
    Bytes entries;
    int32_t count = 0;
    for (int k : archives) {
      int32_t index = 0;
      for (const auto& e : manifest_) {
        if (e.archive != k) continue;
        int32_t size = e.packed ? e.unpacked : e.stored;
        int flag = e.packed;
        const auto r = risky.find(e.name);
        if (r != risky.end()) {
          size = r->second.first;
          if (r->second.second >= 0) flag = r->second.second;
        }
        PutFatEntry(entries, e.name, index++, size, uint8_t(k), uint8_t(flag));
        ++count;
      }
    }
    return testutil::TableImage(NewTableNames(), 20, count, entries);
  }

  ScopedTempDir root_;
  std::string game_ = root_ / "game";
  std::string work_ = root_ / "work";
  std::vector<Entry> manifest_;
};

std::string Opening(const std::string& path) { return "NOTE   mounting pelk FS: Opening " + path; }

TEST_F(FsE2ETest, DirectoryWithoutTableIsSilent) {
  // Generation here only sets up work_; the commands point at a folder without a table. Each exits
  // with 0, prints nothing after the banner and writes nothing into that folder.
  Generate({});
  platform::CreateDir(root_ / "empty");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-fix", root_ / "empty"}, {"-l", root_ / "empty"}, {"-o", root_ / "empty", work_}}) {
    SCOPED_TRACE(args[0]);
    const auto r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(Output(r).empty());
    EXPECT_TRUE(testutil::Names(root_ / "empty").empty());
  }
}

TEST_F(FsE2ETest, FixFormsTheTableFromTheArchivesThatExist) {
  // Archives 1 and 2 are absent, though a header of archive 2 is on disk, and the arguments after
  // the folder are ignored. Only archives 0 and 3 are opened, put in the table and given headers.
  // The old header of archive 2 stays, and archive 1 is not created.
  Generate({"--missing", "1,2"});
  const Bytes oldHeader = testutil::ReadBytes(Game("zdata_02.bh"));
  const auto r = Run({"-fix", game_, "ignored", "arguments"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Output(r), (std::vector<std::string>{
                           Opening(Game("zdata_00.big")), Opening(Game("zdata_03.big")),
                           "NOTE   forming new fat: Rewriting pelk.fat",
                           "NOTE   forming new BH files: " + Game("zdata_00.bh") + " generated",
                           "NOTE   forming new BH files: " + Game("zdata_03.bh") + " generated"}));
  EXPECT_EQ(testutil::ReadBytes(Game("pelk.fat")), ExpectedTable({0, 3}));
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_00.bh")), HeaderImage(Files(0)));
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_03.bh")), HeaderImage(Files(3)));
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_02.bh")), oldHeader);
  EXPECT_FALSE(testutil::Exists(Game("zdata_01.big")));
}

TEST_F(FsE2ETest, GeneratedTableHasUnpackedSizesFlagsAndOverrides) {
  Generate({});
  // Counts packed entries and names on the override list so that the table check below is known to
  // cover both. A second table-forming run must then reproduce the bytes exactly.
  int packed = 0, risky = 0;
  for (const auto& e : manifest_) {
    packed += e.packed;
    risky += e.name.find("____model") != std::string::npos || e.name == "setplays.big";
  }
  ASSERT_GT(packed, 0);
  ASSERT_EQ(risky, 3);
  EXPECT_EQ(testutil::ReadBytes(Game("pelk.fat")), ExpectedTable({0, 1, 2, 3}));
  const Bytes before = testutil::ReadBytes(Game("pelk.fat"));
  const auto r = Run({"-fix", game_});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(testutil::ReadBytes(Game("pelk.fat")), before);
}

TEST_F(FsE2ETest, WrongTableSignatureIsFatal) {
  Generate({});
  Bytes table = testutil::ReadBytes(Game("pelk.fat"));
  // Spoils the first signature byte. All three commands stop with exit code 1 and one fatal line,
  // leave the table as it was, and leave only the log in work_.
  table[0] = 'X';
  testutil::WriteBytes(Game("pelk.fat"), table);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-fix", game_}, {"-l", game_}, {"-o", game_, work_}}) {
    SCOPED_TRACE(args[0]);
    const auto r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Output(r), (std::vector<std::string>{"FATAL   mounting pelk FS: " + Game("pelk.fat") +
                                                   " is not a PELK FAT file."}));
    EXPECT_EQ(testutil::ReadBytes(Game("pelk.fat")), table);
  }
  EXPECT_EQ(testutil::Names(work_), (std::vector<std::string>{"pelkFS.log"}));
}

TEST_F(FsE2ETest, ListGoesToTheConsoleOnlyOrIntoTheListFile) {
  // Archive 2 is absent; the listing prefix is "[0k]" because the archive numbers here are single
  // digits.
  Generate({"--missing", "2"});
  std::vector<std::string> listing;
  for (int k : {0, 1, 3}) {
    for (const auto& e : manifest_) {
      if (e.archive == k) listing.push_back("[0" + std::to_string(k) + "] " + e.name);
    }
  }
  const std::vector<std::string> notes = {
      Opening(Game("zdata_00.big")), Opening(Game("zdata_01.big")), Opening(Game("zdata_03.big"))};
  {
    // Without a list file the listing follows the notes on the console but stays out of the log.
    const auto r = Run({"-l", game_});
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> expected = notes;
    expected.insert(expected.end(), listing.begin(), listing.end());
    EXPECT_EQ(testutil::AfterBanner(testutil::ConsoleLines(r)), expected);
    EXPECT_EQ(testutil::AfterBanner(testutil::LogLines(r)), notes);
  }
  {
    // With a list file, resolved against the working directory, the listing goes there with CRLF
    // line ends, and console and log carry only the notes.
    const auto r = Run({"-l", game_, "list.txt"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Output(r), notes);
    std::string text;
    for (const auto& l : listing) text += l + "\r\n";
    EXPECT_EQ(testutil::ReadText(platform::JoinPath(work_, "list.txt")), text);
  }
}

TEST_F(FsE2ETest, ExtractIntoAMissingFolderWritesNothing) {
  Generate({});
  // The output folder does not exist: the exit code is 1, one line is printed, and the folder is
  // not created.
  const auto r = Run({"-o", game_, root_ / "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Output(r), (std::vector<std::string>{"Can't find " + (root_ / "nope")}));
  EXPECT_FALSE(testutil::Exists(root_ / "nope"));
}

TEST_F(FsE2ETest, ExtractWritesStoredBytesUnderFlatNames) {
  // Archive 3 is absent, so three opening notes come first, followed by one extraction note per
  // existing archive, six lines in all.
  Generate({"--missing", "3"});
  platform::CreateDir(root_ / "out");
  const auto r = Run({"-o", game_, root_ / "out"});
  EXPECT_EQ(r.code, 0);
  const auto lines = Output(r);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "NOTE   decompiling pelk fs: extracting " + Game("zdata_00.big"));
  EXPECT_EQ(lines[5], "NOTE   decompiling pelk fs: extracting " + Game("zdata_02.big"));
  std::vector<std::string> expectedNames;
  int withFolder = 0, packed = 0;
  for (const auto& e : manifest_) {
    if (e.archive == 3) continue;
    // Folder separators in a name become '!' in the flat output name. Each file holds the stored
    // bytes, so a packed entry keeps its packed form, checked by the two leading bytes the test
    // expects. withFolder and packed make sure both cases occur.
    std::string flat = e.name;
    std::replace(flat.begin(), flat.end(), '/', '!');
    withFolder += flat != e.name;
    expectedNames.push_back(flat);
    const Bytes got = testutil::ReadBytes(root_ / "out" + kSep + flat);
    EXPECT_EQ(got.size(), size_t(e.stored)) << e.name;
    if (e.packed) {
      ++packed;
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[0], 0x10);
      EXPECT_EQ(got[1], 0xFB);
    }
  }
  ASSERT_GT(withFolder, 0);
  ASSERT_GT(packed, 0);
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(testutil::Names(root_ / "out"), expectedNames);
}

TEST_F(FsE2ETest, WholeFileCompressedArchiveIsLeftAsItWas) {
  // Archive 1 is written packed as a whole and starts with the same two bytes as a packed entry.
  // Listing, extraction and table forming must each leave it unchanged, and must leave the table
  // and that archive's header as generated.
  Generate({"--whole-compressed", "1"});
  const Bytes packed = testutil::ReadBytes(Game("zdata_01.big"));
  ASSERT_GE(packed.size(), 2u);
  ASSERT_EQ(packed[0], 0x10);
  ASSERT_EQ(packed[1], 0xFB);
  const Bytes table = testutil::ReadBytes(Game("pelk.fat"));
  platform::CreateDir(root_ / "out");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-l", game_}, {"-l", game_, "list"}, {"-o", game_, root_ / "out"}, {"-fix", game_}}) {
    SCOPED_TRACE(args[0]);
    const auto r = Run(args);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(testutil::ReadBytes(Game("zdata_01.big")), packed);
  }
  EXPECT_EQ(testutil::ReadBytes(Game("pelk.fat")), table);
  EXPECT_EQ(testutil::ReadBytes(Game("zdata_01.bh")), HeaderImage(Files(1)));
}

// ------------------------------------------------------------------- -c

TEST_F(FsE2ETest, CompileBuildsArchiveZeroFromAFolder) {
  // "src" holds two files and a subfolder. The subfolder can't be copied and draws a warning, yet
  // the compile succeeds. The '!' in "x!y.bin" becomes a folder separator in the archive, the
  // reverse of the flattening done on extraction.
  platform::CreateDir(work_);
  const std::string src = root_ / "src";
  const std::string dst = root_ / "new";
  platform::CreateDir(src);
  platform::CreateDir(dst);
  platform::CreateDir(src + kSep + "sub");
  testutil::WriteBytes(src + kSep + "a", Fill(100, 1));
  testutil::WriteBytes(src + kSep + "x!y.bin", Fill(300, 2));
  const auto r = Run({"-c", src, dst});
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string u = "~~tmp" + kSep + "0";
  EXPECT_EQ(Output(r),
            (std::vector<std::string>{
                "NOTE   working with bigs: Unpacking zdata_00.big into " + u,
                "NOTE   working with bigs: Adding to unpacked zdata_00.big: file copied " + src +
                    kSep + "a to " + u + kSep + "a",
                "WARNING   working with bigs: Adding to unpacked zdata_00.big: can't copy " + src +
                    kSep + "sub to " + u + kSep + "sub",
                "NOTE   working with bigs: Adding to unpacked zdata_00.big: file copied " + src +
                    kSep + "x!y.bin to " + u + kSep + "x!y.bin",
                "NOTE   working with bigs: Making zdata_00.big from " + u + kSep + "*.*",
                "NOTE   forming new fat: Rewriting pelk.fat",
                "NOTE   forming new BH files: " + dst + kSep + "zdata_00.bh generated"}));
  const std::vector<FileSpec> files = {{"a", Fill(100, 1)}, {"x/y.bin", Fill(300, 2)}};
  EXPECT_EQ(testutil::ReadBytes(dst + kSep + "zdata_00.big"), BigImage(files));
  EXPECT_EQ(testutil::ReadBytes(dst + kSep + "zdata_00.bh"), HeaderImage(files));
  Bytes entries;
  PutFatEntry(entries, "a", 0, 100, 0, 0);
  PutFatEntry(entries, "x/y.bin", 1, 300, 0, 0);
  EXPECT_EQ(testutil::ReadBytes(dst + kSep + "pelk.fat"),
            testutil::TableImage(NewTableNames(), 20, 2, entries));
  // Beside the new file system, the record that takes the compile back.
  EXPECT_EQ(testutil::Names(dst),
            (std::vector<std::string>{"pelk.fat", "pelkFS.undo", "zdata_00.bh", "zdata_00.big"}));
  // Only the log remains in the working directory, so the unpack folder was removed after the
  // compile.
  EXPECT_EQ(testutil::Names(work_), (std::vector<std::string>{"pelkFS.log"}));
}

TEST_F(FsE2ETest, CompileChecksBothFoldersBeforeWriting) {
  platform::CreateDir(work_);
  platform::CreateDir(root_ / "new");
  // A source folder that does not exist stops the run with exit code 1 before anything lands in
  // the destination, and a destination that does not exist draws the same kind of message.
  const auto r = Run({"-c", root_ / "nope", root_ / "new"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Output(r), (std::vector<std::string>{"Can't find " + (root_ / "nope")}));
  EXPECT_TRUE(testutil::Names(root_ / "new").empty());
  const auto r2 = Run({"-c", root_ / "new", root_ / "nope"});
  EXPECT_EQ(Output(r2), (std::vector<std::string>{"Can't find " + (root_ / "nope")}));
}

}  // namespace
