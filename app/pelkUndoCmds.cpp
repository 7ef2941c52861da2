#include "app/pelkUndoCmds.h"

#include "app/pelkLog.h"
#include "platform/platform.h"
#include "script/PFSscnparser.h"

namespace {

// A run number as typed: digits only; -1 for anything else.
int32_t RunNumber(const std::string& text) {
  if (text.empty() || text.size() > 9) return text.empty() ? 0 : -1;
  int32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n == 0 ? -1 : n;
}

void Report(uint8_t severity, const std::string& text) { LogError(TError{severity, text}); }

bool CheckDir(const std::string& dir) {
  if (platform::DirExists(dir)) return true;
  LogLine("Can't find " + dir);
  return false;
}

}  // namespace

bool StripNoUndo(std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--no-undo") return false;
  args.erase(args.begin() + 1);
  return true;
}

UndoScope::UndoScope(bool off, const std::string& home, const std::string& command,
                     const std::vector<std::string>& named) {
  if (!off) recorder_ = std::make_unique<undo::Recorder>(home, command, named);
}

void UndoScope::Finish() {
  if (recorder_) recorder_->Finish();
  recorder_.reset();
}

UndoScope ScriptUndoScope(bool off, const std::string& scriptFile) {
  if (off) return UndoScope(true, "", "");
  const scnparser look(scriptFile, true);
  std::string home = !look.FsDir.empty() ? look.FsDir : look.FixDir;
  if (home.empty() || !platform::DirExists(home)) home = ".";
  std::vector<std::string> named;
  for (const auto& m : look.Mounts) named.push_back(m.FileName);
  for (const auto& [dest, source] : look.PlannedCopies) named.push_back(dest);
  return UndoScope(false, home, scriptFile, named);
}

int RunHistory(const std::string& dir) {
  if (!CheckDir(dir)) return 1;
  const std::vector<undo::RunSummary> runs = undo::ListRuns(dir);
  if (runs.empty()) {
    Report(0, undo::MsgNoRecords(dir));
    return 0;
  }
  int64_t total = 0;
  for (const undo::RunSummary& r : runs) {
    std::string line = std::to_string(r.number) + "   " + r.date + "   " + r.command + "   " +
                       std::to_string(r.files) + " files   " + std::to_string(r.bytes) + " bytes";
    if (!r.readable) line += std::string("   ") + undo::kHistoryDamaged;
    if (!r.finished) line += std::string("   ") + undo::kHistoryUnfinished;
    LogLine(line);
    total += r.bytes;
  }
  LogLine("Records: " + std::to_string(runs.size()) + " runs, " + std::to_string(total) + " bytes");
  return 0;
}

int RunUndo(const std::string& dir, const std::string& number) {
  if (!CheckDir(dir)) return 1;
  return undo::UndoRuns(dir, RunNumber(number), Report);
}

int RunForget(const std::string& dir, const std::string& number) {
  if (!CheckDir(dir)) return 1;
  return undo::ForgetRuns(dir, RunNumber(number), Report);
}
