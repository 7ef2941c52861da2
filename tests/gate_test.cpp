// The lock of a home folder, the gate every write passes, the one form of a
// recorded path, the folder no task writes into, the names "-x" never makes
// and the text of a failed write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/pelkUndoCmds.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"
#include "script/PFSscnparser.h"
#include "tests/test_util.h"
#include "undo/pelkUndo.h"

namespace {

namespace fs = std::filesystem;
using testutil::ScopedTempDir;
using Files = std::map<std::string, std::string>;

// True when part occurs anywhere in text; an empty part always matches, because find of an empty
// string returns 0.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every file below dir with its bytes: the state a run changes and its undo
// puts back. The records, the log, the scripts and the sources left out.
Files Contents(const std::string& dir) {
  Files out;
  // With the error_code overload, a missing dir gives the end iterator instead of throwing, so
  // Contents of a missing folder is an empty map.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    // Names are compared exactly, so only the record folder spelled as undo::kUndoFolder is
    // skipped, and "src" is skipped at any depth.
    if (name == undo::kUndoFolder || name == "src") {
      // Without this the iterator would still descend into the skipped folder on the next
      // increment and list its files.
      it.disable_recursion_pending();
      continue;
    }
    // Folders are skipped here and only files are kept; the name filters match at any depth, and a
    // file named exactly ".pfs" is kept because the name must be longer than four characters.
    if (!it->is_regular_file() || name == "pelkFS.log" || name == "manifest" ||
        (name.size() > 4 && name.substr(name.size() - 4) == ".pfs"))
      continue;
    // Keys are relative paths with forward slashes, for example "game/pelk.fat", so snapshots
    // compare equal on every platform and match the literal keys the tests look up.
    out[fs::relative(it->path(), dir).generic_string()] = testutil::ReadText(it->path().string());
  }
  return out;
}

// A small generated game in work/game, a folder out/ beside it and sources
// in src/.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_ / "work";
    for (const char* d : {"", "src", "out"}) platform::CreateDir(platform::JoinPath(work_, d));
    testutil::RunPelkGen(work_, {"game", "--seed", "5", "--archives", "2", "--entries", "12",
                                 "--bytes", "60000", "--manifest", "manifest"});
    // Each manifest line is read as an archive number, a tab and an entry name of at most 127
    // characters, which fits n[128]; lines without both fields are ignored.
    for (const auto& line : platform::ReadLines(Work("manifest"))) {
      char n[128];
      int archive = 0;
      if (std::sscanf(line.c_str(), "%d\t%127[^\t]", &archive, n) == 2) names_.push_back(n);
    }
    // The tests index names_[0] through names_[3], so at least four entries are required.
    ASSERT_GE(names_.size(), 4u);
  }

  std::string Work(const std::string& name) const {
    return platform::JoinPath(work_, platform::FromUserPath(name));
  }
  // A source file of n bytes, different for every call.
  std::string Source(size_t n) {
    // The name uses the count before the increment and the fill byte the count after it: the first
    // call writes src/s0.bin filled with 'b', the second src/s1.bin filled with 'c'.
    const std::string name = "src/s" + std::to_string(sources_++) + ".bin";
    testutil::WriteText(Work(name), std::string(n, static_cast<char>('a' + sources_)));
    return name;
  }
  testutil::RunResult Run(const std::vector<std::string>& args) {
    return testutil::RunPelkFS(work_, args);
  }
  // Writes the script into the working folder and runs it as the only argument.
  testutil::RunResult Script(const std::string& text, const std::string& name = "run.pfs") {
    testutil::WriteText(Work(name), text);
    return Run({name});
  }

  ScopedTempDir dir_;
  std::string work_;
  std::vector<std::string> names_;
  int sources_ = 0;
};

// ---- one changing command at a time ----

TEST_F(GateTest, ChangingCommandsRefuseWhileAnotherHoldsTheFolder) {
  // This first run leaves a record, so the later undo has something to restore and the lock file's
  // folder exists.
  ASSERT_EQ(Script("mountfs game\n-r " + names_[0] + ", " + Source(40) + "\n").code, 0);
  const Files before = Contents(work_);
  // The expected refusal names this process's id, because this process takes the lock below.
  const std::string refusal = "FATAL   " + MsgAnotherRun(platform::CurrentProcessId(), "game");
  testutil::WriteText(Work("copy.pfs"), "mountfs game\n-cp out/new.bin, " + Source(10) +
                                            "\n-r " + names_[1] + ", " + Source(30) + "\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // This process stands for the other one: a run that is changing the
  // folder when an undo starts, and an undo when a run starts.
  const std::vector<Case> cases = {
      {"undo while a run changes the folder", {"-undo", "game"}},
      {"run while an undo changes the folder", {"copy.pfs"}},
      {"run without a record", {"--no-undo", "copy.pfs"}},
      {"fix", {"-fix", "game"}},
      {"forget", {"-forget", "game"}},
  };
  // The lock is taken only after copy.pfs and its sources are written, so those writes are not
  // refused.
  platform::ProcessLock other;
  uint32_t holder = 0;
  ASSERT_TRUE(other.TryAcquire(Work("game/pelkFS.undo/lock"), holder));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.log, refusal)) << r.log;
    // A refused command must leave every tracked file exactly as it was.
    EXPECT_EQ(Contents(work_), before);
  }
  // Reading goes on meanwhile.
  EXPECT_EQ(Run({"-history", "game"}).code, 0);
  other.Release();
  // Once the lock is released, the single recorded run is undone and its whole record folder
  // disappears.
  EXPECT_EQ(Run({"-undo", "game"}).code, 0);
  EXPECT_FALSE(testutil::Exists(Work("game/pelkFS.undo")));
}

// ---- one gate for every write ----

TEST(WriteGateTest, EveryPrimitiveRecordsBeforeItChanges) {
  ScopedTempDir dir;
  const std::string home = dir / "home";
  const std::string named = dir / "named.bin";
  const std::string other = dir / "other.bin";
  auto in = [&](const char* name) { return platform::JoinPath(home, name); };
  using Stream = platform::FileStream;
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // Each case changes files through one kind of write, either inside home or on the named file
  // outside it.
  const std::vector<Case> cases = {
      {"created over", [&] { Stream(in("pelk.fat"), Stream::Mode::kCreate).Write("new", 3); }},
      {"written in place",
       [&] {
         Stream s(in("a.big"), Stream::Mode::kReadWrite);
         s.Seek(2);
         s.Write("XY", 2);
       }},
      {"truncated",
       [&] {
         Stream s(in("a.big"), Stream::Mode::kReadWrite);
         s.Seek(3);
         s.Truncate();
       }},
      {"copied in from a stream",
       [&] {
         Stream from(other, Stream::Mode::kRead);
         Stream s(in("a.big"), Stream::Mode::kReadWrite);
         s.CopyFrom(from, 4);
       }},
      {"made", [&] { Stream(in("new.big"), Stream::Mode::kCreate).Write("n", 1); }},
      {"replaced", [&] { platform::WriteFileBytes(in("x.bh"), {1, 2, 3}); }},
      {"copied over", [&] { EXPECT_TRUE(platform::CopyFileReplacing(other, in("a.big"))); }},
      {"removed", [&] { EXPECT_TRUE(platform::DeleteFile(in("x.bh"))); }},
      {"renamed over", [&] { EXPECT_TRUE(platform::RenameReplacing(in("x.bh"), in("a.big"))); }},
      {"named, outside home", [&] { platform::WriteLines(named, {"changed"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Home is rebuilt for every case, so no case depends on what an earlier one changed.
    fs::remove_all(home);
    platform::CreateDir(home);
    testutil::WriteText(in("pelk.fat"), "table");
    testutil::WriteText(in("a.big"), "archive bytes");
    testutil::WriteText(in("x.bh"), "header");
    testutil::WriteText(named, "named file");
    testutil::WriteText(other, "other file");
    // The snapshot covers the whole temp folder, because named.bin and other.bin lie outside home.
    const Files start = Contents(dir.path());
    {
      // Recorder and gate live in this inner scope, so both are destroyed before UndoRuns reads
      // the record.
      undo::Recorder recorder(home, "test", {named});
      const undo::WriteGate gate(recorder, home, {named});
      c.change();
      recorder.Finish();
    }
    // This guards against a case that changed nothing, which would make the undo check below pass
    // trivially.
    ASSERT_NE(Contents(dir.path()), start);
    std::string said;
    // The callback collects every message of the undo, so a failure shows what it said.
    EXPECT_EQ(undo::UndoRuns(home, 0, [&](uint8_t, const std::string& t) { said += t + "\n"; }), 0)
        << said;
    EXPECT_EQ(Contents(dir.path()), start) << said;
  }
}

TEST_F(GateTest, ExtractingOntoTheGamesFilesIsUndone) {
  const Files start = Contents(work_);
  // Entries are extracted over the table and an archive header and into a new file; the undo must
  // restore the first two and remove extra.bin.
  const auto r = Script("mountfs game\n-e " + names_[0] + ", game/pelk.fat\n-e " + names_[1] +
                        ", game/zdata_00.bh\n-e " + names_[2] + ", game/extra.bin\n-r " +
                        names_[3] + ", " + Source(50) + "\n");
  ASSERT_EQ(r.code, 0) << r.log;
  ASSERT_TRUE(testutil::Exists(Work("game/extra.bin")));
  const auto u = Run({"-undo", "game"});
  EXPECT_EQ(u.code, 0) << u.log;
  EXPECT_EQ(Contents(work_), start);
}

TEST_F(GateTest, RecordFolderIsNoTarget) {
  ASSERT_EQ(Script("mountfs game\n-r " + names_[0] + ", " + Source(40) + "\n").code, 0);
  // Each spelling reaches the record folder: exact, upper case, through a ".." back into it, and
  // lower case.
  const std::vector<std::string> refused = {
      "game/pelkFS.undo/x.bin",
      "game/PELKFS.UNDO/new.big",
      "game/pelkFS.undo/../pelkFS.undo/1/1.data",
      "game/pelkfs.undo/y.bin",
  };
  const auto before = testutil::Names(Work("game/pelkFS.undo"));
  const auto r = Script("mountfs game\n-cp " + refused[0] + ", " + Source(10) + "\ncreatebig " +
                        refused[1] + ", 7\nmountbig " + refused[2] + ", 8\n-e " + names_[1] +
                        ", " + refused[3] + "\n-r " + names_[2] + ", " + Source(20) + "\n");
  // The refused lines are only warnings, so the run still succeeds because of its final -r.
  EXPECT_EQ(r.code, 0) << r.log;
  for (size_t line = 0; line < refused.size(); ++line) {
    SCOPED_TRACE(refused[line]);
    EXPECT_TRUE(Contains(r.log, "WARNING   Parsing script: Line " + std::to_string(line + 1) +
                                    ": " + MsgInRecordFolder(platform::FromUserPath(refused[line]))))
        << r.log;
  }
  auto after = testutil::Names(Work("game/pelkFS.undo"));
  EXPECT_EQ(after.size(), before.size() + 1);  // the second run's record, nothing else
  ASSERT_EQ(Run({"-undo", "game", "1"}).code, 0);
  EXPECT_FALSE(testutil::Exists(Work("game/pelkFS.undo")));
}

// ---- one form of a path ----

TEST_F(GateTest, EverySpellingARunAcceptsIsUndone) {
  struct Case {
    const char* what;
    std::string script;
  };
  // This file already exists in mixed case; the case that writes OUT\CONFIG.DAT must overwrite it
  // rather than add a second file.
  testutil::WriteText(Work("out/Config.DAT"), "old config");
  const std::vector<Case> cases = {
      {"folder with a slash", "mountfs game/\n-r " + names_[0] + ", " + Source(30) + "\n"},
      {"folder with a backslash", "mountfs game\\\n-r " + names_[1] + ", " + Source(31) + "\n"},
      {"dots and doubled separators",
       "mountfs ./game\n-cp ./out//../out/./copy.bin, " + Source(5) +
           "\ncreatebig out/..//out/./new.big, 9\n-a extra.bin, " + Source(7) + ", 9\n-r " +
           names_[2] + ", " + Source(32) + "\n"},
      {"folder in another letter case", "mountfs GAME\n-r " + names_[2] + ", " + Source(33) + "\n"},
      {"table in another letter case",
       "mountfs game\n-e " + names_[0] + ", GAME/PELK.FAT\n-r " + names_[1] + ", " + Source(35) +
           "\n"},
      {"destination in another letter case",
       "mountfs game\n-cp OUT\\CONFIG.DAT, " + Source(6) + "\n-r " + names_[3] + ", " +
           Source(34) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The snapshot is taken per case, and each case must be undone back to it.
    const Files start = Contents(work_);
    const auto r = Script(c.script);
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_FALSE(Contains(r.log, "FATAL")) << r.log;
    EXPECT_NE(Contents(work_), start);
    // The file that exists in another letter case is the one overwritten.
    EXPECT_EQ(Contents(work_).count("out/CONFIG.DAT"), 0u);
    EXPECT_EQ(Contents(work_).count("game/PELK.FAT"), 0u);
    const auto u = Run({"-undo", "game"});
    EXPECT_EQ(u.code, 0) << u.log;
    EXPECT_EQ(Contents(work_), start) << u.log;
  }
}

// ---- names no extraction makes ----

TEST(ReservedNameTest, DevicesAndStreamsAreReserved) {
  // Device names are reserved even with extensions, a trailing dot or space, or any letter case,
  // and so is a colon; COM0, COM10, bare LPT and names that merely contain a device word are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CON", true},       {"con.txt", true},   {"Nul", true},          {"NUL .dat", true},
      {"aux.", true},      {"COM1", true},      {"lpt9.tar.gz", true},  {"data.bin:hidden", true},
      {"a:b", true},       {"COM0", false},     {"COM10", false},       {"console", false},
      {"icon.bmp", false}, {"nul_x", false},    {"data/ball.o", false}, {"LPT", false},
  };
  for (const auto& [name, reserved] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::IsReservedName(name), reserved);
  }
}

TEST_F(GateTest, ExtractionRefusesDeviceNames) {
  std::string script = "mountfs game\n";
  const std::vector<std::string> devices = {"CON", "nul.txt", "Com1.dat"};
  // The entries with device names are added without a record, only to set up the extraction below.
  for (const std::string& d : devices) script += "-a " + d + ", " + Source(8) + "\n";
  testutil::WriteText(Work("add.pfs"), script);
  ASSERT_EQ(Run({"--no-undo", "add.pfs"}).code, 0);
  const auto r = Run({"-x", "game", "out", "CON", "nul.txt", "Com1.dat", names_[0]});
  // The refused names make the extraction exit with 1, even though the real entry is still
  // extracted.
  EXPECT_EQ(r.code, 1);
  for (const std::string& d : devices) {
    SCOPED_TRACE(d);
    const std::string warning = "WARNING   " + std::string(kPhaseExtractingFiles) + ": ";
    // An added entry may land in either archive, so a warning naming either one is accepted.
    const auto refused = [&](const char* archive) {
      return Contains(r.log, warning + MsgReservedEntryName(d, platform::JoinPath("game", archive)));
    };
    EXPECT_TRUE(refused("zdata_00.big") || refused("zdata_01.big")) << r.log;
  }
  std::string flat = names_[0];
  // Extraction flattens '/' in entry names to '!', so out/ must hold only this one file.
  std::replace(flat.begin(), flat.end(), '/', '!');
  EXPECT_EQ(testutil::Names(Work("out")), std::vector<std::string>{flat});
}

// ---- a failed write says where and why ----

TEST(WriteErrorTest, FullDeviceNamesFileAndReason) {
  // /dev/full accepts opening but fails every write with ENOSPC.
  if (!testutil::Exists("/dev/full")) GTEST_SKIP() << "no device that is always full";
  platform::FileStream full("/dev/full", platform::FileStream::Mode::kCreate);
  try {
    full.Write("x", 1);
    ADD_FAILURE() << "the write went through";
  } catch (const EFileError& e) {
    // The message must name both the file and the system's reason text.
    EXPECT_EQ(std::string(e.what()),
              "Stream write error in file /dev/full - No space left on device");
  }
}

}  // namespace
