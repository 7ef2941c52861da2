// The script reader on hostile scripts. Every path the platform layer
// touches is confined to one folder and to regular files there, so that no
// fuzzed line reaches the machine's files or a device; inside it the script
// finds a few plain and packed files to copy and a Wine registry to read.
// The reader must never raise, crash or hang.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "compress/pelkCompr.h"
#include "platform/platform.h"
#include "script/PFSscnparser.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "script_reader_fuzzer: %s\n", what.c_str());
  std::abort();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  platform::FileStream out(path, platform::FileStream::Mode::kCreate);
  out.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

const std::string& Box();
void EmptyFolder(const std::string& dir);

void RemoveBox() {
  EmptyFolder(Box());
  std::filesystem::current_path(platform::DirName(Box()));
  platform::SetSandboxRoot("");
  platform::RemoveDir(Box());
}

// Fuzzed paths are relative to the box, so the fuzzer works inside it; give
// libFuzzer absolute corpus and artifact paths.
const std::string& Box() {
  // Never destroyed: the exit handler still needs it.
  static const std::string* box = new std::string([] {
    const std::string dir = platform::TempFileName("pelk-scriptfuzz");
    if (!platform::CreateDir(dir)) Fail("cannot create " + dir);
    const std::string wine = platform::JoinPath(dir, "wine");
    platform::SetEnvVar("WINEPREFIX", wine.c_str());
    std::filesystem::current_path(dir);
    platform::SetSandboxRoot(dir);
    std::atexit(RemoveBox);
    return dir;
  }());
  return *box;
}

void EmptyFolder(const std::string& dir) {
  for (const platform::DirEntry& e : platform::ListDir(dir)) {
    const std::string path = platform::JoinPath(dir, e.name);
    if (e.isDir) {
      EmptyFolder(path);
      platform::RemoveDir(path);
    } else {
      platform::ClearReadOnly(path);
      platform::DeleteFile(path);
    }
  }
}

// What a script may work on: plain and packed files, a game folder, a
// registry with one game key. Paths are relative to the box, with '/'.
struct PlantedFile {
  std::string path;
  std::string bytes;
};

const std::vector<std::string>& PlantedDirs() {
  static const std::vector<std::string> dirs{"files", "game", "wine"};
  return dirs;
}

const std::vector<PlantedFile>& PlantedFiles() {
  static const std::vector<PlantedFile> files = [] {
    const std::string plain(300, 'k');
    std::vector<uint8_t> packed(static_cast<size_t>(CompressBound(300)));
    int32_t packedLen = 0;
    CompressBuffer(reinterpret_cast<const uint8_t*>(plain.data()), 300, packed.data(), packedLen);
    return std::vector<PlantedFile>{
        {"files/plain.bin", plain},
        {"files/packed.bin",
         std::string(reinterpret_cast<const char*>(packed.data()), size_t(packedLen))},
        {"game/pelk.fat", "BFAT"},
        {"game/zdata_00.big", "BIGF"},
        {"wine/system.reg",
         "WINE REGISTRY Version 2\n"
         "[Software\\\\Pelk\\\\Game] 1700000000\n"
         "\"Path\"=\"C:\\\\Games\\\\Pelk\"\n"
         "\"Name\"=\"game\"\n"},
    };
  }();
  return files;
}

// A planted path as the system spells it.
std::string InBox(const std::string& rel) {
  std::string path = rel;
  std::replace(path.begin(), path.end(), '/', platform::kPathSep);
  return platform::JoinPath(Box(), path);
}

// The script file, written anew for every input.
constexpr const char* kScriptName = "script.pfs";

std::string ReadWhole(const std::filesystem::path& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (!f) return bytes;
  char block[512];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, got);
  std::fclose(f);
  return bytes;
}

// The permissions of a file as planted; unknown until the first planting.
std::filesystem::perms& PlantedPerms() {
  static std::filesystem::perms perms = std::filesystem::perms::unknown;
  return perms;
}

void RemoveEntry(const std::filesystem::path& path, const std::filesystem::file_status& st) {
  namespace fs = std::filesystem;
  if (fs::is_directory(st)) {
    EmptyFolder(path.string());
    platform::RemoveDir(path.string());
  } else if (fs::is_regular_file(st)) {
    platform::ClearReadOnly(path.string());
    platform::DeleteFile(path.string());
  } else {
    // Not for the confined layer: a link or another kind of entry.
    std::error_code ec;
    fs::remove(path, ec);
  }
}

// Brings the box back to what planting it afresh makes, the script aside,
// which every input writes anew: the same names, kinds, bytes and
// permissions, nothing more. A script can copy, pack and unpack files; most
// inputs leave the box as it was, and the rest change a file or two, so only
// what differs is removed and made again. Looked at directly, not through
// the confined layer, which the harness's own folder does not need.
void TidyBox() {
  namespace fs = std::filesystem;
  const fs::path box(Box());
  const std::vector<std::string>& dirs = PlantedDirs();
  const std::vector<PlantedFile>& files = PlantedFiles();
  std::vector<bool> dirRight(dirs.size(), false);
  std::vector<bool> fileRight(files.size(), false);
  std::vector<std::pair<fs::path, fs::file_status>> wrong;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(box, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    const std::string rel = it->path().lexically_relative(box).generic_string();
    bool right = false;
    if (fs::is_directory(st)) {
      for (size_t k = 0; k < dirs.size(); ++k) {
        if (rel == dirs[k]) right = dirRight[k] = true;
      }
    } else if (fs::is_regular_file(st) && st.permissions() == PlantedPerms()) {
      right = rel == kScriptName;
      for (size_t k = 0; k < files.size(); ++k) {
        if (rel != files[k].path) continue;
        right = fileRight[k] = it->file_size(ec) == files[k].bytes.size() && !ec &&
                               ReadWhole(it->path()) == files[k].bytes;
      }
    }
    if (!right) {
      wrong.emplace_back(it->path(), st);
      if (fs::is_directory(st)) it.disable_recursion_pending();
    }
  }
  if (ec) {
    // The listing broke off: plant everything afresh.
    EmptyFolder(Box());
    wrong.clear();
    dirRight.assign(dirs.size(), false);
    fileRight.assign(files.size(), false);
  }
  for (const auto& [path, st] : wrong) RemoveEntry(path, st);
  for (size_t k = 0; k < dirs.size(); ++k) {
    if (!dirRight[k]) platform::CreateDir(InBox(dirs[k]));
  }
  for (size_t k = 0; k < files.size(); ++k) {
    if (!fileRight[k]) WriteFile(InBox(files[k].path), files[k].bytes);
  }
  if (PlantedPerms() == fs::perms::unknown) {
    PlantedPerms() = fs::symlink_status(InBox(files.front().path)).permissions();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TidyBox();
  const std::string script = platform::JoinPath(Box(), kScriptName);
  WriteFile(script, std::string(reinterpret_cast<const char*>(data), size));
  scnparser reader(script);
  // Every task the reader accepted names a file it could see.
  // (a script can create and overwrite files, never remove them).
  for (const TTask& t : reader.Tasks) {
    if (t.Action > taDelete) Fail("unknown action taken");
    const bool needsSource =
        t.Action == taReplace || t.Action == taAdd || t.Action == taAddOrReplace;
    if (needsSource && !platform::FileExists(t.ExternalFile)) Fail("task without its file");
  }
  return 0;
}
