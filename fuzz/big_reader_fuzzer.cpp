// The archive reader on damaged and hostile archives: Open, FindEntry,
// FillTableEntry for every entry and UnpackAll into a fresh folder. Nothing
// may crash, hang, allocate absurd amounts or write anywhere but into that
// folder; a whole-file compressed archive's decoded copy must be gone again
// after Release.
//
// A whole-file compressed archive is decoded in full before its directory is
// read. An input stating up to 16 MiB would cost that much memory and
// writing each time and hold the fuzzer to a few dozen inputs per second,
// so inputs stating more than kMaxPlain bytes are passed over; the unit
// tests open large ones.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "compress/pelkCompr.h"
#include "fat/pelkFATclass.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kMaxPlain = 64 * 1024;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "big_reader_fuzzer: %s\n", what.c_str());
  std::abort();
}

const std::string& Root();
void EmptyFolder(const std::string& dir);

void RemoveRoot() {
  EmptyFolder(Root());
  platform::RemoveDir(Root());
}

// One folder per process holds the archive, the unpack folder and, as the
// temp folder, the decoded copy of a compressed archive, so that anything the
// run leaves or writes elsewhere shows up in its listing. Both stay from
// input to input: the archive is rewritten in place and the unpack folder
// emptied, which costs a fraction of making them anew.
const std::string& Root() {
  // Never destroyed: the exit handler still needs it.
  static const std::string* root = new std::string([] {
    std::string dir = platform::TempFileName("pelk-bigfuzz");
    if (!platform::CreateDir(dir)) Fail("cannot create " + dir);
    if (!platform::CreateDir(platform::JoinPath(dir, "out"))) Fail("cannot create " + dir + "/out");
    // TMPDIR on POSIX; Windows asks TMP, then TEMP.
    for (const char* var : {"TMPDIR", "TMP", "TEMP"}) platform::SetEnvVar(var, dir.c_str());
    std::atexit(RemoveRoot);
    return dir;
  }());
  return *root;
}

void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  platform::FileStream out(path, platform::FileStream::Mode::kCreate);
  out.Write(data, static_cast<int64_t>(size));
}

void EmptyFolder(const std::string& dir) {
  for (const platform::DirEntry& e : platform::ListDir(dir)) {
    const std::string path = platform::JoinPath(dir, e.name);
    if (e.isDir) {
      EmptyFolder(path);
      platform::RemoveDir(path);
    } else {
      platform::DeleteFile(path);
    }
  }
}

// The root may hold the archive and the unpack folder, which may hold only
// plain files; those are removed for the next input.
void CheckNothingEscaped(const std::string& archive, const std::string& unpack) {
  bool archiveSeen = false;
  bool unpackSeen = false;
  for (const platform::DirEntry& e : platform::ListDir(Root())) {
    const std::string path = platform::JoinPath(Root(), e.name);
    if (path == archive && !e.isDir) {
      archiveSeen = true;
    } else if (path == unpack && e.isDir) {
      unpackSeen = true;
    } else {
      Fail("left or wrote outside the unpack folder: " + path);
    }
  }
  if (!archiveSeen || !unpackSeen) Fail("the archive or the unpack folder went missing");
  for (const platform::DirEntry& e : platform::ListDir(unpack)) {
    if (e.isDir) Fail("unpack made a folder: " + e.name);
    if (!platform::DeleteFile(platform::JoinPath(unpack, e.name))) Fail("cannot remove " + e.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t n = int32_t(std::min<size_t>(size, INT_MAX));
  if (n >= 2 && data[0] == 0x10 && data[1] == 0xFB && StatedSize(data, n) > kMaxPlain) return 0;
  const std::string archive = platform::JoinPath(Root(), "in.big");
  const std::string unpack = platform::JoinPath(Root(), "out");
  WriteInput(archive, data, size);

  {
    TpelkBIG big(archive);
    try {
      if (big.Open() == 0) {
        if (static_cast<size_t>(big.EntryCount) != big.Entries.size()) Fail("count mismatch");
        if (!big.Entries.empty()) {
          const int32_t first = big.FindEntry(big.Entries.front().Name);
          if (first != 0) Fail("FindEntry missed the first entry");
        }
        big.FindEntry("data/kit.bin");
        for (int32_t i = 0; i < big.EntryCount; ++i) {
          TFatEntry entry;
          big.FillTableEntry(i, entry);
          if (entry.FileIndex != i) Fail("table entry with the wrong index");
        }
        const std::vector<std::string> refused = big.UnpackAll(unpack, true);
        for (const std::string& name : refused) {
          if (IsExportableName(name)) Fail("refused an exportable name");
        }
      }
    } catch (const EFileError&) {
      // Entry data past the end of the archive raises "Stream read error".
    }
    big.Release();
  }
  CheckNothingEscaped(archive, unpack);
  return 0;
}
