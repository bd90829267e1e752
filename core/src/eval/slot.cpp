// IoU and matching phases over all groups of one category slot, and the
// evaluation records of their verdicts.
#include "slot.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "tallyframe/error.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe::detail {

namespace {

constexpr size_t kMinGroupsPerTask = 64;
// Work units (about one box pair each) below which a chunk is not worth a task: a
// wake-up and a steal cost about as much as a few thousand box IoUs.
constexpr size_t kMinChunkWork = size_t{1} << 14;
// Chunks per pool thread for the whole of a run's work (a slot in a run gets its
// share of them): enough for the pool to balance groups whose sizes differ by
// orders of magnitude.
constexpr size_t kChunksPerThread = 4;

// Scratch of the thread that runs a task. Task bodies never call into the pool, so
// one thread never runs two bodies at once and the buffers are never shared.
IouScratch& iou_scratch() {
  thread_local IouScratch scratch;
  return scratch;
}

MatchScratch& match_scratch() {
  thread_local MatchScratch scratch;
  return scratch;
}

// The IoU matrix and match output of the group a thread is matching.
struct GroupScratch {
  std::vector<double> ious;
  MatchOutput output;
};

GroupScratch& group_scratch() {
  thread_local GroupScratch scratch;
  return scratch;
}

// Cuts the groups into about `pieces` chunks of equal work (sorting a run, the
// pairs, and the per-detection and per-ground-truth passes), each holding at least
// kMinGroupsPerTask groups; a slot with little work stays one chunk.
void cut_chunks(const EvaluatorState& state, size_t pieces, SlotIous& out) {
  const size_t P = out.groups.size();
  out.chunks.assign(1, 0);
  if (pieces < 2 || P < 2 * kMinGroupsPerTask) {
    out.chunks.push_back(P);
    return;
  }
  const size_t weight = iou_type_traits(state.params.iou_type).pair_weight;
  auto work = [&](size_t p) {
    const Group& group = out.groups[p];
    const size_t run = group.dt ? group.dt->len : 0;
    const size_t G = group.gt ? group.gt->len : 0;
    return 1 + run + G + weight * out.detections(p) * G;
  };
  size_t total = 0;
  for (size_t p = 0; p < P; ++p) total += work(p);
  const size_t target = std::max(kMinChunkWork, total / pieces + 1);
  size_t start = 0, sum = 0;
  for (size_t p = 0; p < P; ++p) {
    sum += work(p);
    if (p + 1 - start >= kMinGroupsPerTask && sum >= target && P - (p + 1) >= kMinGroupsPerTask) {
      out.chunks.push_back(p + 1);
      start = p + 1;
      sum = 0;
    }
  }
  out.chunks.push_back(P);
}

// Runs body(begin, end) over the slot's groups, one pool task per chunk at the
// finest split.
template <class Body>
void for_each_chunk(const SlotIous& ious, const Body& body) {
  const size_t chunks = ious.chunks.size() - 1;
  if (chunks == 1) {
    body(ious.chunks[0], ious.chunks[1]);
    return;
  }
  parallel_for(chunks, 1,
               [&](size_t begin, size_t end) { body(ious.chunks[begin], ious.chunks[end]); });
}

}  // namespace

GroupIous SlotIous::view(const EvaluatorState& state, size_t p) const {
  const Group& group = groups[p];
  GroupIous v;
  v.dt_rows = std::span<const uint32_t>(dt_rows).subspan(dt_offset[p], detections(p));
  // Without the matrices (evaluate_slot_groups) the view has rows only.
  if (!ious.empty()) {
    v.ious =
        std::span<const double>(ious).subspan(iou_offset[p], iou_offset[p + 1] - iou_offset[p]);
  }
  if (group.gt) v.gt_rows = state.gt_groups.rows(*group.gt);
  v.image = group.image;
  return v;
}

namespace {

// The slot's groups, their offsets, room for their detection rows, and the chunks;
// room for the IoU matrices only when `with_ious`.
void prepare_slot(const EvaluatorState& state, size_t slot, size_t pieces, SlotIous& out,
                  bool with_ious) {
  slot_groups(state.gt_groups, state.dt_groups, slot, out.groups);
  const size_t P = out.groups.size();
  const uint64_t cap = detection_cap(state.params);
  out.dt_offset.assign(P + 1, 0);
  out.iou_offset.assign(P + 1, 0);
  for (size_t p = 0; p < P; ++p) {
    const Group& group = out.groups[p];
    const size_t D = group_detection_count(group, cap);
    const size_t G = group.gt ? group.gt->len : 0;
    out.dt_offset[p + 1] = out.dt_offset[p] + D;
    out.iou_offset[p + 1] = out.iou_offset[p] + D * G;
  }
  out.dt_rows.assign(out.dt_offset[P], 0);
  if (with_ious) {
    out.ious.assign(out.iou_offset[P], 0.0);
  } else {
    out.ious.clear();
  }
  cut_chunks(state, pieces, out);
}

std::span<uint32_t> group_rows(SlotIous& ious, size_t p) {
  return std::span<uint32_t>(ious.dt_rows.data() + ious.dt_offset[p], ious.detections(p));
}

}  // namespace

void compute_slot_ious(const EvaluatorState& state, size_t slot, SlotIous& out,
                       std::atomic<uint64_t>* busy_ns) {
  const uint64_t start = monotonic_ns();
  prepare_slot(state, slot, whole_pool_pieces(), out, true);
  add_elapsed_since(busy_ns, start);
  for_each_chunk(out, [&](size_t begin, size_t end) {
    const uint64_t task_start = monotonic_ns();
    IouScratch& scratch = iou_scratch();
    for (size_t p = begin; p < end && !parallel_stop_requested(); ++p) {
      std::span<double> ious(out.ious.data() + out.iou_offset[p],
                             out.iou_offset[p + 1] - out.iou_offset[p]);
      compute_group_ious(state, out.groups[p], group_rows(out, p), ious, scratch);
    }
    add_elapsed_since(busy_ns, task_start);
  });
}

void SlotEvals::allocate(const SlotIous& ious, size_t thresholds, size_t areas, bool keep_matches) {
  T = thresholds;
  keeps_matches = keep_matches;
  const size_t P = ious.size();
  gt_offset.assign(P + 1, 0);
  for (size_t p = 0; p < P; ++p) {
    gt_offset[p + 1] = gt_offset[p] + (ious.groups[p].gt ? ious.groups[p].gt->len : 0);
  }
  total_d = ious.dt_offset[P];
  total_g = gt_offset[P];
  // Every group writes all of its entries: no initial values are needed.
  dt_scores.resize(total_d);
  verdicts.resize(areas * total_d * T);
  dt_matches.resize(keep_matches ? areas * T * total_d : 0);
  dt_ignore.resize(keep_matches ? areas * T * total_d : 0);
  gt_range_ignore.resize(areas * total_g);
  gt_order.resize(areas * total_g);
}

ImageEval SlotEvals::view(const SlotIous& ious, size_t p, size_t area, MatchOutput* scratch) {
  const size_t d0 = ious.dt_offset[p], D = ious.detections(p);
  const size_t g0 = area * total_g + gt_offset[p], G = gt_offset[p + 1] - gt_offset[p];
  const size_t v0 = T * (area * total_d + d0);
  std::span<int32_t> matches;
  std::span<uint8_t> ignored;
  if (keeps_matches) {
    matches = std::span<int32_t>(dt_matches).subspan(v0, T * D);
    ignored = std::span<uint8_t>(dt_ignore).subspan(v0, T * D);
  } else {
    check(scratch != nullptr, "slot verdicts: matches were not kept");
    scratch->dt_matches.resize(T * D);
    scratch->dt_ignore.resize(T * D);
    matches = scratch->dt_matches;
    ignored = scratch->dt_ignore;
  }
  return ImageEval{std::span<double>(dt_scores).subspan(d0, D),
                   matches,
                   ignored,
                   std::span<uint8_t>(gt_range_ignore).subspan(g0, G),
                   std::span<uint32_t>(gt_order).subspan(g0, G),
                   std::span<uint8_t>(verdicts).subspan(v0, T * D)};
}

std::span<const uint8_t> SlotEvals::area_verdicts(size_t area) const {
  return std::span<const uint8_t>(verdicts).subspan(area * total_d * T, total_d * T);
}

std::span<const uint8_t> SlotEvals::area_gt_ignored(size_t area) const {
  return std::span<const uint8_t>(gt_range_ignore).subspan(area * total_g, total_g);
}

void evaluate_slot_groups(const EvaluatorState& state, size_t slot, size_t pieces,
                          bool keep_matches, SlotIous& ious, SlotEvals& evals,
                          std::atomic<uint64_t>* iou_ns, std::atomic<uint64_t>* match_ns) {
  const uint64_t start = monotonic_ns();
  const size_t A = state.params.area_rng.size(), T = state.params.iou_thrs.size();
  prepare_slot(state, slot, pieces, ious, false);
  evals.allocate(ious, T, A, keep_matches);
  add_elapsed_since(iou_ns, start);
  for_each_chunk(ious, [&](size_t begin, size_t end) {
    IouScratch& iou_buffers = iou_scratch();
    MatchScratch& match_buffers = match_scratch();
    GroupScratch& group_buffers = group_scratch();
    uint64_t iou_spent = 0, match_spent = 0;
    uint64_t now = monotonic_ns();
    for (size_t p = begin; p < end && !parallel_stop_requested(); ++p) {
      const Group& group = ious.groups[p];
      const std::span<uint32_t> rows = group_rows(ious, p);
      std::vector<double>& matrix = group_buffers.ious;
      matrix.resize(ious.iou_offset[p + 1] - ious.iou_offset[p]);
      compute_group_ious(state, group, rows, matrix, iou_buffers);
      const uint64_t computed = monotonic_ns();
      iou_spent += computed - now;
      now = computed;
      if (A == 0) continue;  // nothing to match: no matching time either
      const GroupIous view{rows, matrix,
                           group.gt ? state.gt_groups.rows(*group.gt) : std::span<const uint32_t>{},
                           group.image};
      for (size_t a = 0; a < A; ++a) {
        match_group(state, view, a, evals.view(ious, p, a, &group_buffers.output), match_buffers);
      }
      now = monotonic_ns();
      match_spent += now - computed;
    }
    if (iou_ns != nullptr) iou_ns->fetch_add(iou_spent, std::memory_order_relaxed);
    if (match_ns != nullptr) match_ns->fetch_add(match_spent, std::memory_order_relaxed);
  });
}

size_t whole_pool_pieces() { return pool_parallelism() * kChunksPerThread; }

namespace {

EvalImage make_record(const EvaluatorState& state, const SlotIous& ious, SlotEvals& evals, size_t p,
                      size_t slot, size_t area) {
  const EvalParams& params = state.params;
  const GroupIous group = ious.view(state, p);
  const ImageEval verdicts = evals.view(ious, p, area, nullptr);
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
      const auto g = static_cast<size_t>(m);
      record.dt_matches[t * D + d] = record.gt_ids[g];
      record.gt_matches[t * G + g] =
          record.dt_ids[d];  // later detections overwrite: the last one stays
    }
  }
  record.gt_ignore.assign(verdicts.gt_range_ignore.begin(), verdicts.gt_range_ignore.end());
  record.dt_ignore.assign(verdicts.dt_ignore.begin(), verdicts.dt_ignore.end());
  return record;
}

}  // namespace

std::vector<std::optional<EvalImage>> slot_records(const EvaluatorState& state,
                                                   const SlotIous& ious, SlotEvals& evals,
                                                   size_t slot) {
  const size_t A = state.params.area_rng.size(), I = state.params.img_ids.size(), P = ious.size();
  std::vector<std::optional<EvalImage>> records(checked_product({A, I}));
  for (size_t a = 0; a < A; ++a) {
    size_t p = 0;
    for (size_t i = 0; i < I && p < P; ++i) {
      if (ious.groups[p].image != i) continue;
      // A slot of a million groups takes seconds here: a cancelled run stops, and
      // its results are discarded.
      if (parallel_stop_requested()) return records;
      records[a * I + i] = make_record(state, ious, evals, p, slot, a);
      ++p;
    }
    check(p == P, "record: group image out of range");
  }
  return records;
}

}  // namespace tallyframe::detail
