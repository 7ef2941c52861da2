// Helpers shared by the file-system, front-end and platform tests: scoped
// temporary folders, running the built pelkFS and pelkgen in a folder of
// their own, and file bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace testutil {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The bytes of a file; "" when it is missing or a folder.
inline std::string ReadText(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes ReadBytes(const std::string& path) {
  const std::string s = ReadText(path);
  return Bytes(s.begin(), s.end());
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline void WriteBytes(const std::string& path, const Bytes& data) {
  WriteText(path, std::string(data.begin(), data.end()));
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The names in a folder, sorted, "" entries never.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A path that joins on with '/' like std::filesystem::path, and is a string
// everywhere else.
struct JoinedPath : std::string {
  JoinedPath(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit by design
  JoinedPath operator/(const std::string& name) const { return platform::JoinPath(*this, name); }
  // Where fs::path holds wide characters (MinGW) it takes no std::string
  // subclass by itself.
  operator fs::path() const { return fs::path(static_cast<const std::string&>(*this)); }  // NOLINT
};

// A fresh folder, removed with everything in it at the end of the scope.
class ScopedTempDir {
 public:
  ScopedTempDir() : path_(platform::TempFileName("pelk-e2e")) { fs::create_directories(path_); }
  ~ScopedTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  JoinedPath operator/(const std::string& name) const { return platform::JoinPath(path_, name); }

 private:
  std::string path_;
};

// Each test process gives the programs it runs a temporary folder of its
// own, removed when its tests end: what a killed run leaves there cannot
// turn up in another test's run (the next run names what it removes), and
// no test leaves anything in the system's temporary folder.
class PrivateTempFolder : public testing::Environment {
 public:
  void SetUp() override {
    path_ = platform::TempFileName("pelk-tests");
    fs::create_directories(path_);
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) platform::SetEnvVar(name, path_.c_str());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  std::string path_;
};
inline testing::Environment* const kPrivateTempFolder =
    testing::AddGlobalTestEnvironment(new PrivateTempFolder);

// Runs the body with the working directory set to dir, restoring it after.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  fs::path old_;
};

struct RunResult {
  int code = -1;
  std::string out;  // standard output, line ends as the program wrote them
  std::string err;
  std::string log;  // bytes of pelkFS.log after the run ("" when absent)
};

inline std::string Quote(const std::string& s) {
  if (platform::kPathSep == '\\') return "\"" + s + "\"";
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs exe with args in the folder cwd and collects what it left behind.
// The captured output files lie in the parent of cwd so that the program
// never sees them.
inline RunResult RunIn(const std::string& cwd, const std::string& exe,
                       const std::vector<std::string>& args) {
  const std::string outFile = cwd + ".stdout";
  const std::string errFile = cwd + ".stderr";
  const std::string rcFile = cwd + ".rc";
  std::string cmd = "cd " + std::string(platform::kPathSep == '\\' ? "/d " : "") + Quote(cwd) +
                    " && " + Quote(exe);
  for (const auto& a : args) cmd += " " + Quote(a);
  cmd += " >" + Quote(outFile) + " 2>" + Quote(errFile);
  RunResult r;
  if (platform::kPathSep == '\\') {
    // -1 means the command processor could not be started at all (seen now
    // and then under Wine on a loaded machine); the program never ran.
    for (int attempt = 0; attempt < 3; ++attempt) {
      r.code = std::system(cmd.c_str());
      if (r.code != -1) break;
    }
  } else {
    // The shell reports the plain exit code; std::system's own result is a
    // wait status here.
    cmd = "(" + cmd + "); echo $? >" + Quote(rcFile);
    std::system(cmd.c_str());
    r.code = std::atoi(ReadText(rcFile).c_str());
  }
  r.out = ReadText(outFile);
  r.err = ReadText(errFile);
  r.log = ReadText(platform::JoinPath(cwd, "pelkFS.log"));
  std::error_code ec;
  fs::remove(outFile, ec);
  fs::remove(errFile, ec);
  fs::remove(rcFile, ec);
  return r;
}

inline RunResult RunPelkFS(const std::string& cwd, const std::vector<std::string>& args) {
  return RunIn(cwd, PELKFS_EXE, args);
}

// Runs pelkgen; fails the test when it does not succeed.
inline void RunPelkGen(const std::string& cwd, const std::vector<std::string>& args) {
  const RunResult r = RunIn(cwd, PELKGEN_EXE, args);
  ASSERT_EQ(r.code, 0) << r.err;
}

// Splits text at "\n" (the console) or "\r\n" (the log), keeping empty lines;
// a final line end does not start another line.
inline std::vector<std::string> Lines(const std::string& text, const std::string& eol) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(eol, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, at - start));
    start = at + eol.size();
  }
  return out;
}

inline std::vector<std::string> ConsoleLines(const RunResult& r) {
  return Lines(r.out, platform::kPathSep == '\\' ? "\r\n" : "\n");
}
inline std::vector<std::string> LogLines(const RunResult& r) { return Lines(r.log, "\r\n"); }

// The banner every run starts with.
inline std::vector<std::string> Banner() { return {"pelkFS v.3 [2026-12-12] PUBLIC USE", "", ""}; }

// The lines after the banner; fails when the banner is not there.
inline std::vector<std::string> AfterBanner(const std::vector<std::string>& lines) {
  const auto banner = Banner();
  EXPECT_GE(lines.size(), banner.size());
  if (lines.size() < banner.size()) return {};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), banner);
  return std::vector<std::string>(lines.begin() + 3, lines.end());
}

// Little- and big-endian 32-bit values as bytes, for expected file images.
inline void PutLE(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutBE(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t GetLE(const Bytes& b, size_t at) {
  return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
         uint32_t(b.at(at + 3)) << 24;
}

inline void PutName16(Bytes& b, const std::string& name) {
  for (size_t i = 0; i < 16; ++i) b.push_back(i < name.size() ? uint8_t(name[i]) : 0);
}

// A table file image: header, the name fields, second block, raw entries
// and (optionally) the trailing copy of the end marker.
inline Bytes TableImage(const std::vector<std::string>& fields, int32_t entrySize,
                        int32_t entryCount, const Bytes& entries, bool trailer = true) {
  Bytes b = {'B', 'F', 'A', 'T'};
  PutLE(b, 0);
  PutLE(b, uint32_t(fields.size()));
  for (const auto& f : fields) PutName16(b, f);
  PutLE(b, 0xFFFFFFFFu);
  PutLE(b, uint32_t(entrySize));
  PutLE(b, uint32_t(entryCount));
  b.insert(b.end(), entries.begin(), entries.end());
  if (trailer) PutLE(b, 0xFFFFFFFFu);
  return b;
}

}  // namespace testutil
