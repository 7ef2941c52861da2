#include "fs/pelkFSahead.h"

#include <system_error>

TableReadAhead::~TableReadAhead() { Finish(); }

void TableReadAhead::Add(size_t k, TpelkBIG* big) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_ || closing_) return;
  if (read_.size() <= k) read_.resize(k + 1);
  if (read_[k].handed) return;
  read_[k].handed = true;
  // Allocated here rather than on the thread: the caller's heap has room
  // that its own work has just given back, a thread's heap of its own would
  // take fresh memory.
  read_[k].entries.reserve(big->Entries.size());
  queue_.emplace_back(k, big);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      failed_ = true;
      queue_.clear();
      return;
    }
  }
  wake_.notify_all();
}

void TableReadAhead::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and all read
    const auto [k, big] = queue_.front();
    queue_.pop_front();
    Read r;
    r.handed = true;
    r.entries.swap(read_[k].entries);
    lock.unlock();
    try {
      big->TableEntries(r.entries);
    } catch (...) {
      r.error = std::current_exception();
    }
    r.done = true;
    lock.lock();
    read_[k] = std::move(r);
  }
}

void TableReadAhead::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    // What the thread has not started on, the caller reads on every core.
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TableReadAhead::Take(size_t k, std::vector<TFatEntry>& entries) {
  if (failed_ || k >= read_.size() || !read_[k].done) return false;
  Read r = std::move(read_[k]);
  read_[k] = Read{};
  if (r.error) std::rethrow_exception(r.error);
  entries = std::move(r.entries);
  return true;
}

void TableReadAhead::Clear() {
  Finish();
  std::lock_guard<std::mutex> lock(mutex_);
  read_.clear();
  queue_.clear();
  closing_ = false;
  failed_ = false;
}
