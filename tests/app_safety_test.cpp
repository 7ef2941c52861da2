// What keeps a newcomer's data and folders safe, run through the built
// program: a typo that would write over the game's files is refused, a
// folder that takes two names for one file gets no entry over another, a
// killed run leaves nothing the next run does not remove, data and words
// go to separate streams, and commands that change nothing keep the log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/pelkApp.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"
#include "tests/test_util.h"
#include "tools/pelkgen_lib.h"

namespace {

using testutil::Bytes;
using testutil::ScopedTempDir;

const bool kPosix = platform::kPathSep == '/';

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<std::string> ErrorLines(const testutil::RunResult& r) {
  return testutil::Lines(r.err, kPosix ? "\n" : "\r\n");
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SafetyTest : public testing::Test {
 protected:
  SafetyTest() {
    platform::CreateDir(dir_ / "work");
    platform::CreateDir(dir_ / "out");
    platform::CreateDir(dir_ / "plain");
  }
  std::string Work(const std::string& name = "") const {
    return name.empty() ? std::string(dir_ / "work") : std::string(dir_ / "work" / name);
  }
  std::string Game(const std::string& name = "") const {
    return name.empty() ? std::string(dir_ / "game") : std::string(dir_ / "game" / name);
  }
  // Archive k holds files[k].
  void MakeGame(const std::vector<std::vector<pelkgen::FileSpec>>& archives) {
    platform::CreateDir(Game());
    for (size_t k = 0; k < archives.size(); ++k) {
      pelkgen::WriteArchive(Game(pelkgen::ArchiveName(static_cast<int>(k))), archives[k]);
    }
    pelkgen::FormTable(Game());
  }
  testutil::RunResult Run(const std::vector<std::string>& args) const {
    return testutil::RunPelkFS(Work(), args);
  }
  ScopedTempDir dir_;
};

// Every beyond-the-basics command: its streams, exit code and what it does
// to the log a changing run left.
TEST_F(SafetyTest, CommandLinesGiveDataAndWordsTheirStreamsAndKeepTheLog) {
  MakeGame({{{"a.bin", Text("alpha")}, {"b.bin", Text("beta")}}});
  const std::string plain = dir_ / "plain";
  const std::string out = dir_ / "out";
  testutil::WriteText(Work("s.pfs"), "mountfs " + Game() + "\r\n-e a.bin, a.out\r\n");
  auto usage = [](const std::string& word) {
    const auto r = testutil::RunPelkFS(".", {"--help"});
    for (const auto& line : testutil::ConsoleLines(r)) {
      if (line.rfind("pelkFS.exe " + word + " ", 0) == 0) return line;
    }
    return std::string("no usage line for ") + word;
  };
  enum Out { kNothing, kData, kBanner };
  enum Log { kKept, kWritten };
  struct Case {
    std::vector<std::string> args;
    int code;
    Out out;
    std::string line;  // a line the console must hold ("" none)
    Log log;
  };
  const std::string noTable = "WARNING   mounting pelk FS: " + MsgNoTableIn(plain);
  const std::vector<Case> cases = {
      {{"-ls", Game()}, 0, kData, "pelkFS v.3 [2026-12-12] PUBLIC USE", kKept},
      {{"-ls", Game(), "--json"}, 0, kData, "", kKept},
      {{"-ls", "--json", Game(), "a*"}, 0, kData, "", kKept},
      {{"-ls"}, 1, kNothing, usage("-ls"), kKept},
      {{"-ls", plain}, 1, kNothing, noTable, kKept},
      {{"-cat", Game(), "a.bin"}, 0, kData, "", kKept},
      {{"-cat", Game()}, 1, kNothing, usage("-cat"), kKept},
      {{"-cat", Game(), "a.bin", "b.bin"}, 1, kNothing, usage("-cat"), kKept},
      {{"-cat", plain, "a.bin"}, 1, kNothing, noTable, kKept},
      {{"-diff", Game(), Game()}, 0, kNothing, "", kKept},
      {{"-diff", Game(), plain}, 1, kNothing, noTable, kKept},
      {{"-diff", Game(), Game(), Game()}, 1, kNothing, usage("-diff"), kKept},
      {{"-check", Game()}, 0, kBanner, "", kKept},
      {{"-check", Game(), "--json"}, 0, kData, "", kKept},
      {{"-check"}, 1, kBanner, usage("-check"), kKept},
      {{"-history", Game()}, 0, kNothing, "", kKept},
      {{"-history", Game(), "1"}, 1, kNothing, usage("-history"), kKept},
      {{"-plan", "s.pfs"}, 0, kBanner, "", kKept},
      {{"-plan", "s.pfs", "s.pfs"}, 1, kBanner, "", kKept},
      {{"-x", Game(), out, "a.bin"}, 0, kNothing, "", kWritten},
      {{"-x", Game(), out}, 1, kNothing, usage("-x"), kWritten},
      {{"-x", plain, out, "*"}, 1, kNothing, noTable, kWritten},
      {{"-undo", Game(), "1", "2"}, 1, kBanner, "", kWritten},
      {{"-l", Game()}, 0, kBanner, "", kWritten},
  };
  const std::string previous = "the log of the last changing run\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testutil::WriteText(Work("pelkFS.log"), previous);
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    switch (c.out) {
      case kNothing:
        EXPECT_EQ(r.out, "");
        break;
      case kData:
        EXPECT_NE(r.out, "");
        EXPECT_EQ(r.out.find("PUBLIC USE"), std::string::npos);
        break;
      case kBanner:
        EXPECT_EQ(r.out.rfind("pelkFS v.3", 0), 0u);
        break;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(Has(ErrorLines(r), c.line) || Has(testutil::ConsoleLines(r), c.line)) << r.err;
    }
    if (c.log == kKept) {
      EXPECT_EQ(r.log, previous);
    } else {
      EXPECT_EQ(r.log.rfind("pelkFS v.3", 0), 0u);
    }
  }
}

// A run that finds the log held by another run says so and names the
// folder; commands that keep the log run beside it.
TEST_F(SafetyTest, LogHeldByAnotherRunIsNamedAndReadersRunBesideIt) {
  MakeGame({{{"a.bin", Text("alpha")}}});
  platform::FileStream held(Work("pelkFS.log"), platform::FileStream::Mode::kCreate);
  const auto fix = Run({"-fix", Game()});
  EXPECT_EQ(fix.code, 1);
  EXPECT_EQ(ErrorLines(fix), std::vector<std::string>{MsgLogHeld(platform::AbsolutePath(Work()))});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-ls", Game()}, {"-check", Game()}, {"-cat", Game(), "a.bin"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(Run(args).code, 0);
  }
}

// "-l" with a list file that is one of the game's own files (in whatever
// spelling reaches it) stops with a FATAL before anything is written.
TEST_F(SafetyTest, ListFileThatIsAGameFileIsRefused) {
  MakeGame({{{"a.bin", Text("alpha")}}, {{"b.bin", Text("beta")}}});
  platform::CreateDir(Game("pelkFS.undo"));
  testutil::WriteText(Game("pelkFS.undo/run.rec"), "record");
  const std::string game = Game();
  const std::vector<std::string> refused = {
      Game("pelk.fat"),          Game("zdata_00.big"),        Game("zdata_01.bh"),
      Game("zdata_05.big"),      Game("pelkFS.undo/run.rec"), Game("pelkFS.undo/new.txt"),
      game + "/../game/pelk.fat"};
  std::vector<std::pair<std::string, Bytes>> before;
  for (const auto& name : testutil::Names(game)) {
    before.emplace_back(name, testutil::ReadBytes(Game(name)));
  }
  for (const auto& file : refused) {
    SCOPED_TRACE(file);
    const auto r = Run({"-l", game, file});
    EXPECT_EQ(r.code, 1);
    const auto lines = testutil::LogLines(r);
    ASSERT_FALSE(lines.empty());
    // Named as the tool reads the path (on Windows, '/' as '\\').
    EXPECT_EQ(lines.back(), "FATAL   " + MsgListOverGameFile(platform::FromUserPath(file), game));
    for (const auto& [name, bytes] : before) EXPECT_EQ(testutil::ReadBytes(Game(name)), bytes);
    EXPECT_FALSE(testutil::Exists(Game("zdata_05.big")));
    EXPECT_FALSE(testutil::Exists(Game("pelkFS.undo/new.txt")));
  }
  const auto r = Run({"-l", game, Game("list.txt")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(testutil::ReadText(Game("list.txt")), "[00] a.bin\r\n[01] b.bin\r\n");
}

// Where the target folder takes names that differ only in letter case for
// one file (Windows, and Wine; a case-folding folder on Linux where one can
// be made), "-x" and "-o" keep the first entry's file and warn about the
// other; elsewhere both are written.
TEST_F(SafetyTest, EntriesDifferingOnlyInCaseAreNotWrittenOverEachOther) {
  MakeGame({{{"dir/Case.txt", Text("upper")}, {"dir/case.txt", Text("lower")}},
            {{"dir/Case.txt", Text("later")}}});
  const std::string target = dir_ / "out";
  if (kPosix) std::system(("chattr +F " + testutil::Quote(target) + " 2>/dev/null").c_str());
  const bool folds = platform::FoldsCase(target);
  if (!kPosix) {
    EXPECT_TRUE(folds);
  }
  const std::string archive0 = Game("zdata_00.big");
  const std::string clash = MsgCaseClash("dir/case.txt", archive0, "dir/Case.txt", archive0);
  for (const std::string word : {"-x", "-o"}) {
    SCOPED_TRACE(word + (folds ? " on a folding target" : " on a target that keeps case"));
    for (const auto& name : testutil::Names(target)) platform::DeleteFile(dir_ / "out" / name);
    std::vector<std::string> args = {word, Game(), target};
    if (word == "-x") args.push_back("dir/*");
    const auto r = Run(args);
    const auto log = testutil::LogLines(r);
    const std::string phase = word == "-x" ? kPhaseExtractingFiles : kPhaseDecompiling;
    const bool warned = Has(log, "WARNING   " + phase + ": " + clash);
    EXPECT_EQ(warned, folds) << r.log;
    // The same name exactly is the same file everywhere: the later entry's.
    EXPECT_EQ(testutil::ReadText(dir_ / "out" / "dir!Case.txt"), "later");
    if (folds) {
      EXPECT_EQ(testutil::Names(target), std::vector<std::string>{"dir!Case.txt"});
    } else {
      EXPECT_EQ(testutil::ReadText(dir_ / "out" / "dir!case.txt"), "lower");
    }
    // Both leave out the entry they cannot write, and say so by their exit.
    EXPECT_EQ(r.code, folds ? 1 : 0);
    if (word == "-x") {
      EXPECT_TRUE(Has(log, "NOTE   " + std::string(kPhaseExtractingFiles) + ": " +
                               MsgExtractSummary(folds ? 1 : 2, target)))
          << r.log;
    }
  }
}

// The files a run makes for a while, in each stage that makes one: a run
// that waits on a pipe is killed there, and the next run removes each file
// it left and names it.
TEST_F(SafetyTest, KilledRunsLeaveNothingTheNextRunDoesNotRemoveAndName) {
  if (!kPosix) GTEST_SKIP() << "POSIX-only: needs a named pipe and kill";
  testutil::RunPelkGen(dir_.path(), {Game(), "--seed", "3", "--entries", "40", "--archives", "2",
                                     "--whole-compressed", "1"});
  testutil::WriteBytes(Work("a.bin"), Bytes(20000, 'a'));
  ASSERT_EQ(std::system(("mkfifo " + testutil::Quote(Work("pipe"))).c_str()), 0);
  struct Stage {
    std::string name;
    std::string script;
    bool copy;      // a compression copy of a.bin is left
    bool tempRoot;  // "~~tmp" is left
  };
  const std::vector<Stage> stages = {
      {"preparing", "mountfs " + Game() + "\r\n-a x.bin|c, a.bin\r\n-a y.bin|c, pipe\r\n", true,
       false},
      {"working", "mountfs " + Game() + "\r\n-a y.bin, pipe\r\n", false, true},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    testutil::WriteText(Work("s.pfs"), stage.script);
    const std::string pidFile = dir_ / "run.pid";
    platform::DeleteFile(pidFile);
    const std::string start = "cd " + testutil::Quote(Work()) + " && { (" +
                              testutil::Quote(PELKFS_EXE) + " s.pfs & echo $! >" +
                              testutil::Quote(pidFile) + "; wait) >/dev/null 2>&1 & }";
    ASSERT_EQ(std::system(start.c_str()), 0);
    std::string pidText;
    for (int i = 0; i < 600 && pidText.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pidText = testutil::ReadText(pidFile);
    }
    ASSERT_NE(pidText.find('\n'), std::string::npos);
    const std::string pid = std::to_string(std::stoul(pidText));
    // Waits until the run has reached the pipe: what it made before is
    // there by then.
    const std::string copy = Work("a.bin~");
    const std::string root = Work("~~tmp");
    for (int i = 0; i < 600; ++i) {
      const bool there = stage.copy ? testutil::Exists(copy) : platform::DirExists(root);
      if (there) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string kill = "kill -9 " + pid + "; for i in $(seq 600); do kill -0 " + pid +
                             " 2>/dev/null || exit 0; sleep 0.05; done; exit 1";
    ASSERT_EQ(std::system(kill.c_str()), 0) << "the waiting run did not end";

    std::vector<std::string> left;
    for (const auto& name : testutil::Names(platform::TempDir())) {
      std::string stem;
      uint32_t owner = 0;
      if (platform::ParseTempFileName(name, stem, owner) && std::to_string(owner) == pid) {
        left.push_back(platform::JoinPath(platform::TempDir(), name));
      }
    }
    if (stage.copy) left.push_back(platform::AbsolutePath(copy));
    EXPECT_EQ(testutil::Exists(copy), stage.copy);
    EXPECT_EQ(platform::DirExists(root), stage.tempRoot);
    // The unpacked copy of the compressed archive, and in the first stage
    // the ledger of the compression copies.
    EXPECT_EQ(left.size(), stage.copy ? 3u : 1u);

    const auto next = Run({"-fix", Game()});
    EXPECT_EQ(next.code, 0) << next.log;
    const auto log = testutil::LogLines(next);
    const uint32_t owner = static_cast<uint32_t>(std::stoul(pid));
    for (const auto& file : left) {
      EXPECT_TRUE(Has(log, "NOTE   mounting pelk FS: " + MsgRemovingLeftover(file, owner)))
          << file << "\n"
          << next.log;
      EXPECT_FALSE(testutil::Exists(file)) << file;
    }
    EXPECT_EQ(Has(log, "NOTE   mounting pelk FS: " + MsgRemovingLeftoverFolder("~~tmp", owner)),
              stage.tempRoot)
        << next.log;
    EXPECT_FALSE(platform::DirExists(root));
  }
}

// "-check" names a missing archive once, with the entries that point into
// it, and no entry after it as moved.
TEST_F(SafetyTest, CheckNamesAMissingArchiveOnce) {
  MakeGame({{{"a.bin", Text("a")}, {"b.bin", Text("b")}},
            {{"c.bin", Text("c")}, {"d.bin", Text("d")}, {"e.bin", Text("e")}},
            {{"f.bin", Text("f")}, {"g.bin", Text("g")}}});
  platform::DeleteFile(Game("zdata_01.big"));
  const auto r = Run({"-check", Game()});
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> warnings;
  for (const auto& line : testutil::ConsoleLines(r)) {
    if (line.rfind("WARNING   ", 0) == 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings,
            std::vector<std::string>{"WARNING   checking pelk FS: " +
                                     MsgArchiveMissingForEntries(Game("zdata_01.big"), 3)});
}

}  // namespace
