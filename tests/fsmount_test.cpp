// What a run meets when it opens a game directory and the archives a script
// names: temporary files that runs which were stopped left behind, and
// archives that two names lead to. End to end, with the built pelkFS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fat/pelkFATclass.h"
#include "fs/pelkFSclass.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"
#include "tests/test_util.h"
#include "tools/pelkgen_lib.h"

namespace {

using pelkgen::FileSpec;
using testutil::Bytes;
using testutil::ScopedTempDir;

const bool kPosix = platform::kPathSep == '/';

// Odd, and above the largest POSIX process id: no system numbers a process
// so.
constexpr uint32_t kNoSuchProcess = 4294967291u;

// The id of a process that has ended: on POSIX a shell that printed its own
// id and was waited for; elsewhere one that no process can have.
uint32_t EndedProcessId(const std::string& scratch) {
  if (!kPosix) return kNoSuchProcess;
  const std::string out = platform::JoinPath(scratch, "ended.pid");
  std::system(("sh -c 'echo $$' >" + testutil::Quote(out)).c_str());
  return static_cast<uint32_t>(std::stoul(testutil::ReadText(out)));
}

Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + (i * 5 + seed) % 26);
  return b;
}

// Lines of the output that speak of temporary files.
std::vector<std::string> LeftoverLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find("emporary file") != std::string::npos) out.push_back(line);
  }
  return out;
}

class MountTest : public testing::Test {
 protected:
  MountTest() {
    platform::CreateDir(game_);
    platform::CreateDir(work_);
  }

  std::string Game(const std::string& name) const { return platform::JoinPath(game_, name); }
  std::string Work(const std::string& name) const { return platform::JoinPath(work_, name); }

  // Archives 0 and 1 with their table and header files.
  void MakeGame() {
    pelkgen::WriteArchive(Game("zdata_00.big"), {{"a", Fill(300, 1)}, {"b", Fill(200, 2)}});
    pelkgen::WriteArchive(Game("zdata_01.big"), {{"c", Fill(100, 3)}});
    pelkgen::FormTable(game_);
  }

  testutil::RunResult Run(const std::vector<std::string>& args) {
    return testutil::RunPelkFS(work_, args);
  }
  testutil::RunResult RunScript(const std::string& script, bool plan = false) {
    testutil::WriteText(Work("s.pfs"), script);
    return plan ? Run({"-plan", "s.pfs"}) : Run({"s.pfs"});
  }

  // The output after the banner, checked to be the same in the log.
  std::vector<std::string> Output(const testutil::RunResult& r) {
    const auto console = testutil::ConsoleLines(r);
    // A plan writes no log; every other run here logs what the console shows.
    if (!r.log.empty()) {
      EXPECT_EQ(testutil::LogLines(r), console);
    }
    return testutil::AfterBanner(console);
  }

  // The bytes of entry name of the archive at path ("" when missing).
  Bytes Entry(const std::string& archive, const std::string& name) {
    TpelkBIG big(archive);
    if (big.Open() != 0) return {};
    const int32_t i = big.FindEntry(name);
    if (i < 0) return {};
    const std::string out = platform::JoinPath(root_.path(), "entry.out");
    big.ExportEntry(i, out);
    big.Release();
    return testutil::ReadBytes(out);
  }

  ScopedTempDir root_;
  std::string game_ = root_ / "game";
  std::string work_ = root_ / "work";
};

// ---------------------------------------------- temporary files of stopped runs

std::string Removing(const std::string& phase, const std::string& path, uint32_t pid) {
  return "NOTE   " + phase + ": Removing temporary file " + path + " of process " +
         std::to_string(pid) + ", which no longer runs";
}
std::string Left(const std::string& phase, const std::string& path, uint32_t pid) {
  return "WARNING   " + phase + ": Temporary file " + path + " of process " + std::to_string(pid) +
         ", which no longer runs, is left - the next run that opens its folder removes it";
}

TEST_F(MountTest, OnlyTheTemporaryFilesOfEndedRunsAreRemovedAndCheckOrPlanOnlyWarn) {
  MakeGame();
  const uint32_t ended = EndedProcessId(root_.path());
  const std::string e = std::to_string(ended);
  const std::string gone1 = platform::ReplacingTempName("pelk.fat", kNoSuchProcess, 7);
  const std::string gone2 = platform::ReplacingTempName("zdata_00.big", ended, 0);
  for (const auto& name : {gone1, gone2}) testutil::WriteText(Game(name), "half an archive");
  // Kept: a running process's (this test's own), and names that are not
  // exactly the tool's.
  std::vector<std::string> kept = {
      platform::ReplacingTempName("zdata_00.big", platform::CurrentProcessId(), 0),
      "zdata_00.big.pelk" + e + "-0.tmp",
      ".zdata_00.big.pelk" + e + "-0.tmp.part",
      ".zdata_00.big.pelk" + e + "_0.tmp",
      ".zdata_00.big.pelk" + e + "-.tmp",
      ".zdata_00.big.pelk-0.tmp",
      ".zdata_00.big.pelk0" + e + "-0.tmp",
      ".zdata_00.big.pelk+" + e + "-0.tmp",
      ".zdata_00.big.pelk" + e + "-01.tmp",
      ".zdata_00.big.pelk0-0.tmp",
      ".zdata_00.big.pelk99999999999-0.tmp",
      "..pelk" + e + "-0.tmp",
  };
  // Other letter cases of a removed name are other files only where names
  // keep their case.
  if (kPosix) {
    kept.push_back(".zdata_00.big.pelk" + e + "-0.TMP");
    kept.push_back(".zdata_00.big.PELK" + e + "-0.tmp");
  }
  for (const auto& name : kept) testutil::WriteText(Game(name), "not ours to remove");
  // Folders are never swept, nor what lies in them.
  const std::string folder = platform::ReplacingTempName("zdata_02.big", ended, 1);
  platform::CreateDir(Game(folder));
  platform::CreateDir(Game("pelkFS.undo"));
  const std::string record = platform::JoinPath(
      Game("pelkFS.undo"), platform::ReplacingTempName("zdata_00.big", ended, 2));
  testutil::WriteText(record, "an undo record");
  const auto before = testutil::Names(game_);

  // Listing order: ".pelk.fat..." before ".zdata_00...".
  const std::string script = "mountfs " + game_ + "\r\n-e a, a.out\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string phase;
  };
  for (const Case& c : std::vector<Case>{{{"-check", game_}, "mounting pelk FS"},
                                         {{"-plan", "s.pfs"}, "mounting pelk FS"}}) {
    SCOPED_TRACE(c.args[0]);
    testutil::WriteText(Work("s.pfs"), script);
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(LeftoverLines(Output(r)),
              (std::vector<std::string>{Left(c.phase, Game(gone1), kNoSuchProcess),
                                        Left(c.phase, Game(gone2), ended)}));
    EXPECT_EQ(testutil::Names(game_), before);
  }

  const auto r = Run({"-fix", game_});
  EXPECT_EQ(r.code, 0) << r.log;
  const auto out = Output(r);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3),
            (std::vector<std::string>{Removing("mounting pelk FS", Game(gone1), kNoSuchProcess),
                                      Removing("mounting pelk FS", Game(gone2), ended),
                                      "NOTE   mounting pelk FS: Opening " + Game("zdata_00.big")}));
  auto expected = before;
  std::erase(expected, gone1);
  std::erase(expected, gone2);
  EXPECT_EQ(testutil::Names(game_), expected);
  EXPECT_TRUE(testutil::Exists(record));
  for (const auto& name : kept) EXPECT_EQ(testutil::ReadText(Game(name)), "not ours to remove");

  // Nothing is left to say the next time.
  EXPECT_TRUE(LeftoverLines(Output(Run({"-fix", game_}))).empty());
}

// The folder of every archive a script names is swept as well, each folder
// once.
TEST_F(MountTest, FoldersOfMountedArchivesAreSweptOnce) {
  MakeGame();
  const std::string mods = root_ / "mods";
  platform::CreateDir(mods);
  pelkgen::WriteArchive(platform::JoinPath(mods, "extra.big"), {{"x", Fill(50, 4)}});
  pelkgen::WriteArchive(Game("more.big"), {{"y", Fill(60, 5)}});
  const std::string inMods =
      platform::JoinPath(mods, platform::ReplacingTempName("extra.big", kNoSuchProcess, 0));
  const std::string inGame = Game(platform::ReplacingTempName("more.big", kNoSuchProcess, 3));
  const std::string script = "mountfs " + game_ + "\r\nmountbig " + game_ + "/more.big, M\r\n" +
                             "mountbig " + mods + "/extra.big, X\r\n-e x, x.out, X\r\n";

  testutil::WriteText(inMods, "left");
  testutil::WriteText(inGame, "left");
  const auto plan = RunScript(script, true);
  EXPECT_EQ(plan.code, 0) << plan.log;
  EXPECT_EQ(LeftoverLines(Output(plan)),
            (std::vector<std::string>{Left("mounting pelk FS", inGame, kNoSuchProcess),
                                      Left("mounting bigs", inMods, kNoSuchProcess)}));
  EXPECT_TRUE(testutil::Exists(inMods));

  const auto r = RunScript(script);
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(LeftoverLines(Output(r)),
            (std::vector<std::string>{Removing("mounting pelk FS", inGame, kNoSuchProcess),
                                      Removing("mounting bigs", inMods, kNoSuchProcess)}));
  EXPECT_FALSE(testutil::Exists(inMods));
  EXPECT_FALSE(testutil::Exists(inGame));
  EXPECT_EQ(testutil::ReadBytes(Work("x.out")), Fill(50, 4));
}

// A pelkFS that waits for its script (a pipe nobody writes yet) owns a
// temporary file beside archive 0: another run in that folder leaves it
// alone. Once the waiting run is killed (SIGKILL), the next run removes it.
// The rewrites that leave such files when killed are killed at random
// moments in crash_test.
TEST_F(MountTest, TemporaryFileOfAWaitingRunStaysUntilThatRunIsKilled) {
  if (!kPosix) GTEST_SKIP() << "POSIX-only: needs a named pipe and kill";
  MakeGame();
  const std::string waiting = root_ / "waiting";
  platform::CreateDir(waiting);
  const std::string fifo = platform::JoinPath(waiting, "s.pfs");
  ASSERT_EQ(std::system(("mkfifo " + testutil::Quote(fifo)).c_str()), 0);
  // A shell of its own waits for the run, so that the killed run is
  // collected at once.
  const std::string pidFile = root_ / "run.pid";
  const std::string start = "cd " + testutil::Quote(waiting) + " && { (" +
                            testutil::Quote(PELKFS_EXE) + " s.pfs & echo $! >" +
                            testutil::Quote(pidFile) + "; wait) >/dev/null 2>&1 & }";
  // Whatever fails below, no run of ours is left waiting.
  struct EndTheRun {
    std::string fifo;
    std::string pid;
    bool ended = false;
    ~EndTheRun() {
      if (ended) return;
      const std::string cmd = pid.empty()
                                  ? "timeout 5 sh -c ': >" + testutil::Quote(fifo) + "' 2>/dev/null"
                                  : "kill -9 " + pid + " 2>/dev/null";
      std::system(cmd.c_str());
    }
  } end{fifo, ""};
  ASSERT_EQ(std::system(start.c_str()), 0);
  std::string pidText;
  for (int i = 0; i < 600 && pidText.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pidText = testutil::ReadText(pidFile);
  }
  ASSERT_NE(pidText.find('\n'), std::string::npos);
  const uint32_t pid = static_cast<uint32_t>(std::stoul(pidText));
  end.pid = std::to_string(pid);
  const std::string temp = Game(platform::ReplacingTempName("zdata_00.big", pid, 0));
  testutil::WriteText(temp, "half an archive");

  const auto other = Run({"-fix", game_});
  EXPECT_EQ(other.code, 0) << other.log;
  EXPECT_TRUE(LeftoverLines(Output(other)).empty());
  EXPECT_TRUE(testutil::Exists(temp));

  const std::string kill = "kill -9 " + std::to_string(pid) + "; for i in $(seq 600); do kill -0 " +
                           std::to_string(pid) + " 2>/dev/null || exit 0; sleep 0.05; done; exit 1";
  ASSERT_EQ(std::system(kill.c_str()), 0) << "the waiting run did not end";
  end.ended = true;
  const auto r = Run({"-fix", game_});
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(LeftoverLines(Output(r)),
            (std::vector<std::string>{Removing("mounting pelk FS", temp, pid)}));
  EXPECT_FALSE(testutil::Exists(temp));
}

// What an ended run left beside the user's files (a compression copy its
// ledger names) and in "~~tmp" (an unpack folder its mark names) goes only
// while it is exactly what that run made, as the run noted it. A file or
// folder that has that name and is not, is the user's: it is left, with a
// note given once.
TEST_F(MountTest, LeftoversGoOnlyWhileTheyAreWhatTheEndedRunMade) {
  MakeGame();
  const uint32_t ended = EndedProcessId(root_.path());
  const std::string copy = platform::AbsolutePath(Work("a.bin~"));
  const std::string root = Work("~~tmp");
  const std::string unpack = platform::JoinPath(root, "1");
  const std::string ledger = platform::JoinPath(
      platform::TempDir(), platform::TempFileBaseName(kCopyLedgerStem, ended, 0));
  const std::string mark = platform::JoinPath(root, platform::TempRootMarkName(ended));
  enum Noted { kAsItIs, kChangedSince, kNotNoted };
  struct Case {
    const char* label;
    bool folder;  // an unpack folder rather than a compression copy
    Noted noted;
    bool removed;
  };
  const Case cases[] = {
      {"the copy the run made", false, kAsItIs, true},
      {"a user's file laid under the copy's name since", false, kChangedSince, false},
      {"a user's file under a name the run had yet to make", false, kNotNoted, false},
      {"the empty unpack folder the run made", true, kAsItIs, true},
      {"a user's file put into the run's unpack folder", true, kChangedSince, false},
      {"a user's folder under an unpack folder's name", true, kNotNoted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.folder ? unpack : copy;
    std::vector<std::string> lines;
    if (c.folder) {
      platform::CreateDir(root);
      platform::CreateDir(unpack);
    } else {
      lines.push_back(copy);
      testutil::WriteText(copy, "packed by the run");
    }
    platform::FileStamp made;
    ASSERT_TRUE(platform::GetFileStamp(path, made));
    if (c.noted != kNotNoted) lines.push_back(CopyStampLine(c.folder ? "1" : copy, made));
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    testutil::WriteText(c.folder ? mark : ledger, text);
    const std::string users = c.folder ? platform::JoinPath(unpack, "important.txt") : copy;
    if (c.noted == kChangedSince) {
      platform::WaitPastChangeTime(made.changeTime);
      if (!c.folder) platform::DeleteFile(copy);
      testutil::WriteText(users, "the user's");
    } else if (c.noted == kNotNoted) {
      testutil::WriteText(users, "the user's");
    }

    const auto r = Run({"-fix", game_});
    EXPECT_EQ(r.code, 0) << r.log;
    std::vector<std::string> expected;
    if (c.removed) {
      expected.push_back(c.folder ? "NOTE   mounting pelk FS: " +
                                        MsgRemovingLeftoverFolder(kTempRoot, ended)
                                  : Removing("mounting pelk FS", copy, ended));
    } else {
      expected.push_back("NOTE   mounting pelk FS: " +
                         MsgNotLeftoverLeftAlone(c.folder ? platform::JoinPath(kTempRoot, "1")
                                                          : copy,
                                                 ended, c.folder));
    }
    if (!c.folder) expected.push_back(Removing("mounting pelk FS", ledger, ended));
    std::vector<std::string> said;
    for (const auto& line : Output(r)) {
      if (line.find("emporary f") != std::string::npos ||
          line.find("left alone") != std::string::npos)
        said.push_back(line);
    }
    EXPECT_EQ(said, expected);
    EXPECT_EQ(testutil::Exists(path) || platform::DirExists(path), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(testutil::ReadText(users), "the user's");
    }
    EXPECT_FALSE(testutil::Exists(c.folder ? mark : ledger));
    // Said once: the next run has nothing to say.
    const auto again = Run({"-fix", game_});
    for (const auto& line : Output(again)) EXPECT_EQ(line.find("left alone"), std::string::npos);

    platform::DeleteFile(users);
    platform::DeleteFile(copy);
    platform::RemoveDir(unpack);
    platform::RemoveDir(root);
  }
}

// A "~~tmp" that is there before a rebuilding run, with an unpack folder's
// name in it, is the user's: the run says it cannot create them, works as
// it would, and leaves everything in them as it was.
TEST_F(MountTest, UsersFoldersUnderTheUnpackRootAreLeftAsTheyAre) {
  MakeGame();
  const std::string root = Work("~~tmp");
  const std::string users = platform::JoinPath(platform::JoinPath(root, "0"), "important.txt");
  platform::CreateDir(root);
  platform::CreateDir(platform::JoinPath(root, "0"));
  testutil::WriteText(users, "the user's");
  testutil::WriteBytes(Work("n.bin"), Fill(400, 7));
  const auto r = RunScript("mountfs " + game_ + "\r\n-a|0 n.bin, n.bin\r\n");
  EXPECT_EQ(r.code, 0) << r.log;
  const auto out = Output(r);
  for (const std::string& folder : {std::string(kTempRoot), platform::JoinPath(kTempRoot, "0")}) {
    EXPECT_NE(std::find(out.begin(), out.end(),
                        "WARNING   working with bigs: " + MsgCantCreateTemp(folder)),
              out.end())
        << r.log;
  }
  EXPECT_EQ(testutil::ReadText(users), "the user's");
  EXPECT_EQ(Entry(Game("zdata_00.big"), "n.bin"), Fill(400, 7));
  platform::DeleteFile(users);
  platform::RemoveDir(platform::JoinPath(root, "0"));
  platform::RemoveDir(root);
}

// A finished "-undo" takes away the twins that the runs and undos it
// finished left when they were killed (the run's record names its process;
// the lock file names the undo killed holding it), and the scratch files of
// ended runs, as the next run would, with the same notes. Another process's
// are left: a running one's, and an ended one this undo knows nothing of.
TEST_F(MountTest, FinishedUndoRemovesWhatKilledRunsAndUndosLeft) {
  if (platform::kPathSep != '/') GTEST_SKIP() << "POSIX-only: process ids of ended processes made up";
  MakeGame();
  testutil::WriteBytes(Work("n.bin"), Fill(400, 7));
  const auto run = RunScript("mountfs " + game_ + "\r\n-a n.bin, n.bin\r\n");
  ASSERT_EQ(run.code, 0) << run.log;
  const std::string runText = testutil::ReadText(Game("pelkFS.undo/1/run"));
  const size_t at = runText.find("\npid ") + 5;
  const uint32_t runPid =
      static_cast<uint32_t>(std::stoul(runText.substr(at, runText.find('\n', at) - at)));
  const uint32_t killedUndo = EndedProcessId(root_.path());
  testutil::WriteText(Game("pelkFS.undo/lock"), std::to_string(killedUndo) + "\n");
  const uint32_t other = kNoSuchProcess;
  struct Left {
    std::string path;
    uint32_t pid;
    bool removed;
  };
  const std::vector<Left> left = {
      {Game(platform::ReplacingTempName("zdata_00.big", killedUndo, 0)), killedUndo, true},
      {Game(platform::ReplacingTempName("zdata_05.big", runPid, 3)), runPid, true},
      {platform::JoinPath(platform::TempDir(), platform::TempFileBaseName("pelkbig", other, 0)),
       other, true},
      {Game(platform::ReplacingTempName("zdata_01.big", platform::CurrentProcessId(), 0)),
       platform::CurrentProcessId(), false},
      {Game(platform::ReplacingTempName("pelk.fat", other, 1)), other, false},
  };
  for (const Left& l : left) testutil::WriteText(l.path, "half an archive");

  const auto r = Run({"-undo", game_});
  EXPECT_EQ(r.code, 0) << r.log;
  const auto said = LeftoverLines(Output(r));
  for (const Left& l : left) {
    SCOPED_TRACE(l.path);
    const bool named = std::find(said.begin(), said.end(),
                                 Removing("mounting pelk FS", l.path, l.pid)) != said.end();
    EXPECT_EQ(named, l.removed) << r.log;
    EXPECT_EQ(testutil::Exists(l.path), !l.removed);
    platform::DeleteFile(l.path);
  }
}

// A rewritten table, header file or archive keeps its mode and its owner
// (the owner only where the run may give it: run as root).
TEST_F(MountTest, RewrittenGameFilesKeepTheirModeAndOwner) {
  if (!kPosix) GTEST_SKIP() << "POSIX-only: modes and owners";
  MakeGame();
  platform::FileMeta fresh;
  ASSERT_TRUE(platform::GetFileMeta(Game("pelk.fat"), fresh));
  if (fresh.uid != 0) GTEST_SKIP() << "giving a file another user's name needs root";
  testutil::WriteBytes(Work("n.bin"), Fill(400, 7));
  testutil::WriteBytes(Work("same.bin"), Fill(300, 8));
  struct Case {
    const char* label;
    const char* task;
  };
  const Case cases[] = {
      {"archive rebuilt", "-a n.bin, n.bin"},
      {"archive written in place", "-r a, same.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<std::string, uint32_t>> files = {
        {"pelk.fat", 0640}, {"zdata_00.big", 0604}, {"zdata_00.bh", 0660}};
    for (const auto& [name, mode] : files) {
      platform::FileMeta meta;
      ASSERT_TRUE(platform::GetFileMeta(Game(name), meta));
      meta.mode = mode;
      meta.uid = meta.gid = 65534;
      ASSERT_TRUE(platform::SetFileMeta(Game(name), meta));
    }
    const auto r = RunScript("mountfs " + game_ + "\r\n" + c.task + "\r\n");
    ASSERT_EQ(r.code, 0) << r.log;
    for (const auto& [name, mode] : files) {
      SCOPED_TRACE(name);
      platform::FileMeta meta;
      ASSERT_TRUE(platform::GetFileMeta(Game(name), meta));
      EXPECT_EQ(meta.mode, mode);
      EXPECT_EQ(meta.uid, 65534u);
      EXPECT_EQ(meta.gid, 65534u);
    }
  }
}

// ------------------------------------------------------ an archive named twice

// The table names archive 0 a second time (on POSIX also in capitals, which
// lead to the same file): it is opened once; the second name's tasks are
// refused and the rest of the run is carried out.
TEST_F(MountTest, TableNamingAnArchiveTwiceOpensItOnce) {
  std::vector<std::string> spellings = {"zdata_00.big"};
  if (kPosix) spellings.push_back("ZDATA_00.BIG");
  for (const std::string& second : spellings) {
    SCOPED_TRACE(second);
    pelkgen::WriteArchive(Game("zdata_00.big"), {{"a", Fill(300, 1)}, {"b", Fill(200, 2)}});
    platform::DeleteFile(Game("pelk.fat"));
    pelkgen::FormTable(game_);
    {
      TpelkFAT fat(Game("pelk.fat"));
      fat.ArchiveNames[1] = second;
      fat.Save();
    }
    testutil::WriteBytes(Work("na.bin"), Fill(333, 7));
    testutil::WriteBytes(Work("c.bin"), Fill(10, 8));
    const auto r = RunScript("mountfs " + game_ + "\r\n-r a, na.bin\r\n-a|1 c, c.bin\r\n");
    EXPECT_EQ(r.code, 0) << r.log;
    const auto out = Output(r);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3),
              (std::vector<std::string>{"NOTE   mounting pelk FS: Opening " + Game("zdata_00.big"),
                                        "WARNING   mounting pelk FS: Archive " + Game(second) +
                                            " is the file " + Game("zdata_00.big") +
                                            " that is open as " + Game("zdata_00.big") +
                                            " already - " + Game(second) + " is left alone",
                                        "WARNING   loading tasks: Can't add 'c' - archive " +
                                            second + " can't be opened and is left alone"}));
    EXPECT_EQ(Entry(Game("zdata_00.big"), "a"), Fill(333, 7));
    TpelkFAT fat(Game("pelk.fat"));
    EXPECT_EQ(fat.Entries.size(), 2u);
    for (const TFatEntry& entry : fat.Entries) EXPECT_EQ(entry.Archive, 0);
    EXPECT_FALSE(testutil::Exists(Game("zdata_01.bh")));
  }
}

// A "mountbig" line that leads to an archive of the table.
TEST_F(MountTest, MountedArchiveThatTheTableOpenedIsLeftAlone) {
  MakeGame();
  std::vector<std::string> spellings = {game_ + "/./zdata_00.big"};
  if (kPosix) spellings.push_back(game_ + "/ZDATA_00.BIG");
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    const std::string named = platform::FromUserPath(spelling);
    testutil::WriteBytes(Work("na.bin"), Fill(300, 9));
    const auto r = RunScript("mountfs " + game_ + "\r\nmountbig " + spelling +
                             ", X\r\n-r a, na.bin\r\n-e b, b.out, X\r\n");
    EXPECT_EQ(r.code, 0) << r.log;
    const auto out = Output(r);
    const std::vector<std::string> expected = {
        "WARNING   mounting bigs: Archive " + named + " is the file " + Game("zdata_00.big") +
            " that is open as " + Game("zdata_00.big") + " already - " + named + " is left alone",
        "WARNING   loading tasks: Can't extract 'b' - archive " + named +
            " can't be opened and is left alone"};
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(out.begin() + 2, out.begin() + 4), expected);
    EXPECT_EQ(Entry(Game("zdata_00.big"), "a"), Fill(300, 9));
    EXPECT_FALSE(testutil::Exists(Work("b.out")));
  }
}

// Two "mountbig" lines that lead to one file.
TEST_F(MountTest, TwoMountsOfOneFileOpenItOnce) {
  const std::string mods = root_ / "mods";
  platform::CreateDir(mods);
  pelkgen::WriteArchive(platform::JoinPath(mods, "extra.big"), {{"x", Fill(70, 3)}});
  const std::string first = platform::JoinPath(mods, "extra.big");
  std::vector<std::string> spellings = {mods + "/./extra.big"};
  if (kPosix) spellings.push_back(mods + "/EXTRA.BIG");
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    const std::string named = platform::FromUserPath(spelling);
    platform::DeleteFile(Work("1.out"));
    const auto r = RunScript("mountbig " + first + ", X\r\nmountbig " + spelling +
                             ", Y\r\n-e x, 1.out, X\r\n-e x, 2.out, Y\r\n");
    EXPECT_EQ(r.code, 0) << r.log;
    const auto out = Output(r);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3),
              (std::vector<std::string>{"NOTE   mounting bigs: Opening " + first,
                                        "WARNING   mounting bigs: Archive " + named +
                                            " is the file " + first + " that is open as " + first +
                                            " already - " + named + " is left alone",
                                        "WARNING   loading tasks: Can't extract 'x' - archive " +
                                            named + " can't be opened and is left alone"}));
    EXPECT_EQ(testutil::ReadBytes(Work("1.out")), Fill(70, 3));
    EXPECT_FALSE(testutil::Exists(Work("2.out")));
  }
}

// A "createbig" line that makes the file of a table archive that was
// missing: that archive's tasks are refused, not carried out into the new
// archive a second time.
TEST_F(MountTest, CreatedArchiveThatTheTableNamesIsNotMadeTwice) {
  pelkgen::WriteArchive(Game("zdata_00.big"), {{"a", Fill(30, 1)}});
  pelkgen::FormTable(game_);
  testutil::WriteBytes(Work("n.bin"), Fill(20, 2));
  const std::string created = game_ + "/zdata_01.big";
  const auto r = RunScript("mountfs " + game_ + "\r\ncreatebig " + created +
                           ", N\r\n-a|1 c, n.bin\r\n-a n, n.bin, N\r\n");
  EXPECT_EQ(r.code, 0) << r.log;
  const std::string named = platform::FromUserPath(created);
  const auto out = Output(r);
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.begin() + 4),
            (std::vector<std::string>{
                "NOTE   mounting bigs: Creating " + named,
                "WARNING   mounting bigs: Archive " + Game("zdata_01.big") + " is the file " +
                    Game("zdata_01.big") + " that is open as " + named + " already - " +
                    Game("zdata_01.big") + " is left alone",
                "WARNING   loading tasks: Can't add 'c' - archive zdata_01.big can't be opened and "
                "is left alone"}));
  EXPECT_EQ(Entry(Game("zdata_01.big"), "n"), Fill(20, 2));
  EXPECT_EQ(Entry(Game("zdata_01.big"), "c"), Bytes{});
}

}  // namespace
