// The process-wide work-stealing thread pool.
//
// Created on first use, sized from the CPUs this process may use (its affinity
// mask and its cgroup CPU quota, see cpu_limit.hpp, so containers and taskset are
// respected), rebuilt lazily in a child after fork(). Any thread may call in, several at once; the
// calling thread takes part in the work. Every entry point may be called from inside a pool task:
// a thread that waits for sub-tasks runs pending work meanwhile, so nested
// parallelism never deadlocks.
//
// Errors: when a task throws (anything: UserError, InternalFault, ...), the
// remaining unstarted tasks of that call are skipped (early stop) and the first
// exception is rethrown on the calling thread after every started task of the call
// has finished. Other calls, nested or concurrent, are unaffected.
//
// Cancellation: while a StopScope lives on a thread, the calls made there (and the
// calls nested in their ranges, on whichever thread) also stop once its flag is
// set: unstarted ranges are skipped and the call throws Cancelled after its started
// ranges have finished. Long ranges poll parallel_stop_requested() to finish early.
//
// Locks: a thread waiting inside a pool call may run any other queued task, so do not
// hold a lock across a pool call when tasks may take that same lock.
//
// Not supported: calling fork() from inside a pool task and using the pool in the
// child from that same task (the child's copy of the task waits for threads that do
// not exist there). Forking from any other point is fine.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tallyframe {

// Number of threads that take part in parallel work (workers plus the caller), >= 1.
size_t pool_parallelism();

// Caps the pool at `threads` participants (workers plus the caller), for processes
// that share a machine; 0 lifts the cap. The cap is read when a pool is built: a
// pool built under another cap is set aside with its workers asleep, and the next
// call builds one under the new cap, or takes back the one set aside under it.
// Calls already running finish on the pool they started on.
void set_pool_thread_limit(size_t threads);

// The cap set by set_pool_thread_limit, 0 when there is none.
size_t pool_thread_limit();

// Calls body(begin, end) over disjoint ranges covering [0, n), each range holding at
// least `min_task` indices (except when n itself is smaller; 0 counts as 1). Ranges
// are split recursively, and only as finely as the idle threads need. Returns when
// all ranges are done; rethrows the first exception of a range (see above).
void parallel_for(size_t n, size_t min_task,
                  const std::function<void(size_t begin, size_t end)>& body);

// Runs a and b, possibly in parallel, and returns when both are done. When one
// throws, the other is skipped if it has not started yet.
void fork_join(const std::function<void()>& a, const std::function<void()>& b);

// True when the parallel_for call whose range the current thread is running has
// been stopped by a failure in another range, or when the work the current thread
// does has been cancelled (StopScope); a long loop may poll it to give up early (its
// result is discarded anyway). False otherwise.
bool parallel_stop_requested();

// Cancels the pool calls of the current thread once `flag` is set (see above).
// Scopes nest; the innermost one counts. `flag` must outlive the scope.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>& flag);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* saved_;
};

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
