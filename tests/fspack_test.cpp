// Compression copies are packed on several threads; what a user sees must be
// what packing each copy right after making it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/pelkCompr.h"
#include "tests/test_util.h"

namespace {

using testutil::ReadBytes;
using testutil::ScopedTempDir;
using testutil::WriteText;

std::string Sample(int seed, size_t n) {
  std::string s;
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += "line " + std::to_string(x % 97) + " of the pitch\n";
  }
  s.resize(n);
  return s;
}

// A working folder with a source folder src and a game folder compiled from
// one file of it.
std::string MakeGame(const ScopedTempDir& dir) {
  const std::string work = dir / "work";
  std::filesystem::create_directories(work + "/game");
  std::filesystem::create_directories(work + "/src");
  WriteText(work + "/src/seed.txt", "seed");
  EXPECT_EQ(testutil::RunPelkFS(work, {"-c", "src", "game"}).code, 0);
  return work;
}

TEST(FsPacking, ManyPackedAddsHoldExactlyTheEncodersBytes) {
  ScopedTempDir dir;
  const std::string work = MakeGame(dir);

  std::string script = "mountfs game\n";
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    WriteText(work + "/src/" + name, Sample(i, 20000 + 7000 * static_cast<size_t>(i)));
    script += "-a " + name + "|c, src/" + name + "\n";
    names.push_back(name);
  }
  WriteText(work + "/s.pfs", script);
  const auto r = testutil::RunPelkFS(work, {"s.pfs"});
  ASSERT_EQ(r.code, 0) << r.out;

  // Each entry must come back as exactly the encoder's output for its file.
  ASSERT_EQ(testutil::RunPelkFS(work, {"-o", "game", "."}).code, 0);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto plain = ReadBytes(work + "/src/" + name);
    std::vector<uint8_t> packed(static_cast<size_t>(CompressBound(int64_t(plain.size()))));
    int32_t len = 0;
    CompressBuffer(plain.data(), static_cast<int32_t>(plain.size()), packed.data(), len);
    packed.resize(static_cast<size_t>(len));
    EXPECT_EQ(ReadBytes(work + "/" + name), packed);
    EXPECT_FALSE(testutil::Exists(work + "/src/" + name + "~"));
  }
}

TEST(FsPacking, TooLargeSourceStopsBeforeLaterCopiesAndLeavesNone) {
  ScopedTempDir dir;
  const std::string work = MakeGame(dir);
  WriteText(work + "/small.txt", "small");
  WriteText(work + "/huge.bin", std::string(16777216, 'z'));
  WriteText(work + "/s.pfs",
            "mountfs game\n-a s.txt|c, small.txt\n-a h.bin|c, huge.bin\n-a t.txt|c, small.txt\n");
  const auto before = ReadBytes(work + "/game/zdata_00.big");
  const auto r = testutil::RunPelkFS(work, {"s.pfs"});
  EXPECT_EQ(r.code, 1);
  const auto lines = testutil::AfterBanner(testutil::LogLines(r));
  const std::vector<std::string> want = {
      "NOTE   mounting pelk FS: Opening game" + std::string(1, platform::kPathSep) + "zdata_00.big",
      "NOTE   prepairing external files: Compressing small.txt",
      "NOTE   prepairing external files: Compressing huge.bin",
      // The user's file, not the copy the run packs.
      "FATAL   huge.bin is too large to compress (16777216 bytes or more)"};
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(testutil::Exists(work + "/small.txt~"));
  EXPECT_FALSE(testutil::Exists(work + "/huge.bin~"));
  EXPECT_EQ(ReadBytes(work + "/game/zdata_00.big"), before);
}

}  // namespace
