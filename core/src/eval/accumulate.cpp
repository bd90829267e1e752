// Accumulation of one category slot into the COCO precision / recall / scores
// arrays, the output lock, and the run entry point over all slots.
#include <algorithm>

#include "slot.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

size_t checked_product(std::initializer_list<size_t> factors) {
  size_t product = 1;
  for (size_t f : factors) {
    check(f == 0 || product <= SIZE_MAX / f, "result array size overflows");
    product *= f;
  }
  return product;
}

// One detection of the slot in the ranked list.
struct RankedEntry {
  double score;
  uint32_t group;  // position in the slot's group sequence
  uint32_t rank;   // index in that group's dt_rows
};
static_assert(sizeof(RankedEntry) == 16);

// Verdict of an entry at one threshold, as the walk reads it.
enum : uint8_t { kIgnored = 0, kTruePositive = 1, kFalsePositive = 2 };
// A recall threshold reached at the first entry before any true positive (rc 0).
constexpr size_t kBeforeFirstHit = SIZE_MAX;

struct WalkResult {
  uint64_t tp;      // true positives over the whole walk
  size_t recorded;  // recall thresholds reached
};

// Walks n entries (entry i is v[i], or v[subset[i]]), collecting the precision at
// each true positive and, per recall threshold reached, the index of the true
// positive that reached it (kBeforeFirstHit for the first entry when it is not a
// hit). Precision rises only at true positives and recall changes only there, so
// the interpolated precision (the maximum to the right) and the recall search
// need the precision at true positives alone; false positives and ignored
// entries just count. The values come from the same operations as over the full
// list, so they are bit for bit the same.
template <bool kSubset>
WalkResult walk_entries(const uint8_t* v, const uint32_t* subset, size_t n, double npig,
                        const std::vector<double>& rec_thrs, std::vector<size_t>& inds,
                        std::vector<double>& tp_precision, std::vector<uint32_t>& tp_entry) {
  tp_precision.clear();
  tp_entry.clear();
  const size_t R = rec_thrs.size();
  uint64_t tp = 0, fp = 0;
  size_t z = 0;
  // The first entry may reach thresholds at recall 0 without being a hit.
  if (n > 0) {
    const uint8_t first = v[kSubset ? subset[0] : 0];
    if (first != kTruePositive) {
      while (z < R && 0.0 >= rec_thrs[z]) inds[z++] = kBeforeFirstHit;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t verdict = v[kSubset ? subset[i] : i];
    if (verdict != kTruePositive) {
      fp += verdict == kFalsePositive;
      continue;
    }
    ++tp;
    const double tp_f = static_cast<double>(tp);
    tp_precision.push_back(tp_f / (tp_f + static_cast<double>(fp) + kEpsilon));
    tp_entry.push_back(static_cast<uint32_t>(i));
    const double rc = tp_f / npig;
    while (z < R && rc >= rec_thrs[z]) inds[z++] = tp_precision.size() - 1;
  }
  return WalkResult{tp, z};
}

std::optional<EvalImage> make_record(const EvaluatorState& state, const detail::SlotIous& ious,
                                     detail::SlotEvals& evals, size_t p, size_t slot, size_t area) {
  const EvalParams& params = state.params;
  const GroupIous group = ious.view(state, p);
  const ImageEval verdicts = evals.view(ious, p);
  const size_t T = params.iou_thrs.size(), D = group.dt_rows.size(), G = group.gt_rows.size();
  EvalImage record;
  check(group.image < params.img_ids.size(), "record: image index out of range");
  record.image_id = params.img_ids[group.image];
  if (params.use_cats) {
    check(slot < params.cat_ids.size(), "record: category slot out of range");
    record.category_id = params.cat_ids[slot];
  }
  record.area_index = area;
  record.max_det = detection_cap(params);
  record.dt_ids.reserve(D);
  for (uint32_t row : group.dt_rows) {
    check(row < state.dt.ids.size(), "record: detection id out of bounds");
    record.dt_ids.push_back(state.dt.ids[row]);
  }
  record.gt_ids.reserve(G);
  for (uint32_t position : verdicts.gt_order) {
    const uint32_t row = group.gt_rows[position];
    check(row < state.gt.ids.size(), "record: ground-truth id out of bounds");
    record.gt_ids.push_back(state.gt.ids[row]);
  }
  record.dt_scores.assign(verdicts.dt_scores.begin(), verdicts.dt_scores.end());
  record.dt_matches.assign(T * D, 0);
  record.gt_matches.assign(T * G, 0);
  for (size_t t = 0; t < T; ++t) {
    for (size_t d = 0; d < D; ++d) {
      const int32_t m = verdicts.dt_matches[t * D + d];
      if (m < 0) continue;
      record.dt_matches[t * D + d] = record.gt_ids[m];
      record.gt_matches[t * G + m] =
          record.dt_ids[d];  // later detections overwrite: the last one stays
    }
  }
  record.gt_ignore.assign(verdicts.gt_range_ignore.begin(), verdicts.gt_range_ignore.end());
  record.dt_ignore.assign(verdicts.dt_ignore.begin(), verdicts.dt_ignore.end());
  return record;
}

// Rows of one side in category slot k.
size_t slot_rows(const GroupIndex& index, size_t k) {
  if (k >= index.category_ranges.size()) return 0;
  const CategoryRange range = index.category_ranges[k];
  if (range.start >= range.end || range.end > index.runs.size()) return 0;
  const ImageRun& first = index.runs[range.start];
  const ImageRun& last = index.runs[range.end - 1];
  return size_t{last.start} + last.len - first.start;
}

// Slot indexes by descending row count, ties in slot order.
std::vector<uint32_t> slots_by_work(const EvaluatorState& state) {
  const size_t K = state.category_slots;
  std::vector<std::pair<size_t, uint32_t>> work(K);
  for (size_t k = 0; k < K; ++k) {
    work[k] = {slot_rows(state.dt_groups, k) + slot_rows(state.gt_groups, k),
               static_cast<uint32_t>(k)};
  }
  std::sort(work.begin(), work.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  std::vector<uint32_t> order(K);
  for (size_t k = 0; k < K; ++k) order[k] = work[k].second;
  return order;
}

}  // namespace

OutputLock::OutputLock(size_t precision_size, size_t recall_size)
    : precision_(precision_size, -1.0), recall_(recall_size, -1.0), scores_(precision_size, -1.0) {}

void OutputLock::check_not_poisoned() const {
  if (poisoned_) internal_fault("evaluation output lock poisoned");
}

OutputLock::Arrays OutputLock::take() {
  std::lock_guard<std::mutex> guard(mutex_);
  check_not_poisoned();
  return Arrays{std::move(precision_), std::move(recall_), std::move(scores_)};
}

namespace {

// Below this many (entry, threshold) verdicts a slot's walks stay on one thread.
constexpr size_t kMinParallelWalk = size_t{1} << 15;

// Buffers of the threshold walks, per thread (the walks never call into the pool).
struct WalkScratch {
  std::vector<double> tp_precision;  // per true positive of the walk
  std::vector<uint32_t> tp_entry;    // its index in the walk
  std::vector<size_t> inds;          // per recall threshold: a true-positive index
};

WalkScratch& walk_scratch() {
  thread_local WalkScratch scratch;
  return scratch;
}

}  // namespace

std::vector<std::optional<EvalImage>> evaluate_slot(const EvaluatorState& state, size_t slot,
                                                    bool collect, OutputLock& output) {
  const EvalParams& params = state.params;
  const size_t T = params.iou_thrs.size(), R = params.rec_thrs.size(), A = params.area_rng.size(),
               M = params.max_dets.size(), I = params.img_ids.size();
  const size_t K = state.category_slots;
  const uint64_t cap = detection_cap(params);
  check(slot < K, "slot index out of range");

  detail::SlotIous ious;
  detail::compute_slot_ious(state, slot, ious, &state.iou_ns);
  const size_t P = ious.size();

  std::vector<double> precision(checked_product({T, R, A, M}), -1.0);
  std::vector<double> scores(precision.size(), -1.0);
  std::vector<double> recall(checked_product({T, A, M}), -1.0);
  detail::SlotEvals evals;
  evals.allocate(ious, T);

  std::vector<std::optional<EvalImage>> records;
  if (collect) records.resize(checked_product({A, I}));

  std::vector<RankedEntry> ranked;
  std::vector<std::vector<uint32_t>> entries_of_m(M);  // only for caps below the detection cap
  std::vector<uint8_t> verdicts;                       // T x ranked, per area range

  // Threshold t of area range a: the walks of every detection cap, into cells
  // that no other threshold writes.
  auto walk_threshold = [&](size_t t, size_t a, double npig_f, WalkScratch& w) {
    const size_t n_all = ranked.size();
    w.inds.resize(R);
    const uint8_t* v = verdicts.data() + t * n_all;
    for (size_t m = 0; m < M; ++m) {
      const bool all = params.max_dets[m] >= cap;
      const std::vector<uint32_t>& subset = entries_of_m[m];
      const size_t n = all ? n_all : subset.size();
      auto entry = [&](size_t i) -> size_t { return all ? i : subset[i]; };
      const WalkResult walk = all ? walk_entries<false>(v, nullptr, n, npig_f, params.rec_thrs,
                                                        w.inds, w.tp_precision, w.tp_entry)
                                  : walk_entries<true>(v, subset.data(), n, npig_f, params.rec_thrs,
                                                       w.inds, w.tp_precision, w.tp_entry);
      const uint64_t tp = walk.tp;
      const size_t z = walk.recorded;
      std::vector<double>& tp_precision = w.tp_precision;
      recall[(t * A + a) * M + m] = n > 0 ? static_cast<double>(tp) / npig_f : 0.0;
      for (size_t q = tp_precision.size(); q-- > 1;) {
        if (tp_precision[q] > tp_precision[q - 1]) tp_precision[q - 1] = tp_precision[q];
      }
      for (size_t r = 0; r < R; ++r) {
        const size_t cell = ((t * R + r) * A + a) * M + m;
        if (r >= z) {
          precision[cell] = 0.0;
          scores[cell] = 0.0;
        } else if (w.inds[r] == kBeforeFirstHit) {
          // The first entry, not a hit: its precision is 0, raised by any later hit.
          precision[cell] = tp_precision.empty() ? 0.0 : tp_precision[0];
          scores[cell] = ranked[entry(0)].score;
        } else {
          precision[cell] = tp_precision[w.inds[r]];
          scores[cell] = ranked[entry(w.tp_entry[w.inds[r]])].score;
        }
      }
    }
  };

  for (size_t a = 0; a < A; ++a) {
    detail::match_slot(state, ious, a, evals, &state.match_ns);

    const uint64_t start = monotonic_ns();
    if (a == 0) {
      ranked.reserve(ious.dt_offset[P]);
      for (size_t p = 0; p < P; ++p) {
        const size_t d0 = ious.dt_offset[p];
        for (size_t l = 0; l < ious.detections(p); ++l) {
          ranked.push_back(RankedEntry{evals.dt_scores[d0 + l], static_cast<uint32_t>(p),
                                       static_cast<uint32_t>(l)});
        }
      }
      // (group, rank) makes the order total: the same as a stable sort by score.
      std::sort(ranked.begin(), ranked.end(), [](const RankedEntry& x, const RankedEntry& y) {
        if (score_before(x.score, y.score)) return true;
        if (score_before(y.score, x.score)) return false;
        return x.group != y.group ? x.group < y.group : x.rank < y.rank;
      });
      for (size_t m = 0; m < M; ++m) {
        if (params.max_dets[m] >= cap) continue;
        for (uint32_t i = 0; i < ranked.size(); ++i) {
          if (ranked[i].rank < params.max_dets[m]) entries_of_m[m].push_back(i);
        }
      }
    }

    size_t npig = 0;
    for (uint8_t flag : evals.gt_range_ignore) npig += flag == 0;
    // The walks time themselves: while this thread waits for them it may run
    // other work, which is not accumulation of this slot.
    detail::add_elapsed_since(&state.accumulate_ns, start);
    if (P > 0 && npig > 0) {
      const double npig_f = static_cast<double>(npig);
      const size_t n_all = ranked.size();
      verdicts.resize(T * n_all);
      // A large slot spreads its work over the pool, so that it does not hold up the
      // end of the run: the verdicts by stretches of ranked entries (each entry's T
      // verdicts lie together), then the thresholds, which walk independently.
      const bool spread = n_all * T >= kMinParallelWalk;
      parallel_for(n_all, spread ? kMinParallelWalk / 4 : n_all, [&](size_t begin, size_t end) {
        const uint64_t task_start = monotonic_ns();
        // Plain pointers: a byte store may alias anything, so through the vectors
        // every store would reload every buffer's address.
        uint8_t* const out = verdicts.data();
        const RankedEntry* const entries = ranked.data();
        const size_t* const dt_offset = ious.dt_offset.data();
        const uint8_t* const dt_ignore = evals.dt_ignore.data();
        const int32_t* const dt_matches = evals.dt_matches.data();
        for (size_t i = begin; i < end; ++i) {
          const RankedEntry e = entries[i];
          const size_t d0 = dt_offset[e.group];
          const size_t D = dt_offset[e.group + 1] - d0;
          const size_t base = T * d0 + e.rank;
          for (size_t t = 0; t < T; ++t) {
            const size_t at = base + t * D;
            out[t * n_all + i] =
                dt_ignore[at] ? kIgnored : (dt_matches[at] < 0 ? kFalsePositive : kTruePositive);
          }
        }
        detail::add_elapsed_since(&state.accumulate_ns, task_start);
      });
      parallel_for(T, spread ? 1 : T, [&](size_t begin, size_t end) {
        const uint64_t task_start = monotonic_ns();
        WalkScratch& w = walk_scratch();
        for (size_t t = begin; t < end; ++t) walk_threshold(t, a, npig_f, w);
        detail::add_elapsed_since(&state.accumulate_ns, task_start);
      });
    }

    if (collect) {
      size_t p = 0;
      for (size_t i = 0; i < I && p < P; ++i) {
        if (ious.groups[p].image != i) continue;
        records[a * I + i] = make_record(state, ious, evals, p, slot, a);
        ++p;
      }
      check(p == P, "record: group image out of range");
    }
  }

  output.with_arrays([&](std::vector<double>& out_precision, std::vector<double>& out_recall,
                         std::vector<double>& out_scores) {
    const size_t block = A * M;
    check(out_precision.size() == T * R * K * block && out_recall.size() == T * K * block,
          "output arrays have the wrong size");
    for (size_t t = 0; t < T; ++t) {
      for (size_t r = 0; r < R; ++r) {
        const size_t to = ((t * R + r) * K + slot) * block, from = (t * R + r) * block;
        std::copy_n(precision.begin() + from, block, out_precision.begin() + to);
        std::copy_n(scores.begin() + from, block, out_scores.begin() + to);
      }
      std::copy_n(recall.begin() + t * block, block, out_recall.begin() + (t * K + slot) * block);
    }
  });
  return records;
}

RunResult run_evaluation(const EvaluatorState& state, bool collect_eval_imgs) {
  const EvalParams& params = state.params;
  RunResult result;
  result.T = params.iou_thrs.size();
  result.R = params.rec_thrs.size();
  result.K = state.category_slots;
  result.A = params.area_rng.size();
  result.M = params.max_dets.size();
  OutputLock output(checked_product({result.T, result.R, result.K, result.A, result.M}),
                    checked_product({result.T, result.K, result.A, result.M}));
  // Each slot moves its records into its own slice of the result at once: the
  // K x A x I entries keep their full size when moved from, so gathering them after
  // all slots had finished would hold them twice.
  const size_t per_slot =
      collect_eval_imgs ? checked_product({result.A, params.img_ids.size()}) : 0;
  result.eval_imgs.resize(checked_product({result.K, per_slot}));
  // Slots differ in size by orders of magnitude, and the largest one bounds the run
  // from below: the largest start first, where the pool hands out work first.
  const std::vector<uint32_t> order = slots_by_work(state);
  parallel_for(result.K, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const size_t k = order[i];
      std::vector<std::optional<EvalImage>> records =
          evaluate_slot(state, k, collect_eval_imgs, output);
      check(records.size() == per_slot, "slot records have the wrong count");
      std::move(records.begin(), records.end(), result.eval_imgs.begin() + k * per_slot);
    }
  });
  OutputLock::Arrays arrays = output.take();
  result.precision = std::move(arrays.precision);
  result.recall = std::move(arrays.recall);
  result.scores = std::move(arrays.scores);
  return result;
}

}  // namespace tallyframe
