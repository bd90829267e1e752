// The process-wide work-stealing thread pool.
//
// Created on first use, sized from the CPUs this process may run on
// (sched_getaffinity), rebuilt in a child after fork(). Every entry point may be
// called from inside a pool task: a thread that waits for sub-tasks runs pending
// work meanwhile, so nested parallelism never deadlocks.
//
// Errors: when a task throws, the remaining tasks of that call are skipped
// (early stop) and the first exception is rethrown on the calling thread after
// every started task has finished.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tallyframe {

// Number of threads that take part in parallel work (workers plus the caller), >= 1.
size_t pool_parallelism();

// Calls body(begin, end) over disjoint ranges covering [0, n), each range holding at
// least `min_task` indices (except when n itself is smaller). Returns when all are done.
void parallel_for(size_t n, size_t min_task, const std::function<void(size_t begin, size_t end)>& body);

// Runs a and b, possibly in parallel, and returns when both are done.
void fork_join(const std::function<void()>& a, const std::function<void()>& b);

// Order-preserving parallel map: result[i] = f(i) for i in [0, n).
template <class T, class F>
std::vector<T> parallel_map(size_t n, size_t min_task, F&& f) {
  std::vector<std::optional<T>> slots(n);
  parallel_for(n, min_task, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) slots[i].emplace(f(i));
  });
  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace tallyframe
