// Accumulation of one category slot into the COCO precision / recall / scores
// arrays: rank the slot's detections, walk the thresholds, store the cells.
#include "accumulate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tallyframe/clock.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/score_order.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

// A recall threshold reached at the first entry before any true positive (rc 0).
constexpr size_t kBeforeFirstHit = SIZE_MAX;

struct WalkResult {
  uint64_t tp;      // true positives over the whole walk
  size_t recorded;  // recall thresholds reached
};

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
    if (first != kVerdictTruePositive) {
      while (z < R && 0.0 >= rec_thrs[z]) inds[z++] = kBeforeFirstHit;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t verdict = v[kSubset ? subset[i] : i];
    if (verdict != kVerdictTruePositive) {
      fp += verdict == kVerdictFalsePositive;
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

// Below this many (entry, threshold) verdicts a slot's accumulation stays on one
// thread.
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

// Adds the time since `start` to the phase counter, when there is one.
void add_elapsed(std::atomic<uint64_t>* counter, uint64_t start) {
  if (counter != nullptr) counter->fetch_add(elapsed_ns(start), std::memory_order_relaxed);
}

}  // namespace

namespace {

// Below this many entries the radix passes cost more than a comparison sort.
constexpr size_t kMinRadixSort = 1024;

bool in_group_order(const RankedEntry& x, const RankedEntry& y) {
  return x.group != y.group ? x.group < y.group : x.rank < y.rank;
}

// A stable sort by descending_score_key (least significant key byte first, one
// pass per byte that not all entries share), in place of std::sort's comparisons and their
// mispredicted branches: the sort was about a tenth of a run.
void radix_sort_by_score(std::vector<RankedEntry>& entries) {
  const size_t n = entries.size();
  std::array<std::array<size_t, 256>, 8> counts{};
  for (const RankedEntry& e : entries) {
    const uint64_t key = descending_score_key(e.score);
    for (size_t b = 0; b < 8; ++b) ++counts[b][(key >> (8 * b)) & 0xff];
  }
  std::vector<RankedEntry> buffer(n);
  RankedEntry* from = entries.data();
  RankedEntry* to = buffer.data();
  for (size_t b = 0; b < 8; ++b) {
    std::array<size_t, 256>& offsets = counts[b];
    const unsigned shift = static_cast<unsigned>(8 * b);
    if (offsets[(descending_score_key(from[0].score) >> shift) & 0xff] == n) continue;
    size_t sum = 0;
    for (size_t& offset : offsets) sum += std::exchange(offset, sum);
    for (size_t i = 0; i < n; ++i) {
      to[offsets[(descending_score_key(from[i].score) >> shift) & 0xff]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != entries.data()) std::copy_n(from, n, entries.data());
}

}  // namespace

void sort_ranked(std::vector<RankedEntry>& entries) {
  // Entries built in (group, rank) order, as the evaluation builds them, need only
  // a stable sort by score.
  if (entries.size() >= kMinRadixSort &&
      std::is_sorted(entries.begin(), entries.end(), in_group_order)) {
    radix_sort_by_score(entries);
    return;
  }
  // (group, rank) makes the order total: the same as a stable sort by score.
  std::sort(entries.begin(), entries.end(), [](const RankedEntry& x, const RankedEntry& y) {
    return ranked_before(x.score, std::pair{x.group, x.rank}, y.score, std::pair{y.group, y.rank});
  });
}

void start_slot_accumulation(const EvalParams& params, std::span<const RankedEntry> ranked,
                             SlotAccumulation& acc) {
  const size_t T = params.iou_thrs.size(), R = params.rec_thrs.size(), A = params.area_rng.size(),
               M = params.max_dets.size();
  const uint64_t cap = detection_cap(params);
  acc.precision.assign(checked_product({T, R, A, M}), -1.0);
  acc.scores.assign(acc.precision.size(), -1.0);
  acc.recall.assign(checked_product({T, A, M}), -1.0);
  acc.entries_of_m.assign(M, {});
  acc.inds.assign(R, 0);
  check(ranked.size() <= UINT32_MAX, "too many ranked detections in one slot");
  for (size_t m = 0; m < M; ++m) {
    if (params.max_dets[m] >= cap) continue;
    for (uint32_t i = 0; i < ranked.size(); ++i) {
      if (ranked[i].rank < params.max_dets[m]) acc.entries_of_m[m].push_back(i);
    }
  }
}

namespace {

// Within each run of tied scores (entries [s, e) of the walk), true positives
// first or last, the rest in their order: the best and the worst order of the
// run for every precision of the walk.
template <class ScoreAt>
void reorder_ties(TieOrder ties, size_t n, ScoreAt score_at, std::vector<uint8_t>& walk) {
  const bool hits_first = ties == TieOrder::kHitsFirst;
  auto first = [&](uint8_t verdict) { return (verdict == kVerdictTruePositive) == hits_first; };
  for (size_t s = 0; s < n;) {
    const double score = score_at(s);
    size_t e = s + 1;
    while (e < n && !score_before(score, score_at(e))) ++e;
    if (e - s > 1)
      std::stable_partition(walk.begin() + static_cast<ptrdiff_t>(s),
                            walk.begin() + static_cast<ptrdiff_t>(e), first);
    s = e;
  }
}

// The cells of area range `a`, walked with the given buffers: the cells of each
// area range lie together, apart from the others', so area ranges may be filled at
// once.
void accumulate_thresholds(const EvalParams& params, std::span<const RankedEntry> ranked,
                           std::span<const uint8_t> verdicts, double npig_f, size_t a,
                           SlotAccumulation& acc, std::vector<double>& tp_precision,
                           std::vector<uint32_t>& tp_entry, std::vector<size_t>& inds,
                           TieOrder ties = TieOrder::kInput) {
  const size_t T = params.iou_thrs.size(), R = params.rec_thrs.size(), M = params.max_dets.size();
  const uint64_t cap = detection_cap(params);
  const size_t n_all = ranked.size();
  inds.resize(R);
  std::vector<uint8_t> tied;  // a cell's verdicts in walk order, when ties are reordered
  for (size_t m = 0; m < M; ++m) {
    const bool all = params.max_dets[m] >= cap;
    const std::vector<uint32_t>& subset = acc.entries_of_m[m];
    const size_t n = all ? n_all : subset.size();
    auto entry = [&](size_t i) -> size_t { return all ? i : subset[i]; };
    for (size_t t = 0; t < T; ++t) {
      if (parallel_stop_requested()) return;  // the cells of a cancelled call are discarded
      const uint8_t* v = verdicts.data() + t * n_all;
      if (ties != TieOrder::kInput) {
        // The cell's verdicts in walk order, each run of tied scores reordered; a
        // position keeps its score, so the score cells stay the ranked entries'.
        tied.resize(n);
        for (size_t i = 0; i < n; ++i) tied[i] = v[entry(i)];
        reorder_ties(ties, n, [&](size_t i) { return ranked[entry(i)].score; }, tied);
        v = tied.data();
      }
      const WalkResult walk = all || ties != TieOrder::kInput
                                  ? walk_entries<false>(v, nullptr, n, npig_f, params.rec_thrs,
                                                        inds, tp_precision, tp_entry)
                                  : walk_entries<true>(v, subset.data(), n, npig_f, params.rec_thrs,
                                                       inds, tp_precision, tp_entry);
      const size_t z = walk.recorded;
      acc.recall[(a * T + t) * M + m] = n > 0 ? static_cast<double>(walk.tp) / npig_f : 0.0;
      for (size_t q = tp_precision.size(); q-- > 1;) {
        if (tp_precision[q] > tp_precision[q - 1]) tp_precision[q - 1] = tp_precision[q];
      }
      for (size_t r = 0; r < R; ++r) {
        const size_t cell = ((a * T + t) * R + r) * M + m;
        if (r >= z) {
          acc.precision[cell] = 0.0;
          acc.scores[cell] = 0.0;
        } else if (inds[r] == kBeforeFirstHit) {
          // The first entry, not a hit: its precision is 0, raised by any later hit.
          acc.precision[cell] = tp_precision.empty() ? 0.0 : tp_precision[0];
          acc.scores[cell] = ranked[entry(0)].score;
        } else {
          acc.precision[cell] = tp_precision[inds[r]];
          acc.scores[cell] = ranked[entry(tp_entry[inds[r]])].score;
        }
      }
    }
  }
}

void check_accumulation_sizes(const EvalParams& params, std::span<const RankedEntry> ranked,
                              std::span<const uint8_t> verdicts, size_t area,
                              const SlotAccumulation& acc) {
  const size_t T = params.iou_thrs.size(), R = params.rec_thrs.size(), A = params.area_rng.size(),
               M = params.max_dets.size();
  check(area < A && verdicts.size() == T * ranked.size() && acc.recall.size() == T * A * M &&
            acc.entries_of_m.size() == M && acc.inds.size() == R,
        "accumulate: buffers have the wrong size");
}

}  // namespace

void accumulate_area(const EvalParams& params, std::span<const RankedEntry> ranked,
                     std::span<const uint8_t> verdicts, uint64_t npig, size_t area,
                     SlotAccumulation& acc, TieOrder ties) {
  check_accumulation_sizes(params, ranked, verdicts, area, acc);
  if (npig == 0) return;
  accumulate_thresholds(params, ranked, verdicts, static_cast<double>(npig), area, acc,
                        acc.tp_precision, acc.tp_entry, acc.inds, ties);
}

void store_slot(const SlotAccumulation& acc, const EvalParams& params, size_t slot, size_t K,
                std::span<double> precision, std::span<double> recall, std::span<double> scores) {
  const size_t T = params.iou_thrs.size(), R = params.rec_thrs.size(), A = params.area_rng.size(),
               M = params.max_dets.size();
  const size_t block = A * M;
  check(slot < K && precision.size() == T * R * K * block && scores.size() == precision.size() &&
            recall.size() == T * K * block && acc.precision.size() == T * R * block &&
            acc.scores.size() == acc.precision.size() && acc.recall.size() == T * block,
        "output arrays have the wrong size");
  // Cell by cell: runs of M cells (three at COCO's defaults) are too short to be
  // worth a copy call each.
  for (size_t a = 0; a < A; ++a) {
    for (size_t t = 0; t < T; ++t) {
      for (size_t r = 0; r < R; ++r) {
        const size_t to = ((t * R + r) * K + slot) * block + a * M;
        const size_t from = ((a * T + t) * R + r) * M;
        for (size_t m = 0; m < M; ++m) {
          precision[to + m] = acc.precision[from + m];
          scores[to + m] = acc.scores[from + m];
        }
      }
      const size_t to = (t * K + slot) * block + a * M, from = (a * T + t) * M;
      for (size_t m = 0; m < M; ++m) recall[to + m] = acc.recall[from + m];
    }
  }
}

namespace detail {

void accumulate_slot(const EvalParams& params, const SlotVerdicts& slot_verdicts, size_t pieces,
                     size_t slot, RunResult& result, std::atomic<uint64_t>* accumulate_ns) {
  const size_t T = params.iou_thrs.size(), A = params.area_rng.size();
  const std::span<const size_t> dt_offset = slot_verdicts.dt_offset;
  check(!dt_offset.empty() && dt_offset.back() == slot_verdicts.dt_scores.size() &&
            slot_verdicts.verdicts.size() == A * T * slot_verdicts.dt_scores.size() &&
            (A == 0 || slot_verdicts.gt_ignored.size() % A == 0),
        "accumulate: slot verdicts have the wrong size");
  const size_t P = dt_offset.size() - 1, total_d = slot_verdicts.dt_scores.size();
  const size_t total_g = A > 0 ? slot_verdicts.gt_ignored.size() / A : 0;

  // Without area ranges there are no cells: nothing to rank, and no time to count.
  const uint64_t start = monotonic_ns();
  std::vector<RankedEntry> ranked;
  if (A > 0) {
    ranked.reserve(total_d);
    for (size_t p = 0; p < P; ++p) {
      const size_t d0 = dt_offset[p];
      for (size_t l = 0; l < dt_offset[p + 1] - d0; ++l) {
        ranked.push_back(RankedEntry{slot_verdicts.dt_scores[d0 + l], static_cast<uint32_t>(p),
                                     static_cast<uint32_t>(l)});
      }
    }
    sort_ranked(ranked);
  }
  SlotAccumulation acc;
  start_slot_accumulation(params, ranked, acc);
  const size_t n_all = ranked.size();
  if (A > 0) add_elapsed(accumulate_ns, start);

  // One area range: its verdicts in rank order (threshold-major, `verdicts` is the
  // buffer), then the threshold walks, all on this thread, which wrote what the
  // walks read.
  auto accumulate_one = [&](size_t a, std::vector<uint8_t>& verdicts) {
    const uint64_t area_start = monotonic_ns();
    size_t npig = 0;
    for (uint8_t flag : slot_verdicts.gt_ignored.subspan(a * total_g, total_g)) npig += flag == 0;
    verdicts.resize(T * n_all);
    check_accumulation_sizes(params, ranked, verdicts, a, acc);
    if (P > 0 && npig > 0) {
      // Plain pointers and local sizes: a byte store may alias anything, so through
      // the vectors and the captured sizes every store would reload them.
      const size_t thresholds = T, entries_count = n_all;
      uint8_t* const out = verdicts.data();
      const RankedEntry* const entries = ranked.data();
      const size_t* const offsets = dt_offset.data();
      const uint8_t* const slot_area_verdicts = slot_verdicts.verdicts.data() + a * total_d * T;
      for (size_t i = 0; i < entries_count; ++i) {
        const RankedEntry e = entries[i];
        const uint8_t* const from = slot_area_verdicts + (offsets[e.group] + e.rank) * thresholds;
        for (size_t t = 0; t < thresholds; ++t) out[t * entries_count + i] = from[t];
      }
      WalkScratch& w = walk_scratch();
      accumulate_thresholds(params, ranked, verdicts, static_cast<double>(npig), a, acc,
                            w.tp_precision, w.tp_entry, w.inds);
    }
    add_elapsed(accumulate_ns, area_start);
  };
  // A slot cut into pieces takes its area ranges on several threads too, so that it
  // does not hold up the end of the run; each area range's cells lie together.
  if (pieces > 1 && n_all * T >= kMinParallelWalk) {
    parallel_for(A, 1, [&](size_t begin, size_t end) {
      std::vector<uint8_t> verdicts;
      for (size_t a = begin; a < end; ++a) accumulate_one(a, verdicts);
    });
  } else {
    std::vector<uint8_t> verdicts;
    for (size_t a = 0; a < A; ++a) accumulate_one(a, verdicts);
  }
  store_slot(acc, params, slot, result.K, result.precision, result.recall, result.scores);
}

}  // namespace detail
}  // namespace tallyframe
