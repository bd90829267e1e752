// IoU and matching phases over all groups of one category slot, on the pool.
#include "slot.hpp"

#include <algorithm>
#include <atomic>

#include "tallyframe/error.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/thread_pool.hpp"
#include "tallyframe/uninitialised_vector.hpp"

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
// Work units per box of a group that find_overlaps_by_sweep takes.
constexpr size_t kSweepWorkPerBox = 32;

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
  // Every cell is written by the kernel: growing it need not write it first.
  UninitialisedVector<double> ious;
  Overlaps overlaps;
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
    const size_t D = out.detections(p);
    // A swept group costs its sort and the pairs whose x-ranges meet, about a
    // few dozen box pairs per box in a crowded image.
    if (sweep_may_take(state.params, D, G)) return 1 + run + G + kSweepWorkPerBox * (D + G);
    return 1 + run + G + weight * D * G;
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
      check(!group.gt || size_t(group.gt->start) + group.gt->len <= state.gt_groups.order.size(),
            "group IoU: ground-truth run out of bounds");
      const std::span<const uint32_t> gt_rows =
          group.gt ? state.gt_groups.rows(*group.gt) : std::span<const uint32_t>{};
      rank_group_detections(state, group, rows, iou_buffers);
      // The overlaps once per group: every area range matches from them. Nothing
      // here reads the matrix again, so a group the sweep takes never makes one.
      std::span<const double> matrix_view;
      const bool swept = A > 0 && find_overlaps_by_sweep(state, rows, gt_rows,
                                                         group_buffers.overlaps, iou_buffers);
      if (!swept) {
        UninitialisedVector<double>& matrix = group_buffers.ious;
        matrix.resize(ious.iou_offset[p + 1] - ious.iou_offset[p]);
        compute_ranked_group_ious(state, group, rows, matrix, iou_buffers);
        matrix_view = matrix;
      }
      const uint64_t computed = monotonic_ns();
      iou_spent += computed - now;
      now = computed;
      if (A == 0) continue;  // nothing to match: no matching time either
      if (!swept) {
        find_overlaps(state.params, matrix_view, rows.size(), gt_rows.size(),
                      group_buffers.overlaps);
      }
      const GroupIous view{rows, matrix_view, gt_rows, group.image, &group_buffers.overlaps};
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

}  // namespace tallyframe::detail
