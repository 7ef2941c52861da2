// The platform layer: listing order, masks, text lines, case-insensitive
// paths, exclusive opens and replacing writes.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using testutil::ScopedTempDir;

TEST(PlatformListDir, OrderIgnoresLetterCase) {
  ScopedTempDir dir;
  for (const char* name : {"z", "_x", "b", "B1", "a"}) testutil::WriteText(dir / name, "x");
  platform::CreateDir(dir / "sub");
  std::vector<std::string> names;
  std::vector<bool> dirs;
  for (const auto& e : platform::ListDir(dir.path())) {
    names.push_back(e.name);
    dirs.push_back(e.isDir);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "B1", "sub", "z", "_x"}));
  EXPECT_EQ(dirs, (std::vector<bool>{false, false, false, true, false, false}));
  // Names that differ only in case meet in one folder on POSIX alone; their
  // order is the same everywhere.
  EXPECT_TRUE(platform::ListOrderLess("A", "a"));
  EXPECT_FALSE(platform::ListOrderLess("a", "A"));
  EXPECT_TRUE(platform::ListOrderLess("a", "B"));
}

TEST(PlatformListDir, NamesDifferingOnlyInCaseAreOrderedByTheirBytes) {
  if (platform::kPathSep != '/') {
    GTEST_SKIP() << "POSIX-only: a Windows folder cannot hold \"a\" beside \"A\"";
  }
  ScopedTempDir dir;
  for (const char* name : {"b", "a", "B", "A"}) testutil::WriteText(dir / name, "x");
  std::vector<std::string> names;
  for (const auto& e : platform::ListDir(dir.path())) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "B", "b"}));
}

TEST(PlatformListDir, MissingFolderRaises) {
  ScopedTempDir dir;
  EXPECT_THROW(platform::ListDir(dir / "nope"), EFileError);
}

TEST(PlatformMask, Table) {
  struct Case {
    const char* mask;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"ball____model58__*.o", "ball____model58__1.o", true},
      {"ball____model58__*.o", "BALL____MODEL58__77.O", true},
      {"ball____model58__*.o", "ball____model58_1.o", false},
      {"player____model60*_0.o", "player____model60_0.o", true},
      {"player____model60*_0.o", "player____model60x_1.o", false},
      {"setplays.big", "SETPLAYS.BIG", true},
      {"setplays.big", "data/setplays.big", false},
      {"*", "", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "Bx", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"*.o", "x.o.bak", false},
      {"*a*a", "banana", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " / " + c.name);
    EXPECT_EQ(platform::MatchesMask(c.mask, c.name), c.match);
  }
}

TEST(PlatformLines, ReadSplitsAtCrLfAndCrLfPairs) {
  ScopedTempDir dir;
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"x\n", {"x"}},
      {"", {}},
      {"\n", {""}},
      {"\n\r", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    testutil::WriteText(dir / "t", c.bytes);
    EXPECT_EQ(platform::ReadLines(dir / "t"), c.lines);
  }
}

TEST(PlatformLines, WriteEndsEveryLineWithCrLf) {
  ScopedTempDir dir;
  platform::WriteLines(dir / "t", {"a", "", "b!c"});
  EXPECT_EQ(testutil::ReadText(dir / "t"), "a\r\n\r\nb!c\r\n");
  platform::WriteLines(dir / "t", {});
  EXPECT_EQ(testutil::ReadText(dir / "t"), "");
}

// Many names tested in one folder give what FileExists gives for each.
TEST(PlatformPaths, FilesExistInAFolderAsOneByOne) {
  ScopedTempDir dir;
  platform::CreateDir(dir / "Game");
  testutil::WriteText(dir / "Game/zdata_00.big", "x");
  testutil::WriteText(dir / "Game/ZDATA_01.Big", "x");
  platform::CreateDir(dir / "Game/zdata_02.big");
  const std::vector<std::string> names = {"zdata_00.big", "zdata_01.big", "zdata_02.big",
                                          "zdata_03.big", "ZDATA_00.BIG", "zdata_01.big"};
  for (const std::string& folder : {dir / "Game", dir / "game"}) {
    SCOPED_TRACE(folder);
    const std::vector<bool> exists = platform::FilesExistIn(folder, names);
    ASSERT_EQ(exists.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(exists[i], platform::FileExists(platform::JoinPath(folder, names[i]))) << names[i];
    }
    EXPECT_TRUE(exists[0]);
    EXPECT_FALSE(exists[2]);
    EXPECT_FALSE(exists[3]);
  }
  EXPECT_EQ(platform::FilesExistIn(dir / "missing", names), std::vector<bool>(names.size(), false));
}

TEST(PlatformPaths, PartsAreFoundWithoutLetterCase) {
  if (platform::kPathSep != '/') GTEST_SKIP() << "POSIX-only: Windows finds any case by itself";
  ScopedTempDir dir;
  platform::CreateDir(dir / "Game");
  testutil::WriteText(dir / "Game/Pelk.FAT", "x");
  EXPECT_EQ(platform::ResolvePath(dir / "game/pelk.fat"), dir / "Game/Pelk.FAT");
  EXPECT_EQ(platform::ResolvePath(dir / "GAME"), dir / "Game");
  EXPECT_TRUE(platform::FileExists(dir / "GAME/PELK.fat"));
  EXPECT_TRUE(platform::DirExists(dir / "gAmE"));
  // Nothing to find: the caller's spelling comes back.
  EXPECT_EQ(platform::ResolvePath(dir / "game/other.fat"), dir / "game/other.fat");
  // An exact name wins over another case of it.
  testutil::WriteText(dir / "Game/pelk.fat", "y");
  EXPECT_EQ(testutil::ReadText(platform::ResolvePath(dir / "Game/pelk.fat")), "y");
  // Of several other spellings, the first in listing order is found.
  for (const char* name : {"ab", "AB", "aB"}) testutil::WriteText(dir / "Game" / name, name);
  EXPECT_EQ(testutil::ReadText(platform::ResolvePath(dir / "game/Ab")), "AB");
  EXPECT_TRUE(platform::PathExists(dir / "game/Ab"));
  EXPECT_TRUE(platform::PathExists(dir / "gAmE"));
  EXPECT_FALSE(platform::PathExists(dir / "game/none"));
  // A new file goes into the folder under its other spelling.
  platform::FileStream(dir / "GAME/new.bin", platform::FileStream::Mode::kCreate).Write("n", 1);
  EXPECT_EQ(testutil::ReadText(dir / "Game/new.bin"), "n");
  EXPECT_EQ(testutil::Names(dir.path()), (std::vector<std::string>{"Game"}));
}

TEST(PlatformStreams, ExclusiveOpenIsRefusedTwiceInOneProcess) {
  ScopedTempDir dir;
  const std::string path = dir / "a.big";
  testutil::WriteText(path, "BIGF");
  platform::FileStream first(path, platform::FileStream::Mode::kReadWrite);
  try {
    platform::FileStream second(path, platform::FileStream::Mode::kReadWrite);
    ADD_FAILURE() << "opened twice";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
  }
  first.Close();
  EXPECT_NO_THROW(platform::FileStream again(path, platform::FileStream::Mode::kReadWrite));
}

TEST(PlatformStreams, MissingFileRaisesCannotOpen) {
  ScopedTempDir dir;
  try {
    platform::FileStream f(dir / "none", platform::FileStream::Mode::kRead);
    ADD_FAILURE() << "opened";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + (dir / "none"));
  }
}

// A copy that asks for more than the source holds copies what there is,
// then raises; both positions end past what was copied.
TEST(PlatformStreams, CopyPastTheSourceEndCopiesWhatThereIsAndRaises) {
  struct Case {
    int64_t from, n;
    std::string copied;
    bool raises;
  };
  const Case cases[] = {{0, 10, "0123456789", false},
                        {4, 6, "456789", false},
                        {4, 7, "456789", true},
                        {10, 1, "", true},
                        {12, 3, "", true},
                        {0, 0, "", false}};
  ScopedTempDir dir;
  testutil::WriteText(dir / "src", "0123456789");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "+" + std::to_string(c.n));
    platform::FileStream src(dir / "src", platform::FileStream::Mode::kRead);
    src.Seek(c.from);
    bool raised = false;
    {
      platform::FileStream dst(dir / "dst", platform::FileStream::Mode::kCreate);
      try {
        dst.CopyFrom(src, c.n);
      } catch (const EFileError& e) {
        raised = true;
        EXPECT_EQ(std::string(e.what()), "Stream read error");
      }
      EXPECT_EQ(dst.Position(), int64_t(c.copied.size()));
    }
    EXPECT_EQ(raised, c.raises);
    EXPECT_EQ(testutil::ReadText(dir / "dst"), c.copied);
  }
}

TEST(PlatformReplacingFile, TargetStaysUntilCommit) {
  ScopedTempDir dir;
  const std::string target = dir / "pelk.fat";
  testutil::WriteText(target, "old");
  {
    platform::ReplacingFile r(target);
    r.Stream().Write("new data", 8);
    EXPECT_EQ(testutil::ReadText(target), "old");
  }
  EXPECT_EQ(testutil::ReadText(target), "old");
  EXPECT_EQ(testutil::Names(dir.path()), (std::vector<std::string>{"pelk.fat"}));
  {
    platform::ReplacingFile r(target);
    r.Stream().Write("new", 3);
    r.Commit();
  }
  EXPECT_EQ(testutil::ReadText(target), "new");
  EXPECT_EQ(testutil::Names(dir.path()), (std::vector<std::string>{"pelk.fat"}));
}

// Header and table files are written whole on every run; one that already
// holds the bytes stays the file it was, and every other case is replaced.
TEST(PlatformReplacingFile, WritingTheBytesAFileHoldsLeavesItAlone) {
  namespace fs = std::filesystem;
  ScopedTempDir dir;
  const std::string target = dir / "zdata_00.bh";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  const std::vector<uint8_t> bytes = {'B', 'I', 'N', 'F', 0, 1};
  struct Case {
    std::string before;
    bool readOnly;
    bool replaced;
  } cases[] = {
      {std::string("BINF\0\1", 6), false, false},
      {std::string("BINF\0\1", 6), true, false},
      {std::string("BINF\0\2", 6), false, true},
      {std::string("BINF\0", 5), false, true},
      {std::string("BINF\0\1\0", 7), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.size());
    platform::ClearReadOnly(target);
    testutil::WriteText(target, c.before);
    fs::last_write_time(target, old);
    // As the file system stores it (Windows keeps 100 ns steps).
    const auto stored = fs::last_write_time(target);
    platform::SetReadOnly(target, c.readOnly);
    platform::WriteFileBytes(target, bytes);
    EXPECT_EQ(testutil::ReadText(target), std::string("BINF\0\1", 6));
    EXPECT_EQ(fs::last_write_time(target) != stored, c.replaced);
    EXPECT_FALSE(platform::IsReadOnly(target));
  }
  fs::remove(target);
  platform::WriteFileBytes(target, bytes);
  EXPECT_EQ(testutil::ReadText(target), std::string("BINF\0\1", 6));
  EXPECT_EQ(testutil::Names(dir.path()), (std::vector<std::string>{"zdata_00.bh"}));
}

// A large old file's space may be given back after Commit returns (by a
// thread of the program); its name is gone at once, and waiting at the end
// leaves nothing of it either.
TEST(PlatformReplacingFile, LargeOldFileIsGoneAfterTheWait) {
  for (const int mib : {6, 20}) {
    SCOPED_TRACE(mib);
    ScopedTempDir dir;
    const std::string target = dir / "zdata_00.big";
    testutil::WriteText(target, std::string(size_t(mib) << 20, 'o'));
    {
      platform::ReplacingFile r(target);
      r.Stream().Write("new", 3);
      r.Commit();
    }
    EXPECT_EQ(testutil::ReadText(target), "new");
    if (mib == 20) {
      EXPECT_EQ(testutil::Names(dir.path()), (std::vector<std::string>{"zdata_00.big"}));
    }
    platform::FinishDisposals();
    EXPECT_EQ(testutil::Names(dir.path()), (std::vector<std::string>{"zdata_00.big"}));
  }
}

// More large old files than may be held back at once: each Commit waits
// for room, and none of them is left after the wait.
TEST(PlatformReplacingFile, ManyLargeOldFilesAreAllGoneAfterTheWait) {
  ScopedTempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("zdata_" + std::to_string(10 + i) + ".big");
    testutil::WriteText(dir / names.back(), std::string(size_t(2) << 20, char('a' + i)));
  }
  for (const std::string& name : names) {
    platform::ReplacingFile r(dir / name);
    r.Stream().Write(name.data(), int64_t(name.size()));
    r.Commit();
  }
  platform::FinishDisposals();
  EXPECT_EQ(testutil::Names(dir.path()), names);
  for (const std::string& name : names) EXPECT_EQ(testutil::ReadText(dir / name), name);
}

// A later run removes exactly the temporary files ReplacingFile makes: the
// names it reads back are the names it makes, and nothing else.
TEST(PlatformTempName, ReadsBackExactlyWhatIsMade) {
  struct Made {
    const char* target;
    uint32_t pid;
    uint32_t serial;
  };
  for (const Made& m : {Made{"zdata_00.big", 1234, 0}, Made{"pelk.fat", 4294967295u, 4294967295u},
                        Made{"a.pelk12-3.tmp", 7, 12}, Made{".hidden", 1, 9}, Made{"-", 2, 3}}) {
    const std::string name = platform::ReplacingTempName(m.target, m.pid, m.serial);
    SCOPED_TRACE(name);
    platform::ReplacingTempParts parts;
    ASSERT_TRUE(platform::ParseReplacingTempName(name, parts));
    EXPECT_EQ(parts.target, m.target);
    EXPECT_EQ(parts.pid, m.pid);
    EXPECT_EQ(parts.serial, m.serial);
  }
  EXPECT_EQ(platform::ReplacingTempName("zdata_00.big", 1234, 5), ".zdata_00.big.pelk1234-5.tmp");
  for (const char* name : {"zdata_00.big.pelk12-0.tmp",
                           ".zdata_00.big.pelk12-0.tmp.part",
                           ".zdata_00.big.pelk12-0.TMP",
                           ".zdata_00.big.PELK12-0.tmp",
                           ".zdata_00.big.pelk12_0.tmp",
                           ".zdata_00.big.pelk12-.tmp",
                           ".zdata_00.big.pelk-0.tmp",
                           ".zdata_00.big.pelk012-0.tmp",
                           ".zdata_00.big.pelk+12-0.tmp",
                           ".zdata_00.big.pelk12-01.tmp",
                           ".zdata_00.big.pelk0-0.tmp",
                           ".zdata_00.big.pelk4294967296-0.tmp",
                           ".zdata_00.big.pelk12-4294967296.tmp",
                           ".zdata_00.big.pelk1 2-0.tmp",
                           "..pelk12-0.tmp",
                           ".pelk12-0.tmp",
                           ".x.pelk12-0",
                           "",
                           ".",
                           ".tmp"}) {
    SCOPED_TRACE(name);
    platform::ReplacingTempParts parts;
    EXPECT_FALSE(platform::ParseReplacingTempName(name, parts));
  }
}

TEST(PlatformTempName, ReplacingFileNamesItsTemporaryFileSo) {
  ScopedTempDir dir;
  platform::ReplacingFile r(dir / "zdata_07.big");
  platform::ReplacingTempParts parts;
  ASSERT_TRUE(platform::ParseReplacingTempName(platform::BaseName(r.TempPath()), parts));
  EXPECT_EQ(parts.target, "zdata_07.big");
  EXPECT_EQ(parts.pid, platform::CurrentProcessId());
  EXPECT_EQ(platform::DirName(r.TempPath()), dir.path());
}

TEST(PlatformProcess, OnlyProcessesThatExistRun) {
  EXPECT_TRUE(platform::ProcessIsRunning(platform::CurrentProcessId()));
  EXPECT_FALSE(platform::ProcessIsRunning(0));
  // Odd and above the largest POSIX id: no system numbers a process so.
  EXPECT_FALSE(platform::ProcessIsRunning(4294967291u));
  if (platform::kPathSep == '/') {
    // A shell that has ended and was waited for; process 1 always runs,
    // whether or not we may signal it.
    ScopedTempDir dir;
    std::system(("sh -c 'echo $$' >" + testutil::Quote(dir / "pid")).c_str());
    const auto ended = static_cast<uint32_t>(std::stoul(testutil::ReadText(dir / "pid")));
    EXPECT_FALSE(platform::ProcessIsRunning(ended));
    EXPECT_TRUE(platform::ProcessIsRunning(1));
  }
}

TEST(PlatformFileIdentity, EverySpellingOfOneFileHasItsIdentity) {
  ScopedTempDir dir;
  platform::CreateDir(dir / "sub");
  testutil::WriteText(dir / "sub" / "a.big", "a");
  testutil::WriteText(dir / "sub" / "b.big", "b");
  platform::FileIdentity a, b, other;
  ASSERT_TRUE(platform::GetFileIdentity(dir / "sub" / "a.big", a));
  ASSERT_TRUE(platform::GetFileIdentity(dir / "sub" / "b.big", b));
  EXPECT_FALSE(a == b);
  std::vector<std::string> spellings = {
      dir / "sub" / "." / "a.big", dir / "sub" / ".." / "sub" / "a.big", dir / "sub" / "A.BIG"};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    ASSERT_TRUE(platform::GetFileIdentity(spelling, other));
    EXPECT_TRUE(other == a);
  }
  {
    testutil::ScopedChdir cwd(dir / "sub");
    ASSERT_TRUE(platform::GetFileIdentity("a.big", other));
    EXPECT_TRUE(other == a);
    platform::FileIdentity here, folder;
    ASSERT_TRUE(platform::GetFileIdentity(".", here));
    ASSERT_TRUE(platform::GetFileIdentity(dir / "sub", folder));
    EXPECT_TRUE(here == folder);
  }
  // Held exclusively, it still shows who it is.
  platform::FileStream held(dir / "sub" / "a.big", platform::FileStream::Mode::kReadWrite);
  ASSERT_TRUE(platform::GetFileIdentity(dir / "sub" / "a.big", other));
  EXPECT_TRUE(other == a);
  EXPECT_FALSE(platform::GetFileIdentity(dir / "sub" / "none.big", other));
}

// What a file is besides its bytes stays when it is replaced: its mode
// exactly and its owner (both POSIX; the owner only where this process may
// give it, as root), its read-only, hidden and system attributes (Windows).
// A copy that takes a file's place is writable and keeps the rest.
TEST(PlatformReplacingFile, KeepsTheOldFilesModeOwnerAndAttributes) {
  const bool posix = platform::kPathSep == '/';
  ScopedTempDir dir;
  const std::string target = dir / "zdata_00.big";
  testutil::WriteText(dir / "src", "copied");
  testutil::WriteText(target, "old");
  platform::FileMeta fresh;
  ASSERT_TRUE(platform::GetFileMeta(target, fresh));
  const bool root = posix && fresh.uid == 0;
  constexpr uint32_t kReadOnly = 0x1, kHidden = 0x2;
  struct Case {
    const char* label;
    uint32_t mode;        // POSIX
    uint32_t attributes;  // Windows
    bool otherOwner;      // a file of another user (run as root only)
    bool copy;            // CopyFileReplacing rather than a ReplacingFile
    uint32_t modeAfter;
    uint32_t attributesAfter;
  };
  const Case cases[] = {
      {"read-only", 0444, kReadOnly, false, false, 0444, kReadOnly},
      {"group-readable", 0640, 0, false, false, 0640, 0},
      {"hidden and read-only, another user's", 0555, kReadOnly | kHidden, true, false, 0555,
       kReadOnly | kHidden},
      {"set-group-id", 02750, kHidden, false, false, 02750, kHidden},
      {"copy over a read-only file", 0440, kReadOnly | kHidden, true, true, 0640, kHidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::FileMeta before = fresh;
    before.mode = posix ? c.mode : 0;
    before.attributes = posix ? 0 : c.attributes;
    if (c.otherOwner && root) before.uid = before.gid = 65534;
    ASSERT_TRUE(platform::SetFileMeta(target, fresh));
    testutil::WriteText(target, "old");
    ASSERT_TRUE(platform::SetFileMeta(target, before));
    if (c.copy) {
      ASSERT_TRUE(platform::CopyFileReplacing(dir / "src", target));
    } else {
      platform::ReplacingFile out(target);
      out.Stream().Write("new", 3);
      out.Commit();
    }
    EXPECT_EQ(testutil::ReadText(target), c.copy ? "copied" : "new");
    platform::FileMeta after;
    ASSERT_TRUE(platform::GetFileMeta(target, after));
    EXPECT_EQ(after.mode, posix ? c.modeAfter : 0u);
    EXPECT_EQ(after.attributes, posix ? 0u : c.attributesAfter);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(testutil::Names(dir.path()), (std::vector<std::string>{"src", "zdata_00.big"}));
  }
  ASSERT_TRUE(platform::SetFileMeta(target, fresh));
}

// The metadata the undo gives back reads back as it was given: the
// modification time to the nanosecond where the system keeps it (Windows
// keeps 100 ns steps), through a path or an open stream.
TEST(PlatformFileMeta, WhatIsSetReadsBack) {
  const bool posix = platform::kPathSep == '/';
  ScopedTempDir dir;
  const std::string file = dir / "a.bin";
  testutil::WriteText(file, "bytes");
  platform::FileMeta fresh;
  ASSERT_TRUE(platform::GetFileMeta(file, fresh));
  const bool root = posix && fresh.uid == 0;
  platform::FileMeta meta = fresh;
  meta.mtime = int64_t{1234567890} * 1000000000 + 123456700;
  if (posix) {
    meta.mode = 0604;
    if (root) meta.uid = meta.gid = 65534;
  } else {
    meta.attributes = 0x1 | 0x2;
  }
  ASSERT_TRUE(platform::SetFileMeta(file, meta));
  platform::FileMeta got;
  ASSERT_TRUE(platform::GetFileMeta(file, got));
  EXPECT_EQ(got, meta);
  EXPECT_EQ(testutil::ReadText(file), "bytes");
  // The time alone, by path; everything else stays.
  ASSERT_TRUE(platform::SetModifiedTime(file, meta.mtime + 1000));
  ASSERT_TRUE(platform::GetFileMeta(file, got));
  meta.mtime += 1000;
  EXPECT_EQ(got, meta);
  ASSERT_TRUE(platform::SetFileMeta(file, fresh));
  {
    // Through a stream, after its last write: the write would move it.
    platform::FileStream out(file, platform::FileStream::Mode::kReadWrite);
    out.Write("B", 1);
    ASSERT_TRUE(out.SetModifiedTime(int64_t{987654321} * 1000000000 + 900));
  }
  ASSERT_TRUE(platform::GetFileMeta(file, got));
  EXPECT_EQ(got.mtime, int64_t{987654321} * 1000000000 + 900);
  EXPECT_EQ(testutil::ReadText(file), "Bytes");
  EXPECT_FALSE(platform::GetFileMeta(dir / "missing", got));
  EXPECT_FALSE(platform::SetFileMeta(dir / "missing", fresh));
  EXPECT_FALSE(platform::SetModifiedTime(dir / "missing", 0));
  EXPECT_FALSE(platform::GetFileMeta(dir.path(), got));
}

TEST(PlatformCopy, FailedCopyLeavesTheTarget) {
  ScopedTempDir dir;
  testutil::WriteText(dir / "dst", "keep");
  EXPECT_FALSE(platform::CopyFileReplacing(dir / "missing", dir / "dst"));
  EXPECT_FALSE(platform::CopyFileReplacing(dir.path(), dir / "dst"));
  EXPECT_EQ(testutil::ReadText(dir / "dst"), "keep");
  testutil::WriteText(dir / "src", "fresh");
  EXPECT_TRUE(platform::CopyFileReplacing(dir / "src", dir / "dst"));
  EXPECT_EQ(testutil::ReadText(dir / "dst"), "fresh");
  EXPECT_EQ(testutil::Names(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

}  // namespace

// Records sealed on any system, or by any earlier build, stay readable only
// while the keyed hash is exactly HMAC-SHA-256: the published test vectors
// (short key, short data; key longer than a block).
TEST(PlatformSeal, KeyedHashIsHmacSha256) {
  struct Case {
    std::vector<uint8_t> key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    uint8_t out[32];
    ASSERT_TRUE(platform::HmacSha256(c.key, c.data.data(), c.data.size(), out));
    std::string hex;
    for (uint8_t b : out) {
      const char* digits = "0123456789abcdef";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    EXPECT_EQ(hex, c.mac) << c.data;
  }
}
