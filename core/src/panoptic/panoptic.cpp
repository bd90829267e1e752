// Panoptic quality counts: one pass over an image pair's id maps, the matching
// rules, and the run of many pairs on the pool (panoptic.hpp).
#include "tallyframe/panoptic.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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

[[noreturn]] void fail_sizes(uint32_t gt_width, uint32_t gt_height, uint32_t pred_width,
                             uint32_t pred_height, const PanopticImageNames& names) {
  fail(ErrorKind::kValue, std::string(names.pred_label) + " is " + std::to_string(pred_width) +
                              "x" + std::to_string(pred_height) + " but " +
                              std::string(names.gt_label) + " is " + std::to_string(gt_width) +
                              "x" + std::to_string(gt_height));
}

// The pixel counts of every (ground truth, prediction) pair of one image, fed in
// pixel order (whole maps or row by row), then the verdicts.
class PairCounter {
 public:
  // Checks both sides' segment lists.
  PairCounter(const SegmentsView& gt_segments, const SegmentsView& pred_segments,
              const PanopticCategories& categories, const PanopticImageNames& names)
      : gt_segments_(gt_segments),
        categories_(categories),
        names_(names),
        g_{&gt_segments, names.gt_label, {}, {}, {}},
        p_{&pred_segments, names.pred_label, {}, {}, {}} {
    check(gt_segments.crowd.size() == gt_segments.ids.size() &&
              gt_segments.areas.size() == gt_segments.ids.size() &&
              gt_segments.categories.size() == gt_segments.ids.size() &&
              pred_segments.categories.size() == pred_segments.ids.size(),
          "panoptic segment columns of different lengths");
    g_.prepare(categories);
    p_.prepare(categories);
    stride_ = p_.size() + 2;
    counts_.assign((g_.size() + 2) * stride_, 0);
  }

  // The next n pixels as ids.
  void add_ids(const uint32_t* gt, const uint32_t* pred, size_t n) {
    if (n == 0) return;
    if (!started_) start(gt[0], pred[0]);
    Run r = run_state();
    // Ids repeat along rows, so the cell of the last (gt, pred) pair is kept and
    // only a change of either id costs a look-up.
    constexpr size_t kBlock = 16;  // a block of equal pairs is one vector compare
    size_t i = 0;
    while (i < n) {
      for (; i + kBlock <= n && same_ids(gt + i, pred + i, r.last_g, r.last_p); i += kBlock)
        r.run += kBlock;
      for (const size_t end = std::min(i + kBlock, n); i < end; ++i) {
        if (gt[i] == r.last_g && pred[i] == r.last_p) {
          ++r.run;
          continue;
        }
        change(r, gt[i], pred[i]);
      }
    }
    run_ = r;
  }

  // The next n pixels as 8-bit RGB triples (id R + 256 G + 256^2 B), with at least
  // one more byte readable after them. Compared as bytes: sixteen pixels at a time
  // against the pixel before each (six word compares a side), the first that
  // differs found from the compare's bits; ids are made only where the pair changes.
  void add_rgb(const uint8_t* gt, const uint8_t* pred, size_t n) {
    if (n == 0) return;
    size_t i = 0;
    if (!started_) {
      start(rgb_id(gt), rgb_id(pred));
      run_.run = 1;
      i = 1;
    }
    Run r = run_state();
    constexpr size_t kBlock = 16;  // 48 bytes
    while (i < n) {
      if (i > 0 && i + kBlock <= n) {
        const uint8_t* a = gt + 3 * i;
        const uint8_t* b = pred + 3 * i;
        const size_t same = same_bytes_as_before(a, b);  // bytes equal to a pixel before
        r.run += same / 3;
        i += same / 3;
        if (same == 3 * kBlock) continue;
      }
      // Pixel i may differ from the one before.
      const uint32_t gid = rgb_id(gt + 3 * i), pid = rgb_id(pred + 3 * i);
      ++i;
      if (gid == r.last_g && pid == r.last_p)
        ++r.run;
      else
        change(r, gid, pid);
    }
    run_ = r;
  }

  // The rules, once every pixel is in.
  std::vector<Verdict> finish();

 private:
  // Reads four bytes: the caller leaves one readable after the last pixel.
  static uint32_t rgb_id(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
      uint32_t w;
      std::memcpy(&w, p, sizeof w);
      return w & 0xffffffu;
    }
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  }
  // True when the 16 ids at gt and pred all equal g and p.
  static bool same_ids(const uint32_t* gt, const uint32_t* pred, uint32_t g, uint32_t p) {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i vg = _mm_set1_epi32(static_cast<int>(g));
    const __m128i vp = _mm_set1_epi32(static_cast<int>(p));
    __m128i differs = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
      differs = _mm_or_si128(differs, _mm_xor_si128(load_vector(gt + 4 * k), vg));
      differs = _mm_or_si128(differs, _mm_xor_si128(load_vector(pred + 4 * k), vp));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(differs, _mm_setzero_si128())) == 0xFFFF;
#else
    uint32_t differs = 0;
    for (size_t k = 0; k < 16; ++k) differs |= (gt[k] ^ g) | (pred[k] ^ p);
    return differs == 0;
#endif
  }

  // Of the 48 bytes at gt and at pred, how many lead that equal the byte three
  // before them on both sides.
  static size_t same_bytes_as_before(const uint8_t* gt, const uint8_t* pred) {
#if defined(__SSE2__) || defined(_M_X64)
    for (int k = 0; k < 3; ++k) {
      const __m128i differs =
          _mm_or_si128(_mm_xor_si128(load_vector(gt + 16 * k), load_vector(gt + 16 * k - 3)),
                       _mm_xor_si128(load_vector(pred + 16 * k), load_vector(pred + 16 * k - 3)));
      const auto equal =
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(differs, _mm_setzero_si128())));
      if (equal != 0xFFFF) return 16 * static_cast<size_t>(k) + std::countr_one(equal);
    }
    return 48;
#else
    for (size_t k = 0; k < 6; ++k) {
      const uint64_t differs = (load_word(gt + 8 * k) ^ load_word(gt + 8 * k - 3)) |
                               (load_word(pred + 8 * k) ^ load_word(pred + 8 * k - 3));
      if (differs != 0) return 8 * k + first_byte(differs);
    }
    return 48;
#endif
  }

#if defined(__SSE2__) || defined(_M_X64)
  static __m128i load_vector(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
  }
#endif

  // The position in memory of the first nonzero byte of a word loaded from it.
  static size_t first_byte(uint64_t word) {
    if constexpr (std::endian::native == std::endian::little)
      return static_cast<size_t>(std::countr_zero(word)) / 8;
    return static_cast<size_t>(std::countl_zero(word)) / 8;
  }
  static uint64_t load_word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // The current run: the last pair's ids, its cell, its length. Held in a local
  // copy while pixels are added, so that it stays in registers (a member would be
  // reloaded after every store into the counts, which may alias it).
  struct Run {
    uint32_t last_g = 0;
    uint32_t last_p = 0;
    size_t g_row = 0;
    size_t p_column = 0;
    uint64_t run = 0;
  };
  Run run_state() const { return run_; }
  void start(uint32_t gid, uint32_t pid) {
    started_ = true;
    run_ = {gid, pid, g_.position(gid) * stride_, p_.position(pid), 0};
  }
  // Only the side whose id changed is looked up.
  void change(Run& r, uint32_t gid, uint32_t pid) {
    counts_[r.g_row + r.p_column] += r.run;
    r.run = 1;
    if (gid != r.last_g) r.g_row = g_.position(gid) * stride_;
    if (pid != r.last_p) r.p_column = p_.position(pid);
    r.last_g = gid;
    r.last_p = pid;
  }

  const SegmentsView& gt_segments_;
  const PanopticCategories& categories_;
  const PanopticImageNames& names_;
  Side g_;
  Side p_;
  size_t stride_ = 0;
  std::vector<uint64_t> counts_;
  bool started_ = false;
  Run run_;
};

std::vector<Verdict> PairCounter::finish() {
  if (started_) counts_[run_.g_row + run_.p_column] += run_.run;
  run_.run = 0;
  const std::vector<uint64_t>& counts = counts_;
  const size_t stride = stride_;
  Side& g = g_;
  Side& p = p_;
  const SegmentsView& gt_segments = gt_segments_;
  const PanopticCategories& categories = categories_;
  const PanopticImageNames& names = names_;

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

// One pair of whole id maps.
std::vector<Verdict> evaluate_pair(const IdMapView& gt, const IdMapView& pred,
                                   const SegmentsView& gt_segments,
                                   const SegmentsView& pred_segments,
                                   const PanopticCategories& categories,
                                   const PanopticImageNames& names) {
  if (gt.width != pred.width || gt.height != pred.height)
    fail_sizes(gt.width, gt.height, pred.width, pred.height, names);
  PairCounter counter(gt_segments, pred_segments, categories, names);
  counter.add_ids(gt.ids, pred.ids, size_t{gt.width} * gt.height);
  return counter.finish();
}

// One pair read row by row, its errors in the order whole maps would give them:
// the ground truth's (opening, decoding) first, then the prediction's, then
// different sizes, then what the segment lists and the counts show.
std::vector<Verdict> evaluate_rows(RgbRows& gt,
                                   const std::function<std::unique_ptr<RgbRows>()>& open_pred,
                                   const SegmentsView& gt_segments,
                                   const SegmentsView& pred_segments,
                                   const PanopticCategories& categories,
                                   const PanopticImageNames& names) {
  // One byte more than a row: add_rgb reads a word per pixel.
  std::vector<uint8_t> gt_row(size_t{gt.width()} * 3 + 1);
  auto drain = [](RgbRows& rows, std::vector<uint8_t>& row) {
    row.resize(size_t{rows.width()} * 3 + 1);
    for (uint32_t y = 0; y < rows.height(); ++y) rows.read_row(row.data());
  };
  std::unique_ptr<RgbRows> pred;
  std::exception_ptr pred_error;
  try {
    pred = open_pred();
  } catch (...) {
    pred_error = std::current_exception();
  }
  if (pred_error) {
    drain(gt, gt_row);
    std::rethrow_exception(pred_error);
  }
  std::vector<uint8_t> pred_row(size_t{pred->width()} * 3 + 1);
  if (gt.width() != pred->width() || gt.height() != pred->height()) {
    drain(gt, gt_row);
    drain(*pred, pred_row);
    fail_sizes(gt.width(), gt.height(), pred->width(), pred->height(), names);
  }
  std::optional<PairCounter> counter;
  std::exception_ptr list_error;
  try {
    counter.emplace(gt_segments, pred_segments, categories, names);
  } catch (const UserError&) {
    list_error = std::current_exception();
  }
  for (uint32_t y = 0; y < gt.height(); ++y) {
    gt.read_row(gt_row.data());
    if (pred_error) continue;
    try {
      pred->read_row(pred_row.data());
    } catch (...) {
      pred_error = std::current_exception();
      continue;
    }
    if (counter) counter->add_rgb(gt_row.data(), pred_row.data(), gt.width());
  }
  if (pred_error) std::rethrow_exception(pred_error);
  if (list_error) std::rethrow_exception(list_error);
  return counter->finish();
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

namespace {

void check_images(const PanopticImages& images) {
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
}

// Every image's verdicts by `evaluate(i, names)`, on the pool.
PanopticTally run_images(
    const PanopticImages& images, const PanopticCategories& categories,
    const std::function<std::vector<Verdict>(size_t, const PanopticImageNames&)>& evaluate) {
  check_images(images);
  const size_t n = images.count;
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
        const std::string gt_label = images.gt_label(i), pred_label = images.pred_label(i);
        verdicts[i] = evaluate(i, {gt_label, pred_label, images.arrays ? "id map" : "PNG",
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

}  // namespace

PanopticTally tally_panoptic(const PanopticImages& images, const PanopticCategories& categories,
                             const std::function<PanopticPair(size_t)>& load) {
  return run_images(images, categories, [&](size_t i, const PanopticImageNames& names) {
    const PanopticPair pair = load(i);
    return evaluate_pair(pair.gt, pair.pred, segments_of(images, i, true),
                         segments_of(images, i, false), categories, names);
  });
}

PanopticTally tally_panoptic_rows(
    const PanopticImages& images, const PanopticCategories& categories,
    const std::function<std::unique_ptr<RgbRows>(size_t, bool)>& open) {
  return run_images(images, categories, [&](size_t i, const PanopticImageNames& names) {
    const std::unique_ptr<RgbRows> gt = open(i, true);
    return evaluate_rows(
        *gt, [&] { return open(i, false); }, segments_of(images, i, true),
        segments_of(images, i, false), categories, names);
  });
}

}  // namespace tallyframe
