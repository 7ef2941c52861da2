#include "fs/pelkFSahead.h"

#include <algorithm>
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
  read_[k].table.entries.reserve(big->Entries.size());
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

void TableReadAhead::Hold(size_t k, bool keep) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (k >= read_.size()) return;
  const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                   [k](const auto& item) { return item.first == k; });
  if (queued != queue_.end()) {
    queue_.erase(queued);
    read_[k].handed = false;
  }
  idle_.wait(lock, [&] { return reading_ != k; });
  if (!keep) read_[k] = Read{};
}

void TableReadAhead::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and all read
    const auto [k, big] = queue_.front();
    queue_.pop_front();
    reading_ = k;
    TpelkBIG::TableRead table;
    table.entries.swap(read_[k].table.entries);
    lock.unlock();
    bool done = true;
    try {
      big->ReadTable(table);
    } catch (...) {
      // Left to whoever forms the table, who meets the error itself.
      done = false;
    }
    lock.lock();
    reading_ = kNone;
    read_[k].done = done;
    read_[k].table = std::move(table);
    idle_.notify_all();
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

bool TableReadAhead::Take(size_t k, TpelkBIG::TableRead& read) {
  if (failed_ || k >= read_.size() || !read_[k].done) return false;
  read = std::move(read_[k].table);
  read_[k] = Read{};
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
