// Track IoU and track areas (tallyframe/track.hpp).
#include "tallyframe/track.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "tallyframe/error.hpp"
#include "tallyframe/pairwise_sum.hpp"
#include "tallyframe/track_table.hpp"

namespace tallyframe {

namespace {

// The runs of ones of a run list, as [begin, end) pixel intervals, one at a time.
struct OnesCursor {
  const uint32_t* next;
  const uint32_t* stop;
  uint64_t at = 0;  // the end of the last run taken
  uint64_t begin = 0, end = 0;

  explicit OnesCursor(const std::vector<uint32_t>& counts)
      : next(counts.data()), stop(counts.data() + counts.size()) {}

  // Moves to the next run of ones (empty runs included); false at the end.
  bool advance() {
    if (stop - next < 2) return false;
    // Counts alternate between zeros and ones, starting with zeros: {3, 2, 4, 1} gives [3, 5),
    // then [9, 10). A trailing run of zeros has no partner and ends the walk.
    begin = at + next[0];
    end = begin + next[1];
    at = end;
    next += 2;
    return true;
  }
};

}  // namespace

// For example, {2, 4} is [2, 6) and {0, 3, 1, 5} is [0, 3) and [4, 9): they share 1 + 2 = 3
// pixels. Heights and widths are not compared here; track_iou does that before calling.
uint64_t rle_intersection_area(const Rle& a, const Rle& b) {
  // Two sorted lists of intervals: the one that ends first moves on.
  OnesCursor x(a.counts), y(b.counts);
  uint64_t shared = 0;
  if (!x.advance() || !y.advance()) return 0;
  for (;;) {
    const uint64_t begin = std::max(x.begin, y.begin), end = std::min(x.end, y.end);
    // Disjoint runs give begin >= end, and the unsigned difference would wrap without this test.
    if (end > begin) shared += end - begin;
    if (x.end <= y.end) {
      if (!x.advance()) break;
    } else if (!y.advance()) {
      break;
    }
  }
  return shared;
}

// Sizes mask_area by the decoded masks; read_track_detections fills it from the table's areas
// instead.
void compute_track_mask_areas(Tracks& tracks) {
  tracks.mask_area.resize(tracks.masks.size());
  for (size_t i = 0; i < tracks.masks.size(); ++i) tracks.mask_area[i] = rle_area(tracks.masks[i]);
}

// Zero areas leave both the sum and the divisor: {4, 0, 8} gives 6, not 4.
double mean_track_area(std::span<const double> areas) {
  std::vector<double> kept;
  kept.reserve(areas.size());
  for (const double area : areas) {
    if (area != 0) kept.push_back(area);
  }
  if (kept.empty()) return 0;
  return pairwise_sum(kept.data(), kept.size()) / static_cast<double>(kept.size());
}

namespace {

std::span<const uint32_t> frames_of(const Tracks& tracks, size_t row) {
  check(row + 1 < tracks.row_start.size(), "track row out of bounds");
  const uint64_t begin = tracks.row_start[row], end = tracks.row_start[row + 1];
  // An end before its begin would wrap the length passed to subspan.
  check(begin <= end && end <= tracks.frame_mask.size(), "track frames out of bounds");
  return std::span<const uint32_t>(tracks.frame_mask).subspan(begin, end - begin);
}

uint32_t area_of(const Tracks& tracks, uint32_t mask) {
  // With strings set, masks is not consulted; otherwise the index must fit it too, since
  // track_frames indexes masks after this check.
  check(mask < tracks.mask_area.size() && (tracks.strings != nullptr || mask < tracks.masks.size()),
        "track mask out of bounds");
  return tracks.mask_area[mask];
}

}  // namespace

double track_area(const Tracks& tracks, size_t row) {
  std::vector<double> areas;
  for (const uint32_t mask : frames_of(tracks, row)) {
    if (mask != Tracks::kAbsentFrame) areas.push_back(area_of(tracks, mask));
  }
  return mean_track_area(areas);
}

// Fills masks and areas frame by frame, with nullptr and 0 for an absent one. The pointers lead
// into `decoded` or `tracks.masks`, so both must stay alive and unresized while they are used.
void track_frames(const Tracks& tracks, size_t row, std::vector<Rle>& decoded,
                  std::vector<const Rle*>& masks, std::vector<uint32_t>& areas) {
  const std::span<const uint32_t> frames = frames_of(tracks, row);
  masks.assign(frames.size(), nullptr);
  areas.assign(frames.size(), 0);
  if (tracks.strings != nullptr) {
    const TrackTable& table = *tracks.strings;
    // Sized before the loop, so that no later growth moves a mask already pointed to.
    decoded.resize(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
      const uint32_t frame = frames[f];
      if (frame == Tracks::kAbsentFrame) continue;
      check(frame < table.frames(), "track frame out of bounds");
      const std::string_view text = table.counts(frame);
      decoded[f] = rle_from_string(std::span<const char>(text.data(), text.size()),
                                   table.height[frame], table.width[frame]);
      masks[f] = &decoded[f];
      areas[f] = area_of(tracks, frame);
    }
    return;
  }
  for (size_t f = 0; f < frames.size(); ++f) {
    if (frames[f] == Tracks::kAbsentFrame) continue;
    areas[f] = area_of(tracks, frames[f]);
    masks[f] = &tracks.masks[frames[f]];
  }
}

// Sums over frames before dividing: areas 4 and 6 sharing 2, then a frame with only a detection of
// area 2, give 2 / (8 + 2) = 0.2.
double track_iou(std::span<const Rle* const> dt, std::span<const uint32_t> dt_area,
                 std::span<const Rle* const> gt, std::span<const uint32_t> gt_area) {
  // Frames past the shorter track add nothing, not even to the union.
  const size_t n = std::min(dt.size(), gt.size());
  double intersection = 0, uni = 0;
  for (size_t f = 0; f < n; ++f) {
    const Rle* a = dt[f];
    const Rle* b = gt[f];
    if (a != nullptr && b != nullptr) {
      // Masks of different sizes merge to the empty mask.
      if (a->h != b->h || a->w != b->w) continue;
      const uint64_t shared = rle_intersection_area(*a, *b);
      intersection += static_cast<double>(shared);
      // Widened first, as two 32-bit areas can add up past 32 bits.
      uni += static_cast<double>(uint64_t{dt_area[f]} + gt_area[f] - shared);
    } else if (a != nullptr) {
      uni += dt_area[f];
    } else if (b != nullptr) {
      uni += gt_area[f];
    }
  }
  return uni > 0 ? intersection / uni : 0.0;
}

double track_iou(const Tracks& dt, size_t dt_row, const Tracks& gt, size_t gt_row) {
  // These own the masks decoded from strings and must outlive the pointers below.
  std::vector<Rle> dt_decoded, gt_decoded;
  std::vector<const Rle*> dt_masks, gt_masks;
  std::vector<uint32_t> dt_areas, gt_areas;
  track_frames(dt, dt_row, dt_decoded, dt_masks, dt_areas);
  track_frames(gt, gt_row, gt_decoded, gt_masks, gt_areas);
  return track_iou(dt_masks, dt_areas, gt_masks, gt_areas);
}

}  // namespace tallyframe
