// Table entries read on a thread of their own while the run goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "big/pelkBIGclass.h"

// Reading every entry's head is most of what forming the table costs; an
// archive that nothing will write any more this run can be read while the
// tasks of the others still run. Archives are read in the order they are
// handed over, and whoever forms the table takes what was read.
class TableReadAhead {
 public:
  TableReadAhead() = default;
  // Waits for the thread.
  ~TableReadAhead();
  TableReadAhead(const TableReadAhead&) = delete;
  TableReadAhead& operator=(const TableReadAhead&) = delete;

  // Archive k (big) is settled: nothing writes it or its directory any more.
  // An archive handed over before is not read again.
  void Add(size_t k, TpelkBIG* big);
  // Waits for the archive being read; those not started on are left to
  // the caller. Later handovers are ignored until Clear.
  void Finish();
  // After Finish: archive k's entries, or what reading them raised. False
  // when k was not handed over (or no thread could be started), and the
  // caller reads it itself. Archives may be taken on several threads.
  bool Take(size_t k, std::vector<TFatEntry>& entries);
  // Waits for the thread and forgets everything read.
  void Clear();

 private:
  struct Read {
    bool handed = false;
    bool done = false;
    std::vector<TFatEntry> entries;
    std::exception_ptr error;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<size_t, TpelkBIG*>> queue_;
  std::vector<Read> read_;
  bool closing_ = false;
  bool failed_ = false;  // no thread: Take reads nothing ahead
  std::thread thread_;
};
