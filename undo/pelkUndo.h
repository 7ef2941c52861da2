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
//   run          the run: number, process, date and time, command, files
//                named outside the usual game files
//   <k>.step     the k-th change (k from 1): the file (relative to home, or
//                absolute), its kind, its content before (size, and the
//                fingerprint of all its bytes where the record keeps them
//                all), its stamp just before the change (size, identity,
//                change time), its fingerprint after the change where that
//                is known before it is made, and the pieces that rebuild
//                the old file
//   <k>.data     the old bytes the step keeps
//   <k>.after    the file's stamp once the run was done with it
//   finished     written when the run ended; missing: the run was stopped
//   <k>.undoing  an undo's note, before it changes the file, of what the
//                file will hold once step k is taken back
//   <k>.undone   the file's stamp once step k was taken back
// Text files of "key value" lines; each ends with "seal <HMAC-SHA-256>" over
// the lines before it, keyed by a secret of the user's own, and a step
// names the length and fingerprint (XXH3, 128 bits) of its data, so a torn,
// truncated, forged or foreign record is recognised and never applied. A
// file whose stamp is the one the record holds was touched by nobody since:
// it is restored without being read. An undone record is first renamed to
// <number>.gone, then deleted.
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

namespace detail {
struct Print;
}

inline constexpr const char* kUndoFolder = "pelkFS.undo";

// An old entry that a rebuilt file holds unchanged: length bytes that lay at
// oldOffset now lie at newOffset.
struct KeptPiece {
  int64_t oldOffset = 0;
  int64_t newOffset = 0;
  int64_t length = 0;
};
using ByteRange = std::pair<int64_t, int64_t>;  // [start, end)
// What an in-place write puts at offset at: the bytes of file, or bytes.
struct NewBytes {
  int64_t at = 0;
  std::string file;            // when not empty
  std::vector<uint8_t> bytes;  // otherwise
  int64_t fileLength = -1;     // file's length, when the writer knows it
};

// ---- hooks for the writers; each raises EFileError when the record cannot
// be written (the change must then not be made) ----

// path is replaced whole, created or removed next. open: a stream that
// already holds the file (read through it; some systems refuse a second
// open), or null.
void BeforeWholeChange(const std::string& path, const platform::FileStream* open = nullptr);
// path is about to get exactly bytes, in a new file renamed over it (its
// old file is never written again); nothing is recorded when it holds them.
void BeforeWriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// path is replaced by a file that holds the kept old pieces.
void BeforeRebuild(const std::string& path, std::vector<KeptPiece> kept,
                   const platform::FileStream* open);
// These ranges of path are about to be written in place (past the file's
// end: appended). news: what the write puts there, where it is known; the
// record keeps its print page by page, so that an undo can tell a page the
// run wrote from one somebody else changed.
void BeforeRangeWrites(const std::string& path, std::vector<ByteRange> ranges,
                       const platform::FileStream* open, const std::vector<NewBytes>& news = {});
// True when a recorder is installed.
bool Recording();

// Fingerprints the bytes a writer puts into a file that will replace path
// whole (a ReplacingFile's stream, or a new file written from its start),
// as they pass, and puts the print into the run's record before the file
// takes path's place: an undo then knows the file by its content where the
// run was stopped before its stamp was noted. Does nothing while no
// recorder is installed. Write the file from its start, in order; the
// watcher outlives every write to out.
class NewContent final : public platform::WriteWatcher {
 public:
  // out: the stream to watch, or null for one handed the watcher later.
  NewContent(const std::string& path, platform::FileStream* out = nullptr);
  ~NewContent() override;
  NewContent(const NewContent&) = delete;
  NewContent& operator=(const NewContent&) = delete;

  void Passed(int64_t at, const void* p, int64_t n) override;
  // Raises EFileError when the record cannot be written.
  void BeforeReplace() override;
  // The watcher to hand to a copy, or null while nothing is recorded.
  platform::WriteWatcher* Watcher() { return active_ ? this : nullptr; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
  bool active_ = false;
};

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

  // True when a step of this run keeps what path held before the run.
  bool Holds(const std::string& path) const;
  // The modification time each write of the run gives path, or 0.
  int64_t KeptTime(const std::string& path) const;

  // Batch bodies.
  void StartBatch();
  void CommitBatch();
  void EndBatch();

  // Hook bodies.
  // known: the bytes path gets, in a new file renamed over it.
  void Whole(const std::string& path, const platform::FileStream* open,
             const std::vector<uint8_t>* known);
  void Rebuild(const std::string& path, std::vector<KeptPiece> kept,
               const platform::FileStream* open);
  void Ranges(const std::string& path, std::vector<ByteRange> ranges,
              const platform::FileStream* open, const std::vector<NewBytes>& news);
  // path's latest step is about to be made by a file whose print is print:
  // it goes into the step, forced, before the change.
  void Expect(const std::string& path, const detail::Print& print);

 private:
  struct FileState;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the gate every write passes ----

// While one lives, every file that platform/ is about to change and that the
// record may hold (the table, archives and header files of home, the named
// files) is recorded first, whole, unless a step of the run keeps it
// already. The record's own files and the run's temporary files pass
// unrecorded. When the record cannot be written the change is refused with
// the error.
class WriteGate {
 public:
  WriteGate(Recorder& recorder, const std::string& home, const std::vector<std::string>& named);
  ~WriteGate();
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;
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
  bool foreign = false;  // sealed with another key than this user's
};
// The recorded runs of home, oldest first.
std::vector<RunSummary> ListRuns(const std::string& home);

// Undoes the newest run, or every run from the newest down to number.
// Returns 0, or 1 after a refusal (reported as a WARNING).
int UndoRuns(const std::string& home, int32_t number, const Reporter& report);
// True when an undo of run number was stopped while it removed the record:
// the next undo of that number finishes it.
bool UndoBeingFinished(const std::string& home, int32_t number);
// Removes the records of run number and every older one (all: number 0).
int ForgetRuns(const std::string& home, int32_t number, const Reporter& report);

// ---- the format, for the commands and tests ----

// The fingerprint of bytes as 32 hex digits.
std::string Fingerprint(const uint8_t* p, size_t n);

// A text record file's lines with its "seal" line added (this user's key).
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
inline std::string MsgUndoFinished(int32_t number) {
  return "the undo of run " + std::to_string(number) + " is finished";
}
inline std::string MsgNoSuchRun(int32_t number) {
  return "no record of run " + std::to_string(number);
}
inline std::string MsgForgotten(const std::string& record) {
  return "record " + record + " removed";
}
inline std::string MsgOldFormat(const std::string& record, int64_t version) {
  return "record " + record + " was written in format version " + std::to_string(version) +
         ", which this pelkFS does not read; nothing undone";
}
inline std::string MsgNotMadeHere(const std::string& record) {
  return "record " + record + " was not made here (its seal does not match); nothing undone";
}
inline std::string MsgNotRunNumber(const std::string& text) {
  return "\"" + text + "\" is not a run number (a positive number)";
}
inline std::string MsgNotPlainFile(const std::string& path) {
  return path + " is no plain file (a link, device or stream); nothing undone";
}
inline std::string MsgCannotRemoveRecord(const std::string& record) {
  return "record " + record + " could not be removed";
}
inline std::string MsgNoNumbersLeft(const std::string& folder) {
  return "no run number is left in " + folder;
}
inline constexpr const char* kHistoryUnfinished = "unfinished";
inline constexpr const char* kPlanRecordText = "Undo record of this run: about ";
inline constexpr const char* kHistoryDamaged = "damaged";
inline constexpr const char* kHistoryNotMadeHere = "not made here";

}  // namespace undo
