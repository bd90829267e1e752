// The iou types: one table, one row per type, read by every place that needs to
// know what a type is (its name, the geometry kind its columns carry, what a pair
// costs, the kernel that computes its IoUs). A new iou type is its enumerator and
// its row here, and its kernel (declared here, defined by the engine in
// core/src/eval/iou_kernels.cpp); nothing else in the engine names the types one
// by one. The geometry kinds and their columns are geometry.hpp's: readers choose
// by a row's kind, so a type on an existing kind needs no reader of its own.
//
// Lookups: iou_type_table() in table order (the order of enumeration);
// find_iou_type(name) and iou_type_from_byte(value) give nullptr when no row
// matches; iou_type_traits(type) throws InternalFault for a value with no row.
// unknown_iou_type_message(text) is the one message for a name with no row.
// Header-only: the table is constant data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tallyframe/error.hpp"
#include "tallyframe/geometry.hpp"

namespace tallyframe {

// The values are stored in partial evaluation files and hashed into their
// parameter fingerprints: never renumber them; a new type takes the next value.
enum class IouType : uint8_t {
  kSegm = 0,
  kBbox = 1,
  kKeypoints = 2,
  kBoundary = 3,
  kRotated = 4,
  kTrack = 5,
};

struct EvaluatorState;
struct IouScratch;

// Fills `ious` (dt_rows.size() x gt_rows.size(), row-major) with the IoU of each
// detection row against each ground-truth row; both sides' geometry is of the
// row's kind. Throws InternalFault on any out-of-bounds column access.
using IouKernel = void (*)(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                           std::span<const uint32_t> gt_rows, std::span<double> ious,
                           IouScratch& scratch);

namespace detail {

// The kernels of the rows (core/src/eval/iou_kernels.cpp).
// Box IoU; a crowd ground truth is compared by intersection over the detection.
void box_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
              std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch);
// Mask IoU, crowds as for boxes; pairs below the smallest threshold may be left 0.
void mask_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
               std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch);
// The smaller of mask and boundary IoU; a crowd ground truth by its mask alone.
void boundary_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                   std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch);
// Object keypoint similarity. Throws InternalFault when there are fewer sigmas
// than keypoints.
void keypoint_similarity(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                         std::span<const uint32_t> gt_rows, std::span<double> ious,
                         IouScratch& scratch);

// Rotated box IoU by convex clipping; a crowd ground truth as for boxes.
void rotated_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                  std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch);

// Track IoU of video instance segmentation (track.hpp); crowds take the same IoU.
void track_ious(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                std::span<const uint32_t> gt_rows, std::span<double> ious, IouScratch& scratch);

}  // namespace detail

struct IouTypeTraits {
  IouType type;
  const char* name;   // as the iouType parameter spells it
  const char* alias;  // another accepted spelling, or nullptr
  GeometryKind geometry;
  // The cost of one pair in work units (about one box IoU): what the scheduler
  // balances tasks by and the run's work estimate counts.
  uint32_t pair_weight;
  IouKernel kernel;
};

// The table, in the order of enumeration. Pair weights: mask IoUs walk run lists,
// boundary IoU walks two of them, OKS sums an exponential per keypoint, a
// rotated pair clips two quadrilaterals, a track pair walks a mask pair per frame.
inline constexpr std::array<IouTypeTraits, 6> kIouTypes = {{
    {IouType::kSegm, "segm", nullptr, GeometryKind::kMasks, 16, detail::mask_ious},
    {IouType::kBbox, "bbox", nullptr, GeometryKind::kBoxes, 1, detail::box_ious},
    {IouType::kKeypoints, "keypoints", "keypoints_crowd", GeometryKind::kKeypoints, 8,
     detail::keypoint_similarity},
    {IouType::kBoundary, "boundary", nullptr, GeometryKind::kMasksAndBoundaries, 32,
     detail::boundary_ious},
    {IouType::kRotated, "rotated", nullptr, GeometryKind::kRotatedBoxes, 4, detail::rotated_ious},
    {IouType::kTrack, "track", nullptr, GeometryKind::kTracks, 256, detail::track_ious},
}};

namespace detail {

// Row i holds the type of value i: the lookups by type index the table.
constexpr bool rows_in_enumeration_order() {
  for (size_t i = 0; i < kIouTypes.size(); ++i) {
    if (static_cast<size_t>(kIouTypes[i].type) != i) return false;
  }
  return true;
}
static_assert(rows_in_enumeration_order(), "a row of kIouTypes out of enumeration order");

}  // namespace detail

// Every row, in the order of enumeration.
inline std::span<const IouTypeTraits> iou_type_table() { return kIouTypes; }

// The row whose stored value is `value`, nullptr when none is.
inline const IouTypeTraits* iou_type_from_byte(uint8_t value) {
  return value < kIouTypes.size() ? &kIouTypes[value] : nullptr;
}

// The row of `type`; InternalFault when it has none (a value cast from outside).
inline const IouTypeTraits& iou_type_traits(IouType type) {
  const IouTypeTraits* row = iou_type_from_byte(static_cast<uint8_t>(type));
  check(row != nullptr, "iou type without a row in the table");
  return *row;
}

// The geometry kind of `type`'s row: what readers fill and kernels read.
inline GeometryKind geometry_of(IouType type) { return iou_type_traits(type).geometry; }

// The row named `name` (or whose alias it is), nullptr when none is.
inline const IouTypeTraits* find_iou_type(std::string_view name) {
  for (const IouTypeTraits& row : kIouTypes) {
    if (name == row.name || (row.alias != nullptr && name == row.alias)) return &row;
  }
  return nullptr;
}

// "iouType must be one of segm, bbox, keypoints, boundary, rotated, track; got <text>", the
// names in table order.
inline std::string unknown_iou_type_message(std::string_view text) {
  std::string message = "iouType must be one of ";
  for (size_t i = 0; i < kIouTypes.size(); ++i)
    message += (i > 0 ? ", " : "") + std::string(kIouTypes[i].name);
  return message + "; got " + std::string(text);
}

}  // namespace tallyframe
