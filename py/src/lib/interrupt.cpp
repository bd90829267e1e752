/*
 * Lets Python signal handlers run during long native work: check() calls them directly while the
 * thread holds the interpreter lock, otherwise at most once per interval through
 * check_signals_released(), and a handler's exception leaves as PyErrorSet.
 */
#include "lib/interrupt.hpp"

#include <utility>

#include "tallyframe/clock.hpp"
#include "tallyframe/error.hpp"

namespace tallyframe::py {
namespace {
constexpr uint64_t kSignalIntervalNs = uint64_t{kSignalIntervalMs} * 1000000;
}  // namespace

void check_signals_released() {
  PyThreadState*& state = released_thread_state();
  check(state != nullptr, "signal check without a released interpreter lock");
  const int depth = std::exchange(gil_depth(), 1);
  PyEval_RestoreThread(state);
  const int status = PyErr_CheckSignals();
  // Stored through the reference, so the destructor of without_gil restores this state even when
  // the throw below unwinds.
  state = PyEval_SaveThread();
  gil_depth() = depth;
  if (status < 0) throw_error_set();
}

SignalCheckpoint::SignalCheckpoint() : last_released_check_ns_(monotonic_ns()) {}

void SignalCheckpoint::check() {
  if (gil_depth() > 0) {
    if (PyErr_CheckSignals() < 0) throw_error_set();
    return;
  }
  const uint64_t now = monotonic_ns();
  if (now - last_released_check_ns_ < kSignalIntervalNs) return;
  last_released_check_ns_ = now;
  check_signals_released();
}

}  // namespace tallyframe::py
