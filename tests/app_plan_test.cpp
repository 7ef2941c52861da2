// The commands that change nothing (-plan, -check, --help, --version) and
// the progress line, run through the built program.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "compress/pelkCompr.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"
#include "tests/test_util.h"
#include "undo/pelkUndo.h"

namespace {

namespace fs = std::filesystem;
using testutil::ScopedTempDir;

// Every file and folder below root with its bytes and permissions; the log
// is left out, since every run writes it.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // Each key is the path relative to root with forward slashes, so a snapshot taken before a
  // command compares equal to one taken after only if no file, folder, byte or permission changed.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (rel == "pelkFS.log") continue;
    // Permissions are kept as their numeric value, so making an archive read-only or writable
    // changes its entry as much as a change of content does.
    const std::string perms = std::to_string(static_cast<int>(e.status().permissions()));
    // A folder maps to "dir " and its permissions, a file to its permissions, a space and its
    // whole text, so two snapshots differ when any of these differ.
    out[rel] = e.is_directory() ? "dir " + perms : perms + " " + testutil::ReadText(e.path().string());
  }
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// True when the console shows line.
bool Shows(const testutil::RunResult& r, const std::string& line) {
  // The comparison is with whole lines, so a line that only contains the text does not count.
  const auto lines = testutil::ConsoleLines(r);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The console lines of a plan from the first plan line on.
std::vector<std::string> PlanPart(const testutil::RunResult& r) {
  // The record's size has tests of its own.
  auto lines = testutil::ConsoleLines(r);
  // The record's line is dropped only when it is the last console line, so the plan lines returned
  // end with the summary that starts with "Plan: ".
  if (!lines.empty() && lines.back().rfind(undo::kPlanRecordText, 0) == 0) lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    // A plan that touches no archive may begin with its summary line, so either prefix starts the
    // plan part.
    if (lines[i].rfind("Plan for ", 0) == 0 || lines[i].rfind("Plan: ", 0) == 0)
      return std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end());
  }
  // An empty result means no plan line was printed at all, which makes a comparison with the
  // expected plan fail.
  return {};
}

// Temporary files of the child go into a folder of the test's own, so that
// what a plan leaves there can be seen.
class ScopedChildTemp {
 public:
  // All three variables are set, so the child finds the test's folder under whichever name it
  // reads for temporary files.
  explicit ScopedChildTemp(const std::string& dir) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      const char* old = std::getenv(name);
      // Whether the variable existed is kept apart from its value, so an unset variable and one
      // set to an empty string are restored differently.
      saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
      platform::SetEnvVar(name, dir.c_str());
    }
  }
  ~ScopedChildTemp() {
    // Each variable gets back its old value, and one that was unset before is passed nullptr.
    for (const auto& s : saved_) platform::SetEnvVar(s.name, s.had ? s.value.c_str() : nullptr);
  }

 private:
  // One saved variable: its name, its value before the constructor ran, and whether it was set
  // then.
  struct Saved {
    std::string name;
    std::string value;
    bool had;
  };
  std::vector<Saved> saved_;
};

// The demo's working folder: a game compiled from sample/files, the mods
// folder and an output folder, as sample/demo.sh makes them.
std::string MakeDemo(const ScopedTempDir& dir) {
  const std::string work = dir / "work";
  platform::CreateDir(work);
  platform::CreateDir(work + platform::kPathSep + "game");
  platform::CreateDir(work + platform::kPathSep + "out");
  // The compile runs from inside work, so "game" here is work/game.
  const auto c = testutil::RunPelkFS(work, {"-c", std::string(PELKFS_SOURCE_DIR) + "/sample/files",
                                            "game"});
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
  // returns a value; a failed compile still shows up here.
  EXPECT_EQ(c.code, 0) << c.out;
  fs::copy(std::string(PELKFS_SOURCE_DIR) + "/sample/mods", work + platform::kPathSep + "mods");
  return work;
}

TEST(PlanTest, SampleScriptIsPlannedAndNothingChanges) {
  ScopedTempDir dir;
  ScopedTempDir childTemp;
  const std::string work = MakeDemo(dir);
  const std::string script = std::string(PELKFS_SOURCE_DIR) + "/sample/demo.pfs";
  // A read-only archive stays read-only.
  const std::string archive = platform::JoinPath(platform::JoinPath(work, "game"), "zdata_00.big");
  // Removing all three write bits makes the archive read-only for everyone; the snapshot below
  // records that, so a plan that wrote the file or changed its permissions would be seen.
  fs::permissions(archive, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const auto before = Snapshot(work);
  // The log is read before the plan so the test can show that a plan leaves the previous run's log
  // as it was.
  const std::string logBefore = testutil::ReadText(platform::JoinPath(work, "pelkFS.log"));

  testutil::RunResult plan;
  {
    // The inner scope restores TMPDIR, TMP and TEMP as soon as the child ends, before the
    // assertions run.
    ScopedChildTemp temp(childTemp.path());
    plan = testutil::RunPelkFS(work, {"-plan", script});
  }
  EXPECT_EQ(plan.code, 0) << plan.out;
  EXPECT_EQ(Snapshot(work), before);
  // An empty child temp folder shows that the plan left no temporary files behind.
  EXPECT_EQ(testutil::Names(childTemp.path()), std::vector<std::string>{});
  EXPECT_EQ(plan.err, "");
  const std::vector<std::string> expected = {
      "Plan for zdata_00.big: rebuilt",
      "  replace 'readme.txt' from " + platform::JoinPath("mods", "readme.txt"),
      "  add 'data/new_ball.o' from " + platform::JoinPath("mods", "new_ball.o") + ", compressed",
      "  extract 'data/kit.bin' to " + platform::JoinPath("out", "kit.bin"),
      "  delete 'old.txt'",
      "Plan for pelk.fat and the header files in game: formed anew",
      "Plan: 1 replacements, 1 additions, 1 extractions, 1 deletions; nothing was changed",
  };
  // The plan's tasks appear in the same order as the script lines, under a heading for each
  // archive, and the summary counts each kind of task.
  EXPECT_EQ(PlanPart(plan), expected);
  // A plan keeps the log of the last run that changed something.
  EXPECT_EQ(plan.log, logBefore);

  // What the plan said before its own lines is what the run says first.
  fs::permissions(archive, fs::perms::owner_write, fs::perm_options::add);
  const auto run = testutil::RunPelkFS(work, {script});
  ASSERT_EQ(run.code, 0) << run.out;
  auto planLines = testutil::ConsoleLines(plan);
  // pop_back assumes the record's size is the last console line, as PlanPart also does.
  planLines.pop_back();  // the record's size, which the run does not print
  const auto runLines = testutil::LogLines(run);
  // said is the number of lines printed before the plan; for example, ten console lines left after
  // the pop and the seven expected plan lines give said = 3.
  const size_t said = planLines.size() - expected.size();
  // The run's log must have at least one line past the shared start, since the line at index said
  // is read next.
  ASSERT_GT(runLines.size(), said);
  EXPECT_EQ(std::vector<std::string>(planLines.begin(), planLines.begin() + static_cast<long>(said)),
            std::vector<std::string>(runLines.begin(), runLines.begin() + static_cast<long>(said)));
  // Where the plan printed its own lines, the run goes on to work with the archives instead.
  EXPECT_TRUE(Contains(runLines[said], "working with bigs")) << runLines[said];
}

TEST(PlanTest, CopiesAreTakenAsMadeAndNewArchivesAreNotCreated) {
  ScopedTempDir dir;
  const std::string work = MakeDemo(dir);
  // As long as the stored readme.txt: a replacement that fits in place.
  const std::string stored = std::string(PELKFS_SOURCE_DIR) + "/sample/files/readme.txt";
  // A file of the same length as the stored readme.txt lets the replacement fit in place, so the
  // archive is edited in place rather than rebuilt.
  testutil::WriteText(work + platform::kPathSep + "same.txt",
                      std::string(testutil::ReadText(stored).size(), 'x'));
  // staged.txt exists only once the copy on the first script line has run; the replace and add
  // lines that read it show that a plan treats the copy as made without making it.
  testutil::WriteText(work + platform::kPathSep + "plan.pfs",
                      "mountfs game\n"
                      "-cp staged.txt, same.txt\n"
                      "-r readme.txt, staged.txt\n"
                      "createbig new.big, N\n"
                      "-a fresh.txt, staged.txt, N\n"
                      "-cp game\\extra.big|c, mods\\readme.txt\n");
  const auto before = Snapshot(work);
  const auto r = testutil::RunPelkFS(work, {"-plan", "plan.pfs"});
  EXPECT_EQ(r.code, 0) << r.out;
  // Neither staged.txt nor new.big may appear, although the console reports the copy and the new
  // archive.
  EXPECT_EQ(Snapshot(work), before);
  EXPECT_TRUE(Shows(r,
                    "NOTE   Parsing script: Line 1: Not copied (plan only): same.txt to "
                    "staged.txt"))
      << r.out;
  EXPECT_TRUE(Shows(r, "NOTE   mounting bigs: Creating new.big")) << r.out;
  // The archive created by createbig is planned under its own name with its big id; the copy into
  // game\extra.big|c adds nothing to the plan.
  EXPECT_EQ(PlanPart(r), (std::vector<std::string>{
                             "Plan for zdata_00.big: edited in place",
                             "  replace 'readme.txt' from staged.txt",
                             "Plan for new.big (big id N): rebuilt",
                             "  add 'fresh.txt' from staged.txt",
                             "Plan for pelk.fat and the header files in game: formed anew",
                             "Plan: 1 replacements, 1 additions, 0 extractions, 0 deletions; "
                             "nothing was changed",
                         }));
}

TEST(PlanTest, WholeCompressedAndReadOnlyArchivesAreOnlyRead) {
  ScopedTempDir dir;
  ScopedTempDir childTemp;
  const std::string work = dir / "work";
  platform::CreateDir(work);
  // Two archives of 12 entries each, generated from seed 5, so every run produces the same names.
  testutil::RunPelkGen(work, {"game", "--seed", "5", "--archives", "2", "--entries", "12",
                              "--whole-compressed", "0"});
  const std::string game = platform::JoinPath(work, "game");
  std::vector<std::string> names;
  for (int k = 0; k < 2; ++k) {
    // Each archive is opened only to read the name of its last entry, and released before the
    // child runs so nothing of the test holds it open.
    TpelkBIG big(platform::JoinPath(game, k == 0 ? "zdata_00.big" : "zdata_01.big"));
    ASSERT_EQ(big.Open(true), 0);
    ASSERT_FALSE(big.Entries.empty());
    names.push_back(big.Entries.back().Name);
    big.Release();
  }
  testutil::WriteText(work + platform::kPathSep + "plan.pfs",
                      "mountfs game\n-del " + names[0] + "\n-e " + names[1] + ", out.bin\n");
  // Without owner write the second archive can only be read, and the plan edits it in place rather
  // than rebuilding it.
  fs::permissions(platform::JoinPath(game, "zdata_01.big"), fs::perms::owner_write,
                  fs::perm_options::remove);
  const auto before = Snapshot(work);
  testutil::RunResult r;
  {
    ScopedChildTemp temp(childTemp.path());
    r = testutil::RunPelkFS(work, {"-plan", "plan.pfs"});
  }
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Snapshot(work), before);
  EXPECT_EQ(testutil::Names(childTemp.path()), std::vector<std::string>{});
  const auto plan = PlanPart(r);
  // Six lines: each of the two archives has a heading and one task line, followed by the table
  // line and the summary, which places the second archive's heading at index 2.
  ASSERT_EQ(plan.size(), 6u) << r.out;
  EXPECT_EQ(plan[0], "Plan for zdata_00.big: rebuilt");
  EXPECT_EQ(plan[2], "Plan for zdata_01.big: edited in place");
}

TEST(PlanTest, FatalReaderEntryStopsAsInARun) {
  ScopedTempDir dir;
  const auto r = testutil::RunPelkFS(dir.path(), {"-plan", "missing.pfs"});
  EXPECT_EQ(r.code, 1);
  // After the banner the fatal line is the only console output.
  EXPECT_EQ(testutil::AfterBanner(testutil::ConsoleLines(r)),
            (std::vector<std::string>{
                "FATAL   Parsing script: Line 0: Unable to open script file: 'missing.pfs'"}));
  // Without a script file -plan prints the usage, which includes the -plan line, and exits with 1.
  const auto none = testutil::RunPelkFS(dir.path(), {"-plan"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(Shows(none,
                    "pelkFS.exe -plan <script file>          show what the script would "
                    "do, change nothing"))
      << none.out;
}

// A generated directory in work/game.
std::string MakeGame(const ScopedTempDir& dir) {
  const std::string work = dir / "work";
  platform::CreateDir(work);
  // Three archives and 40 entries from seed 3; the clean check below expects exactly these counts
  // in its summary.
  testutil::RunPelkGen(work, {"game", "--seed", "3", "--archives", "3", "--entries", "40",
                              "--bytes", "300000", "--whole-compressed", "2"});
  return work;
}

TEST(CheckTest, CleanDirectoryPasses) {
  ScopedTempDir dir;
  const std::string work = MakeGame(dir);
  const auto before = Snapshot(work);
  const auto r = testutil::RunPelkFS(work, {"-check", "game"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Snapshot(work), before);
  // AfterBanner drops the banner lines, so the last line left is the check's summary.
  const auto lines = testutil::AfterBanner(testutil::ConsoleLines(r));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "NOTE   " + std::string(kPhaseChecking) + ": " + MsgCheckSummary(40, 3, 0, 0, 0, 0));
  EXPECT_FALSE(Contains(r.out, "WARNING")) << r.out;
}

TEST(CheckTest, FolderWithoutTableIsAFault) {
  ScopedTempDir dir;
  // A folder with no pelk.fat in it is itself reported as a fault, so the exit code is 1.
  const auto r = testutil::RunPelkFS(dir.path(), {"-check", "."});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Shows(r, "WARNING   checking pelk FS: " + MsgNoTableToCheck(".")));
}

// Writes v into four bytes at offset at, most significant byte first; v = 0x01020304 becomes 01 02
// 03 04. b.at throws when the file is shorter than at + 4.
void PatchBE32(const std::string& path, size_t at, uint32_t v) {
  testutil::Bytes b = testutil::ReadBytes(path);
  for (int i = 0; i < 4; ++i) b.at(at + static_cast<size_t>(i)) = uint8_t(v >> (8 * (3 - i)));
  testutil::WriteBytes(path, b);
}

TEST(CheckTest, EachPlantedFaultIsNamed) {
  struct Case {
    const char* name;
    // plant damages the game folder and writes into expected the text that one WARNING line must
    // contain.
    void (*plant)(const std::string& game, std::string& expected);
    // Whether the check passes after -fix; a truncated or overlapping archive is not repaired by
    // -fix, so its check still fails.
    bool fixedByFix;
  };
  const Case cases[] = {
      {"wrong size in the table",
       [](const std::string& game, std::string& expected) {
         const std::string fat = platform::JoinPath(game, "pelk.fat");
         testutil::Bytes b = testutil::ReadBytes(fat);
         // The entry list starts after 24 bytes and 16 bytes for each count read at offset 8; with
         // a count of 3, first = 24 + 48 = 72, and the size field of entry 3 lies at 72 + 60 + 12
         // = 144.
         const size_t first = 24 + 16 * testutil::GetLE(b, 8);
         const size_t sizeAt = first + 3 * 20 + 12;  // entry 3, 20-byte entries
         const uint32_t size = testutil::GetLE(b, sizeAt);
         // The size grows by 7 and is written back least significant byte first, as GetLE read it.
         for (int i = 0; i < 4; ++i) b[sizeAt + static_cast<size_t>(i)] = uint8_t((size + 7) >> (8 * i));
         testutil::WriteBytes(fat, b);
         expected = ") differs from what -fix would write: " +
                    MsgFieldDiffers("size", std::to_string(size + 7), std::to_string(size));
       },
       true},
      {"missing archive",
       [](const std::string& game, std::string& expected) {
         const std::string path = platform::JoinPath(game, "zdata_01.big");
         platform::DeleteFile(path);
         // The message names the archive's path as planted, relative to work, and the check goes
         // on after the dash.
         expected = "Archive " + path + " is missing - ";
       },
       true},
      {"truncated archive",
       [](const std::string& game, std::string& expected) {
         const std::string path = platform::JoinPath(game, "zdata_00.big");
         // Three bytes cut from the end make the stored data shorter than the archive claims.
         fs::resize_file(path, fs::file_size(path) - 3);
         expected = "Archive " + path + " is damaged: ";
       },
       false},
      {"overlapping entries",
       [](const std::string& game, std::string& expected) {
         // Entry 1 pointed at entry 0's data.
         const std::string path = platform::JoinPath(game, "zdata_01.big");
         const testutil::Bytes b = testutil::ReadBytes(path);
         // The second entry starts after the zero byte that ends the first entry's name; the name
         // is searched for from 8 bytes past offset 16.
         size_t second = 16 + 8;
         while (b.at(second) != 0) ++second;
         ++second;
         // The four bytes at 16 are read most significant first, the same order PatchBE32 writes
         // them in.
         const uint32_t first = uint32_t(b[16]) << 24 | uint32_t(b[17]) << 16 |
                                uint32_t(b[18]) << 8 | b[19];
         PatchBE32(path, second, first);
         expected = "Archive " + path + " is damaged: ";
       },
       false},
      {"stale header file",
       [](const std::string& game, std::string& expected) {
         const std::string path = platform::JoinPath(game, "zdata_00.bh");
         testutil::Bytes b = testutil::ReadBytes(path);
         // Flipping the lowest bit of the last byte keeps the header file's length but makes it
         // differ from the one -fix would write.
         b.back() ^= 1;
         testutil::WriteBytes(path, b);
         expected = MsgHeaderDiffers(path);
       },
       true},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case's name to each failure inside the loop.
    SCOPED_TRACE(c.name);
    // Each case gets a fresh generated game, so one planted fault never affects another case.
    ScopedTempDir dir;
    const std::string work = MakeGame(dir);
    std::string expected;
    {
      // The fault is named by the path as given on the command line.
      testutil::ScopedChdir cwd(work);
      // plant runs with work as the current folder, so the paths in expected start with "game" as
      // on the command line.
      c.plant("game", expected);
    }
    const auto before = Snapshot(work);
    const auto r = testutil::RunPelkFS(work, {"-check", "game"});
    EXPECT_EQ(r.code, 1) << r.out;
    // A check that finds faults still changes nothing.
    EXPECT_EQ(Snapshot(work), before);
    bool named = false;
    for (const auto& line : testutil::ConsoleLines(r)) {
      // Only WARNING lines of the checking phase count, and any one of them may contain the
      // expected text.
      named = named || (line.rfind("WARNING   checking pelk FS: ", 0) == 0 && Contains(line, expected));
    }
    EXPECT_TRUE(named) << expected << "\n" << r.out;
    // The check prints its summary line even when it finds faults.
    EXPECT_TRUE(Contains(r.out, "NOTE   checking pelk FS: Checked ")) << r.out;

    // What the check compares with is what -fix writes.
    ASSERT_EQ(testutil::RunPelkFS(work, {"-fix", "game"}).code, 0);
    const auto again = testutil::RunPelkFS(work, {"-check", "game"});
    // -fix must succeed in every case, and the second check shows whether what it wrote removed
    // the fault.
    EXPECT_EQ(again.code, c.fixedByFix ? 0 : 1) << again.out;
  }
}

std::vector<std::string> HelpText() {
  // The exact console output of --help, an empty first and last line included; the test compares
  // it line by line.
  return {
      "",
      "Usage:",
      "pelkFS.exe <script file>                execute script",
      "pelkFS.exe -o <pelk FS dir> <path>      extract all the files into path",
      "pelkFS.exe -c <path> <new pelk FS dir>  compile all files in path into pelk FS",
      "pelkFS.exe -fix <pelk FS dir>           remake pelk.fat and zdata_xx.bh files",
      "pelkFS.exe -l <pelk FS dir> [<file>]    get file list [into file]",
      "",
      "Note:",
      "<pelk FS dir> is the directory where ",
      "pelk.fat and zdata_xx.big files are located",
      "",
      "btw, <pelk FS> stands for <pelk file system>",
      "",
      "pelkFS.exe -plan <script file>          show what the script would do, change nothing",
      "pelkFS.exe -check <pelk FS dir>         check pelk.fat and zdata_xx.bh files, change nothing",
      "pelkFS.exe -ls <pelk FS dir> [<mask>...] list files with stored and unpacked sizes",
      "pelkFS.exe -x <pelk FS dir> <path> <mask>... extract matching files unpacked into path",
      "pelkFS.exe -cat <pelk FS dir> <file>    write one file unpacked to standard output",
      "pelkFS.exe -diff <pelk FS dir> <pelk FS dir> list files added, removed or changed",
      "pelkFS.exe -history <pelk FS dir>       list the recorded runs",
      "pelkFS.exe -undo <pelk FS dir> [<n>]    undo the last run [runs down to n]",
      "pelkFS.exe -forget <pelk FS dir> [<n>]  remove the records [of run n and older]",
      "pelkFS.exe -c|-fix|-check|-ls|-diff|-history|-undo|-forget --json ... the same facts as JSON "
      "on standard output",
      "pelkFS.exe --json <script file>         execute script, what became of each task as JSON",
      "pelkFS.exe --no-undo <command>          run without a record",
      "",
  };
}

TEST(HelpTest, HelpAndVersionPrintOnlyThemselvesAndKeepTheLog) {
  ScopedTempDir dir;
  const auto help = testutil::RunPelkFS(dir.path(), {"--help"});
  EXPECT_EQ(help.code, 0);
  // The help text is the entire console output, with no banner before it.
  EXPECT_EQ(testutil::ConsoleLines(help), HelpText());
  EXPECT_EQ(help.err, "");
  // --help creates no log file in a folder that had none.
  EXPECT_FALSE(testutil::Exists(dir / "pelkFS.log"));

  // This run fails, but it leaves a log whose content the next runs must keep.
  testutil::RunPelkFS(dir.path(), {"-l", "missing"});
  const std::string log = testutil::ReadText(dir / "pelkFS.log");
  ASSERT_FALSE(log.empty());
  // The extra word after --version is ignored, and only the banner's first line is printed.
  const auto version = testutil::RunPelkFS(dir.path(), {"--version", "extra"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(testutil::ConsoleLines(version),
            std::vector<std::string>{testutil::Banner().front()});
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.log, log);
  EXPECT_EQ(testutil::RunPelkFS(dir.path(), {"--help"}).log, log);

  // Other words are still script names.
  const auto other = testutil::RunPelkFS(dir.path(), {"--HELP"});
  EXPECT_EQ(other.code, 1);
  EXPECT_TRUE(Contains(other.log, "Unable to open script file: '--HELP'")) << other.log;
}

TEST(ProgressTest, NothingReachesAnErrorStreamThatIsNoTerminal) {
  ScopedTempDir dir;
  const std::string work = MakeGame(dir);
  platform::CreateDir(work + platform::kPathSep + "out");
  platform::CreateDir(work + platform::kPathSep + "new");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "game", "out"}, {"-c", "out", "new"}}) {
    SCOPED_TRACE(args[0]);
    const auto r = testutil::RunPelkFS(work, args);
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.err, "");
    // No carriage return but those of Windows' line ends.
    for (const auto& line : testutil::ConsoleLines(r)) EXPECT_FALSE(Contains(line, "\r")) << r.out;
    // The progress line's " MB" never reaches the log.
    EXPECT_FALSE(Contains(r.log, " MB")) << r.log;
  }
}

// The steps the layers below the front end report, in-process.
struct Recorded {
  // One progress report: its label, files and bytes done so far against their totals, and whether
  // the step finished.
  std::string label;
  int64_t files, filesTotal, bytes, bytesTotal;
  bool finished;
};
// Global, because the sink is a plain function pointer and cannot capture anything.
std::vector<Recorded> gRecorded;
void Record(const std::string& label, int64_t f, int64_t ft, int64_t b, int64_t bt, bool done) {
  gRecorded.push_back({label, f, ft, b, bt, done});
}

class ProgressSteps : public testing::Test {
 protected:
  // Each test starts with no reports and with Record installed as the sink.
  ProgressSteps() {
    gRecorded.clear();
    platform::SetProgressSink(&Record);
  }
  // The sink is removed again, so later tests do not write into gRecorded.
  ~ProgressSteps() override { platform::SetProgressSink(nullptr); }
  // The last report must be a finished step that counted everything.
  static void ExpectFinishedWhole(const std::string& label, int64_t files, int64_t bytes) {
    ASSERT_FALSE(gRecorded.empty());
    // The first report must start at zero files and must not be finished yet.
    EXPECT_EQ(gRecorded.front().files, 0);
    EXPECT_FALSE(gRecorded.front().finished);
    const Recorded& last = gRecorded.back();
    EXPECT_EQ(last.label, label);
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(last.files, files);
    // Both totals must equal what was done in the end, so the last report counts the whole step.
    EXPECT_EQ(last.filesTotal, files);
    EXPECT_EQ(last.bytes, bytes);
    EXPECT_EQ(last.bytesTotal, bytes);
  }
  ScopedTempDir dir_;
};

TEST_F(ProgressSteps, BuildUnpackAndLargeCompressionAreReported) {
  testutil::WriteText(dir_ / "a", std::string(1000, 'a'));
  testutil::WriteText(dir_ / "b", std::string(300, 'b'));
  const std::string path = dir_ / "x.big";
  TpelkBIG big(path);
  big.CreateNew();
  // Reports from CreateNew are dropped, so only the build's reports are checked.
  gRecorded.clear();
  big.BuildFromSources({{"a", dir_ / "a", -1}, {"b", dir_ / "b", -1}});
  // Two files of 1000 and 300 bytes give 2 files and 1300 bytes, reported under the archive's
  // path.
  ExpectFinishedWhole(path, 2, 1300);

  platform::CreateDir(dir_ / "out");
  gRecorded.clear();
  // Unpacking reports the same counts as building, under the same label.
  big.UnpackAll(dir_ / "out", false);
  ExpectFinishedWhole(path, 2, 1300);
  big.Release();

  gRecorded.clear();
  CompressFile(dir_ / "a");
  // The 1000-byte file is below the size at which compression reports progress.
  EXPECT_TRUE(gRecorded.empty()) << "a small file packs without a progress line";
  const std::string large = dir_ / "large";
  // 3 << 20 is 3145728 bytes of one repeated letter, which reports a single file under its own
  // path.
  testutil::WriteText(large, std::string(3 << 20, 'z'));
  CompressFile(large);
  ExpectFinishedWhole(large, 1, 3 << 20);
}

// Only a terminal shows the line: the util-linux "script" program gives the
// child one.
TEST(ProgressTest, TerminalShowsOneLineThatIsClearedAgain) {
  // The program is run in a pseudo terminal, so Windows is skipped; a backslash path separator
  // marks that platform.
  if (platform::kPathSep == '\\') GTEST_SKIP() << "POSIX-only: needs a pseudo terminal";
  // Skipped rather than failed when the "script" program cannot even run true.
  if (std::system("script -qec true /dev/null >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the script program is not available";
  ScopedTempDir dir;
  const std::string work = MakeGame(dir);
  platform::CreateDir(work + platform::kPathSep + "out");
  const std::string typescript = dir / "typescript";
  const std::string command = "cd " + testutil::Quote(work) + " && " +
                              testutil::Quote(PELKFS_EXE) + " -o game out >stdout.txt";
  ASSERT_EQ(std::system(("script -qec " + testutil::Quote(command) + " " +
                         testutil::Quote(typescript) + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string shown = testutil::ReadText(typescript);
  // The typescript shows the progress line for the first archive and its megabyte counts.
  EXPECT_TRUE(Contains(shown, "zdata_00.big: 0 of ")) << shown;
  EXPECT_TRUE(Contains(shown, " MB")) << shown;
  const std::string out = testutil::ReadText(work + platform::kPathSep + "stdout.txt");
  // The progress line reaches neither standard output nor the log.
  EXPECT_FALSE(Contains(out, " MB")) << out;
  EXPECT_FALSE(Contains(testutil::ReadText(work + platform::kPathSep + "pelkFS.log"), " MB"));
  // The line is blanked out and the cursor back at its start.
  const size_t lastReturn = shown.rfind('\r');
  ASSERT_NE(lastReturn, std::string::npos);
  // Finding the carriage return before the last one gives where clearing starts.
  const size_t clearStart = shown.rfind('\r', lastReturn - 1);
  ASSERT_NE(clearStart, std::string::npos);
  // Only spaces lie between the two carriage returns, so the line is blanked and the cursor ends
  // at its start.
  EXPECT_EQ(shown.find_first_not_of(' ', clearStart + 1), lastReturn) << shown;
}

}  // namespace

namespace {

// A rebuild keeps only entries with data; the plan names each one it drops.
TEST(PlanTest, EntriesWithoutDataThatARebuildLeavesOutAreNamed) {
  ScopedTempDir dir;
  const std::string work = dir / "work";
  // No undo record is written for any of these runs, so none ends up in the folders.
  for (const char* sub : {"/game", "/src"}) fs::create_directories(work + sub);
  testutil::WriteText(work + "/src/a.txt", "data of a");
  testutil::WriteText(work + "/src/b.txt", "data of b");
  // Two entries without data: empty.dat stays in the script's sight but the rebuild drops it,
  // while gone.dat is deleted by name.
  testutil::WriteText(work + "/src/empty.dat", "");
  testutil::WriteText(work + "/src/gone.dat", "");
  ASSERT_EQ(testutil::RunPelkFS(work, {"--no-undo", "-c", "src", "game"}).code, 0);
  // A deletion rebuilds the archive; the deleted empty entry is no loss to name.
  testutil::WriteText(work + "/plan.pfs", "mountfs game\n-del b.txt\n-del gone.dat\n");
  // The plan counts only the two deletions; the dropped entry gets a line of its own but is not
  // counted in the summary.
  const auto r = testutil::RunPelkFS(work, {"--no-undo", "-plan", "plan.pfs"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(PlanPart(r), (std::vector<std::string>{
                             "Plan for zdata_00.big: rebuilt",
                             "  delete 'b.txt'",
                             "  delete 'gone.dat'",
                             "  leave out 'empty.dat', an entry without data",
                             "Plan for pelk.fat and the header files in game: formed anew",
                             "Plan: 0 replacements, 0 additions, 0 extractions, 2 deletions; "
                             "nothing was changed",
                         }));
  // And the run does leave it out.
  ASSERT_EQ(testutil::RunPelkFS(work, {"--no-undo", "plan.pfs"}).code, 0);
  const auto ls = testutil::RunPelkFS(work, {"-l", "game"});
  // After the real run the entry the plan named as left out is gone from the listing, while a.txt
  // remains.
  EXPECT_FALSE(Contains(ls.out, "empty.dat")) << ls.out;
  EXPECT_TRUE(Contains(ls.out, "a.txt")) << ls.out;
}

}  // namespace
