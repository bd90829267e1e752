// Letting signals in while native code runs for long.
//
// CPython runs signal handlers (Ctrl-C's KeyboardInterrupt among them) on the main
// thread only, and only when that thread holds the interpreter lock and asks. Two
// ways to ask:
//
// - SignalCheckpoint installs, for its scope, the thread's checkpoint of the core
//   (tallyframe/checkpoint.hpp), which the file reader, the JSON reader and the
//   mask pipeline's waits call now and then. With the lock held it runs the pending
//   handlers at once (cheap when none is pending); inside without_gil it takes the
//   lock back at most every kSignalIntervalMs for that. A handler's exception stays
//   set and PyErrorSet is thrown, which ends the work like any error.
// - interruptible(work) runs `work` (which must not touch Python objects) on a
//   helper thread while the calling thread waits without the lock and checks for
//   signals every kSignalIntervalMs. On a handler's exception it sets the work's
//   stop flag (its pool calls are cancelled, see StopScope in thread_pool.hpp),
//   waits for it to end and raises that exception.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/guard.hpp"
#include "lib/python.hpp"
#include "tallyframe/channel.hpp"
#include "tallyframe/checkpoint.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe::py {

inline constexpr int kSignalIntervalMs = 20;

// Work (in the units of evaluation_work, about a box pair at one threshold) below
// which a call ends within about a millisecond: not worth the helper thread that
// interruptible() starts to let signals in meanwhile.
inline constexpr uint64_t kLongRunningWork = uint64_t{1} << 20;

// Inside without_gil on this thread: takes the lock back, runs the pending signal
// handlers and releases it again. Throws PyErrorSet (the handler's exception set)
// when one raised.
void check_signals_released();

class SignalCheckpoint {
 public:
  SignalCheckpoint();
  SignalCheckpoint(const SignalCheckpoint&) = delete;
  SignalCheckpoint& operator=(const SignalCheckpoint&) = delete;

 private:
  void check();

  uint64_t last_released_check_ns_;
  const std::function<void()> function_{[this] { check(); }};
  const CheckpointScope scope_{function_};
};

// Set once by the finishing side, waited for with a timeout by the other.
class Completion {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True when set within `ms` milliseconds.
  bool wait_for(int ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// `long_running` false: work too small to be worth a thread (some tens of
// microseconds) runs here with the lock released, as without_gil.
template <class Work>
auto interruptible(Work&& work, bool long_running = true) -> decltype(work()) {
  if (!long_running) return without_gil(work);
  using Result = decltype(work());
  std::optional<Result> result;
  std::atomic<bool> stop{false};
  without_gil([&] {
    Completion done;
    ScopedThread runner([&] {
      struct Finished {
        Completion& done;
        ~Finished() { done.set(); }
      } finished{done};
      const StopScope scope(stop);
      result.emplace(work());
    });
    if (!runner.started()) {  // no thread to spare: the work runs here, uninterrupted
      result.emplace(work());
      return;
    }
    bool interrupted = false;
    while (!done.wait_for(kSignalIntervalMs)) {
      if (interrupted) continue;
      try {
        check_signals_released();
      } catch (const PyErrorSet&) {
        interrupted = true;
        stop.store(true, std::memory_order_relaxed);
      }
    }
    runner.join();
    if (interrupted) throw_error_set();  // the handler's exception is set
    if (runner.failure()) std::rethrow_exception(runner.failure());
  });
  return std::move(*result);
}

}  // namespace tallyframe::py
