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
  std::vector<std::string> named;  // stored forms
};

GateState& State() {
  static GateState state;
  return state;
}

// Set while this thread records for the gate: the record's own files pass.
thread_local bool tRecording = false;

void Pass(const std::string& path, const platform::FileStream* open) {
  // The record's own files, as the recorder names them, without a look at
  // the disk.
  if (tRecording || path.find(kUndoFolder) != std::string::npos) return;
  GateState& g = State();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.recorder == nullptr) return;
  // What a record may not hold is no game or named file: the record's own
  // files, the log, temporary copies and work files of the run.
  if (!detail::PathAllowed(detail::StoredPath(g.home, path), g.named)) return;
  if (g.recorder->Holds(path)) return;
  tRecording = true;
  try {
    g.recorder->Whole(path, open, nullptr);
  } catch (...) {
    tRecording = false;
    throw;
  }
  tRecording = false;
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
    for (const std::string& n : named) g.named.push_back(detail::StoredPath(home, n));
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
