// Independent jobs spread over the machine's cores.
#pragma once

#include <cstddef>

#include "platform/parallel.h"

// Runs job(i) for every i below count, on as many threads as there are
// cores (the calling thread is one of them). When jobs raise, the error of
// the lowest i is raised again once every job has finished.
template <class Job>
void RunOnAllCores(size_t count, const Job& job) {
  platform::RunSideBySide(count, platform::Cores(), job);
}
