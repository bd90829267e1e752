// alloc_stats / reset_alloc_peak: the native allocation counters. They count only
// in a build with TALLYFRAME_ALLOC_STATS (the alloc-stats build option), where this
// file also replaces the module's operator new and delete with counting ones.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "lib/guard.hpp"
#include "lib/registry.hpp"

#if TALLYFRAME_ALLOC_STATS
#include <malloc.h>
#endif

namespace tallyframe::py {

// Tallies the module's C++ heap traffic and hands the figures to Python. In a counting build the
// replaced global operator new and delete go through counted_new, counted_aligned_new and
// counted_delete, which update one shared AllocCounters with atomic operations and no lock.
// alloc_stats reads that object into a dict, and reset_alloc_peak lowers its high-water mark. In
// other builds nothing updates the counters, and the two Python functions still exist but report
// zeros or do nothing.
extern const Function kAllocStatsFunction;
extern const Function kResetAllocPeakFunction;
namespace {

// Byte figures are usable block sizes, not requested ones. live falls again on a free; total,
// allocations and frees only grow, and peak drops only through reset_alloc_peak.
struct AllocCounters {
  std::atomic<uint64_t> live{0};
  std::atomic<uint64_t> peak{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> frees{0};
};

#if TALLYFRAME_ALLOC_STATS
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

AllocCounters& counters() {
  static AllocCounters instance;  // constant-initialised: usable before any allocation
  return instance;
}

PyObject* alloc_stats(PyObject*, PyObject*) {
  return guarded([&] {
    AllocCounters& c = counters();
    // Five separate loads, not one snapshot: while other threads allocate, the figures may
    // disagree slightly with each other.
    const std::pair<const char*, uint64_t> fields[] = {
        {"live_bytes", c.live.load()},
        {"peak_bytes", c.peak.load()},
        {"total_allocated_bytes", c.total.load()},
        {"allocations", c.allocations.load()},
        {"frees", c.frees.load()},
    };
    Ref dict = Ref::steal(PyDict_New());
    check_status(PyDict_SetItemString(dict.get(), "enabled", kEnabled ? Py_True : Py_False));
    for (const auto& [key, value] : fields) {
      Ref number = Ref::steal(PyLong_FromUnsignedLongLong(kEnabled ? value : 0));
      check_status(PyDict_SetItemString(dict.get(), key, number.get()));
    }
    return dict.release();
  });
}

PyObject* reset_alloc_peak(PyObject*, PyObject*) {
  return guarded([&] {
    // With live at 300 and peak at 900, peak becomes 300; total, allocations and frees run on, so
    // a caller measures those by difference.
    if (kEnabled) counters().peak.store(counters().live.load());
    Py_RETURN_NONE;
  });
}

}  // namespace

const Function kAllocStatsFunction{
    {"alloc_stats", nullptr, {}},
    "Native allocation counters of the extension module.\n\n"
    "\"enabled\" is False unless the module was built with allocation counting\n"
    "(the alloc-stats build option); then every other field is zero and should be\n"
    "ignored rather than read as \"no allocations\".",
    nullptr,
    alloc_stats};

const Function kResetAllocPeakFunction{
    {"reset_alloc_peak", nullptr, {}},
    "Drop the allocation high-water mark to the current live figure, so the\n"
    "next phase can be measured on its own.",
    nullptr,
    reset_alloc_peak};

#if TALLYFRAME_ALLOC_STATS
void count_allocation(void* p) {
  if (p == nullptr) return;
  AllocCounters& c = counters();
  const uint64_t size = malloc_usable_size(p);
  c.allocations.fetch_add(1, std::memory_order_relaxed);
  c.total.fetch_add(size, std::memory_order_relaxed);
  // fetch_add returns the value before the addition, so the size is added again to get this
  // thread's own new live figure.
  const uint64_t live = c.live.fetch_add(size, std::memory_order_relaxed) + size;
  uint64_t peak = c.peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak. With live 500 and peak 400, another thread's 450 means one
  // more try, while its 600 ends the loop.
  while (live > peak && !c.peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void count_free(void* p) {
  if (p == nullptr) return;
  AllocCounters& c = counters();
  c.frees.fetch_add(1, std::memory_order_relaxed);
  // Reads the size from the block itself, so this must run before the block is freed. It is the
  // same measure count_allocation added, which keeps live balanced.
  c.live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

void* counted_new(std::size_t size, bool nothrow) {
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  count_allocation(p);
  return p;
}

void* counted_aligned_new(std::size_t size, std::align_val_t align, bool nothrow) {
  const auto alignment = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: 20 bytes at alignment 16 give 35 / 16 * 16 = 32.
  void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  count_allocation(p);
  return p;
}

void counted_delete(void* p) noexcept {
  count_free(p);
  std::free(p);
}
#endif

// The first member, the class table, is empty: this area offers functions only.
const Area kAllocStatsArea{{}, kFunctionTable<&kAllocStatsFunction, &kResetAllocPeakFunction>};

}  // namespace tallyframe::py

#if TALLYFRAME_ALLOC_STATS
using tallyframe::py::counted_aligned_new;
using tallyframe::py::counted_delete;
using tallyframe::py::counted_new;
// Replacements must be in the global namespace. The throwing forms pass false for nothrow, the
// noexcept ones true, since an exception leaving those would end the process.
void* operator new(std::size_t n) { return counted_new(n, false); }
void* operator new[](std::size_t n) { return counted_new(n, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n, true); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_new(n, a, false); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_new(n, a, false); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
// The size and alignment arguments can be dropped: the count asks the block for its size, and free
// releases blocks of both malloc and aligned_alloc.
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
#endif
