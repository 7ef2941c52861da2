// The front end: start-up, usage text, mode words, directory checks, the log
// and the reporter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pelkLog.h"
#include "platform/platform.h"
#include "tests/test_util.h"

namespace {

using testutil::ScopedTempDir;

// The usage block as expected after the banner, on the console and in the log alike; it opens and
// closes with an empty line, and that closing line gives the log's last CR LF checked below.
std::vector<std::string> UsageText() {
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
  };
}

// Takes a by value, so the caller's vectors stay as they were, and returns a followed by b;
// nested, it lays out banner, hint and usage in order.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With no arguments the run exits 1: the console gets the banner, the hint and the usage, the log
// gets the same without the hint, and stderr stays empty.
TEST(AppTest, NoArgumentsShowUsageAndTheHintOnTheConsoleOnly) {
  ScopedTempDir dir;
  const auto r = testutil::RunPelkFS(dir.path(), {});
  EXPECT_EQ(r.code, 1);
  const auto banner = testutil::Banner();
  EXPECT_EQ(testutil::ConsoleLines(r),
            Join(Join(banner, {"Please specify a script file!"}), UsageText()));
  EXPECT_EQ(testutil::LogLines(r), Join(banner, UsageText()));
  // The log ends in CR LF CR LF from the usage's closing empty line, and no CR LF is followed by a
  // bare LF, so no line end is doubled.
  EXPECT_EQ(r.log.substr(r.log.size() - 4), "\r\n\r\n");
  EXPECT_EQ(r.log.find("\r\n\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(AppTest, OptionWordsAreCaseSensitive) {
  ScopedTempDir dir;
  // Upper- or mixed-case spellings are not mode words: each is taken as a script file name, so the
  // run stops with a FATAL naming the word as the file it could not open.
  for (const char* word : {"-O", "-FIX", "-L", "-C", "-X", "-LS", "-Cat", "-DIFF"}) {
    SCOPED_TRACE(word);
    const auto r = testutil::RunPelkFS(dir.path(), {word, dir.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        testutil::AfterBanner(testutil::LogLines(r)),
        (std::vector<std::string>{"FATAL   Parsing script: Line 0: Unable to open script file: '" +
                                  std::string(word) + "'"}));
  }
}

TEST(AppTest, MissingDirectoryArgumentsAreNamed) {
  ScopedTempDir dir;
  platform::CreateDir(dir / "work");
  const std::string missing = dir / "missing";
  const std::vector<std::vector<std::string>> cases = {{"-fix", missing},
                                                       {"-l", missing},
                                                       {"-l", missing, "list"},
                                                       {"-o", missing, dir.path()},
                                                       {"-o", dir.path(), missing},
                                                       {"-fix"},
                                                       {"-l"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = testutil::RunPelkFS(dir / "work", args);
    EXPECT_EQ(r.code, 1);
    // The expected name is the argument that does not exist: args[2] when args[1] is the existing
    // scratch folder, as in "-o <dir> <missing>", else args[1], and nothing when no folder is
    // given, which leaves "Can't find " alone.
    const std::string named = args.size() > 1 && args[1] == dir.path() ? args[2]
                              : args.size() > 1                        ? args[1]
                                                                       : "";
    const std::vector<std::string> expected = {"Can't find " + named};
    EXPECT_EQ(testutil::AfterBanner(testutil::ConsoleLines(r)), expected);
    EXPECT_EQ(testutil::AfterBanner(testutil::LogLines(r)), expected);
    // Only the log appears in the working folder.
    EXPECT_EQ(testutil::Names(dir / "work"), (std::vector<std::string>{"pelkFS.log"}));
  }
}

TEST(AppTest, LogHoldsOnlyTheLastRun) {
  ScopedTempDir dir;
  // The expected text holds only the second run's banner, two empty lines and its message, so each
  // run starts the log anew.
  testutil::RunPelkFS(dir.path(), {"-fix", "first-missing"});
  const auto r = testutil::RunPelkFS(dir.path(), {"-l", "second-missing"});
  EXPECT_EQ(r.log, "pelkFS v.3 [2026-12-12] PUBLIC USE\r\n\r\n\r\nCan't find second-missing\r\n");
}

TEST(AppTest, UnwritableLogEndsTheRun) {
  ScopedTempDir dir;
  // A folder in the log's place makes the log impossible to create; the run exits 1, prints
  // nothing to stdout and names the file on stderr.
  platform::CreateDir(dir / "pelkFS.log");
  const auto r = testutil::RunPelkFS(dir.path(), {"-fix", dir.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Cannot create file pelkFS.log"), std::string::npos) << r.err;
}

// The reporter and the log, in-process: the log lies in the working
// directory, so the test moves into a scratch folder.
class ReporterTest : public testing::Test {
 protected:
  // dir_ is declared first, so the folder exists before the working directory moves into it;
  // members go in reverse order, so the old directory is restored before the folder is removed.
  ReporterTest() : cwd_(dir_.path()) {}
  ~ReporterTest() override { CloseLog(); }
  ScopedTempDir dir_;
  testutil::ScopedChdir cwd_;
};

TEST_F(ReporterTest, FatalEntryStopsAfterItsLine) {
  ASSERT_TRUE(OpenLog());
  const TErrorArray errors = {{esNote, "a: first"}, {esFatal, "b: stop"}, {esWarning, "c: never"}};
  testing::internal::CaptureStdout();
  // The FATAL entry is printed and logged, then EFatalStop is thrown, so the WARNING after it
  // reaches neither the console nor the log.
  EXPECT_THROW(ReportErrors(errors), EFatalStop);
  const std::string console = testing::internal::GetCapturedStdout();
  CloseLog();
  // GoogleTest reads its capture back in text mode, which turns Windows' CR LF
  // into "\n"; the console's line ends as bytes are checked through the built
  // program above.
  EXPECT_EQ(testutil::Lines(console, "\n"),
            (std::vector<std::string>{"NOTE   a: first", "FATAL   b: stop"}));
  EXPECT_EQ(testutil::ReadText(dir_ / "pelkFS.log"), "NOTE   a: first\r\nFATAL   b: stop\r\n");
}

TEST_F(ReporterTest, EveryWordAndAnEmptyMessage) {
  ASSERT_TRUE(OpenLog());
  testing::internal::CaptureStdout();
  // An empty message still gets its word and three spaces, and an empty list writes nothing.
  ReportErrors({{esWarning, ""}, {esNote, "x"}});
  ReportErrors({});
  // An empty text adds a bare CR LF to the file.
  LogLine("");
  testing::internal::GetCapturedStdout();
  // Each line is in the file as soon as it is written.
  EXPECT_EQ(testutil::ReadText(dir_ / "pelkFS.log"), "WARNING   \r\nNOTE   x\r\n\r\n");
}

}  // namespace
