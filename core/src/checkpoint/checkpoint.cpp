/*
 * Holds a per-thread pointer to the callback that checkpoint() runs; nested scopes restore the
 * previous one, and the function must outlive its scope.
 */
#include "tallyframe/checkpoint.hpp"

namespace tallyframe {
namespace {

thread_local const std::function<void()>* tls_checkpoint = nullptr;

}  // namespace

CheckpointScope::CheckpointScope(const std::function<void()>& function) : saved_(tls_checkpoint) {
  tls_checkpoint = &function;
}

CheckpointScope::~CheckpointScope() { tls_checkpoint = saved_; }

bool checkpoint_installed() { return tls_checkpoint != nullptr; }

void checkpoint() {
  if (tls_checkpoint != nullptr) (*tls_checkpoint)();
}

}  // namespace tallyframe
