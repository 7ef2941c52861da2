// Driver for bench/big_bench.sh: makes a folder of files, builds an archive
// from it and unpacks it again, one step per run, so that the script can
// time each step against cp of the same bytes.
//
//   big_tool_bench gen <folder> <files> <total bytes>
//   big_tool_bench build <folder> <archive>
//   big_tool_bench unpack <archive> <folder>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "platform/platform.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: big_tool_bench gen <folder> <files> <bytes>\n"
               "       big_tool_bench build <folder> <archive>\n"
               "       big_tool_bench unpack <archive> <folder>\n");
  return 2;
}

// Sizes spread from a few bytes to twice the mean, some on 256 multiples;
// contents from a small generator, so nothing compresses away on disk.
void Generate(const std::string& folder, int files, int64_t total) {
  const int64_t mean = total / files;
  std::vector<std::string> list;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<uint8_t> buf;
  int64_t left = total;
  for (int i = 0; i < files; ++i) {
    int64_t size = i + 1 == files ? left : 1 + (mean * 2 * ((i * 7919) % 1000)) / 1000;
    if (i % 10 == 0) size = size / 256 * 256;
    if (size > left) size = left;
    left -= size;
    buf.resize(static_cast<size_t>(size));
    for (auto& b : buf) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<uint8_t>(state);
    }
    std::string name = "data!file" + std::to_string(i) + ".o";
    platform::FileStream out(platform::JoinPath(folder, name), platform::FileStream::Mode::kCreate);
    out.Write(buf.data(), size);
    list.push_back(name);
  }
  platform::WriteLines(platform::JoinPath(folder, "~list"), list);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string cmd = argv[1];
  try {
    if (cmd == "gen" && argc == 5) {
      Generate(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
    } else if (cmd == "build") {
      TpelkBIG big(argv[3]);
      big.CreateNew();
      big.BuildFromFolder(platform::JoinPath(argv[2], "*.*"));
      big.Release();
    } else if (cmd == "unpack") {
      TpelkBIG big(argv[2]);
      if (big.Open() != 0) {
        std::fprintf(stderr, "not an archive: %s\n", argv[2]);
        return 1;
      }
      big.UnpackAll(argv[3], false);
      big.Release();
    } else {
      return Usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
