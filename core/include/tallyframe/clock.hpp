// The monotonic clock of every phase and extraction timing.
#pragma once

#include <chrono>
#include <cstdint>

namespace tallyframe {

// The monotonic clock in nanoseconds.
inline uint64_t monotonic_ns() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Nanoseconds elapsed since `start_ns` (0 if the clock seems to have gone back).
inline uint64_t elapsed_ns(uint64_t start_ns) {
  const uint64_t now = monotonic_ns();
  return now > start_ns ? now - start_ns : 0;
}

}  // namespace tallyframe
