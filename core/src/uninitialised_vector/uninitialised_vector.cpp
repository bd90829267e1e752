// The huge-page road of UninitialisedAllocator.
#include "tallyframe/uninitialised_vector.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tallyframe::detail {

void* allocate_huge(size_t bytes) {
  if (bytes > SIZE_MAX - kHugePageBytes) throw std::bad_alloc();
  const size_t rounded = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  void* p = ::operator new(rounded, std::align_val_t{kHugePageBytes});
#if defined(__linux__)
  ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint; failure is harmless
#endif
  return p;
}

void free_huge(void* p) noexcept { ::operator delete(p, std::align_val_t{kHugePageBytes}); }

}  // namespace tallyframe::detail
