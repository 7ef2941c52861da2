// The table file pelk.fat: exact bytes of a new table, load and save, the
// name hash, and tables made by other tools or damaged.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fat/pelkFATclass.h"
#include "fat/pelkint.h"
#include "platform/platform.h"
#include "tests/test_util.h"

namespace {

using testutil::Bytes;
using testutil::PutLE;
using testutil::TableImage;

std::vector<std::string> NewTableNames() {
  std::vector<std::string> names;
  for (int k = 0; k < 99; ++k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "zdata_%.2d.big", k);
    names.push_back(buf);
  }
  return names;
}

class FatTest : public testing::Test {
 protected:
  std::string Path() const { return dir_ / "pelk.fat"; }
  testutil::ScopedTempDir dir_;
};

// A new table is a 12-byte header, 99 names of 16 bytes, a 12-byte second block and a 4-byte
// trailer: 12 + 1584 + 12 + 4 = 1612 bytes, with entry size 20 and no entries.
TEST_F(FatTest, NewTableHasTheDocumentedBytes) {
  CreateNewFat(Path());
  const Bytes got = testutil::ReadBytes(Path());
  EXPECT_EQ(got.size(), size_t(12 + 99 * 16 + 12 + 4));
  EXPECT_EQ(got, TableImage(NewTableNames(), 20, 0, {}));
}

// The inner scope ends the TpelkFAT before the file is read back, and the saved bytes must equal
// the bytes CreateNewFat wrote.
TEST_F(FatTest, NewTableSurvivesLoadAndSaveUnchanged) {
  CreateNewFat(Path());
  const Bytes before = testutil::ReadBytes(Path());
  {
    TpelkFAT fat(Path());
    EXPECT_EQ(fat.ArchiveCount, 99);
    EXPECT_EQ(fat.ArchiveNames, NewTableNames());
    EXPECT_EQ(fat.EntryCount, 0);
    EXPECT_TRUE(fat.Entries.empty());
    EXPECT_EQ(fat.EntrySize, 20);
    fat.Save();
  }
  EXPECT_EQ(testutil::ReadBytes(Path()), before);
}

// The empty name shows the starting values, and "a" adds one character step to each half: 4700419
// * 33 = 155113827, and 226 + 64 + 9409 = 9699, which is 227 mod 256.
TEST(FatHash, KnownNames) {
  struct Case {
    const char* name;
    uint32_t low;
    uint32_t high;
  };
  const Case cases[] = {
      {"abc", 1415343048u, 40u},
      {"", 4700322u, 226u},
      // (4700322 + 97) * 33; high: 226 + 64 + 97 * 97, mod 256.
      {"a", 155113827u, 227u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameHashLow(c.name), c.low);
    EXPECT_EQ(NameHashHigh(c.name), c.high);
    // NameHash puts the high half in the upper 32 bits and the low half in the lower 32.
    EXPECT_EQ(NameHash(c.name), (uint64_t(c.high) << 32) | c.low);
  }
}

// The names grow one byte at a time up to 300 bytes, with bytes cycling from 255 down to 56, and
// the high half must stay at most 255 at every length.
TEST(FatHash, HighHalfStaysInOneByte) {
  std::string name;
  for (int i = 0; i < 300; ++i) {
    name += char(255 - i % 200);
    ASSERT_LE(NameHashHigh(name), 255u) << name.size();
  }
}

// Swapping twice must give back the first value.
TEST(FatSwap, ReversesFourBytes) {
  int32_t v = 0x01020304;
  SwapInt32(v);
  EXPECT_EQ(uint32_t(v), 0x04030201u);
  SwapInt32(v);
  EXPECT_EQ(v, 0x01020304);
}

TEST_F(FatTest, DamagedOrForeignTablesAreRefusedWithTheirMessage) {
  // The good image has a 12-byte header, two 16-byte names (32 bytes), a 12-byte second block and
  // two 20-byte entries, so each cut below ends inside the part it is named after. For example, 12
  // + 32 + 12 + 30 ends inside the second entry.
  const Bytes good = TableImage({"zdata_00.big", "zdata_01.big"}, 20, 2, Bytes(40, 7));
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;  // "" means the path + " is not a PELK FAT file."
  };
  // Bytes 0 to 3 hold the signature, here rewritten in lower case, so this case is refused as not
  // a table rather than as a short read.
  Bytes lower = good;
  lower[0] = 'b', lower[1] = 'f', lower[2] = 'a', lower[3] = 't';
  const std::vector<Case> cases = {
      {"empty file", {}, "Stream read error"},
      {"inside the first block", Bytes(good.begin(), good.begin() + 11), "Stream read error"},
      {"inside the names", Bytes(good.begin(), good.begin() + 12 + 20), "Stream read error"},
      {"inside the second block", Bytes(good.begin(), good.begin() + 12 + 32 + 8),
       "Stream read error"},
      {"inside an entry", Bytes(good.begin(), good.begin() + 12 + 32 + 12 + 30),
       "Stream read error"},
      {"lower-case signature", lower, ""},
      {"foreign signature", Bytes{'B', 'I', 'G', 'F', 0, 0, 0, 0, 0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::WriteBytes(Path(), c.bytes);
    const std::string expected =
        c.message.empty() ? Path() + " is not a PELK FAT file." : c.message;
    // A load that succeeds is a failure; only an EFileError whose text matches passes.
    try {
      TpelkFAT fat(Path());
      ADD_FAILURE() << "loaded";
    } catch (const EFileError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST_F(FatTest, MissingFileRaisesCannotOpen) {
  try {
    TpelkFAT fat(Path());
    ADD_FAILURE() << "loaded";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + Path());
  }
}

// Bytes 8 to 11 hold the little-endian name count. The three images claim 2^31-1 names, an entry
// size of 25, or 0x7FFFFFFF entries with no bytes behind them, and each must throw EFileError.
TEST_F(FatTest, AbsurdCountsAreRefusedWithoutAllocating) {
  Bytes huge = TableImage({"zdata_00.big"}, 20, 0, {});
  huge[8] = 0xFF, huge[9] = 0xFF, huge[10] = 0xFF, huge[11] = 0x7F;  // 2^31-1 names
  Bytes wideEntries = TableImage({"zdata_00.big"}, 25, 0, {});
  Bytes manyEntries = TableImage({"zdata_00.big"}, 20, 0x7FFFFFFF, {});
  for (const Bytes& b : {huge, wideEntries, manyEntries}) {
    testutil::WriteBytes(Path(), b);
    EXPECT_THROW(TpelkFAT fat(Path()), EFileError);
  }
}

TEST_F(FatTest, EntrySizeDecidesHowManyEntryBytesAreStored) {
  for (int32_t entrySize : {20, 24}) {
    SCOPED_TRACE(entrySize);
    testutil::WriteBytes(Path(), TableImage({"zdata_00.big"}, entrySize, 0, {}));
    {
      TpelkFAT fat(Path());
      TFatEntry e;
      e.HashLow = 0x11223344u;
      e.HashHigh = 0x55u;
      e.FileIndex = 3;
      e.Size = 1000;
      e.Compressed = 1;
      e.Reserved = 0xA1B2C3D4u;
      fat.AddEntry(9, e);
      fat.Save();
    }
    // An entry is stored as HashLow, HashHigh, FileIndex and Size, then a byte for the archive, a
    // byte for the compressed flag and two zero bytes. Reserved follows only when the entry size
    // is 24.
    Bytes entry;
    PutLE(entry, 0x11223344u);
    PutLE(entry, 0x55u);
    PutLE(entry, 3);
    PutLE(entry, 1000);
    entry.insert(entry.end(), {9, 1, 0, 0});
    if (entrySize == 24) PutLE(entry, 0xA1B2C3D4u);
    EXPECT_EQ(testutil::ReadBytes(Path()), TableImage({"zdata_00.big"}, entrySize, 1, entry));

    TpelkFAT again(Path());
    ASSERT_EQ(again.Entries.size(), 1u);
    EXPECT_EQ(again.Entries[0].Archive, 9);
    // With entry size 20, Reserved is not written, so the reloaded value is 0.
    EXPECT_EQ(again.Entries[0].Reserved, entrySize == 24 ? 0xA1B2C3D4u : 0u);
  }
}

// The header is BFAT, 0, then 3 names. Blanks, tabs and NULs are trimmed from both ends of each
// 16-byte field, while the inner space of "a b.big" stays and a full 16-character name is kept
// whole. The save writes the names back padded and adds the trailer.
TEST_F(FatTest, NameFieldsLoseSurroundingBlanksOnly) {
  Bytes b = {'B', 'F', 'A', 'T'};
  PutLE(b, 0);
  PutLE(b, 3);
  const std::string fields[] = {"zdata_00.big    ", std::string("  a b.big\t\0\0\0\0\0\0", 16),
                                "abcdefghijklmnop"};
  for (const auto& f : fields) b.insert(b.end(), f.begin(), f.begin() + 16);
  PutLE(b, 0xFFFFFFFFu);
  PutLE(b, 20);
  PutLE(b, 0);
  testutil::WriteBytes(Path(), b);  // no trailer: loads all the same
  TpelkFAT fat(Path());
  EXPECT_EQ(fat.ArchiveNames,
            (std::vector<std::string>{"zdata_00.big", "a b.big", "abcdefghijklmnop"}));
  fat.Save();
  EXPECT_EQ(testutil::ReadBytes(Path()),
            TableImage({"zdata_00.big", "a b.big", "abcdefghijklmnop"}, 20, 0, {}));
}

// Byte 4 of the header and the low byte of the end marker that follows the single name must both
// survive a load and save unchanged.
TEST_F(FatTest, ReservedAndEndMarkerPassThroughASave) {
  Bytes b = TableImage({"x.big"}, 20, 0, {});
  b[4] = 0x5A;
  b[12 + 16] = 0x01;  // end marker 0xFFFFFF01
  testutil::WriteBytes(Path(), b);
  {
    TpelkFAT fat(Path());
    fat.Save();
  }
  Bytes expected = b;
  expected[expected.size() - 4] = 0x01;  // the trailer repeats the marker
  EXPECT_EQ(testutil::ReadBytes(Path()), expected);
}

// Lookup is by the hash of the exact name, so case and slash direction matter. Among equal hashes
// the earliest entry wins: "abc" gives 1, not 2.
TEST_F(FatTest, IndexOfFindsTheFirstEntryWithTheHash) {
  CreateNewFat(Path());
  TpelkFAT fat(Path());
  EXPECT_EQ(fat.IndexOf("abc"), -1);
  auto entryFor = [](const std::string& name) {
    TFatEntry e;
    e.HashLow = NameHashLow(name);
    e.HashHigh = NameHashHigh(name);
    return e;
  };
  fat.AddEntry(0, entryFor("one"));
  fat.AddEntry(0, entryFor("abc"));
  fat.AddEntry(1, entryFor("abc"));
  fat.AddEntry(1, entryFor("data/two.bin"));
  struct Case {
    const char* name;
    int32_t index;
  };
  const Case cases[] = {{"abc", 1},          {"ABC", -1},           {"one", 0},
                        {"data/two.bin", 3}, {"data\\two.bin", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fat.IndexOf(c.name), c.index);
  }
  fat.Clear();
  EXPECT_EQ(fat.IndexOf("abc"), -1);
  fat.AddEntry(0, entryFor("abc"));
  EXPECT_EQ(fat.IndexOf("abc"), 0);

  // A table of game size, every name twice: the answer is what a scan from
  // the start finds, also for names that share slots.
  fat.Clear();
  // After the two passes, the first 20000 entries hold f0 to f19999 in order, so each name's first
  // index is its number.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 20000; ++i) fat.AddEntry(0, entryFor("f" + std::to_string(i)));
  }
  for (int i = 0; i < 20000; i += 7) EXPECT_EQ(fat.IndexOf("f" + std::to_string(i)), i);
  EXPECT_EQ(fat.IndexOf("f20000"), -1);
  // Shrinking Entries directly to 10 must change the answers: f9 is still at 9, and f10 is gone.
  fat.Entries.resize(10);  // changed behind its back
  EXPECT_EQ(fat.IndexOf("f9"), 9);
  EXPECT_EQ(fat.IndexOf("f10"), -1);
}

}  // namespace
