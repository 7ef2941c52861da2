// RefPack codec speed against the plain, literal implementation of the same
// algorithm, on a corpus the program makes itself, in one run. Ends with a
// table of MB/s per corpus file and the ratio ours / literal. Every encoded
// output is checked to be byte-identical to the literal encoder's first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compress/pelkCompr.h"
#include "tests/refpack_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Borrows bytes from a corpus file's data and owns nothing; the pieces of "small_files" point into
// the other files' buffers.
struct Slice {
  const uint8_t* data;
  int32_t size;
};

// For the five generated files, pieces holds one slice covering all of data. For "small_files",
// data stays empty and the slices point elsewhere. packed[i] is the literal encoder's output for
// pieces[i], and both decode benchmarks read it.
struct CorpusFile {
  std::string name;
  Bytes data;
  std::vector<Slice> pieces;  // the units each call works on
  std::vector<Bytes> packed;  // one per piece
};

// English-like text: Zipf-distributed words from a made-up vocabulary, with
// sentences, numbers and line breaks.
Bytes MakeText(size_t n) {
  // A fixed seed gives the same text on every run, so timings stay comparable between runs.
  std::mt19937 rng(1);
  std::vector<std::string> vocab;
  const char* syllables[] = {"ta", "re", "on", "in", "de", "al", "ber", "st", "ing",
                             "ou", "ch", "ga", "me", "lo", "ver", "ti", "ex", "pre"};
  for (int k = 0; k < 3000; ++k) {
    std::string w;
    const int parts = 1 + int(rng() % 4);
    for (int p = 0; p < parts; ++p) w += syllables[rng() % std::size(syllables)];
    vocab.push_back(w);
  }
  std::vector<double> weights(vocab.size());
  // Word k has weight 1/(k+1), so word 0 comes up twice as often as word 1 and three times as
  // often as word 2.
  for (size_t k = 0; k < weights.size(); ++k) weights[k] = 1.0 / double(k + 1);
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::string s;
  int inSentence = 0;
  while (s.size() < n) {
    std::string w = vocab[pick(rng)];
    // Every syllable is lower case, so shifting the first letter by 'A' - 'a' capitalises the
    // first word of each sentence.
    if (inSentence == 0) w[0] = char(w[0] - 'a' + 'A');
    s += w;
    ++inSentence;
    if (rng() % 40 == 0) s += " " + std::to_string(rng() % 10000);
    // A sentence has at least seven words; after that, each word ends it with a 1-in-10 chance.
    if (inSentence > 6 && rng() % 10 == 0) {
      s += rng() % 6 == 0 ? ".\n" : ". ";
      inSentence = 0;
    } else {
      s += rng() % 12 == 0 ? ", " : " ";
    }
  }
  // The loop overshoots by the last word and its separator; this cuts the text to exactly n bytes.
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// A machine-code binary from the system, cut to at most n bytes.
Bytes MakeBinary(size_t n) {
  // Takes the first candidate of at least 1 MiB; a path that cannot be opened reads as empty and
  // is passed over.
  for (const char* path : {"/usr/bin/cmake", "/usr/bin/gdb", "/usr/bin/python3", "/proc/self/exe"}) {
    std::ifstream f(path, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), {});
    if (b.size() >= 1 << 20) {
      b.resize(std::min(b.size(), n));
      return b;
    }
  }
  // Falls back to the benchmark's own executable, whatever its size.
  std::ifstream f("/proc/self/exe", std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(f)), {});
  b.resize(std::min(b.size(), n));
  return b;
}

// Meshes as games store them: vertices on smooth surfaces (position, normal,
// texture coordinate as 32-bit floats), then 16-bit triangle indices.
Bytes MakeFloats(size_t n) {
  Bytes b;
  auto put = [&b](const void* p, size_t len) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + len);
  };
  int mesh = 0;
  while (b.size() < n) {
    // Grid size and scale change per mesh, e.g. mesh 0 is 40×40 and mesh 1 is 41×47, so no two
    // meshes repeat byte for byte.
    const int rows = 40 + mesh % 30;
    const int cols = 40 + (mesh * 7) % 50;
    const float scale = 1.0f + float(mesh % 5);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        // u and v run from 0 to 1, th once around and ph pole to pole, giving a sphere whose
        // normal is its unscaled position.
        const float u = float(c) / float(cols - 1);
        const float v = float(r) / float(rows - 1);
        const float th = u * 6.2831853f;
        const float ph = v * 3.1415926f;
        const float nx = std::sin(ph) * std::cos(th);
        const float ny = std::cos(ph);
        const float nz = std::sin(ph) * std::sin(th);
        // 8 floats give 32 bytes per vertex.
        const float vert[8] = {nx * scale, ny * scale, nz * scale, nx, ny, nz, u, v};
        put(vert, sizeof vert);
      }
    }
    for (int r = 0; r + 1 < rows; ++r) {
      for (int c = 0; c + 1 < cols; ++c) {
        // a is the vertex at (r, c); each grid cell becomes two triangles. The largest grid, 69×89
        // = 6141 vertices, fits in 16 bits.
        const uint16_t a = uint16_t(r * cols + c);
        const uint16_t tri[6] = {a, uint16_t(a + cols), uint16_t(a + 1),
                                 uint16_t(a + 1), uint16_t(a + cols), uint16_t(a + cols + 1)};
        put(tri, sizeof tri);
      }
    }
    ++mesh;
  }
  // The last mesh is usually cut part way through a record.
  b.resize(n);
  return b;
}

// Incompressible input: the encoder finds almost no matches here.
Bytes MakeRandom(size_t n) {
  std::mt19937 rng(2);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Built once on first call and shared by every benchmark and the reporter. Building also encodes
// each piece with both encoders, so start-up takes a while.
std::vector<CorpusFile>& Corpus() {
  static std::vector<CorpusFile> corpus = [] {
    std::vector<CorpusFile> c;
    c.push_back({"text", MakeText(6 << 20), {}, {}});
    c.push_back({"binary", MakeBinary(4 << 20), {}, {}});
    c.push_back({"floats", MakeFloats(4 << 20), {}, {}});
    c.push_back({"random", MakeRandom(1 << 20), {}, {}});
    c.push_back({"zeros", Bytes(1 << 20, 0), {}, {}});
    // Each of the five files so far becomes a single piece covering its whole buffer.
    for (auto& f : c) f.pieces.push_back({f.data.data(), int32_t(f.data.size())});
    // 10,000 small files of 1 to 64 KB, cut from the other kinds of data.
    CorpusFile small{"small_files", {}, {}, {}};
    std::mt19937 rng(3);
    for (int k = 0; k < 10000; ++k) {
      // k % 5 takes the five kinds in turn, 2,000 pieces from each.
      const CorpusFile& from = c[size_t(k) % 5];
      // len ranges from 1024 to 1024 + 63·1024 = 65536 bytes.
      const int32_t len = int32_t(1024 + rng() % (63 * 1024 + 1));
      // at < size - len, so every piece ends inside its source.
      const int32_t at = int32_t(rng() % uint32_t(from.data.size() - size_t(len)));
      small.pieces.push_back({from.data.data() + at, len});
    }
    c.push_back(std::move(small));
    for (auto& f : c) {
      for (const Slice& s : f.pieces) {
        f.packed.push_back(refpack_reference::Encode(s.data, s.size));
        // CompressBound is the worst-case size; the buffer is cut to the real length once encoded.
        Bytes ours(size_t(CompressBound(s.size)));
        int32_t len = 0;
        CompressBuffer(s.data, s.size, ours.data(), len);
        ours.resize(size_t(len));
        // Any mismatch ends the program before any timing starts.
        if (ours != f.packed.back()) {
          std::fprintf(stderr, "output differs from the literal encoder on %s\n", f.name.c_str());
          std::exit(1);
        }
      }
    }
    return c;
  }();
  return corpus;
}

// Uncompressed bytes of all pieces; the decode benchmarks count these too, so every MB/s figure is
// in plain bytes.
int64_t TotalBytes(const CorpusFile& f) {
  int64_t n = 0;
  for (const Slice& s : f.pieces) n += s.size;
  return n;
}

// Each iteration encodes every piece; the reference returns a new vector per call, so that
// allocation is timed.
void EncodeLiteral(benchmark::State& state, size_t which) {
  const CorpusFile& f = Corpus()[which];
  for (auto _ : state) {
    for (const Slice& s : f.pieces) {
      Bytes out = refpack_reference::Encode(s.data, s.size);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(f));
}

void EncodeOurs(benchmark::State& state, size_t which) {
  const CorpusFile& f = Corpus()[which];
  // One output buffer, reused for every piece, sized for 16 MiB of input, above the largest piece
  // (6 MiB).
  Bytes out(size_t(CompressBound(16 << 20)));
  for (auto _ : state) {
    for (const Slice& s : f.pieces) {
      int32_t len = 0;
      CompressBuffer(s.data, s.size, out.data(), len);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(f));
}

// Decodes the literal encoder's outputs and discards each result.
void DecodeLiteral(benchmark::State& state, size_t which) {
  const CorpusFile& f = Corpus()[which];
  for (auto _ : state) {
    for (const Bytes& p : f.packed) {
      auto r = refpack_reference::Decode(p.data(), int32_t(p.size()));
      benchmark::DoNotOptimize(r.data.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(f));
}

void DecodeOurs(benchmark::State& state, size_t which) {
  const CorpusFile& f = Corpus()[which];
  for (auto _ : state) {
    for (const Bytes& p : f.packed) {
      // A fresh vector per piece keeps allocation inside the timing, as with the literal decoder.
      std::vector<uint8_t> out;
      int32_t len = 0;
      DecompressBuffer(p.data(), int32_t(p.size()), out, len);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(f));
}

// Console output as usual, plus the comparison table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each run's throughput in MB/s (10^6 bytes), taken from the counter that
  // SetBytesProcessed produces.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) mbps_[r.benchmark_name()] = it->second.value / 1e6;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-12s %10s %10s %7s %10s %10s %7s\n", "corpus", "enc lit", "enc ours", "ratio",
                "dec lit", "dec ours", "ratio");
    std::vector<double> encRatios;
    for (const CorpusFile& f : Corpus()) {
      // Reported names carry added suffixes such as the iteration count and real_time, so lookups
      // go by prefix. No corpus name is a prefix of another.
      const double el = Get("Encode/literal/" + f.name), eo = Get("Encode/ours/" + f.name);
      const double dl = Get("Decode/literal/" + f.name), dc = Get("Decode/ours/" + f.name);
      // A corpus whose literal runs did not happen, e.g. when filtered out, is skipped; this
      // avoids dividing by zero.
      if (el <= 0 || dl <= 0) continue;
      encRatios.push_back(eo / el);
      std::printf("%-12s %10.1f %10.1f %6.2fx %10.1f %10.1f %6.2fx\n", f.name.c_str(), el, eo,
                  eo / el, dl, dc, dc / dl);
    }
    if (!encRatios.empty()) {
      std::sort(encRatios.begin(), encRatios.end());
      const size_t m = encRatios.size();
      // For an even count it averages the middle two: ratios {1.5, 2, 3, 4} give (2 + 3) / 2 =
      // 2.5.
      const double median =
          m % 2 ? encRatios[m / 2] : (encRatios[m / 2 - 1] + encRatios[m / 2]) / 2;
      std::printf("median encoder ratio: %.2fx (MB/s, 1 MB = 10^6 bytes)\n", median);
    }
  }

 private:
  // Returns the first name, in map order, that starts with prefix; 0 when none does.
  double Get(const std::string& prefix) const {
    for (const auto& [name, v] : mbps_) {
      if (name.rfind(prefix, 0) == 0) return v;
    }
    return 0;
  }
  std::map<std::string, double> mbps_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The first Corpus() call here builds and checks the whole corpus before anything is registered.
  for (size_t k = 0; k < Corpus().size(); ++k) {
    const std::string& name = Corpus()[k].name;
    // The slow literal encoder gets a fixed, small number of passes.
    const int64_t encIters = name == "small_files" ? 1 : 2;
    benchmark::RegisterBenchmark(("Encode/literal/" + name).c_str(), EncodeLiteral, k)
        ->Iterations(encIters)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Our encoder gets twice the literal encoder's passes.
    benchmark::RegisterBenchmark(("Encode/ours/" + name).c_str(), EncodeOurs, k)
        ->Iterations(encIters * 2)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Decoders are left to the library's automatic iteration count.
    benchmark::RegisterBenchmark(("Decode/literal/" + name).c_str(), DecodeLiteral, k)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Decode/ours/" + name).c_str(), DecodeOurs, k)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // The reporter prints the usual console output, then the comparison table in Finalize.
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
