// Panoptic quality counts: one pass over an image pair's id maps, the matching
// rules, and the run of many pairs on the pool (panoptic.hpp).
#include "tallyframe/panoptic.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <numeric>
#include <utility>

#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

void PanopticTally::merge(const PanopticTally& other) {
  check(other.classes.size() == classes.size(), "panoptic tallies of different category tables");
  for (size_t c = 0; c < classes.size(); ++c) {
    classes[c].iou += other.classes[c].iou;
    classes[c].tp += other.classes[c].tp;
    classes[c].fp += other.classes[c].fp;
    classes[c].fn += other.classes[c].fn;
  }
}

PanopticCategories::PanopticCategories(std::span<const int64_t> ids)
    : ids_(ids.begin(), ids.end()), order_(ids.size()) {
  std::iota(order_.begin(), order_.end(), uint32_t{0});
  std::stable_sort(order_.begin(), order_.end(),
                   [&](uint32_t a, uint32_t b) { return ids_[a] < ids_[b]; });
}

size_t PanopticCategories::find(int64_t id) const {
  auto it =
      std::lower_bound(order_.begin(), order_.end(), id,
                       [&](uint32_t position, int64_t value) { return ids_[position] < value; });
  if (it == order_.end() || ids_[*it] != id) return std::numeric_limits<size_t>::max();
  return *it;
}

namespace {

// Segment id -> its 1-based position in the JSON's list (0: not listed), by open
// addressing. Id 0 (VOID) is never a key, so it marks an empty slot.
class SegmentIndex {
 public:
  // Returns the first id listed twice, or 0 when every id is new.
  uint32_t build(std::span<const uint32_t> ids) {
    size_t capacity = 16;
    while (capacity < 2 * ids.size()) capacity *= 2;
    keys_.assign(capacity, 0);
    values_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (size_t i = 0; i < ids.size(); ++i) {
      size_t slot = home(ids[i]);
      while (keys_[slot] != 0 && keys_[slot] != ids[i]) slot = (slot + 1) & mask_;
      if (keys_[slot] == ids[i]) return ids[i];
      keys_[slot] = ids[i];
      values_[slot] = static_cast<uint32_t>(i + 1);
    }
    return 0;
  }

  uint32_t find(uint32_t id) const {
    size_t slot = home(id);
    while (keys_[slot] != 0) {
      if (keys_[slot] == id) return values_[slot];
      slot = (slot + 1) & mask_;
    }
    return 0;
  }

 private:
  size_t home(uint32_t id) const { return (id * 0x9E3779B1u >> 7) & mask_; }

  std::vector<uint32_t> keys_;
  std::vector<uint32_t> values_;
  size_t mask_ = 0;
};

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// One side of a pair: its segments' positions, and the ids its map holds that its
// JSON does not list.
struct Side {
  const SegmentsView* segments = nullptr;
  std::string_view label;
  SegmentIndex index;
  std::vector<size_t> category;  // per listed segment, its category's position
  uint32_t first_unlisted = 0;   // the smallest id the map holds and the JSON lacks

  // Checks the listed ids and categories. Dense positions: 0 VOID, 1..n the listed
  // segments, n + 1 every unlisted id.
  void prepare(const PanopticCategories& categories) {
    const size_t n = segments->ids.size();
    for (size_t i = 0; i < n; ++i)
      if (segments->ids[i] == 0)
        fail(ErrorKind::kValue,
             std::string(label) + ": segment id 0 is VOID and cannot be listed as a segment");
    if (uint32_t twice = index.build(segments->ids); twice != 0)
      fail(ErrorKind::kValue,
           std::string(label) + ": segment " + std::to_string(twice) + " is listed twice");
    category.resize(n);
    for (size_t i = 0; i < n; ++i) {
      category[i] = categories.find(segments->categories[i]);
      if (category[i] == std::numeric_limits<size_t>::max())
        fail(ErrorKind::kValue, std::string(label) + ": segment " +
                                    std::to_string(segments->ids[i]) + " has category_id " +
                                    std::to_string(segments->categories[i]) +
                                    ", which is not among the categories");
    }
  }

  size_t size() const { return segments->ids.size(); }

  uint32_t position(uint32_t id) {
    if (id == 0) return 0;
    const uint32_t found = index.find(id);
    if (found != 0) return found;
    if (first_unlisted == 0 || id < first_unlisted) first_unlisted = id;
    return static_cast<uint32_t>(size() + 1);
  }
};

struct Verdict {
  uint32_t category;
  PanopticClassCounts counts;
};

// The verdicts of one pair, per category in the order they first occur.
std::vector<Verdict> evaluate_pair(const IdMapView& gt, const IdMapView& pred,
                                   const SegmentsView& gt_segments,
                                   const SegmentsView& pred_segments,
                                   const PanopticCategories& categories,
                                   const PanopticImageNames& names) {
  if (gt.width != pred.width || gt.height != pred.height)
    fail(ErrorKind::kValue, std::string(names.pred_label) + " is " + std::to_string(pred.width) +
                                "x" + std::to_string(pred.height) + " but " +
                                std::string(names.gt_label) + " is " + std::to_string(gt.width) +
                                "x" + std::to_string(gt.height));
  check(gt_segments.crowd.size() == gt_segments.ids.size() &&
            gt_segments.areas.size() == gt_segments.ids.size() &&
            gt_segments.categories.size() == gt_segments.ids.size() &&
            pred_segments.categories.size() == pred_segments.ids.size(),
        "panoptic segment columns of different lengths");
  Side g{&gt_segments, names.gt_label, {}, {}, {}};
  Side p{&pred_segments, names.pred_label, {}, {}, {}};
  g.prepare(categories);
  p.prepare(categories);

  // The pair counts, one pass: ids repeat along rows, so the cell of the last
  // (gt, pred) pair is kept and only a change of either id costs a look-up.
  const size_t stride = p.size() + 2;
  std::vector<uint64_t> counts((g.size() + 2) * stride, 0);
  const size_t pixels = size_t{gt.width} * gt.height;
  if (pixels > 0) {
    uint32_t last_g = gt.ids[0], last_p = pred.ids[0];
    size_t cell = g.position(last_g) * stride + p.position(last_p);
    uint64_t run = 0;
    constexpr size_t kBlock = 16;  // a block of equal pairs is one vector compare
    size_t i = 0;
    while (i < pixels) {
      while (i + kBlock <= pixels) {
        uint32_t differs = 0;
        for (size_t k = 0; k < kBlock; ++k)
          differs |= (gt.ids[i + k] ^ last_g) | (pred.ids[i + k] ^ last_p);
        if (differs != 0) break;
        run += kBlock;
        i += kBlock;
      }
      for (const size_t end = std::min(i + kBlock, pixels); i < end; ++i) {
        const uint32_t gid = gt.ids[i], pid = pred.ids[i];
        if (gid == last_g && pid == last_p) {
          ++run;
          continue;
        }
        counts[cell] += run;
        run = 1;
        last_g = gid;
        last_p = pid;
        cell = g.position(gid) * stride + p.position(pid);
      }
    }
    counts[cell] += run;
  }

  for (Side* side : {&g, &p}) {
    const uint32_t first = side->first_unlisted;
    if (first == 0) continue;
    fail(ErrorKind::kValue, std::string(side->label) + ": the " + std::string(names.map_word) +
                                " has segment " + std::to_string(first) + ", which the " +
                                std::string(names.list_word) + " does not list");
  }
  std::vector<uint64_t> gt_area(g.size() + 2, 0), pred_area(p.size() + 2, 0);
  for (size_t r = 0; r < g.size() + 2; ++r)
    for (size_t c = 0; c < stride; ++c) {
      gt_area[r] += counts[r * stride + c];
      pred_area[c] += counts[r * stride + c];
    }
  for (Side* side : {&g, &p}) {
    const std::vector<uint64_t>& area = side == &g ? gt_area : pred_area;
    for (size_t i = 0; i < side->size(); ++i)
      if (area[i + 1] == 0)
        fail(ErrorKind::kValue, std::string(side->label) + ": segment " +
                                    std::to_string(side->segments->ids[i]) + " is listed in the " +
                                    std::string(names.list_word) + " but absent from the " +
                                    std::string(names.map_word));
  }
  // The reference takes ground-truth areas from the JSON unchecked: a wrong one
  // gives a quality above 1, or infinite. NaN: no area given, the count is used.
  for (size_t i = 0; i < g.size(); ++i)
    if (!std::isnan(gt_segments.areas[i]) &&
        gt_segments.areas[i] != static_cast<double>(gt_area[i + 1]))
      fail(ErrorKind::kValue,
           std::string(g.label) + ": segment " + std::to_string(gt_segments.ids[i]) + " has area " +
               number_text(gt_segments.areas[i]) + " in the " + std::string(names.list_word) +
               " but " + std::to_string(gt_area[i + 1]) + " pixels in the " +
               std::string(names.map_word));

  std::vector<Verdict> verdicts;
  std::vector<uint32_t> slot_of(categories.size(), std::numeric_limits<uint32_t>::max());
  auto verdict = [&](size_t category) -> PanopticClassCounts& {
    if (slot_of[category] == std::numeric_limits<uint32_t>::max()) {
      slot_of[category] = static_cast<uint32_t>(verdicts.size());
      verdicts.push_back({static_cast<uint32_t>(category), {}});
    }
    return verdicts[slot_of[category]].counts;
  };

  // Matching, pairs in the order of (gt id, pred id) as the reference visits them,
  // so that the IoU sums add up in its order.
  auto by_id = [](const Side& side) {
    std::vector<uint32_t> order(side.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return side.segments->ids[a] < side.segments->ids[b];
    });
    return order;
  };
  const std::vector<uint32_t> gt_order = by_id(g), pred_order = by_id(p);
  std::vector<uint8_t> gt_matched(g.size(), 0), pred_matched(p.size(), 0);
  for (uint32_t gi : gt_order) {
    if (gt_segments.crowd[gi] != 0) continue;
    const uint64_t* row = &counts[(gi + 1) * stride];
    for (uint32_t pi : pred_order) {
      const uint64_t intersection = row[pi + 1];
      if (intersection == 0 || g.category[gi] != p.category[pi]) continue;
      const uint64_t union_ = pred_area[pi + 1] + gt_area[gi + 1] - intersection - counts[pi + 1];
      const double iou = static_cast<double>(intersection) / static_cast<double>(union_);
      if (iou > 0.5) {
        PanopticClassCounts& counts_of = verdict(g.category[gi]);
        ++counts_of.tp;
        counts_of.iou += iou;
        gt_matched[gi] = 1;
        pred_matched[pi] = 1;
      }
    }
  }
  // Misses; a category's crowd region is its last listed crowd segment.
  constexpr uint32_t kNoCrowd = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> crowd_of(categories.size(), kNoCrowd);
  for (size_t gi = 0; gi < g.size(); ++gi) {
    if (gt_matched[gi] != 0) continue;
    if (gt_segments.crowd[gi] != 0) {
      crowd_of[g.category[gi]] = static_cast<uint32_t>(gi);
      continue;
    }
    ++verdict(g.category[gi]).fn;
  }
  // False positives, but for predictions mostly on VOID or on a crowd of their
  // category.
  for (size_t pi = 0; pi < p.size(); ++pi) {
    if (pred_matched[pi] != 0) continue;
    uint64_t ignored = counts[pi + 1];
    if (const uint32_t crowd = crowd_of[p.category[pi]]; crowd != kNoCrowd)
      ignored += counts[(crowd + 1) * stride + pi + 1];
    if (static_cast<double>(ignored) / static_cast<double>(pred_area[pi + 1]) > 0.5) continue;
    ++verdict(p.category[pi]).fp;
  }
  return verdicts;
}

void add_verdicts(const std::vector<Verdict>& verdicts, PanopticTally& tally) {
  for (const Verdict& v : verdicts) {
    PanopticClassCounts& to = tally.classes[v.category];
    to.iou += v.counts.iou;
    to.tp += v.counts.tp;
    to.fp += v.counts.fp;
    to.fn += v.counts.fn;
  }
}

SegmentsView segments_of(const PanopticImages& images, size_t i, bool gt) {
  const std::span<const int64_t> offsets = gt ? images.gt_offsets : images.pred_offsets;
  const auto begin = static_cast<size_t>(offsets[i]);
  const auto count = static_cast<size_t>(offsets[i + 1] - offsets[i]);
  if (gt)
    return {images.gt_ids.subspan(begin, count), images.gt_categories.subspan(begin, count),
            images.gt_crowd.subspan(begin, count), images.gt_areas.subspan(begin, count)};
  return {
      images.pred_ids.subspan(begin, count), images.pred_categories.subspan(begin, count), {}, {}};
}

}  // namespace

void tally_panoptic_image(const IdMapView& gt, const IdMapView& pred,
                          const SegmentsView& gt_segments, const SegmentsView& pred_segments,
                          const PanopticCategories& categories, const PanopticImageNames& names,
                          PanopticTally& tally) {
  check(tally.classes.size() == categories.size(), "panoptic tally of another category table");
  add_verdicts(evaluate_pair(gt, pred, gt_segments, pred_segments, categories, names), tally);
}

PanopticTally tally_panoptic(const PanopticImages& images, const PanopticCategories& categories,
                             const std::function<PanopticPair(size_t)>& load) {
  const size_t n = images.count;
  check(images.gt_offsets.size() == n + 1 && images.pred_offsets.size() == n + 1,
        "panoptic image columns of different lengths");
  for (size_t i = 0; i < n; ++i)
    check(images.gt_offsets[i] <= images.gt_offsets[i + 1] &&
              images.pred_offsets[i] <= images.pred_offsets[i + 1],
          "panoptic segment offsets out of order");
  check(n == 0 || (static_cast<size_t>(images.gt_offsets[n]) <= images.gt_ids.size() &&
                   static_cast<size_t>(images.pred_offsets[n]) <= images.pred_ids.size()),
        "panoptic segment offsets past their columns");

  // Each image's verdicts in its own slot, added up in image order afterwards: the
  // sums do not depend on the thread count. After a failure, later images are
  // skipped, and the first failing image's error is the one reported.
  std::vector<std::vector<Verdict>> verdicts(n);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> first_failure{n};
  parallel_for(n, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (i > first_failure.load(std::memory_order_relaxed)) return;
      try {
        const PanopticPair pair = load(i);
        const std::string gt_label = images.gt_label(i), pred_label = images.pred_label(i);
        verdicts[i] = evaluate_pair(pair.gt, pair.pred, segments_of(images, i, true),
                                    segments_of(images, i, false), categories,
                                    {gt_label, pred_label, images.arrays ? "id map" : "PNG",
                                     images.arrays ? "segment list" : "JSON"});
      } catch (...) {
        errors[i] = std::current_exception();
        size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
        return;
      }
    }
  });
  if (const size_t failed = first_failure.load(); failed < n)
    std::rethrow_exception(errors[failed]);
  PanopticTally tally;
  tally.classes.resize(categories.size());
  for (const std::vector<Verdict>& image : verdicts) add_verdicts(image, tally);
  return tally;
}

}  // namespace tallyframe
