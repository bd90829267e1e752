// The table of iou types: one row each, in the order of enumeration.
#include <array>

#include "iou_kernels.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/iou_type.hpp"

namespace tallyframe {

namespace {

// Pair weights: mask IoUs walk run lists, boundary IoU walks two of them, OKS
// sums an exponential per keypoint.
constexpr std::array<IouTypeTraits, 4> kIouTypes = {{
    {IouType::kSegm, "segm", nullptr, GeometryKind::kMasks, 16, detail::mask_ious},
    {IouType::kBbox, "bbox", nullptr, GeometryKind::kBoxes, 1, detail::box_ious},
    {IouType::kKeypoints, "keypoints", "keypoints_crowd", GeometryKind::kKeypoints, 8,
     detail::keypoint_similarity},
    {IouType::kBoundary, "boundary", nullptr, GeometryKind::kMasksAndBoundaries, 32,
     detail::boundary_ious},
}};

// Row i holds the type of value i: the lookups by type index the table.
constexpr bool rows_in_enumeration_order() {
  for (size_t i = 0; i < kIouTypes.size(); ++i) {
    if (static_cast<size_t>(kIouTypes[i].type) != i) return false;
  }
  return true;
}
static_assert(rows_in_enumeration_order());

}  // namespace

std::span<const IouTypeTraits> iou_type_table() { return kIouTypes; }

const IouTypeTraits* iou_type_from_byte(uint8_t value) {
  return value < kIouTypes.size() ? &kIouTypes[value] : nullptr;
}

const IouTypeTraits& iou_type_traits(IouType type) {
  const IouTypeTraits* row = iou_type_from_byte(static_cast<uint8_t>(type));
  check(row != nullptr, "iou type without a row in the table");
  return *row;
}

const IouTypeTraits* find_iou_type(std::string_view name) {
  for (const IouTypeTraits& row : kIouTypes) {
    if (name == row.name || (row.alias != nullptr && name == row.alias)) return &row;
  }
  return nullptr;
}

std::string unknown_iou_type_message(std::string_view text) {
  std::string message = "iouType must be one of ";
  for (size_t i = 0; i < kIouTypes.size(); ++i)
    message += (i > 0 ? ", " : "") + std::string(kIouTypes[i].name);
  return message + "; got " + std::string(text);
}

}  // namespace tallyframe
