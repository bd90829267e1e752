// Peak heap use of run_evaluation with record collection: every heap allocation of
// this executable goes through a counting operator new.
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "check.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/thread_pool.hpp"

using namespace tallyframe;

namespace {

size_t usable_size(void* p) {
#if defined(_WIN32)
  return _msize(p);
#elif defined(__APPLE__)
  return malloc_size(p);
#else
  return malloc_usable_size(p);
#endif
}

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = g_live.fetch_add(usable_size(p)) + usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return counted_alloc(size); }
void* operator new[](size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

// K x A x I records, almost all of them empty (one image per category has
// annotations): the records dominate the run's memory, and the run must not hold
// them twice while it gathers the slots' records into one sequence.
TEST(collected_records_are_held_once) {
  const size_t K = 100, A = 4, I = 800;
  auto state = std::make_unique<EvaluatorState>();
  EvalParams& p = state->params;
  for (size_t i = 0; i < I; ++i) p.img_ids.push_back(int64_t(i + 1));
  for (size_t k = 0; k < K; ++k) p.cat_ids.push_back(int64_t(k + 1));
  p.iou_thrs = {0.5};
  p.rec_thrs = {0.0, 1.0};
  p.max_dets = {100};
  for (size_t a = 0; a < A; ++a) p.area_rng.push_back({0, 1e10});
  Boxes gt_boxes, dt_boxes;
  for (uint32_t k = 0; k < K; ++k) {
    state->gt.ids.push_back(k + 1);
    state->gt.areas.push_back(100);
    state->gt.iscrowd.push_back(0);
    state->gt.ignore.push_back(0);
    state->gt.image_index.push_back(k);
    state->gt.category_index.push_back(k);
    gt_boxes.boxes.push_back({0, 0, 10, 10});
    state->dt.ids.push_back(k + 1);
    state->dt.scores.push_back(0.9);
    state->dt.areas.push_back(100);
    state->dt.unmatched_ignore.push_back(0);
    state->dt.image_index.push_back(k);
    state->dt.category_index.push_back(k);
    dt_boxes.boxes.push_back({0, 0, 10, 10});
  }
  state->gt.geometry = std::move(gt_boxes);
  state->dt.geometry = std::move(dt_boxes);
  build_group_indexes(*state);

  const size_t records_bytes = K * A * I * sizeof(std::optional<EvalImage>);
  const size_t before = g_live.load();
  g_peak.store(before);
  RunResult result = run_evaluation(*state, true);
  const size_t peak = g_peak.load() - before;
  CHECK_EQ(result.eval_imgs.size(), K * A * I);
  CHECK(result.eval_imgs[0].has_value());
  CHECK(!result.eval_imgs[1].has_value());
  // One copy of the records, plus those of the slots in flight and some slack.
  const size_t bound =
      records_bytes + (pool_parallelism() + 1) * (records_bytes / K) + records_bytes / 8;
  CHECK(peak < bound);
  if (peak >= bound)
    std::fprintf(stderr, "peak %zu bytes for %zu bytes of records\n", peak, records_bytes);
}

TEST_MAIN()
