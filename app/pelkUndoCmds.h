// The commands that read the records of runs (-history, -undo, -forget),
// and the start of recording for the commands that change files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs/pelkFSclass.h"
#include "platform/platform.h"
#include "undo/pelkUndo.h"

// Takes "--no-undo" off the front of args; true when it was there.
bool StripNoUndo(std::vector<std::string>& args);

// The one changing command at a time in a home folder: a lock in its record
// folder that the system drops when the process ends. Taken, it stays until
// destroyed; the record folder goes with it when nothing else is in it.
// Held by another process, it logs a FATAL naming the folder and that
// process and raises EFatalStop, before anything is changed. Where the
// record folder cannot be made nothing can be changed there either, and
// the run goes on without the lock.
class HomeLock {
 public:
  explicit HomeLock(const std::string& home);
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

 private:
  std::string folder_;
  platform::ProcessLock lock_;
};

inline std::string MsgAnotherRun(uint32_t pid, const std::string& home) {
  return "another pelkFS run" +
         (pid != 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
         " is changing " + home;
}

// The lock of home, and the recorder of a run that changes files in home
// (nothing when off) with the words of the command that it keeps, and the
// gate through which every write is recorded. Finish marks the run
// finished.
class UndoScope {
 public:
  UndoScope(bool off, const std::string& home, const std::string& command,
            const std::vector<std::string>& named = {});
  void Finish();
  // Ends the scope as Finish does, then takes the run's changes back from
  // its record, one NOTE per file: for a run that stopped with the table or
  // a header file out of step with the archives. Returns the undo's exit
  // code, or -1 when the run kept no record.
  int TakeBack();
  // The number of the run's record; 0 when it keeps none (yet), or after Finish.
  int32_t RunNumber() const;
  // The folder the record is kept for, as given.
  const std::string& Home() const { return home_; }

 private:
  std::string home_;
  std::unique_ptr<HomeLock> lock_;
  std::unique_ptr<undo::Recorder> recorder_;
  std::unique_ptr<undo::WriteGate> gate_;
};

// The recorder for a script: its home folder is the script's "mountfs"
// folder, else its "fixfs" folder, else the working folder, found by
// reading the script once without acting on it.
UndoScope ScriptUndoScope(bool off, const std::string& scriptFile);

// The line "-plan" adds: about how many bytes the record of the planned run
// would take (fs as planned; copies: the script's "-cp" destinations;
// fixDir: a folder whose table the run would form anew, or "").
std::string PlanRecordLine(const TPFS& fs, const std::map<std::string, std::string>& copies,
                           const std::string& fixDir);

// The commands; each returns the exit code. With facts, the history goes
// there instead of into lines.
int RunHistory(const std::string& dir, nlohmann::ordered_json* facts = nullptr);
// number: the run number as typed, none when the command names none.
int RunUndo(const std::string& dir, const std::optional<std::string>& number);
int RunForget(const std::string& dir, const std::optional<std::string>& number);
