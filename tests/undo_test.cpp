// Records of runs and their undo: the record's format and its checks, and
// end to end, runs on generated directories taken back byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "big/pelkBIGclass.h"
#include "fat/pelkint.h"
#include "fs/pelkFSmessages.h"
#include "tests/test_util.h"
#include "undo/pelkUndo.h"
#include "undo/pelkUndo_format.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::ScopedTempDir;
using undo::detail::Kind;

// Records are sealed with a key kept in the user's profile: every test of
// this program keeps its key in a folder of its own, removed at the end.
class ProfileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<ScopedTempDir>();
    platform::SetEnvVar("XDG_CONFIG_HOME", dir_->path().c_str());
    platform::SetEnvVar("APPDATA", dir_->path().c_str());
  }
  void TearDown() override { dir_.reset(); }
  const std::string& path() const { return dir_->path(); }

 private:
  std::unique_ptr<ScopedTempDir> dir_;
};
ProfileEnvironment* const gProfile = static_cast<ProfileEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ProfileEnvironment));

// ---- the format ----

undo::detail::Print P(uint64_t v) { return undo::detail::Print{v, ~v}; }

TEST(UndoFormatTest, SealedTextIsCheckedWhole) {
  undo::detail::Step step;
  step.path = "zdata_00.big";
  step.kind = Kind::kRanges;
  step.before.size = 5000000;
  step.was = {5000000, 2049, 77, 1765000000123456789};
  step.ranges = {{0, 16}, {4096, 4196}};
  step.dataLength = 116;
  step.dataPrint = P(0xabcdef);
  const std::string text = undo::detail::StepText(step);
  undo::detail::Step back;
  std::string why;
  ASSERT_TRUE(undo::detail::ParseStep(text, back, why)) << why;
  EXPECT_EQ(back.path, step.path);
  EXPECT_EQ(back.ranges, step.ranges);
  EXPECT_EQ(back.before, step.before);
  EXPECT_EQ(back.was, step.was);
  EXPECT_EQ(back.dataPrint, step.dataPrint);

  struct Case {
    const char* what;
    std::string text;
    const char* why;
  };
  std::string flipped = text;
  flipped[text.find("4096")] = '5';
  // The same lines sealed with another user's key.
  const std::vector<uint8_t> ours = undo::detail::SealKey();
  undo::detail::UseSealKey(std::vector<uint8_t>(32, 7));
  const std::string foreign = undo::detail::StepText(step);
  undo::detail::UseSealKey(ours);
  std::string older = text.substr(0, text.find("seal "));
  older.replace(older.find(" 2\n"), 3, " 1\n");
  const std::vector<Case> cases = {
      {"truncated", text.substr(0, text.size() - 7), "incomplete"},
      {"cut before seal", text.substr(0, text.find("seal")), "incomplete"},
      {"one byte changed", flipped, "seal"},
      {"sealed elsewhere", foreign, "seal"},
      {"empty", "", "incomplete"},
      {"older format", older + "check 0123456789abcdef\n", "version 1"},
      {"newer format", undo::Sealed("pelkFS-undo-step 3\npath a.big\n"), "version 3"},
      {"another file", undo::Sealed("pelkFS-undo-run 2\nrun 1\n"), "unknown format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    undo::detail::Step st;
    std::string w;
    EXPECT_FALSE(undo::detail::ParseStep(c.text, st, w));
    EXPECT_EQ(w, c.why);
  }
}

TEST(UndoFormatTest, StepsThatDoNotAddUpAreRefused) {
  const std::string head = "pelkFS-undo-step 2\npath zdata_00.big\n";
  const std::string d2 = "00000000000000000000000000000002\n";
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"kind ranges\nbefore 100 -\nwas 100 1 2 3\nrange 10 5\ndata 5 " + d2, true},
      {"kind ranges\nbefore 100 -\nwas 100 1 2 3\nrange 98 5\ndata 5 " + d2, false},
      {"kind ranges\nbefore 100 -\nwas 100 1 2 3\nrange 10 5\ndata 6 " + d2, false},
      {"kind ranges\nbefore 100 -\nwas 99 1 2 3\nrange 10 5\ndata 5 " + d2, false},
      {"kind ranges\nbefore 100 -\nrange 10 5\ndata 5 " + d2, false},
      {"kind ranges\nbefore 9223372036854775807 -\nwas 9223372036854775807 1 2 3\n"
       "range 0 9223372036854775807\nrange 0 9223372036854775807\ndata 5 " + d2,
       false},
      {"kind rebuilt\nbefore 10 -\nwas 10 1 2 -3\npiece data 0 4\npiece file 0 6\ndata 4 " + d2,
       true},
      {"kind rebuilt\nbefore 10 -\nwas 10 1 2 3\npiece data 2 4\npiece file 0 6\ndata 4 " + d2,
       false},
      {"kind rebuilt\nbefore 10 -\nwas 10 1 2 3\npiece data 0 4\npiece file 0 7\ndata 4 " + d2,
       false},
      {"kind rebuilt\nbefore 10 -\nwas 10 1 2 3\npiece file 9223372036854775807 10\ndata 0 " + d2,
       false},
      {"kind whole\nbefore 3 " + d2 + "was 3 1 2 3\ndata 3 " + d2, true},
      // The data of a whole file is the old file: one print.
      {"kind whole\nbefore 3 00000000000000000000000000000001\nwas 3 1 2 3\ndata 3 " + d2, false},
      {"kind whole\nbefore 3 -\nwas 3 1 2 3\ndata 3 " + d2, false},
      {"kind whole\nbefore 3 " + d2 + "was 3 1 2 3\ndata 99999999999 " + d2, false},
      {"kind created\nbefore - -\nwas - - - -\nnew " + d2 + "data 0 " + d2, true},
      {"kind created\nbefore 5 -\nwas 5 1 2 3\ndata 0 " + d2, false},
      {"kind moved\nbefore 5 -\nwas 5 1 2 3\ndata 0 " + d2, false},
      {"kind whole\nbefore -3 -\nwas -3 1 2 3\ndata 0 " + d2, false},
      {"kind whole\nbefore 3 " + d2 + "was 3 1 2 3\n", false},
      {"kind whole\nbefore 3 " + d2 + "was 3 1 2\ndata 3 " + d2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    undo::detail::Step st;
    std::string why;
    EXPECT_EQ(undo::detail::ParseStep(undo::Sealed(head + c.body), st, why), c.ok) << why;
  }
}

// A command may hold any character, line breaks too; it reads back as it was.
TEST(UndoFormatTest, CommandsAndPathsOfAnyCharacterReadBack) {
  undo::detail::Run run;
  run.number = 999999999;
  run.pid = 4242;
  run.date = "2026-12-13 10:00:00";
  run.command = "my\nscript\r\\n.pfs";
  run.named = {"out/line\nbreak.bin"};
  undo::detail::Run back;
  std::string why;
  ASSERT_TRUE(undo::detail::ParseRun(undo::detail::RunText(run), back, why)) << why;
  EXPECT_EQ(back.command, run.command);
  EXPECT_EQ(back.named, run.named);
  EXPECT_EQ(back.number, run.number);
  EXPECT_EQ(back.pid, run.pid);
  // Numbers past nine digits are no run's.
  EXPECT_FALSE(undo::detail::ParseRun(
      undo::Sealed("pelkFS-undo-run 2\nrun 2147483647\ncommand x\n"), back, why));
}

TEST(UndoFormatTest, PathsLeadOnlyToTheRunsFiles) {
  const std::vector<std::string> named = {"out/copy.bin", "/elsewhere/extra.big", "out/nul.txt",
                                          "out/a.bin:stream"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"pelk.fat", true},
      {"zdata_00.big", true},
      {"ZDATA_07.BH", true},
      {"mods.big", true},
      {"out/copy.bin", true},
      {"/elsewhere/extra.big", true},
      {"readme.txt", false},
      {"../zdata_00.big", false},
      {"sub/zdata_00.big", false},
      {"out/../pelk.fat", false},
      {"./pelk.fat", false},
      {"/etc/passwd", false},
      {"/elsewhere/other.big", false},
      {"pelkFS.undo/1/x.big", false},
      {"C:\\game\\zdata_00.big", false},
      {"", false},
      // Devices and streams, even when the run named them.
      {"out/nul.txt", false},
      {"out/a.bin:stream", false},
      {"COM1.big", false},
      {"zdata_00.big:hidden", false},
  };
  for (const auto& [path, ok] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(undo::detail::PathAllowed(path, named), ok);
  }
}

TEST(UndoFormatTest, FingerprintSeesEveryByteAndItsPlace) {
  Bytes a(1000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7);
  const std::string h = undo::Fingerprint(a.data(), a.size());
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h, undo::Fingerprint(a.data(), a.size()));
  std::set<std::string> seen = {h};
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{500}, size_t{999}}) {
    Bytes b = a;
    b[at] ^= 1;
    EXPECT_TRUE(seen.insert(undo::Fingerprint(b.data(), b.size())).second) << at;
  }
  EXPECT_TRUE(seen.insert(undo::Fingerprint(a.data(), a.size() - 1)).second);
  // Handed over in pieces, the same print.
  undo::detail::Hasher pieces;
  pieces.Add(a.data(), 300);
  pieces.Add(a.data() + 300, 700);
  EXPECT_EQ(undo::detail::PrintHex(pieces.Done()), h);
}

// ---- end to end ----

using Snap = std::map<std::string, std::string>;

// A checksum of every file below dir, the records and the log left out.
Snap Snapshot(const std::string& dir) {
  Snap out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    // Sources and scripts of the test, and the temporary files a stopped
    // run leaves behind, are not the game's state.
    if (name == undo::kUndoFolder || name == "src" || name == "~~tmp") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || name == "pelkFS.log") continue;
    if (name.size() > 4 &&
        (name.substr(name.size() - 4) == ".pfs" || name.substr(name.size() - 4) == ".tmp"))
      continue;
    const Bytes b = testutil::ReadBytes(it->path().string());
    out[fs::relative(it->path(), dir).generic_string()] = undo::Fingerprint(b.data(), b.size());
  }
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The kinds of the steps of a record, each once.
std::set<std::string> StepKinds(const std::string& record) {
  std::set<std::string> kinds;
  for (const auto& n : testutil::Names(record)) {
    if (n.size() < 6 || n.substr(n.size() - 5) != ".step") continue;
    const std::string text = testutil::ReadText(platform::JoinPath(record, n));
    const size_t at = text.find("\nkind ");
    if (at != std::string::npos)
      kinds.insert(text.substr(at + 6, text.find('\n', at + 1) - at - 6));
  }
  return kinds;
}

struct Entry {
  int archive;
  std::string name;
  int32_t stored;
};

// A generated directory in work/game with archives over 1 MiB, so that
// rebuilt and in-place records are made, and one archive compressed whole.
class UndoRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_ / "work";
    platform::CreateDir(work_);
    platform::CreateDir(work_ + platform::kPathSep + "src");
    platform::CreateDir(work_ + platform::kPathSep + "out");
    Generate("game", 3, 240, "4500000");
  }

  void Generate(const std::string& name, int archives, int entries, const std::string& bytes) {
    testutil::RunPelkGen(work_,
                         {name, "--seed", "7", "--archives", std::to_string(archives), "--entries",
                          std::to_string(entries), "--bytes", bytes, "--max-entry", "120000",
                          "--whole-compressed", "2", "--manifest", "manifest"});
    for (const auto& line : platform::ReadLines(Work("manifest"))) {
      Entry e;
      char n[128];
      int unpacked = 0, packed = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d\t%127[^\t]\t%d\t%d\t%d", &e.archive, n, &e.stored,
                            &unpacked, &packed),
                5);
      e.name = n;
      entries_.push_back(e);
    }
  }

  std::string Work(const std::string& name) const { return platform::JoinPath(work_, name); }

  // A source file of n bytes, different for every call.
  std::string Source(size_t n) {
    const std::string name =
        "src" + std::string(1, platform::kPathSep) + "s" + std::to_string(sources_++) + ".bin";
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + sources_ * 17) >> 3);
    testutil::WriteBytes(Work(name), b);
    return name;
  }

  testutil::RunResult Run(const std::vector<std::string>& args) {
    return testutil::RunPelkFS(work_, args);
  }
  testutil::RunResult Script(const std::string& text, const std::string& name = "run.pfs") {
    testutil::WriteText(Work(name), text);
    return Run({name});
  }

  ScopedTempDir dir_;
  std::string work_;
  std::vector<Entry> entries_;
  int sources_ = 0;
};

TEST_F(UndoRunTest, ScriptRunIsUndoneByteForByte) {
  const Snap start = Snapshot(work_);
  testutil::WriteText(Work("out/copied.bin"), "old copy destination");
  const Snap withCopy = Snapshot(work_);
  // Archive 0 takes a larger file (rebuilt), archive 2 a same-size one
  // (in place) and a delete; archive 1 is compressed whole.
  const Entry& a = entries_[3];
  const Entry& b = entries_[entries_.size() - 5];
  const Entry& c = entries_[entries_.size() / 2];
  const std::string script = "mountfs game\n-cp out/copied.bin, " + Source(70) + "\n-r " + a.name +
                             ", " + Source(size_t(a.stored) + 5000) + "\n-r " + b.name + ", " +
                             Source(size_t(b.stored)) + "\n-a new/file.bin|c, " + Source(3000) +
                             "\n-ar " + c.name + ", " + Source(100) + "\n";
  const auto r = Script(script);
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_NE(Snapshot(work_), withCopy);
  EXPECT_EQ(StepKinds(Work("game/pelkFS.undo/1")), (std::set<std::string>{"rebuilt", "whole"}));

  const auto history = Run({"-history", "game"});
  EXPECT_EQ(history.code, 0);
  // Its lines are data, on standard output alone.
  EXPECT_TRUE(Contains(history.out, "1   ")) << history.out;
  EXPECT_TRUE(Contains(history.out, "run.pfs")) << history.out;
  EXPECT_FALSE(Contains(history.out, undo::kHistoryUnfinished)) << history.out;
  EXPECT_FALSE(Contains(history.out, "PUBLIC USE")) << history.out;
  // The same facts for tools, and only them on standard output.
  const auto asJson = Run({"-history", "--json", "game"});
  EXPECT_EQ(asJson.code, 0);
  const nlohmann::json doc = nlohmann::json::parse(asJson.out);
  ASSERT_EQ(doc["runs"].size(), 1u) << asJson.out;
  const nlohmann::json& run = doc["runs"][0];
  EXPECT_EQ(run["number"], 1);
  EXPECT_EQ(run["command"], "run.pfs");
  EXPECT_EQ(run["unfinished"], false);
  EXPECT_TRUE(Contains(history.out, std::to_string(run["files"].get<int>()) + " files   " +
                                        std::to_string(run["bytes"].get<int64_t>()) + " bytes"))
      << history.out;
  EXPECT_EQ(doc["total_bytes"], run["bytes"]);
  EXPECT_EQ(doc["exit_code"], 0);

  const auto u = Run({"-undo", "game"});
  EXPECT_EQ(u.code, 0) << u.log;
  EXPECT_EQ(Snapshot(work_), withCopy);
  EXPECT_TRUE(Contains(u.log, "NOTE   undoing run 1: ")) << u.log;
  EXPECT_FALSE(testutil::Exists(Work("game/pelkFS.undo")));
  const auto again = Run({"-undo", "game"});
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(Contains(again.log, "NOTE   " + undo::MsgNoRecords("game"))) << again.log;
  EXPECT_NE(Snapshot(work_), start);  // the destination existed before the run
}

TEST_F(UndoRunTest, RecordsStaySmallForInPlaceAndRebuiltArchives) {
  // Same-size replacements in one archive: one step of their old bytes.
  std::string script = "mountfs game\n";
  int64_t replaced = 0;
  int count = 0;
  for (const Entry& e : entries_) {
    if (e.archive != 0 || e.stored == 0 || ++count > 20) continue;
    script += "-r " + e.name + ", " + Source(size_t(e.stored)) + "\n";
    replaced += e.stored;
  }
  const Snap start = Snapshot(work_);
  ASSERT_EQ(Script(script).code, 0);
  const std::string rec = Work("game/pelkFS.undo/1");
  int64_t data = 0;
  for (const auto& n : testutil::Names(rec)) {
    if (n.size() > 5 && n.substr(n.size() - 5) == ".data" && n != "1.data")
      data += platform::FileLength(rec + platform::kPathSep + n);
  }
  EXPECT_EQ(platform::FileLength(rec + platform::kPathSep + "1.data"), replaced + 16);
  EXPECT_EQ(StepKinds(rec), (std::set<std::string>{"ranges", "whole"}));
  // The rest: the table and the header files, kept whole.
  EXPECT_LT(data, 40000);
  ASSERT_EQ(Run({"-undo", "game"}).code, 0);
  EXPECT_EQ(Snapshot(work_), start);

  // One larger file: the old header, directory and that entry, not the archive.
  const Entry& e = entries_[2];
  ASSERT_EQ(
      Script("mountfs game\n-r " + e.name + ", " + Source(size_t(e.stored) + 100000) + "\n").code,
      0);
  const int64_t step = platform::FileLength(Work("game/pelkFS.undo/1/1.data"));
  EXPECT_LT(step, e.stored + 40000);
  EXPECT_GE(step, e.stored);
  ASSERT_EQ(Run({"-undo", "game"}).code, 0);
  EXPECT_EQ(Snapshot(work_), start);
}

// The bytes a record holds, as -history counts them.
int64_t RecordBytes(const std::string& record) {
  int64_t n = 0;
  for (const auto& name : testutil::Names(record))
    n += platform::FileLength(record + platform::kPathSep + name);
  return n;
}

int64_t PlannedRecordBytes(const testutil::RunResult& plan) {
  for (const auto& line : testutil::ConsoleLines(plan)) {
    if (line.rfind(undo::kPlanRecordText, 0) == 0)
      return std::atoll(line.substr(std::string(undo::kPlanRecordText).size()).c_str());
  }
  return -1;
}

TEST_F(UndoRunTest, PlanEstimatesTheRecord) {
  const Entry& big = entries_[2];
  std::string inPlace = "mountfs game\n";
  for (size_t i = 10; i < 22; ++i) {
    ASSERT_EQ(entries_[i].archive, 0);
    inPlace += "-r " + entries_[i].name + ", " + Source(size_t(entries_[i].stored)) + "\n";
  }
  const std::vector<std::string> scripts = {
      inPlace,
      "mountfs game\n-r " + big.name + ", " + Source(size_t(big.stored) + 50000) + "\n",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    testutil::WriteText(Work("p.pfs"), script);
    const auto plan = Run({"-plan", "p.pfs"});
    const int64_t planned = PlannedRecordBytes(plan);
    ASSERT_GT(planned, 0) << plan.out;
    EXPECT_EQ(PlannedRecordBytes(Run({"--no-undo", "-plan", "p.pfs"})), -1);
    ASSERT_EQ(Run({"p.pfs"}).code, 0);
    const int64_t actual = RecordBytes(Work("game/pelkFS.undo/1"));
    EXPECT_LT(planned, actual * 3 / 2) << actual;
    EXPECT_GT(planned, actual * 2 / 3) << actual;
    ASSERT_EQ(Run({"-undo", "game"}).code, 0);
  }
}

TEST_F(UndoRunTest, FixCompileAndCreatedArchivesAreUndone) {
  const Snap start = Snapshot(work_);
  // -fix after the table was damaged by hand, -c into a fresh folder that
  // holds an older record, createbig and mountbig archives outside home.
  Bytes table = testutil::ReadBytes(Work("game/pelk.fat"));
  table[table.size() - 10] ^= 0x55;
  testutil::WriteBytes(Work("game/pelk.fat"), table);
  const Snap damaged = Snapshot(work_);
  ASSERT_EQ(Run({"-fix", "game"}).code, 0);
  EXPECT_NE(Snapshot(work_), damaged);
  platform::CreateDir(Work("files"));
  testutil::WriteText(Work("files/a.txt"), "first");
  testutil::WriteText(Work("files/b.txt"), "second");
  platform::CreateDir(Work("newfs"));
  ASSERT_EQ(Run({"-c", "files", "newfs"}).code, 0);
  ASSERT_TRUE(testutil::Exists(Work("newfs/zdata_00.big")));
  const auto r = Script("mountfs game\ncreatebig extra.big, X\n-a one.bin, " + Source(500) +
                        ", X\n-a two.bin, " + Source(700) + ", X\n");
  ASSERT_EQ(r.code, 0) << r.log;
  ASSERT_TRUE(testutil::Exists(Work("extra.big")));
  const Snap beforeMount = Snapshot(work_);
  ASSERT_EQ(Script("mountbig extra.big, X\n-a three.bin, " + Source(900) + ", X\n-r one.bin, " +
                   Source(100) + ", X\n")
                .code,
            0);
  // That script named no folder: its record is in the working folder.
  ASSERT_TRUE(testutil::Exists(Work("pelkFS.undo/1")));
  ASSERT_EQ(Run({"-undo", "."}).code, 0);
  EXPECT_EQ(Snapshot(work_), beforeMount);

  const auto u = Run({"-undo", "newfs"});
  EXPECT_EQ(u.code, 0) << u.log;
  EXPECT_TRUE(Contains(u.log, "zdata_00.big removed")) << u.log;
  EXPECT_EQ(testutil::Names(Work("newfs")), std::vector<std::string>{});
  const auto all = Run({"-undo", "game", "1"});
  EXPECT_EQ(all.code, 0) << all.log;
  fs::remove_all(Work("newfs"));
  fs::remove_all(Work("files"));
  EXPECT_EQ(Snapshot(work_), damaged);
  EXPECT_NE(damaged, start);
}

TEST_F(UndoRunTest, CommandsThatChangeNothingRecordNothing) {
  const Entry& e = entries_[4];
  testutil::WriteText(Work("plan.pfs"), "mountfs game\n-r " + e.name + ", " + Source(10) + "\n");
  platform::CreateDir(Work("x"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-plan", "plan.pfs"},
                                               {"-check", "game"},
                                               {"-l", "game"},
                                               {"-o", "game", "x"},
                                               {"-history", "game"},
                                               {"--no-undo", "plan.pfs"}}) {
    SCOPED_TRACE(args[0]);
    Run(args);
    EXPECT_FALSE(testutil::Exists(Work("game/pelkFS.undo")));
  }
  // Nor does a -fix that finds everything as it would write it.
  ASSERT_EQ(Run({"-fix", "game"}).code, 0);
  const auto h = Run({"-history", "game"});
  EXPECT_TRUE(Contains(h.err, undo::MsgNoRecords("game"))) << h.err;
}

TEST_F(UndoRunTest, RecordFolderIsNeverPackedOrTakenForAnArchive) {
  const Entry& e = entries_[4];
  ASSERT_EQ(Script("mountfs game\n-r " + e.name + ", " + Source(10) + "\n").code, 0);
  ASSERT_TRUE(testutil::Exists(Work("game/pelkFS.undo/1/run")));
  // Compiling the game folder itself: its files but not the record's.
  platform::CreateDir(Work("packed"));
  const auto c = Run({"-c", "game", "packed"});
  EXPECT_FALSE(Contains(c.log, undo::kUndoFolder)) << c.log;
  const auto l = Run({"-l", "packed"});
  EXPECT_FALSE(Contains(l.out, undo::kUndoFolder));
  EXPECT_TRUE(Contains(l.out, "pelk.fat"));
  // Extracting into a folder that holds a record leaves it alone, and the
  // game's table, archives and header files too (the compiled game holds
  // entries named like them): those entries are left out, exit 1.
  const std::string table = testutil::ReadText(Work("game/pelk.fat"));
  const auto o = Run({"-o", "packed", "game"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Contains(o.err + o.out,
                       MsgExtractOverGameFile("pelk.fat", platform::JoinPath("packed", "zdata_00.big"),
                                              platform::JoinPath("game", "pelk.fat"), "game")))
      << o.err << o.out;
  EXPECT_EQ(testutil::ReadText(Work("game/pelk.fat")), table);
  EXPECT_TRUE(testutil::Exists(Work("game/pelkFS.undo/1/run")));
}

TEST_F(UndoRunTest, RefusalsChangeNothing) {
  const Entry& a = entries_[1];
  const Entry& b = entries_[entries_.size() - 3];
  const std::string script = "mountfs game\n-r " + a.name + ", " + Source(size_t(a.stored) + 3000) +
                             "\n-r " + b.name + ", " + Source(size_t(b.stored)) + "\n";
  ASSERT_EQ(Script(script).code, 0);
  const std::string rec = Work("game/pelkFS.undo/1");
  const Snap after = Snapshot(work_);

  auto expectRefusal = [&](const std::string& warning) {
    const auto r = Run({"-undo", "game"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.log, "WARNING   undoing run 1: " + warning)) << r.log;
    EXPECT_EQ(Snapshot(work_), after);
    EXPECT_TRUE(testutil::Exists(rec + platform::kPathSep + "run"));
  };

  // A file changed after the run; once its bytes are back (a small file,
  // whose bytes the record knows) the undo takes it.
  {
    const std::string table = Work("game/pelk.fat");
    const Bytes kept = testutil::ReadBytes(table);
    Bytes changed = kept;
    changed[20] ^= 1;
    testutil::WriteBytes(table, changed);
    const auto r = Run({"-undo", "game"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.log, "WARNING   undoing run 1: ")) << r.log;
    EXPECT_TRUE(Contains(r.log, "pelk.fat was changed after the run; nothing undone")) << r.log;
    EXPECT_EQ(testutil::ReadBytes(table), changed);
    testutil::WriteBytes(table, kept);
    EXPECT_EQ(Snapshot(work_), after);
  }
  // A truncated data file.
  {
    const std::string data = rec + platform::kPathSep + "1.data";
    const Bytes kept = testutil::ReadBytes(data);
    testutil::WriteBytes(data, Bytes(kept.begin(), kept.end() - 1));
    expectRefusal(
        undo::MsgDamaged(platform::JoinPath(platform::JoinPath("game", "pelkFS.undo"), "1"),
                         "1.data: length or checksum"));
    testutil::WriteBytes(data, kept);
  }
  // A step whose path leads outside the run's files, sealed as we would.
  {
    const std::string stepFile = rec + platform::kPathSep + "1.step";
    const std::string kept = testutil::ReadText(stepFile);
    std::string body = kept.substr(0, kept.rfind("seal "));
    body.replace(body.find("path ") + 5,
                 body.find('\n', body.find("path ")) - body.find("path ") - 5, "../victim.big");
    testutil::WriteText(stepFile, undo::Sealed(body));
    expectRefusal("record");
    const auto r = Run({"-undo", "game"});
    EXPECT_TRUE(Contains(r.log, "path outside the run's files: ../victim.big")) << r.log;
    testutil::WriteText(stepFile, kept);
  }
  // A truncated step description in a finished run.
  {
    const std::string stepFile = rec + platform::kPathSep + "2.step";
    const std::string kept = testutil::ReadText(stepFile);
    testutil::WriteText(stepFile, kept.substr(0, kept.size() / 2));
    expectRefusal("record");
    testutil::WriteText(stepFile, kept);
  }
  const auto h = Run({"-history", "game"});
  EXPECT_EQ(h.code, 0);
  ASSERT_EQ(Run({"-undo", "game"}).code, 0);
}

TEST_F(UndoRunTest, ForgetRemovesOlderRecordsAndNumbersAreNotReused) {
  for (int i = 0; i < 3; ++i) {
    const Entry& e = entries_[static_cast<size_t>(10 + i)];
    ASSERT_EQ(Script("mountfs game\n-r " + e.name + ", " + Source(size_t(e.stored)) + "\n").code,
              0);
  }
  EXPECT_EQ(testutil::Names(Work("game/pelkFS.undo")),
            (std::vector<std::string>{"1", "2", "3", "next"}));
  ASSERT_EQ(Run({"-undo", "game"}).code, 0);
  const Entry& e = entries_[20];
  ASSERT_EQ(Script("mountfs game\n-r " + e.name + ", " + Source(size_t(e.stored)) + "\n").code, 0);
  EXPECT_EQ(testutil::Names(Work("game/pelkFS.undo")),
            (std::vector<std::string>{"1", "2", "4", "next"}));
  const auto f = Run({"-forget", "game", "2"});
  EXPECT_EQ(f.code, 0) << f.log;
  EXPECT_EQ(testutil::Names(Work("game/pelkFS.undo")), (std::vector<std::string>{"4", "next"}));
  const auto h = Run({"-history", "game"});
  EXPECT_TRUE(Contains(h.out, "Records: 1 runs")) << h.out;
  EXPECT_EQ(Run({"-forget", "game"}).code, 0);
  EXPECT_FALSE(testutil::Exists(Work("game/pelkFS.undo")));
}

// Ends a run at its k-th recorded change, then at the k-th restore of
// the undo; every stop leaves something the undo takes back.
TEST_F(UndoRunTest, KilledRunsAndUndosAreUndoneByteForByte) {
  const Entry& a = entries_[2];
  const Entry& b = entries_[entries_.size() - 2];
  const std::string script = "mountfs game\n-cp out/c.bin, " + Source(50) + "\n-r " + a.name +
                             ", " + Source(size_t(a.stored) + 9000) + "\n-r " + b.name + ", " +
                             Source(size_t(b.stored)) + "\n-a added.bin, " + Source(4000) + "\n";
  testutil::WriteText(Work("run.pfs"), script);
  const Snap start = Snapshot(work_);
  int steps = 0;
  {
    ASSERT_EQ(Run({"run.pfs"}).code, 0);
    for (const auto& n : testutil::Names(Work("game/pelkFS.undo/1")))
      if (n.size() > 5 && n.substr(n.size() - 5) == ".step") ++steps;
    ASSERT_EQ(Run({"-undo", "game"}).code, 0);
    ASSERT_EQ(Snapshot(work_), start);
  }
  ASSERT_GE(steps, 6);
  for (int k = 1; k <= steps + 1; ++k) {
    SCOPED_TRACE("run stopped at " + std::to_string(k));
    platform::SetEnvVar("PELKFS_UNDO_STOP", std::to_string(k).c_str());
    const auto r = Run({"run.pfs"});
    platform::SetEnvVar("PELKFS_UNDO_STOP", nullptr);
    if (k <= steps) {
      EXPECT_EQ(r.code, 3) << "the stop did not fire";
      const auto h = Run({"-history", "game"});
      EXPECT_TRUE(Contains(h.out, undo::kHistoryUnfinished)) << h.out;
    } else {
      EXPECT_EQ(r.code, 0) << r.log;
    }
    // An undo stopped after its first file (the stop's exit code says it
    // was), then run again.
    platform::SetEnvVar("PELKFS_UNDO_STOP", "1");
    const auto stopped = Run({"-undo", "game"});
    platform::SetEnvVar("PELKFS_UNDO_STOP", nullptr);
    EXPECT_EQ(stopped.code, 3) << "the undo's stop did not fire: " << stopped.log;
    const auto u = Run({"-undo", "game"});
    EXPECT_EQ(u.code, 0) << u.log;
    EXPECT_EQ(Snapshot(work_), start);
    EXPECT_FALSE(testutil::Exists(Work("game/pelkFS.undo/1")));
  }
}

// An archive laid out by another tool: data out of directory order, gaps,
// a marker after the directory and a length field that is wrong.
TEST_F(UndoRunTest, ForeignArchiveIsRebuiltAndUndone) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (int i = 0; i < 6; ++i) {
    Bytes b(size_t(300000 + i * 1000));
    for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(j * (i + 3));
    files.push_back({"f" + std::to_string(i) + ".dat", b});
  }
  Bytes dir;
  int64_t dirLen = 16;
  for (const auto& f : files) dirLen += 9 + int64_t(f.first.size());
  // Data in reverse directory order, an odd gap between entries.
  Bytes data;
  std::vector<int64_t> offsets(files.size());
  int64_t at = dirLen + 8 + 100;
  for (size_t i = files.size(); i-- > 0;) {
    offsets[i] = at;
    at += int64_t(files[i].second.size()) + 37;
  }
  Bytes archive = {'B', 'I', 'G', 'F'};
  testutil::PutBE(archive, uint32_t(at));  // the length in the other byte order
  testutil::PutBE(archive, uint32_t(files.size()));
  testutil::PutBE(archive, uint32_t(dirLen));
  for (size_t i = 0; i < files.size(); ++i) {
    testutil::PutBE(archive, uint32_t(offsets[i]));
    testutil::PutBE(archive, uint32_t(files[i].second.size()));
    archive.insert(archive.end(), files[i].first.begin(), files[i].first.end());
    archive.push_back(0);
  }
  for (char c : std::string("L255BIG ")) archive.push_back(uint8_t(c));
  archive.resize(size_t(at), 0xEE);
  for (size_t i = 0; i < files.size(); ++i)
    std::copy(files[i].second.begin(), files[i].second.end(), archive.begin() + offsets[i]);
  testutil::WriteBytes(Work("foreign.big"), archive);
  const Snap start = Snapshot(work_);
  const auto r =
      Script("mountbig foreign.big, F\n-r f2.dat, " + Source(1000) + ", F\n-del f4.dat, F\n");
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_FALSE(Contains(r.log, "WARNING")) << r.log;
  EXPECT_NE(Snapshot(work_), start);
  EXPECT_EQ(StepKinds(Work("pelkFS.undo/1")), std::set<std::string>{"rebuilt"});
  const auto u = Run({"-undo", "."});
  EXPECT_EQ(u.code, 0) << u.log;
  EXPECT_EQ(testutil::ReadBytes(Work("foreign.big")), archive);
  EXPECT_EQ(Snapshot(work_), start);
}

// Random runs of every kind, then all undone at once, and again one at a
// time with the state checked after each.
TEST_F(UndoRunTest, RandomRunsAreUndoneAllAtOnceAndOneByOne) {
  std::mt19937 rng(20261213);
  std::set<std::string> names;
  std::map<std::string, int32_t> sizes;
  for (const Entry& e : entries_) {
    names.insert(e.name);
    sizes[e.name] = e.stored;
  }
  auto pick = [&]() {
    auto it = names.begin();
    std::advance(it, rng() % names.size());
    return *it;
  };
  std::vector<Snap> states = {Snapshot(work_)};
  bool extraMade = false;
  for (int run = 0; run < 9; ++run) {
    std::string script = "mountfs game\n";
    const int kind = static_cast<int>(rng() % 4);
    for (int t = 0; t < 4; ++t) {
      const std::string n = pick();
      switch (rng() % 7) {
        case 0:
          script += "-r " + n + ", " + Source(size_t(sizes[n])) + "\n";
          break;
        case 1:
          script += "-r " + n + ", " + Source(size_t(sizes[n] / 2 + 1)) + "\n";
          sizes[n] = sizes[n] / 2 + 1;
          break;
        case 2:
          script += "-r " + n + ", " + Source(size_t(sizes[n] + 20000)) + "\n";
          sizes[n] += 20000;
          break;
        case 3: {
          const std::string added =
              "added" + std::to_string(run) + "_" + std::to_string(t) + ".bin";
          script += "-a " + added + (t % 2 ? "|c" : "") + ", " + Source(5000) + "\n";
          break;
        }
        case 4:
          script += "-ar " + n + ", " + Source(800) + "\n";
          sizes[n] = 800;
          break;
        case 5:
          if (names.size() > 20) {
            script += "-del " + n + "\n";
            names.erase(n);
          }
          break;
        default:
          script += "-cp out/cp" + std::to_string(t) + ".bin, " + Source(64 + t) + "\n";
          break;
      }
    }
    if (kind == 3) {
      script += std::string(extraMade ? "mountbig" : "createbig") + " extra.big, X\n-a x" +
                std::to_string(run) + ".bin, " + Source(2000) + ", X\n";
      extraMade = true;
    }
    const auto r = Script(script, "run" + std::to_string(run) + ".pfs");
    ASSERT_EQ(r.code, 0) << script << r.log;
    states.push_back(Snapshot(work_));
  }
  const auto h = Run({"-history", "game"});
  EXPECT_TRUE(Contains(h.out, "Records: 9 runs")) << h.out;

  // One at a time, each back to the state before it; then the rest at
  // once. (A copy of the folder is a change of every file: its record
  // refuses it.)
  for (size_t i = states.size() - 1; i >= 7; --i) {
    const auto u = Run({"-undo", "game"});
    ASSERT_EQ(u.code, 0) << u.log;
    EXPECT_EQ(Snapshot(work_), states[i - 1]) << "after undoing run " << i;
  }
  const auto all = Run({"-undo", "game", "1"});
  EXPECT_EQ(all.code, 0) << all.log;
  EXPECT_EQ(Snapshot(work_), states[0]);
}


// After a finished run and after a stopped one, the files change again in
// ways the record does not know: a run without a record, entry data of the
// same size, a hand edit of one entry, a hand edit taken back. "-undo" then
// gives the start byte for byte or refuses and changes nothing.
TEST_F(UndoRunTest, LaterChangesAreUndoneExactlyOrRefused) {
  const Entry& a = entries_[4];
  const Entry& b = entries_[entries_.size() - 4];
  const std::string script = "mountfs game\n-r " + a.name + ", " + Source(size_t(a.stored) + 7000) +
                             "\n-r " + b.name + ", " + Source(size_t(b.stored)) + "\n";
  testutil::WriteText(Work("run.pfs"), script);
  const std::string same = "mountfs game\n-r " + b.name + ", " + Source(size_t(b.stored)) + "\n";
  testutil::WriteText(Work("same.pfs"), same);
  const std::string readd = "mountfs game\n-ar " + a.name + ", " + Source(size_t(a.stored) + 7000) +
                            "\n";
  testutil::WriteText(Work("readd.pfs"), readd);
  const Snap start = Snapshot(work_);
  const std::string pristine = dir_ / "pristine";
  fs::copy(Work("game"), pristine, fs::copy_options::recursive);

  // Flips one byte of data well inside the archive that holds entry e.
  auto handEdit = [&](bool takeBack) {
    const std::string archive = Work("game/zdata_00.big");
    Bytes bytes = testutil::ReadBytes(archive);
    const Bytes kept = bytes;
    bytes[bytes.size() / 2] ^= 0x40;
    testutil::WriteBytes(archive, bytes);
    if (takeBack) testutil::WriteBytes(archive, kept);
  };
  struct Later {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Later> laters = {
      {"a run without a record", [&] { ASSERT_EQ(Run({"--no-undo", "same.pfs"}).code, 0); }},
      {"entry deleted and added again, same size",
       [&] { ASSERT_EQ(Run({"--no-undo", "readd.pfs"}).code, 0); }},
      {"a hand edit of one entry", [&] { handEdit(false); }},
      {"a hand edit taken back", [&] { handEdit(true); }},
  };
  for (const int stop : {0, 2, 3}) {
    for (const Later& later : laters) {
      SCOPED_TRACE(std::string(later.what) + ", run stopped at " + std::to_string(stop));
      fs::remove_all(Work("game"));
      fs::copy(pristine, Work("game"), fs::copy_options::recursive);
      if (stop > 0) platform::SetEnvVar("PELKFS_UNDO_STOP", std::to_string(stop).c_str());
      const auto r = Run({"run.pfs"});
      platform::SetEnvVar("PELKFS_UNDO_STOP", nullptr);
      ASSERT_EQ(r.code, stop > 0 ? 3 : 0) << r.log;
      // The files the record names; a later change of others is no
      // business of this undo.
      std::set<std::string> named;
      for (const auto& n : testutil::Names(Work("game/pelkFS.undo/1"))) {
        if (n.size() < 6 || n.substr(n.size() - 5) != ".step") continue;
        const std::string text = testutil::ReadText(Work("game/pelkFS.undo/1/" + n));
        const size_t at = text.find("\npath ") + 6;
        named.insert("game/" + text.substr(at, text.find('\n', at) - at));
      }
      later.change();
      const Snap changed = Snapshot(work_);
      const auto u = Run({"-undo", "game"});
      if (u.code == 0) {
        const Snap now = Snapshot(work_);
        for (const auto& [file, print] : now) {
          SCOPED_TRACE(file);
          EXPECT_EQ(print, named.count(file) ? start.at(file) : changed.at(file)) << u.log;
        }
      } else {
        EXPECT_EQ(u.code, 1);
        EXPECT_TRUE(Contains(u.log, "was changed after the run; nothing undone")) << u.log;
        EXPECT_EQ(Snapshot(work_), changed) << u.log;
        EXPECT_TRUE(testutil::Exists(Work("game/pelkFS.undo/1/run")));
      }
      // Changes that leave other bytes refuse; only a stopped run's files
      // that it never reached may come back, and files whose bytes are the
      // run's again (their content proves them).
      if (stop == 0) {
        EXPECT_EQ(u.code, std::string(later.what) == "a hand edit taken back" ? 0 : 1) << u.log;
      }
    }
  }
}

// An undo stopped at each of its steps (mid in-place restore, before a
// rebuilt file is renamed, mid removal of the record) is finished by the
// next one, byte for byte; a leftover of the record blocks nothing.
TEST_F(UndoRunTest, UndoStoppedAnywhereIsFinishedByTheNext) {
  const Entry& a = entries_[6];
  const Entry& b = entries_[entries_.size() - 6];
  const Entry& c = entries_[entries_.size() - 9];
  const std::string script = "mountfs game\n-cp out/c.bin, " + Source(60) + "\n-r " + a.name +
                             ", " + Source(size_t(a.stored) + 9000) + "\n-r " + b.name + ", " +
                             Source(size_t(b.stored)) + "\n-r " + c.name + ", " +
                             Source(size_t(c.stored)) + "\n";
  testutil::WriteText(Work("run.pfs"), script);
  const Entry& d = entries_[30];
  testutil::WriteText(Work("older.pfs"),
                      "mountfs game\n-r " + d.name + ", " + Source(size_t(d.stored)) + "\n");
  ASSERT_EQ(Run({"older.pfs"}).code, 0);
  const Snap start = Snapshot(work_);
  bool finished = false;
  int stops = 0;          // undos that the stop ended (exit code 3)
  int inRemoval = 0;      // of them, those stopped once the record was renamed away
  for (int k = 1; !finished && k < 40; ++k) {
    SCOPED_TRACE("undo stopped at " + std::to_string(k));
    ASSERT_EQ(Run({"run.pfs"}).code, 0);
    std::string newest;
    for (const auto& n : testutil::Names(Work("game/pelkFS.undo")))
      if (n != "next" && n != "lock" && (newest.empty() || std::stoi(n) > std::stoi(newest)))
        newest = n;
    platform::SetEnvVar("PELKFS_UNDO_STOP", std::to_string(k).c_str());
    const auto stopped = Run({"-undo", "game"});
    platform::SetEnvVar("PELKFS_UNDO_STOP", nullptr);
    finished = stopped.code == 0;
    // Each k up to the undo's last stop point stops it: an undo that ends
    // without its stop firing has run through every one of them.
    if (!finished) {
      EXPECT_EQ(stopped.code, 3) << "neither stopped nor finished: " << stopped.log;
      ++stops;
    }
    // Stopped once its record was renamed away, the undo is done.
    if (!finished && testutil::Exists(Work("game/pelkFS.undo/" + newest + "/run"))) {
      const auto again = Run({"-undo", "game"});
      EXPECT_EQ(again.code, 0) << again.log;
    } else if (!finished) {
      ++inRemoval;
    }
    EXPECT_EQ(Snapshot(work_), start);
    // Only the older run's record is left, and it is whole; what is left
    // of a removal that was stopped goes with the next undo, and the lock
    // file of a stopped undo is taken over by the next command.
    std::vector<std::string> left;
    for (const auto& n : testutil::Names(Work("game/pelkFS.undo")))
      if (n != "lock" && (n.size() < 5 || n.substr(n.size() - 5) != ".gone")) left.push_back(n);
    EXPECT_EQ(left, (std::vector<std::string>{"1", "next"}));
    EXPECT_EQ(Run({"-history", "game"}).log.find("damaged"), std::string::npos);
  }
  EXPECT_TRUE(finished);
  // The stops fired: in the restores and in the removal of the record.
  EXPECT_GT(stops, inRemoval);
  EXPECT_GT(inRemoval, 0);
  const auto older = Run({"-undo", "game"});
  EXPECT_EQ(older.code, 0) << older.log;
  EXPECT_FALSE(testutil::Exists(Work("game/pelkFS.undo")));
}

// A record that this user did not make here, and a link in place of a
// recorded archive: refused, nothing changed.
TEST_F(UndoRunTest, RecordsNotMadeHereAndLinksAreRefused) {
  const Entry& a = entries_[8];
  const std::string script =
      "mountfs game\n-r " + a.name + ", " + Source(size_t(a.stored) + 3000) + "\n";
  const std::string rec = platform::JoinPath(platform::JoinPath("game", "pelkFS.undo"), "1");
  // Made under another user's profile: its key is not ours.
  {
    ScopedTempDir other;
    platform::SetEnvVar("XDG_CONFIG_HOME", other.path().c_str());
    platform::SetEnvVar("APPDATA", other.path().c_str());
    const auto r = Script(script);
    platform::SetEnvVar("XDG_CONFIG_HOME", gProfile->path().c_str());
    platform::SetEnvVar("APPDATA", gProfile->path().c_str());
    ASSERT_EQ(r.code, 0) << r.log;
  }
  const Snap after = Snapshot(work_);
  const auto u = Run({"-undo", "game"});
  EXPECT_EQ(u.code, 1);
  EXPECT_TRUE(Contains(u.log, "WARNING   undoing run 1: " + undo::MsgNotMadeHere(rec))) << u.log;
  EXPECT_EQ(Snapshot(work_), after);
  ASSERT_EQ(Run({"-forget", "game"}).code, 0);

  // Forged by hand: a step that names another file, with a seal made up.
  ASSERT_EQ(Script(script).code, 0);
  const std::string stepFile = Work("game/pelkFS.undo/1/1.step");
  const std::string kept = testutil::ReadText(stepFile);
  std::string forged = kept;
  forged.replace(forged.find("path ") + 5, forged.find('\n', forged.find("path ")) -
                 forged.find("path ") - 5, "../victim.big");
  forged[forged.size() - 2] = forged[forged.size() - 2] == '0' ? '1' : '0';
  testutil::WriteText(stepFile, forged);
  const Snap forgedState = Snapshot(work_);
  const auto f = Run({"-undo", "game"});
  EXPECT_EQ(f.code, 1);
  EXPECT_TRUE(Contains(f.log, undo::MsgNotMadeHere(rec))) << f.log;
  EXPECT_EQ(Snapshot(work_), forgedState);
  testutil::WriteText(stepFile, kept);

  // A record of the earlier format: refused, naming its version.
  {
    const std::string runFile = Work("game/pelkFS.undo/1/run");
    const std::string keptRun = testutil::ReadText(runFile);
    testutil::WriteText(runFile, "pelkFS-undo-run 1\nrun 1\ncommand run.pfs\ncheck 0123456789abcdef\n");
    const auto v = Run({"-undo", "game"});
    EXPECT_EQ(v.code, 1);
    EXPECT_TRUE(Contains(v.log, "WARNING   undoing run 1: " + undo::MsgOldFormat(rec, 1))) << v.log;
    EXPECT_EQ(Snapshot(work_), forgedState);
    testutil::WriteText(runFile, keptRun);
  }
  // The key is the user's alone.
  if (platform::kPathSep == '/') {
    const auto perms = fs::status(platform::JoinPath(platform::JoinPath(gProfile->path(), "pelkFS"),
                                                     "undo.key"))
                           .permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }

  // A link in place of the archive, to a copy of it elsewhere.
  if (platform::kPathSep == '/') {
    const std::string archive = Work("game/zdata_00.big");
    const std::string elsewhere = dir_ / "elsewhere.big";
    fs::copy_file(archive, elsewhere);
    const Bytes target = testutil::ReadBytes(elsewhere);
    fs::remove(archive);
    fs::create_symlink(elsewhere, archive);
    const auto l = Run({"-undo", "game"});
    EXPECT_EQ(l.code, 1);
    EXPECT_TRUE(Contains(l.log, undo::MsgNotPlainFile(platform::JoinPath("game", "zdata_00.big"))))
        << l.log;
    EXPECT_EQ(testutil::ReadBytes(elsewhere), target);
    EXPECT_TRUE(fs::is_symlink(archive));
  }
}

TEST_F(UndoRunTest, RunNumbersAndLeftoversOfAStoppedRun) {
  for (const std::string bad : {"0", "abc", "-3", "1234567890"}) {
    const auto r = Run({"-undo", "game", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.log, "WARNING   undoing run " + bad + ": " + undo::MsgNotRunNumber(bad)))
        << r.log;
  }
  // A stray folder with the largest number is no record and takes no number.
  platform::CreateDir(Work("game/pelkFS.undo"));
  platform::CreateDir(Work("game/pelkFS.undo/2147483647"));
  const Snap start = Snapshot(work_);
  const Entry& a = entries_[12];
  // A temporary file such as a stopped run leaves beside an archive.
  const std::string stale =
      Work("game/" + platform::ReplacingTempName("zdata_00.big", 999999, 1));
  testutil::WriteText(Work("run.pfs"),
                      "mountfs game\n-r " + a.name + ", " + Source(size_t(a.stored) + 100) + "\n");
  ASSERT_EQ(Run({"run.pfs"}).code, 0);
  EXPECT_TRUE(testutil::Exists(Work("game/pelkFS.undo/1/run")));
  std::string runText = testutil::ReadText(Work("game/pelkFS.undo/1/run"));
  // The run's own process number, as a stopped run would have left it.
  const size_t pidAt = runText.find("\npid ") + 5;
  const std::string pid = runText.substr(pidAt, runText.find('\n', pidAt) - pidAt);
  const std::string ours =
      Work("game/" + platform::ReplacingTempName("zdata_00.big", uint32_t(std::stoul(pid)), 7));
  testutil::WriteText(ours, "left by the run");
  testutil::WriteText(stale, "not ours");
  const auto u = Run({"-undo", "game"});
  EXPECT_EQ(u.code, 0) << u.log;
  EXPECT_FALSE(testutil::Exists(ours));
  EXPECT_TRUE(testutil::Exists(stale));
  fs::remove(stale);
  EXPECT_EQ(Snapshot(work_), start);
}

// ---- a stopped run's files that never got their note ----

// A run stopped (or cut off by a power loss) between a change and the note
// of the file's stamp after it: the file is then known by the bytes the run
// wrote, page by page for an in-place write, where its stamp says nothing
// (here: the file laid anew, as a restore from a copy would).
class StoppedRunTest : public ::testing::Test {
 protected:
  static constexpr int64_t kSize = (2 << 20) + 1000;

  void SetUp() override {
    std::mt19937 rng(11);
    old_.resize(kSize);
    for (auto& b : old_) b = static_cast<uint8_t>(rng());
    testutil::WriteBytes(Path(), old_);
  }
  std::string Path() const { return dir_ / "zdata_00.big"; }
  // The same bytes in a new file: another identity and change time.
  void LayAnew() {
    const Bytes now = testutil::ReadBytes(Path());
    fs::remove(Path());
    testutil::WriteBytes(Path(), now);
  }
  int Undo(std::string& said) {
    return undo::UndoRuns(dir_.path(), 0, [&](uint8_t, const std::string& t) { said += t + "\n"; });
  }

  ScopedTempDir dir_;
  Bytes old_;
};

TEST_F(StoppedRunTest, RebuiltFileIsKnownByItsContent) {
  Bytes made(old_.begin(), old_.begin() + (1 << 20));
  made.resize(made.size() + 1500000, 0x5a);
  {
    undo::Recorder rec(dir_.path(), "rebuild", {});
    undo::BeforeRebuild(Path(), {{0, 0, 1 << 20}}, nullptr);
    platform::ReplacingFile out(Path());
    undo::NewContent content(Path(), &out.Stream());
    out.Stream().Write(made.data(), static_cast<int64_t>(made.size()));
    out.Commit();
  }  // stopped: no note after, no "finished"
  LayAnew();
  std::string said;
  EXPECT_EQ(Undo(said), 0) << said;
  EXPECT_EQ(testutil::ReadBytes(Path()), old_) << said;
}

TEST_F(StoppedRunTest, TornInPlaceWriteIsKnownPageByPage) {
  if (platform::kPathSep != '/') GTEST_SKIP() << "POSIX-only: the file's time is laid again by path";
  const int64_t at = 10 * 4096 + 100;
  Bytes wrote(8 * 4096);
  for (size_t i = 0; i < wrote.size(); ++i) wrote[i] = static_cast<uint8_t>(i * 7 + 3);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> after;  // what the disk kept of the write
    bool restored;
  };
  const size_t first = static_cast<size_t>(at);
  const std::vector<Case> cases = {
      {"all of it", [](Bytes&) {}, true},
      {"the first pages, the rest lost as zeros",
       [&](Bytes& b) {
         for (size_t i = 13 * 4096; i < first + wrote.size(); ++i)
           if (b[i] != old_[i]) b[i] = 0;
       },
       true},
      {"the first pages, the rest lost as they were",
       [&](Bytes& b) { std::copy(old_.begin() + 12 * 4096, old_.begin() + 18 * 4096, b.begin() + 12 * 4096); },
       true},
      {"a page of bytes nobody wrote",
       [&](Bytes& b) { std::fill(b.begin() + 14 * 4096, b.begin() + 15 * 4096, 0x77); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::WriteBytes(Path(), old_);
    fs::remove_all(dir_ / "pelkFS.undo");
    {
      undo::Recorder rec(dir_.path(), "in place", {});
      const undo::WriteGate gate(rec, dir_.path(), {});
      undo::BeforeRangeWrites(Path(), {{at, at + static_cast<int64_t>(wrote.size())}}, nullptr,
                              {{at, {}, wrote}});
      platform::FileStream f(Path(), platform::FileStream::Mode::kReadWrite);
      f.Seek(at);
      f.Write(wrote.data(), static_cast<int64_t>(wrote.size()));
    }
    Bytes kept = testutil::ReadBytes(Path());
    platform::FileStamp written;
    ASSERT_TRUE(platform::GetFileStamp(Path(), written));
    c.after(kept);
    if (c.restored) {
      // What a power cut keeps of the write, in the file's own inode, with
      // the time the run gave it.
      testutil::WriteBytes(Path(), kept);
      ASSERT_TRUE(platform::SetModifiedTime(Path(), written.modifiedTime));
    } else {
      // Bytes nobody wrote are somebody else's, who left a time of his own.
      testutil::WriteBytes(Path(), kept);
      LayAnew();
    }
    std::string said;
    const int code = Undo(said);
    if (c.restored) {
      EXPECT_EQ(code, 0) << said;
      EXPECT_EQ(testutil::ReadBytes(Path()), old_) << said;
    } else {
      EXPECT_EQ(code, 1) << said;
      EXPECT_TRUE(Contains(said, "was changed after the run; nothing undone")) << said;
      EXPECT_EQ(testutil::ReadBytes(Path()), kept);
    }
  }
}

// A record that cannot be removed (here a file in the way of its removal)
// gets a WARNING and exit 1; the files are back, and the next undo, with
// the way clear, finishes.
TEST_F(StoppedRunTest, RecordThatCannotBeRemovedIsAWarning) {
  if (platform::kPathSep != '/') GTEST_SKIP() << "POSIX-only: Windows moves a folder over a file";
  {
    undo::Recorder rec(dir_.path(), "replace", {});
    undo::BeforeWholeChange(Path());
    testutil::WriteBytes(Path(), Bytes(100, 1));
    rec.Finish();
  }
  const std::string blocker = dir_ / "pelkFS.undo" / "1.gone";
  testutil::WriteText(blocker, "in the way");
  std::string said;
  EXPECT_EQ(Undo(said), 1) << said;
  EXPECT_TRUE(Contains(said, "record " + (dir_ / "pelkFS.undo" / "1") + " could not be removed"))
      << said;
  EXPECT_EQ(testutil::ReadBytes(Path()), old_);
  fs::remove(blocker);
  said.clear();
  EXPECT_EQ(Undo(said), 0) << said;
  EXPECT_FALSE(fs::exists(dir_ / "pelkFS.undo" / "1"));
  EXPECT_EQ(testutil::ReadBytes(Path()), old_);
}

}  // namespace

namespace {

// A run recorded under another spelling of the game's folder is undone
// under any spelling a run accepts; a run recorded in another home and
// undone there leaves the game's own record undoable, its file proven by
// its content.
TEST_F(UndoRunTest, RecordsAreFoundUnderEverySpellingAndFromEveryHome) {
  const Entry& a = entries_[5];
  const Snap start = Snapshot(Work("game"));
  if (!platform::FoldsCase(work_)) {
    ASSERT_EQ(Script("mountfs GAME\n-r " + a.name + ", " + Source(size_t(a.stored) + 3000) + "\n")
                  .code,
              0);
    const auto u = Run({"-undo", "GAME"});
    EXPECT_EQ(u.code, 0) << u.log;
    EXPECT_EQ(Snapshot(Work("game")), start) << u.log;
  }
  // Run 1 in the game; then from a folder beside it, a run on one of its
  // archives, recorded there and undone there: the archive is as run 1
  // left it, in a file of its own.
  const Entry& b = entries_[7];
  ASSERT_EQ(Script("mountfs game\n-r " + b.name + ", " + Source(size_t(b.stored) + 5000) + "\n").code,
            0);
  const std::string w2 = Work("w2");
  platform::CreateDir(w2);
  testutil::WriteText(platform::JoinPath(w2, "new.bin"), "a new entry");
  const std::string archive = "zdata_0" + std::to_string(b.archive) + ".big";
  testutil::WriteText(platform::JoinPath(w2, "s.pfs"),
                      "mountbig " + platform::JoinPath(platform::JoinPath("..", "game"), archive) +
                          ", X\r\n-a nn.txt, new.bin, X\r\n");
  ASSERT_EQ(testutil::RunPelkFS(w2, {"s.pfs"}).code, 0);
  const auto there = testutil::RunPelkFS(w2, {"-undo", "."});
  ASSERT_EQ(there.code, 0) << there.log;
  const auto here = Run({"-undo", "game"});
  EXPECT_EQ(here.code, 0) << here.log;
  EXPECT_EQ(Snapshot(Work("game")), start) << here.log;
}

}  // namespace
