// What a run refuses to write over and how it says so: the undo records
// reached by any name, the game's own files as extraction targets, entries
// that cannot be read, runs stopped half way, and the messages of the undo
// commands and of files that cannot be opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/pelkApp.h"
#include "app/pelkUndoCmds.h"
#include "fat/pelkFATclass.h"
#include "fs/pelkFSmessages.h"
#include "platform/platform.h"
#include "script/PFSscnparser.h"
#include "tests/test_util.h"
#include "undo/pelkUndo.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::ScopedTempDir;
using Files = std::map<std::string, std::string>;

// True when part occurs anywhere in text; an empty part always counts as found, since find of an
// empty string returns 0.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Overlapping matches are counted because each search resumes one character after the last hit,
// not after its end: Count("aaa", "aa") finds 0 and then 1, giving 2.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every plain file below dir (links not followed) with its bytes.
Files Contents(const std::string& dir) {
  Files out;
  // With the error_code overload a missing or unreadable dir gives the end iterator at once, so
  // the result is an empty map rather than an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       ++it) {
    // Links are skipped, so a link made by Link() inside the tree is never read as a second copy
    // of its target. Keys are paths relative to dir with '/', e.g. "pelkFS.undo/1/run".
    if (it->is_symlink() || !it->is_regular_file()) continue;
    out[fs::relative(it->path(), dir).generic_string()] = testutil::ReadText(it->path().string());
  }
  return out;
}

// The names whose bytes differ between a and b, or that only one holds.
std::vector<std::string> Changed(const Files& a, const Files& b) {
  std::vector<std::string> out;
  // First pass: names of a that b lacks or holds with other bytes. Names come in map order, a's
  // before b-only ones, so tests compare against an empty list rather than a particular order.
  for (const auto& [name, bytes] : a) {
    const auto it = b.find(name);
    if (it == b.end() || it->second != bytes) out.push_back(name);
  }
  // Second pass: names that only b holds, such as files a run created.
  for (const auto& [name, bytes] : b) {
    if (a.count(name) == 0) out.push_back(name);
  }
  return out;
}

// Sets an environment variable for the runs this test starts, and puts the
// old value back.
class ScopedEnv {
 public:
  // The old value is copied into old_ before anything is set, because the pointer getenv returns
  // may not survive a later change to the environment.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    platform::SetEnvVar(name_, value);
  }
  // With no earlier value the destructor passes nullptr, the same value callers pass when they
  // want the variable gone for a run.
  ~ScopedEnv() { platform::SetEnvVar(name_, had_ ? old_.c_str() : nullptr); }
  // Copies are deleted: two owners would each put the old value back, the second time over
  // whatever was set in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// A small generated game in work/game with one recorded run, sources in
// src/ and a folder out/.
class RefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links, and the texts as POSIX systems spell their paths.
    if (platform::kPathSep != '/') GTEST_SKIP() << "POSIX-only: symbolic links and '/' in the texts";
    work_ = dir_ / "work";
    // Work itself comes first in the list, ahead of the src and out folders below it.
    for (const char* d : {"", "src", "out"}) platform::CreateDir(platform::JoinPath(work_, d));
    // The generated game is fixed by its seed; the manifest lists each entry as its archive
    // number, a tab, then its name.
    testutil::RunPelkGen(work_, {"game", "--seed", "7", "--archives", "2", "--entries", "12",
                                 "--bytes", "60000", "--manifest", "manifest"});
    for (const auto& line : platform::ReadLines(Work("manifest"))) {
      char n[128];
      int archive = 0;
      // Only lines that yield both fields count; the name stops at the next tab or after 127
      // characters, the size of n less its terminator.
      if (std::sscanf(line.c_str(), "%d\t%127[^\t]", &archive, n) == 2) {
        names_.push_back(n);
        archives_.push_back(archive);
      }
    }
    // The tests index names_[0] to names_[3], so fewer entries would read past the vector.
    ASSERT_GE(names_.size(), 4u);
    // Every test starts with one recorded run that replaced the first entry; the tests read its
    // record as pelkFS.undo/1.
    ASSERT_EQ(Script("mountfs game\n-r " + names_[0] + ", " + Source(40) + "\n").code, 0);
  }

  std::string Work(const std::string& name) const {
    return platform::JoinPath(work_, platform::FromUserPath(name));
  }
  // Each call writes a new file src/sN.bin of n copies of one letter, and returns the relative
  // name for use in script lines. The counter rises before the letter is picked, so the first
  // call, Source(40), writes "src/s0.bin" as 40 'b' bytes and the next one uses 'c'.
  std::string Source(size_t n) {
    const std::string name = "src/s" + std::to_string(sources_++) + ".bin";
    testutil::WriteText(Work(name), std::string(n, static_cast<char>('a' + sources_)));
    return name;
  }
  testutil::RunResult Run(const std::vector<std::string>& args) {
    // Every relative name in the tests, such as game, run.pfs or src/s0.bin, is given against
    // work_.
    return testutil::RunPelkFS(work_, args);
  }
  testutil::RunResult Script(const std::string& text, const std::vector<std::string>& before = {}) {
    // Each call overwrites run.pfs, and options in before go ahead of the script's name.
    testutil::WriteText(Work("run.pfs"), text);
    std::vector<std::string> args = before;
    args.push_back("run.pfs");
    return Run(args);
  }
  void Link(const std::string& target, const std::string& name) {
    std::error_code ec;
    // The link holds Work(target), an absolute path, and is made even when the target does not
    // exist.
    fs::create_symlink(Work(target), Work(name), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // A game's own files: table, archives, header files and records.
  Files GameFiles(const std::string& game = "game") {
    Files out;
    for (const auto& [name, bytes] : Contents(Work(game))) {
      if (name == "pelk.fat" || name.rfind("zdata_", 0) == 0 ||
          name.rfind(undo::kUndoFolder, 0) == 0)
        out[name] = bytes;
    }
    return out;
  }

  ScopedTempDir dir_;
  std::string work_;
  std::vector<std::string> names_;
  std::vector<int> archives_;
  // Counts Source() calls in the test, so no two sources share a name.
  int sources_ = 0;
};

// ---- the records, reached by any name ----

TEST_F(RefusalTest, RecordFolderIsNoTargetThroughALink) {
  // ul reaches the whole record folder and runlink one record file, both by links, so the refusal
  // has to follow the link rather than the spelling of the path.
  Link("game/pelkFS.undo", "ul");
  Link("game/pelkFS.undo/1/run", "runlink");
  struct Case {
    const char* what;
    std::string line;
    std::string refused;  // as the line names it
  };
  const std::vector<Case> cases = {
      {"extraction over a record's data", "-e " + names_[1] + ", ul/1/1.data", "ul/1/1.data"},
      {"copy over a record's description", "-cp ul/1/run, " + Source(10), "ul/1/run"},
      {"new archive in the record folder", "createbig ul/evil.big, E", "ul/evil.big"},
      {"extraction through a link to a record file", "-e " + names_[2] + ", runlink",
       "runlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the setup run's record is taken; the run in the case writes its own record elsewhere.
    const Files before = Contents(Work("game/pelkFS.undo/1"));
    const auto r = Script("mountfs game\n" + c.line + "\n-r " + names_[3] + ", " + Source(20) + "\n");
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE(Contains(r.log, "WARNING   Parsing script: Line 1: " + MsgInRecordFolder(c.refused)))
        << r.log;
    // The new run's record came, nothing else changed in the folder.
    EXPECT_EQ(Contents(Work("game/pelkFS.undo/1")), before);
    EXPECT_FALSE(testutil::Exists(Work("game/pelkFS.undo/evil.big")));
    // Undoing the case's run brings the game back to the setup state before the next case.
    ASSERT_EQ(Run({"-undo", "game"}).code, 0);
  }
}

// ---- the game's own files are no extraction target ----

TEST_F(RefusalTest, ExtractionNeverWritesOverAGamesFiles) {
  // Entries named like the game's files, and a second game to extract into.
  ASSERT_EQ(Script("mountfs game\n-a pelk.fat, " + Source(30) + "\n-a zdata_00.bh, " + Source(31) +
                   "\n-a zdata_01.big, " + Source(32) + "\n")
                .code,
            0);
  // A second game, with no manifest, to act as a foreign extraction target.
  testutil::RunPelkGen(work_, {"other", "--seed", "8", "--archives", "2", "--entries", "4",
                               "--bytes", "9000"});
  Link("game/pelkFS.undo", "ul");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string target;            // as the entries' files are named
    std::string game;              // the game whose files they would overwrite
    std::vector<std::string> refused;  // entries refused
  };
  // The three entries just added carry the names of the game's table, a header file and an
  // archive.
  const std::vector<std::string> named = {"pelk.fat", "zdata_00.bh", "zdata_01.big"};
  const std::vector<Case> cases = {
      {"-o into the game it reads", {"-o", "game", "game"}, "game", "game", named},
      {"-x into the game it reads", {"-x", "game", "game", "*"}, "game", "game", named},
      {"-o into another game", {"-o", "game", "other"}, "other", "other", named},
      {"-x into another game", {"-x", "game", "other", "zdata_*", "pelk.fat"}, "other", "other",
       named},
      {"-x into the records by a link", {"-x", "game", "ul", "pelk.fat"}, "ul",
       fs::canonical(Work("game")).string(), {"pelk.fat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Files game = GameFiles();
    const Files other = GameFiles("other");
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.log;
    for (const std::string& name : c.refused) {
      // The generator chose which archive holds each entry, and the message names that archive, so
      // either one is accepted.
      EXPECT_TRUE(Contains(r.err + r.out,
                           MsgExtractOverGameFile(name, "game/zdata_00.big",
                                                  platform::JoinPath(c.target, name), c.game)) ||
                  Contains(r.err + r.out,
                           MsgExtractOverGameFile(name, "game/zdata_01.big",
                                                  platform::JoinPath(c.target, name), c.game)))
          << name << "\n" << r.err << r.out;
    }
    // The record folder is part of GameFiles, so this also checks that a refused extraction leaves
    // no new record.
    EXPECT_EQ(Changed(GameFiles(), game), std::vector<std::string>());
    EXPECT_EQ(Changed(GameFiles("other"), other), std::vector<std::string>());
  }
}

// ---- entries that cannot be read are not described anew ----

TEST_F(RefusalTest, EntriesPastTheEndKeepTheirTableEntries) {
  // Archive 00 cut short after its directory: no entry's data can be read,
  // and some of them are packed, which only their data tells.
  const std::string archive = Work("game/zdata_00.big");
  const std::string whole = testutil::ReadText(archive);
  ASSERT_GT(whole.size(), 16u);
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(whole[i])); };
  // Bytes 12 to 15 of the archive, read most significant first, give the offset where its
  // directory ends; cutting the file there keeps the directory and loses all entry data.
  const size_t directoryEnd = (byte(12) << 24) | (byte(13) << 16) | (byte(14) << 8) | byte(15);
  ASSERT_LT(directoryEnd, whole.size());
  const std::string table = testutil::ReadText(Work("game/pelk.fat"));
  auto entriesOf = [&](uint8_t k) {
    std::vector<TFatEntry> out;
    for (const TFatEntry& e : TpelkFAT(Work("game/pelk.fat")).Entries) {
      if (e.Archive == k) out.push_back(e);
    }
    return out;
  };
  // Archive 0's table entries as they stand before any damage; at least one must be packed,
  // because only its data could show that.
  const std::vector<TFatEntry> kept = entriesOf(0);
  ASSERT_TRUE(std::any_of(kept.begin(), kept.end(), [](const TFatEntry& e) { return e.Compressed; }));
  // The first entry held in archive 1, whose data stays whole, gives each run something it can
  // really replace.
  size_t inOther = 0;
  while (inOther < names_.size() && archives_[inOther] != 1) ++inOther;
  ASSERT_LT(inOther, names_.size());
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"script run", {"--json", "run.pfs"}},
      {"-fix", {"-fix", "game", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The script is rewritten and the archive cut again in each case, since the previous case put
    // the archive back.
    testutil::WriteText(Work("run.pfs"),
                        "mountfs game\n-r " + names_[inOther] + ", " + Source(40) + "\n");
    testutil::WriteText(archive, whole.substr(0, directoryEnd));
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE(Contains(r.log, "WARNING   forming new fat: Archive game/zdata_00.big is damaged: "))
        << r.log;
    const json doc = json::parse(r.out);
    bool coded = false;
    for (const json& w : doc["warnings"]) coded = coded || w.value("code", "") == "entries_past_end";
    EXPECT_TRUE(coded) << r.out;
    // Entries that cannot be read keep the size and packed flag they had; the pairs are compared
    // by index, so their order must not change.
    const std::vector<TFatEntry> now = entriesOf(0);
    ASSERT_EQ(now.size(), kept.size());
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].Size, kept[i].Size) << i;
      EXPECT_EQ(now[i].Compressed, kept[i].Compressed) << i;
    }
    // Once the archive is whole again, the table is right for it.
    testutil::WriteText(archive, whole);
    EXPECT_EQ(Run({"-check", "game"}).code, 0);
    // (A -fix that finds nothing to change keeps no record.)
    if (!doc["undo_run"].is_null()) {
      ASSERT_EQ(Run({"-undo", "game", std::to_string(doc["undo_run"].get<int>())}).code, 0);
    }
  }
  // After both cases and their undos the table is byte for byte the one the test began with.
  EXPECT_EQ(testutil::ReadText(Work("game/pelk.fat")), table);
}

// ---- runs that stop half way ----

TEST_F(RefusalTest, StoppedRunsSayWhatLasted) {
  const std::string copy = Source(12);
  struct Case {
    const char* what;
    std::string script;
    std::function<void()> prepare;
    std::string fatal;      // the FATAL line's text, said once
    std::string outcome;
    std::vector<int> done;  // script lines
    std::vector<int> notDone;
    std::vector<std::string> options = {};
    std::string also = "";  // a further line the log holds
  };
  const std::vector<Case> cases = {
      {"an archive that cannot be made after a copy",
       "mountfs game\n-cp out/copy.bin, " + copy + "\ncreatebig nowhere/new.big, N\n-a x.bin, " +
           copy + ", N\n",
       [] {}, "FATAL   Cannot create file nowhere/new.big - ", "partial", {1}, {3}},
      {"a header file that cannot be written",
       "mountfs game\n-r " + names_[1] + ", " + Source(50) + "\n",
       [&] {
         // Directories in place of the header files make them impossible to write. They stay for
         // the third case, whose own prepare does nothing and depends on them.
         fs::remove(Work("game/zdata_00.bh"));
         fs::remove(Work("game/zdata_01.bh"));
         platform::CreateDir(Work("game/zdata_00.bh"));
         platform::CreateDir(Work("game/zdata_01.bh"));
       },
       "zdata_00.bh", "taken back", {}, {1}, {}, "NOTE   undoing run "},
      {"a header file that cannot be written, no record",
       "mountfs game\n-r " + names_[1] + ", " + Source(50) + "\n", [] {}, "zdata_00.bh",
       "out of step", {}, {}, {"--no-undo"}, "WARNING   " + MsgOutOfStep("game")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const Files before = Contents(Work("game"));
    std::vector<std::string> options = c.options;
    options.push_back("--json");
    const auto r = Script(c.script, options);
    if (!c.also.empty()) {
      EXPECT_TRUE(Contains(r.log, c.also)) << r.log;
    }
    // Taken back: every file of the game as it was.
    if (c.outcome == "taken back") {
      Files after = Contents(Work("game"));
      for (auto it = after.begin(); it != after.end();) {
        it = it->first.rfind("pelkFS.undo", 0) == 0 ? after.erase(it) : std::next(it);
      }
      Files was = before;
      for (auto it = was.begin(); it != was.end();) {
        it = it->first.rfind("pelkFS.undo", 0) == 0 ? was.erase(it) : std::next(it);
      }
      EXPECT_EQ(after, was);
    }
    EXPECT_EQ(r.code, 1) << r.log;
    // The stop is reported once in the log and once on stderr, and the JSON holds a single error.
    EXPECT_EQ(Count(r.log, "FATAL   "), 1u) << r.log;
    EXPECT_TRUE(Contains(r.log, c.fatal)) << r.log;
    EXPECT_EQ(Count(r.err, "FATAL   "), 1u) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["errors"].size(), 1u) << r.out;
    EXPECT_EQ(doc["outcome"], c.outcome) << r.out;
    // The lists are checked only when a case gives them, so the later cases do not pin done_lines.
    if (!c.done.empty()) {
      EXPECT_EQ(doc["done_lines"], json(c.done)) << r.out;
    }
    if (!c.notDone.empty()) {
      EXPECT_EQ(doc["not_done_lines"], json(c.notDone)) << r.out;
    }
  }
}

TEST_F(RefusalTest, ARunThatStopsEndsItsRecordOrLeavesNone) {
  struct Case {
    const char* what;
    std::string script;
    bool noHome;
    bool recorded;  // a record of the run is left, finished
  };
  const std::vector<Case> cases = {
      {"a script with copies only", "mountfs game\n-cp game/copy.bin, " + Source(10) + "\n", false,
       true},
      {"no folder for the key", "mountfs game\n-r " + names_[1] + ", " + Source(20) + "\n", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Files before = Contents(Work("game"));
    const auto runs = testutil::Names(Work("game/pelkFS.undo"));
    testutil::RunResult r;
    {
      // Both variables go back when the block ends, so the -history and -undo runs that follow
      // find the key again. The first case sets them to their current values.
      ScopedEnv home("HOME", c.noHome ? nullptr : std::getenv("HOME"));
      ScopedEnv xdg("XDG_CONFIG_HOME", c.noHome ? nullptr : std::getenv("XDG_CONFIG_HOME"));
      r = Script(c.script);
    }
    EXPECT_EQ(r.code, 1) << r.log;
    if (c.noHome) {
      EXPECT_TRUE(Contains(r.log, "FATAL   Cannot create file undo.key - " +
                                      platform::NoSettingsDirText()))
          << r.log;
    }
    const auto after = testutil::Names(Work("game/pelkFS.undo"));
    // The record count grows by one only when the stopped run was recorded.
    EXPECT_EQ(after.size(), runs.size() + (c.recorded ? 1 : 0));
    const auto h = Run({"-history", "game"});
    // A stopped run leaves either a finished record or none, never one marked unfinished or
    // damaged.
    EXPECT_FALSE(Contains(h.out, undo::kHistoryUnfinished)) << h.out;
    EXPECT_FALSE(Contains(h.out, undo::kHistoryDamaged)) << h.out;
    const auto u = Run({"-undo", "game", "--json"});
    EXPECT_EQ(u.code, 0) << u.log;
    // Only the run that was recorded goes back.
    const json doc = json::parse(u.out);
    // An undo with no number takes back exactly one run: the copy run in the first case, the setup
    // run in the second.
    EXPECT_EQ(doc["undone_runs"].size(), 1u) << u.out;
    if (c.recorded) {
      EXPECT_EQ(Contents(Work("game")).count("copy.bin"), 0u);
    }
    // The undo just removed a run, so a new one is recorded for the next case to use.
    ASSERT_EQ(Script("mountfs game\n-r " + names_[0] + ", " + Source(40) + "\n").code, 0);
  }
}

// ---- messages ----

TEST_F(RefusalTest, UndoCommandsRefuseWhatNamesNoRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool records;  // the game has records
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"undo of an empty number", {"-undo", "game", ""}, true,
       std::string(undo::kPhaseUndoing) + ": " + undo::MsgNotRunNumber("")},
      {"forget of an empty number", {"-forget", "game", ""}, true,
       std::string(undo::kPhaseForgetting) + ": " + undo::MsgNotRunNumber("")},
      {"undo of a run beyond the records", {"-undo", "game", "99"}, true,
       std::string(undo::kPhaseUndoing) + "99: " + undo::MsgNoSuchRun(99)},
      {"forget of a run where there are no records", {"-forget", "game", "5"}, false,
       std::string(undo::kPhaseForgetting) + "5: " + undo::MsgNoSuchRun(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The no-records case first forgets every run, which an undo command given no number does.
    if (!c.records && testutil::Exists(Work("game/pelkFS.undo"))) {
      ASSERT_EQ(Run({"-forget", "game"}).code, 0);
    }
    const Files before = Contents(Work("game"));
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.log;
    EXPECT_TRUE(Contains(r.log, "WARNING   " + c.warning)) << r.log;
    // A refused command leaves every file of the game, records included, exactly as it was.
    EXPECT_EQ(Contents(Work("game")), before);
  }
  // With no record at all an undo of any number has nothing to do, as one
  // without a number: that is what an undo stopped at its very end leaves,
  // and running it again must finish it.
  if (testutil::Exists(Work("game/pelkFS.undo"))) {
    ASSERT_EQ(Run({"-forget", "game"}).code, 0);
  }
  // With no records, undo of a run number ends with code 0 and a note rather than the no-such-run
  // warning.
  const auto none = Run({"-undo", "game", "5"});
  EXPECT_EQ(none.code, 0) << none.log;
  EXPECT_TRUE(Contains(none.log, "NOTE   " + undo::MsgNoRecords("game"))) << none.log;
}

TEST_F(RefusalTest, MessagesNameWhatWentWrong) {
  testutil::WriteText(Work("src/kept.bin"), "kept");
  // out/dest.bin is a link to src/kept.bin, so a copy onto it would write through to the source.
  Link("src/kept.bin", "out/dest.bin");
  struct Case {
    const char* what;
    std::function<testutil::RunResult()> run;
    std::string said;
    int code;
  };
  const std::vector<Case> cases = {
      {"an archive held by another process names the reason",
       [&] {
         // The stream keeps the archive open for read and write while the tool runs, and closes
         // when the lambda returns.
         const platform::FileStream held(Work("game/zdata_00.big"),
                                         platform::FileStream::Mode::kReadWrite);
         return Run({"-fix", "game"});
       },
       "FATAL   Cannot open file game/zdata_00.big - ", 1},
      {"a copy onto a link",
       [&] {
         return Script("mountfs game\n-cp out/dest.bin, src/kept.bin\n-e " + names_[1] +
                       ", out/e.bin\n");
       },
       "WARNING   Parsing script: Line 1: " + MsgCopyOntoNoPlainFile("src/kept.bin", "out/dest.bin"),
       0},
      {"a record sealed with another key",
       [&] {
         // Pointing the settings folder at an empty work/otherkey leaves the tool without the key
         // that sealed the existing record.
         ScopedEnv xdg("XDG_CONFIG_HOME", Work("otherkey").c_str());
         return Run({"-history", "game"});
       },
       undo::kHistoryNotMadeHere, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = c.run();
    EXPECT_EQ(r.code, c.code) << r.log << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, c.said)) << r.out << r.err;
    // Each failure must be reported as itself, not as a script that could not be read.
    EXPECT_FALSE(Contains(r.out + r.err, "Unable to read script file")) << r.err;
  }
}

}  // namespace
