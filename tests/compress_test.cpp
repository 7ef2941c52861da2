#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compress/pelkCompr.h"
#include "platform/platform.h"
#include "tests/refpack_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Encode(const Bytes& in) {
  Bytes out(static_cast<size_t>(CompressBound(int64_t(in.size()))));
  int32_t len = -1;
  CompressBuffer(in.data(), int32_t(in.size()), out.data(), len);
  out.resize(static_cast<size_t>(len));
  return out;
}

struct Decoded {
  Bytes data;
  bool clean = false;
  std::string console;
};

Decoded Decode(const Bytes& in) {
  Decoded d;
  int32_t len = -1;
  testing::internal::CaptureStdout();
  d.clean = DecompressBuffer(in.data(), int32_t(in.size()), d.data, len);
  d.console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(size_t(len), d.data.size());
  return d;
}

std::string Warning(int produced, int size) {
  return "Warning: bad length? " + std::to_string(produced) + " instead of " +
         std::to_string(size) + "\n";
}

// Checks the fast codec against the literal one on one input.
void CheckRoundTrip(const Bytes& in) {
  const Bytes packed = Encode(in);
  ASSERT_EQ(packed, refpack_reference::Encode(in.data(), int32_t(in.size())));
  ASSERT_LE(int64_t(packed.size()), CompressBound(int64_t(in.size())));
  const Decoded d = Decode(packed);
  ASSERT_TRUE(d.clean);
  ASSERT_EQ(d.console, "");
  ASSERT_EQ(d.data, in);
}

Bytes RandomBytes(std::mt19937& rng, size_t n, int alphabet) {
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng() % unsigned(alphabet));
  return b;
}

// Text-like data: words from a small vocabulary, so matches of every length
// and distance occur.
Bytes Words(std::mt19937& rng, size_t n) {
  static const char* const kWords[] = {"the ",   "archive ", "header ", "table ", "of ",
                                       "file ",  "entries ", "stored ", "a ",     "pelk\n",
                                       "zdata ", "00 ",      "big ",    "fat, ",  "name "};
  std::string s;
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  s.resize(n);
  return FromString(s);
}

TEST(RefPackDecode, ExamplesDecodeExactly) {
  struct Case {
    Bytes in;
    Bytes out;
    std::string console;
    bool clean;
  };
  const Bytes abcd10 = FromString("ABCDDDDDDDDDDD");
  Bytes abcd16 = abcd10;
  abcd16.resize(16, 0);
  const Case cases[] = {
      {{0x10, 0xFB, 0, 0, 0, 0xFC}, {}, "", true},
      {{0x10, 0xFB, 0, 0, 3, 0xFF, 'a', 'b', 'c'}, FromString("abc"), "", true},
      {{0x10, 0xFB, 0, 0, 0x0E, 0xE0, 'A', 'B', 'C', 'D', 0x1C, 0x00, 0xFC}, abcd10, "", true},
      {{0x10, 0xFB, 0, 0, 0x10, 0xE0, 'A', 'B', 'C', 'D', 0x1C, 0x00, 0xFC},
       abcd16,
       Warning(14, 16),
       false},
      {{0x10, 0xFB, 0, 0, 3, 0xFC}, {0, 0, 0}, Warning(0, 3), false},
      {{0x10, 0xFB, 0, 0, 4, 0xE0, 'A', 'B', 'C', 'D', 0xFD, 'x'}, FromString("ABCD"), "", true},
      // Eight-byte header: three bytes skipped, whatever they hold.
      {{0x11, 0xFB, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}, FromString("abc"), "", true},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    const Decoded d = Decode(cases[k].in);
    EXPECT_EQ(d.data, cases[k].out);
    EXPECT_EQ(d.console, cases[k].console);
    EXPECT_EQ(d.clean, cases[k].clean);
  }
}

TEST(RefPackDecode, EveryCommandFormDecodes) {
  // Far copies in each form, checked against the literal decoder.
  std::mt19937 rng(7);
  Bytes in = RandomBytes(rng, 140000, 256);
  for (size_t k = 70000; k < 70000 + 1028; ++k) in[k] = in[k - 65000];   // four-byte form
  for (size_t k = 90000; k < 90000 + 67; ++k) in[k] = in[k - 16000];     // three-byte form
  for (size_t k = 100000; k < 100000 + 10; ++k) in[k] = in[k - 1000];    // two-byte form
  for (size_t k = 139000; k < 139000 + 1000; ++k) in[k] = in[k - 131071];  // farthest
  const Bytes packed = Encode(in);
  const auto ref = refpack_reference::Decode(packed.data(), int32_t(packed.size()));
  EXPECT_EQ(ref.data, in);
  CheckRoundTrip(in);
}

// Each class of broken stream stops where it became impossible, keeps the
// bytes the failing command could still write, and warns with the count.
TEST(RefPackDecode, MalformedStreamsStopSafely) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
    int produced;
  };
  const Case cases[] = {
      {"distance beyond output",
       {0x10, 0xFB, 0, 0, 8, 0x01, 0x04, 'a', 0xFC},  // 1 literal, copy 3 from 5
       {'a', 0, 0, 0, 0, 0, 0, 0},
       1},
      {"copy past stated size",
       {0x10, 0xFB, 0, 0, 4, 0x1D, 0x00, 'a', 0xFC},  // 1 literal, copy 10 from 1
       {'a', 'a', 'a', 'a'},
       4},
      {"literals past stated size",
       {0x10, 0xFB, 0, 0, 2, 0xE0, 'a', 'b', 'c', 'd', 0xFC},
       {'a', 'b'},
       2},
      {"literals past input",
       {0x10, 0xFB, 0, 0, 8, 0xE0, 'a', 'b'},
       {'a', 'b', 0, 0, 0, 0, 0, 0},
       2},
      {"end literals past input", {0x10, 0xFB, 0, 0, 3, 0xFF, 'a'}, {'a', 0, 0}, 1},
      {"end literals past stated size", {0x10, 0xFB, 0, 0, 1, 0xFF, 'a', 'b', 'c'}, {'a'}, 1},
      {"command bytes past input", {0x10, 0xFB, 0, 0, 8, 0xE0, 'a', 'b', 'c', 'd', 0xC0, 0},
       {'a', 'b', 'c', 'd', 0, 0, 0, 0}, 4},
      {"no end command", {0x10, 0xFB, 0, 0, 6, 0xE0, 'a', 'b', 'c', 'd'},
       {'a', 'b', 'c', 'd', 0, 0}, 4},
      {"no end command, output full", {0x10, 0xFB, 0, 0, 4, 0xE0, 'a', 'b', 'c', 'd'},
       FromString("abcd"), 4},
      {"header only", {0x10, 0xFB, 0, 0, 2}, {0, 0}, 0},
      {"eight-byte header cut short", {0x11, 0xFB, 0, 0, 2, 0}, {0, 0}, 0},
      {"shorter than a header", {0x10, 0xFB, 0}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = Decode(c.in);
    EXPECT_EQ(d.data, c.out);
    EXPECT_FALSE(d.clean);
    const int size = int(c.out.size());
    EXPECT_EQ(d.console, c.produced == size ? "" : Warning(c.produced, size));
    const auto ref = refpack_reference::Decode(c.in.data(), int32_t(c.in.size()));
    EXPECT_EQ(ref.data, c.out);
    EXPECT_EQ(ref.produced, c.produced);
  }
}

// A buffer smaller than the stated size is filled and the stream is cut
// there, by both decoders alike; only the full size is clean.
TEST(RefPackDecode, SmallerBufferIsFilledAndCutShort) {
  std::mt19937 rng(17);
  const Bytes plain = Words(rng, 5000);
  const Bytes packed = Encode(plain);
  for (const int32_t cap : {0, 1, 3, 4, 1027, 4999, 5000}) {
    SCOPED_TRACE(cap);
    Bytes out(size_t(cap), 0);
    bool clean = false;
    EXPECT_EQ(DecodeStream(packed.data(), int32_t(packed.size()), out.data(), cap, clean), cap);
    EXPECT_EQ(clean, cap == 5000);
    EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + cap));
    const auto ref = refpack_reference::Decode(packed.data(), int32_t(packed.size()), cap);
    EXPECT_EQ(ref.produced, cap);
    EXPECT_EQ(ref.clean, clean);
    EXPECT_EQ(ref.data, out);
  }
}

// Random damage to valid streams: the decoder agrees with the literal one on
// every byte, the count and the verdict. Stated sizes up to 16 MiB. Suites
// named OneThread... run long loops on one thread: the thread sanitizer
// stage leaves them out.
TEST(OneThreadRefPackDecode, DamagedStreamsMatchLiteralDecoder) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    Bytes packed = Encode(Words(rng, 1 + rng() % 3000));
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          packed[5 + rng() % (packed.size() - 5)] = uint8_t(rng());
          break;
        case 1:
          packed.resize(5 + rng() % (packed.size() - 4));
          break;
        default:
          packed[2 + rng() % 3] = uint8_t(rng());  // stated size
      }
    }
    SCOPED_TRACE(round);
    bool clean = false;
    const int32_t size = StatedSize(packed.data(), int32_t(packed.size()));
    Bytes out(size_t(std::max(size, 0)));
    const int32_t produced =
        DecodeStream(packed.data(), int32_t(packed.size()), out.data(), int32_t(out.size()), clean);
    const auto ref = refpack_reference::Decode(packed.data(), int32_t(packed.size()));
    ASSERT_EQ(produced, ref.produced);
    ASSERT_EQ(clean, ref.clean);
    ASSERT_EQ(out, ref.data);
  }
}

TEST(RefPackEncode, ExamplesEncodeExactly) {
  Bytes noPairs;  // 120 bytes, no pair of bytes repeated
  for (int k = 0; k < 120; ++k) noPairs.push_back(uint8_t(k * 2));
  Bytes noPairsOut = {0x10, 0xFB, 0, 0, 120, 0xFB};
  noPairsOut.insert(noPairsOut.end(), noPairs.begin(), noPairs.begin() + 112);
  noPairsOut.push_back(0xE1);
  noPairsOut.insert(noPairsOut.end(), noPairs.begin() + 112, noPairs.end());
  noPairsOut.push_back(0xFC);
  struct Case {
    Bytes in;
    Bytes out;
  };
  const Case cases[] = {
      {{}, {0x10, 0xFB, 0, 0, 0, 0xFC}},
      {FromString("a"), {0x10, 0xFB, 0, 0, 1, 0xFD, 'a'}},
      {FromString("abc"), {0x10, 0xFB, 0, 0, 3, 0xFF, 'a', 'b', 'c'}},
      {FromString("abcabcabcabc"), {0x10, 0xFB, 0, 0, 0x0C, 0x1B, 0x02, 'a', 'b', 'c', 0xFC}},
      {Bytes(20, 'a'), {0x10, 0xFB, 0, 0, 0x14, 0x8F, 0x40, 0x00, 'a', 0xFC}},
      {noPairs, noPairsOut},
      // A 2-byte repeat at the end is too short to use.
      {FromString("abxab"), {0x10, 0xFB, 0, 0, 5, 0xE0, 'a', 'b', 'x', 'a', 0xFD, 'b'}},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Encode(cases[k].in), cases[k].out);
    CheckRoundTrip(cases[k].in);
  }
  EXPECT_EQ(noPairsOut.size(), 128u);
}

TEST(RefPackEncode, OutOfRangeLengthWritesNothing) {
  uint8_t in[1] = {0};
  uint8_t out[16] = {};
  int32_t len = -1;
  CompressBuffer(in, -1, out, len);
  EXPECT_EQ(len, 0);
  CompressBuffer(in, int32_t(kMaxCompressInput + 1), out, len);
  EXPECT_EQ(len, 0);
}

TEST(RefPackEncode, MatchesLiteralEncoderOnGeneratedInputs) {
  std::mt19937 rng(3);
  // Lengths around the limits of literal runs and of each command form.
  const size_t lengths[] = {2,    3,    4,    5,    111,  112,   113,   115,   116,  1023,
                            1024, 1025, 1027, 1028, 1029, 1030,  16383, 16384, 16385};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    CheckRoundTrip(RandomBytes(rng, n, 256));
    CheckRoundTrip(RandomBytes(rng, n, 3));
    CheckRoundTrip(Words(rng, n));
    CheckRoundTrip(Bytes(n, 0x5A));
  }
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const size_t n = rng() % 5000;
    CheckRoundTrip(round % 2 ? Words(rng, n) : RandomBytes(rng, n, 1 + int(rng() % 256)));
  }
}

TEST(RefPackEncode, RunsOfEveryLength) {
  // A distinct prefix, then a run of n equal bytes, then a tail: copy lengths
  // cross 10, 67 and 1028 and the length-3/length-4 distance limits.
  for (int n = 1; n < 1100; n += (n < 80 ? 1 : 7)) {
    SCOPED_TRACE(n);
    Bytes in = FromString("0123456789");
    in.insert(in.end(), size_t(n), 'r');
    in.insert(in.end(), {'x', 'y'});
    CheckRoundTrip(in);
  }
}

TEST(RefPackEncode, LargeInputsWithFarMatchesMatchLiteralEncoder) {
  std::mt19937 rng(5);
  // Beyond the window size and large enough to be parsed by two threads:
  // blocks repeated at distances near 1024, 16384 and 131072, on random and
  // text-like data, and halves that compress very differently, so that the
  // two parses meet early, late or never.
  const size_t n = 1300000;
  for (int variant = 0; variant < 6; ++variant) {
    SCOPED_TRACE(variant);
    Bytes in = variant == 1 ? Words(rng, n) : RandomBytes(rng, n, 256);
    const size_t dists[] = {1023, 1024, 1025, 16383, 16384, 16385, 131070, 131071, 131072, 131073};
    size_t at = 140000;
    for (size_t d : dists) {
      for (size_t len : {3, 4, 5, 11, 68, 1029}) {
        for (size_t k = 0; k < len; ++k) in[at + k] = in[at + k - d];
        at += len + 97;
      }
    }
    if (variant == 2) std::fill(in.begin() + 300000, in.begin() + 900000, 0);
    if (variant == 3) std::fill(in.begin(), in.begin() + n / 2 + 5000, 0);  // random tail
    if (variant == 4) std::fill(in.begin() + n / 2 - 3000, in.end(), 'q');  // random head
    if (variant == 5) {
      for (size_t k = 0; k < n; ++k) in[k] = uint8_t(k % 1000 < 600 ? in[k] % 4 : 'z');
    }
    CheckRoundTrip(in);
  }
}

TEST(RefPackEncode, CandidateLimitAndLengthRulesMatchLiteralEncoder) {
  std::mt19937 rng(11);
  // A four-byte match behind 48 to 52 other positions with the same first
  // two bytes: only the first 50 of those may be compared.
  for (int others = 45; others <= 53; ++others) {
    SCOPED_TRACE(others);
    Bytes in = FromString("abcdefgh");
    for (int k = 0; k < others; ++k) {
      in.insert(in.end(), {'a', 'b', uint8_t('A' + k % 26), uint8_t('0' + k / 26)});
      for (int f = 0; f < 5; ++f) in.push_back(uint8_t('p' + rng() % 8));
    }
    in.insert(in.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'z'});
    CheckRoundTrip(in);
  }
  // The longest match decides even when the format cannot use it: a far
  // four-byte match discards a near three-byte one. Distances around the
  // 1024 and 16384 limits.
  for (size_t far : {1020u, 1024u, 1025u, 16380u, 16384u, 16385u, 20000u}) {
    for (size_t near : {0u, 3u, 600u, 1023u, 1024u, 1025u}) {
      SCOPED_TRACE(std::to_string(far) + "/" + std::to_string(near));
      Bytes in = RandomBytes(rng, far + 8, 256);
      const uint8_t gram[] = {'w', 'x', 'y', 'z', '!'};
      std::copy(gram, gram + 4, in.begin() + 2);
      const size_t at = far + 2;
      std::copy(gram, gram + 5, in.begin() + long(at));
      if (near != 0 && near < far) {
        std::copy(gram, gram + 3, in.begin() + long(at - near));
        in[at - near + 3] = 'q';
      }
      CheckRoundTrip(in);
    }
  }
}

TEST(RefPackEncode, CollidingFourByteSequencesMatchLiteralEncoder) {
  // Few distinct four-byte units, repeated in random order: many different
  // four-byte sequences share the positions' lookup slots.
  std::mt19937 rng(7);
  for (size_t kinds : {64u, 4096u, 20000u}) {
    SCOPED_TRACE(kinds);
    std::vector<uint32_t> units(kinds);
    for (auto& u : units) u = uint32_t(rng());
    Bytes in;
    while (in.size() < 200000) {
      const uint32_t u = units[rng() % units.size()];
      for (int k = 0; k < 4; ++k) in.push_back(uint8_t(u >> (8 * k)));
    }
    CheckRoundTrip(in);
  }
}

TEST(OneThreadRefPackEncode, ManyCallsInOneThreadMatchLiteralEncoder) {
  // Enough calls that the encoder's kept tables are reset in between; each
  // output must be as if the tables were new.
  std::mt19937 rng(13);
  const Bytes big = Words(rng, 300000);
  ASSERT_EQ(Encode(big), refpack_reference::Encode(big.data(), int32_t(big.size())));
  for (int call = 0; call < 40000; ++call) {
    const Bytes in = call % 2 ? Words(rng, 12 + call % 20) : RandomBytes(rng, 12 + call % 20, 4);
    const Bytes packed = Encode(in);
    if (packed != refpack_reference::Encode(in.data(), int32_t(in.size()))) {
      FAIL() << "call " << call;
    }
  }
  ASSERT_EQ(Encode(big), refpack_reference::Encode(big.data(), int32_t(big.size())));
}

// Scoped temporary folder for the file tests.
class CompressFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pelkfs_compress_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!immutable_.empty()) std::system(("chattr -i '" + immutable_ + "' 2>/dev/null").c_str());
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const Bytes& data) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return path;
  }
  static Bytes Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // Makes the file truly unwritable, also for root; false when impossible.
  bool MakeImmutable(const std::string& path) {
    if (std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) != 0) return false;
    immutable_ = path;
    return true;
  }
  size_t FilesInDir() const {
    return size_t(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }

  std::filesystem::path dir_;
  std::string immutable_;
};

TEST_F(CompressFileTest, PacksAndUnpacksInPlace) {
  std::mt19937 rng(1);
  const Bytes plain = Words(rng, 50000);
  const std::string path = Write("a.bin", plain);
  EXPECT_FALSE(IsCompressedFile(path));
  CompressFile(path);
  EXPECT_EQ(Read(path), Encode(plain));
  EXPECT_TRUE(IsCompressedFile(path));
  testing::internal::CaptureStdout();
  DecompressFile(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Read(path), plain);
  EXPECT_EQ(FilesInDir(), 1u);  // no temporary file left behind
}

TEST_F(CompressFileTest, EmptyFileBecomesEmptyStream) {
  const std::string path = Write("empty", {});
  CompressFile(path);
  EXPECT_EQ(Read(path), (Bytes{0x10, 0xFB, 0, 0, 0, 0xFC}));
  DecompressFile(path);
  EXPECT_EQ(Read(path), Bytes{});
}

TEST_F(CompressFileTest, FilesNotCompressedAreLeftAlone) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"eight-byte header", {0x11, 0xFB, 0, 0, 3, 0, 0, 0, 0xFF, 'a', 'b', 'c'}},
      {"one byte", {0x10}},
      {"empty", {}},
      {"plain", FromString("plain text")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("f", c.data);
    EXPECT_FALSE(IsCompressedFile(path));
    DecompressFile(path);
    EXPECT_EQ(Read(path), c.data);
  }
}

TEST_F(CompressFileTest, AlreadyCompressedFileIsNotPackedAgain) {
  const Bytes packed = {0x10, 0xFB, 0, 0, 3, 0xFF, 'a', 'b', 'c'};
  const std::string path = Write("p", packed);
  CompressFile(path);
  EXPECT_EQ(Read(path), packed);
}

TEST_F(CompressFileTest, UnpackedLengthIsTheStatedSize) {
  // A short stream: the file still gets the stated size, zero-filled.
  const std::string path = Write("short", {0x10, 0xFB, 0, 0, 5, 0xFF, 'a', 'b', 'c'});
  testing::internal::CaptureStdout();
  DecompressFile(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Warning(3, 5));
  EXPECT_EQ(Read(path), (Bytes{'a', 'b', 'c', 0, 0}));
}

TEST_F(CompressFileTest, MissingFileRaisesCannotOpen) {
  const std::string path = (dir_ / "missing").string();
  for (auto op : {&CompressFile, &DecompressFile}) {
    try {
      op(path);
      ADD_FAILURE() << "no error raised";
    } catch (const EFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
    }
  }
  EXPECT_THROW(IsCompressedFile(path), EFileError);
}

TEST_F(CompressFileTest, ReadOnlyFileRaisesAndStaysUnchanged) {
  if (platform::kPathSep != '/') {
    GTEST_SKIP() << "POSIX-only: needs chattr +i; on Windows the replacing rename passes a "
                    "read-only attribute";
  }
  const Bytes plain = FromString("some data some data some data");
  const Bytes packed = Encode(plain);
  for (const Bytes* data : {&plain, &packed}) {
    const std::string path = Write(data == &plain ? "plain" : "packed", *data);
    if (!MakeImmutable(path)) GTEST_SKIP() << "chattr +i unavailable; read-only case not run";
    try {
      if (data == &plain) {
        CompressFile(path);
      } else {
        DecompressFile(path);
      }
      ADD_FAILURE() << "no error raised";
    } catch (const EFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
    }
    std::system(("chattr -i '" + path + "'").c_str());
    immutable_.clear();
    EXPECT_EQ(Read(path), *data);
  }
  EXPECT_EQ(FilesInDir(), 2u);
}

TEST_F(CompressFileTest, TooLargeFileRaisesAndStaysUnchanged) {
  const std::string path = Write("big", {'x'});
  std::filesystem::resize_file(path, uintmax_t(kMaxCompressInput) + 1);
  try {
    CompressFile(path);
    ADD_FAILURE() << "no error raised";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), path + " is too large to compress (16777216 bytes or more)");
  }
  EXPECT_EQ(std::filesystem::file_size(path), uintmax_t(kMaxCompressInput) + 1);
  EXPECT_FALSE(IsCompressedFile(path));
  EXPECT_EQ(FilesInDir(), 1u);
}

// Packing into a new file must leave what a copy packed in place leaves,
// and never touch the source.
TEST_F(CompressFileTest, PackingIntoACopyMatchesACopyPackedInPlace) {
  std::mt19937 rng(4);
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"words", Words(rng, 70000)},
      {"empty", {}},
      {"packed already", {0x10, 0xFB, 0, 0, 3, 0xFF, 'a', 'b', 'c'}},
      {"one byte", {0x10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Write("src", c.data);
    const std::string inPlace = Write("in-place", c.data);
    CompressFile(inPlace);
    const std::string copy = (dir_ / "copy").string();
    CompressFileTo(source, copy);
    EXPECT_EQ(Read(copy), Read(inPlace));
    EXPECT_EQ(Read(source), c.data);
  }
}

// The copy is the tool's own file; the user must learn which of theirs is too large.
TEST_F(CompressFileTest, PackingTooLargeASourceIntoACopyNamesTheSource) {
  const std::string source = Write("big", {'x'});
  std::filesystem::resize_file(source, uintmax_t(kMaxCompressInput) + 1);
  const std::string copy = (dir_ / "big~").string();
  try {
    CompressFileTo(source, copy);
    ADD_FAILURE() << "no error raised";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), source + " is too large to compress (16777216 bytes or more)");
  }
  EXPECT_EQ(std::filesystem::file_size(source), uintmax_t(kMaxCompressInput) + 1);
}

TEST_F(CompressFileTest, LargestFilePacks) {
  std::mt19937 rng(9);
  Bytes plain = Words(rng, size_t(kMaxCompressInput));
  const std::string path = Write("largest", plain);
  CompressFile(path);
  const Bytes packed = Read(path);
  ASSERT_EQ(packed, refpack_reference::Encode(plain.data(), int32_t(plain.size())));
  EXPECT_EQ(Bytes(packed.begin() + 2, packed.begin() + 5), (Bytes{0xFF, 0xFF, 0xFF}));
  DecompressFile(path);
  EXPECT_EQ(Read(path), plain);
}

}  // namespace
