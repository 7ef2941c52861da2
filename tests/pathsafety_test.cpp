// Names that come from a table or an archive never lead out of the folders
// the user named, run through the built program; and the platform's sandbox
// that the script fuzzer runs in confines every path to its folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fat/pelkint.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"
#include "tests/test_util.h"
#include "tools/pelkgen_lib.h"

namespace {

using testutil::Bytes;
using testutil::ScopedTempDir;
namespace fs = std::filesystem;

struct RawEntry {
  std::string name;
  std::string data;
};

// An archive with exactly these names, which the tool itself would never
// write: header, directory, then each entry's bytes right after it.
Bytes RawArchive(const std::vector<RawEntry>& entries) {
  size_t dirEnd = 16;
  for (const RawEntry& e : entries) dirEnd += 9 + e.name.size();
  Bytes b = {'B', 'I', 'G', 'F'};
  size_t total = dirEnd;
  for (const RawEntry& e : entries) total += e.data.size();
  testutil::PutLE(b, uint32_t(total));
  testutil::PutBE(b, uint32_t(entries.size()));
  testutil::PutBE(b, uint32_t(dirEnd));
  size_t offset = dirEnd;
  for (const RawEntry& e : entries) {
    testutil::PutBE(b, uint32_t(offset));
    testutil::PutBE(b, uint32_t(e.data.size()));
    b.insert(b.end(), e.name.begin(), e.name.end());
    b.push_back(0);
    offset += e.data.size();
  }
  for (const RawEntry& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

// Every file below dir (relative path -> bytes), to compare before and after.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() ? testutil::ReadText(e.path().string()) : "<dir>";
  }
  return out;
}

// The expectations below spell POSIX paths ('/' separators, absolute paths
// from "/"); the Windows forms are the Windows tests' business.
#define SKIP_UNLESS_POSIX()                                                   \
  if (platform::kPathSep != '/') GTEST_SKIP() << "POSIX-only: POSIX path forms, links and pipes"

bool Opens(const std::string& path, platform::FileStream::Mode mode) {
  try {
    platform::FileStream f(path, mode);
    return true;
  } catch (const EFileError&) {
    return false;
  }
}

bool HasLineContaining(const testutil::RunResult& r, const std::string& text) {
  return r.log.find(text) != std::string::npos;
}

// --- archive names from the table ---

TEST(PathSafety, TableArchiveNamesOutsideTheDirectoryAreNeverTouched) {
  SKIP_UNLESS_POSIX();
  ScopedTempDir work;
  const std::string game = work / "game";
  fs::create_directories(game);
  fs::create_directories(work / "game" / "sub");
  const Bytes victim = RawArchive({{"victim.bin", "must stay"}});
  testutil::WriteBytes(work / "victim.big", victim);
  testutil::WriteBytes(work / "game" / "sub" / "x.big", victim);
  // An absolute name has to fit the 16-byte field, so the victim for it lies
  // in the root of the temporary folder.
  const std::string absName = "/tmp/pk" + std::to_string(std::random_device{}() % 100000) + ".big";
  testutil::WriteBytes(absName, victim);
  const std::vector<std::string> names = {"..", "../victim.big", absName, "sub/x.big", "."};
  pelkgen::WriteArchive(work / "game" / "zdata_05.big", {{"data/kit.bin", Bytes(300, 'k')}});
  std::vector<std::string> fields = names;
  fields.push_back("zdata_05.big");
  testutil::WriteBytes(work / "game" / "pelk.fat", testutil::TableImage(fields, 20, 0, {}));

  const std::string out = work / "out";
  fs::create_directories(out);
  const auto before = Snapshot(work.path());
  struct Mode {
    std::vector<std::string> args;
  };
  const std::vector<Mode> modes = {{{"-fix", game}}, {{"-o", game, out}}, {{"-l", game}}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.args[0]);
    const testutil::RunResult r = testutil::RunPelkFS(work.path(), m.args);
    EXPECT_EQ(r.code, 0) << r.out;
    for (const std::string& name : names) {
      EXPECT_TRUE(HasLineContaining(r, MsgUnsafeArchiveName(name))) << name << "\n" << r.log;
    }
    EXPECT_EQ(testutil::ReadBytes(work / "victim.big"), victim);
    EXPECT_EQ(testutil::ReadBytes(work / "game" / "sub" / "x.big"), victim);
    EXPECT_EQ(testutil::ReadBytes(absName), victim);
  }
  // The only changes: the table, the header file of the one plain archive,
  // the record of the -fix run, the log and what "-o" put into its target.
  auto after = Snapshot(work.path());
  for (auto it = after.begin(); it != after.end();) {
    it = it->first.rfind("game/pelkFS.undo", 0) == 0 ? after.erase(it) : std::next(it);
  }
  for (const char* changed : {"game/pelk.fat", "game/zdata_05.bh", "pelkFS.log",
                                     "out/data!kit.bin"}) {
    after.erase(changed);
  }
  auto expected = before;
  expected.erase("game/pelk.fat");
  EXPECT_EQ(after, expected);
  fs::remove(absName);
}

// --- entry names from an archive ---

const std::vector<RawEntry> kHostileEntries = {
    {"..", "dotdot"},          {".", "dot"},           {"", "empty"},
    {"/tmp/pelk-abs", "abs"},  {"../escape", "up"},    {"a/../../b", "deep"},
    {"fine.txt", "fine"},      {"dir/file.txt", "sub"}};

TEST(PathSafety, ExtractAllKeepsHostileEntryNamesInsideTheTarget) {
  SKIP_UNLESS_POSIX();
  ScopedTempDir work;
  const std::string game = work / "game";
  const std::string out = work / "target" / "out";
  fs::create_directories(game);
  fs::create_directories(out);
  testutil::WriteBytes(work / "game" / "zdata_00.big", RawArchive(kHostileEntries));
  testutil::WriteBytes(work / "game" / "pelk.fat",
                       testutil::TableImage({"zdata_00.big"}, 20, 0, {}));
  const auto before = Snapshot(work.path());

  const testutil::RunResult r = testutil::RunPelkFS(work.path(), {"-o", game, out});
  // The names it cannot make are left out with a WARNING each, and exit 1.
  EXPECT_EQ(r.code, 1) << r.out;
  // "/" becomes "!", so every name that holds one stays a plain file name.
  EXPECT_EQ(testutil::Names(out),
            (std::vector<std::string>{"!tmp!pelk-abs", "..!escape", "a!..!..!b", "dir!file.txt",
                                      "fine.txt"}));
  for (const char* refused : {"..", ".", ""}) {
    EXPECT_TRUE(HasLineContaining(r, MsgRefusedEntryName(refused, game + "/zdata_00.big")))
        << "'" << refused << "'\n" << r.log;
  }
  EXPECT_FALSE(testutil::Exists("/tmp/pelk-abs"));
  auto after = Snapshot(work.path());
  for (const std::string& name : testutil::Names(out)) after.erase("target/out/" + name);
  after.erase("pelkFS.log");
  EXPECT_EQ(after, before);
}

TEST(PathSafety, ScriptOnAnArchiveWithHostileNamesLeavesItAndItsSurroundings) {
  SKIP_UNLESS_POSIX();
  ScopedTempDir work;
  const std::string game = work / "game";
  fs::create_directories(game);
  testutil::WriteBytes(work / "game" / "zdata_00.big", RawArchive(kHostileEntries));
  testutil::WriteBytes(work / "game" / "pelk.fat",
                       testutil::TableImage({"zdata_00.big"}, 20, 0, {}));
  // -fix first, so that the table knows the entries a script names.
  ASSERT_EQ(testutil::RunPelkFS(work.path(), {"-fix", game}).code, 0);
  testutil::WriteText(work / "new.txt", "a longer replacement for fine.txt");
  testutil::WriteText(work / "s.pfs", "mountfs game\r\n-r fine.txt, new.txt\r\n");
  const Bytes archive = testutil::ReadBytes(work / "game" / "zdata_00.big");
  const auto before = Snapshot(work.path());

  const testutil::RunResult r = testutil::RunPelkFS(work.path(), {"s.pfs"});
  // The archive cannot go through an unpack folder whole, so it is not
  // rebuilt; whatever the run says about it, nothing lands outside.
  EXPECT_EQ(testutil::ReadBytes(work / "game" / "zdata_00.big"), archive) << r.log;
  auto after = Snapshot(work.path());
  after.erase("pelkFS.log");
  after.erase("game/pelk.fat");
  after.erase("game/zdata_00.bh");
  auto expected = before;
  expected.erase("pelkFS.log");
  expected.erase("game/pelk.fat");
  expected.erase("game/zdata_00.bh");
  EXPECT_EQ(after, expected) << r.log;
  EXPECT_FALSE(testutil::Exists("/tmp/pelk-abs"));
  EXPECT_FALSE(testutil::Exists(work / "escape"));
}

// --- the sandbox ---

// Lifts the sandbox however the test ends.
struct SandboxGuard {
  explicit SandboxGuard(const std::string& root) { platform::SetSandboxRoot(root); }
  ~SandboxGuard() { platform::SetSandboxRoot(""); }
};

TEST(Sandbox, ConfinesPathsToItsFolderAndToRegularFiles) {
  SKIP_UNLESS_POSIX();
  ScopedTempDir work;
  const std::string box = work / "box";
  fs::create_directories(box + "/sub");
  testutil::WriteText(work / "outside.txt", "outside");
  testutil::WriteText(box + "/inside.txt", "inside");
  // Beside the box, its name starting with the box's.
  testutil::WriteText(work / "boxed.txt", "outside");
  fs::create_symlink(work / "outside.txt", box + "/link.txt");
  fs::create_directory_symlink(work.path(), box + "/linkdir");
  // A pipe would block the open that reads it.
  ASSERT_EQ(std::system(("mkfifo " + testutil::Quote(box + "/fifo")).c_str()), 0);

  SandboxGuard guard(box);
  EXPECT_TRUE(platform::FileExists(box + "/inside.txt"));
  EXPECT_TRUE(platform::DirExists(box + "/sub"));
  EXPECT_TRUE(platform::DirExists(box));
  EXPECT_TRUE(Opens(box + "/sub/new.bin", platform::FileStream::Mode::kCreate));

  const std::vector<std::string> refused = {
      work / "outside.txt", box + "/../outside.txt", box + "/sub/../../outside.txt",
      box + "/link.txt",    box + "/linkdir/outside.txt", box + "/fifo", "/etc/hostname",
      "/dev/zero",          work / "boxed.txt",          box + "/sub/../../boxed.txt"};
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(platform::FileExists(path));
    EXPECT_EQ(platform::FileLength(path), -1);
    EXPECT_FALSE(Opens(path, platform::FileStream::Mode::kRead));
    EXPECT_FALSE(Opens(path, platform::FileStream::Mode::kReadWrite));
    EXPECT_FALSE(Opens(path, platform::FileStream::Mode::kCreate));
    EXPECT_FALSE(platform::DeleteFile(path));
    EXPECT_FALSE(platform::SetReadOnly(path, true));
    EXPECT_FALSE(platform::CopyFileReplacing(box + "/inside.txt", path));
    EXPECT_FALSE(platform::RenameReplacing(box + "/inside.txt", path));
  }
  EXPECT_FALSE(platform::CreateDir(work / "newdir"));
  EXPECT_FALSE(platform::DirExists(work.path()));
  EXPECT_THROW(platform::ListDir(work.path()), EFileError);
  EXPECT_THROW(platform::ReplacingFile replacing(work / "outside.txt"), EFileError);
  EXPECT_EQ(testutil::ReadText(work / "outside.txt"), "outside");
  EXPECT_EQ(testutil::ReadText(work / "boxed.txt"), "outside");
  EXPECT_EQ(testutil::ReadText(box + "/inside.txt"), "inside");
}

TEST(Sandbox, RelativePathsCountFromTheWorkingDirectory) {
  SKIP_UNLESS_POSIX();
  ScopedTempDir work;
  const std::string box = work / "box";
  fs::create_directories(box);
  testutil::WriteText(work / "outside.txt", "outside");
  testutil::WriteText(box + "/inside.txt", "inside");
  testutil::ScopedChdir here(box);
  SandboxGuard guard(box);
  EXPECT_TRUE(platform::FileExists("inside.txt"));
  EXPECT_TRUE(platform::FileExists("./INSIDE.TXT"));  // still found without case
  EXPECT_FALSE(platform::FileExists("../outside.txt"));
  EXPECT_FALSE(platform::CopyFileReplacing("inside.txt", "../copy.txt"));
  EXPECT_FALSE(testutil::Exists(work / "copy.txt"));
}

TEST(Sandbox, LiftedWithAnEmptyRoot) {
  SKIP_UNLESS_POSIX();
  ScopedTempDir work;
  testutil::WriteText(work / "outside.txt", "outside");
  {
    SandboxGuard guard(work / "box");
    EXPECT_FALSE(platform::FileExists(work / "outside.txt"));
  }
  EXPECT_TRUE(platform::FileExists(work / "outside.txt"));
  EXPECT_TRUE(platform::SandboxAllows("/dev/zero"));
}

}  // namespace
