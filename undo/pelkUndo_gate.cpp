// The gate: platform/ asks it before every change of a file, and it has the
// recorder keep what the file held first, where no writer's hook did.
#include <mutex>

#include "undo/pelkUndo.h"
#include "undo/pelkUndo_format.h"

namespace undo {

namespace {

struct GateState {
  std::mutex mutex;
  Recorder* recorder = nullptr;
  std::string home;
  std::vector<std::string> named;      // stored forms
  std::vector<std::string> namedBase;  // their names, lower case
};

std::string LowerName(const std::string& path) {
  std::string name = platform::BaseName(path);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool EndsWith(const std::string& text, const char* tail) {
  const std::string t = tail;
  return text.size() > t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

// False for a file that no record may hold, by its name alone: neither a
// game file's name nor a named file's. Most files a run writes beside the
// game's (extracted files, copies to pack) are passed without a look at
// the disk, which for a file not made yet would list its folder.
bool MayBeRecorded(const GateState& g, const std::string& path) {
  const std::string name = LowerName(path);
  if (name == "pelk.fat" || EndsWith(name, ".big") || EndsWith(name, ".bh")) return true;
  for (const std::string& n : g.namedBase) {
    if (n == name) return true;
  }
  return false;
}

GateState& State() {
  static GateState state;
  return state;
}

// Set while this thread records for the gate: the record's own files pass.
thread_local bool tRecording = false;

int64_t Pass(const std::string& path, const platform::FileStream* open) {
  // The record's own files, as the recorder names them, without a look at
  // the disk.
  if (tRecording || path.find(kUndoFolder) != std::string::npos) return 0;
  GateState& g = State();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.recorder == nullptr || !MayBeRecorded(g, path)) return 0;
  // What a record may not hold is no game or named file: the record's own
  // files, the log, temporary copies and work files of the run.
  if (!detail::PathAllowed(detail::StoredPath(g.home, path), g.named)) return 0;
  if (!g.recorder->Holds(path)) {
    tRecording = true;
    try {
      g.recorder->Whole(path, open, nullptr);
    } catch (...) {
      tRecording = false;
      throw;
    }
    tRecording = false;
  }
  // Every write to the file marks it as this run's.
  return g.recorder->KeptTime(path);
}

}  // namespace

WriteGate::WriteGate(Recorder& recorder, const std::string& home,
                     const std::vector<std::string>& named) {
  GateState& g = State();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.recorder = &recorder;
    g.home = home;
    g.named.clear();
    g.namedBase.clear();
    for (const std::string& n : named) {
      g.named.push_back(detail::StoredPath(home, n));
      g.namedBase.push_back(LowerName(g.named.back()));
    }
  }
  platform::SetChangeGate(&Pass);
}

WriteGate::~WriteGate() {
  platform::SetChangeGate(nullptr);
  GateState& g = State();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.recorder = nullptr;
}

}  // namespace undo
