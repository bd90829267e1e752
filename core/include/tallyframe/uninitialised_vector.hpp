// A vector whose resize leaves new elements uninitialised, for large buffers that
// are about to be overwritten anyway: value-initialising them would write every
// page once more, on one thread, before the work that fills them starts.
//
// Buffers of a huge page or more (an evaluation's result arrays) are backed by
// transparent huge pages where the system offers them: first touched by many
// pool threads at once, 4 KiB pages fault one by one under the page table's lock,
// which cost more than the work that fills them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tallyframe {

namespace detail {
inline constexpr size_t kHugePageBytes = size_t{2} << 20;
// `bytes` rounded up to whole huge pages, aligned to one; throws std::bad_alloc.
void* allocate_huge(size_t bytes);
void free_huge(void* p) noexcept;
}  // namespace detail

template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

  static constexpr size_t kHugeCount = detail::kHugePageBytes / sizeof(T);

  T* allocate(size_t n) {
    if (n < kHugeCount) return std::allocator<T>::allocate(n);
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate_huge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n < kHugeCount) {
      std::allocator<T>::deallocate(p, n);
    } else {
      detail::free_huge(p);
    }
  }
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
