// Box and mask IoU kernels.
#include "tallyframe/iou.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tallyframe/error.hpp"

namespace tallyframe {
namespace {

// Pixels set in both masks. Walks the runs of ones of both lists as position
// intervals (64-bit, so no total can wrap); a list that ends early reads as zeros.
inline uint64_t intersection_pixels(const std::vector<uint32_t>& a_counts,
                                    const std::vector<uint32_t>& b_counts) {
  const uint32_t* a = a_counts.data();
  const uint32_t* b = b_counts.data();
  const size_t na = a_counts.size(), nb = b_counts.size();
  // Counts alternate between zeros and ones, zeros first, so a list with fewer than two counts has
  // no ones.
  if (na < 2 || nb < 2) return 0;
  // Half-open intervals [sa, ea) and [sb, eb) of the current runs of ones. Counts {2, 3} and {4,
  // 4} give [2, 5) and [4, 8), which share one pixel.
  uint64_t sa = a[0], ea = sa + a[1], sb = b[0], eb = sb + b[1];
  size_t ia = 2, ib = 2;
  uint64_t inter = 0;
  for (;;) {
    const uint64_t lo = std::max(sa, sb), hi = std::min(ea, eb);
    if (hi > lo) inter += hi - lo;
    // The interval that ends first cannot meet anything further, so it moves on while the other
    // stays. On a tie b moves; a then overlaps nothing and moves in the next round.
    if (ea < eb) {
      // A last count of zeros has no ones after it, so both counts of a pair must exist. Once one
      // list runs out, no more overlap is possible.
      if (ia + 1 >= na) break;
      sa = ea + a[ia];
      ea = sa + a[ia + 1];
      ia += 2;
    } else {
      if (ib + 1 >= nb) break;
      sb = eb + b[ib];
      eb = sb + b[ib + 1];
      ib += 2;
    }
  }
  return inter;
}

// The mask IoU of a pair whose boxes overlap.
double mask_iou_of_overlapping_boxes(const Rle& dm, const Bbox& db, uint32_t d_area, const Rle& gm,
                                     const Bbox& gb, uint32_t g_area, bool is_crowd,
                                     double prune_threshold) {
  // Masks of different sizes cannot be compared; -1 sets this apart from a real 0.
  if (dm.h != gm.h || dm.w != gm.w) return -1;
  if (dm.counts.empty() || gm.counts.empty()) return 0;
  // Upper bound without walking the runs: the intersection exceeds neither area nor the overlap of
  // the boxes. Areas 100 and 50 with a box overlap of 40 give at most 40 / 110 = 0.36, so a
  // threshold of 0.5 returns 0. With pruning on, 0 can therefore also mean "below the threshold";
  // a threshold of 0 or less turns it off.
  if (prune_threshold > 0) {
    const double ai = d_area, aj = g_area;
    const double bw = std::max(0.0, std::min(db.x + db.w, gb.x + gb.w) - std::max(db.x, gb.x));
    const double bh = std::max(0.0, std::min(db.y + db.h, gb.y + gb.h) - std::max(db.y, gb.y));
    const double c = std::min({ai, aj, bw * bh});
    const double u = is_crowd ? ai : ai + aj - c;
    if (u > 0 && prune_threshold > c / u) return 0;
  }
  // Counted modulo 2^32 like the u32 counts themselves.
  const uint32_t inter = static_cast<uint32_t>(intersection_pixels(dm.counts, gm.counts));
  // Leaving here also keeps two masks without pixels from dividing 0 by 0.
  if (inter == 0) return 0;
  // Against a crowd the denominator is the detection's area alone.
  if (is_crowd) return static_cast<double>(inter) / static_cast<double>(d_area);
  // The sum may wrap, but the subtraction wraps back whenever the union itself fits in 32 bits.
  const uint32_t uni = d_area + g_area - inter;
  return static_cast<double>(inter) / static_cast<double>(uni);
}

// Ground truths beyond the end of the flags count as not crowd, so an empty span means no crowds.
inline bool crowd_at(std::span<const uint8_t> crowd, size_t g) {
  return g < crowd.size() && crowd[g] != 0;
}

}  // namespace

// Fills `out` row by row: the pair (d, g) is at d * G + g. With either side empty, nothing is
// written.
void bbox_iou(std::span<const Bbox> dt, std::span<const Bbox> gt, std::span<const uint8_t> crowd,
              std::span<double> out) {
  const size_t n_dt = dt.size();
  const size_t n_gt = gt.size();
  if (n_dt == 0 || n_gt == 0) return;
  // Same as size >= D * G, but without a product that could overflow.
  check(out.size() / n_gt >= n_dt, "bbox_iou: output smaller than D x G");
  for (size_t d = 0; d < n_dt; ++d) {
    const Bbox& db = dt[d];
    const double d_area = db.w * db.h;
    double* row = out.data() + d * n_gt;
    for (size_t g = 0; g < n_gt; ++g) {
      const Bbox& gb = gt[g];
      row[g] = bbox_pair_iou(db, d_area, gb, gb.w * gb.h, crowd_at(crowd, g));
    }
  }
}

// Like bbox_iou, for the listed rows only: results follow positions in the lists, not row numbers.
// Every row is checked before the loops, even when the other list is empty, and each ground-truth
// row needs its own crowd flag here.
void bbox_iou_selected(std::span<const Bbox> dt_boxes, std::span<const Bbox> gt_boxes,
                       std::span<const uint32_t> dt_rows, std::span<const uint32_t> gt_rows,
                       std::span<const uint8_t> gt_crowd, std::span<double> out) {
  for (uint32_t row : gt_rows) {
    check(row < gt_boxes.size(), "bbox_iou_selected: ground-truth row out of range");
    check(row < gt_crowd.size(), "bbox_iou_selected: ground-truth row beyond crowd flags");
  }
  for (uint32_t row : dt_rows)
    check(row < dt_boxes.size(), "bbox_iou_selected: detection row out of range");
  const size_t n_dt = dt_rows.size();
  const size_t n_gt = gt_rows.size();
  if (n_dt == 0 || n_gt == 0) return;
  check(out.size() / n_gt >= n_dt, "bbox_iou_selected: output smaller than D x G");
  for (size_t d = 0; d < n_dt; ++d) {
    const Bbox& db = dt_boxes[dt_rows[d]];
    const double d_area = db.w * db.h;
    double* row = out.data() + d * n_gt;
    for (size_t g = 0; g < n_gt; ++g) {
      const uint32_t gr = gt_rows[g];
      const Bbox& gb = gt_boxes[gr];
      row[g] = bbox_pair_iou(db, d_area, gb, gb.w * gb.h, gt_crowd[gr] != 0);
    }
  }
}

// Works in two stages: `out` first receives the box IoUs, then each positive entry is replaced by
// the mask IoU. The run lists are thus compared only for pairs whose boxes overlap.
void rle_iou(std::span<const Rle* const> dt, std::span<const Rle* const> gt,
             std::span<const uint8_t> crowd, double prune_threshold, std::span<double> out) {
  const size_t n_dt = dt.size();
  const size_t n_gt = gt.size();
  if (n_dt == 0 || n_gt == 0) return;
  check(out.size() / n_gt >= n_dt, "rle_iou: output smaller than D x G");
  // Detections first, ground truths from n_dt on; computed once per mask, not once per pair.
  std::vector<Bbox> boxes(n_dt + n_gt);
  std::vector<uint32_t> areas(n_dt + n_gt);
  for (size_t i = 0; i < n_dt + n_gt; ++i) {
    const Rle* mask = i < n_dt ? dt[i] : gt[i - n_dt];
    check(mask != nullptr, "rle_iou: null mask");
    boxes[i] = rle_to_bbox(*mask);
    areas[i] = rle_area(*mask);
  }
  const std::span<const Bbox> dt_boxes(boxes.data(), n_dt);
  const std::span<const Bbox> gt_boxes(boxes.data() + n_dt, n_gt);
  bbox_iou(dt_boxes, gt_boxes, crowd, out);
  for (size_t d = 0; d < n_dt; ++d) {
    double* row = out.data() + d * n_gt;
    for (size_t g = 0; g < n_gt; ++g) {
      if (row[g] <= 0) continue;  // disjoint boxes: 0 whatever the sizes
      row[g] = mask_iou_of_overlapping_boxes(*dt[d], dt_boxes[d], areas[d], *gt[g], gt_boxes[g],
                                             areas[n_dt + g], crowd_at(crowd, g), prune_threshold);
    }
  }
}

// One pair by the same rules as rle_iou, with boxes and areas supplied by the caller. They must
// belong to these masks, since they decide the early exits and the denominator.
double rle_pair_iou(const Rle& dm, const Bbox& db, uint32_t d_area, const Rle& gm, const Bbox& gb,
                    uint32_t g_area, bool crowd, double prune_threshold) {
  const double box = bbox_pair_iou(db, db.w * db.h, gb, gb.w * gb.h, crowd);
  if (box <= 0) return box;
  return mask_iou_of_overlapping_boxes(dm, db, d_area, gm, gb, g_area, crowd, prune_threshold);
}

}  // namespace tallyframe
