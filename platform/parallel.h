// Independent jobs spread over threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace platform {

// Runs job(i) for every i below count on up to threads threads, the calling
// one among them. When jobs raise, the error of the lowest i is raised
// again once every job has finished.
template <class Job>
void RunSideBySide(size_t count, size_t threads, const Job& job) {
  std::vector<std::exception_ptr> errors(count);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < count;) {
      try {
        job(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < std::min(threads, count); ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

inline size_t Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace platform
