// Matching one group's detections to its ground truths for one area range, at
// every IoU threshold, with the COCO orders and tie-breaks.
#include <algorithm>
#include <cstddef>
#include <limits>

#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

// Detections between two looks at the stop flag while a group of at least
// kLargeGroupWork pairs x thresholds is matched.
constexpr size_t kStopCheckRows = 256;
constexpr size_t kLargeGroupWork = size_t{1} << 20;

}  // namespace

void match_group(const EvaluatorState& state, const GroupIous& group, size_t area,
                 const ImageEval& out, MatchScratch& scratch) {
  const EvalParams& params = state.params;
  check(area < params.area_rng.size(), "area range index out of range");
  const size_t T = params.iou_thrs.size();
  const size_t D = group.dt_rows.size();
  const size_t G = group.gt_rows.size();
  check(out.dt_scores.size() == D && out.dt_matches.size() == T * D &&
            out.dt_ignore.size() == T * D && out.gt_range_ignore.size() == G &&
            out.gt_order.size() == G,
        "match: verdict buffers have the wrong size");
  check(group.overlaps != nullptr || group.ious.size() == (D > 0 && G > 0 ? D * G : 0),
        "match: IoU matrix has the wrong size");
  const double lo = params.area_rng[area].lo;
  const double hi = params.area_rng[area].hi;
  const auto& gt = state.gt;
  const auto& dt = state.dt;
  // Keypoints without use_area, as xtcocotools has it: a ground truth's OKS scale,
  // 0.53 of its box's area, is also what the area ranges test.
  const bool box_scale =
      !params.use_area && params.box_area_ranges && params.iou_type == IouType::kKeypoints;

  // Ground truths: ignore flags in group order, then the non-ignored ones first.
  scratch.ignore.resize(G);
  for (size_t g = 0; g < G; ++g) {
    const uint32_t row = group.gt_rows[g];
    check(row < gt.areas.size() && row < gt.ignore.size() && row < gt.iscrowd.size(),
          "match: ground-truth row out of bounds");
    check(!box_scale || row < gt.boxes.size(), "match: ground-truth box out of bounds");
    const double a = box_scale ? gt.boxes[row].w * gt.boxes[row].h * 0.53 : gt.areas[row];
    scratch.ignore[g] = (a < lo || a > hi || gt.ignore[row] != 0) ? 1 : 0;
  }
  size_t j = 0;
  for (uint8_t pass = 0; pass < 2; ++pass) {
    for (size_t g = 0; g < G; ++g) {
      if (scratch.ignore[g] != pass) continue;
      out.gt_order[j] = static_cast<uint32_t>(g);
      out.gt_range_ignore[j] = pass;
      ++j;
    }
  }

  for (size_t d = 0; d < D; ++d) {
    const uint32_t row = group.dt_rows[d];
    check(row < dt.scores.size() && row < dt.areas.size() && row < dt.unmatched_ignore.size(),
          "match: detection row out of bounds");
    out.dt_scores[d] = dt.scores[row];
  }
  std::fill(out.dt_matches.begin(), out.dt_matches.end(), -1);
  std::fill(out.dt_ignore.begin(), out.dt_ignore.end(), uint8_t{0});

  if (T > 0 && D > 0 && G > 0) {
    scratch.matched.assign(T * G, 0);
    // The group-order ignore flags are spent; reuse them for the crowd flags in
    // gt_order sequence, so the inner loop reads one small array.
    uint8_t* crowd = scratch.ignore.data();
    for (size_t p = 0; p < G; ++p) crowd[p] = gt.iscrowd[group.gt_rows[out.gt_order[p]]] != 0;
    // Each detection's candidates: its overlaps in gt_order. Most detections
    // overlap nothing well, and in a crowded image a detection overlaps a few of
    // thousands: the thresholds then walk the overlaps, not every pair. In gt_order
    // the non-ignored ground truths come first, each class in group order, so a
    // stable split of a detection's overlaps gives its positions in order.
    const Overlaps* overlaps = group.overlaps;
    if (overlaps == nullptr) {
      find_overlaps(params, group.ious, D, G, scratch.overlaps);
      overlaps = &scratch.overlaps;
    }
    check(overlaps->starts.size() == D + 1, "match: overlaps of another group");
    scratch.position.resize(G);
    for (size_t p = 0; p < G; ++p) scratch.position[out.gt_order[p]] = static_cast<uint32_t>(p);
    check(overlaps->values.size() == overlaps->gts.size(), "match: overlaps without values");
    scratch.candidates.clear();
    scratch.candidate_ious.clear();
    scratch.starts.resize(D + 1);
    for (size_t d = 0; d < D; ++d) {
      scratch.starts[d] = scratch.candidates.size();
      const size_t begin = overlaps->starts[d], end = overlaps->starts[d + 1];
      check(begin <= end && end <= overlaps->gts.size(), "match: overlaps out of bounds");
      for (uint8_t pass = 0; pass < 2; ++pass) {
        for (size_t i = begin; i != end; ++i) {
          check(overlaps->gts[i] < G, "match: overlap beyond the group");
          const uint32_t p = scratch.position[overlaps->gts[i]];
          if (out.gt_range_ignore[p] == pass) {
            scratch.candidates.push_back(p);
            scratch.candidate_ious.push_back(overlaps->values[i]);
          }
        }
      }
    }
    scratch.starts[D] = scratch.candidates.size();
    // One group can hold a hundred million pairs: a cancelled call (whose verdicts
    // are discarded) stops within a few milliseconds. Small groups do not look.
    const bool large = D * G * T >= kLargeGroupWork;
    for (size_t t = 0; t < T; ++t) {
      const double threshold = std::min(params.iou_thrs[t], kMaxIouThreshold);
      uint8_t* matched = scratch.matched.data() + t * G;
      int32_t* matches = out.dt_matches.data() + t * D;
      for (size_t d = 0; d < D; ++d) {
        if (large && d % kStopCheckRows == 0 && parallel_stop_requested()) return;
        const uint32_t* c = scratch.candidates.data() + scratch.starts[d];
        const uint32_t* end = scratch.candidates.data() + scratch.starts[d + 1];
        if (c == end) continue;
        const double* iou = scratch.candidate_ious.data() + scratch.starts[d];
        double best = threshold;
        int32_t m = -1;
        // The positions skipped are below every threshold: none could have been
        // chosen, and an ignored one among them would have ended the scan only
        // where the next ignored candidate ends it (ignored ones come last).
        for (; c != end; ++c, ++iou) {
          const size_t p = *c;
          if (matched[p] && !crowd[p]) continue;
          if (m >= 0 && out.gt_range_ignore[static_cast<size_t>(m)] == 0 &&
              out.gt_range_ignore[p] == 1)
            break;
          if (*iou < best) continue;  // a NaN is not below, so it becomes a candidate
          best = *iou;
          m = static_cast<int32_t>(p);
        }
        if (m >= 0) {
          matches[d] = m;
          matched[m] = 1;
        }
      }
    }
  }

  const bool verdicts = !out.verdicts.empty();
  check(!verdicts || out.verdicts.size() == D * T, "match: verdict buffers have the wrong size");
  for (size_t d = 0; d < D; ++d) {
    const uint32_t row = group.dt_rows[d];
    const double a = dt.areas[row];
    const uint8_t unmatched = (a < lo || a > hi || dt.unmatched_ignore[row] != 0) ? 1 : 0;
    for (size_t t = 0; t < T; ++t) {
      const int32_t m = out.dt_matches[t * D + d];
      const uint8_t ignored = m >= 0 ? out.gt_range_ignore[static_cast<size_t>(m)] : unmatched;
      out.dt_ignore[t * D + d] = ignored;
      if (verdicts) {
        out.verdicts[d * T + t] = ignored ? (m >= 0 ? kVerdictIgnoredMatched : kVerdictIgnored)
                                          : (m >= 0 ? kVerdictTruePositive : kVerdictFalsePositive);
      }
    }
  }
}

double lowest_overlap(const EvalParams& params) {
  double lowest = kMaxIouThreshold;
  for (const double threshold : params.iou_thrs) {
    // A NaN threshold takes every ground truth that is not matched yet.
    if (threshold != threshold) return -std::numeric_limits<double>::infinity();
    lowest = std::min(lowest, threshold);
  }
  return lowest;
}

void find_overlaps(const EvalParams& params, std::span<const double> ious, size_t D, size_t G,
                   Overlaps& out) {
  const double lowest = lowest_overlap(params);
  check(ious.size() == (D > 0 && G > 0 ? D * G : 0), "overlaps: IoU matrix has the wrong size");
  const bool large = D * G >= kLargeGroupWork;
  out.gts.clear();
  out.values.clear();
  out.starts.assign(D + 1, 0);
  for (size_t d = 0; d < D; ++d) {
    if (large && d % kStopCheckRows == 0 && parallel_stop_requested()) {
      // The rest without overlaps, so the lists stay well formed for a caller that
      // goes on to match (its verdicts are discarded).
      std::fill(out.starts.begin() + static_cast<ptrdiff_t>(d), out.starts.end(), out.gts.size());
      return;
    }
    out.starts[d] = out.gts.size();
    if (G == 0) continue;
    const double* row = ious.data() + d * G;
    for (size_t g = 0; g < G; ++g) {
      if (!(row[g] < lowest)) {
        out.gts.push_back(static_cast<uint32_t>(g));
        out.values.push_back(row[g]);
      }
    }
  }
  out.starts[D] = out.gts.size();
}

}  // namespace tallyframe
