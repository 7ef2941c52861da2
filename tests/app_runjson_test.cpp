// The JSON document of the runs that change files: a script run's tasks
// with what became of each, its archives' routes and its record's number,
// printed also when a FATAL line ends the run; and that of "-undo".
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::ScopedTempDir;

// A game compiled from sample/files, the sample mods and an output folder.
std::string MakeGame(const ScopedTempDir& dir) {
  const std::string work = dir / "work";
  fs::create_directories(work + "/out");
  fs::create_directories(work + "/game");
  const auto c = testutil::RunPelkFS(
      work, {"--no-undo", "-c", std::string(PELKFS_SOURCE_DIR) + "/sample/files", "game"});
  EXPECT_EQ(c.code, 0) << c.out;
  fs::copy(std::string(PELKFS_SOURCE_DIR) + "/sample/mods", work + "/mods");
  return work;
}

// line -> "result refusal" of every task of a document.
std::vector<std::string> Outcomes(const json& doc) {
  std::vector<std::string> out;
  for (const json& t : doc.at("tasks")) {
    out.push_back(
        std::to_string(t.at("line").get<int>()) + " " + t.at("action").get<std::string>() + " " +
        t.at("name").get<std::string>() + ": " + t.at("result").get<std::string>() +
        (t.at("refusal").is_null() ? "" : " (" + t.at("refusal").get<std::string>() + ")"));
  }
  return out;
}

std::string Sep(const std::string& a, const std::string& b) { return platform::JoinPath(a, b); }

TEST(ScriptJsonTest, TasksDoneRefusedAndSkippedAreTold) {
  ScopedTempDir dir;
  const std::string work = MakeGame(dir);
  testutil::WriteText(work + "/mod.pfs",
                      "mountfs game\n"
                      "-r readme.txt, mods\\readme.txt\n"
                      "-r missing.txt, mods\\readme.txt\n"
                      "-a new.txt, nothere.txt\n"
                      "-bogus a, b\n"
                      "-e|7 data/kit.bin, out\\kit.bin\n"
                      "-del old.txt\n");
  const auto r = testutil::RunPelkFS(work, {"--json", "mod.pfs"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out);  // standard output is the document alone
  EXPECT_EQ(doc.at("command"), "script");
  EXPECT_EQ(doc.at("script"), "mod.pfs");
  EXPECT_EQ(doc.at("directory"), "game");
  const std::string notFound = "Parsing script: Line 3: File '" + std::string("nothere.txt") +
                               "' not found. Action is skipped.";
  EXPECT_EQ(Outcomes(doc),
            (std::vector<std::string>{
                "1 replace readme.txt: done",
                "2 replace missing.txt: refused (loading tasks: Can't replace 'missing.txt' - no "
                "such file found in bigs)",
                "3 add new.txt: refused (" + notFound + ")",
                "5 extract data/kit.bin: done",
                "6 delete old.txt: done",
            }));
  const json& extract = doc.at("tasks")[3];
  EXPECT_EQ(extract.at("word"), "-e|7");
  EXPECT_EQ(extract.at("archive_number"), 7);
  EXPECT_EQ(extract.at("file"), Sep("out", "kit.bin"));
  const json ignored = {
      {{"line", 4}, {"reason", "Action skipped - unknown action word '-bogus'!"}}};
  EXPECT_EQ(doc.at("ignored_lines"), ignored);
  const json archives = {
      {{"archive", "zdata_00.big"}, {"number", 0}, {"big_id", nullptr}, {"route", "rebuilt"}}};
  EXPECT_EQ(doc.at("archives"), archives);
  EXPECT_EQ(doc.at("undo_run"), 1);
  // Every WARNING, as the log has it.
  std::vector<std::string> warnings;
  for (const json& w : doc.at("warnings")) warnings.push_back(w.at("text"));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          notFound,
                          "loading tasks: Can't replace 'missing.txt' - no such file found in bigs",
                      }));
  EXPECT_EQ(doc.at("errors"), json::array());
  EXPECT_EQ(doc.at("exit_code"), 0);
  // The console's lines go to standard error, and the log has them all.
  EXPECT_EQ(testutil::Lines(r.err, platform::kPathSep == '\\' ? "\r\n" : "\n"),
            testutil::LogLines(r));
}

TEST(ScriptJsonTest, AFatalLineEndsTheDocumentWithWhatWasDone) {
  ScopedTempDir dir;
  const std::string work = MakeGame(dir);
  // One byte more than a file that can be stored compressed.
  {
    testutil::WriteText(work + "/huge.bin", "x");
    fs::resize_file(work + "/huge.bin", (16u << 20) + 1);
  }
  testutil::WriteText(work + "/mod.pfs",
                      "mountfs game\n"
                      "-cp copied.txt, mods\\readme.txt\n"
                      "-r readme.txt, mods\\readme.txt\n"
                      "-a huge.bin|c, huge.bin\n");
  const auto r = testutil::RunPelkFS(work, {"--json", "mod.pfs"});
  EXPECT_EQ(r.code, 1);
  const json doc = json::parse(r.out);
  EXPECT_EQ(Outcomes(doc), (std::vector<std::string>{
                               "1 copy copied.txt: done",
                               "2 replace readme.txt: skipped",
                               "3 add huge.bin: skipped",
                           }));
  EXPECT_EQ(doc.at("tasks")[2].at("compressed"), true);
  // The user's own file is named, not the copy the run packs.
  const json tooLarge = {{{"text", "huge.bin is too large to compress (16777216 bytes or more)"}}};
  EXPECT_EQ(doc.at("errors"), tooLarge);
  // The run stopped before it chose the archives' routes.
  EXPECT_EQ(doc.at("archives"), json::array());
  EXPECT_EQ(doc.at("exit_code"), 1);
  EXPECT_TRUE(testutil::Exists(work + "/copied.txt"));
}

TEST(ScriptJsonTest, UndoTellsTheRunsItUndid) {
  ScopedTempDir dir;
  const std::string work = MakeGame(dir);
  testutil::WriteText(work + "/mod.pfs", "mountfs game\n-del old.txt\n");
  ASSERT_EQ(testutil::RunPelkFS(work, {"mod.pfs"}).code, 0);
  const auto r = testutil::RunPelkFS(work, {"-undo", "--json", "game"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc.at("command"), "undo");
  EXPECT_EQ(doc.at("undone_runs"), json::array({1}));
  EXPECT_EQ(doc.at("exit_code"), 0);
}

}  // namespace
