// The reduce side: the parts' detections of each category slot ranked as one run
// ranks them, and accumulated by the code run() uses, slot by slot on the pool.
#include <algorithm>
#include <cstring>
#include <string>

#include "tallyframe/error.hpp"
#include "tallyframe/partial.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

constexpr uint32_t kNoPart = 0xFFFFFFFF;

// Derived lookups of one part.
struct PartIndex {
  std::vector<uint64_t> detection_offset;  // groups + 1 prefix sums of D
  std::vector<uint32_t> slot_begin;        // K + 1: groups of slot k at [slot_begin[k], [k+1])
  std::vector<uint32_t> by_image;          // group numbers ordered by (image, slot)
  // Per covered image: 1 when this part owns it (the first part that covers it).
  std::vector<uint8_t> owns;
  std::vector<uint8_t> group_owned;  // per group: its image is owned
};

PartIndex index_part(const PartialEvaluation& part) {
  const size_t G = part.group_slot.size(), K = part.category_slots;
  check(G < UINT32_MAX, "merge: too many groups in one part");
  PartIndex index;
  index.detection_offset.assign(G + 1, 0);
  for (size_t g = 0; g < G; ++g)
    index.detection_offset[g + 1] = index.detection_offset[g] + part.group_detections[g];
  index.slot_begin.assign(K + 1, 0);
  for (size_t g = 0; g < G; ++g) ++index.slot_begin[part.group_slot[g] + 1];
  for (size_t k = 0; k < K; ++k) index.slot_begin[k + 1] += index.slot_begin[k];
  index.by_image.resize(G);
  for (uint32_t g = 0; g < G; ++g) index.by_image[g] = g;
  std::stable_sort(index.by_image.begin(), index.by_image.end(), [&](uint32_t x, uint32_t y) {
    return part.group_image[x] < part.group_image[y];
  });
  return index;
}

// The groups of `image` in a part, ordered by slot.
std::span<const uint32_t> image_groups(const PartialEvaluation& part, const PartIndex& index,
                                       uint32_t image) {
  const auto lo =
      std::lower_bound(index.by_image.begin(), index.by_image.end(), image,
                       [&](uint32_t g, uint32_t value) { return part.group_image[g] < value; });
  const auto hi =
      std::upper_bound(lo, index.by_image.end(), image,
                       [&](uint32_t value, uint32_t g) { return value < part.group_image[g]; });
  return {lo, hi};
}

// True when two parts hold the same results for one image: the same groups with
// bit-identical scores and verdicts.
bool same_image_results(const PartialEvaluation& a, const PartIndex& ia, const PartialEvaluation& b,
                        const PartIndex& ib, uint32_t image) {
  const std::span<const uint32_t> ga = image_groups(a, ia, image), gb = image_groups(b, ib, image);
  if (ga.size() != gb.size()) return false;
  const size_t B = a.verdict_bytes;
  for (size_t i = 0; i < ga.size(); ++i) {
    const uint32_t x = ga[i], y = gb[i];
    const uint32_t D = a.group_detections[x];
    if (a.group_slot[x] != b.group_slot[y] || D != b.group_detections[y]) return false;
    const uint64_t dx = ia.detection_offset[x], dy = ib.detection_offset[y];
    if (std::memcmp(a.scores.data() + dx, b.scores.data() + dy, D * sizeof(double)) != 0 ||
        std::memcmp(a.matched.data() + dx * B, b.matched.data() + dy * B, D * B) != 0 ||
        std::memcmp(a.ignored.data() + dx * B, b.ignored.data() + dy * B, D * B) != 0) {
      return false;
    }
  }
  return true;
}

void check_compatible(std::span<const PartialEvaluation* const> parts) {
  const PartialEvaluation& first = *parts[0];
  for (size_t p = 1; p < parts.size(); ++p) {
    const PartialEvaluation& part = *parts[p];
    // The fingerprint covers every parameter; the stored ones are compared as well
    // so that a fingerprint collision cannot mix shapes.
    const EvalParams &x = first.params, &y = part.params;
    const bool same_params =
        part.fingerprint == first.fingerprint && part.image_count == first.image_count &&
        part.category_slots == first.category_slots && x.iou_type == y.iou_type &&
        x.use_cats == y.use_cats && x.iou_thrs.size() == y.iou_thrs.size() &&
        x.rec_thrs == y.rec_thrs && x.max_dets == y.max_dets &&
        x.area_rng.size() == y.area_rng.size() && x.cat_ids == y.cat_ids;
    if (!same_params) {
      fail(ErrorKind::kValue, "partial evaluations were made with different parameters (part " +
                                  std::to_string(p) + " differs from part 0)");
    }
    if (part.gt_digest != first.gt_digest || part.gt_counts != first.gt_counts) {
      fail(ErrorKind::kValue, "partial evaluations were made from different ground truth (part " +
                                  std::to_string(p) +
                                  " differs from part 0); build every shard's Evaluator from the "
                                  "full ground truth");
    }
  }
}

// One group of the merged slot: a part's group on an image that part owns.
struct MergedGroup {
  uint32_t image;
  uint32_t part;
  uint32_t group;
};

void merge_slot(std::span<const PartialEvaluation* const> parts,
                const std::vector<PartIndex>& indexes, size_t slot, TieOrder ties,
                RunResult& result) {
  const PartialEvaluation& first = *parts[0];
  const EvalParams& params = first.params;
  const size_t T = params.iou_thrs.size(), A = params.area_rng.size();
  const size_t B = first.verdict_bytes;

  std::vector<MergedGroup> groups;
  for (size_t p = 0; p < parts.size(); ++p) {
    const PartialEvaluation& part = *parts[p];
    const PartIndex& index = indexes[p];
    for (uint32_t g = index.slot_begin[slot]; g < index.slot_begin[slot + 1]; ++g) {
      if (index.group_owned[g])
        groups.push_back(MergedGroup{part.group_image[g], static_cast<uint32_t>(p), g});
    }
  }
  // Image order, as the groups of one run; an image has one owner, so one group.
  std::sort(groups.begin(), groups.end(),
            [](const MergedGroup& x, const MergedGroup& y) { return x.image < y.image; });
  check(groups.size() < UINT32_MAX, "merge: too many groups in one slot");

  std::vector<RankedEntry> ranked;
  for (uint32_t q = 0; q < groups.size(); ++q) {
    const MergedGroup& m = groups[q];
    const PartialEvaluation& part = *parts[m.part];
    const uint64_t d0 = indexes[m.part].detection_offset[m.group];
    for (uint32_t l = 0; l < part.group_detections[m.group]; ++l)
      ranked.push_back(RankedEntry{part.scores[d0 + l], q, l});
  }
  sort_ranked(ranked);

  SlotAccumulation acc;
  start_slot_accumulation(params, ranked, acc);
  const size_t n = ranked.size();
  std::vector<uint8_t> verdicts(T * n);
  for (size_t a = 0; a < A; ++a) {
    const uint64_t npig = first.gt_counts[slot * A + a];
    if (npig == 0) continue;
    for (size_t i = 0; i < n; ++i) {
      // A cancelled merge is discarded: stop early.
      if (i % 4096 == 0 && parallel_stop_requested()) return;
      const RankedEntry& e = ranked[i];
      const MergedGroup& m = groups[e.group];
      const PartialEvaluation& part = *parts[m.part];
      const uint64_t row = (indexes[m.part].detection_offset[m.group] + e.rank) * B;
      const uint8_t* matched = part.matched.data() + row;
      const uint8_t* ignored = part.ignored.data() + row;
      for (size_t t = 0; t < T; ++t) {
        const size_t bit = a * T + t;
        const unsigned mask = 1u << (bit % 8);
        verdicts[t * n + i] = (ignored[bit / 8] & mask)   ? kVerdictIgnored
                              : (matched[bit / 8] & mask) ? kVerdictTruePositive
                                                          : kVerdictFalsePositive;
      }
    }
    accumulate_area(params, ranked, verdicts, npig, a, acc, ties);
    // Each ground truth matches one detection at most: more matches than ground
    // truths, a recall above 1, are damage (in a part or in how parts combine).
    const size_t M = params.max_dets.size();
    for (size_t t = 0; t < T; ++t) {
      for (size_t m = 0; m < M; ++m) {
        if (acc.recall[(a * T + t) * M + m] > 1) {
          fail(ErrorKind::kValue,
               "damaged partial evaluation: more matched detections than ground truths in "
               "category slot " +
                   std::to_string(slot) + ", area range " + std::to_string(a) + ", threshold " +
                   std::to_string(t));
        }
      }
    }
  }
  // Slots write disjoint cells of the shared arrays.
  store_slot(acc, params, slot, result.K, result.precision, result.recall, result.scores);
}

}  // namespace

uint64_t partial_merge_work(std::span<const PartialEvaluation* const> parts) {
  // Per detection: its share of the sort, and a look at each of its verdict bits.
  double work = 0;
  for (const PartialEvaluation* part : parts) {
    const double bits = static_cast<double>(part->verdict_bytes) * 8;
    work += static_cast<double>(part->scores.size()) * (16 + bits) +
            static_cast<double>(part->image_positions.size() + part->group_slot.size());
  }
  return static_cast<uint64_t>(std::min(work, 0x1p62));
}

RunResult merge_partials(std::span<const PartialEvaluation* const> parts, Duplicates duplicates,
                         TieOrder ties) {
  if (parts.empty())
    fail(ErrorKind::kValue, "merge_partials needs at least one partial evaluation");
  check_compatible(parts);
  const PartialEvaluation& first = *parts[0];
  const EvalParams& params = first.params;
  check(parts.size() < kNoPart, "merge: too many parts");

  std::vector<PartIndex> indexes(parts.size());
  parallel_for(parts.size(), 1, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) indexes[p] = index_part(*parts[p]);
  });

  // The first part that covers an image owns it; later copies must agree. Sized by
  // the covered images, which the parts hold, not by the images they claim.
  struct Cover {
    uint32_t image, part, at;  // at: the image's index in the part's covered images
  };
  std::vector<Cover> covers;
  for (uint32_t p = 0; p < parts.size(); ++p) {
    const std::vector<uint32_t>& positions = parts[p]->image_positions;
    indexes[p].owns.assign(positions.size(), 0);
    for (uint32_t at = 0; at < positions.size(); ++at) {
      check(positions[at] < first.image_count, "merge: image position out of range");
      covers.push_back(Cover{positions[at], p, at});
    }
  }
  std::sort(covers.begin(), covers.end(), [](const Cover& x, const Cover& y) {
    return x.image != y.image ? x.image < y.image : x.part < y.part;
  });
  size_t owner = 0;  // the first cover of the current image
  for (size_t c = 0; c < covers.size(); ++c) {
    const Cover& cover = covers[c];
    if (c == 0 || covers[c - 1].image != cover.image) {
      indexes[cover.part].owns[cover.at] = 1;
      owner = c;
      continue;
    }
    const uint32_t q = covers[owner].part, p = cover.part;
    if (duplicates == Duplicates::kIdentical &&
        !same_image_results(*parts[q], indexes[q], *parts[p], indexes[p], cover.image)) {
      fail(ErrorKind::kValue, "partial evaluations disagree on image " +
                                  std::to_string(parts[p]->image_ids[cover.at]) + ": parts " +
                                  std::to_string(q) + " and " + std::to_string(p) +
                                  " hold different results for it");
    }
  }
  for (size_t p = 0; p < parts.size(); ++p) {
    const PartialEvaluation& part = *parts[p];
    PartIndex& index = indexes[p];
    const std::vector<uint32_t>& positions = part.image_positions;
    index.group_owned.resize(part.group_slot.size());
    size_t at = 0;  // groups by image and the covered images, walked together
    for (uint32_t g : index.by_image) {
      while (at < positions.size() && positions[at] < part.group_image[g]) ++at;
      check(at < positions.size() && positions[at] == part.group_image[g],
            "merge: group on an uncovered image");
      index.group_owned[g] = index.owns[at];
    }
  }

  RunResult result = sized_run_result(params, first.category_slots);
  std::fill(result.precision.begin(), result.precision.end(), -1.0);
  std::fill(result.scores.begin(), result.scores.end(), -1.0);
  std::fill(result.recall.begin(), result.recall.end(), -1.0);
  parallel_for(result.K, 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) merge_slot(parts, indexes, k, ties, result);
  });
  return result;
}

}  // namespace tallyframe
