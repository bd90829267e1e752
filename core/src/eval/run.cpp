// The run: every category slot on the pool, each evaluated from top to bottom:
// the IoUs and verdicts of its groups (slot.cpp, which calls the kernels and the
// matching), their evaluation records (records.cpp), then the accumulation of its
// cells (accumulate.cpp). Nothing below calls back up into this file, and none of
// the three calls another.
#include "run.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "accumulate.hpp"
#include "records.hpp"
#include "slot.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace detail {

namespace {

// Rows of one side in category slot k.
size_t slot_rows(const GroupIndex& index, size_t k) {
  if (k >= index.category_ranges.size()) return 0;
  const CategoryRange range = index.category_ranges[k];
  if (range.start >= range.end || range.end > index.runs.size()) return 0;
  const ImageRun& first = index.runs[range.start];
  const ImageRun& last = index.runs[range.end - 1];
  return size_t{last.start} + last.len - first.start;
}

}  // namespace

void for_each_slot(const EvaluatorState& state,
                   const std::function<void(size_t slot, size_t pieces)>& body) {
  const size_t K = state.category_slots;
  std::vector<std::pair<size_t, uint32_t>> work(K);  // (rows, slot)
  size_t total = 0;
  for (size_t k = 0; k < K; ++k) {
    work[k] = {slot_rows(state.dt_groups, k) + slot_rows(state.gt_groups, k),
               static_cast<uint32_t>(k)};
    total += work[k].first;
  }
  std::sort(work.begin(), work.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  const size_t all_pieces = whole_pool_pieces();
  // Each index claims the next slot when it starts, whichever thread runs it: the
  // pool hands out ranges of indexes in no order of size, and a large slot that
  // started late would end the run alone.
  std::atomic<size_t> next{0};
  parallel_for(K, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const auto [rows, slot] = work[next.fetch_add(1, std::memory_order_relaxed)];
      const double share = total > 0 ? static_cast<double>(rows) / static_cast<double>(total) : 1.0;
      body(slot, std::max<size_t>(1, static_cast<size_t>(share * static_cast<double>(all_pieces))));
    }
  });
}

}  // namespace detail

std::vector<std::optional<EvalImage>> evaluate_slot(const EvaluatorState& state, size_t slot,
                                                    size_t pieces, bool collect,
                                                    RunResult& result) {
  check(slot < state.category_slots, "slot index out of range");
  // Each phase counts only the time spent on its own work: stretches of this thread
  // that never wait, and the pool tasks, which time themselves.
  detail::SlotIous ious;
  detail::SlotEvals evals;
  detail::evaluate_slot_groups(state, slot, pieces, collect, ious, evals, &state.iou_ns,
                               &state.match_ns);
  std::vector<std::optional<EvalImage>> records;
  if (collect) records = detail::slot_records(state, ious, evals, slot);
  const detail::SlotVerdicts verdicts{ious.dt_offset, evals.dt_scores, evals.verdicts,
                                      evals.gt_range_ignore};
  detail::accumulate_slot(state.params, verdicts, pieces, slot, result, &state.accumulate_ns);
  return records;
}

RunResult run_evaluation(const EvaluatorState& state, bool collect_eval_imgs) {
  const EvalParams& params = state.params;
  // Left uninitialised: every slot writes all of its cells (store_slot), and filling
  // these 16 MB first (at COCO's defaults and 80 categories) took one thread 1.5 ms
  // before any other could start.
  RunResult result = sized_run_result(params, state.category_slots);
  // Each slot moves its records into its own slice of the result at once: the
  // K x A x I entries keep their full size when moved from, so gathering them after
  // all slots had finished would hold them twice.
  const size_t per_slot =
      collect_eval_imgs ? checked_product({result.A, params.img_ids.size()}) : 0;
  result.eval_imgs.resize(checked_product({result.K, per_slot}));
  detail::for_each_slot(state, [&](size_t slot, size_t pieces) {
    std::vector<std::optional<EvalImage>> records =
        evaluate_slot(state, slot, pieces, collect_eval_imgs, result);
    check(records.size() == per_slot, "slot records have the wrong count");
    std::move(records.begin(), records.end(),
              result.eval_imgs.begin() + static_cast<ptrdiff_t>(slot * per_slot));
  });
  return result;
}

uint64_t evaluation_work(const EvaluatorState& state) {
  const EvalParams& params = state.params;
  const double cap = static_cast<double>(detection_cap(params));
  // Per pair: its IoU, then a look at each threshold in each area range.
  const double per_pair = static_cast<double>(iou_type_traits(params.iou_type).pair_weight) +
                          static_cast<double>(std::max<size_t>(1, params.iou_thrs.size()) *
                                              std::max<size_t>(1, params.area_rng.size()));
  double work = static_cast<double>(state.gt.rows() + state.dt.rows());
  const GroupIndex &gt = state.gt_groups, &dt = state.dt_groups;
  const size_t K = std::min(gt.category_ranges.size(), dt.category_ranges.size());
  for (size_t k = 0; k < K; ++k) {
    const CategoryRange g = gt.category_ranges[k], d = dt.category_ranges[k];
    size_t i = g.start, j = d.start;
    while (i < g.end && j < d.end && i < gt.runs.size() && j < dt.runs.size()) {
      const ImageRun &x = gt.runs[i], &y = dt.runs[j];
      if (x.image != y.image) {
        (x.image < y.image ? i : j) += 1;
        continue;
      }
      work += std::min(static_cast<double>(y.len), cap) * static_cast<double>(x.len) * per_pair;
      ++i;
      ++j;
    }
  }
  constexpr double kLimit = 0x1p62;  // the answer is the same past it
  return static_cast<uint64_t>(std::min(work, kLimit));
}

}  // namespace tallyframe
