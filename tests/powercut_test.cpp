// Power cuts, simulated: the built program runs once with its change log on
// (PELKFS_OPLOG), and from that log every state that a power cut could
// leave at each point of the run is rebuilt on disk. On each such state
// "-undo" runs, and then every file (the record folder aside) must be as it
// was before the run; a state that is exactly as the run started or as it
// ended may also be left alone by "-undo". The model of what a cut keeps:
//   - a file's bytes written since it was last forced may be lost, whole or
//     in part: any prefix of its pages is new, the rest zeros or old bytes;
//   - the names made, renamed or removed in a folder since that folder was
//     last forced may be lost, the latest first.
// This knows nothing of records or archives: it compares bytes. Each case
// runs for PELKFS_POWERCUT_SECONDS (default 8) and prints how many crash
// states it explored, how many "-undo" refused only over a file this test
// had to lay anew, how many it refused otherwise (stuck: the way back is
// lost there) and how many failed; with a larger value it looks at more
// crash points and more states of each.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kPage = 4096;

// ---- the log ----

struct Op {
  char kind = 0;
  uint64_t inode = 0;
  int64_t offset = 0;  // W: where; T: the new length
  std::string data;    // W: the bytes
  std::string path;    // C U M X D R L: the path; R: the old name; L: the file's
  std::string to;      // R: the new name; L: the second name
};

std::vector<Op> ReadLog(const std::string& file) {
  const std::string text = testutil::ReadText(file);
  std::vector<Op> ops;
  size_t at = 0;
  auto line = [&]() {
    const size_t end = text.find('\n', at);
    std::string l = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    return l;
  };
  while (at < text.size()) {
    const std::string head = line();
    Op op;
    op.kind = head[0];
    const std::string rest = head.size() > 2 ? head.substr(2) : "";
    switch (op.kind) {
      case 'W': {
        unsigned long long ino = 0;
        long long off = 0, n = 0;
        std::sscanf(rest.c_str(), "%llu %lld %lld", &ino, &off, &n);
        op.inode = ino;
        op.offset = off;
        op.data = text.substr(at, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
        break;
      }
      case 'T': {
        unsigned long long ino = 0;
        long long len = 0;
        std::sscanf(rest.c_str(), "%llu %lld", &ino, &len);
        op.inode = ino;
        op.offset = len;
        break;
      }
      case 'F':
        op.inode = std::strtoull(rest.c_str(), nullptr, 10);
        break;
      case 'C': {
        const size_t sp = rest.find(' ');
        op.inode = std::strtoull(rest.substr(0, sp).c_str(), nullptr, 10);
        op.path = rest.substr(sp + 1);
        break;
      }
      case 'R':
      case 'L':
        op.path = rest;
        op.to = line();
        break;
      default:
        op.path = rest;
        break;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

// ---- the model of what the disk holds ----

struct Node {
  bool dir = false;
  int id = -1;  // into Model::files or Model::folders
  friend bool operator==(const Node&, const Node&) = default;
};

using Names = std::map<std::string, Node>;
// One change of a folder's names: each name set to a node or (none) removed.
using FolderOp = std::vector<std::pair<std::string, std::optional<Node>>>;

struct File {
  std::string durable;  // what the disk holds for sure
  std::string now;      // what the program sees
};

struct Folder {
  Names durable;
  Names now;
  std::vector<FolderOp> ops;  // since the folder was last forced
};

void Apply(Names& names, const FolderOp& op) {
  for (const auto& [name, node] : op) {
    if (node) {
      names[name] = *node;
    } else {
      names.erase(name);
    }
  }
}

// How a file comes out of a cut: as the program saw it, as the disk last
// held it for sure, or torn: at the new length, its first `pages` pages new
// and, past them, what was written since the last force zeros or old bytes.
struct Torn {
  enum Kind { kNew, kOld, kZeros, kOldTail } kind = kNew;
  size_t pages = 0;
};

struct Cut {
  std::map<int, size_t> folderOps;  // folders not named: every op kept
  std::map<int, Torn> files;        // files not named: new
};

class Model {
 public:
  // The tree under root as it is on disk, every byte and name forced.
  explicit Model(const std::string& root) : root_(root) {
    folders_.emplace_back();
    Scan(root, 0);
  }

  void Play(const Op& op) {
    switch (op.kind) {
      case 'W': {
        const int f = FileOf(op.inode);
        if (f < 0) return;
        std::string& now = files_[f].now;
        const size_t end = static_cast<size_t>(op.offset) + op.data.size();
        if (now.size() < end) now.resize(end, '\0');
        now.replace(static_cast<size_t>(op.offset), op.data.size(), op.data);
        return;
      }
      case 'T': {
        const int f = FileOf(op.inode);
        if (f >= 0) files_[f].now.resize(static_cast<size_t>(op.offset), '\0');
        return;
      }
      case 'F': {
        const int f = FileOf(op.inode);
        if (f >= 0) files_[f].durable = files_[f].now;
        return;
      }
      case 'C': {
        int parent = -1;
        std::string name;
        if (!Locate(op.path, parent, name)) {
          inodes_.erase(op.inode);  // a file elsewhere took the number
          return;
        }
        files_.emplace_back();
        inodes_[op.inode] = static_cast<int>(files_.size()) - 1;
        Change(parent, {{name, Node{false, static_cast<int>(files_.size()) - 1}}});
        return;
      }
      case 'M': {
        int parent = -1;
        std::string name;
        if (!Locate(op.path, parent, name)) return;
        folders_.emplace_back();
        Change(parent, {{name, Node{true, static_cast<int>(folders_.size()) - 1}}});
        return;
      }
      case 'U':
      case 'X': {
        int parent = -1;
        std::string name;
        if (Locate(op.path, parent, name)) Change(parent, {{name, std::nullopt}});
        return;
      }
      case 'R': {
        int from = -1, to = -1;
        std::string fromName, toName;
        const bool hasFrom = Locate(op.path, from, fromName);
        const bool hasTo = Locate(op.to, to, toName);
        if (!hasFrom || !hasTo) return;
        const auto it = folders_[from].now.find(fromName);
        if (it == folders_[from].now.end()) return;
        const Node node = it->second;
        if (from == to) {
          Change(from, {{fromName, std::nullopt}, {toName, node}});
        } else {
          Change(to, {{toName, node}});
          Change(from, {{fromName, std::nullopt}});
        }
        return;
      }
      case 'L': {
        int from = -1, to = -1;
        std::string fromName, toName;
        if (!Locate(op.path, from, fromName) || !Locate(op.to, to, toName)) return;
        const auto it = folders_[from].now.find(fromName);
        if (it != folders_[from].now.end()) Change(to, {{toName, it->second}});
        return;
      }
      case 'D': {
        int folder = FolderAt(op.path);
        if (folder < 0) return;
        folders_[folder].durable = folders_[folder].now;
        folders_[folder].ops.clear();
        return;
      }
      default:
        return;
    }
  }

  // Folders with names not yet forced, and how many changes each has.
  std::vector<std::pair<int, size_t>> OpenFolders() const {
    std::vector<std::pair<int, size_t>> out;
    for (size_t i = 0; i < folders_.size(); ++i)
      if (!folders_[i].ops.empty()) out.emplace_back(static_cast<int>(i), folders_[i].ops.size());
    return out;
  }
  // Files with bytes not yet forced, and their pages.
  std::vector<std::pair<int, size_t>> OpenFiles() const {
    std::vector<std::pair<int, size_t>> out;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].durable == files_[i].now) continue;
      out.emplace_back(static_cast<int>(i), (files_[i].now.size() + kPage - 1) / kPage);
    }
    return out;
  }

  // The files (relative paths, with their bytes) and folders a cut leaves.
  void Materialise(const Cut& cut, std::map<std::string, std::string>& files,
                   std::set<std::string>& dirs) const {
    Walk(0, "", cut, files, dirs);
  }

 private:
  void Scan(const std::string& dir, int folder) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name == "pelkFS.log") continue;
      if (entry.is_directory()) {
        folders_.emplace_back();
        const int id = static_cast<int>(folders_.size()) - 1;
        folders_[folder].now[name] = Node{true, id};
        Scan(entry.path().string(), id);
      } else {
        struct stat st;
        ::stat(entry.path().c_str(), &st);
        File f;
        f.durable = f.now = testutil::ReadText(entry.path().string());
        files_.push_back(std::move(f));
        inodes_[st.st_ino] = static_cast<int>(files_.size()) - 1;
        folders_[folder].now[name] = Node{false, static_cast<int>(files_.size()) - 1};
      }
    }
    folders_[folder].durable = folders_[folder].now;
  }

  int FileOf(uint64_t inode) const {
    const auto it = inodes_.find(inode);
    return it == inodes_.end() ? -1 : it->second;
  }

  void Change(int folder, FolderOp op) {
    Apply(folders_[folder].now, op);
    folders_[folder].ops.push_back(std::move(op));
  }

  // The parts of path below the root; false when it lies outside.
  bool Parts(const std::string& path, std::vector<std::string>& parts) const {
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..") return false;
    for (const auto& p : rel)
      if (p != ".") parts.push_back(p.string());
    return true;
  }

  int FolderAt(const std::string& path) const {
    std::vector<std::string> parts;
    if (!Parts(path, parts)) return -1;
    int folder = 0;
    for (const std::string& p : parts) {
      const auto it = folders_[folder].now.find(p);
      if (it == folders_[folder].now.end() || !it->second.dir) return -1;
      folder = it->second.id;
    }
    return folder;
  }

  bool Locate(const std::string& path, int& parent, std::string& name) const {
    std::vector<std::string> parts;
    if (!Parts(path, parts) || parts.empty()) return false;
    name = parts.back();
    if (name == "pelkFS.log") return false;  // the log of the run itself
    parts.pop_back();
    int folder = 0;
    for (const std::string& p : parts) {
      const auto it = folders_[folder].now.find(p);
      if (it == folders_[folder].now.end() || !it->second.dir) return false;
      folder = it->second.id;
    }
    parent = folder;
    return true;
  }

  std::string Content(int file, const Cut& cut) const {
    const File& f = files_[static_cast<size_t>(file)];
    const auto it = cut.files.find(file);
    if (it == cut.files.end() || it->second.kind == Torn::kNew) return f.now;
    if (it->second.kind == Torn::kOld) return f.durable;
    // Only what was written since the last force can be lost: bytes that
    // the disk held already stay.
    std::string out = f.now;
    for (size_t i = std::min(it->second.pages * kPage, out.size()); i < out.size(); ++i) {
      const bool held = i < f.durable.size();
      if (held && out[i] == f.durable[i]) continue;
      out[i] = it->second.kind == Torn::kOldTail && held ? f.durable[i] : '\0';
    }
    return out;
  }

  void Walk(int folder, const std::string& prefix, const Cut& cut,
            std::map<std::string, std::string>& files, std::set<std::string>& dirs) const {
    const Folder& f = folders_[static_cast<size_t>(folder)];
    Names names = f.durable;
    const auto c = cut.folderOps.find(folder);
    const size_t keep = c == cut.folderOps.end() ? f.ops.size() : c->second;
    for (size_t i = 0; i < keep; ++i) Apply(names, f.ops[i]);
    for (const auto& [name, node] : names) {
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (node.dir) {
        dirs.insert(rel);
        Walk(node.id, rel, cut, files, dirs);
      } else {
        files[rel] = Content(node.id, cut);
      }
    }
  }

  fs::path root_;
  std::vector<File> files_;
  std::vector<Folder> folders_;
  std::map<uint64_t, int> inodes_;
};

// ---- the trees compared ----

using Tree = std::map<std::string, std::string>;

// What a user sees: every file but the records, the program's log and its
// temporary files (the work folder ~~tmp among them).
bool Compared(const std::string& rel) {
  if (rel == "pelkFS.log" || rel.find("pelkFS.undo") != std::string::npos) return false;
  if (rel.rfind("~~tmp/", 0) == 0) return false;
  platform::ReplacingTempParts parts;
  return !platform::ParseReplacingTempName(fs::path(rel).filename().string(), parts);
}

Tree Seen(const std::map<std::string, std::string>& files) {
  Tree t;
  for (const auto& [rel, bytes] : files)
    if (Compared(rel)) t[rel] = bytes;
  return t;
}

Tree ReadTree(const std::string& root) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (Compared(rel)) t[rel] = testutil::ReadText(it->path().string());
  }
  return t;
}

// Makes the folder root hold exactly files and dirs (its log aside),
// writing only what differs.
void Lay(const std::string& root, const std::map<std::string, std::string>& files,
         const std::set<std::string>& dirs) {
  std::vector<fs::path> extra;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == "pelkFS.log") continue;
    const bool wanted = it->is_directory() ? dirs.count(rel) > 0 : files.count(rel) > 0;
    if (!wanted) {
      extra.push_back(it->path());
      if (it->is_directory()) it.disable_recursion_pending();
    }
  }
  for (const fs::path& p : extra) fs::remove_all(p);
  for (const std::string& d : dirs) fs::create_directories(fs::path(root) / d);
  for (const auto& [rel, bytes] : files) {
    const std::string path = (fs::path(root) / rel).string();
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
    if (fs::exists(path) && fs::file_size(path) == bytes.size() &&
        testutil::ReadText(path) == bytes) {
      continue;
    }
    testutil::WriteText(path, bytes);
  }
}

uint64_t HashOf(const std::map<std::string, std::string>& files, const std::set<std::string>& dirs) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const std::string& s) { h = (h ^ std::hash<std::string>{}(s)) * 1099511628211ull; };
  for (const auto& [rel, bytes] : files) {
    mix(rel);
    mix(bytes);
  }
  for (const std::string& d : dirs) mix(d);
  return h;
}

// ---- the runs ----

// The output goes to out, or nowhere.
int RunLogged(const std::string& cwd, const std::vector<std::string>& args, const std::string& oplog,
              const std::string& tmp, const std::string& out = "") {
  std::string cmd = "cd " + testutil::Quote(cwd) + " && TMPDIR=" + testutil::Quote(tmp);
  if (!oplog.empty()) cmd += " PELKFS_OPLOG=" + testutil::Quote(oplog);
  cmd += " " + testutil::Quote(PELKFS_EXE);
  for (const auto& a : args) cmd += " " + testutil::Quote(a);
  cmd += " >" + (out.empty() ? std::string("/dev/null") : testutil::Quote(out)) + " 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Budget() {
  const char* s = std::getenv("PELKFS_POWERCUT_SECONDS");
  return s != nullptr && *s != '\0' ? std::atof(s) : 8.0;
}

// A work folder on a memory file system where there is one: the program's
// own forces then cost nothing, and thousands of states fit in the time.
class Scratch {
 public:
  Scratch() {
    const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : platform::TempDir();
    path_ = base + "/pelk-powercut-" + std::to_string(::getpid()) + "-" + std::to_string(count_++);
    fs::create_directories(path_ + "/work");
    fs::create_directories(path_ + "/tmp");
    path_ = fs::canonical(path_).string();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Work() const { return path_ + "/work"; }
  std::string Tmp() const { return path_ + "/tmp"; }
  std::string Log() const { return path_ + "/ops.log"; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

struct Outcome {
  size_t points = 0;       // crash points of the run
  size_t visited = 0;      // crash points looked at
  size_t explored = 0;     // distinct crash states checked
  size_t relaid = 0;       // undo refused a whole file only because it was laid anew
  size_t stuck = 0;        // undo refused, changing nothing, over a state neither first nor last
  size_t failed = 0;       // undo said done but was not, or changed files and refused
  std::vector<std::string> stuckOnes;  // the first few, described
  std::vector<std::string> failures;  // the first few, described
};

// This harness lays each file it changes anew, with a new identity and
// change time, which a real power cut never gives a file. An undo that
// refuses a file for that alone names it as "changed after the run" while
// its bytes are those the cut command started from or ended with (as the
// record noted them), and every other file is whole too (as before or as
// after): such a state is counted apart, as its refusal says nothing of the
// command.
bool RefusedForItsStampAlone(const std::string& said, const Tree& crashed, const Tree& before,
                             const Tree& after) {
  const size_t warning = said.find("WARNING");
  if (warning == std::string::npos) return false;
  const std::string line = said.substr(warning, said.find('\n', warning) - warning);
  const std::string tail = " was changed after the run; nothing undone";
  const size_t from = line.find(": ");
  if (from == std::string::npos || line.size() < tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string rel = line.substr(from + 2, line.size() - tail.size() - from - 2);
  if (crashed.count(rel) == 0) return false;
  for (const auto& [name, bytes] : crashed) {
    bool whole = false;
    for (const Tree* t : {&before, &after}) {
      const auto as = t->find(name);
      whole = whole || (as != t->end() && as->second == bytes);
    }
    if (!whole) return false;
  }
  return true;
}

// The cuts to try at one crash point: everything kept, nothing kept, each
// folder and each file lost or torn by itself, then random mixtures.
std::vector<Cut> CutsAt(const Model& m, std::mt19937& rng, size_t randoms) {
  std::vector<Cut> cuts;
  const auto folders = m.OpenFolders();
  const auto files = m.OpenFiles();
  cuts.push_back(Cut{});
  Cut none;
  for (const auto& [id, n] : folders) none.folderOps[id] = 0;
  for (const auto& [id, pages] : files) none.files[id] = Torn{Torn::kOld, 0};
  cuts.push_back(none);
  for (const auto& [id, n] : folders) {
    for (size_t keep = 0; keep < n; ++keep) {
      Cut c;
      c.folderOps[id] = keep;
      cuts.push_back(c);
    }
  }
  for (const auto& [id, pages] : files) {
    cuts.push_back(Cut{{}, {{id, Torn{Torn::kOld, 0}}}});
    std::vector<size_t> at;
    for (size_t p = 0; p < pages; ++p) at.push_back(p);
    if (at.size() > 6) {
      std::shuffle(at.begin() + 1, at.end(), rng);
      at.resize(6);
    }
    for (size_t p : at) {
      cuts.push_back(Cut{{}, {{id, Torn{Torn::kZeros, p}}}});
      cuts.push_back(Cut{{}, {{id, Torn{Torn::kOldTail, p}}}});
    }
  }
  for (size_t r = 0; r < randoms && (!folders.empty() || !files.empty()); ++r) {
    Cut c;
    for (const auto& [id, n] : folders) c.folderOps[id] = rng() % (n + 1);
    for (const auto& [id, pages] : files) {
      const auto kind = static_cast<Torn::Kind>(rng() % 4);
      c.files[id] = Torn{kind, pages == 0 ? 0 : rng() % pages};
    }
    cuts.push_back(c);
  }
  return cuts;
}

// Runs args once with the log on in work (prepared by the caller), then
// checks the crash states of that run. original: what "-undo" must bring
// back.
Outcome Explore(const Scratch& s, const std::vector<std::string>& args, const Tree& original,
                const std::vector<std::string>& undoArgs) {
  Outcome out;
  const Model start(s.Work());
  const Tree before = ReadTree(s.Work());
  std::remove(s.Log().c_str());
  const int code = RunLogged(s.Work(), args, s.Log(), s.Tmp());
  EXPECT_EQ(code, 0) << "the run itself failed";
  const Tree after = ReadTree(s.Work());
  EXPECT_NE(after, before) << "the run changed nothing";
  const std::vector<Op> ops = ReadLog(s.Log());
  std::remove(s.Log().c_str());
  out.points = ops.size() + 1;
  EXPECT_FALSE(ops.empty()) << "no change was logged";

  const double budget = Budget();
  const bool wide = budget > 30;
  std::mt19937 rng(static_cast<unsigned>(ops.size()) * 7919u + 17u);
  // The crash points looked at first: right before each change of a name
  // and each force, where the most is at stake, and after the last op; then
  // as many points between writes as the time allows, in random order.
  std::vector<size_t> boundaries, between;
  for (size_t i = 0; i <= ops.size(); ++i) {
    (i == ops.size() || ops[i].kind != 'W' ? boundaries : between).push_back(i);
  }
  std::shuffle(between.begin(), between.end(), rng);
  const size_t perPoint = wide ? 64 : 8;
  std::unordered_set<uint64_t> seen;
  const auto deadline = Clock::now() + std::chrono::duration<double>(budget);
  auto visit = [&](std::vector<size_t> points) {
    std::sort(points.begin(), points.end());
    Model m = start;
    size_t played = 0;
    for (size_t point : points) {
      if (Clock::now() > deadline) return;
      while (played < point) m.Play(ops[played++]);
      ++out.visited;
      std::vector<Cut> cuts = CutsAt(m, rng, wide ? 16 : 2);
      if (cuts.size() > perPoint) {
        std::shuffle(cuts.begin() + 2, cuts.end(), rng);
        cuts.resize(perPoint);
      }
      for (const Cut& cut : cuts) {
        if (Clock::now() > deadline) return;
        std::map<std::string, std::string> files;
        std::set<std::string> dirs;
        m.Materialise(cut, files, dirs);
        if (!seen.insert(HashOf(files, dirs)).second) continue;
        ++out.explored;
        const Tree crashed = Seen(files);
        Lay(s.Work(), files, dirs);
        const std::string said = s.Log() + ".said";
        const int undo = RunLogged(s.Work(), undoArgs, "", s.Tmp(), said);
        const Tree now = ReadTree(s.Work());
        if (now == original || (now == crashed && (crashed == before || crashed == after))) continue;
        if (undo != 0 && now == crashed &&
            RefusedForItsStampAlone(testutil::ReadText(said), crashed, before, after)) {
          ++out.relaid;
          continue;
        }
        const bool stuck = undo != 0 && now == crashed;
        ++(stuck ? out.stuck : out.failed);
        std::vector<std::string>& told = stuck ? out.stuckOnes : out.failures;
        if (told.size() >= 5) continue;
        std::string what;
        for (const auto& [rel, bytes] : original) {
          const auto it = now.find(rel);
          if (it == now.end()) {
            what += " " + rel + " missing;";
          } else if (it->second != bytes) {
            what += " " + rel + " differs;";
          }
        }
        for (const auto& [rel, bytes] : now)
          if (original.count(rel) == 0) what += " " + rel + " extra;";
        // The undo's own reason, for whoever reads the report.
        const std::string text = testutil::ReadText(said);
        const size_t warning = text.find("WARNING");
        if (warning != std::string::npos)
          what += " [" + text.substr(warning, text.find('\n', warning) - warning) + "]";
        const std::string last = point > 0 ? std::string(1, ops[point - 1].kind) : "-";
        told.push_back("after op " + std::to_string(point) + " of " +
                               std::to_string(ops.size()) + " (" + last + "), undo exit " +
                               std::to_string(undo) + ":" + what);
      }
    }
  };
  visit(boundaries);
  if (!wide && between.size() > 400) between.resize(400);
  visit(between);
  return out;
}

void Report(const char* name, const Outcome& o) {
  std::printf(
      "[powercut] %s: %zu crash points, %zu visited, %zu crash states explored, %zu refused over a "
      "file laid anew, %zu stuck, %zu failed\n",
      name, o.points, o.visited, o.explored, o.relaid, o.stuck, o.failed);
  for (const std::string& f : o.failures) std::printf("[powercut]   failed %s\n", f.c_str());
  for (const std::string& f : o.stuckOnes) std::printf("[powercut]   stuck %s\n", f.c_str());
  std::fflush(stdout);
}

// No state may end in an undo that says it is done when it is not, that
// changes files and then refuses, or that refuses over a state that is
// neither as the command started nor as it ended (stuck: a way back lost),
// unless only because this test laid a file anew.
void Expect(const Outcome& o) {
  EXPECT_EQ(o.failed, 0u) << (o.failures.empty() ? std::string() : o.failures.front());
  EXPECT_EQ(o.stuck, 0u) << (o.stuckOnes.empty() ? std::string() : o.stuckOnes.front());
}

// ---- the cases ----

struct GameEntry {
  int archive;
  std::string name;
  int32_t stored;
};

// A generated game in work/game: archive 0 and 1 over 1 MiB (so that
// records keep ranges and rebuilt pieces), archive 2 compressed whole.
class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::kPathSep != '/') GTEST_SKIP() << "the change log is kept on POSIX systems only";
    fs::create_directories(Work("src"));
    fs::create_directories(Work("out"));
    testutil::RunPelkGen(s_.Work(), {"game", "--seed", "11", "--archives", "3", "--entries", "36",
                                     "--bytes", "4200000", "--max-entry", "150000",
                                     "--whole-compressed", "2", "--manifest", "manifest"});
    for (const auto& line : platform::ReadLines(Work("manifest"))) {
      GameEntry e;
      char n[128];
      int unpacked = 0, packed = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d\t%127[^\t]\t%d\t%d\t%d", &e.archive, n, &e.stored,
                            &unpacked, &packed),
                5);
      e.name = n;
      entries_.push_back(e);
    }
    fs::remove(Work("manifest"));
  }

  std::string Work(const std::string& rel) const { return s_.Work() + "/" + rel; }

  const GameEntry& In(int archive, int nth = 0) const {
    for (const GameEntry& e : entries_) {
      if (e.archive == archive && nth-- == 0) return e;
    }
    return entries_.front();
  }

  std::string Source(size_t n) {
    const std::string name = "src/s" + std::to_string(sources_++) + ".bin";
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 31 + sources_ * 17) >> 3);
    testutil::WriteText(Work(name), b);
    return name;
  }

  void Check(const char* name, const std::vector<std::string>& args) {
    const Tree original = ReadTree(s_.Work());
    const Outcome o = Explore(s_, args, original, {"-undo", "game"});
    Report(name, o);
    EXPECT_GT(o.explored, 0u);
    Expect(o);
  }

  void Script(const char* name, const std::string& text) {
    testutil::WriteText(Work("run.pfs"), text);
    Check(name, {"run.pfs"});
  }

  Scratch s_;
  std::vector<GameEntry> entries_;
  int sources_ = 0;
};

TEST_F(PowerCut, RebuildOfALargerEntry) {
  const GameEntry& e = In(0, 3);
  Script("rebuild", "mountfs game\n-r " + e.name + ", " + Source(size_t(e.stored) + 7000) + "\n");
}

TEST_F(PowerCut, SameSizeReplacementInPlace) {
  const GameEntry& e = In(1, 2);
  const GameEntry& f = In(1, 5);
  Script("in place", "mountfs game\n-r " + e.name + ", " + Source(size_t(e.stored)) + "\n-r " +
                         f.name + ", " + Source(size_t(f.stored)) + "\n");
}

TEST_F(PowerCut, AddToANewArchiveAndCopy) {
  Script("new archive and -cp",
         "mountfs game\ncreatebig extra.big, X\n-a one.bin, " + Source(5000) + ", X\n-a two.bin, " +
             Source(300) + ", X\n-cp out/copied.bin, " + Source(900) + "\n");
}

TEST_F(PowerCut, DeleteAndCompressedArchive) {
  const GameEntry& d = In(0, 1);
  const GameEntry& c = In(2, 1);
  Script("delete and compressed",
         "mountfs game\n-del " + d.name + "\n-r " + c.name + ", " + Source(2000) + "\n");
}

TEST_F(PowerCut, Fix) {
  // A table with one byte of an entry changed and a stale header file:
  // "-fix" writes both anew.
  const std::string table = Work("game/pelk.fat");
  std::string bytes = testutil::ReadText(table);
  bytes[bytes.size() - 9] = static_cast<char>(bytes[bytes.size() - 9] ^ 0x5A);
  testutil::WriteText(table, bytes);
  testutil::WriteText(Work("game/zdata_01.bh"), "stale");
  Check("-fix", {"-fix", "game"});
}

TEST_F(PowerCut, CompileIntoANewDirectory) {
  fs::create_directories(Work("pack"));
  for (int i = 0; i < 6; ++i) Source(700 + 1900 * size_t(i));
  for (int i = 0; i < 6; ++i)
    fs::copy_file(Work("src/s" + std::to_string(i) + ".bin"), Work("pack/f" + std::to_string(i)));
  fs::create_directories(Work("made"));
  const Tree original = ReadTree(s_.Work());
  const Outcome o = Explore(s_, {"-c", "pack", "made"}, original, {"-undo", "made"});
  Report("-c", o);
  Expect(o);
}

TEST_F(PowerCut, UndoItself) {
  const GameEntry& e = In(0, 3);
  const GameEntry& f = In(1, 2);
  testutil::WriteText(Work("run.pfs"), "mountfs game\n-r " + e.name + ", " +
                                           Source(size_t(e.stored) + 7000) + "\n-r " + f.name +
                                           ", " + Source(size_t(f.stored)) + "\n");
  const Tree original = ReadTree(s_.Work());
  ASSERT_EQ(RunLogged(s_.Work(), {"run.pfs"}, "", s_.Tmp()), 0);
  const Outcome o = Explore(s_, {"-undo", "game"}, original, {"-undo", "game"});
  Report("-undo", o);
  EXPECT_GT(o.explored, 0u);
  Expect(o);
}

}  // namespace
