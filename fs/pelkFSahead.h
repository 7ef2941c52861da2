// Table entries read on a thread of their own while the run goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "big/pelkBIGclass.h"

// Reading every entry's head is most of what forming the table costs. An
// archive's heads can be read as soon as it is open, while the run mounts,
// plans and works on other archives: before an archive's own tasks run, it
// is held, and what its writes changed is brought up to date afterwards
// (TpelkBIG::UpdateTable). Archives are read in the order they are handed
// over, and whoever forms the table takes what was read.
class TableReadAhead {
 public:
  TableReadAhead() = default;
  // Waits for the thread.
  ~TableReadAhead();
  TableReadAhead(const TableReadAhead&) = delete;
  TableReadAhead& operator=(const TableReadAhead&) = delete;

  // Archive k (big) may be read: nothing writes it until it is held. An
  // archive handed over before is not read again.
  void Add(size_t k, TpelkBIG* big);
  // Archive k is about to be written: returns once the thread is not
  // reading it, and takes it out of the queue if the thread has not started
  // on it (it can be handed over again). keep = false also forgets what
  // was read, for an archive that will be laid out anew.
  void Hold(size_t k, bool keep);
  // Waits for the archive being read; those not started on are left to
  // the caller. Later handovers are ignored until Clear.
  void Finish();
  // After Finish: what was read of archive k. False when k was not read
  // (not handed over, no thread could be started, or the read failed), and
  // the caller reads it itself. Archives may be taken on several threads.
  bool Take(size_t k, TpelkBIG::TableRead& read);
  // Waits for the thread and forgets everything read.
  void Clear();

 private:
  struct Read {
    bool handed = false;
    bool done = false;
    TpelkBIG::TableRead table;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;  // work queued, or closing
  std::condition_variable idle_;  // an archive's read ended
  std::deque<std::pair<size_t, TpelkBIG*>> queue_;
  std::vector<Read> read_;
  size_t reading_ = kNone;  // the archive the thread is on
  bool closing_ = false;
  bool failed_ = false;  // no thread: Take reads nothing ahead
  std::thread thread_;

  static constexpr size_t kNone = static_cast<size_t>(-1);
};
