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
// registry with one game key.
void PlantFiles() {
  const std::string& box = Box();
  EmptyFolder(box);
  const std::string files = platform::JoinPath(box, "files");
  const std::string game = platform::JoinPath(box, "game");
  const std::string wine = platform::JoinPath(box, "wine");
  platform::CreateDir(files);
  platform::CreateDir(game);
  platform::CreateDir(wine);

  const std::string plain(300, 'k');
  WriteFile(platform::JoinPath(files, "plain.bin"), plain);
  std::vector<uint8_t> packed(static_cast<size_t>(CompressBound(300)));
  int32_t packedLen = 0;
  CompressBuffer(reinterpret_cast<const uint8_t*>(plain.data()), 300, packed.data(), packedLen);
  WriteFile(platform::JoinPath(files, "packed.bin"),
            std::string(reinterpret_cast<const char*>(packed.data()), size_t(packedLen)));
  WriteFile(platform::JoinPath(game, "pelk.fat"), "BFAT");
  WriteFile(platform::JoinPath(game, "zdata_00.big"), "BIGF");
  WriteFile(platform::JoinPath(wine, "system.reg"),
            "WINE REGISTRY Version 2\n"
            "[Software\\\\Pelk\\\\Game] 1700000000\n"
            "\"Path\"=\"C:\\\\Games\\\\Pelk\"\n"
            "\"Name\"=\"game\"\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlantFiles();
  const std::string script = platform::JoinPath(Box(), "script.pfs");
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
