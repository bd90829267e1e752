// The bootstrap over images: one partial evaluation ranked per category slot,
// then each resample a weighted walk of the ranked verdicts.
#include "tallyframe/bootstrap.hpp"

#include <algorithm>
#include <string>

#include "tallyframe/error.hpp"
#include "tallyframe/partial.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // the accumulation's

// Advances the caller's state by a fixed odd step and returns a mixed copy of it, so successive
// calls on one variable walk a stream.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Per thread: the buffers of one resample.
struct ResampleScratch {
  std::vector<double> psum, recall;
  std::vector<uint8_t> valid;
  std::vector<double> tp, fp;                  // per (cap, threshold)
  std::vector<size_t> reached;                 // per (cap, threshold)
  std::vector<std::vector<double>> precision;  // per (cap, threshold): at each hit
  std::vector<size_t> inds;                    // per (cap, threshold, recall threshold)
};

// One object per thread, shared by summary() and cells(): summary() lends psum, recall and valid
// as the outputs, and cells() works in the other members, so the two don't collide.
ResampleScratch& resample_scratch() {
  thread_local ResampleScratch scratch;
  return scratch;
}

}  // namespace

// Draws as many images as there are, with replacement, so the weights add up to `images`. With 3
// images, draws 2, 0, 2 give {1, 0, 2}.
std::vector<uint32_t> bootstrap_weights(uint64_t seed, uint64_t resample, size_t images) {
  std::vector<uint32_t> weights(images, 0);
  if (images == 0) return weights;
  // A stream per (seed, resample): mixing both keys gives independent streams.
  uint64_t key = seed;
  // splitmix64 changes its argument, here the local copy of the seed.
  uint64_t state = splitmix64(key) ^ (resample * 0xD1B54A32D192ED03ull);
  splitmix64(state);
  // The modulo bias, images / 2^64, is far below anything a resample could show.
  for (size_t draw = 0; draw < images; ++draw) ++weights[splitmix64(state) % images];
  return weights;
}

// Matches once and keeps the ranked verdicts per cell, numbered slot * A + area range, so that a
// resample only has to reweight images.
BootstrapInput::BootstrapInput(const EvaluatorState& state) : params_(state.params) {
  const PartialEvaluation part = evaluate_partial(state, nullptr);
  const EvalParams& params = state.params;
  const size_t T = params.iou_thrs.size(), A = params.area_rng.size();
  images_ = params.img_ids.size();
  K_ = part.category_slots;
  // Image numbers are kept as uint32_t, and the uint32_t loop over images below would wrap without
  // ending if the count went past that range.
  check(images_ < UINT32_MAX, "bootstrap: too many images");
  cells_.resize(checked_product({K_, A}));

  // Non-ignored ground truths per (slot, area range, image), as matching decides.
  std::vector<uint32_t> counts(checked_product({K_, A, images_}), 0);
  const AnnotationColumns& gt = state.gt;
  check(gt.areas.size() == gt.rows() && gt.ignore.size() == gt.rows() &&
            gt.category_index.size() == gt.rows(),
        "bootstrap: ground-truth columns disagree");
  for (size_t row = 0; row < gt.rows(); ++row) {
    if (gt.ignore[row] != 0 || gt.image_index[row] == NOT_EVALUATED ||
        gt.category_index[row] == NOT_EVALUATED)
      continue;
    const size_t image = gt.image_index[row];
    // Without categories every ground truth falls in slot 0.
    const size_t slot = params.use_cats ? gt.category_index[row] : 0;
    check(image < images_ && slot < K_, "bootstrap: ground-truth row out of range");
    for (size_t a = 0; a < A; ++a) {
      const double area = gt.areas[row];
      // Both bounds are inclusive: an area of 1024 counts in [0, 1024] and in [1024, 9216].
      if (area < params.area_rng[a].lo || area > params.area_rng[a].hi) continue;
      ++counts[(slot * A + a) * images_ + image];
    }
  }
  for (size_t c = 0; c < cells_.size(); ++c) {
    uint64_t sum = 0;
    // Kept sparse, in image order: counts {0, 2, 0, 1} become gt_image {1, 3} and gt_count {2, 1}.
    for (uint32_t i = 0; i < images_; ++i) {
      const uint32_t count = counts[c * images_ + i];
      if (count == 0) continue;
      cells_[c].gt_image.push_back(i);
      cells_[c].gt_count.push_back(count);
      sum += count;
    }
    // The sums are the partial evaluation's counts, or this reading is wrong.
    check(sum == part.gt_counts[c], "bootstrap: ground-truth counts disagree");
  }

  // Each slot's kept detections in the score order, ties by image then rank.
  std::vector<uint64_t> offset(part.group_slot.size() + 1, 0);
  // Running sum of group sizes: sizes 3, 0, 2 give offsets 0, 3, 3, 5, so group g's detections are
  // rows offset[g] up to offset[g + 1].
  for (size_t g = 0; g < part.group_slot.size(); ++g)
    offset[g + 1] = offset[g] + part.group_detections[g];
  const size_t B = part.verdict_bytes;
  std::vector<uint8_t> row_verdicts(T);
  size_t g = 0;
  // `g` carries on from slot to slot, which works only if groups come sorted by slot; the check
  // after the loop catches groups left over.
  for (size_t k = 0; k < K_; ++k) {
    std::vector<RankedEntry> ranked;
    std::vector<uint64_t> row_of;  // per group number: its first detection row
    const size_t first_group = g;
    // `q` numbers the groups within this slot from 0, so first_group + q is the group's number in
    // the partial evaluation.
    for (uint32_t q = 0; g < part.group_slot.size() && part.group_slot[g] == k; ++g, ++q) {
      row_of.push_back(offset[g]);
      for (uint32_t l = 0; l < part.group_detections[g]; ++l)
        ranked.push_back(RankedEntry{part.scores[offset[g] + l], q, l});
    }
    sort_ranked(ranked);
    for (const RankedEntry& e : ranked) {
      const uint64_t row = (row_of[e.group] + e.rank) * B;
      for (size_t a = 0; a < A; ++a) {
        bool counted = false;
        for (size_t t = 0; t < T; ++t) {
          // Verdicts are packed one bit per (area range, threshold): with T = 10, a = 1 and t = 3,
          // bit 13 is byte 1, mask 32. The ignored bit wins over the matched one.
          const size_t bit = a * T + t;
          const unsigned mask = 1u << (bit % 8);
          row_verdicts[t] = (part.ignored[row + bit / 8] & mask)   ? kVerdictIgnored
                            : (part.matched[row + bit / 8] & mask) ? kVerdictTruePositive
                                                                   : kVerdictFalsePositive;
          counted = counted || row_verdicts[t] != kVerdictIgnored;
        }
        // A detection ignored at every threshold adds no hit or miss in this range, so it is
        // dropped. One that counts anywhere keeps all T verdicts, because cells() finds entry i's
        // verdicts at i * T.
        if (!counted) continue;
        Cell& cell = cells_[k * A + a];
        cell.image.push_back(part.group_image[first_group + e.group]);
        cell.rank.push_back(e.rank);
        cell.verdict.insert(cell.verdict.end(), row_verdicts.begin(), row_verdicts.end());
      }
    }
  }
  check(g == part.group_slot.size(), "bootstrap: groups out of slot order");
}

// Guards the unchecked indexing in summary(). A row with no thresholds passes and yields -1 there.
void BootstrapInput::check_rows(std::span<const SummaryCell> rows) const {
  const size_t T = params_.iou_thrs.size(), A = params_.area_rng.size(),
               M = params_.max_dets.size();
  for (size_t r = 0; r < rows.size(); ++r) {
    const SummaryCell& row = rows[r];
    bool in_range = row.area < A && row.max_det < M;
    for (size_t t : row.thresholds) in_range = in_range && t < T;
    if (!in_range)
      fail(ErrorKind::kValue, "bootstrap: summary row " + std::to_string(r) +
                                  " names an IoU threshold, area range or cap out of range");
  }
}

// Fills psum and recall at ((slot * A + area range) * T + threshold) * M + cap. psum is a sum over
// recall thresholds, not yet a mean; summary() divides it.
void BootstrapInput::cells(std::span<const uint32_t> weights, std::vector<double>& psum,
                           std::vector<double>& recall, std::vector<uint8_t>& valid) const {
  const size_t T = params_.iou_thrs.size(), A = params_.area_rng.size(),
               M = params_.max_dets.size(), R = params_.rec_thrs.size();
  psum.assign(K_ * A * T * M, 0.0);
  recall.assign(K_ * A * T * M, 0.0);
  valid.assign(K_ * A, 0);
  ResampleScratch& scratch = resample_scratch();
  // Per (cap, threshold) walk: hits and misses so far, thresholds reached, the
  // precision at each hit and the hit that reached each recall threshold.
  std::vector<double>& tp = scratch.tp;
  std::vector<double>& fp = scratch.fp;
  std::vector<size_t>& reached = scratch.reached;
  std::vector<std::vector<double>>& precision = scratch.precision;
  std::vector<size_t>& inds = scratch.inds;
  const size_t W = M * T;
  precision.resize(W);
  // Never cleared between cells: only the first reached[s] entries of a walk are read, and that
  // walk has written them.
  inds.resize(W * R);
  for (size_t c = 0; c < cells_.size(); ++c) {
    const Cell& cell = cells_[c];
    uint64_t npig = 0;
    for (size_t j = 0; j < cell.gt_image.size(); ++j)
      npig += static_cast<uint64_t>(weights[cell.gt_image[j]]) * cell.gt_count[j];
    // No counted ground truth was drawn, so recall has no denominator; valid stays 0 and summary()
    // leaves the cell out.
    if (npig == 0) continue;
    valid[c] = 1;
    const double npig_f = static_cast<double>(npig);
    tp.assign(W, 0.0);
    fp.assign(W, 0.0);
    reached.assign(W, 0);
    for (std::vector<double>& p : precision) p.clear();
    // The accumulation's walk with weights, every cap and threshold at once: an
    // image drawn w times adds w hits or misses at once. Within a run of hits the
    // interpolated precision is that of the run's end, so a recall threshold
    // reached inside the jump takes the jump's precision.
    const size_t n = cell.image.size();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t w = weights[cell.image[i]];
      if (w == 0) continue;
      const double wf = w;
      const uint32_t rank = cell.rank[i];
      const uint8_t* v = cell.verdict.data() + i * T;
      // A detection counts under each cap above its rank: with caps {1, 10, 100}, rank 4 stops at
      // m = 1 and counts for 10 and 100.
      size_t m = 0;
      while (m < M && rank >= params_.max_dets[m]) ++m;  // caps ascend
      for (; m < M; ++m) {
        for (size_t t = 0; t < T; ++t) {
          const size_t s = m * T + t;
          if (v[t] == kVerdictFalsePositive) {
            fp[s] += wf;
          } else if (v[t] == kVerdictTruePositive) {
            tp[s] += wf;
            std::vector<double>& p = precision[s];
            p.push_back(tp[s] / (tp[s] + fp[s] + kEpsilon));
            const double rc = tp[s] / npig_f;
            // One hit can reach several thresholds: with npig = 4, a first hit of weight 2 has
            // recall 0.5, so of {0, 0.25, 0.5, 0.75} the first three store index 0.
            size_t& z = reached[s];
            while (z < R && rc >= params_.rec_thrs[z]) inds[s * R + z++] = p.size() - 1;
          }
        }
      }
    }
    for (size_t m = 0; m < M; ++m) {
      for (size_t t = 0; t < T; ++t) {
        const size_t s = m * T + t;
        std::vector<double>& p = precision[s];
        // Backwards, so each precision becomes the highest at or after it: {1.0, 0.5, 0.6} becomes
        // {1.0, 0.6, 0.6}. Empty and single-entry lists skip the loop.
        for (size_t q = p.size(); q-- > 1;) {
          if (p[q] > p[q - 1]) p[q - 1] = p[q];
        }
        double sum = 0;
        // Thresholds never reached add nothing here, yet summary() still counts them, so they
        // weigh as zero precision.
        for (size_t r = 0; r < reached[s]; ++r) sum += p[inds[s * R + r]];
        const size_t out = (c * T + t) * M + m;
        psum[out] = sum;
        recall[out] = tp[s] / npig_f;
      }
    }
  }
}

// Each row is the mean over its thresholds and the slots valid under these weights, or -1 when
// nothing was counted.
std::vector<double> BootstrapInput::summary(std::span<const SummaryCell> rows,
                                            std::span<const uint32_t> weights) const {
  check_rows(rows);
  check(weights.size() == images_, "bootstrap: one weight per image is needed");
  const size_t T = params_.iou_thrs.size(), A = params_.area_rng.size(),
               M = params_.max_dets.size(), R = params_.rec_thrs.size();
  ResampleScratch& scratch = resample_scratch();
  std::vector<double>& psum = scratch.psum;
  std::vector<double>& recall = scratch.recall;
  std::vector<uint8_t>& valid = scratch.valid;
  cells(weights, psum, recall, valid);
  std::vector<double> out(rows.size(), -1.0);
  for (size_t r = 0; r < rows.size(); ++r) {
    const SummaryCell& row = rows[r];
    double sum = 0;
    uint64_t count = 0;
    for (size_t k = 0; k < K_; ++k) {
      if (!valid[k * A + row.area]) continue;
      for (size_t t : row.thresholds) {
        const size_t cell = ((k * A + row.area) * T + t) * M + row.max_det;
        sum += row.recall ? recall[cell] : psum[cell];
        // A precision cell stands for R values: psum 50.5 with R = 101 gives 0.5. A recall cell is
        // one value.
        count += row.recall ? 1 : R;
      }
    }
    if (count > 0) out[r] = sum / static_cast<double>(count);
  }
  return out;
}

// Row b of the result, `width` values long, belongs to resample b. Its weights depend on the seed
// and b alone, so how the threads split the work doesn't change the numbers.
std::vector<double> BootstrapInput::resample(std::span<const SummaryCell> rows, uint64_t seed,
                                             size_t resamples) const {
  // summary() checks as well, but here bad rows are refused before any work starts, even with zero
  // resamples.
  check_rows(rows);
  const size_t width = rows.size();
  std::vector<double> out(checked_product({resamples, width}), -1.0);
  parallel_for(resamples, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      if (parallel_stop_requested()) return;  // a cancelled call is discarded
      const std::vector<uint32_t> weights = bootstrap_weights(seed, b, images_);
      const std::vector<double> values = summary(rows, weights);
      // Each resample writes only its own stretch of `out`, so the threads need no lock.
      std::copy(values.begin(), values.end(), out.begin() + static_cast<ptrdiff_t>(b * width));
    }
  });
  return out;
}

}  // namespace tallyframe
