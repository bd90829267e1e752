// The bootstrap over images: summary numbers of an evaluation whose images are
// drawn again, with replacement, many times, each resample accumulated from the
// per-image verdicts of one partial evaluation (partial.hpp) and never evaluated
// again.
//
// A resample draws I images uniformly from the evaluator's I images (I = the
// count of img_ids); an image drawn w times counts w times: its detections with
// multiplicity w in the ranking (its copies side by side, as they tie) and its
// ground truths w times in each cell's count. Draws come from a counter-based
// generator keyed by (seed, resample), so the numbers depend on the seed alone,
// not on the threads. A summary number is the mean of its valid cells as the COCO
// summary takes it: precision over the rows' IoU thresholds, recall thresholds
// and categories at one area range and cap (AP), or recall over the thresholds
// and categories (AR); -1 when no cell is valid.
//
// Errors: UserError(kValue) for a row naming an index out of range; InternalFault
// for violated invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tallyframe/eval.hpp"

namespace tallyframe {

// One summary number.
struct SummaryCell {
  bool recall = false;             // AR from recall, else AP from precision
  size_t area = 0;                 // area range index
  size_t max_det = 0;              // index in max_dets
  std::vector<size_t> thresholds;  // IoU threshold indices
};

// The multiplicity of each of `images` images in resample `resample` of `seed`.
std::vector<uint32_t> bootstrap_weights(uint64_t seed, uint64_t resample, size_t images);

// Per-image verdicts of an evaluation, ranked once for every resample.
class BootstrapInput {
 public:
  // Runs the IoU and matching phases of `state` (evaluate_partial) on the pool.
  explicit BootstrapInput(const EvaluatorState& state);

  size_t images() const { return images_; }

  // The rows' values with each image counted weights[i] times (one weight per
  // image of img_ids); all ones give the evaluation's own summary.
  std::vector<double> summary(std::span<const SummaryCell> rows,
                              std::span<const uint32_t> weights) const;

  // resamples x rows values, resample b from bootstrap_weights(seed, b, I), on
  // the pool.
  std::vector<double> resample(std::span<const SummaryCell> rows, uint64_t seed,
                               size_t resamples) const;

 private:
  // One (slot, area range): the ranked kept detections that some threshold does
  // not ignore (the others never count), and the images with ground truth there.
  struct Cell {
    std::vector<uint32_t> image;     // n: position in img_ids
    std::vector<uint32_t> rank;      // n: within its image, best score first
    std::vector<uint8_t> verdict;    // n x T Verdicts, a detection's thresholds together
    std::vector<uint32_t> gt_image;  // images with non-ignored ground truth
    std::vector<uint32_t> gt_count;  // their counts
  };
  void check_rows(std::span<const SummaryCell> rows) const;
  // psum (sum of the interpolated precision over the recall thresholds) and recall of
  // each (slot, area, threshold, cap) cell; valid per (slot, area).
  void cells(std::span<const uint32_t> weights, std::vector<double>& psum,
             std::vector<double>& recall, std::vector<uint8_t>& valid) const;

  EvalParams params_;
  size_t images_ = 0, K_ = 0;
  std::vector<Cell> cells_;  // K x A
};

}  // namespace tallyframe
