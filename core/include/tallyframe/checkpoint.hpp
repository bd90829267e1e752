// Checkpoints: how the long single-threaded loops of the core let their caller in.
//
// A caller installs a function for its own thread with CheckpointScope. Loops that
// may run long on that thread (reading a file, waiting for the mask worker, the
// JSON reader every kCheckpointBytes of input) call checkpoint() now and then; the
// function may throw to abandon the work (the caller's own reason, such as a
// pending KeyboardInterrupt), and the loop unwinds as for any other error. Without
// a scope, checkpoint() does nothing. Other threads never see the function.
#pragma once

#include <cstddef>
#include <functional>

namespace tallyframe {

// How much JSON input the reader consumes between two checkpoints.
inline constexpr size_t kCheckpointBytes = size_t{1} << 20;

// Installs `function` for the current thread while the scope lives (scopes nest;
// the innermost one counts).
class CheckpointScope {
 public:
  explicit CheckpointScope(const std::function<void()>& function);
  ~CheckpointScope();
  CheckpointScope(const CheckpointScope&) = delete;
  CheckpointScope& operator=(const CheckpointScope&) = delete;

 private:
  const std::function<void()>* saved_;
};

// Whether a checkpoint function is installed on the current thread.
bool checkpoint_installed();

// Calls the current thread's checkpoint function, if any; propagates what it throws.
void checkpoint();

}  // namespace tallyframe
