// The VOC/DOTA average precision: the devkits' matching over all images of a
// class and their two interpolations, and its run over an evaluator's state.
//
// The matching differs from COCO's: one ranking of all of a class's detections
// across images (the score order of score_order.hpp, ties by input position:
// a stable descending sort of the results in their order), no detection cap and
// no area ranges. Each detection takes the ground truth of its image with the
// largest IoU, over all of them, difficult ones included (among equal IoUs the
// first in input order; a NaN IoU, as np.argmax has it). It is a true positive when that IoU is
// strictly above the threshold and the ground truth is neither difficult nor taken; neither true
// nor false positive when it is difficult; a false positive otherwise, with no fall back to another
// ground truth. npos counts the ground truths that are not difficult.
//
// voc_match_class and voc_average_precision touch nothing else and throw only
// InternalFault (wrong sizes). voc_evaluation reads a built state (eval.hpp)
// like per_instance does: safe to call concurrently with the other readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tallyframe/eval.hpp"

namespace tallyframe {

enum class VocInterpolation : uint8_t {
  kElevenPoint = 0,  // VOC2007: the mean of the largest precision at recall >= 0, 0.1, ..., 1
  kAllPoint = 1,     // VOC2010 and later: the area under the precision envelope
};

// One image's share of a class: its detections best first (the score order, ties
// by position), their IoU against the image's ground truths of the class, and
// which of those are difficult.
struct VocImage {
  std::span<const double> scores;       // D
  std::span<const uint32_t> positions;  // D: input positions, the ranking's tie-break
  std::span<const double> ious;         // D x G row-major: (d, g) at d*G + g
  std::span<const uint8_t> difficult;   // G, in input order (the first of equal IoUs wins)
};

// Verdict of a detection in the class's ranking (the values of eval.hpp's Verdict).
enum VocVerdict : uint8_t {
  kVocDifficult = 0,  // best match a difficult ground truth: counts as neither
  kVocTruePositive = 1,
  kVocFalsePositive = 2,
};

// The matching of one class.
struct VocClassMatch {
  uint64_t npos = 0;              // ground truths that are not difficult
  std::vector<double> scores;     // every detection of the class, in ranking order
  std::vector<uint8_t> verdicts;  // VocVerdict of each, same order
};

// Ranks and matches the detections of `images` at `iou_threshold` (a true
// positive needs an IoU strictly above it). Throws InternalFault when a span of
// an image has the wrong size.
VocClassMatch voc_match_class(std::span<const VocImage> images, double iou_threshold);

// The average precision of ranked verdicts against npos ground truths, computed
// as the devkits do: recall tp/npos, precision tp/max(tp+fp, eps) at every
// ranked detection (difficult ones repeat the previous point); 11-point: the sum
// of (the largest precision at recall >= t, else 0) / 11 over t = i * 0.1 in
// double, i = 0..10 (np.arange's values, so 0.30000000000000004); all-point:
// recall padded with 0 and 1, precision with 0 and 0, the envelope, and the sum
// of the recall steps times the envelope after each. NaN when npos is 0 (the
// caller leaves such classes out of the mean).
double voc_average_precision(std::span<const uint8_t> verdicts, uint64_t npos,
                             VocInterpolation interpolation);

// One class's numbers.
struct VocClassResult {
  double ap = 0;      // NaN without ground truth that is not difficult
  uint64_t npos = 0;  // ground truths that are not difficult
  uint64_t detections = 0;
  uint64_t true_positives = 0;
  uint64_t difficult_matches = 0;  // detections that counted as neither
};

// Every category slot of `state` (one per category: use_cats), from the IoU
// matrices of the state's iou type. A ground truth is difficult when
// `difficult[row]` is set or the engine ignores it (a crowd region; keypoints:
// no visible keypoint). The state's area ranges play no part; its smallest IoU
// threshold must not exceed iou_threshold (mask IoUs are pruned beneath it).
// Errors: UserError{kValue} when difficult has another length than the ground
// truth, when the state does not use categories, when its detection cap (the
// largest of max_dets) is below its detection count (it could have cut a group),
// when iou_threshold is not in [0, 1] or below the smallest IoU threshold.
std::vector<VocClassResult> voc_evaluation(const EvaluatorState& state,
                                           std::span<const uint8_t> difficult, double iou_threshold,
                                           VocInterpolation interpolation);

}  // namespace tallyframe
