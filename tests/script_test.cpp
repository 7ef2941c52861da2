// Script reader: one table row per line form, with the tasks, mounts,
// variables and messages (with their line numbers) it must give; the
// immediate copies; the field splitter; and registry values read from a
// Wine prefix built in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "compress/pelkCompr.h"
#include "platform/platform.h"
#include "script/PFSscnparser.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, named by platform::TempFileName, and deletes it with everything
// in it when the object goes out of scope.
class ScopedTempDir {
 public:
  // The folder is made when the object is built, so the fixtures that hold one can write into
  // Path() straight away in SetUp.
  ScopedTempDir() : path_(platform::TempFileName("script-test")) { fs::create_directories(path_); }
  ~ScopedTempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor; any
    // files it could not delete are left behind.
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is saved before Set runs, so the destructor can restore it. An unset variable is
  // saved as nullopt and restored as a removal.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    platform::SetEnvVar(name_, value ? value->c_str() : nullptr);
  }
  // Only the pointer is kept, so the name must outlive the object; every caller passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Binary mode writes each byte as given, so the CR and LF line-ending rows reach the reader
// unchanged; trunc empties any earlier contents of the same path.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so a
  // missing output simply fails to match.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so a replacement that contains the pattern is
  // never scanned again. For example, Replace("$T/$T", "$T", "/tmp") gives "/tmp//tmp".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A registry file as Wine writes it: the value "Path" is in both views, so
// the 32-bit one must win; the other values test types, escapes and drives.
const char kSystemReg[] =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\Machine\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Software\\\\Vendor\\\\Game] 1700000000\n"
    "#time=1da0000000000000\n"
    "\"Path\"=\"C:\\\\Games\\\\Game\"\n"
    "\"Plain\"=\"only in the 64-bit view\"\n"
    "\"Count\"=dword:00000001\n"
    "\"Bin\"=hex:01,02,\\\n"
    "  03,04\n"
    "\"Exp\"=str(2):\"%ProgramFiles%\\\\Game\"\n"
    "\"Esc\"=\"a\\\\b \\\"q\\\" \\x00e9\\x263a\\n\\t end\"\n"
    "\"Emoji\"=\"\\xd83d\\xde00\"\n"
    "\"Unc\"=\"\\\\\\\\server\\\\share\"\n"
    "@=\"default text\"\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Vendor\\\\Game] 1700000000\n"
    "\"Path\"=\"C:\\\\Games\\\\Game32\"\n"
    "\"Only32\"=\"thirty-two\"\n"
    "\n"
    "[Software\\\\Vendor\\\\Other] 1700000000\n"
    "\"Empty\"=\"\"\n"
    "\"Drive\"=\"D:\\\\x\"\n"
    "\"Root\"=\"Z:\\\\home\\\\user\"\n";

// The prefix registry is read from its file only where Wine runs on POSIX;
// Windows (and Wine itself) keeps the real registry, which the Windows tests
// cover. Its drive links cannot be made on Windows either.
#define SKIP_UNLESS_WINE_PREFIX()                                                            \
  if (platform::kPathSep != '/')                                                             \
  GTEST_SKIP() << "POSIX-only: reads a Wine prefix's registry file; the Win32 registry has " \
                  "its own tests"

// A path as the reader keeps it: a typed '\' or '/' becomes the system's
// separator.
std::string Converted(std::string path) {
  // Only the separator this system does not use is swapped. On POSIX "C:\Data" becomes "C:/Data";
  // on Windows "C:/Data" becomes "C:\Data". Callers convert before expanding $T, so the temporary
  // path is never altered.
  std::replace(path.begin(), path.end(), platform::kPathSep == '/' ? '\\' : '/',
               platform::kPathSep);
  return path;
}

// Builds a Wine prefix: system.reg, drive_c and the drive links c: and z:.
std::string MakeWinePrefix(const std::string& dir) {
  // Lays out the prefix as Wine does. system.reg holds kSystemReg, and each dosdevices entry is a
  // link that maps a drive letter to a host folder.
  const std::string prefix = dir + "/wine";
  fs::create_directories(prefix + "/dosdevices");
  // Game32 must exist because the 32-bit "Path" value, C:\Games\Game32, is resolved through the c:
  // link to this folder.
  fs::create_directories(prefix + "/drive_c/Games/Game32");
  // The target is relative to dosdevices, so the link still resolves after the whole prefix is
  // renamed to .wine in the fallback test.
  fs::create_directory_symlink("../drive_c", prefix + "/dosdevices/c:");
  fs::create_directory_symlink("/", prefix + "/dosdevices/z:");
  WriteBytes(prefix + "/system.reg", kSystemReg);
  return prefix;
}

// An expected message. line is the zero-based number the reader reports, and text may use $T, $S
// and '/' paths, which Check rewrites before comparing.
struct Msg {
  uint8_t severity;
  int line;
  std::string text;
};

// One expectation row. The empty defaults let designated initializers leave out any list, and an
// omitted list means the reader must produce none of that kind.
struct Row {
  const char* name;
  const char* script;
  std::vector<TTask> tasks = {};
  std::vector<TBigMount> mounts = {};
  std::vector<TVariable> variables = {};
  std::vector<Msg> messages = {};
  const char* fsDir = nullptr;   // checked when given
  const char* fixDir = nullptr;  // checked when given
};

// Each test gets a fresh temporary folder with sample data files and a "sub" folder. On POSIX it
// also gets a Wine prefix with WINEPREFIX pointing at it. Scripts are written to script.txt in
// that folder and parsed by constructing a scnparser.
class ScriptReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // t_ caches the folder path so $T can be expanded in every script and expectation.
    t_ = dir_.Path();
    // These are the sources that task and mount lines must find. "Upper.dat" is looked up as
    // "upper.DAT" to show that lookup ignores case.
    for (const char* name : {"a.dat", "b.dat", "Upper.dat", "x.big"}) {
      WriteBytes(t_ + "/" + name, std::string("data of ") + name);
    }
    // A folder is not a file: the "-a a.dat, $T/sub" row relies on this to be refused.
    fs::create_directories(t_ + "/sub");
    if (platform::kPathSep == '/') {
      prefix_ = MakeWinePrefix(t_);
      // env_ is declared last, so it is destroyed first. WINEPREFIX is restored before the
      // temporary folder holding the prefix is removed.
      env_.emplace("WINEPREFIX", prefix_);
    }
    script_ = platform::JoinPath(t_, "script.txt");
  }

  // $T stands for the temporary folder, $S for the script's path.
  std::string Expand(const std::string& text) const {
    // $T is replaced first. The script path begins with the temporary path but contains no "$T",
    // so the order does not change the result.
    return Replace(Replace(text, "$T", t_), "$S", script_);
  }

  // The reader does all of its work in its constructor. The returned object only carries the
  // results: Tasks, Mounts, Variables, Errors, FsDir, FixDir and LineNo.
  scnparser Run(const std::string& scriptText) {
    WriteBytes(script_, Expand(scriptText));
    return scnparser(script_);
  }

  // Each result is compared as one string holding all of its fields, so a failing row prints
  // readable differences instead of opaque structs.
  static std::string Describe(const TTask& t) {
    return std::to_string(t.Action) + " [" + t.Name + "] [" + t.ExternalFile +
           "] c=" + std::to_string(t.Compress) + " n=" + std::to_string(t.BigNumber) + " id=[" +
           t.BigId + "]";
  }
  static std::string Describe(const TBigMount& m) {
    return "[" + m.FileName + "] id=[" + m.BigId + "] new=" + std::to_string(m.CreateNew);
  }
  static std::string Describe(const TVariable& v) { return "[" + v.Name + "]=[" + v.Value + "]"; }
  static std::string Describe(const TError& e) {
    return std::to_string(e.Severity) + " " + e.Message;
  }

  // Describes results in order, so EXPECT_EQ also checks the order and the count of tasks, mounts,
  // variables and messages.
  template <typename T>
  static std::vector<std::string> DescribeAll(const std::vector<T>& items) {
    std::vector<std::string> out;
    for (const T& item : items) out.push_back(Describe(item));
    return out;
  }

  // Runs one row. It parses the row's script, rewrites the expectations the same way the reader
  // rewrites its input, and compares every list. FsDir and FixDir are compared only when the row
  // gives them.
  void Check(const Row& row) {
    SCOPED_TRACE(row.name);
    scnparser p = Run(row.script);
    std::vector<std::string> tasks, mounts, variables, messages;
    // Expectations spell paths with '/'; the reader keeps this system's
    // separator in them and in the messages that show them.
    for (TTask t : row.tasks) {
      // Task targets are converted and then expanded. For "-del b.dat, X" the expected
      // ExternalFile "X" passes through unchanged.
      t.ExternalFile = Expand(Converted(t.ExternalFile));
      tasks.push_back(Describe(t));
    }
    for (TBigMount m : row.mounts) {
      m.FileName = Expand(Converted(m.FileName));
      mounts.push_back(Describe(m));
    }
    for (TVariable v : row.variables) {
      // Variable values are expanded but not converted, because the reader stores a value as
      // typed. "%D%" stays "$T\sub" even where the paths built from it use '/'.
      v.Value = Expand(v.Value);
      variables.push_back(Describe(v));
    }
    for (const Msg& m : row.messages) {
      messages.push_back(
          Describe(TError{m.severity, "Parsing script: Line " + std::to_string(m.line) + ": " +
                                          Expand(Converted(m.text))}));
    }
    EXPECT_EQ(DescribeAll(p.Tasks), tasks);
    EXPECT_EQ(DescribeAll(p.Mounts), mounts);
    EXPECT_EQ(DescribeAll(p.Variables), variables);
    EXPECT_EQ(DescribeAll(p.Errors), messages);
    if (row.fsDir) {
      EXPECT_EQ(p.FsDir, Expand(Converted(row.fsDir)));
    }
    if (row.fixDir) {
      EXPECT_EQ(p.FixDir, Expand(Converted(row.fixDir)));
    }
  }

  // dir_ is declared first, so it is built before SetUp uses its path and destroyed after env_ and
  // the other members.
  ScopedTempDir dir_;
  std::string t_;
  std::string prefix_;
  std::string script_;
  std::optional<ScopedEnv> env_;
};

// This fatal message ends any script that yields no task. Its line number is the count of lines
// read: 1 for "mountfs C:\Data", 5 for the five-line set script, and 0 for an empty file.
const char kNoActions[] = "No correct actions found in '$S'";

TEST_F(ScriptReaderTest, LineFormsGiveTheirTasksMountsVariablesAndMessages) {
  // Each row states everything the reader must produce for one script. Archive numbers show the
  // accepted range: |5 and |+98 are kept; |99, |-3 and an over-long number are warned about and
  // fall back to -1; |-1 gives -1 with no warning. A task on a mounted archive stores the big id
  // in both ExternalFile and BigId.
  const Row rows[] = {
      {.name = "mountfs alone is no action",
       .script = "mountfs C:\\Data",
       .messages = {{esFatal, 1, kNoActions}},
       .fsDir = "C:/Data"},
      {.name = "comments, short lines and lines starting with a blank are ignored",
       .script = "mountfs $T\n;-r a.dat, $T/b.dat\nab\n -r a.dat, $T/b.dat\n-del z.dat",
       .tasks = {{taDelete, "z.dat", "", false, -1, ""}}},
      {.name = "LF with or without CR ends a line, other CRs are dropped",
       .script = "mountfs $T\r\n-del a\rb.dat\r\n\r\n-a|x c.dat, $T/b.dat\n",
       .tasks = {{taDelete, "ab.dat", "", false, -1, ""},
                 {taAdd, "c.dat", "$T/b.dat", false, -1, ""}},
       .messages = {{esWarning, 3, "Integer expected, got \"x\""}}},
      {.name = "a leading tab before the word does not eat into the arguments",
       .script = "mountfs $T\n\t-del a.dat",
       .tasks = {{taDelete, "a.dat", "", false, -1, ""}}},
      {.name = "variables are substituted and script paths converted",
       .script = "set %D%, string{$T}\nmountfs %D%\n-r a.dat, %D%\\b.dat",
       .tasks = {{taReplace, "a.dat", "$T/b.dat", false, -1, ""}},
       .variables = {{"%D%", "$T"}},
       .fsDir = "$T"},
      {.name = "a variable name keeps its trailing blank",
       .script = "set %M% , string{x}\nmountfs $T\n-del %M%.dat\n-del %M% .dat",
       .tasks = {{taDelete, "%M%.dat", "", false, -1, ""}, {taDelete, "x.dat", "", false, -1, ""}},
       .variables = {{"%M% ", "x"}}},
      {.name = "later variables apply to the result of earlier ones",
       .script = "set %A%, string{%B%}\nset %B%, string{z.dat}\nmountfs $T\n-del %A%",
       .tasks = {{taDelete, "z.dat", "", false, -1, ""}},
       .variables = {{"%A%", "%B%"}, {"%B%", "z.dat"}}},
      {.name = "value forms other than string and registry, and missing values, are empty",
       .script = "set %X%, C:\\Data\nset %Y%\nset %Z%, string{}\nset %W%, string{ a b }\nset ,",
       .variables = {{"%X%", ""}, {"%Y%", ""}, {"%Z%", ""}, {"%W%", " a b "}},
       .messages = {{esFatal, 5, kNoActions}}},
      {.name = "set with a bar suffix defines nothing",
       .script = "set|1 %X%, string{y}",
       .messages = {{esFatal, 1, kNoActions}}},
      {.name = "registry values missing, not strings, or under another root are empty",
       .script = "set %A%, registry{HKEY_LOCAL_MACHINE:SOFTWARE\\Vendor\\Game:Nope}\n"
                 "set %B%, registry{HKEY_LOCAL_MACHINE:SOFTWARE\\Vendor\\Game:Count}\n"
                 "set %C%, registry{HKEY_CURRENT_USER:SOFTWARE\\Vendor\\Game:Path}\n"
                 "set %D%, registry{}\n"
                 "set %E%, registry{HKEY_LOCAL_MACHINE:SOFTWARE\\Vendor\\Game}\n"
                 "set %F%, registry{HKEY_LOCAL_MACHINE:SOFTWARE\\Vendor\\Other:Empty}",
       .variables = {{"%A%", ""}, {"%B%", ""}, {"%C%", ""}, {"%D%", ""}, {"%E%", ""}, {"%F%", ""}},
       .messages = {{esWarning, 0, "Registry value is empty"},
                    {esWarning, 1, "Registry value is empty"},
                    {esWarning, 2, "Registry value is empty"},
                    {esWarning, 3, "Registry value is empty"},
                    {esWarning, 4, "Registry value is empty"},
                    {esWarning, 5, "Registry value is empty"},
                    {esFatal, 6, kNoActions}}},
      {.name = "archive numbers after the bar",
       .script =
           "mountfs $T\n-a|5 n5.dat, $T/b.dat\n-a|x nx.dat, $T/b.dat\n-a|99 n99.dat, $T/b.dat\n"
           "-a|-3 nm3.dat, $T/b.dat\n-a|-1 nm1.dat, $T/b.dat\n-ar|+98 n98.dat, $T/b.dat\n"
           "-a| ne.dat, $T/b.dat\n-a|99999999999 nbig.dat, $T/b.dat",
       .tasks = {{taAdd, "n5.dat", "$T/b.dat", false, 5, ""},
                 {taAdd, "nx.dat", "$T/b.dat", false, -1, ""},
                 {taAdd, "n99.dat", "$T/b.dat", false, -1, ""},
                 {taAdd, "nm3.dat", "$T/b.dat", false, -1, ""},
                 {taAdd, "nm1.dat", "$T/b.dat", false, -1, ""},
                 {taAddOrReplace, "n98.dat", "$T/b.dat", false, 98, ""},
                 {taAdd, "ne.dat", "$T/b.dat", false, -1, ""},
                 {taAdd, "nbig.dat", "$T/b.dat", false, -1, ""}},
       .messages = {{esWarning, 2, "Integer expected, got \"x\""},
                    {esWarning, 3, "Integer <99 expected, got \"99\""},
                    {esWarning, 4, "Integer <99 expected, got \"-3\""},
                    {esWarning, 7, "Integer expected, got \"\""},
                    {esWarning, 8, "Integer <99 expected, got \"99999999999\""}}},
      {.name = "a bar on a non-task word is split off and checked too",
       .script = "mountfs|x $T\n-del a.dat",
       .tasks = {{taDelete, "a.dat", "", false, -1, ""}},
       .messages = {{esWarning, 0, "Integer expected, got \"x\""}},
       .fsDir = "$T"},
      {.name = "compression suffix on the name: only a lower-case c",
       .script =
           "mountfs $T\n-r a.dat|c, $T/b.dat\n-a a.dat|C, $T/b.dat\n-ar b.dat | c , $T/b.dat\n"
           "-e c.dat|x, $T/out.dat",
       .tasks = {{taReplace, "a.dat", "$T/b.dat", true, -1, ""},
                 {taAdd, "a.dat", "$T/b.dat", false, -1, ""},
                 {taAddOrReplace, "b.dat", "$T/b.dat", true, -1, ""},
                 {taExtract, "c.dat", "$T/out.dat", false, -1, ""}}},
      {.name = "duplicates: replace/add refused, extract and delete repeat",
       .script = "mountfs $T\n-r a.dat, $T/b.dat\n-r a.dat, $T/a.dat\n-e a.dat, o\n-e a.dat, o\n"
                 "-del a.dat\n-del a.dat",
       .tasks = {{taReplace, "a.dat", "$T/b.dat", false, -1, ""},
                 {taExtract, "a.dat", "o", false, -1, ""},
                 {taExtract, "a.dat", "o", false, -1, ""},
                 {taDelete, "a.dat", "", false, -1, ""},
                 {taDelete, "a.dat", "", false, -1, ""}},
       .messages = {{esWarning, 2, "Dublicate action for 'a.dat'. Action is skipped."}}},
      {.name = "a duplicate is refused even on another archive",
       .script = "mountfs $T\nmountbig $T/x.big, X\n-r a.dat, $T/b.dat\n-r a.dat, $T/b.dat, X",
       .tasks = {{taReplace, "a.dat", "$T/b.dat", false, -1, ""}},
       .mounts = {{"$T/x.big", "X", false}},
       .messages = {{esWarning, 3, "Dublicate action for 'a.dat'. Action is skipped."}}},
      {.name = "task lines without a big id need mountfs above them",
       .script = "-r a.dat, $T/b.dat\n-del a.dat\nmountfs $T\n-del b.dat",
       .tasks = {{taDelete, "b.dat", "", false, -1, ""}},
       .messages = {{esWarning, 0, "Action skipped - FS's not mounted yet!"},
                    {esWarning, 1, "Action skipped - FS's not mounted yet!"}}},
      {.name = "a task on a mounted archive needs no mountfs",
       .script = "mountbig $T/x.big, X\n-r a.dat, $T/b.dat, X\n-del b.dat, X",
       .tasks = {{taReplace, "a.dat", "$T/b.dat", false, -1, "X"},
                 {taDelete, "b.dat", "X", false, -1, "X"}},
       .mounts = {{"$T/x.big", "X", false}}},
      {.name = "a missing source (or a folder) is refused for replace, add, add-or-replace",
       .script = "mountfs $T\n-r a.dat, $T/missing.dat\n-a a.dat, $T/sub\n-ar a.dat, $T/nope\n"
                 "-e a.dat, $T/missing.dat",
       .tasks = {{taExtract, "a.dat", "$T/missing.dat", false, -1, ""}},
       .messages = {{esWarning, 1, "File '$T/missing.dat' not found. Action is skipped."},
                    {esWarning, 2, "File '$T/sub' not found. Action is skipped."},
                    {esWarning, 3, "File '$T/nope' not found. Action is skipped."}}},
      {.name = "an unknown big id is refused",
       .script = "mountfs $T\n-r a.dat, $T/b.dat, Y\n-del a.dat, Y",
       .messages = {{esWarning, 1, "Invalid big id for file '$T/b.dat'. Action is skipped."},
                    {esWarning, 2, "Invalid big id for file 'Y'. Action is skipped."},
                    {esFatal, 3, kNoActions}}},
      {.name = "four fields name no archive",
       .script = "mountbig $T/x.big, X\n-r a.dat, $T/b.dat, X, more\nmountfs $T\n"
                 "-r a.dat, $T/b.dat, X, more",
       .tasks = {{taReplace, "a.dat", "$T/b.dat", false, -1, ""}},
       .mounts = {{"$T/x.big", "X", false}},
       .messages = {{esWarning, 1, "Action skipped - FS's not mounted yet!"}}},
      {.name = "mountbig of a missing file, and twice",
       .script = "mountbig $T/none.big, N\nmountbig $T/x.big, X\nmountbig $T\\x.big, Y\n-del a, X",
       .tasks = {{taDelete, "a", "X", false, -1, "X"}},
       .mounts = {{"$T/x.big", "X", false}},
       .messages = {{esWarning, 0, "Can't mount $T/none.big! File not exists!"},
                    {esWarning, 2, "Can't mount $T/x.big twice. Action skipped"}}},
      {.name = "createbig of an existing file, and twice",
       .script = "createbig $T/x.big, X\ncreatebig $T/n.big, N\ncreatebig $T/n.big, M\n-del a, N",
       .tasks = {{taDelete, "a", "N", false, -1, "N"}},
       .mounts = {{"$T/n.big", "N", true}},
       .messages = {{esWarning, 0, "Can't create $T/x.big! File already exists!"},
                    {esWarning, 2, "Can't create $T/n.big twice. Action skipped"}}},
      {.name = "a second mountfs is refused",
       .script = "mountfs A\nmountfs B\n-del a",
       .tasks = {{taDelete, "a", "", false, -1, ""}},
       .messages = {{esWarning, 1, "Can't mount fs twice. Action skipped."}},
       .fsDir = "A"},
      {.name = "fixfs alone is an action and the last one wins",
       .script = "fixfs $T\\one\nfixfs $T\\two",
       .fsDir = "",
       .fixDir = "$T/two"},
      {.name = "fixfs after mountfs is refused",
       .script = "mountfs $T\nfixfs $T/sub",
       .messages = {{esWarning, 1,
                     "FS is mounted - it will be fixed automatically. Action skipped."},
                    {esFatal, 2, kNoActions}},
       .fixDir = ""},
      {.name = "lines that lack a field are skipped",
       .script = "mountfs $T\n-r a.dat\n-e a.dat\n-del ,\nmountbig $T/x.big\ncreatebig $T/n.big\n"
                 "-cp $T/o.dat",
       .messages = {{esWarning, 1, "Action skipped - line lacks a field!"},
                    {esWarning, 2, "Action skipped - line lacks a field!"},
                    {esWarning, 3, "Action skipped - line lacks a field!"},
                    {esWarning, 4, "Action skipped - line lacks a field!"},
                    {esWarning, 5, "Action skipped - line lacks a field!"},
                    {esWarning, 6, "Action skipped - line lacks a field!"},
                    {esFatal, 7, kNoActions}}},
      {.name = "unknown and wrongly cased words are ignored silently",
       .script = "MOUNTFS $T\ncopy a, b\nmountfs $T\n-R a.dat, $T/b.dat",
       .messages = {{esFatal, 4, kNoActions}},
       .fsDir = "$T"},
      {.name = "names stay as written, paths are converted and found without case",
       .script = "mountfs $T\\sub\n-r dir\\a.dat, $T\\upper.DAT",
       .tasks = {{taReplace, "dir\\a.dat", "$T/upper.DAT", false, -1, ""}},
       .fsDir = "$T/sub"},
      {.name = "quotes keep commas inside one field",
       .script = "mountfs $T\n-e 'a, b.dat', \"o,1\"",
       .tasks = {{taExtract, "'a, b.dat'", "\"o,1\"", false, -1, ""}}},
  };
  // All rows share one fixture, so script.txt is overwritten for each row, and SCOPED_TRACE names
  // the failing row.
  for (const Row& row : rows) Check(row);
}

// A plan warns about each line that a run passes over without a word, with
// the line number the reader's own messages give; the run stays silent.
TEST_F(ScriptReaderTest, PlanWarnsAboutLinesTheRunPassesOverInSilence) {
  // Each case gives the messages for a plan and for a run of the same script. run defaults to
  // empty because most lines passed over in silence produce no message in a run.
  struct Case {
    const char* name;
    const char* script;
    std::vector<Msg> plan;      // the reader's messages in a plan
    std::vector<Msg> run = {};  // and in a run
  };
  // Reused by the cases where a line lacks a field. The last case shows that a line already
  // refused by the run gets this warning once, not once more in the plan.
  const std::string lacks = "Action skipped - line lacks a field!";
  const Case cases[] = {
      {"an unknown action word",
       "mountfs $T\n-bogus a.dat, b.dat\n-del a.dat",
       {{esWarning, 1, "Action skipped - unknown action word '-bogus'!"}}},
      {"action words are case-sensitive",
       "mountfs $T\n-R a.dat, $T/b.dat\n-del a.dat",
       {{esWarning, 1, "Action skipped - unknown action word '-R'!"}}},
      {"the word keeps its archive number",
       "mountfs $T\n-bogus|3 a.dat, b.dat\n-del a.dat",
       {{esWarning, 1, "Action skipped - unknown action word '-bogus|3'!"}}},
      {"set with a number defines nothing",
       "set|2 %X%, string{y}\nmountfs $T\n-del a.dat",
       {{esWarning, 0, "Action skipped - unknown action word 'set|2'!"}}},
      {"a line without a blank",
       "mountfs $T\nbogus\n-del a.dat",
       {{esWarning, 1, "Action skipped - unknown action word 'bogus'!"}}},
      {"action words without their fields",
       "mountfs $T\n-del\n-cp|c\nset\n-del a.dat",
       {{esWarning, 1, lacks}, {esWarning, 2, lacks}, {esWarning, 3, lacks}}},
      {"set and mountfs with blanks only after the word",
       "set   \nmountfs   \nmountfs $T\n-del a.dat",
       {{esWarning, 0, lacks}, {esWarning, 1, lacks}}},
      {"set without a value",
       "set %X%\nmountfs $T\n-del a.dat",
       {{esWarning, 0, "Variable '%X%' has no value - line lacks a field!"}}},
      {"comments, short lines and lines starting with a blank stay silent",
       "mountfs $T\n;-bogus a, b\nab\n -bogus a.dat, b.dat\n-del a.dat",
       {}},
      {"a line the run refuses already is not warned about twice",
       "mountfs $T\n-r a.dat\n-del a.dat",
       {{esWarning, 1, lacks}},
       {{esWarning, 1, lacks}}},
  };
  // Unlike Check, this does not convert separators: the texts here hold action words and variable
  // names, not paths.
  auto describe = [&](const std::vector<Msg>& msgs) {
    std::vector<std::string> out;
    for (const Msg& m : msgs) {
      out.push_back(Describe(TError{
          m.severity, "Parsing script: Line " + std::to_string(m.line) + ": " + Expand(m.text)}));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(script_, Expand(c.script));
    // The same file is parsed twice, as a plan with the second argument true and as an ordinary
    // run, and neither parse writes the script.
    EXPECT_EQ(DescribeAll(scnparser(script_, true).Errors), describe(c.plan));
    EXPECT_EQ(DescribeAll(scnparser(script_).Errors), describe(c.run));
  }
}

TEST_F(ScriptReaderTest, RegistryValueFromThe32BitViewBecomesAPrefixPath) {
  // Skips on Windows, where the reader uses the real registry and the prefix's drive links cannot
  // be created.
  SKIP_UNLESS_WINE_PREFIX();
  Check({.name = "registry value found in the 32-bit view and turned into a prefix path",
         .script =
             "set %G%, registry{hkey_local_machine:SOFTWARE\\Vendor\\Game:Path}\nmountfs %G%\n"
             "-del a.dat",
         .tasks = {{taDelete, "a.dat", "", false, -1, ""}},
         .variables = {{"%G%", "$T/wine/drive_c/Games/Game32"}},
         .messages = {{esNote, 0, "Registry value is '$T/wine/drive_c/Games/Game32'"}},
         .fsDir = "$T/wine/drive_c/Games/Game32"});
}

TEST_F(ScriptReaderTest, MessagesCarryTheZeroBasedLineNumber) {
  scnparser p = Run("mountfs $T\n-del a\nmountfs B");
  ASSERT_EQ(p.Errors.size(), 1u);
  EXPECT_EQ(p.Errors[0].Severity, esWarning);
  EXPECT_EQ(p.Errors[0].Message, "Parsing script: Line 2: Can't mount fs twice. Action skipped.");
  EXPECT_EQ(p.LineNo, 3);
}

TEST_F(ScriptReaderTest, EmptyScriptHasNoActions) {
  scnparser p = Run("");
  ASSERT_EQ(p.Errors.size(), 1u);
  EXPECT_EQ(p.Errors[0].Message, "Parsing script: Line 0: " + Expand(kNoActions));
}

TEST_F(ScriptReaderTest, UnopenableScriptIsFatalAtLineZero) {
  // Both a missing file and a folder fail to open and give the same fatal message with the path as
  // passed.
  for (const std::string& path :
       {platform::JoinPath(t_, "missing.txt"), platform::JoinPath(t_, "sub")}) {
    SCOPED_TRACE(path);
    scnparser p(path);
    ASSERT_EQ(p.Errors.size(), 1u);
    EXPECT_EQ(p.Errors[0].Severity, esFatal);
    EXPECT_EQ(p.Errors[0].Message,
              "Parsing script: Line 0: Unable to open script file: '" + path + "'");
    EXPECT_TRUE(p.Tasks.empty());
  }
}

TEST_F(ScriptReaderTest, ReadErrorIsFatal) {
  // Reading a process's own memory file from offset 0 fails, although it
  // opens: the simplest file whose reads fail on demand.
  const std::string mem = "/proc/self/mem";
  if (!fs::exists(mem)) GTEST_SKIP() << "POSIX-only: no /proc/self/mem to make a read fail";
  // Opening succeeds but the first read fails, so the reader must report a read error rather than
  // treating the file as empty.
  scnparser p(mem);
  ASSERT_EQ(p.Errors.size(), 1u);
  EXPECT_EQ(p.Errors[0].Severity, esFatal);
  // On POSIX Converted leaves the path unchanged, so this matches the path as opened.
  EXPECT_EQ(p.Errors[0].Message,
            "Parsing script: Line 0: Unable to read script file: '" + Converted(mem) + "'");
}

// ---- immediate copies ----

class ScriptCopyTest : public ScriptReaderTest {
 protected:
  // The long run of 'p' makes the content compress. packed.dat is compressed in place by
  // CompressFile, and packed_ keeps its bytes, so a later compressed copy can be compared byte for
  // byte.
  void SetUp() override {
    ScriptReaderTest::SetUp();
    plain_ = std::string(3000, 'p') + "some text that packs well, some text that packs well";
    WriteBytes(t_ + "/plain.dat", plain_);
    WriteBytes(t_ + "/packed.dat", plain_);
    CompressFile(t_ + "/packed.dat");
    packed_ = ReadBytes(t_ + "/packed.dat");
    // If the codec did not recognize its own output, the copy tests could not tell compressed from
    // plain files.
    ASSERT_TRUE(IsCompressedFile(t_ + "/packed.dat"));
  }
  std::string plain_;
  std::string packed_;
};

TEST_F(ScriptCopyTest, CopyDecompressesByDefaultAndWithD) {
  struct Case {
    const char* line;
    const char* source;
  };
  // Copy decompresses a compressed source both with no suffix and with |d. An unknown suffix such
  // as "| x ", blanks included, does the same. A plain source is copied as it is.
  const Case cases[] = {{"-cp $T/out.dat, $T/packed.dat", "packed.dat"},
                        {"-cp $T/out.dat|d, $T/packed.dat", "packed.dat"},
                        {"-cp $T/out.dat | x , $T/packed.dat", "packed.dat"},
                        {"-cp $T/out.dat, $T/plain.dat", "plain.dat"}};
  for (const Case& c : cases) {
    // The target is removed so that no "File will be overwritten" note is added to the expected
    // messages.
    fs::remove(t_ + "/out.dat");
    // A copy runs while the script is read, without mountfs, and adds no task, so every script
    // ends with the no-actions message.
    Check({.name = c.line,
           .script = c.line,
           .messages = {{esNote, 0, std::string("Copying file right now: $T/") + c.source},
                        {esFatal, 1, kNoActions}}});
    // Every case, compressed source or plain, must yield the plain bytes.
    EXPECT_EQ(ReadBytes(t_ + "/out.dat"), plain_);
  }
}

TEST_F(ScriptCopyTest, CopyWithCCompressesUnlessAlreadyCompressed) {
  // With |c a plain source is compressed, and the result must equal the bytes CompressFile gave
  // for the same content.
  Check({.name = "plain source",
         .script = "-cp $T/out.dat|c, $T/plain.dat",
         .messages = {{esNote, 0, "Copying file right now: $T/plain.dat"},
                      {esFatal, 1, kNoActions}}});
  EXPECT_EQ(ReadBytes(t_ + "/out.dat"), packed_);

  Check({.name = "packed source, onto the existing copy",
         .script = "-cp $T/out2.dat|c, $T/packed.dat\n-cp $T/out2.dat|c, $T/packed.dat",
         .messages = {{esNote, 0, "Copying file right now: $T/packed.dat"},
                      {esNote, 1, "File will be overwritten: $T/out2.dat"},
                      {esNote, 1, "Copying file right now: $T/packed.dat"},
                      {esFatal, 2, kNoActions}}});
  EXPECT_EQ(ReadBytes(t_ + "/out2.dat"), packed_);
}

TEST_F(ScriptCopyTest, CopyReplacesAReadOnlyTarget) {
  WriteBytes(t_ + "/ro.dat", "old");
  // The target is made read-only to check that copy still replaces it.
  ASSERT_TRUE(platform::SetReadOnly(t_ + "/ro.dat", true));
  Check({.name = "read-only target",
         .script = "-cp $T/ro.dat, $T/plain.dat",
         .messages = {{esNote, 0, "File will be overwritten: $T/ro.dat"},
                      {esNote, 0, "Copying file right now: $T/plain.dat"},
                      {esFatal, 1, kNoActions}}});
  EXPECT_EQ(ReadBytes(t_ + "/ro.dat"), plain_);
}

TEST_F(ScriptCopyTest, CopyThroughAVariableUsesTheConvertedPath) {
  // The variable stores "$T\sub" as typed, while the copy converts the path built from it, so on
  // POSIX the file lands in the sub folder.
  Check({.name = "variable",
         .script = "set %D%, string{$T\\sub}\n-cp %D%\\x.dat, $T\\plain.dat",
         .variables = {{"%D%", "$T\\sub"}},
         .messages = {{esNote, 1, "Copying file right now: $T/plain.dat"},
                      {esFatal, 2, kNoActions}}});
  EXPECT_EQ(ReadBytes(t_ + "/sub/x.dat"), plain_);
}

TEST_F(ScriptCopyTest, CopyFromAMissingSourceCopiesNothing) {
  // A missing source gives only a warning, with no copy note before it.
  Check({.name = "missing source",
         .script = "-cp $T/out.dat, $T/none.dat",
         .messages = {{esWarning, 0, "File $T/none.dat not found. No file - no copying."},
                      {esFatal, 1, kNoActions}}});
  // Nothing may be created at the target when the source is missing.
  EXPECT_FALSE(fs::exists(t_ + "/out.dat"));
}

TEST_F(ScriptCopyTest, FailedCopyIsAWarningAndSkipsTheCodec) {
  // The copy note comes first, then a warning for the failed copy, at the same line. The |c
  // compression is not attempted.
  Check(
      {.name = "destination folder missing",
       .script = "-cp $T/nodir/out.dat|c, $T/plain.dat",
       .messages = {{esNote, 0, "Copying file right now: $T/plain.dat"},
                    {esWarning, 0, "Can't copy $T/plain.dat to $T/nodir/out.dat! Action skipped."},
                    {esFatal, 1, kNoActions}}});
  // The copy must not create the missing destination folder.
  EXPECT_FALSE(fs::exists(t_ + "/nodir"));
}

// ---- field splitter ----

TEST(SplitFieldsTest, CutsOutsideQuotesAndDropsEmptyFields) {
  struct Case {
    const char* text;
    const char* separators;
    std::vector<std::string> fields;
  };
  // Fields are cut at any character in separators. Zero-length fields are dropped, but blanks are
  // kept, so ",,a,,b," gives {"a", "b"} and "a, ,b" keeps " ". Quotes stay in the field, and an
  // unclosed quote runs to the end.
  const Case cases[] = {
      {"a, b", ",", {"a", " b"}},
      {",,a,,b,", ",", {"a", "b"}},
      {"a, ,b", ",", {"a", " ", "b"}},
      {"", ",", {}},
      {"'a,b',c", ",", {"'a,b'", "c"}},
      {"\"a,b\",c", ",", {"\"a,b\"", "c"}},
      // A quote of the other kind inside a stretch becomes its end.
      {"'a\"b,c\"d,e", ",", {"'a\"b,c\"d", "e"}},
      {"'a,b", ",", {"'a,b"}},
      {"string{x}", "{}", {"string", "x"}},
      {"string{}", "{}", {"string"}},
      {"HKEY:Soft\\Key:Val", ":", {"HKEY", "Soft\\Key", "Val"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitFields(c.text, c.separators), c.fields);
  }
}

// ---- registry values from a Wine prefix ----

class WineRegistryTest : public ::testing::Test {
 protected:
  // A skip in SetUp also skips the test body. WINEPREFIX is not set here, because each test sets
  // or clears it itself.
  void SetUp() override {
    SKIP_UNLESS_WINE_PREFIX();
    prefix_ = MakeWinePrefix(dir_.Path());
  }
  ScopedTempDir dir_;
  std::string prefix_;
};

TEST_F(WineRegistryTest, ReadsStringValuesLikeTheGameWould) {
  // Set for this test only, so every lookup below reads the prefix's system.reg.
  ScopedEnv env("WINEPREFIX", prefix_);
  struct Case {
    const char* key;
    const char* value;
    bool found;
    std::string text;  // $P: the prefix
  };
  // Key and value names match without case, and a leading '\' is ignored. dword, hex and str(2)
  // values read as not found. The \x escapes come out as the UTF-8 bytes shown. An empty value
  // name reads the "@" entry. C: maps into the prefix and Z: to "/", while D:, which has no link,
  // stays as written. A key that skips "Software" is not found.
  const Case cases[] = {
      {"SOFTWARE\\Vendor\\Game", "Path", true, "$P/drive_c/Games/Game32"},
      {"\\software\\vendor\\GAME", "path", true, "$P/drive_c/Games/Game32"},
      {"Software\\Vendor\\Game", "Plain", true, "only in the 64-bit view"},
      {"Software\\Vendor\\Game", "Only32", true, "thirty-two"},
      {"Software\\Vendor\\Game", "Count", false, ""},
      {"Software\\Vendor\\Game", "Bin", false, ""},
      {"Software\\Vendor\\Game", "Exp", false, ""},
      {"Software\\Vendor\\Game", "Esc", true, "a\\b \"q\" \xC3\xA9\xE2\x98\xBA\n\t end"},
      {"Software\\Vendor\\Game", "Emoji", true, "\xF0\x9F\x98\x80"},
      {"Software\\Vendor\\Game", "Unc", true, "\\\\server\\share"},
      {"Software\\Vendor\\Game", "", true, "default text"},
      {"Software\\Vendor\\Game", "Missing", false, ""},
      {"Software\\Vendor\\Other", "Path", false, ""},
      {"Software\\Vendor\\Other", "Empty", true, ""},
      {"Software\\Vendor\\Other", "Drive", true, "D:\\x"},
      {"Software\\Vendor\\Other", "Root", true, "/home/user"},
      {"Software\\Vendor\\Missing", "Path", false, ""},
      {"Vendor\\Game", "Path", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " : " + c.value);
    // The preset value shows that a found value overwrites the output. When nothing is found, the
    // value is not checked.
    std::string value = "untouched";
    EXPECT_EQ(platform::ReadRegistryString(c.key, c.value, value), c.found);
    if (c.found) {
      EXPECT_EQ(value, Replace(c.text, "$P", prefix_));
    }
  }
}

TEST_F(WineRegistryTest, FallsBackToHomeWineAndReadsMissingFilesAsMissing) {
  std::string value;
  {
    ScopedEnv home("HOME", dir_.Path());
    ScopedEnv env("WINEPREFIX", std::nullopt);
    // With WINEPREFIX unset, the reader falls back to $HOME/.wine. It does not exist yet, so the
    // lookup fails.
    EXPECT_FALSE(platform::ReadRegistryString("Software\\Vendor\\Game", "Only32", value));
    // Renaming the prefix to $HOME/.wine keeps its drive links valid, since c: points to a
    // relative target.
    fs::rename(prefix_, dir_.Path() + "/.wine");
    EXPECT_TRUE(platform::ReadRegistryString("Software\\Vendor\\Game", "Only32", value));
    EXPECT_EQ(value, "thirty-two");
  }
  // The inner scope has restored HOME and WINEPREFIX. A prefix folder with no system.reg now reads
  // as a missing value rather than an error.
  ScopedEnv env("WINEPREFIX", dir_.Path() + "/no-prefix");
  EXPECT_FALSE(platform::ReadRegistryString("Software\\Vendor\\Game", "Only32", value));
}

}  // namespace
