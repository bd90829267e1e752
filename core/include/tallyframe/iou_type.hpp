// The iou types: one row of traits per type, read by every place that needs to
// know what a type is (its name, the geometry kind its columns carry, what a pair
// costs, the kernel that computes its IoUs). A new iou type is its enumerator
// here, its row and its kernel; nothing else in the engine names the types one by
// one. The table is the engine's (core/src/eval/iou_type_table.cpp, beside the
// kernels). The geometry kinds and their columns are geometry.hpp's: readers
// choose by a row's kind, so a type on an existing kind needs no reader of its own.
//
// Lookups: iou_type_table() in table order (the order of enumeration);
// find_iou_type(name) and iou_type_from_byte(value) give nullptr when no row
// matches; iou_type_traits(type) throws InternalFault for a value with no row.
// unknown_iou_type_message(text) is the one message for a name with no row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tallyframe/geometry.hpp"

namespace tallyframe {

// The values are stored in partial evaluation files and hashed into their
// parameter fingerprints: never renumber them; a new type takes the next value.
enum class IouType : uint8_t { kSegm = 0, kBbox = 1, kKeypoints = 2, kBoundary = 3 };

struct EvaluatorState;
struct IouScratch;

// Fills `ious` (dt_rows.size() x gt_rows.size(), row-major) with the IoU of each
// detection row against each ground-truth row; both sides' geometry is of the
// row's kind. Throws InternalFault on any out-of-bounds column access.
using IouKernel = void (*)(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                           std::span<const uint32_t> gt_rows, std::span<double> ious,
                           IouScratch& scratch);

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

// Every row, in the order of enumeration.
std::span<const IouTypeTraits> iou_type_table();

// The row of `type`; InternalFault when it has none (a value cast from outside).
const IouTypeTraits& iou_type_traits(IouType type);

// The geometry kind of `type`'s row: what readers fill and kernels read.
inline GeometryKind geometry_of(IouType type) { return iou_type_traits(type).geometry; }

// The row named `name` (or whose alias it is), nullptr when none is.
const IouTypeTraits* find_iou_type(std::string_view name);

// The row whose stored value is `value`, nullptr when none is.
const IouTypeTraits* iou_type_from_byte(uint8_t value);

// "iouType must be one of segm, bbox, keypoints, boundary; got <text>", the
// names in table order.
std::string unknown_iou_type_message(std::string_view text);

}  // namespace tallyframe
