// The IoU kernels of the iou types (the table in tallyframe/iou_type.hpp names
// them): box IoU, mask IoU, boundary IoU, keypoint similarity (OKS)
// rotated box IoU and track IoU of a block of a group's detections against its ground truths.
#include <cmath>

#include "tallyframe/error.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/iou.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/pairwise_sum.hpp"
#include "tallyframe/rotated.hpp"
#include "tallyframe/track.hpp"

namespace tallyframe::detail {

namespace {

// Fills the similarity matrix of a block of detections against one group's ground truths, with one
// kernel per iou type. Each kernel writes `ious` row by row, detection d and ground truth g at d *
// G + g, where d and g are positions in `dt_rows` and `gt_rows` and the rows stored there index
// the columns of `state`. std::get throws when the geometry is of another kind, so the caller
// compares kinds first. The scratch buffers are refilled on each use and carry nothing from one
// call to the next. This epsilon keeps the keypoint denominator above zero when the scale is 0.
constexpr double kEpsilon = 2.220446049250313e-16;

// Gives a view of the boxes whether the geometry holds them itself or shares them through a
// pointer; nothing is copied, so the geometry must outlive the span.
std::span<const Bbox> box_column(const Geometry& geometry) {
  if (const auto* boxes = std::get_if<Boxes>(&geometry)) return boxes->boxes;
  const auto& shared = std::get<SharedBoxes>(geometry);
  check(shared.boxes != nullptr, "shared box column is missing");
  return *shared.boxes;
}

// max(0, v) that keeps a NaN, as an element-wise array maximum does.
double clamp_low(double v) { return v != v ? v : (v > 0 ? v : 0.0); }

// Collects pointers in the order of `rows`, so position i in `out` matches row or column i of the
// matrix. They point into `masks`, which must not be resized while they are in use. `what` is the
// message for a row out of bounds.
void gather_masks(const std::vector<Rle>& masks, std::span<const uint32_t> rows,
                  std::vector<const Rle*>& out, const char* what) {
  out.clear();
  for (uint32_t row : rows) {
    check(row < masks.size(), what);
    out.push_back(&masks[row]);
  }
}

// The ground truths' crowd flags, in group order.
void gather_crowd(const EvaluatorState& state, std::span<const uint32_t> gt_rows,
                  IouScratch& scratch) {
  scratch.crowd.clear();
  for (uint32_t row : gt_rows) {
    check(row < state.gt.iscrowd.size(), "group IoU: crowd flag out of bounds");
    scratch.crowd.push_back(state.gt.iscrowd[row]);
  }
}

}  // namespace

void box_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
              std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch&) {
  // Whole columns go in together with the row lists, so the crowd flags are not gathered by group
  // position as they are for masks.
  bbox_iou_selected(box_column(state.dt.geometry), box_column(state.gt.geometry), dt_rows, gt_rows,
                    state.gt.iscrowd, ious);
}

void mask_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
               std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch) {
  gather_crowd(state, gt_rows, scratch);
  gather_masks(std::get<Masks>(state.dt.geometry).masks, dt_rows, scratch.dt_masks,
               "detection mask out of bounds");
  gather_masks(std::get<Masks>(state.gt.geometry).masks, gt_rows, scratch.gt_masks,
               "ground-truth mask out of bounds");
  rle_iou(scratch.dt_masks, scratch.gt_masks, scratch.crowd, prune_floor(state.params), ious);
}

void boundary_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                   std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch) {
  const size_t D = dt_rows.size(), G = gt_rows.size();
  gather_crowd(state, gt_rows, scratch);
  const double floor = prune_floor(state.params);
  const auto& dt_mb = std::get<MasksAndBoundaries>(state.dt.geometry);
  const auto& gt_mb = std::get<MasksAndBoundaries>(state.gt.geometry);
  gather_masks(dt_mb.masks, dt_rows, scratch.dt_masks, "detection mask out of bounds");
  gather_masks(gt_mb.masks, gt_rows, scratch.gt_masks, "ground-truth mask out of bounds");
  rle_iou(scratch.dt_masks, scratch.gt_masks, scratch.crowd, floor, ious);
  // Reuses the pointer lists, so the mask pass above must be finished first. The crowd flags stay
  // valid because the ground-truth rows are the same.
  gather_masks(dt_mb.boundaries, dt_rows, scratch.dt_masks, "detection boundary out of bounds");
  gather_masks(gt_mb.boundaries, gt_rows, scratch.gt_masks, "ground-truth boundary out of bounds");
  // The boundary IoUs need a matrix of their own, since `ious` still holds the mask IoUs they are
  // compared with.
  scratch.values.assign(D * G, 0.0);
  rle_iou(scratch.dt_masks, scratch.gt_masks, scratch.crowd, floor, scratch.values);
  for (size_t d = 0; d < D; ++d) {
    for (size_t g = 0; g < G; ++g) {
      // A crowd region has no meaningful contour; it is compared by mask alone.
      if (scratch.crowd[g] == 0)
        ious[d * G + g] = std::fmin(ious[d * G + g], scratch.values[d * G + g]);
    }
  }
}

void keypoint_similarity(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                         std::span<const uint32_t> gt_rows, std::span<double> ious,
                         IouScratch& scratch) {
  const auto& gt_kp = std::get<Keypoints>(state.gt.geometry);
  const auto& dt_kp = std::get<Keypoints>(state.dt.geometry);
  const auto& sigmas = state.params.kpt_sigmas;
  const uint64_t k = state.dt.num_keypoints;
  // More sigmas than keypoints are accepted; the first k are used.
  check(sigmas.size() >= k, "fewer keypoint sigmas than keypoints");
  const size_t G = gt_rows.size();
  std::vector<double>& terms = scratch.values;
  terms.resize(k);

  for (size_t g = 0; g < G; ++g) {
    const uint64_t row = gt_rows[g];
    // Ground-truth coordinates lie at a fixed stride of 2k values per row: with k = 17, row 2
    // starts at 68 and needs 102 values.
    check((row + 1) * k * 2 <= gt_kp.coords.size(),
          "ground-truth keypoint coordinates out of bounds");
    check((row + 1) * k <= gt_kp.visibility.size(),
          "ground-truth keypoint visibility out of bounds");
    const double* xy_g = gt_kp.coords.data() + row * k * 2;
    const uint8_t* vis = gt_kp.visibility.data() + row * k;
    double scale = 0;
    if (state.params.use_area) {
      check(row < state.gt.areas.size(), "ground-truth area out of bounds");
      scale = state.gt.areas[row];
    }
    size_t visible = 0;
    for (uint64_t i = 0; i < k; ++i) visible += vis[i] != 0;
    Bbox box{0, 0, 0, 0};
    // The box is needed as the source of the scale or, with no visible keypoint, as the reference
    // region; otherwise the box column is not read.
    if (!state.params.use_area || visible == 0) {
      check(row < state.gt.boxes.size(), "ground-truth box out of bounds");
      box = state.gt.boxes[row];
    }
    if (!state.params.use_area) scale = box.w * box.h * 0.53;
    const double denominator = scale + kEpsilon;
    // The region is the box extended by its own width and height on each side: x = 10, w = 20
    // gives x0 = -10 and x1 = 50.
    const double x0 = box.x - box.w, x1 = box.x + box.w * 2;
    const double y0 = box.y - box.h, y1 = box.y + box.h * 2;

    for (size_t d = 0; d < dt_rows.size(); ++d) {
      const uint64_t drow = dt_rows[d];
      uint64_t start;
      // Without offsets the detections have the same fixed stride as the ground truths; otherwise
      // each offset is an index into `coords`, counted in values and not in keypoints.
      if (dt_kp.offsets.empty()) {
        start = drow * 2 * k;
      } else {
        check(drow < dt_kp.offsets.size(), "detection keypoint offset out of bounds");
        start = dt_kp.offsets[drow];
      }
      // Testing `start` first keeps the unsigned subtraction from wrapping around.
      check(start <= dt_kp.coords.size() && dt_kp.coords.size() - start >= 2 * k,
            "detection keypoint coordinates out of bounds");
      const double* xy_d = dt_kp.coords.data() + start;
      size_t n = 0;
      for (uint64_t i = 0; i < k; ++i) {
        double dx, dy;
        if (visible > 0) {
          // Skipped keypoints add no term, so the mean below is over the visible ones only.
          if (vis[i] == 0) continue;
          dx = xy_d[2 * i] - xy_g[2 * i];
          dy = xy_d[2 * i + 1] - xy_g[2 * i + 1];
        } else {
          // Distance outside the region, 0 within it: with x0 = -10 and x1 = 50, a detection at 55
          // gives 0 + 5. clamp_low lets a NaN coordinate through instead of scoring it as a
          // perfect 0.
          dx = clamp_low(x0 - xy_d[2 * i]) + clamp_low(xy_d[2 * i] - x1);
          dy = clamp_low(y0 - xy_d[2 * i + 1]) + clamp_low(xy_d[2 * i + 1] - y1);
        }
        const double variance = (sigmas[i] * 2) * (sigmas[i] * 2);
        // For sigma 0.5 the variance is 1; with dx = 3, dy = 4 and a denominator of 12.5, e is 25
        // / 1 / 12.5 / 2 = 1 and the term about 0.37.
        const double e = (dx * dx + dy * dy) / variance / denominator / 2;
        terms[n++] = std::exp(-e);
      }
      // n is the number of visible keypoints, or k when none is visible and the region was used.
      ious[d * G + g] = pairwise_sum(terms.data(), n) / static_cast<double>(n);
    }
  }
}

void rotated_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                  std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch&) {
  const auto& dt = std::get<RotatedBoxes>(state.dt.geometry).boxes;
  const auto& gt = std::get<RotatedBoxes>(state.gt.geometry).boxes;
  const size_t G = gt_rows.size();
  check(ious.size() == dt_rows.size() * G, "rotated IoU: output size");
  // Ground-truth rows are checked once up front, against both the boxes and the crowd flags, so
  // the pair loop can index them directly.
  for (size_t g = 0; g < G; ++g) {
    check(gt_rows[g] < gt.size() && gt_rows[g] < state.gt.iscrowd.size(),
          "ground-truth rotated box out of bounds");
  }
  for (size_t d = 0; d < dt_rows.size(); ++d) {
    check(dt_rows[d] < dt.size(), "detection rotated box out of bounds");
    for (size_t g = 0; g < G; ++g) {
      ious[d * G + g] =
          rotated_iou(dt[dt_rows[d]], gt[gt_rows[g]], state.gt.iscrowd[gt_rows[g]] != 0);
    }
  }
}

void track_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch) {
  const auto& dt = std::get<Tracks>(state.dt.geometry);
  const auto& gt = std::get<Tracks>(state.gt.geometry);
  const size_t G = gt_rows.size();
  check(ious.size() == dt_rows.size() * G, "track IoU: output size");
  // Each detection's frames once (decoded when held as strings), against every
  // ground truth of the group.
  std::vector<Rle> unused;
  for (size_t d = 0; d < dt_rows.size(); ++d) {
    track_frames(dt, dt_rows[d], scratch.frames, scratch.dt_masks, scratch.dt_areas);
    for (size_t g = 0; g < G; ++g) {
      // Ground-truth frames get a buffer of their own: writing them to scratch.frames would
      // overwrite the current detection's, which are still needed for the remaining ground truths.
      track_frames(gt, gt_rows[g], unused, scratch.gt_masks, scratch.gt_areas);
      ious[d * G + g] =
          track_iou(scratch.dt_masks, scratch.dt_areas, scratch.gt_masks, scratch.gt_areas);
    }
  }
}

}  // namespace tallyframe::detail
