// The table reader on damaged and hostile tables. A table it takes must
// answer lookups as a scan from the start would, and survive Save and a
// second load unchanged; one it refuses must be refused with EFileError.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fat/pelkFATclass.h"
#include "platform/platform.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fat_reader_fuzzer: %s\n", what.c_str());
  std::abort();
}

// Declared ahead so that RemoveRoot, the exit handler, can call it before its definition.
const std::string& Root();

// Deletes the two files each input may leave behind, then the folder itself.
void RemoveRoot() {
  platform::DeleteFile(platform::JoinPath(Root(), "pelk.fat"));
  platform::DeleteFile(platform::JoinPath(Root(), "saved.fat"));
  platform::RemoveDir(Root());
}

const std::string& Root() {
  // Never destroyed: the exit handler still needs it.
  static const std::string* root = new std::string([] {
    // Made on the first call only, so the folder is created and the exit handler registered once
    // per process.
    std::string dir = platform::TempFileName("pelk-fatfuzz");
    if (!platform::CreateDir(dir)) Fail("cannot create " + dir);
    std::atexit(RemoveRoot);
    return dir;
  }());
  return *root;
}

// The reference answer for IndexOf: a linear pass that joins the two hash halves, HashHigh 0x1 and
// HashLow 0x2 giving 0x100000002, and returns the first matching index, or -1 when none matches.
int32_t ScanFor(const TpelkFAT& fat, const std::string& name) {
  const uint64_t hash = NameHash(name);
  for (size_t i = 0; i < fat.Entries.size(); ++i) {
    const TFatEntry& e = fat.Entries[i];
    if (((uint64_t(e.HashHigh) << 32) | e.HashLow) == hash) return static_cast<int32_t>(i);
  }
  return -1;
}

// Compares every field, reserved ones included, so that a save dropping or altering any byte of an
// entry is caught.
bool SameEntry(const TFatEntry& a, const TFatEntry& b) {
  return a.HashLow == b.HashLow && a.HashHigh == b.HashHigh && a.FileIndex == b.FileIndex &&
         a.Size == b.Size && a.Archive == b.Archive && a.Compressed == b.Compressed &&
         a.Reserved2[0] == b.Reserved2[0] && a.Reserved2[1] == b.Reserved2[1] &&
         a.Reserved == b.Reserved;
}

// Header fields first, then the entries in order; entry order matters because IndexOf returns
// positions.
void CheckSame(const TpelkFAT& a, const TpelkFAT& b) {
  if (std::memcmp(a.Magic, b.Magic, 4) != 0 || a.Reserved != b.Reserved ||
      a.ArchiveCount != b.ArchiveCount || a.EndMarker != b.EndMarker ||
      a.EntrySize != b.EntrySize || a.EntryCount != b.EntryCount ||
      a.ArchiveNames != b.ArchiveNames || a.Entries.size() != b.Entries.size()) {
    Fail("table changed on save and load");
  }
  for (size_t i = 0; i < a.Entries.size(); ++i) {
    if (!SameEntry(a.Entries[i], b.Entries[i])) Fail("entry changed on save and load");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = platform::JoinPath(Root(), "pelk.fat");
  const std::string copy = platform::JoinPath(Root(), "saved.fat");
  {
    // The inner scope closes the stream, so the bytes are on disk before the table reader opens
    // the file.
    platform::FileStream out(input, platform::FileStream::Mode::kCreate);
    out.Write(data, static_cast<int64_t>(size));
  }
  std::unique_ptr<TpelkFAT> loaded;
  // Only EFileError counts as a refusal; any other exception leaves the fuzzer and is reported as
  // a crash.
  try {
    loaded = std::make_unique<TpelkFAT>(input);
  } catch (const EFileError&) {
    // A refused table; nothing more to check.
  }
  if (loaded) {
    TpelkFAT& fat = *loaded;
    if (fat.ArchiveCount < 0 || fat.EntryCount < 0) Fail("negative count taken");
    if (fat.ArchiveNames.size() != static_cast<size_t>(fat.ArchiveCount)) Fail("names mismatch");
    if (fat.Entries.size() != static_cast<size_t>(fat.EntryCount)) Fail("entries mismatch");

    // Every stored archive name, plus a name that may be absent and the empty name, so both hits
    // and misses are compared.
    std::vector<std::string> names = fat.ArchiveNames;
    names.push_back("data/kit.bin");
    names.push_back("");
    for (const std::string& name : names) {
      if (fat.IndexOf(name) != ScanFor(fat, name)) Fail("IndexOf differs from a scan");
    }

    // A table that loaded must save and load again, unchanged.
    fat.FileName = copy;
    try {
      fat.Save();
      TpelkFAT again(copy);
      CheckSame(fat, again);
    } catch (const EFileError& e) {
      Fail(std::string("saved table does not load: ") + e.what());
    }
  }
  // Both files are removed after every input, so the next one starts without either.
  platform::DeleteFile(input);
  platform::DeleteFile(copy);
  return 0;
}
