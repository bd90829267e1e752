// Box and mask IoU kernels.
#include "tallyframe/iou.hpp"

#include <cmath>

#include "tallyframe/error.hpp"

namespace tallyframe {
namespace {

// COCO box IoU. fmin/fmax return the other operand when one is NaN; any NaN
// left in ow or oh fails the `> 0` tests and yields 0.
inline double box_pair_iou(const Bbox& d, double d_area, const Bbox& g, double g_area, bool crowd) {
  const double ow = std::fmin(d.x + d.w, g.x + g.w) - std::fmax(d.x, g.x);
  // The separate sign tests matter: boxes apart on both axes give two negative extents, whose
  // product would look like a real overlap.
  if (!(ow > 0)) return 0.0;
  const double oh = std::fmin(d.y + d.h, g.y + g.h) - std::fmax(d.y, g.y);
  if (!(oh > 0)) return 0.0;
  const double i = ow * oh;
  // A crowd divides by the detection's area alone. Two 4 x 4 boxes shifted by 2 in x overlap in 8:
  // 8 / (32 - 8) = 1/3 normally, 8 / 16 = 0.5 for a crowd.
  return crowd ? i / d_area : i / ((d_area + g_area) - i);
}

// Ground truths past the end of the flags count as not crowd, so an empty span means no crowds.
inline bool crowd_at(std::span<const uint8_t> crowd, size_t g) { return g < crowd.size() && crowd[g] != 0; }

}  // namespace

void bbox_iou(std::span<const Bbox> dt, std::span<const Bbox> gt, std::span<const uint8_t> crowd,
              std::span<double> out) {
  const size_t n_dt = dt.size();
  const size_t n_gt = gt.size();
  if (n_dt == 0 || n_gt == 0) return;
  // Dividing avoids overflow in n_dt * n_gt, and needs the zero return above. With 7 cells and
  // n_gt = 3, 7 / 3 = 2 rows fit.
  check(out.size() / n_gt >= n_dt, "bbox_iou: output smaller than D x G");
  for (size_t d = 0; d < n_dt; ++d) {
    const Bbox& db = dt[d];
    const double d_area = db.w * db.h;
    double* row = out.data() + d * n_gt;
    for (size_t g = 0; g < n_gt; ++g) {
      const Bbox& gb = gt[g];
      row[g] = box_pair_iou(db, d_area, gb, gb.w * gb.h, crowd_at(crowd, g));
    }
  }
}

// Output cells follow positions in the row lists, not box indices, so a repeated row gets its own
// cells.
void bbox_iou_selected(std::span<const Bbox> dt_boxes, std::span<const Bbox> gt_boxes,
                       std::span<const uint32_t> dt_rows, std::span<const uint32_t> gt_rows,
                       std::span<const uint8_t> gt_crowd, std::span<double> out) {
  // Indices are checked ahead of the empty return and any write; the loops below index without
  // tests.
  for (uint32_t row : gt_rows) {
    check(row < gt_boxes.size(), "bbox_iou_selected: ground-truth row out of range");
    check(row < gt_crowd.size(), "bbox_iou_selected: ground-truth row beyond crowd flags");
  }
  for (uint32_t row : dt_rows) check(row < dt_boxes.size(), "bbox_iou_selected: detection row out of range");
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
      row[g] = box_pair_iou(db, d_area, gb, gb.w * gb.h, gt_crowd[gr] != 0);
    }
  }
}

}  // namespace tallyframe
