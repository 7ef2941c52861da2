// Records that make a run undoable, and the commands that read them.
//
// The writers call the hooks below at the moment a file is about to change;
// with no recorder installed each hook is a pointer test. A recorder writes,
// before the change, what puts the file back, forces it to the disk, and
// only then lets the change go ahead. The undo checks every file against
// the states the record knows before it changes anything, and restores each
// file so that doing it twice changes nothing more.
//
// A record lives in <home>/pelkFS.undo/<run number>/:
//   run          the run: number, date and time, command, files named
//                outside the usual game files
//   <k>.step     the k-th change (k from 1): the file (relative to home, or
//                absolute), its kind, its size and fingerprint before, and
//                the pieces that rebuild the old file
//   <k>.data     the old bytes the step keeps
//   <k>.after    the file's size and fingerprint after the run
//   finished     written when the run ended; missing: the run was stopped
// Text files of "key value" lines; each ends with "check <hash>" over the
// lines before it, and a step names the length and hash of its data, so a
// torn or truncated record is recognised and never applied.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace undo {

inline constexpr const char* kUndoFolder = "pelkFS.undo";

// An old entry that a rebuilt file holds unchanged: length bytes that lay at
// oldOffset now lie at newOffset.
struct KeptPiece {
  int64_t oldOffset = 0;
  int64_t newOffset = 0;
  int64_t length = 0;
};
using ByteRange = std::pair<int64_t, int64_t>;  // [start, end)

// ---- hooks for the writers; each raises EFileError when the record cannot
// be written (the change must then not be made) ----

// path is replaced whole, created or removed next. open: a stream that
// already holds the file (read through it; some systems refuse a second
// open), or null.
void BeforeWholeChange(const std::string& path, const platform::FileStream* open = nullptr);
// path is about to get exactly bytes; nothing is recorded when it holds them.
void BeforeWriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// path is replaced by a file that holds the kept old pieces.
void BeforeRebuild(const std::string& path, std::vector<KeptPiece> kept,
                   const platform::FileStream* open);
// These ranges of path are about to be written in place (past the file's
// end: appended).
void BeforeRangeWrites(const std::string& path, std::vector<ByteRange> ranges,
                       const platform::FileStream* open);
// True when a recorder is installed.
bool Recording();

// Steps recorded while a batch lives are written without waiting for the
// disk; Commit forces them all to it at once, and must come before any of
// their changes is made. Without a recorder it does nothing.
class Batch {
 public:
  Batch();
  // Ends the batch; what was not committed is left as written (its changes
  // were never made).
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Raises EFileError when the disk refuses.
  void Commit();
};

// The recorder of one run. Installed while it lives; nothing is written
// until the first change.
class Recorder {
 public:
  // home: the folder whose pelkFS.undo holds the record; command: what ran;
  // named: files the run may write that are not archives, header files or
  // the table (script archives, "-cp" destinations).
  Recorder(const std::string& home, const std::string& command,
           const std::vector<std::string>& named);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Adds the state after the run of every file and marks the run finished.
  void Finish();
  // The run's number; 0 until its first change is recorded.
  int32_t Number() const;

  // Batch bodies.
  void StartBatch();
  void CommitBatch();
  void EndBatch();

  // Hook bodies.
  void Whole(const std::string& path, const platform::FileStream* open,
             const std::vector<uint8_t>* known);
  void Rebuild(const std::string& path, std::vector<KeptPiece> kept,
               const platform::FileStream* open);
  void Ranges(const std::string& path, std::vector<ByteRange> ranges,
              const platform::FileStream* open);

 private:
  struct FileState;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the commands ----

// Receives each message: severity (0 note, 1 warning) and text.
using Reporter = std::function<void(uint8_t severity, const std::string& text)>;

struct RunSummary {
  int32_t number = 0;
  std::string date;
  std::string command;
  int32_t files = 0;
  int64_t bytes = 0;
  bool finished = false;
  bool readable = true;
};
// The recorded runs of home, oldest first.
std::vector<RunSummary> ListRuns(const std::string& home);

// Undoes the newest run, or every run from the newest down to number.
// Returns 0, or 1 after a refusal (reported as a WARNING).
int UndoRuns(const std::string& home, int32_t number, const Reporter& report);
// Removes the records of run number and every older one (all: number 0).
int ForgetRuns(const std::string& home, int32_t number, const Reporter& report);

// ---- the format, for the commands and tests ----

// A fast 64-bit hash; chained by passing the previous value as seed.
uint64_t Hash64(const uint8_t* p, size_t n, uint64_t seed);

// A text record file's lines with its "check" line added.
std::string Sealed(const std::string& body);

// Texts of the commands, written once.
inline constexpr const char* kPhaseUndoing = "undoing run ";
inline constexpr const char* kPhaseForgetting = "forgetting run ";
inline std::string MsgNoRecords(const std::string& home) {
  return std::string("No undo records in ") + home;
}
inline std::string MsgRestored(const std::string& path) { return path + " restored"; }
inline std::string MsgRemoved(const std::string& path) { return path + " removed"; }
inline std::string MsgRecreated(const std::string& path) { return path + " recreated"; }
inline std::string MsgAlreadyRestored(const std::string& path) {
  return path + " is as it was before the run already";
}
inline std::string MsgChangedSince(const std::string& path) {
  return path + " was changed after the run; nothing undone";
}
inline std::string MsgDamaged(const std::string& record, const std::string& what) {
  return "record " + record + " is damaged (" + what + "); nothing undone";
}
inline std::string MsgNoSuchRun(int32_t number) {
  return "no record of run " + std::to_string(number);
}
inline std::string MsgForgotten(const std::string& record) {
  return "record " + record + " removed";
}
inline constexpr const char* kHistoryUnfinished = "unfinished";
inline constexpr const char* kPlanRecordText = "Undo record of this run: about ";
inline constexpr const char* kHistoryDamaged = "damaged";

}  // namespace undo
