// Reading records back: the history, the undo and forgetting. Every record
// is checked whole before anything it says is used, and every file is
// checked against the states the record knows before anything changes.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "undo/pelkUndo.h"
#include "undo/pelkUndo_format.h"

namespace undo {

using detail::Kind;
using detail::Run;
using detail::Source;
using detail::State;
using detail::Step;

namespace {

struct Loaded {
  Run run;
  std::string folder;
  std::string damage;  // empty when the record can be used
};

// Reads run number's record. A step whose description is torn is the last
// one of a run that was stopped while writing it: its file was not changed
// yet, so it is left out.
Loaded LoadRun(const std::string& home, int32_t number) {
  Loaded l;
  l.folder = detail::RunFolder(home, number);
  std::string text, why;
  if (!detail::ReadText(platform::JoinPath(l.folder, "run"), text)) {
    l.damage = "run: missing";
    return l;
  }
  if (!detail::ParseRun(text, l.run, why)) {
    l.damage = "run: " + why;
    return l;
  }
  if (l.run.number != number) {
    l.damage = "run: run number";
    return l;
  }
  l.run.finished = platform::FileExists(platform::JoinPath(l.folder, "finished"));
  std::set<std::string> names;
  for (const auto& e : platform::ListDir(l.folder)) names.insert(e.name);
  int32_t k = 1;
  for (;; ++k) {
    const std::string stepName = std::to_string(k) + ".step";
    if (names.count(stepName) == 0) break;
    Step step;
    if (!detail::ReadText(platform::JoinPath(l.folder, stepName), text) ||
        !detail::ParseStep(text, step, why)) {
      const bool last = names.count(std::to_string(k + 1) + ".step") == 0;
      if (last && !l.run.finished) break;
      l.damage = stepName + ": " + why;
      return l;
    }
    if (!detail::PathAllowed(step.path, l.run.named)) {
      l.damage = stepName + ": path outside the run's files: " + step.path;
      return l;
    }
    const std::string afterName = std::to_string(k) + ".after";
    if (names.count(afterName) != 0 &&
        detail::ReadText(platform::JoinPath(l.folder, afterName), text)) {
      State after;
      if (detail::ParseAfter(text, after, why)) {
        step.after = after;
        step.afterKnown = true;
      } else if (l.run.finished) {
        l.damage = afterName + ": " + why;
        return l;
      }
    }
    l.run.steps.push_back(std::move(step));
  }
  // Steps are numbered without gaps; one past a gap is a damaged record.
  for (const std::string& n : names) {
    const size_t dot = n.find('.');
    if (dot == std::string::npos) continue;
    const int32_t at = std::atoi(n.substr(0, dot).c_str());
    if (at > k && n.substr(dot) == ".step") {
      l.damage = n + ": out of order";
      return l;
    }
  }
  return l;
}

// Checks that a step's data file is whole.
bool DataIntact(const std::string& path, const Step& step) {
  try {
    platform::FileStream f(path, platform::FileStream::Mode::kRead);
    if (f.Length() != step.dataLength) return false;
    detail::ChunkBuffer buf;
    uint64_t h = 0;
    for (int64_t at = 0; at < step.dataLength; at += detail::kChunk) {
      const int64_t n = std::min(detail::kChunk, step.dataLength - at);
      uint8_t* p = buf.Get(n);
      f.ReadExact(p, n);
      h = Hash64(p, static_cast<size_t>(n), h);
    }
    return h == step.dataHash;
  } catch (const EFileError&) {
    return false;
  }
}

// How many of a file's steps (in run order) are still in effect: the file
// is in the state after steps [0, result); -1 when it is in none of the
// states the record knows.
int StepsInEffect(const std::string& full, const std::vector<const Step*>& steps) {
  for (int k = static_cast<int>(steps.size()) - 1; k >= 0; --k) {
    const Step& s = *steps[static_cast<size_t>(k)];
    Source src(full, nullptr);
    const State now = detail::StateOf(src, s.kind, s.ranges);
    // As before the step first: a step whose change failed after its
    // record was written has the same state after as before, and there is
    // nothing to take back.
    if (now == s.before) continue;
    if (s.afterKnown && now == s.after) return k + 1;
    // Stopped before the after state was written: the write-ahead leaves
    // the file either as it was (handled above) or as the run made it.
    if (!s.afterKnown) return k + 1;
    return -1;
  }
  return 0;
}

// Writes a file from pieces of others. Small pieces (entries and the pads
// between them, a few thousand in an archive) are read through a window
// over each source and written together: a system call for each would cost
// more than copying them.
class PieceWriter {
 public:
  explicit PieceWriter(platform::FileStream& out) : out_(out) { buf_.reserve(kGathered); }
  void Copy(platform::FileStream& from, int64_t offset, int64_t length) {
    if (length >= kLarge) {
      Flush();
      from.Seek(offset);
      out_.CopyFrom(from, length);
      return;
    }
    if (buf_.size() + static_cast<size_t>(length) > kGathered) Flush();
    Window& w = WindowOver(from);
    if (offset < w.start || offset + length > w.start + w.filled) {
      w.start = offset;
      w.filled = std::max<int64_t>(from.ReadAt(offset, w.bytes.get(), kWindow), 0);
      if (length > w.filled) throw EFileError("Stream read error");
    }
    const uint8_t* p = w.bytes.get() + (offset - w.start);
    buf_.insert(buf_.end(), p, p + length);
  }
  void Flush() {
    if (!buf_.empty()) out_.Write(buf_.data(), static_cast<int64_t>(buf_.size()));
    buf_.clear();
  }

 private:
  static constexpr int64_t kLarge = 64 << 10;
  static constexpr int64_t kWindow = 1 << 20;
  static constexpr size_t kGathered = 1 << 20;
  struct Window {
    const platform::FileStream* from = nullptr;
    std::unique_ptr<uint8_t[]> bytes;  // kWindow bytes, not cleared: only filled ones are read
    int64_t start = 0;
    int64_t filled = 0;
  };
  // A piece comes from the record's data or from the file as it is now.
  Window& WindowOver(const platform::FileStream& from) {
    for (Window& w : windows_) {
      if (w.from == &from) return w;
    }
    Window& w = windows_[next_++ % 2];
    if (!w.bytes) w.bytes.reset(new uint8_t[kWindow]);
    w.from = &from;
    w.filled = 0;
    return w;
  }
  platform::FileStream& out_;
  std::vector<uint8_t> buf_;
  Window windows_[2];
  size_t next_ = 0;
};

// Puts a file back to its state before step s. Doing it again on the
// result changes nothing.
void Restore(const std::string& home, const std::string& folder, int32_t k, const Step& s) {
  const std::string full = detail::FullPath(home, s.path);
  const std::string dataPath = platform::JoinPath(folder, std::to_string(k) + ".data");
  switch (s.kind) {
    case Kind::kCreated:
      platform::ClearReadOnly(full);
      if (platform::FileExists(full) && !platform::DeleteFile(full))
        throw EFileError("Cannot delete file " + full);
      break;
    case Kind::kWhole: {
      platform::FileStream data(dataPath, platform::FileStream::Mode::kRead);
      if (platform::FileExists(full)) platform::ClearReadOnly(full);
      platform::ReplacingFile out(full);
      out.Stream().CopyFrom(data, s.dataLength);
      data.Close();
      out.Commit();
      break;
    }
    case Kind::kRanges: {
      platform::FileStream data(dataPath, platform::FileStream::Mode::kRead);
      platform::ClearReadOnly(full);
      platform::FileStream f(full, platform::FileStream::Mode::kReadWrite);
      for (const ByteRange& r : s.ranges) {
        f.Seek(r.first);
        f.CopyFrom(data, r.second - r.first);
      }
      f.Seek(s.before.size);
      f.Truncate();
      break;
    }
    case Kind::kRebuilt: {
      platform::FileStream data(dataPath, platform::FileStream::Mode::kRead);
      platform::FileStream now(full, platform::FileStream::Mode::kRead);
      const int64_t nowLen = now.Length();
      platform::ClearReadOnly(full);
      platform::ReplacingFile out(full);
      PieceWriter write(out.Stream());
      for (const detail::Piece& p : s.pieces) {
        if (p.fromData) {
          write.Copy(data, p.offset, p.length);
        } else {
          if (p.offset > nowLen || p.length > nowLen - p.offset)
            throw EFileError("Stream read error");
          write.Copy(now, p.offset, p.length);
        }
      }
      write.Flush();
      now.Close();
      out.Commit();
      break;
    }
  }
}

void RemoveRecord(const std::string& folder) {
  // The step descriptions go first: a record stopped half-way through its
  // removal is then plainly a damaged one, never a partial one that looks
  // whole.
  for (const auto& e : platform::ListDir(folder)) {
    if (e.name.size() > 5 && e.name.compare(e.name.size() - 5, 5, ".step") == 0)
      platform::DeleteFile(platform::JoinPath(folder, e.name));
  }
  platform::DeleteFile(platform::JoinPath(folder, "run"));
  for (const auto& e : platform::ListDir(folder))
    platform::DeleteFile(platform::JoinPath(folder, e.name));
  platform::RemoveDir(folder);
}

// Once no record is left the numbers start again from 1.
void TidyUndoFolder(const std::string& home) {
  if (!detail::RunNumbers(home).empty()) return;
  const std::string base = platform::JoinPath(home, kUndoFolder);
  platform::DeleteFile(platform::JoinPath(base, "next"));
  platform::RemoveDir(base);
}

std::string Phase(int32_t number) { return kPhaseUndoing + std::to_string(number) + ": "; }

}  // namespace

std::vector<RunSummary> ListRuns(const std::string& home) {
  std::vector<RunSummary> out;
  for (int32_t n : detail::RunNumbers(home)) {
    RunSummary s;
    s.number = n;
    const Loaded l = LoadRun(home, n);
    s.readable = l.damage.empty();
    s.date = l.run.date;
    s.command = l.run.command;
    s.finished = l.run.finished;
    std::set<std::string> paths;
    for (const Step& st : l.run.steps) paths.insert(st.path);
    s.files = static_cast<int32_t>(paths.size());
    for (const auto& e : platform::ListDir(l.folder)) {
      const int64_t len = platform::FileLength(platform::JoinPath(l.folder, e.name));
      if (len > 0) s.bytes += len;
    }
    out.push_back(std::move(s));
  }
  return out;
}

int UndoRuns(const std::string& home, int32_t number, const Reporter& report) {
  const std::vector<int32_t> numbers = detail::RunNumbers(home);
  if (numbers.empty()) {
    report(0, MsgNoRecords(home));
    return 0;
  }
  const int32_t newest = numbers.back();
  if (number == 0) number = newest;
  if (number > newest || std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
    report(1, Phase(number) + MsgNoSuchRun(number));
    return 1;
  }
  // Every record first, newest first, each checked whole.
  std::vector<Loaded> runs;
  for (auto it = numbers.rbegin(); it != numbers.rend() && *it >= number; ++it) {
    runs.push_back(LoadRun(home, *it));
    Loaded& l = runs.back();
    if (l.damage.empty()) {
      for (size_t k = 0; k < l.run.steps.size(); ++k) {
        const std::string data = platform::JoinPath(l.folder, std::to_string(k + 1) + ".data");
        if (!DataIntact(data, l.run.steps[k])) {
          l.damage = std::to_string(k + 1) + ".data: length or checksum";
          break;
        }
      }
    }
    if (!l.damage.empty()) {
      report(1, Phase(*it) + MsgDamaged(l.folder, l.damage));
      return 1;
    }
  }
  // Then every file against what the newest run that touched it knows.
  std::set<std::string> seen;
  for (const Loaded& l : runs) {
    std::map<std::string, std::vector<const Step*>> byPath;
    for (const Step& s : l.run.steps) byPath[s.path].push_back(&s);
    for (const auto& [path, steps] : byPath) {
      const std::string full = detail::FullPath(home, path);
      if (!seen.insert(full).second) continue;
      if (StepsInEffect(full, steps) < 0) {
        report(1, Phase(l.run.number) + MsgChangedSince(full));
        return 1;
      }
    }
  }
  for (const Loaded& l : runs) {
    const std::string phase = Phase(l.run.number);
    std::map<std::string, std::vector<std::pair<int32_t, const Step*>>> byPath;
    std::vector<std::string> order;
    for (size_t k = 0; k < l.run.steps.size(); ++k) {
      const Step& s = l.run.steps[k];
      if (byPath.find(s.path) == byPath.end()) order.push_back(s.path);
      byPath[s.path].emplace_back(static_cast<int32_t>(k + 1), &s);
    }
    for (const std::string& path : order) {
      const auto& steps = byPath[path];
      const std::string full = detail::FullPath(home, path);
      std::vector<const Step*> plain;
      for (const auto& ks : steps) plain.push_back(ks.second);
      const int inEffect = StepsInEffect(full, plain);
      if (inEffect < 0) {
        report(1, phase + MsgChangedSince(full));
        return 1;
      }
      for (int i = inEffect - 1; i >= 0; --i) {
        Restore(home, l.folder, steps[static_cast<size_t>(i)].first,
                *steps[static_cast<size_t>(i)].second);
      }
      const Step& first = *steps.front().second;
      if (inEffect == 0) {
        report(0, phase + MsgAlreadyRestored(full));
      } else if (first.kind == Kind::kCreated) {
        report(0, phase + MsgRemoved(full));
      } else if (steps.back().second->afterKnown && steps.back().second->after.size < 0) {
        report(0, phase + MsgRecreated(full));
      } else {
        report(0, phase + MsgRestored(full));
      }
      detail::StopPoint();
    }
    RemoveRecord(l.folder);
  }
  TidyUndoFolder(home);
  return 0;
}

int ForgetRuns(const std::string& home, int32_t number, const Reporter& report) {
  const std::vector<int32_t> numbers = detail::RunNumbers(home);
  if (numbers.empty()) {
    report(0, MsgNoRecords(home));
    return 0;
  }
  if (number != 0 && std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
    report(1, kPhaseForgetting + std::to_string(number) + ": " + MsgNoSuchRun(number));
    return 1;
  }
  for (int32_t n : numbers) {
    if (number != 0 && n > number) break;
    const std::string folder = detail::RunFolder(home, n);
    RemoveRecord(folder);
    report(0, kPhaseForgetting + std::to_string(n) + ": " + MsgForgotten(folder));
  }
  TidyUndoFolder(home);
  return 0;
}

}  // namespace undo
