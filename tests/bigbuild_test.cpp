// Building an archive straight from its old entries and the user's files
// must give the bytes a build from an unpack folder gives.
#include <gtest/gtest.h>

#include "big/pelkBIGclass.h"
#include "tests/test_util.h"

namespace {

using testutil::ReadBytes;
using testutil::ScopedTempDir;
using testutil::WriteText;

TEST(BigBuildFromSources, SameBytesAsAFolderBuildWithOldEntriesAndNewFiles) {
  ScopedTempDir dir;
  // An old archive with a plain entry, a 256-byte entry and one with '/'.
  const std::string src = dir / "src";
  std::filesystem::create_directories(src);
  WriteText(src + "/a.txt", std::string(100, 'a'));
  WriteText(src + "/b.bin", std::string(256, 'b'));
  WriteText(src + "/data!c.o", std::string(300, 'c'));
  platform::WriteLines(src + "/~list", {"a.txt", "b.bin", "data!c.o"});
  const std::string oldPath = dir / "old.big";
  {
    TpelkBIG big(oldPath);
    big.CreateNew();
    big.BuildFromFolder(src + "/*.*");
  }
  WriteText(dir / "new.dat", std::string(77, 'n'));

  // Folder route: b replaced, c kept, a new file added at the end.
  const std::string folderPath = dir / "folder.big";
  std::filesystem::copy_file(oldPath, folderPath);
  WriteText(src + "/b.bin", std::string(77, 'n'));
  WriteText(src + "/d.new", std::string(5, 'd'));
  platform::WriteLines(src + "/~list", {"a.txt", "b.bin", "data!c.o", "d.new"});
  {
    TpelkBIG big(folderPath);
    ASSERT_EQ(big.Open(), 0);
    big.BuildFromFolder(src + "/*.*");
  }

  // Source route on the old archive: entries 0 and 2 from the archive itself.
  WriteText(dir / "d.new", std::string(5, 'd'));
  {
    TpelkBIG big(oldPath);
    ASSERT_EQ(big.Open(), 0);
    big.BuildFromSources({{"a.txt", "", 0},
                          {"b.bin", dir / "new.dat", -1},
                          {"data/c.o", "", 2},
                          {"d.new", dir / "d.new", -1}});
    EXPECT_TRUE(big.Modified);
  }
  EXPECT_EQ(ReadBytes(oldPath), ReadBytes(folderPath));
}

TEST(BigBuildFromSources, MissingSourceKeepsTheOldArchive) {
  ScopedTempDir dir;
  const std::string src = dir / "src";
  std::filesystem::create_directories(src);
  WriteText(src + "/a.txt", "abc");
  platform::WriteLines(src + "/~list", {"a.txt"});
  const std::string path = dir / "x.big";
  {
    TpelkBIG big(path);
    big.CreateNew();
    big.BuildFromFolder(src + "/*.*");
  }
  const auto before = ReadBytes(path);
  {
    TpelkBIG big(path);
    ASSERT_EQ(big.Open(), 0);
    EXPECT_THROW(big.BuildFromSources({{"a.txt", "", 0}, {"gone", dir / "missing", -1}}),
                 EFileError);
  }
  EXPECT_EQ(ReadBytes(path), before);
}

TEST(BigBuildFromSources, NewEmptyArchiveIsBuiltWhereItLiesAndEmptiedOnFailure) {
  ScopedTempDir dir;
  WriteText(dir / "a.txt", "abc");
  const std::string good = dir / "good.big";
  const std::string bad = dir / "bad.big";
  {
    TpelkBIG big(good);
    big.CreateNew();
    big.BuildFromSources({{"a.txt", dir / "a.txt", -1}});
    EXPECT_EQ(big.EntryCount, 1);
    EXPECT_TRUE(big.Modified);
  }
  // 16-byte header, "a.txt" entry (9 + 5), padding to 256, then 3 bytes.
  EXPECT_EQ(ReadBytes(good).size(), 259u);
  {
    TpelkBIG big(bad);
    big.CreateNew();
    EXPECT_THROW(big.BuildFromSources({{"a.txt", dir / "a.txt", -1}, {"x", dir / "gone", -1}}),
                 EFileError);
  }
  EXPECT_TRUE(ReadBytes(bad).empty());
}

}  // namespace
