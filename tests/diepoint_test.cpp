// Kills at every write. With PELKFS_DIE_AT=k the program ends as a kill
// would, just before its k-th write-side operation. Each case stops a run
// at every one of its operations; each state it leaves is then undone with
// the undo itself stopped at its own operations, and a last "-undo" must
// give every file back byte for byte. A byte that another program changed
// in a file of the record makes the undo refuse, with nothing changed.
//
// The small cases visit every undo stop of every state; the others two or
// three of them, spread by the state's number so that together they cover
// the undo (PELKFS_DIEPOINT_ALL=1 visits every one).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "big/pelkBIGclass.h"
#include "platform/platform.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::ScopedTempDir;
using Snap = std::map<std::string, std::string>;

// The bytes of every file below root, by relative path, the record and
// the log left out.
Snap Snapshot(const std::string& root) {
  Snap out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "pelkFS.undo" || name == "~~tmp")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || name == "pelkFS.log") continue;
    const std::string rel = fs::relative(it->path(), root).generic_string();
    const auto bytes = testutil::ReadBytes(it->path().string());
    out[rel] = std::string(bytes.begin(), bytes.end());
  }
  return out;
}

// What differs between two snapshots, for the failure message.
std::string Differences(const Snap& want, const Snap& got) {
  std::string out;
  for (const auto& [file, bytes] : want) {
    const auto it = got.find(file);
    if (it == got.end()) out += file + " missing; ";
    else if (it->second != bytes) out += file + " differs; ";
  }
  for (const auto& [file, bytes] : got)
    if (want.count(file) == 0) out += file + " added; ";
  return out;
}

void CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Runs pelkFS in cwd, killed before its k-th write-side operation (k 0:
// never); count: a file that gets how many there were.
testutil::RunResult RunTo(const std::string& cwd, const std::vector<std::string>& args, int64_t k,
                          const std::string& count = "") {
  platform::SetEnvVar("PELKFS_DIE_AT", k > 0 ? std::to_string(k).c_str() : nullptr);
  platform::SetEnvVar("PELKFS_DIE_COUNT", count.empty() ? nullptr : count.c_str());
  testutil::RunResult r = testutil::RunPelkFS(cwd, args);
  platform::SetEnvVar("PELKFS_DIE_AT", nullptr);
  platform::SetEnvVar("PELKFS_DIE_COUNT", nullptr);
  return r;
}

// The exit code of a run that its die point ended.
constexpr int kKilled = 137;

int64_t ReadCount(const std::string& file) {
  return std::atoll(testutil::ReadText(file).c_str());
}

// The file the record's first step names (relative to the game), or "".
std::string FirstRecordedFile(const std::string& game) {
  const std::string undo = platform::JoinPath(game, "pelkFS.undo");
  if (!fs::exists(undo)) return "";
  for (const auto& run : fs::directory_iterator(undo)) {
    const std::string step = (run.path() / "1.step").string();
    if (!fs::exists(step)) continue;
    const std::string text = testutil::ReadText(step);
    const size_t at = text.find("\npath ");
    if (at == std::string::npos) continue;
    const std::string path = text.substr(at + 6, text.find('\n', at + 6) - at - 6);
    if (!path.empty() && path[0] != '/' && path.find(':') == std::string::npos) return path;
  }
  return "";
}

// Changes one byte in the middle of file, in place, as another program
// would; false when the file is missing or empty.
bool FlipAByte(const std::string& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) return false;
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(size / 2));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(size / 2));
  f.put(static_cast<char>(c ^ 0x20));
  return static_cast<bool>(f);
}

struct Case {
  const char* name;
  // Writes the script files and sources into work (the game is there).
  std::function<void(const std::string& work, const std::vector<TBigEntry>& entries)> prepare;
  std::vector<std::string> args;                 // the command
  std::vector<std::vector<std::string>> before;  // commands run whole first
  std::vector<std::string> undo;                 // the undo that takes it back
  bool small;                                    // every undo stop of every state
};

struct Counts {
  int64_t operations = 0;
  size_t states = 0;      // run states
  size_t undoStates = 0;  // undos stopped, then finished
  size_t leftAlone = 0;   // the undo had nothing to do
  size_t refusedEdits = 0;
};

bool VisitAll() {
  const char* all = std::getenv("PELKFS_DIEPOINT_ALL");
  return all != nullptr && std::string(all) == "1";
}

class DiePoint : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    pristine_ = root_ + "/pristine";
    fs::create_directories(pristine_);
    testutil::RunPelkGen(pristine_, {"game", "--seed", "3", "--archives", "2", "--entries", "12",
                                     "--bytes", "60000", "--compressed", "30"});
    fs::create_directories(pristine_ + "/out");
    TpelkBIG big(pristine_ + "/game/zdata_00.big");
    ASSERT_EQ(big.Open(), 0);
    for (const TBigEntry& e : big.Entries) entries_.push_back(e);
    big.Release();
    ASSERT_GE(entries_.size(), 4u);
  }

  void Enumerate(const Case& c) {
    SCOPED_TRACE(c.name);
    c.prepare(pristine_, entries_);
    const Snap start = Snapshot(pristine_ + "/game");
    const Snap startOut = Snapshot(pristine_ + "/out");
    const std::string work = root_ + "/work";
    const std::string count = root_ + "/count";
    auto lay = [&] {
      CopyTree(pristine_, work);
      for (const auto& b : c.before) ASSERT_EQ(testutil::RunPelkFS(work, b).code, 0);
    };
    Counts n;
    lay();
    RunTo(work, c.args, 0, count);
    n.operations = ReadCount(count);
    ASSERT_GT(n.operations, 0);
    auto backToStart = [&](const std::string& what) {
      const Snap game = Snapshot(work + "/game");
      const Snap out = Snapshot(work + "/out");
      EXPECT_TRUE(game == start && out == startOut)
          << what << ": " << Differences(start, game) << Differences(startOut, out);
    };
    // Under Wine a process takes a tenth of a second to start: a sample of
    // the run's stops, spread over all of it, the end included.
    const bool slow = platform::kPathSep == '\\' && !VisitAll();
    const int64_t runStride = slow ? std::max<int64_t>(1, n.operations / 8) : 1;
    for (int64_t k = 1; k <= n.operations + 1;
         k = k == n.operations + 1 ? k + 1 : std::min(k + runStride, n.operations + 1)) {
      const std::string at = "run stopped before operation " + std::to_string(k) + " of " +
                             std::to_string(n.operations);
      // Every state is made by a run of its own: a copy of a state would
      // not be what a stopped run leaves (new identities and times).
      auto stop = [&] {
        lay();
        const auto ran = RunTo(work, c.args, k <= n.operations ? k : 0);
        // Operations may come in another order on another thread, never in
        // another number.
        if (k <= n.operations) {
          ASSERT_EQ(ran.code, kKilled) << at << ": the die point did not fire\n" << ran.log;
        }
      };
      stop();
      ++n.states;

      // Another program changes a byte of a file the record names: refused,
      // nothing changed.
      const std::string named = FirstRecordedFile(work + "/game");
      if (!named.empty() && FlipAByte(work + "/game/" + named)) {
        const Snap edited = Snapshot(work);
        const auto u = testutil::RunPelkFS(work, c.undo);
        EXPECT_EQ(u.code, 1) << at << ", " << named << " edited: the undo did not refuse\n" << u.log;
        EXPECT_EQ(Differences(edited, Snapshot(work)), "") << at << ", " << named << " edited";
        ++n.refusedEdits;
        stop();
      }

      // The undo stopped at its operations, then finished.
      const auto whole = RunTo(work, c.undo, 0, count);
      if (whole.log.find("No undo records") != std::string::npos) ++n.leftAlone;
      EXPECT_EQ(whole.code, 0) << at << ": the undo refused\n" << whole.log;
      backToStart(at + ", undone");
      const int64_t undoOps = ReadCount(count);
      const int64_t stride = slow                      ? std::max<int64_t>(1, undoOps / 2)
                             : c.small || VisitAll() ? 1
                                                     : std::max<int64_t>(1, undoOps / 2);
      for (int64_t j = 1 + (k % stride); j <= undoOps; j += stride) {
        const std::string undoAt = at + ", undo stopped before operation " + std::to_string(j) +
                                   " of " + std::to_string(undoOps);
        stop();
        const auto stopped = RunTo(work, c.undo, j);
        ASSERT_EQ(stopped.code, kKilled) << undoAt << ": the die point did not fire\n"
                                         << stopped.log;
        const auto last = testutil::RunPelkFS(work, c.undo);
        EXPECT_EQ(last.code, 0) << undoAt << ": the last undo refused\n" << last.log;
        backToStart(undoAt);
        ++n.undoStates;
        if (HasFailure()) return;
      }
      if (HasFailure()) return;
    }
    std::printf(
        "[diepoint] %s: %lld operations, %zu run states (%zu left alone), %zu stopped undos "
        "finished, %zu edits refused\n",
        c.name, static_cast<long long>(n.operations), n.states, n.leftAlone, n.undoStates,
        n.refusedEdits);
    std::fflush(stdout);
  }

  ScopedTempDir dir_;
  std::string root_;
  std::string pristine_;
  std::vector<TBigEntry> entries_;
};

// Sources of the scripts: a file of the size of entry e, one larger, a
// small one.
void Sources(const std::string& work, const TBigEntry& e) {
  testutil::WriteText(work + "/same.bin", std::string(static_cast<size_t>(e.Size), 'y'));
  testutil::WriteText(work + "/grown.bin", std::string(static_cast<size_t>(e.Size) + 9000, 'g'));
  testutil::WriteText(work + "/new.bin", "a short new entry");
}

void Script(const std::string& work, const std::string& name, const std::string& text) {
  testutil::WriteText(work + "/" + name, text);
}

const std::vector<std::string> kUndo = {"-undo", "game"};

#define SKIP_UNDER_WINE() \
  if (platform::kPathSep != '/') GTEST_SKIP() << "the in-place and rebuild cases stand for the rest here"


TEST_F(DiePoint, InPlace) {
  Enumerate({"in place",
             [](const std::string& w, const std::vector<TBigEntry>& e) {
               Sources(w, e[1]);
               Script(w, "s.pfs", "mountfs game\r\n-r " + e[1].Name + ", same.bin\r\n");
             },
             {"s.pfs"}, {}, kUndo, true});
}

TEST_F(DiePoint, Rebuild) {
  Enumerate({"rebuild",
             [](const std::string& w, const std::vector<TBigEntry>& e) {
               Sources(w, e[2]);
               Script(w, "s.pfs", "mountfs game\r\n-r " + e[2].Name + ", grown.bin\r\n");
             },
             {"s.pfs"}, {}, kUndo, false});
}

TEST_F(DiePoint, ExtractOverAFileOfTheGame) {
  SKIP_UNDER_WINE();
  Enumerate({"-e over an existing file",
             [](const std::string& w, const std::vector<TBigEntry>& e) {
               testutil::WriteText(w + "/game/out.dds", "the user's own file");
               Script(w, "s.pfs", "mountfs game\r\n-e " + e[1].Name + ", game/out.dds\r\n");
             },
             {"s.pfs"}, {}, kUndo, false});
}

TEST_F(DiePoint, FilesWrittenTwice) {
  SKIP_UNDER_WINE();
  Enumerate({"two -e to one destination",
             [](const std::string& w, const std::vector<TBigEntry>& e) {
               testutil::WriteText(w + "/game/out.dds", "the user's own file");
               Script(w, "s.pfs",
                      "mountfs game\r\n-e " + e[1].Name + ", game/out.dds\r\n-e " + e[3].Name +
                          ", game/out.dds\r\n");
             },
             {"s.pfs"}, {}, kUndo, false});
  Enumerate({"createbig, -a into it and -cp",
             [](const std::string& w, const std::vector<TBigEntry>& e) {
               Sources(w, e[1]);
               Script(w, "n.pfs",
                      "mountfs game\r\n-cp game/copy.bin, grown.bin\r\ncreatebig game/nb.big, NB\r\n"
                      "-a nb1.bin, new.bin, NB\r\n-a nb2.bin, grown.bin, NB\r\n");
             },
             {"n.pfs"}, {}, kUndo, false});
  Enumerate({"-c into a game",
             [](const std::string& w, const std::vector<TBigEntry>&) {
               fs::create_directories(w + "/src");
               testutil::WriteText(w + "/src/a.txt", "aaa");
               testutil::WriteText(w + "/src/b.txt", std::string(5000, 'b'));
             },
             {"-c", "src", "game"}, {}, kUndo, false});
}

TEST_F(DiePoint, Fix) {
  SKIP_UNDER_WINE();
  Enumerate({"-fix",
             [](const std::string& w, const std::vector<TBigEntry>&) {
               // A table that -fix has to form again.
               testutil::WriteText(w + "/game/zdata_00.bh", "stale");
             },
             {"-fix", "game"}, {}, kUndo, true});
}

TEST_F(DiePoint, UndoOfThreeRuns) {
  SKIP_UNDER_WINE();
  Enumerate({"-undo 1 over three runs",
             [](const std::string& w, const std::vector<TBigEntry>& e) {
               Sources(w, e[1]);
               Script(w, "a.pfs",
                      "mountfs game\r\n-r " + e[1].Name + ", same.bin\r\n-e " + e[3].Name +
                          ", game/c.bin\r\n");
               Script(w, "b.pfs",
                      "mountfs game\r\n-r " + e[2].Name + ", grown.bin\r\n-e " + e[1].Name +
                          ", game/c.bin\r\n");
               Script(w, "c.pfs", "mountfs game\r\n-r " + e[1].Name + ", new.bin\r\n-a x.bin, grown.bin\r\n");
             },
             {"c.pfs"}, {{"a.pfs"}, {"b.pfs"}}, {"-undo", "game", "1"}, false});
}

}  // namespace
