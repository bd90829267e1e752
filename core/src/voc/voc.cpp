// The VOC/DOTA matching of one class over all its images, and the two
// interpolations of its precision (voc.hpp).
#include "tallyframe/voc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tallyframe/error.hpp"
#include "tallyframe/score_order.hpp"

namespace tallyframe {

namespace {

struct Ranked {
  double score;
  uint32_t position;
  uint32_t image;
  uint32_t rank;
};

// The first ground truth of the largest IoU, -1 without any. As np.argmax, the
// first NaN wins (and, being above no threshold, makes a false positive).
ptrdiff_t best_ground_truth(std::span<const double> row) {
  ptrdiff_t best = -1;
  double best_iou = -std::numeric_limits<double>::infinity();
  for (size_t g = 0; g < row.size(); ++g) {
    if (std::isnan(row[g])) return static_cast<ptrdiff_t>(g);
    if (best < 0 || row[g] > best_iou) {
      best = static_cast<ptrdiff_t>(g);
      best_iou = row[g];
    }
  }
  return best;
}

}  // namespace

VocClassMatch voc_match_class(std::span<const VocImage> images, double iou_threshold) {
  VocClassMatch out;
  std::vector<Ranked> ranked;
  std::vector<std::vector<uint8_t>> taken(images.size());
  check(images.size() <= UINT32_MAX, "VOC matching: too many images");
  for (size_t i = 0; i < images.size(); ++i) {
    const VocImage& image = images[i];
    const size_t D = image.scores.size(), G = image.difficult.size();
    check(image.positions.size() == D && image.ious.size() == D * G,
          "VOC matching: an image's spans disagree in size");
    check(D <= UINT32_MAX, "VOC matching: too many detections in an image");
    for (size_t d = 0; d < D; ++d) {
      ranked.push_back({image.scores[d], image.positions[d], static_cast<uint32_t>(i),
                        static_cast<uint32_t>(d)});
    }
    for (uint8_t flag : image.difficult) out.npos += flag == 0 ? 1 : 0;
    taken[i].assign(G, 0);
  }
  // Positions differ between detections, so this is the stable sort by score.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return ranked_before(a.score, a.position, b.score, b.position);
  });

  out.scores.reserve(ranked.size());
  out.verdicts.reserve(ranked.size());
  for (const Ranked& r : ranked) {
    const VocImage& image = images[r.image];
    const size_t G = image.difficult.size();
    const std::span<const double> row = image.ious.subspan(size_t{r.rank} * G, G);
    const ptrdiff_t g = best_ground_truth(row);
    uint8_t verdict = kVocFalsePositive;
    if (g >= 0 && row[static_cast<size_t>(g)] > iou_threshold) {
      const auto j = static_cast<size_t>(g);
      if (image.difficult[j] != 0) {
        verdict = kVocDifficult;
      } else if (taken[r.image][j] == 0) {
        taken[r.image][j] = 1;
        verdict = kVocTruePositive;
      }
    }
    out.scores.push_back(r.score);
    out.verdicts.push_back(verdict);
  }
  return out;
}

double voc_average_precision(std::span<const uint8_t> verdicts, uint64_t npos,
                             VocInterpolation interpolation) {
  if (npos == 0) return std::numeric_limits<double>::quiet_NaN();
  const size_t n = verdicts.size();
  const auto positives = static_cast<double>(npos);
  const double eps = std::numeric_limits<double>::epsilon();
  std::vector<double> recall(n), precision(n);
  double tp = 0, fp = 0;
  for (size_t i = 0; i < n; ++i) {
    tp += verdicts[i] == kVocTruePositive ? 1 : 0;
    fp += verdicts[i] == kVocFalsePositive ? 1 : 0;
    recall[i] = tp / positives;
    precision[i] = tp / std::max(tp + fp, eps);
  }
  // The largest precision from each point on: recall never decreases, so the
  // points at recall >= t are a suffix.
  std::vector<double> envelope(precision);
  for (size_t i = n; i-- > 1;) envelope[i - 1] = std::max(envelope[i - 1], envelope[i]);

  double ap = 0;
  if (interpolation == VocInterpolation::kElevenPoint) {
    size_t first = 0;
    for (int step = 0; step <= 10; ++step) {
      const double t = step * 0.1;
      while (first < n && !(recall[first] >= t)) ++first;
      const double p = first < n ? envelope[first] : 0.0;
      ap += p / 11.0;
    }
    return ap;
  }
  // Recall 0 before the first point (envelope: the largest precision of all) and
  // recall 1 after the last (precision 0); a step is counted where recall grows.
  double previous = 0;
  for (size_t i = 0; i < n; ++i) {
    if (recall[i] != previous) ap += (recall[i] - previous) * envelope[i];
    previous = recall[i];
  }
  // The final step to recall 1 has precision 0: it adds nothing.
  return ap;
}

}  // namespace tallyframe
