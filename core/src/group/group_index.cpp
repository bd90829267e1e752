// Building the group index of one side, the merge join of two sides' runs per
// category slot, and the detection keep mask.
#include <algorithm>
#include <cstring>
#include <limits>

#include "tallyframe/error.hpp"
#include "tallyframe/group.hpp"
#include "tallyframe/score_order.hpp"

namespace tallyframe {

namespace {

// Stable counting sort of `rows` by key(row) < buckets, through `tmp`.
template <class Key>
void counting_sort(std::vector<uint32_t>& rows, std::vector<uint32_t>& tmp, size_t buckets,
                   Key key) {
  // Counts go one place up, so that after the running sum start[b] is the first output position of
  // key b. Keys 1, 0, 1 with two buckets give start = {0, 1, 3}: the rows land at positions 1, 0
  // and 2.
  std::vector<uint32_t> start(buckets + 1, 0);
  for (uint32_t row : rows) ++start[key(row) + 1];
  for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  tmp.resize(rows.size());
  // Rows are placed in their incoming order and each one advances its bucket's position, which is
  // what keeps the sort stable. The multi-pass sort in build_group_index depends on that.
  for (uint32_t row : rows) tmp[start[key(row)]++] = row;
  rows.swap(tmp);
}

}  // namespace

// Drops the unevaluated rows, sorts the rest by slot, image and row with stable counting passes,
// then cuts the sorted order into one run per slot and image. Without use_cats everything shares
// slot 0 and the category only orders the rows inside an image. A slot without rows keeps its
// default range.
GroupIndex build_group_index(std::span<const uint32_t> image_index,
                             std::span<const uint32_t> category_index, size_t category_slots,
                             bool use_cats) {
  check(image_index.size() == category_index.size(), "group index: index columns differ in length");
  // Row numbers are stored as uint32_t, and this bound keeps them all below NOT_EVALUATED.
  check(image_index.size() < NOT_EVALUATED, "group index: too many rows");
  check(category_slots <= NOT_EVALUATED, "group index: too many category slots");
  const size_t slots = use_cats ? category_slots : 1;

  GroupIndex index;
  index.category_ranges.assign(slots, CategoryRange{});
  std::vector<uint32_t>& order = index.order;
  order.reserve(image_index.size());
  uint32_t max_image = 0;
  uint32_t max_category = 0;
  for (size_t r = 0; r < image_index.size(); ++r) {
    const uint32_t image = image_index[r];
    const uint32_t category = category_index[r];
    // A row missing either index never enters `order`, so no run covers it and index.order may be
    // shorter than the columns.
    if (image == NOT_EVALUATED || category == NOT_EVALUATED) continue;
    if (use_cats) check(category < category_slots, "group index: category index out of range");
    max_image = std::max(max_image, image);
    max_category = std::max(max_category, category);
    order.push_back(static_cast<uint32_t>(r));
  }
  if (order.empty()) return index;
  check(slots > 0, "group index: rows without category slots");

  // Least significant key first; each pass is stable, so equal keys keep row order.
  std::vector<uint32_t> tmp;
  // A pass whose keys are all 0 would change nothing, so it is skipped, here and for the images
  // below.
  if (!use_cats && max_category > 0) {
    counting_sort(order, tmp, size_t(max_category) + 1,
                  [&](uint32_t r) { return category_index[r]; });
  }
  if (max_image > 0)
    counting_sort(order, tmp, size_t(max_image) + 1, [&](uint32_t r) { return image_index[r]; });
  // The most significant key comes last. Rows with (image, category) (1,0), (0,1), (0,0) become 1,
  // 2, 0 after the image pass and 2, 0, 1 after this one: slot 0 holds images 0 and 1, slot 1
  // holds image 0.
  if (use_cats && slots > 1)
    counting_sort(order, tmp, slots, [&](uint32_t r) { return category_index[r]; });

  auto slot_of = [&](uint32_t r) { return use_cats ? category_index[r] : 0u; };
  size_t i = 0;
  while (i < order.size()) {
    const uint32_t slot = slot_of(order[i]);
    const uint32_t first_run = static_cast<uint32_t>(index.runs.size());
    // Runs of a slot are appended in ascending image order, without repeats; slot_groups needs
    // that order to merge two sides.
    while (i < order.size() && slot_of(order[i]) == slot) {
      const uint32_t image = image_index[order[i]];
      const size_t start = i;
      while (i < order.size() && slot_of(order[i]) == slot && image_index[order[i]] == image) ++i;
      index.runs.push_back(
          ImageRun{image, static_cast<uint32_t>(start), static_cast<uint32_t>(i - start)});
    }
    // Half-open range into index.runs, recorded once the slot's last run is in.
    index.category_ranges[slot] =
        CategoryRange{first_run, static_cast<uint32_t>(index.runs.size())};
  }
  return index;
}

// Merges the two sides' runs of one slot by image. Each image found on either side yields one
// group, in ascending order; a side that lacks the image is left as Group sets it up. Both indexes
// must cover the slot. `out` is cleared first, so a caller can reuse it.
void slot_groups(const GroupIndex& gt, const GroupIndex& dt, size_t slot, std::vector<Group>& out) {
  out.clear();
  check(slot < gt.category_ranges.size() && slot < dt.category_ranges.size(),
        "slot groups: slot out of range");
  const CategoryRange gr = gt.category_ranges[slot];
  const CategoryRange dr = dt.category_ranges[slot];
  check(gr.start <= gr.end && gr.end <= gt.runs.size(),
        "slot groups: ground-truth range out of bounds");
  check(dr.start <= dr.end && dr.end <= dt.runs.size(),
        "slot groups: detection range out of bounds");
  // Upper bound, reached when the sides share no image.
  out.reserve((gr.end - gr.start) + (dr.end - dr.start));
  uint32_t g = gr.start;
  uint32_t d = dr.start;
  while (g < gr.end || d < dr.end) {
    Group group;
    // The end tests come before the image comparisons, so a finished side's run is not read.
    // Ground-truth images 1, 3 against detection images 2, 3 give groups 1 (gt only), 2 (dt only)
    // and 3 (both).
    if (d == dr.end || (g < gr.end && gt.runs[g].image < dt.runs[d].image)) {
      group.gt = gt.runs[g++];
      group.image = group.gt->image;
    } else if (g == gr.end || dt.runs[d].image < gt.runs[g].image) {
      group.dt = dt.runs[d++];
      group.image = group.dt->image;
    } else {
      group.gt = gt.runs[g++];
      group.dt = dt.runs[d++];
      group.image = group.gt->image;
    }
    out.push_back(group);
  }
}

// Marks with 0 the detections ranked after the first `cap` of their image and slot. Unevaluated
// rows stay 1, and a cap of 0 clears every evaluated row. Two routes lead to the mask: a table of
// counters when the cells are few, the group index otherwise.
std::vector<uint8_t> detection_keep_mask(std::span<const uint32_t> image_index,
                                         std::span<const uint32_t> category_index,
                                         std::span<const double> scores, size_t category_slots,
                                         bool use_cats, uint64_t cap) {
  const size_t n = image_index.size();
  check(category_index.size() == n && scores.size() == n, "keep mask: columns differ in length");
  std::vector<uint8_t> keep(n, 1);
  const uint64_t k_cells = use_cats ? category_slots : 1;
  auto slot_of = [&](size_t r) -> uint64_t { return use_cats ? category_index[r] : 0; };

  uint64_t images = 0;
  for (size_t r = 0; r < n; ++r) {
    if (image_index[r] != NOT_EVALUATED)
      images = std::max<uint64_t>(images, uint64_t(image_index[r]) + 1);
  }
  // Tested by division because the product itself could wrap; images != 0 also guards that
  // division.
  const bool overflows = images != 0 && k_cells > std::numeric_limits<uint64_t>::max() / images;
  const uint64_t cells = overflows ? 0 : k_cells * images;

  // The table is used only up to two counters per row. With 100 rows and 10 slots, 20 images (200
  // cells) still use it, 21 do not.
  if (!overflows && cells <= 2 * uint64_t(n)) {
    // Call only after valid(r): a sentinel index would point outside the table. With 10 slots,
    // image 2 and slot 3 give cell 23.
    auto cell_of = [&](size_t r) { return uint64_t(image_index[r]) * k_cells + slot_of(r); };
    auto valid = [&](size_t r) {
      if (image_index[r] == NOT_EVALUATED || category_index[r] == NOT_EVALUATED) return false;
      // Without this check a category that is too large would be counted in a later image's cell
      // or past the table.
      check(slot_of(r) < k_cells, "keep mask: category index out of range");
      return true;
    };
    std::vector<uint32_t> count(cells, 0);
    for (size_t r = 0; r < n; ++r) {
      if (valid(r)) ++count[cell_of(r)];
    }
    // Only rows of cells above the cap can lose their place, so the sort is limited to them.
    std::vector<uint32_t> crowded;
    for (size_t r = 0; r < n; ++r) {
      if (valid(r) && count[cell_of(r)] > cap) crowded.push_back(static_cast<uint32_t>(r));
    }
    if (crowded.empty()) return keep;
    // Within a cell, the group order (category index without use_cats, then row)
    // breaks ties, as the group index orders rows.
    auto group_order = [&](uint32_t r) { return std::pair{use_cats ? 0u : category_index[r], r}; };
    std::sort(crowded.begin(), crowded.end(), [&](uint32_t a, uint32_t b) {
      const uint64_t ca = cell_of(a), cb = cell_of(b);
      if (ca != cb) return ca < cb;
      return ranked_before(scores[a], group_order(a), scores[b], group_order(b));
    });
    // One-based rank inside the cell, restarting at 1 when the cell changes. With cap 2, a cell of
    // three rows gets 1, 2, 3 and only the third is cleared.
    uint64_t position = 0;
    for (size_t i = 0; i < crowded.size(); ++i) {
      position = (i > 0 && cell_of(crowded[i]) == cell_of(crowded[i - 1])) ? position + 1 : 1;
      if (position > cap) keep[crowded[i]] = 0;
    }
    return keep;
  }

  // Too many cells for the table: the index needs space for rows and slots, not for slots times
  // images.
  const GroupIndex index = build_group_index(image_index, category_index, category_slots, use_cats);
  std::vector<std::pair<double, uint32_t>> ranked;
  for (const ImageRun& run : index.runs) {
    if (run.len <= cap) continue;
    ranked.clear();
    const auto rows = index.rows(run);
    // p is the place within the run, and runs are already ordered by category (without use_cats)
    // and row, so p stands for what group_order compares above.
    for (uint32_t p = 0; p < rows.size(); ++p) ranked.emplace_back(scores[rows[p]], p);
    std::sort(ranked.begin(), ranked.end(), RankedPairBefore{});
    // ranked holds places within the run, so rows[] turns them back into row numbers of the input
    // columns.
    for (size_t i = cap; i < ranked.size(); ++i) keep[rows[ranked[i].second]] = 0;
  }
  return keep;
}

}  // namespace tallyframe
