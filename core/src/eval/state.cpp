// Derived parameters and result sizes, the group indexes of a state, the LVIS
// rewrite and the timing report.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"

namespace tallyframe {

// Without use_cats everything falls into a single slot, even when cat_ids is empty.
size_t category_slots(const EvalParams& params) {
  return params.use_cats ? params.cat_ids.size() : 1;
}

// The order matters beyond the message: detection_cap takes the last entry as the largest. Equal
// neighbours pass.
void check_params(const EvalParams& params) {
  const std::vector<uint64_t>& caps = params.max_dets;
  if (!std::is_sorted(caps.begin(), caps.end())) {
    std::string list;
    for (const uint64_t cap : caps) list += (list.empty() ? "" : ", ") + std::to_string(cap);
    fail(ErrorKind::kValue,
         "max_dets must be in increasing order (COCOeval sorts maxDets), got [" + list + "]");
  }
  const size_t factors[] = {params.iou_thrs.size(), params.rec_thrs.size(), category_slots(params),
                            params.area_rng.size(), params.max_dets.size()};
  // No cells at all when any factor is 0, however large the others.
  size_t product = 1;
  bool overflows = false, empty = false;
  std::string shape;
  // The loop runs on after an overflow, so that the message can list every factor and a later 0
  // can still cancel the error: 2**40 x 2**30 x 0 has no cells and passes. Dividing SIZE_MAX tests
  // the product before it can wrap, and product stays unchanged once it would.
  for (const size_t f : factors) {
    empty = empty || f == 0;
    if (f != 0 && product > SIZE_MAX / f) overflows = true;
    if (!overflows) product *= f;
    shape += (shape.empty() ? "" : " x ") + std::to_string(f);
  }
  if (overflows && !empty)
    fail(ErrorKind::kOverflow, "iou_thrs, rec_thrs, cat_ids, area_rng and max_dets give " + shape +
                                   " result cells, which is 2**64 or more");
}

// A factor of 0 skips the division and makes the product 0, while an empty list gives 1.
size_t checked_product(std::initializer_list<size_t> factors) {
  size_t product = 1;
  for (size_t f : factors) {
    check(f == 0 || product <= SIZE_MAX / f, "result array size overflows");
    product *= f;
  }
  return product;
}

// K comes from the caller and is not derived from params. With T = 10, R = 101, K = 80, A = 4 and
// M = 3, precision and scores hold 969600 cells each, and recall, which has no R axis, holds 9600.
RunResult sized_run_result(const EvalParams& params, size_t K) {
  RunResult result;
  result.T = params.iou_thrs.size();
  result.R = params.rec_thrs.size();
  result.K = K;
  result.A = params.area_rng.size();
  result.M = params.max_dets.size();
  result.precision.resize(checked_product({result.T, result.R, result.K, result.A, result.M}));
  result.scores.resize(result.precision.size());
  result.recall.resize(checked_product({result.T, result.K, result.A, result.M}));
  return result;
}

// Relies on the ascending order that check_params enforces. Without any caps the result is 0.
uint64_t detection_cap(const EvalParams& params) {
  return params.max_dets.empty() ? 0 : params.max_dets.back();
}

// Mask IoUs may be reported as 0 when they cannot reach this floor, so it must not exceed any
// threshold in use. Thresholds 0.75 and 0.5 give 0.5 (or kMaxIouThreshold if that is smaller), and
// a negative threshold gives 0.
double prune_floor(const EvalParams& params) {
  if (params.iou_thrs.empty()) return kMaxIouThreshold;
  double floor = kMaxIouThreshold;
  for (double t : params.iou_thrs) {
    // A NaN threshold accepts every IoU, so nothing may be pruned.
    if (t != t) return 0;
    // std::min would keep the old floor for a NaN, which is why NaN is tested for separately
    // above.
    floor = std::min(floor, t);
  }
  return std::max(floor, 0.0);
}

// The slot count is set first because both indexes are built with it: a slot number has to mean
// the same category on both sides when slot_groups pairs them.
void build_group_indexes(EvaluatorState& state) {
  const uint64_t start = monotonic_ns();
  state.category_slots = category_slots(state.params);
  state.gt_groups = build_group_index(state.gt.image_index, state.gt.category_index,
                                      state.category_slots, state.params.use_cats);
  state.dt_groups = build_group_index(state.dt.image_index, state.dt.category_index,
                                      state.category_slots, state.params.use_cats);
  // Stored, not added: building the indexes again replaces the earlier time.
  state.group_index_ns.store(elapsed_ns(start), std::memory_order_relaxed);
}

namespace {

struct PairHash {
  // Only the first id is multiplied, so swapping the two ids generally changes the hash. The
  // arithmetic is unsigned because it is meant to wrap.
  size_t operator()(const std::pair<int64_t, int64_t>& p) const {
    // splitmix-style mix of the two ids; ids are often small and dense.
    uint64_t x =
        static_cast<uint64_t>(p.first) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(p.second);
    // A multiplication carries bits upwards only. The right shifts bring the high bits back down,
    // so the low bits depend on them too.
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<size_t>(x);
  }
};

}  // namespace

// Each pair in non_exhaustive is an image id and a category id. Detections of a listed pair get
// unmatched_ignore = 1, all others 0.
void configure_lvis(EvaluatorState& state, std::span<const uint8_t> gt_ignore,
                    std::span<const std::pair<int64_t, int64_t>> non_exhaustive,
                    bool preserve_crowds) {
  if (gt_ignore.size() != state.gt.rows())
    fail(ErrorKind::kValue, "LVIS ignore flags do not match ground-truth length");
  const size_t n_dt = state.dt.rows();
  const auto& img_ids = state.params.img_ids;
  const auto& cat_ids = state.params.cat_ids;
  // Everything that can fail happens before the first column changes.
  std::unordered_set<std::pair<int64_t, int64_t>, PairHash> pairs(non_exhaustive.begin(),
                                                                  non_exhaustive.end());
  std::vector<uint8_t> unmatched_ignore(n_dt, 0);
  if (!pairs.empty()) {
    check(state.dt.category_index.size() == n_dt,
          "configure_lvis: detection category column length");
    for (size_t d = 0; d < n_dt; ++d) {
      const uint32_t image = state.dt.image_index[d];
      const uint32_t category = state.dt.category_index[d];
      // Tested before the range check: the marker stands for a row left out of the evaluation and
      // is not an index. Such rows keep flag 0.
      if (image == NOT_EVALUATED || category == NOT_EVALUATED) continue;
      check(image < img_ids.size() && category < cat_ids.size(),
            "configure_lvis: index out of range");
      // The columns hold positions while the pairs hold ids, so positions are translated first:
      // with img_ids 10, 20, 30 and cat_ids 7, image 2 and category 0 look up (30, 7).
      unmatched_ignore[d] = pairs.count({img_ids[image], cat_ids[category]}) ? 1 : 0;
    }
  }
  // This replaces the whole ignore column, so flags from an earlier add_ground_truth_ignore are
  // lost unless they are part of gt_ignore.
  state.gt.ignore.assign(gt_ignore.begin(), gt_ignore.end());
  for (uint8_t& flag : state.gt.ignore) flag = flag ? 1 : 0;
  // With the crowd flags cleared, former crowd regions are compared and matched like ordinary
  // ground truths.
  if (!preserve_crowds) std::fill(state.gt.iscrowd.begin(), state.gt.iscrowd.end(), uint8_t{0});
  state.dt.unmatched_ignore = std::move(unmatched_ignore);
}

// Flags are only ever switched on: a column 1, 0, 0 with flags 0, 5, 0 becomes 1, 1, 0. The length
// is checked before any row changes.
void add_ground_truth_ignore(EvaluatorState& state, std::span<const uint8_t> flags) {
  if (flags.size() != state.gt.rows())
    fail(ErrorKind::kValue,
         "ignore flags do not match ground-truth length: " + std::to_string(flags.size()) +
             " flags for " + std::to_string(state.gt.rows()) + " ground truths");
  check(state.gt.ignore.size() == flags.size(), "add_ground_truth_ignore: ignore column length");
  for (size_t row = 0; row < flags.size(); ++row) {
    if (flags[row] != 0) state.gt.ignore[row] = 1;
  }
}

// The values are positional, so their order must follow the fields of PhaseTimings. iou_ns and
// match_ns sum the time of all pool tasks and can exceed the elapsed time. Each counter is loaded
// on its own, so a report taken during a run is no single snapshot.
PhaseTimings phase_timings(const EvaluatorState& state) {
  return PhaseTimings{state.gt_read,
                      state.dt_read,
                      state.read_blocked,
                      state.rasterise,
                      state.group_index_ns.load(std::memory_order_relaxed),
                      state.iou_ns.load(std::memory_order_relaxed),
                      state.match_ns.load(std::memory_order_relaxed),
                      state.accumulate_ns.load(std::memory_order_relaxed)};
}

}  // namespace tallyframe
