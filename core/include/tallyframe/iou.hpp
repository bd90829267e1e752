// Intersection-over-union kernels between detections and ground truths.
//
// Every kernel writes a dense row-major D x G matrix into caller-owned storage:
// the entry for detection d and ground truth g is out[d * G + g]. When D or G is
// 0 nothing is written. Against a crowd ground truth (non-zero flag) the
// intersection is divided by the detection's own area instead of the union.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "tallyframe/bbox.hpp"
#include "tallyframe/rle.hpp"

namespace tallyframe {

// Box IoU of every (dt[d], gt[g]) pair. crowd[g] flags ground truth g; positions
// at or beyond crowd.size() count as not crowd. A pair without positive overlap
// (including NaN extents) gives 0, so an empty union never divides.
// Errors: out.size() < D * G is an internal fault.
void bbox_iou(std::span<const Bbox> dt, std::span<const Bbox> gt, std::span<const uint8_t> crowd,
              std::span<double> out);

// One pair of bbox_iou, d_area = d.w * d.h and g_area = g.w * g.h. fmin/fmax
// return the other operand when one is NaN; any NaN left in ow or oh fails the
// `> 0` tests and yields 0.
inline double bbox_pair_iou(const Bbox& d, double d_area, const Bbox& g, double g_area,
                            bool crowd) {
  const double ow = std::fmin(d.x + d.w, g.x + g.w) - std::fmax(d.x, g.x);
  if (!(ow > 0)) return 0.0;
  const double oh = std::fmin(d.y + d.h, g.y + g.h) - std::fmax(d.y, g.y);
  if (!(oh > 0)) return 0.0;
  const double i = ow * oh;
  return crowd ? i / d_area : i / ((d_area + g_area) - i);
}

// Box IoU between selected rows of two box columns: row d of the result is
// dt_boxes[dt_rows[d]], column g is gt_boxes[gt_rows[g]] with flag gt_crowd[gt_rows[g]].
// Errors: a dt row >= dt_boxes.size(), a gt row >= gt_boxes.size() or >= gt_crowd.size()
// (gt rows are checked even when D is 0), or out.size() < D * G: internal fault.
void bbox_iou_selected(std::span<const Bbox> dt_boxes, std::span<const Bbox> gt_boxes,
                       std::span<const uint32_t> dt_rows, std::span<const uint32_t> gt_rows,
                       std::span<const uint8_t> gt_crowd, std::span<double> out);

// One pair of rle_iou: db and gb are the masks' rle_to_bbox, d_area and g_area
// their rle_area.
double rle_pair_iou(const Rle& dm, const Bbox& db, uint32_t d_area, const Rle& gm, const Bbox& gb,
                    uint32_t g_area, bool crowd, double prune_threshold);

// Mask IoU of every (*dt[d], *gt[g]) pair, crowd flags as for bbox_iou. Pairs whose
// boxes (rle_to_bbox) do not overlap give 0 without touching the runs; overlapping
// pairs of different sizes give -1; a mask without counts gives 0. With
// prune_threshold > 0, a pair whose IoU cannot reach the threshold (bounded from
// the areas and the box overlap) reports 0 without a walk; otherwise the result
// is exact. Masks whose counts sum to different totals are compared as if the
// shorter one were padded with zeros. Allocates only per-mask box and area tables.
// Errors: a null mask pointer or out.size() < D * G is an internal fault.
void rle_iou(std::span<const Rle* const> dt, std::span<const Rle* const> gt,
             std::span<const uint8_t> crowd, double prune_threshold, std::span<double> out);

}  // namespace tallyframe
