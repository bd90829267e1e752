// The map side: one shard's partial evaluation, from the IoU and matching phases
// that run() uses, slot by slot on the pool.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <variant>

#include "../eval/run.hpp"
#include "../eval/slot.hpp"
#include "hash.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/partial.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

// What one slot contributes, concatenated in slot order afterwards.
struct SlotPart {
  // image and detections run in parallel, one entry per image that has detections. scores has one
  // entry per detection, and matched and ignored have partial_verdict_bytes(A, T) bytes per
  // detection, all in the same order.
  std::vector<uint32_t> image, detections;
  std::vector<double> scores;
  std::vector<uint8_t> matched, ignored;
  std::vector<uint64_t> gt_counts;  // A
};

// The hash depends on the order of the calls, so moving or adding one changes the value for the
// same settings. The whole img_ids list goes in, not the covered subset, so shards with equal
// settings agree whichever images they cover.
uint64_t params_fingerprint(const EvaluatorState& state) {
  const EvalParams& params = state.params;
  detail::Hasher h(0x7061726D73ull);  // "params"
  h.u64(static_cast<uint64_t>(params.iou_type));
  h.u64(params.use_cats);
  h.u64(params.use_area);
  if (params.box_area_ranges) h.u64(0x626F78);  // only when set: earlier fingerprints stand
  h.values<int64_t>(params.img_ids);
  h.values<int64_t>(params.cat_ids);
  h.values<double>(params.iou_thrs);
  h.values<double>(params.rec_thrs);
  h.values<uint64_t>(params.max_dets);
  // The number of ranges goes in before their bounds, so lists of different lengths do not run
  // into the column that follows.
  h.u64(params.area_rng.size());
  for (const AreaRange& range : params.area_rng) {
    h.bytes(&range.lo, sizeof range.lo);
    h.bytes(&range.hi, sizeof range.hi);
  }
  h.values<double>(params.kpt_sigmas);
  // Boundary masks depend on how they were made; other kinds ignore these.
  if (iou_type_traits(params.iou_type).geometry == GeometryKind::kMasksAndBoundaries) {
    h.bytes(&state.boundary_dilation, sizeof state.boundary_dilation);
    h.u64(state.boundary_rounding);
  }
  // Rotated boxes depend on how their angles were read.
  if (iou_type_traits(params.iou_type).geometry == GeometryKind::kRotatedBoxes)
    h.u64(state.angle_convention);
  return h.digest();
}

// Every ground-truth column that matching reads: the flags and areas, and the
// geometry (boxes; keypoints and their boxes; the digests of the masks' sources
// and image sizes, which every shard records whichever masks it rasterised).
uint64_t ground_truth_digest(const AnnotationColumns& gt) {
  detail::Hasher h(0x6774ull);  // "gt"
  h.values<int64_t>(gt.ids);
  h.values<uint32_t>(gt.image_index);
  h.values<uint32_t>(gt.category_index);
  h.values<double>(gt.areas);
  h.values<uint8_t>(gt.iscrowd);
  h.values<uint8_t>(gt.ignore);
  // The kind goes in ahead of the columns, so two geometries whose columns hold the same bytes
  // still differ in the digest.
  h.u64(static_cast<uint64_t>(geometry_kind(gt.geometry)));
  std::visit(
      [&](const auto& geometry) {
        geometry.for_each_digest_column([&](auto column) { h.values(column); });
      },
      gt.geometry);
  h.values<Bbox>(gt.boxes);
  h.values<uint64_t>(gt.mask_digests);
  return h.digest();
}

// Ascending unique positions of the covered images.
std::vector<uint32_t> covered_positions(const EvaluatorState& state,
                                        const std::vector<int64_t>* img_ids) {
  const std::vector<int64_t>& ids = state.params.img_ids;
  std::vector<uint32_t> positions;
  // Null and an empty list differ: null covers the images that have detection groups, while an
  // empty list covers none, and evaluate_partial then refuses any detection.
  if (img_ids == nullptr) {
    for (const ImageRun& run : state.dt_groups.runs) positions.push_back(run.image);
  } else {
    // The last position of a repeated id, as the constructor assigns annotations.
    std::unordered_map<int64_t, uint32_t> lookup;
    lookup.reserve(ids.size());
    // With ids {7, 9, 7}, 7 ends up at position 2, so an explicit list never covers position 0.
    for (size_t i = 0; i < ids.size(); ++i) lookup[ids[i]] = static_cast<uint32_t>(i);
    positions.reserve(img_ids->size());
    for (int64_t id : *img_ids) {
      const auto found = lookup.find(id);
      if (found == lookup.end()) {
        fail(ErrorKind::kValue,
             "image id " + std::to_string(id) + " is not among the evaluator's img_ids");
      }
      positions.push_back(found->second);
    }
  }
  // unique drops only adjacent equals, so the sort must come first. An id requested twice
  // collapses to one position, and the strictly ascending result is what check_content in
  // format.cpp demands.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

// Runs inside for_each_slot and writes its results only to its own out. The order of detections
// set by the first loop is the row order of both bit tables.
void evaluate_slot_part(const EvaluatorState& state, size_t slot, size_t pieces, SlotPart& out) {
  const EvalParams& params = state.params;
  const size_t T = params.iou_thrs.size(), A = params.area_rng.size();
  const size_t B = partial_verdict_bytes(A, T);

  detail::SlotIous ious;
  detail::SlotEvals evals;
  detail::evaluate_slot_groups(state, slot, pieces, false, ious, evals, &state.iou_ns,
                               &state.match_ns);
  const size_t P = ious.size();
  if (parallel_stop_requested()) return;  // a cancelled call's part is discarded

  for (size_t p = 0; p < P; ++p) {
    const size_t D = ious.detections(p);
    // An image without detections makes no group, and the reader refuses a group of zero. Its
    // ground truth still counts, through the area flags below.
    if (D == 0) continue;
    out.image.push_back(ious.groups[p].image);
    out.detections.push_back(static_cast<uint32_t>(D));
    for (size_t l = 0; l < D; ++l) {
      const uint32_t row = ious.dt_rows[ious.dt_offset[p] + l];
      check(row < state.dt.scores.size(), "partial: detection row out of bounds");
      out.scores.push_back(state.dt.scores[row]);
    }
  }
  const size_t N = out.scores.size();
  // The loop below only sets bits, so each row has to start at zero.
  out.matched.assign(N * B, 0);
  out.ignored.assign(N * B, 0);
  out.gt_counts.assign(A, 0);

  for (size_t a = 0; a < A; ++a) {
    uint64_t npig = 0;
    // Ground truths not ignored in this area range are the ones counted.
    for (uint8_t flag : evals.area_gt_ignored(a)) npig += flag == 0;
    out.gt_counts[a] = npig;
    // The kept detections in output order are the slot's detections in slot order.
    check(evals.total_d == N, "partial: detection count changed between phases");
    // Each area range has its own table of T verdict bytes per detection, so the pointer moves on
    // by T with each n.
    const uint8_t* verdict = evals.area_verdicts(a).data();
    for (size_t n = 0; n < N; ++n, verdict += T) {
      if (n % 1024 == 0 && parallel_stop_requested()) return;
      uint8_t* matched = out.matched.data() + n * B;
      uint8_t* ignored = out.ignored.data() + n * B;
      for (size_t t = 0; t < T; ++t) {
        // Bits run through the thresholds of one area range, then the next, lowest bit first. With
        // T = 10, a = 2 and t = 3 the bit is 23: byte 2, mask 0x80.
        const size_t bit = a * T + t;
        const auto mask = static_cast<uint8_t>(1u << (bit % 8));
        const uint8_t v = verdict[t];
        // An ignored match sets both bits, a true positive only matched, an ignored detection only
        // ignored. Any other verdict leaves both clear.
        if (v == kVerdictTruePositive || v == kVerdictIgnoredMatched) matched[bit / 8] |= mask;
        if (v == kVerdictIgnored || v == kVerdictIgnoredMatched) ignored[bit / 8] |= mask;
      }
    }
  }
}

}  // namespace

uint64_t partial_verdict_bytes(size_t A, size_t T) {
  // Keeps A * T + 7 from wrapping; T == 0 is let through first because it would divide by zero.
  check(T == 0 || A <= (SIZE_MAX - 7) / T, "verdict row size overflows");
  // Rounds up to whole bytes: 3 ranges by 10 thresholds give 37 / 8 = 4 bytes with two spare bits,
  // which stay zero because the reader rejects stray ones.
  return (A * T + 7) / 8;
}

// Coverage is checked before the matching, so a bad image list fails early. Slots are then
// evaluated separately and joined in slot order, so the layout does not depend on which finishes
// first.
PartialEvaluation evaluate_partial(const EvaluatorState& state,
                                   const std::vector<int64_t>* img_ids) {
  const EvalParams& params = state.params;
  const size_t K = state.category_slots, A = params.area_rng.size(), T = params.iou_thrs.size();
  PartialEvaluation part;
  part.image_positions = covered_positions(state, img_ids);
  // Every evaluated detection must lie on a covered image: a merge would lose it.
  std::vector<uint8_t> covered(params.img_ids.size(), 0);
  for (uint32_t position : part.image_positions) covered[position] = 1;
  for (const ImageRun& run : state.dt_groups.runs) {
    check(run.image < covered.size(), "partial: detection image out of range");
    if (!covered[run.image]) {
      fail(ErrorKind::kValue, "the evaluator has detections on image " +
                                  std::to_string(params.img_ids[run.image]) +
                                  ", which is not among the partial evaluation's images");
    }
  }

  // Sized up front, so each task fills its own element and none moves meanwhile.
  std::vector<SlotPart> slots(K);
  detail::for_each_slot(state, [&](size_t slot, size_t pieces) {
    evaluate_slot_part(state, slot, pieces, slots[slot]);
  });

  part.fingerprint = params_fingerprint(state);
  part.gt_digest = ground_truth_digest(state.gt);
  part.params = params;
  // The part keeps image_count and the covered ids instead of the full list, which the byte format
  // does not store either.
  part.params.img_ids.clear();
  part.image_count = params.img_ids.size();
  part.category_slots = K;
  part.image_ids.reserve(part.image_positions.size());
  // Stays parallel to image_positions: entry i is the id at position i.
  for (uint32_t position : part.image_positions) part.image_ids.push_back(params.img_ids[position]);
  part.verdict_bytes = partial_verdict_bytes(A, T);
  size_t groups = 0, detections = 0;
  for (const SlotPart& s : slots) {
    groups += s.image.size();
    detections += s.scores.size();
  }
  part.gt_counts.reserve(K * A);
  part.group_slot.reserve(groups);
  part.group_image.reserve(groups);
  part.group_detections.reserve(groups);
  part.scores.reserve(detections);
  part.matched.reserve(detections * part.verdict_bytes);
  part.ignored.reserve(detections * part.verdict_bytes);
  for (size_t k = 0; k < K; ++k) {
    SlotPart& s = slots[k];
    // Each slot adds its A counts even when it has no groups, so the count for slot k and range a
    // sits at k * A + a.
    part.gt_counts.insert(part.gt_counts.end(), s.gt_counts.begin(), s.gt_counts.end());
    part.group_slot.insert(part.group_slot.end(), s.image.size(), static_cast<uint32_t>(k));
    part.group_image.insert(part.group_image.end(), s.image.begin(), s.image.end());
    part.group_detections.insert(part.group_detections.end(), s.detections.begin(),
                                 s.detections.end());
    part.scores.insert(part.scores.end(), s.scores.begin(), s.scores.end());
    part.matched.insert(part.matched.end(), s.matched.begin(), s.matched.end());
    part.ignored.insert(part.ignored.end(), s.ignored.begin(), s.ignored.end());
    // Drops the slot's buffers once copied, so the parts and the joined result are not both held
    // in full until the end.
    s = SlotPart{};
  }
  return part;
}

}  // namespace tallyframe
