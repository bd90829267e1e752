// IoU and matching phases over all groups of one category slot.
#include "slot.hpp"

#include <algorithm>

#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe::detail {

namespace {

constexpr size_t kMinGroupsPerTask = 64;
// Work units (about one box pair each) below which a chunk is not worth a task: a
// wake-up and a steal cost about as much as a few thousand box IoUs.
constexpr size_t kMinChunkWork = size_t{1} << 14;
// Chunks per pool thread for a large slot: enough for the pool to balance groups
// whose sizes differ by orders of magnitude.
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

// The cost of one pair in work units, by geometry: mask IoUs walk run lists, OKS
// sums an exponential per keypoint.
size_t pair_weight(const Geometry& geometry) {
  if (std::holds_alternative<Masks>(geometry)) return 16;
  if (std::holds_alternative<MasksAndBoundaries>(geometry)) return 32;
  if (std::holds_alternative<Keypoints>(geometry)) return 8;
  return 1;
}

// Cuts the groups into chunks of about equal work (sorting a run, the pairs, and
// the per-detection and per-ground-truth passes), each holding at least
// kMinGroupsPerTask groups; a slot with little work stays one chunk.
void cut_chunks(const EvaluatorState& state, SlotIous& out) {
  const size_t P = out.groups.size();
  out.chunks.assign(1, 0);
  if (P < 2 * kMinGroupsPerTask) {
    out.chunks.push_back(P);
    return;
  }
  const size_t weight = pair_weight(state.dt.geometry);
  auto work = [&](size_t p) {
    const Group& group = out.groups[p];
    const size_t run = group.dt ? group.dt->len : 0;
    const size_t G = group.gt ? group.gt->len : 0;
    return 1 + run + G + weight * out.detections(p) * G;
  };
  size_t total = 0;
  for (size_t p = 0; p < P; ++p) total += work(p);
  const size_t target =
      std::max(kMinChunkWork, total / (pool_parallelism() * kChunksPerThread) + 1);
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
  v.ious = std::span<const double>(ious).subspan(iou_offset[p], iou_offset[p + 1] - iou_offset[p]);
  if (group.gt) v.gt_rows = state.gt_groups.rows(*group.gt);
  v.image = group.image;
  return v;
}

void compute_slot_ious(const EvaluatorState& state, size_t slot, SlotIous& out,
                       std::atomic<uint64_t>* busy_ns) {
  const uint64_t start = monotonic_ns();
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
  out.ious.assign(out.iou_offset[P], 0.0);
  cut_chunks(state, out);
  add_elapsed_since(busy_ns, start);
  for_each_chunk(out, [&](size_t begin, size_t end) {
    const uint64_t task_start = monotonic_ns();
    IouScratch& scratch = iou_scratch();
    for (size_t p = begin; p < end && !parallel_stop_requested(); ++p) {
      std::span<uint32_t> rows(out.dt_rows.data() + out.dt_offset[p], out.detections(p));
      std::span<double> ious(out.ious.data() + out.iou_offset[p],
                             out.iou_offset[p + 1] - out.iou_offset[p]);
      compute_group_ious(state, out.groups[p], rows, ious, scratch);
    }
    add_elapsed_since(busy_ns, task_start);
  });
}

void SlotEvals::allocate(const SlotIous& ious, size_t thresholds) {
  T = thresholds;
  const size_t P = ious.size();
  gt_offset.assign(P + 1, 0);
  for (size_t p = 0; p < P; ++p) {
    gt_offset[p + 1] = gt_offset[p] + (ious.groups[p].gt ? ious.groups[p].gt->len : 0);
  }
  const size_t total_d = ious.dt_offset[P];
  dt_scores.assign(total_d, 0.0);
  dt_matches.assign(T * total_d, -1);
  dt_ignore.assign(T * total_d, 0);
  gt_range_ignore.assign(gt_offset[P], 0);
  gt_order.assign(gt_offset[P], 0);
}

ImageEval SlotEvals::view(const SlotIous& ious, size_t p) {
  const size_t d0 = ious.dt_offset[p], D = ious.detections(p);
  const size_t g0 = gt_offset[p], G = gt_offset[p + 1] - g0;
  return ImageEval{std::span<double>(dt_scores).subspan(d0, D),
                   std::span<int32_t>(dt_matches).subspan(T * d0, T * D),
                   std::span<uint8_t>(dt_ignore).subspan(T * d0, T * D),
                   std::span<uint8_t>(gt_range_ignore).subspan(g0, G),
                   std::span<uint32_t>(gt_order).subspan(g0, G)};
}

void match_slot(const EvaluatorState& state, const SlotIous& ious, size_t area, SlotEvals& evals,
                std::atomic<uint64_t>* busy_ns) {
  for_each_chunk(ious, [&](size_t begin, size_t end) {
    const uint64_t start = monotonic_ns();
    MatchScratch& scratch = match_scratch();
    for (size_t p = begin; p < end && !parallel_stop_requested(); ++p)
      match_group(state, ious.view(state, p), area, evals.view(ious, p), scratch);
    add_elapsed_since(busy_ns, start);
  });
}

}  // namespace tallyframe::detail
