// Tracks of video instance segmentation (geometry.hpp's Tracks): the IoU of two
// tracks and the areas their area ranges are judged by, as the YouTube-VIS
// evaluation defines them.
//
// The IoU of a detection track and a ground-truth track pairs their frames up to
// the shorter track. Where both are present, the frame adds the intersection of
// the two masks to the numerator and their union to the denominator, from the run
// lengths (masks of different sizes add nothing to either); where one is present,
// its area is added to the denominator; a frame absent from both adds nothing. A
// zero denominator gives 0. Crowds take the same IoU.
//
// Errors: a row or frame index outside the columns is an InternalFault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tallyframe/geometry.hpp"
#include "tallyframe/rle.hpp"

namespace tallyframe {

// Foreground pixels that `a` and `b` share, walking both run lists; masks whose
// counts sum to different totals are compared as if padded with zeros.
uint64_t rle_intersection_area(const Rle& a, const Rle& b);

// Fills tracks.mask_area from tracks.masks.
void compute_track_mask_areas(Tracks& tracks);

// The mean of the non-zero values of `areas` (a track's non-null frame areas),
// summed in the reference's order; 0 when none is non-zero.
double mean_track_area(std::span<const double> areas);

// The mean of the non-zero areas of row `row`'s present frames: the area of a
// detection track. Needs mask_area.
double track_area(const Tracks& tracks, size_t row);

// The track IoU of detection row `dt_row` and ground-truth row `gt_row`. Needs
// mask_area on both sides; masks held as strings are decoded into `scratch`.
double track_iou(const Tracks& dt, size_t dt_row, const Tracks& gt, size_t gt_row);

// The track IoU of two tracks given frame by frame: a mask (nullptr where the
// frame is absent) and its area.
double track_iou(std::span<const Rle* const> dt, std::span<const uint32_t> dt_area,
                 std::span<const Rle* const> gt, std::span<const uint32_t> gt_area);

// Row `row`'s frames as masks (nullptr where absent) and areas, for the span form
// of track_iou: pointers into tracks.masks, or masks decoded from the table's
// strings into `decoded` (which the pointers then point into: keep it unchanged
// while they are used).
void track_frames(const Tracks& tracks, size_t row, std::vector<Rle>& decoded,
                  std::vector<const Rle*>& masks, std::vector<uint32_t>& areas);

}  // namespace tallyframe
