// Private to the engine: the IoU kernel of each iou type, as the table in
// iou_type_table.cpp lists them (the IouKernel contract of tallyframe/iou_type.hpp).
#pragma once

#include <cstdint>
#include <span>

#include "tallyframe/eval.hpp"

namespace tallyframe::detail {

// Box IoU; a crowd ground truth is compared by intersection over the detection.
void box_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
              std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch);

// Mask IoU, crowds as for boxes; pairs below the smallest threshold may be left 0.
void mask_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
               std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch);

// The smaller of mask and boundary IoU; a crowd ground truth by its mask alone.
void boundary_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                   std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch);

// Object keypoint similarity. Throws InternalFault when there are fewer sigmas
// than keypoints.
void keypoint_similarity(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                         std::span<const uint32_t> gt_rows, std::span<double> ious,
                         IouScratch& scratch);

}  // namespace tallyframe::detail
