// One-time initialisation under the interpreter lock.
//
// The initialiser may release the lock (an import does), so a second thread can
// arrive while the first is still working. That thread waits with the lock
// released, so the two cannot deadlock on the lock and the guard. A failed
// initialiser leaves the flag unset; the next caller tries again.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/python.hpp"

namespace tallyframe::py {

struct OnceFlag {
  enum class State { kNotStarted, kRunning, kDone };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::kNotStarted;
  std::thread::id runner;
};

template <class Init>
void call_once_with_gil(OnceFlag& flag, Init&& init) {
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

}  // namespace tallyframe::py
