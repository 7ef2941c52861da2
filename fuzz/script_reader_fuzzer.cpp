// The script reader on hostile scripts. Every path the platform layer
// touches is confined to one folder and to regular files there, so that no
// fuzzed line reaches the machine's files or a device; inside it the script
// finds a few plain and packed files to copy and a Wine registry to read.
// The reader must never raise, crash or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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
// registry with one game key. Paths are relative to the box.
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

// True when the box holds exactly what PlantFiles made (and the script):
// the same names, kinds, bytes and write permission, nothing more. A script
// can copy, pack and unpack files, so most inputs leave the box as it was
// and planting it again would cost several times the reading itself. Looked
// at directly, not through the confined layer, which the box does not need.
bool BoxAsPlanted() {
  namespace fs = std::filesystem;
  const fs::path box(Box());
  std::error_code ec;
  size_t seen = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(box, ec)) {
    const fs::file_status st = e.symlink_status(ec);
    if (ec) return false;
    const std::string rel = e.path().lexically_relative(box).generic_string();
    bool known = false;
    if (fs::is_directory(st)) {
      for (const std::string& dir : PlantedDirs()) known = known || rel == dir;
    } else if (fs::is_regular_file(st) &&
               (st.permissions() & fs::perms::owner_write) != fs::perms::none) {
      if (rel == kScriptName) {
        known = true;
      } else {
        for (const PlantedFile& f : PlantedFiles()) {
          if (rel == f.path) {
            known = e.file_size(ec) == f.bytes.size() && !ec && ReadWhole(e.path()) == f.bytes;
            break;
          }
        }
      }
    }
    if (!known) return false;
    ++seen;
  }
  return !ec && seen == PlantedDirs().size() + PlantedFiles().size() + 1;
}

void PlantFiles() {
  const std::string& box = Box();
  EmptyFolder(box);
  for (const std::string& dir : PlantedDirs()) platform::CreateDir(platform::JoinPath(box, dir));
  for (const PlantedFile& f : PlantedFiles()) WriteFile(platform::JoinPath(box, f.path), f.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!BoxAsPlanted()) PlantFiles();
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
