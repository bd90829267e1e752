// A vector whose resize leaves new elements uninitialised, for large buffers that
// are about to be overwritten anyway: value-initialising them would write every
// page once more, on one thread, before the work that fills them starts.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace tallyframe {

template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;

}  // namespace tallyframe
