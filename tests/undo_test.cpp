// Records of runs and their undo: the record's format and its checks, and
// end to end, runs on generated directories taken back byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "big/pelkBIGclass.h"
#include "fat/pelkint.h"
#include "tests/test_util.h"
#include "undo/pelkUndo.h"
#include "undo/pelkUndo_format.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::ScopedTempDir;
using undo::detail::Kind;

// ---- the format ----

TEST(UndoFormatTest, SealedTextIsCheckedWhole) {
  undo::detail::Step step;
  step.path = "zdata_00.big";
  step.kind = Kind::kRanges;
  step.before = {5000000, 0x1234};
  step.ranges = {{0, 16}, {4096, 4196}};
  step.dataLength = 116;
  step.dataHash = 0xabcdef;
  const std::string text = undo::detail::StepText(step);
  undo::detail::Step back;
  std::string why;
  ASSERT_TRUE(undo::detail::ParseStep(text, back, why)) << why;
  EXPECT_EQ(back.path, step.path);
  EXPECT_EQ(back.ranges, step.ranges);
  EXPECT_EQ(back.before, step.before);
  EXPECT_EQ(back.dataHash, step.dataHash);

  struct Case {
    const char* what;
    std::string text;
    const char* why;
  };
  std::string flipped = text;
  flipped[text.find("4096")] = '5';
  const std::vector<Case> cases = {
      {"truncated", text.substr(0, text.size() - 7), "incomplete"},
      {"cut before check", text.substr(0, text.find("check")), "incomplete"},
      {"one byte changed", flipped, "checksum"},
      {"empty", "", "incomplete"},
      {"newer format", undo::Sealed("pelkFS-undo-step 2\npath a.big\n"), "unknown format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    undo::detail::Step s;
    std::string w;
    EXPECT_FALSE(undo::detail::ParseStep(c.text, s, w));
    EXPECT_EQ(w, c.why);
  }
}

TEST(UndoFormatTest, StepsThatDoNotAddUpAreRefused) {
  const std::string head = "pelkFS-undo-step 1\npath zdata_00.big\n";
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"kind ranges\nbefore 100 0000000000000001\nrange 10 5\ndata 5 0000000000000002\n", true},
      {"kind ranges\nbefore 100 0000000000000001\nrange 98 5\ndata 5 0000000000000002\n", false},
      {"kind ranges\nbefore 100 0000000000000001\nrange 10 5\ndata 6 0000000000000002\n", false},
      {"kind ranges\nbefore 9223372036854775807 0000000000000001\nrange 0 9223372036854775807\n"
       "range 0 9223372036854775807\ndata 5 0000000000000002\n",
       false},
      {"kind rebuilt\nbefore 10 0000000000000001\npiece data 0 4\npiece file 0 6\n"
       "data 4 0000000000000002\n",
       true},
      {"kind rebuilt\nbefore 10 0000000000000001\npiece data 2 4\npiece file 0 6\n"
       "data 4 0000000000000002\n",
       false},
      {"kind rebuilt\nbefore 10 0000000000000001\npiece data 0 4\npiece file 0 7\n"
       "data 4 0000000000000002\n",
       false},
      {"kind rebuilt\nbefore 10 0000000000000001\npiece file 9223372036854775807 10\n"
       "data 0 0000000000000002\n",
       false},
      {"kind whole\nbefore 3 0000000000000001\ndata 3 0000000000000002\n", true},
      {"kind whole\nbefore 3 0000000000000001\ndata 99999999999 0000000000000002\n", false},
      {"kind created\nbefore - -\ndata 0 0000000000000002\n", true},
      {"kind created\nbefore 5 0000000000000001\ndata 0 0000000000000002\n", false},
      {"kind moved\nbefore 5 0000000000000001\ndata 0 0000000000000002\n", false},
      {"kind whole\nbefore -3 0000000000000001\ndata 0 0000000000000002\n", false},
      {"kind whole\nbefore 3 0000000000000001\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    undo::detail::Step s;
    std::string why;
    EXPECT_EQ(undo::detail::ParseStep(undo::Sealed(head + c.body), s, why), c.ok) << why;
  }
}

TEST(UndoFormatTest, PathsLeadOnlyToTheRunsFiles) {
  const std::vector<std::string> named = {"out/copy.bin", "/elsewhere/extra.big"};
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
  };
  for (const auto& [path, ok] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(undo::detail::PathAllowed(path, named), ok);
  }
}

TEST(UndoFormatTest, HashSeesEveryByteAndItsPlace) {
  Bytes a(1000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7);
  const uint64_t h = undo::Hash64(a.data(), a.size(), 0);
  EXPECT_EQ(h, undo::Hash64(a.data(), a.size(), 0));
  std::set<uint64_t> seen = {h};
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{500}, size_t{999}}) {
    Bytes b = a;
    b[at] ^= 1;
    EXPECT_TRUE(seen.insert(undo::Hash64(b.data(), b.size(), 0)).second) << at;
  }
  EXPECT_TRUE(seen.insert(undo::Hash64(a.data(), a.size() - 1, 0)).second);
  Bytes zeros(16), fewer(15);
  EXPECT_NE(undo::Hash64(zeros.data(), zeros.size(), 0),
            undo::Hash64(fewer.data(), fewer.size(), 0));
}

// ---- end to end ----

using Snap = std::map<std::string, uint64_t>;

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
    out[fs::relative(it->path(), dir).generic_string()] = undo::Hash64(b.data(), b.size(), 0);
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
  // Extracting into a folder that holds a record leaves it alone.
  const auto o = Run({"-o", "packed", "game"});
  EXPECT_EQ(o.code, 0);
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

  // A file changed after the run.
  {
    const std::string archive = Work("game/zdata_00.big");
    const Bytes kept = testutil::ReadBytes(archive);
    Bytes changed = kept;
    changed[20] ^= 1;
    testutil::WriteBytes(archive, changed);
    const auto r = Run({"-undo", "game"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.log, "WARNING   undoing run 1: ")) << r.log;
    EXPECT_TRUE(Contains(r.log, "zdata_00.big was changed after the run; nothing undone")) << r.log;
    EXPECT_EQ(testutil::ReadBytes(archive), changed);
    testutil::WriteBytes(archive, kept);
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
    std::string body = kept.substr(0, kept.rfind("check "));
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
      EXPECT_EQ(r.code, 3);
      const auto h = Run({"-history", "game"});
      EXPECT_TRUE(Contains(h.out, undo::kHistoryUnfinished)) << h.out;
    }
    // An undo stopped after its first file, then run again.
    platform::SetEnvVar("PELKFS_UNDO_STOP", "1");
    Run({"-undo", "game"});
    platform::SetEnvVar("PELKFS_UNDO_STOP", nullptr);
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

  // One at a time, each back to the state before it; then all at once.
  const std::string copy = dir_ / "copy";
  fs::copy(work_, copy, fs::copy_options::recursive);
  for (size_t i = states.size() - 1; i >= 6; --i) {
    const auto u = Run({"-undo", "game"});
    ASSERT_EQ(u.code, 0) << u.log;
    EXPECT_EQ(Snapshot(work_), states[i - 1]) << "after undoing run " << i;
  }
  const auto all = Run({"-undo", "game", "1"});
  EXPECT_EQ(all.code, 0) << all.log;
  EXPECT_EQ(Snapshot(work_), states[0]);
  fs::remove_all(work_);
  fs::rename(copy, work_);
  const auto all2 = Run({"-undo", "game", "1"});
  EXPECT_EQ(all2.code, 0) << all2.log;
  EXPECT_EQ(Snapshot(work_), states[0]);
}

}  // namespace
