// What only Windows can show, end to end with the built pelkFS.exe: the
// read-only attribute on a game's files, archives held without sharing, the
// registry's 32-bit view, and scripts that name folders with drive letters
// and backslashes. CI runs these under Wine; elsewhere each test says why it
// does not run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "fat/pelkFATclass.h"
#include "platform/platform.h"
#include "tests/test_util.h"
#include "tools/pelkgen_lib.h"

namespace {

using testutil::Bytes;
using testutil::ScopedTempDir;

bool OnWindows() { return platform::kPathSep == '\\'; }

Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 5));
  return b;
}

bool LogHas(const testutil::RunResult& r, const std::string& line) {
  const auto lines = testutil::LogLines(r);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A game folder with one archive (a.dat, b.dat) and its table, and a work
// folder for scripts and source files, both inside one temporary folder.
class WindowsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!OnWindows()) GTEST_SKIP() << "Windows-only: runs as pelkFS.exe on Windows or under Wine";
    game_ = root_ / "game";
    work_ = root_ / "work";
    ASSERT_TRUE(platform::CreateDir(game_));
    ASSERT_TRUE(platform::CreateDir(work_));
    pelkgen::WriteArchive(Game("zdata_00.big"), {{"a.dat", Fill(300, 1)}, {"b.dat", Fill(500, 2)}});
    pelkgen::FormTable(game_);
  }

  std::string Game(const std::string& name) const { return platform::JoinPath(game_, name); }
  std::string Work(const std::string& name) const { return platform::JoinPath(work_, name); }

  // Writes the script and runs pelkFS.exe on it from the work folder.
  testutil::RunResult RunScript(const std::string& text) {
    testutil::WriteText(Work("run.scn"), text);
    return testutil::RunPelkFS(work_, {"run.scn"});
  }

  // The entry's bytes as the archive holds them now.
  Bytes Entry(const std::string& name) {
    TpelkBIG big(Game("zdata_00.big"));
    EXPECT_EQ(big.Open(), 0);
    const int32_t index = big.FindEntry(name);
    if (index < 0) return {};
    EXPECT_EQ(big.ExportEntry(index, Work("exported")), 0);
    big.Release();
    return testutil::ReadBytes(Work("exported"));
  }

  ScopedTempDir root_;
  std::string game_;
  std::string work_;
};

TEST_F(WindowsTest, ReadOnlyArchiveAndTableAreRewrittenAfterTheAttributeIsCleared) {
  struct Case {
    const char* label;
    const char* task;  // the line after mountfs; %S is the source file
    const char* entry;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"replaced in place (same size)", "-r a.dat, %S", "a.dat", Fill(300, 9)},
      {"archive rebuilt for a new entry", "-a|0 n.dat, %S", "n.dat", Fill(777, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pelkgen::WriteArchive(Game("zdata_00.big"), {{"a.dat", Fill(300, 1)}, {"b.dat", Fill(500, 2)}});
    pelkgen::FormTable(game_);
    const Bytes tableBefore = testutil::ReadBytes(Game("pelk.fat"));
    for (const char* name : {"zdata_00.big", "zdata_00.bh", "pelk.fat"}) {
      ASSERT_TRUE(platform::SetReadOnly(Game(name), true));
      ASSERT_TRUE(platform::IsReadOnly(Game(name)));
    }
    testutil::WriteBytes(Work("src"), c.data);
    std::string task = c.task;
    task.replace(task.find("%S"), 2, Work("src"));
    const auto r = RunScript("mountfs " + game_ + "\r\n" + task + "\r\n");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const char* name : {"zdata_00.big", "zdata_00.bh", "pelk.fat"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(platform::IsReadOnly(Game(name)));
    }
    EXPECT_EQ(Entry(c.entry), c.data);
    EXPECT_EQ(Entry("b.dat"), Fill(500, 2));
    TpelkFAT table(Game("pelk.fat"));
    EXPECT_GE(table.IndexOf(c.entry), 0);
    if (std::string(c.entry) == "n.dat") {
      EXPECT_NE(testutil::ReadBytes(Game("pelk.fat")), tableBefore);
    }
  }
}

TEST_F(WindowsTest, ArchiveHeldByTheToolIsRefusedToEveryOtherOpen) {
  const std::string archive = Game("zdata_00.big");
  {
    TpelkBIG held(archive);
    ASSERT_EQ(held.Open(), 0);
    // A second open in this process: refused without sharing (a second
    // name for an open archive is found by the file's identity before it
    // comes to that).
    for (const auto mode :
         {platform::FileStream::Mode::kRead, platform::FileStream::Mode::kReadWrite}) {
      try {
        platform::FileStream second(archive, mode);
        ADD_FAILURE() << "second open succeeded";
      } catch (const EFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file " + archive);
      }
    }
    // Not even a plain read from the C runtime gets through.
    EXPECT_TRUE(testutil::ReadBytes(archive).empty());
    // Another process: pelkFS.exe cannot open it and stops before it
    // changes anything.
    const auto r = RunScript("mountfs " + game_ + "\r\n-del a.dat\r\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.log.find("FATAL   Cannot open file " + archive + " - "), std::string::npos) << r.log;
    EXPECT_EQ(held.Release(), "");
  }
  EXPECT_EQ(Entry("a.dat"), Fill(300, 1));
  // Released, the same run goes through.
  const auto r = RunScript("mountfs " + game_ + "\r\n-del a.dat\r\n");
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(Entry("a.dat"), Bytes{});
  EXPECT_EQ(Entry("b.dat"), Fill(500, 2));
}

// Keys written with reg.exe for one test and removed after it. Writing
// under HKEY_LOCAL_MACHINE needs an administrator on Windows; Wine's prefix
// allows it.
class WindowsRegistryTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = "PelkFSTest-" + platform::BaseName(root_.path());
    if (!Reg("add", "Wow6432Node\\" + key_ + "\\Game",
             "/v Path /t REG_SZ /d " + testutil::Quote(game_))) {
      GTEST_SKIP() << "reg.exe cannot write HKEY_LOCAL_MACHINE here (needs administrator rights)";
    }
  }
  void TearDown() override {
    if (key_.empty()) return;
    Reg("delete", "Wow6432Node\\" + key_, "");
    Reg("delete", key_, "");
  }

  bool Reg(const std::string& verb, const std::string& subKey, const std::string& rest) {
    const std::string cmd = "reg " + verb + " " + testutil::Quote("HKLM\\Software\\" + subKey) +
                            " " + rest + " /f >nul 2>nul";
    return std::system(cmd.c_str()) == 0;
  }

  std::string key_;
};

TEST_F(WindowsRegistryTest, ValuesAreReadFromThe32BitViewThenThe64BitView) {
  ASSERT_TRUE(Reg("add", key_ + "\\Only64", "/v Path /t REG_SZ /d D:\\Only64"));
  ASSERT_TRUE(Reg("add", key_ + "\\Game", "/v Path /t REG_SZ /d D:\\Shadowed"));
  ASSERT_TRUE(Reg("add", "Wow6432Node\\" + key_ + "\\Game", "/v Count /t REG_DWORD /d 7"));
  ASSERT_TRUE(Reg("add", "Wow6432Node\\" + key_ + "\\Game", "/v Empty /t REG_SZ /d \"\""));
  struct Case {
    std::string key, value;
    bool found;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Software\\" + key_ + "\\Game", "Path", true, game_},
      {"SOFTWARE\\" + key_ + "\\GAME", "path", true, game_},
      {"\\Software\\" + key_ + "\\Game\\", "Path", true, game_},
      {"Software\\" + key_ + "\\Only64", "Path", true, "D:\\Only64"},
      {"Software\\" + key_ + "\\Game", "Empty", true, ""},
      {"Software\\" + key_ + "\\Game", "Count", false, ""},
      {"Software\\" + key_ + "\\Game", "Nope", false, ""},
      {"Software\\" + key_ + "\\Nope", "Path", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " : " + c.value);
    std::string text = "untouched";
    EXPECT_EQ(platform::ReadRegistryString(c.key, c.value, text), c.found);
    EXPECT_EQ(text, c.found ? c.text : "untouched");
  }
}

TEST_F(WindowsRegistryTest, ScriptMountsTheFolderTheRegistryNames) {
  const auto r = RunScript("set %GAME%, registry{HKEY_LOCAL_MACHINE:SOFTWARE\\" + key_ +
                           "\\Game:Path}\r\nmountfs %GAME%\r\n-del a.dat\r\n");
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("Registry value is '" + game_ + "'"), std::string::npos) << r.log;
  EXPECT_TRUE(LogHas(r, "NOTE   mounting pelk FS: Opening " + Game("zdata_00.big"))) << r.log;
  EXPECT_EQ(Entry("a.dat"), Bytes{});
  EXPECT_EQ(Entry("b.dat"), Fill(500, 2));
}

TEST_F(WindowsTest, ScriptPathsWithDriveLettersAndBackslashes) {
  const std::string abs = platform::AbsolutePath(game_);
  ASSERT_TRUE(abs.size() > 3 && abs[1] == ':' && abs[2] == '\\') << abs;
  // Windows finds names without case, and a lower-case drive letter is the
  // same drive.
  std::string spelled = abs;
  spelled[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(spelled[0])));
  std::transform(spelled.begin() + 3, spelled.end(), spelled.begin() + 3, [](char ch) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  });
  testutil::WriteBytes(Work("new.dat"), Fill(300, 5));
  ASSERT_TRUE(platform::CreateDir(Work("out")));
  const std::string workAbs = platform::AbsolutePath(work_);
  const auto r = RunScript("mountfs " + spelled + "\r\n-r a.dat, " + workAbs +
                           "\\new.dat\r\n-e b.dat, " + workAbs + "\\out\\b.dat\r\n");
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(LogHas(r, "NOTE   mounting pelk FS: Opening " + spelled + "\\zdata_00.big")) << r.log;
  EXPECT_EQ(testutil::ReadBytes(Work("out") + "\\b.dat"), Fill(500, 2));
  EXPECT_EQ(Entry("a.dat"), Fill(300, 5));
}

TEST(WindowsFilesTest, CopyOfAReadOnlyFileIsWritableAndReplacesAReadOnlyTarget) {
  if (!OnWindows())
    GTEST_SKIP() << "Windows-only: the read-only attribute travels with a copy there";
  ScopedTempDir dir;
  testutil::WriteText(dir / "src", "new bytes");
  testutil::WriteText(dir / "dst", "old");
  ASSERT_TRUE(platform::SetReadOnly(dir / "src", true));
  ASSERT_TRUE(platform::SetReadOnly(dir / "dst", true));
  EXPECT_TRUE(platform::CopyFileReplacing(dir / "src", dir / "dst"));
  EXPECT_EQ(testutil::ReadText(dir / "dst"), "new bytes");
  EXPECT_FALSE(platform::IsReadOnly(dir / "dst"));
  EXPECT_TRUE(platform::IsReadOnly(dir / "src"));
  EXPECT_TRUE(platform::DeleteFile(dir / "dst"));
  platform::ClearReadOnly(dir / "src");
}

TEST(WindowsFilesTest, ListingShowsHiddenAndDotlessNames) {
  if (!OnWindows()) GTEST_SKIP() << "Windows-only: hidden and system attributes";
  ScopedTempDir dir;
  for (const char* name : {"noext", ".dotfile", "b.BIG", "A.dat", "hidden.txt"}) {
    testutil::WriteText(dir / name, "x");
  }
  ASSERT_TRUE(platform::CreateDir(dir / "sub"));
  // attrib.exe marks the file hidden and system; where it is missing the
  // name is still listed, only the case is weaker.
  std::system(("attrib +h +s " + testutil::Quote(dir / "hidden.txt") + " >nul 2>nul").c_str());
  std::vector<std::string> names;
  for (const auto& e : platform::ListDir(dir.path())) {
    names.push_back(e.name);
    EXPECT_EQ(e.isDir, e.name == "sub") << e.name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{".dotfile", "A.dat", "b.BIG", "hidden.txt", "noext", "sub"}));
  std::system(("attrib -h -s " + testutil::Quote(dir / "hidden.txt") + " >nul 2>nul").c_str());
}

}  // namespace
