// One-time initialisation under the interpreter lock.
//
// The initialiser may release the lock (an import does), so a second thread can
// arrive while the first is still working. That thread waits with the lock
// released, so the two cannot deadlock on the lock and the guard. A failed
// initialiser leaves the flag unset; the next caller tries again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/python.hpp"
#include "tallyframe/error.hpp"

namespace tallyframe::py {

struct OnceFlag {
  enum class State { kNotStarted, kRunning, kDone };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::kNotStarted;
  std::thread::id runner;
  // Set (release) after the initialiser's writes: a reader that sees it (acquire)
  // sees them, and takes no lock on the way.
  std::atomic<bool> done{false};
};

template <class Init>
void call_once_with_gil(OnceFlag& flag, Init&& init) {
  if (flag.done.load(std::memory_order_acquire)) [[likely]]
    return;
  {
    std::unique_lock lock(flag.mutex);
    if (flag.state == OnceFlag::State::kDone) return;
    if (flag.state == OnceFlag::State::kRunning && flag.runner != std::this_thread::get_id()) {
      lock.unlock();
      Py_BEGIN_ALLOW_THREADS;
      {
        std::unique_lock wait(flag.mutex);
        flag.changed.wait(wait, [&] { return flag.state != OnceFlag::State::kRunning; });
      }
      Py_END_ALLOW_THREADS;
      return call_once_with_gil(flag, init);
    }
    if (flag.state == OnceFlag::State::kRunning) return;  // re-entered by the initialiser itself
    flag.state = OnceFlag::State::kRunning;
    flag.runner = std::this_thread::get_id();
  }
  auto finish = [&](OnceFlag::State state) {
    std::lock_guard lock(flag.mutex);
    flag.state = state;
    if (state == OnceFlag::State::kDone) flag.done.store(true, std::memory_order_release);
    flag.changed.notify_all();
  };
  try {
    init();
  } catch (...) {
    finish(OnceFlag::State::kNotStarted);
    throw;
  }
  finish(OnceFlag::State::kDone);
}

// A process-wide value made from Python objects on first use (interned keys, a
// type) and kept for the life of the process. Used instead of a function-local
// static with an initialiser: a thread waiting on a static's guard stays attached
// to the interpreter, where it can hold up a free-threaded interpreter's
// stop-the-world pauses, which the initialiser may be waiting for; here it waits
// with the lock released (call_once_with_gil).
template <class T>
class OnceValue {
 public:
  template <class Make>
  const T& get(Make&& make) {
    call_once_with_gil(flag_, [&] { value_.emplace(make()); });
    check(value_.has_value(), "a process-wide value read while it is being made");
    return *value_;
  }

 private:
  OnceFlag flag_;
  std::optional<T> value_;
};

}  // namespace tallyframe::py
