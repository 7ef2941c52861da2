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
// Power cuts, simulated. The built program runs with its change log on
// (PELKFS_OPLOG) and is killed by its die point (PELKFS_DIE_AT) at crash
// points spread over every write-side operation of the run, the last
// among them. What a killed run leaves is a real state of the disk; the
// log tells what of it was forced, and each state a power cut could leave
// there is built from it by taking away what the cut may lose. On each
// such state "-undo" runs, and then every file (the record folder aside)
// must be as it was before the run. The model of what a cut keeps:
//   - a file's bytes written since it was last forced may be lost, whole or
//     in part: any prefix of its pages is new, the rest zeros or old bytes;
//   - the names made, renamed or removed in a folder since that folder was
//     last forced may be lost, the latest first.
// A file that a cut takes back is rewritten where it lies, through the
// inode the killed run left at its name: its stamp is then new, as after
// an edit by hand, and "-undo" must know it by its bytes.
// The log must hold every change: replayed, it gives exactly what the disk
// holds, at the end of the run and at every crash point.
// This knows nothing of records or archives: it compares bytes. Each case
// prints its crash points, how many it visited (in the last quarter too),
// and of the crash states explored how many "-undo" restored, how many were
// the start already and left so, how many it refused (stuck: the way back
// is lost there) and how many failed, and the time it took. The points and
// states are drawn with fixed seeds; PELKFS_POWERCUT_SCALE (default 1)
// multiplies how many, for a longer run by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
  // In the order of the names, so that a tree laid again gets the same
  // numbers.
  void Scan(const std::string& dir, int folder) {
    std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), {});
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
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

struct Ran {
  int code = -1;        // the exit code, when the program exited
  bool killed = false;  // ended by SIGKILL (its die point)
};

// Runs the program in cwd; its output goes to out, or nowhere. dieAt > 0
// ends it just before its dieAt-th write-side operation; count names a
// file that gets the number of those operations at its exit.
Ran RunProgram(const std::string& cwd, const std::vector<std::string>& args,
               const std::string& oplog, const std::string& tmp, const std::string& out = "",
               int64_t dieAt = 0, const std::string& count = "") {
  std::string cmd = "cd " + testutil::Quote(cwd) + " && TMPDIR=" + testutil::Quote(tmp);
  if (!oplog.empty()) cmd += " PELKFS_OPLOG=" + testutil::Quote(oplog);
  if (dieAt > 0) cmd += " PELKFS_DIE_AT=" + std::to_string(dieAt);
  if (!count.empty()) cmd += " PELKFS_DIE_COUNT=" + testutil::Quote(count);
  cmd += " " + testutil::Quote(PELKFS_EXE);
  for (const auto& a : args) cmd += " " + testutil::Quote(a);
  cmd += " >" + (out.empty() ? std::string("/dev/null") : testutil::Quote(out)) + " 2>&1";
  const int status = std::system(cmd.c_str());
  Ran r;
  // The shell reports a child killed by a signal as 128 + its number, or
  // is itself the program (and so killed) where it ran it in its place.
  r.killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
             (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

int RunLogged(const std::string& cwd, const std::vector<std::string>& args, const std::string& oplog,
              const std::string& tmp, const std::string& out = "") {
  return RunProgram(cwd, args, oplog, tmp, out).code;
}

// How many crash points of each case are looked at, and how many crash
// states at each: PELKFS_POWERCUT_SCALE (default 1) multiplies both, for a
// longer run by hand. The points are spread over the whole run and drawn
// with a fixed seed, so that every run of the test looks at the same ones.
int Scale() {
  const char* s = std::getenv("PELKFS_POWERCUT_SCALE");
  const int n = s != nullptr && *s != '\0' ? std::atoi(s) : 1;
  return std::max(n, 1);
}
constexpr size_t kPointsPerScale = 20;
constexpr size_t kCutsPerScale = 3;

// The crash points 1..total to visit, ascending: all of them when there are
// no more than wanted; else one drawn from each of wanted equal stretches,
// the last point (the whole run, then cut) always among them.
std::vector<int64_t> PointsToVisit(int64_t total, size_t wanted, std::mt19937& rng) {
  std::vector<int64_t> out;
  if (total <= static_cast<int64_t>(wanted)) {
    for (int64_t k = 1; k <= total; ++k) out.push_back(k);
    return out;
  }
  const int64_t n = static_cast<int64_t>(wanted);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t lo = 1 + i * total / n;
    const int64_t hi = (i + 1) * total / n;  // inclusive
    out.push_back(i + 1 == n ? total : lo + static_cast<int64_t>(rng() % uint64_t(hi - lo + 1)));
  }
  return out;
}

// A work folder on a memory file system where there is one: the program's
// own forces then cost nothing, and many states fit in little time.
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
  std::string Count() const { return path_ + "/ops.count"; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

// Every file (with its bytes) and folder under root, the program's own log
// aside: what the disk holds.
struct Disk {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  friend bool operator==(const Disk&, const Disk&) = default;
};

Disk ReadDisk(const std::string& root) {
  Disk d;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      d.dirs.insert(rel);
    } else if (it->path().filename() != "pelkFS.log") {
      d.files[rel] = testutil::ReadText(it->path().string());
    }
  }
  return d;
}

Disk Modelled(const Model& m, const Cut& cut) {
  Disk d;
  m.Materialise(cut, d.files, d.dirs);
  return d;
}

// The first difference between what the log says and what the disk holds.
std::string FirstDifference(const Disk& logged, const Disk& real) {
  for (const auto& [rel, bytes] : real.files) {
    const auto it = logged.files.find(rel);
    if (it == logged.files.end()) return rel + " is on the disk but not in the log";
    if (it->second != bytes) return rel + " holds other bytes than the log wrote";
  }
  for (const auto& [rel, bytes] : logged.files)
    if (real.files.count(rel) == 0) return rel + " is in the log but not on the disk";
  for (const std::string& d : real.dirs)
    if (logged.dirs.count(d) == 0) return "folder " + d + " is on the disk but not in the log";
  for (const std::string& d : logged.dirs)
    if (real.dirs.count(d) == 0) return "folder " + d + " is in the log but not on the disk";
  return "";
}

struct Outcome {
  int64_t points = 0;        // crash points of the run: before each write-side operation, and its end
  size_t visited = 0;        // crash points looked at
  size_t lastQuarter = 0;    // of them, in the last quarter of the run
  size_t explored = 0;       // crash states checked
  size_t restored = 0;       // "-undo" brought the start back
  size_t leftAlone = 0;      // the state was the start already, and "-undo" left it so
  size_t stuck = 0;          // "-undo" refused, changing nothing, over a state that is not the start
  size_t failed = 0;         // "-undo" said done but was not, or changed files and refused
  size_t unlogged = 0;       // the disk held what the log does not say at the end of the run
  size_t unloggedAtKill = 0; // so at a kill point, where a change of another thread may be unlogged
  size_t dieMissed = 0;      // a run that its die point did not end
  double seconds = 0;
  std::vector<std::string> stuckOnes;  // the first few, described
  std::vector<std::string> failures;   // the first few, described
};

void Tell(std::vector<std::string>& told, const std::string& what) {
  if (told.size() < 5) told.push_back(what);
}

// What differs between a tree and the one "-undo" must give back.
std::string Differences(const Tree& now, const Tree& original) {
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
  return what;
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

// One command of a case: prepare brings work to the state the command
// starts from (the same bytes each time; the files it lays are new to the
// command, which notes them as it finds them).
struct Command {
  std::function<void()> prepare;
  std::vector<std::string> args;
  std::vector<std::string> undoArgs;
};

// Runs the command with the log on, killed by its die point at crash
// points spread over all of its write-side operations. What the killed run
// left is a real state of the disk, every file with its own identity and
// stamps; each crash state at that point is built from it by taking away
// what a power cut may lose, and then "-undo" must give back original (the
// files a user sees) or refuse where the state is the start already.
Outcome Explore(const Scratch& s, const Command& c, const Tree& original) {
  Outcome out;
  const auto began = Clock::now();
  const std::string said = s.Log() + ".said";

  // The whole run: its operations counted, and the log replayed to the end
  // must give exactly what the disk holds, or a write escaped the log.
  c.prepare();
  Model whole(s.Work());
  const Tree before = ReadTree(s.Work());
  std::remove(s.Log().c_str());
  std::remove(s.Count().c_str());
  const Ran ran = RunProgram(s.Work(), c.args, s.Log(), s.Tmp(), "", 0, s.Count());
  EXPECT_EQ(ran.code, 0) << "the run itself failed";
  EXPECT_NE(ReadTree(s.Work()), before) << "the run changed nothing";
  const int64_t operations = std::atoll(testutil::ReadText(s.Count()).c_str());
  EXPECT_GT(operations, 0) << "no write-side operation was counted";
  {
    const std::vector<Op> ops = ReadLog(s.Log());
    EXPECT_FALSE(ops.empty()) << "no change was logged";
    for (const Op& op : ops) whole.Play(op);
    const std::string diff = FirstDifference(Modelled(whole, Cut{}), ReadDisk(s.Work()));
    EXPECT_EQ(diff, "") << "at the end of the run";
    if (!diff.empty()) {
      ++out.unlogged;
      Tell(out.failures, "at the end of the run: " + diff);
    }
  }
  // Crash point k: just before operation k; operations + 1: after the last.
  out.points = operations + 1;
  std::mt19937 pick(static_cast<unsigned>(out.points) * 7919u + 17u);
  const size_t perPoint = kCutsPerScale * static_cast<size_t>(Scale());
  for (const int64_t k :
       PointsToVisit(out.points, kPointsPerScale * static_cast<size_t>(Scale()), pick)) {
    ++out.visited;
    if (4 * (k - 1) >= 3 * out.points) ++out.lastQuarter;
    const int64_t dieAt = k <= operations ? k : 0;
    // Runs the command to point k on a fresh start; the model then holds
    // what the program saw and what it had forced.
    auto killedRun = [&](Model& m) {
      c.prepare();
      m = Model(s.Work());
      std::remove(s.Log().c_str());
      const Ran r = RunProgram(s.Work(), c.args, s.Log(), s.Tmp(), "", dieAt);
      if (dieAt > 0 ? !r.killed : r.code != 0) {
        ++out.dieMissed;
        Tell(out.failures, "the run to point " + std::to_string(k) + " was not " +
                               (dieAt > 0 ? "killed" : "whole") + " (exit " +
                               std::to_string(r.code) + ")");
        return false;
      }
      for (const Op& op : ReadLog(s.Log())) m.Play(op);
      return true;
    };
    // The cuts of this point, each seeded by k so that a run laid again
    // draws the same ones; at most perPoint of those that differ, the first
    // (everything kept) and the second (nothing kept) always among them.
    auto cutsOf = [&](const Model& m) {
      std::mt19937 rng(static_cast<unsigned>(k) * 2654435761u + 1u);
      return CutsAt(m, rng, 2);
    };
    Model m(s.Work());
    if (!killedRun(m)) continue;
    {
      // A kill may come from one thread between another thread's change
      // and its entry: such a difference is printed, and the state built
      // from the log is still one the run went through. The end of the run
      // (above) has no such excuse.
      const std::string diff = FirstDifference(Modelled(m, Cut{}), ReadDisk(s.Work()));
      if (!diff.empty()) {
        ++out.unloggedAtKill;
        std::printf("[powercut]   at point %lld the disk is not as logged: %s\n",
                    static_cast<long long>(k), diff.c_str());
      }
    }
    const std::vector<Cut> cuts = cutsOf(m);
    std::vector<size_t> chosen;
    {
      std::unordered_set<uint64_t> seen;
      std::vector<size_t> rest;
      for (size_t i = 0; i < cuts.size(); ++i) {
        const Disk d = Modelled(m, cuts[i]);
        if (!seen.insert(HashOf(d.files, d.dirs)).second) continue;
        (i < 2 ? chosen : rest).push_back(i);
      }
      std::mt19937 rng(static_cast<unsigned>(k) * 40503u + 7u);
      std::shuffle(rest.begin(), rest.end(), rng);
      for (size_t i : rest)
        if (chosen.size() < perPoint) chosen.push_back(i);
    }
    for (size_t n = 0; n < chosen.size(); ++n) {
      // The first state is the killed run's own; each later one is built
      // on a run killed at the same point again.
      if (n > 0 && !killedRun(m)) continue;
      const std::vector<Cut> again = n > 0 ? cutsOf(m) : cuts;
      if (chosen[n] >= again.size()) continue;
      const Disk state = Modelled(m, again[chosen[n]]);
      if (n > 0) Lay(s.Work(), state.files, state.dirs);
      ++out.explored;
      const Tree crashed = Seen(state.files);
      const Ran undo = RunProgram(s.Work(), c.undoArgs, "", s.Tmp(), said);
      const Tree now = ReadTree(s.Work());
      // Restored, or left alone where there was nothing to do: the start
      // of "-undo" itself is no such state, as that undo has all to do.
      if (now == original && crashed == original) {
        ++out.leftAlone;
        continue;
      }
      if (now == original && undo.code == 0) {
        ++out.restored;
        continue;
      }
      const bool stuck = undo.code != 0 && now == crashed;
      ++(stuck ? out.stuck : out.failed);
      std::string what = Differences(now, original);
      // The undo's own reason, for whoever reads the report.
      const std::string text = testutil::ReadText(said);
      const size_t warning = text.find("WARNING");
      if (warning != std::string::npos)
        what += " [" + text.substr(warning, text.find('\n', warning) - warning) + "]";
      Tell(stuck ? out.stuckOnes : out.failures,
           "at point " + std::to_string(k) + " of " + std::to_string(out.points) + ", cut " +
               std::to_string(chosen[n]) + (crashed == before ? " (the start)" : "") +
               (crashed == Seen(Modelled(whole, Cut{}).files) ? " (the end)" : "") +
               ", undo exit " + std::to_string(undo.code) + ":" + what);
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return out;
}

void Report(const char* name, const Outcome& o) {
  std::printf(
      "[powercut] %s: %lld crash points, %zu visited (%zu in the last quarter), %zu crash states "
      "explored: %zu restored, %zu left alone, %zu stuck, %zu failed; end %s, %zu kill points not "
      "as logged, %zu runs not ended by their die point; %.1f s\n",
      name, static_cast<long long>(o.points), o.visited, o.lastQuarter, o.explored, o.restored,
      o.leftAlone, o.stuck, o.failed, o.unlogged == 0 ? "as logged" : "NOT as logged",
      o.unloggedAtKill, o.dieMissed, o.seconds);
  for (const std::string& f : o.failures) std::printf("[powercut]   failed %s\n", f.c_str());
  for (const std::string& f : o.stuckOnes) std::printf("[powercut]   stuck %s\n", f.c_str());
  std::fflush(stdout);
}

// No state may end in an undo that says it is done when it is not, that
// changes files and then refuses, or that refuses over a state other than
// the start (stuck: a way back lost). The log holds every change, every
// die point fired, and the end of the run was looked at.
void Expect(const std::string& name, const Outcome& o) {
  SCOPED_TRACE(name);
  EXPECT_GT(o.explored, 0u);
  EXPECT_GT(o.lastQuarter, 0u) << "the last quarter of the run was never cut";
  EXPECT_EQ(o.unlogged, 0u) << "a change escaped the log";
  EXPECT_EQ(o.dieMissed, 0u) << "a die point did not fire";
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

  // The command run from the tree as it is now, each time laid anew.
  Command From(const std::vector<std::string>& args, const std::vector<std::string>& undoArgs) {
    const auto start = std::make_shared<Disk>(ReadDisk(s_.Work()));
    const std::string work = s_.Work();
    return Command{[start, work] { Lay(work, start->files, start->dirs); }, args, undoArgs};
  }

  void Check(const char* name, const Command& c) {
    const Tree original = ReadTree(s_.Work());
    const Outcome o = Explore(s_, c, original);
    Report(name, o);
    Expect(name, o);
  }

  void Script(const char* name, const std::string& text) {
    testutil::WriteText(Work("run.pfs"), text);
    Check(name, From({"run.pfs"}, {"-undo", "game"}));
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
  Check("-fix", From({"-fix", "game"}, {"-undo", "game"}));
}

TEST_F(PowerCut, CompileIntoANewDirectory) {
  fs::create_directories(Work("pack"));
  for (int i = 0; i < 6; ++i) Source(700 + 1900 * size_t(i));
  for (int i = 0; i < 6; ++i)
    fs::copy_file(Work("src/s" + std::to_string(i) + ".bin"), Work("pack/f" + std::to_string(i)));
  fs::create_directories(Work("made"));
  Check("-c", From({"-c", "pack", "made"}, {"-undo", "made"}));
}

// The undo cut: each time the script runs first on the tree laid anew, so
// that its record knows the files as they are; the state that the cut
// "-undo" starts from is then all to do for the next one.
TEST_F(PowerCut, UndoItself) {
  const GameEntry& e = In(0, 3);
  const GameEntry& f = In(1, 2);
  testutil::WriteText(Work("run.pfs"), "mountfs game\n-r " + e.name + ", " +
                                           Source(size_t(e.stored) + 7000) + "\n-r " + f.name +
                                           ", " + Source(size_t(f.stored)) + "\n");
  const Tree original = ReadTree(s_.Work());
  const Command script = From({}, {});
  Command undo = From({"-undo", "game"}, {"-undo", "game"});
  const std::string work = s_.Work(), tmp = s_.Tmp();
  undo.prepare = [lay = script.prepare, work, tmp] {
    lay();
    ASSERT_EQ(RunLogged(work, {"run.pfs"}, "", tmp), 0);
  };
  const Outcome o = Explore(s_, undo, original);
  Report("-undo", o);
  Expect("-undo", o);
}

}  // namespace
