// pelkgen: writes a synthetic game directory, deterministic from a seed.
//
//   pelkgen DIR [--seed N] [--archives A] [--table-archives T] [--entries N]
//               [--bytes TOTAL] [--max-entry BYTES] [--compressed PERCENT]
//               [--missing 2,5] [--whole-compressed 1] [--manifest FILE]
//               [--sizes even|wide]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/pelkgen_lib.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: pelkgen DIR [--seed N] [--archives A] [--table-archives T]\n"
               "               [--entries N] [--bytes TOTAL] [--max-entry BYTES]\n"
               "               [--compressed PERCENT] [--missing 2,5]\n"
               "               [--whole-compressed 1] [--manifest FILE]\n"
               "               [--sizes even|wide]\n");
}

// Accepts only a non-negative decimal whose digits run to the end of the string, so "12x", "-3"
// and "" all fail; strtoll still lets leading spaces or a "+" through.
bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || v < 0) return false;
  out = v;
  return true;
}

// Splits at each comma and appends every piece to out, so a repeated option adds to the list;
// "2,5" gives 2 then 5. Because the loop runs while start <= size, a trailing comma or an empty
// string leaves an empty piece, which fails.
bool ParseList(const std::string& s, std::vector<int>& out) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    int64_t v = 0;
    if (!ParseInt(s.substr(start, comma - start), v)) return false;
    out.push_back(static_cast<int>(v));
    start = comma + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  pelkgen::Options opts;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An argument without "--" names the directory; a second such argument is a usage error.
    if (a.rfind("--", 0) != 0) {
      if (!opts.Dir.empty()) {
        Usage();
        return 2;
      }
      opts.Dir = a;
      continue;
    }
    // Every option takes a value, so an option given last is an error.
    if (i + 1 >= args.size()) {
      Usage();
      return 2;
    }
    // The pre-increment takes the value, so the loop does not read it again as an option.
    const std::string& v = args[++i];
    int64_t n = 0;
    bool ok = true;
    if (a == "--seed") {
      ok = ParseInt(v, n);
      opts.Seed = static_cast<uint64_t>(n);
    } else if (a == "--archives") {
      // The field is assigned even when the range check fails, but then the run stops below with
      // exit code 2.
      ok = ParseInt(v, n) && n >= 1 && n <= 255;
      opts.Archives = static_cast<int>(n);
    } else if (a == "--table-archives") {
      ok = ParseInt(v, n) && n <= 1000;
      opts.TableArchives = static_cast<int>(n);
    } else if (a == "--entries") {
      ok = ParseInt(v, n);
      opts.Entries = n;
    } else if (a == "--bytes") {
      ok = ParseInt(v, n);
      opts.Bytes = n;
    } else if (a == "--max-entry") {
      ok = ParseInt(v, n) && n >= 1;
      opts.MaxEntry = n;
    } else if (a == "--compressed") {
      ok = ParseInt(v, n) && n <= 100;
      opts.CompressedPercent = static_cast<int>(n);
    } else if (a == "--missing") {
      ok = ParseList(v, opts.Missing);
    } else if (a == "--whole-compressed") {
      ok = ParseList(v, opts.WholeCompressed);
    } else if (a == "--sizes") {
      ok = v == "even" || v == "wide";
      opts.WideSizes = v == "wide";
    } else if (a == "--manifest") {
      opts.Manifest = v;
    } else {
      // An unknown option also fails, and the value it took is reported with it.
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "pelkgen: bad option %s %s\n", a.c_str(), v.c_str());
      Usage();
      return 2;
    }
  }
  if (opts.Dir.empty()) {
    Usage();
    return 2;
  }
  // Exit codes: 2 for usage and bad options, 1 when generation throws, 0 on success.
  try {
    pelkgen::Generate(opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelkgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
