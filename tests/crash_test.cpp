// Interrupted runs and unwritable targets, with the built program: a run
// killed at any moment leaves every file either as it was or as the whole
// run would have left it, and "-fix" then makes table and header files that
// describe the archives exactly. The suites whose name starts with "Heavy"
// work on archives of hundreds of MB; the sanitizer stage leaves them out.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "compress/pelkCompr.h"
#include "fat/pelkFATclass.h"
#include "platform/platform.h"
#include "tests/test_util.h"
#include "tools/pelkgen_lib.h"

namespace {

namespace fs = std::filesystem;
using testutil::ScopedTempDir;

#define SKIP_UNLESS_POSIX() \
  if (platform::kPathSep != '/') GTEST_SKIP() << "POSIX-only: needs a POSIX shell to kill the run"

constexpr int64_t kMiB = 1 << 20;

// FNV-1a over the file; 0 for a missing file.
uint64_t FileHash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  uint64_t h = 1469598103934665603ull;
  std::vector<char> buf(kMiB);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      h = (h ^ static_cast<uint8_t>(buf[static_cast<size_t>(i)])) * 1099511628211ull;
    }
  }
  return h;
}

// Every file of a folder with the hash of its bytes.
std::map<std::string, uint64_t> FolderHashes(const std::string& folder) {
  std::map<std::string, uint64_t> hashes;
  for (const auto& name : testutil::Names(folder)) hashes[name] = FileHash(folder + "/" + name);
  return hashes;
}

// True when a FATAL line of the run's log names what.
bool HasFatalNaming(const testutil::RunResult& r, const std::string& what) {
  for (const auto& line : testutil::LogLines(r)) {
    if (line.rfind("FATAL   ", 0) == 0 && line.find(what) != std::string::npos) return true;
  }
  return false;
}

// A file of n bytes that differ from file to file and from block to block,
// so that mixed old and new bytes can never pass for either.
void WritePattern(const std::string& path, int64_t n, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> block(64 * 1024);
  uint32_t x = seed * 2654435761u + 1;
  for (int64_t done = 0; done < n;) {
    for (auto& b : block) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 24);
    }
    const int64_t chunk = std::min<int64_t>(n - done, static_cast<int64_t>(block.size()));
    out.write(reinterpret_cast<const char*>(block.data()), chunk);
    done += chunk;
  }
}

std::string Name(const char* stem, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%03d.bin", stem, i);
  return buf;
}

// The names in folder that are temporary files of the tool.
std::vector<std::string> TempFilesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : testutil::Names(folder)) {
    platform::ReplacingTempParts parts;
    if (platform::ParseReplacingTempName(name, parts)) out.push_back(name);
  }
  return out;
}

// How many lines of the run's log note a removed temporary file of folder
// (as the run was given it).
size_t RemovedTempFiles(const testutil::RunResult& r, const std::string& folder) {
  const std::string note =
      "NOTE   mounting pelk FS: Removing temporary file " + platform::JoinPath(folder, "");
  size_t n = 0;
  for (const auto& line : testutil::LogLines(r)) n += line.rfind(note, 0) == 0;
  return n;
}

// True when the unpack folder in cwd carries the mark of a run.
bool MarkedTempRoot(const std::string& cwd) {
  const std::string root = platform::JoinPath(cwd, "~~tmp");
  if (!platform::DirExists(root)) return false;
  for (const auto& name : testutil::Names(root)) {
    uint32_t pid = 0;
    if (platform::ParseTempRootMark(name, pid)) return true;
  }
  return false;
}

// The files the tool's runs left in the temporary folder.
std::vector<std::string> TempDirLeftovers() {
  std::vector<std::string> out;
  for (const auto& name : testutil::Names(platform::TempDir())) {
    std::string stem;
    uint32_t pid = 0;
    if (platform::ParseTempFileName(name, stem, pid)) out.push_back(name);
  }
  return out;
}

// Runs pelkFS in cwd and kills it with SIGKILL after `seconds` (if it is
// still running then). True when the kill ended it: the shell's wait then
// reports the signal (128 + 9); a run that was over reports its own exit
// code.
bool RunAndKill(const std::string& cwd, const std::vector<std::string>& args, double seconds) {
  std::string cmd = "cd " + testutil::Quote(cwd) + " && { " + testutil::Quote(PELKFS_EXE);
  for (const auto& a : args) cmd += " " + testutil::Quote(a);
  char delay[32];
  std::snprintf(delay, sizeof delay, "%.3f", seconds);
  cmd += " >/dev/null 2>&1 & pid=$!; sleep " + std::string(delay) +
         "; kill -9 $pid 2>/dev/null; wait $pid; echo $? >" + testutil::Quote(cwd + ".rc") +
         "; } 2>/dev/null";
  std::system(cmd.c_str());
  const int code = std::atoi(testutil::ReadText(cwd + ".rc").c_str());
  std::remove((cwd + ".rc").c_str());
  return code == 128 + 9;
}

// Table and header files say exactly what the archives hold.
void ExpectTableDescribes(const std::string& game, const std::vector<int>& archives,
                          const std::string& scratch) {
  TpelkFAT fat(platform::JoinPath(game, "pelk.fat"));
  TFatEntryAr expected;
  for (int k : archives) {
    TpelkBIG big(platform::JoinPath(game, pelkgen::ArchiveName(k)));
    ASSERT_EQ(big.Open(), 0) << pelkgen::ArchiveName(k);
    for (int32_t i = 0; i < big.EntryCount; ++i) {
      TFatEntry e;
      big.FillTableEntry(i, e);
      e.Archive = static_cast<uint8_t>(k);
      expected.push_back(e);
    }
    const std::string bh = platform::JoinPath(scratch, "expected.bh");
    big.WriteHeaderFile(bh);
    EXPECT_EQ(testutil::ReadBytes(bh),
              testutil::ReadBytes(platform::JoinPath(game, pelkgen::HeaderName(k))))
        << pelkgen::HeaderName(k);
    big.Release();
  }
  ASSERT_EQ(fat.Entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const TFatEntry& a = fat.Entries[i];
    const TFatEntry& b = expected[i];
    EXPECT_TRUE(a.HashLow == b.HashLow && a.HashHigh == b.HashHigh &&
                a.FileIndex == b.FileIndex && a.Size == b.Size && a.Archive == b.Archive &&
                a.Compressed == b.Compressed)
        << "table entry " << i;
  }
}

// A game directory with one large plain archive (a 64 MiB entry and many
// smaller ones), one whole-file compressed archive, its table and header
// files; and the replacement files the scripts use. Built once.
class HeavyCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new ScopedTempDir();
    const std::string root = pristine_->path();
    const std::string game = platform::JoinPath(root, "game");
    fs::create_directories(game);
    const int64_t total = std::max<int64_t>(64, std::atoll(std::getenv("PELKFS_CRASH_MB")
                                                               ? std::getenv("PELKFS_CRASH_MB")
                                                               : "256")) *
                          kMiB;
    const std::string stage = platform::JoinPath(root, "stage");
    fs::create_directories(stage);
    std::string list;
    WritePattern(platform::JoinPath(stage, Name("f", 0)), 64 * kMiB, 1);
    list += Name("f", 0) + "\r\n";
    const int64_t rest = total - 64 * kMiB;
    const int count = 120;
    for (int i = 1; i <= count; ++i) {
      WritePattern(platform::JoinPath(stage, Name("f", i)), rest / count + i, 100 + i);
      list += Name("f", i) + "\r\n";
    }
    testutil::WriteText(platform::JoinPath(stage, "~list"), list);
    {
      TpelkBIG big(platform::JoinPath(game, pelkgen::ArchiveName(0)));
      big.CreateNew();
      big.BuildFromFolder(platform::JoinPath(stage, "*.*"));
      big.Release();
    }
    fs::remove_all(stage);

    // A compressed archive of a few MiB that packs well.
    std::vector<pelkgen::FileSpec> packed;
    pelkgen::Rng rng(7);
    for (int i = 0; i < 4; ++i) packed.push_back({Name("c", i), pelkgen::MakeContent(rng, 2 * kMiB)});
    const std::string small = platform::JoinPath(game, pelkgen::ArchiveName(1));
    pelkgen::WriteArchive(small, packed);
    CompressFile(small);

    CreateNewFat(platform::JoinPath(game, "pelk.fat"));
    ASSERT_EQ(testutil::RunPelkFS(root, {"-fix", "game"}).code, 0);

    WritePattern(platform::JoinPath(root, "grown.bin"), 3 * kMiB + 5, 9001);
    WritePattern(platform::JoinPath(root, "same.bin"), 64 * kMiB, 9002);
    WritePattern(platform::JoinPath(root, "source.bin"), 200 * kMiB, 9003);
    WritePattern(platform::JoinPath(root, "copy.bin"), 10 * kMiB, 9004);
    testutil::WriteText(platform::JoinPath(root, "small.bin"), "a short new entry");
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }

  // A fresh copy of the pristine folder at work.
  void Restore(const std::string& work) {
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::copy(pristine_->path(), work, fs::copy_options::recursive);
  }

  // Runs the script once whole (timing it and taking the new hashes), then
  // kills it at several moments; after each kill every watched file is old
  // or new, and "-fix" makes a table that describes the archives.
  void KillAtSeveralMoments(const std::string& script, const std::vector<std::string>& watched) {
    ScopedTempDir scratch;
    const std::string work = scratch / "work";
    Restore(work);
    testutil::WriteText(platform::JoinPath(work, "s.pfs"), script);
    std::map<std::string, uint64_t> oldHash, newHash;
    for (const auto& f : watched) oldHash[f] = FileHash(platform::JoinPath(work, f));
    const auto start = std::chrono::steady_clock::now();
    const testutil::RunResult whole = testutil::RunPelkFS(work, {"s.pfs"});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(whole.code, 0) << whole.log;
    for (const auto& f : watched) {
      newHash[f] = FileHash(platform::JoinPath(work, f));
      EXPECT_NE(newHash[f], oldHash[f]) << f << " is not changed by the run";
    }

    std::string outcomes;
    size_t leftBehind = 0;
    size_t interrupted = 0;
    const std::string game = platform::JoinPath(work, "game");
    for (double share : {0.03, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9}) {
      SCOPED_TRACE("killed after " + std::to_string(share * seconds) + " s");
      Restore(work);
      testutil::WriteText(platform::JoinPath(work, "s.pfs"), script);
      interrupted += RunAndKill(work, {"s.pfs"}, share * seconds);
      for (const auto& f : watched) {
        const uint64_t h = FileHash(platform::JoinPath(work, f));
        EXPECT_TRUE(h == oldHash[f] || h == newHash[f]) << f << " is neither old nor new";
        outcomes += h == newHash[f] ? 'N' : 'o';
      }
      outcomes += ' ';
      // What the killed rewrite left beside the archives goes with the next
      // run in that folder, each file with its note.
      const size_t left = TempFilesIn(game).size();
      const bool markedRoot = MarkedTempRoot(work);
      leftBehind += left;
      const testutil::RunResult fix = testutil::RunPelkFS(work, {"-fix", "game"});
      EXPECT_EQ(fix.code, 0) << fix.log;
      EXPECT_EQ(RemovedTempFiles(fix, "game"), left) << fix.log;
      EXPECT_TRUE(TempFilesIn(game).empty());
      // The unpacked copy of the compressed archive and the unpack folder
      // of the killed run go with the same run.
      EXPECT_EQ(TempDirLeftovers(), std::vector<std::string>{}) << fix.log;
      if (markedRoot) {
        EXPECT_FALSE(testutil::Exists(platform::JoinPath(work, "~~tmp"))) << fix.log;
      }
      ExpectTableDescribes(platform::JoinPath(work, "game"), {0, 1}, scratch.path());
    }
    // Which kills found old (o) or new (N) files, for the log of the run.
    std::printf(
        "whole run %.2f s; after each kill: %s; temporary files left: %zu; runs the kill "
        "interrupted: %zu of 7\n",
        seconds, outcomes.c_str(), leftBehind, interrupted);
    // Kills that all came after the end would prove nothing.
    EXPECT_GT(interrupted, 0u) << "no kill came before the run's end";
  }

  static ScopedTempDir* pristine_;
};

ScopedTempDir* HeavyCrash::pristine_ = nullptr;

TEST_F(HeavyCrash, RebuildOfALargeArchiveIsOldOrNew) {
  SKIP_UNLESS_POSIX();
  KillAtSeveralMoments("mountfs game\r\n-r f007.bin, grown.bin\r\n",
                       {"game/zdata_00.big", "game/pelk.fat", "game/zdata_00.bh"});
}

TEST_F(HeavyCrash, CompressedArchivePackedAndPutInPlaceIsOldOrNew) {
  SKIP_UNLESS_POSIX();
  KillAtSeveralMoments("mountfs game\r\n-r c001.bin, small.bin\r\n",
                       {"game/zdata_01.big", "game/pelk.fat", "game/zdata_01.bh"});
}

TEST_F(HeavyCrash, CopiesAreOldOrNew) {
  SKIP_UNLESS_POSIX();
  KillAtSeveralMoments("-cp copy.bin, source.bin\r\nfixfs game\r\n", {"copy.bin"});
}

// The same-size route writes the entry where it lies: after a kill the
// directory is whole and every other entry is as it was.
TEST_F(HeavyCrash, InPlaceReplacementKeepsDirectoryAndOtherEntries) {
  SKIP_UNLESS_POSIX();
  ScopedTempDir scratch;
  const std::string work = scratch / "work";
  const std::string script = "mountfs game\r\n-r f000.bin, same.bin\r\n";
  Restore(work);
  const std::string archive = platform::JoinPath(work, "game/zdata_00.big");
  TFileList before;
  std::vector<uint64_t> entryHashes;
  {
    TpelkBIG big(archive);
    ASSERT_EQ(big.Open(), 0);
    before = big.Entries;
    for (int32_t i = 0; i < big.EntryCount; ++i) {
      const std::string out = scratch / "entry";
      big.ExportEntry(i, out);
      entryHashes.push_back(FileHash(out));
    }
  }
  testutil::WriteText(platform::JoinPath(work, "s.pfs"), script);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(testutil::RunPelkFS(work, {"s.pfs"}).code, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  size_t interrupted = 0;
  for (double share : {0.05, 0.2, 0.4, 0.6, 0.8}) {
    SCOPED_TRACE("killed after " + std::to_string(share * seconds) + " s");
    Restore(work);
    testutil::WriteText(platform::JoinPath(work, "s.pfs"), script);
    interrupted += RunAndKill(work, {"s.pfs"}, share * seconds);
    TpelkBIG big(archive);
    ASSERT_EQ(big.Open(), 0);
    ASSERT_EQ(big.Entries.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(big.Entries[i].Name, before[i].Name);
      EXPECT_EQ(big.Entries[i].Offset, before[i].Offset);
      EXPECT_EQ(big.Entries[i].Size, before[i].Size);
      if (i == 0) continue;  // the replaced entry may hold old, new or mixed bytes
      const std::string out = scratch / "entry";
      big.ExportEntry(static_cast<int32_t>(i), out);
      EXPECT_EQ(FileHash(out), entryHashes[i]) << before[i].Name;
    }
  }
  std::printf("runs the kill interrupted: %zu of 5\n", interrupted);
  EXPECT_GT(interrupted, 0u) << "no kill came before the run's end";
}

// --- the end of a run ---

// A run that replaces archives of many MiB ends with its work: once the
// program has exited, nothing it started is left. The run gets a session
// of its own, which every process it starts joins, so that a process left
// behind shows in that group even after its parent is gone.
TEST(RunEnd, NoProcessOfTheRunOutlivesIt) {
  SKIP_UNLESS_POSIX();
  if (std::system("command -v setsid >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "setsid unavailable; cannot give the run a process group of its own";
  }
  ScopedTempDir work;
  const std::string game = work / "game";
  fs::create_directories(game);
  std::string script = "mountfs game\r\n";
  for (int k = 0; k < 3; ++k) {
    const std::string small = "a" + std::to_string(k) + ".bin";
    pelkgen::WriteArchive(platform::JoinPath(game, pelkgen::ArchiveName(k)),
                          {{small, std::vector<uint8_t>(100, uint8_t('a' + k))},
                           {"fill" + std::to_string(k) + ".bin",
                            std::vector<uint8_t>(size_t(17 * kMiB), uint8_t('f' + k))}});
    script += "-r " + small + ", grown.bin\r\n";
  }
  pelkgen::FormTable(game);
  testutil::WriteText(work / "grown.bin", std::string(5000, 'g'));
  testutil::WriteText(work / "s.pfs", script);

  // The group's id is the shell's, which becomes pelkFS; "kill -0" to a
  // group succeeds while any process of it is alive.
  const std::string cmd = "cd " + testutil::Quote(work.path()) +
                          " && setsid -w sh -c 'echo $$ >group && exec " +
                          testutil::Quote(PELKFS_EXE) + " s.pfs >/dev/null 2>&1'; echo $? >rc;" +
                          " kill -0 -$(cat group) 2>/dev/null && echo left >left";
  std::system(cmd.c_str());
  EXPECT_EQ(testutil::ReadText(work / "rc"), "0\n") << testutil::ReadText(work / "pelkFS.log");
  EXPECT_FALSE(testutil::Exists(work / "left")) << "a process of the run outlived it";
  for (int k = 0; k < 3; ++k) {
    TpelkBIG big(platform::JoinPath(game, pelkgen::ArchiveName(k)));
    ASSERT_EQ(big.Open(), 0);
    const int32_t grown = big.FindEntry("a" + std::to_string(k) + ".bin");
    ASSERT_GE(grown, 0);
    EXPECT_EQ(big.Entries[size_t(grown)].Size, 5000);
  }
  // Nothing of the old archives is left under a temporary name (the run's
  // record is the one folder it adds).
  EXPECT_EQ(testutil::Names(game),
            (std::vector<std::string>{"pelk.fat", "pelkFS.undo", "zdata_00.bh", "zdata_00.big", "zdata_01.bh",
                                      "zdata_01.big", "zdata_02.bh", "zdata_02.big"}));
}

// --- targets that cannot be written ---

bool Chattr(const std::string& flag, const std::string& path) {
  return std::system(("chattr " + flag + " " + testutil::Quote(path) + " 2>/dev/null").c_str()) == 0;
}

TEST(CrashSafety, RebuildIntoAnUnwritableFolderChangesNothingAndNamesTheArchive) {
  SKIP_UNLESS_POSIX();
  ScopedTempDir work;
  const std::string game = work / "game";
  fs::create_directories(game);
  pelkgen::WriteArchive(platform::JoinPath(game, pelkgen::ArchiveName(0)),
                        {{"a.bin", std::vector<uint8_t>(5000, 'a')},
                         {"b.bin", std::vector<uint8_t>(700, 'b')}});
  CreateNewFat(platform::JoinPath(game, "pelk.fat"));
  ASSERT_EQ(testutil::RunPelkFS(work.path(), {"-fix", "game"}).code, 0);
  testutil::WriteText(work / "new.bin", "grown well past the old length of a.bin, surely");
  testutil::WriteText(work / "s.pfs", "mountfs game\r\n-r a.bin, new.bin\r\n");
  const std::map<std::string, uint64_t> before = FolderHashes(game);

  if (!Chattr("+i", game)) {
    GTEST_SKIP() << "chattr +i unavailable here; cannot make the game folder unwritable";
  }
  const testutil::RunResult r = testutil::RunPelkFS(work.path(), {"s.pfs"});
  Chattr("-i", game);

  EXPECT_EQ(r.code, 1) << r.log;
  EXPECT_TRUE(HasFatalNaming(r, platform::JoinPath("game", pelkgen::ArchiveName(0)))) << r.log;
  EXPECT_EQ(FolderHashes(game), before);
}

// Mounts a small memory file system at dir for the scope, when the machine
// lets us; unmounted again at the end.
class ScopedSmallMount {
 public:
  ScopedSmallMount(const std::string& dir, int kib) : dir_(dir) {
    const std::string cmd = "mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs " +
                            testutil::Quote(dir) + " 2>/dev/null";
    mounted_ = std::system(cmd.c_str()) == 0;
  }
  ~ScopedSmallMount() {
    if (mounted_) std::system(("umount " + testutil::Quote(dir_) + " 2>/dev/null").c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(CrashSafety, RebuildOnAFullDiskChangesNothingAndNamesTheArchive) {
  SKIP_UNLESS_POSIX();
  ScopedTempDir work;
  const std::string game = work / "game";
  fs::create_directories(game);
  ScopedSmallMount disk(game, 2048);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here; no full disk to test";
  // 1.3 MB of archive on a 2 MiB disk: its rebuilt copy of 1.6 MB cannot fit
  // beside it.
  pelkgen::WriteArchive(work / "built.big", {{"a.bin", std::vector<uint8_t>(600000, 'a')},
                                             {"b.bin", std::vector<uint8_t>(700000, 'b')}});
  fs::copy_file(work / "built.big", platform::JoinPath(game, pelkgen::ArchiveName(0)));
  CreateNewFat(platform::JoinPath(game, "pelk.fat"));
  ASSERT_EQ(testutil::RunPelkFS(work.path(), {"-fix", "game"}).code, 0);
  testutil::WriteBytes(work / "new.bin", std::vector<uint8_t>(900000, 'n'));
  testutil::WriteText(work / "s.pfs", "mountfs game\r\n-r a.bin, new.bin\r\n");
  const std::map<std::string, uint64_t> before = FolderHashes(game);

  const testutil::RunResult r = testutil::RunPelkFS(work.path(), {"s.pfs"});
  EXPECT_EQ(r.code, 1) << r.log;
  EXPECT_TRUE(HasFatalNaming(r, platform::JoinPath("game", pelkgen::ArchiveName(0)))) << r.log;
  EXPECT_EQ(FolderHashes(game), before);
}

}  // namespace
