// The geometry columns of an annotation side: what its readers fill and the IoU
// kernels read. Each iou type's row (iou_type.hpp) names the GeometryKind its
// columns carry; readers and the state assembly choose by that kind.
//
// A new kind is one edit here: its enumerator, its column struct naming the kind
// in kKind and listing in for_each_digest_column the columns that say what a
// ground truth is (the partial evaluations' ground-truth digest hashes them, so
// that shards of different ground truth never merge), and the struct in Geometry
// (a struct without either does not compile).
// geometry_kind, same_geometry_kind and empty_geometry follow from kKind with no
// edit; carries_masks says which kinds are rasterised masks. The readers that
// fill a kind's columns (store_read.cpp, the binding's list reader) switch over
// every kind, so a developer build (-Wswitch as an error) stops at each reader
// the new kind still lacks.
// Header-only: a few lines over the variant.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tallyframe/bbox.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/rle.hpp"
#include "tallyframe/rotated.hpp"

namespace tallyframe {

struct TrackTable;

// What the geometry columns of a side carry (Boxes and SharedBoxes are one kind).
// The values are hashed into the partial evaluations' ground-truth digest: never
// renumber them; a new kind takes the next value (7; 1 is the place SharedBoxes
// had in the variant when the digest hashed its index, left unused).
enum class GeometryKind : uint8_t {
  kBoxes = 0,
  kMasks = 2,
  kMasksAndBoundaries = 3,
  kKeypoints = 4,
  kRotatedBoxes = 5,
  kTracks = 6,
};

// The kinds whose columns are masks rasterised from segmentations.
constexpr bool carries_masks(GeometryKind kind) {
  return kind == GeometryKind::kMasks || kind == GeometryKind::kMasksAndBoundaries;
}

// for_each_digest_column(f) calls f(std::span<const T>) for each column the
// ground-truth digest covers, in a fixed order.
struct Boxes {
  static constexpr GeometryKind kKind = GeometryKind::kBoxes;
  std::vector<Bbox> boxes;
  template <class F>
  void for_each_digest_column(F&& f) const {
    f(std::span<const Bbox>(boxes));
  }
};
// Boxes co-owned with the store that produced them (no copy).
struct SharedBoxes {
  static constexpr GeometryKind kKind = GeometryKind::kBoxes;
  std::shared_ptr<const std::vector<Bbox>> boxes;
  template <class F>
  void for_each_digest_column(F&& f) const {
    if (boxes != nullptr) f(std::span<const Bbox>(*boxes));
  }
};
// Masks are digested by their sources (AnnotationColumns::mask_digests), which
// every shard records whichever masks it rasterised: no column of their own.
struct Masks {
  static constexpr GeometryKind kKind = GeometryKind::kMasks;
  std::vector<Rle> masks;
  template <class F>
  void for_each_digest_column(F&&) const {}
};
struct MasksAndBoundaries {
  static constexpr GeometryKind kKind = GeometryKind::kMasksAndBoundaries;
  std::vector<Rle> masks;
  std::vector<Rle> boundaries;  // parallel to masks
  template <class F>
  void for_each_digest_column(F&&) const {}
};
// Row r of the ground truth: pairs [r*K, r*K + K) of coords (x, y interleaved) and
// bytes [r*K, r*K + K) of visibility (non-zero = labelled), K = the detection side's
// num_keypoints. Detection row d starts at coords[offsets[d]] when offsets is
// non-empty (in f64 elements), else at coords[d*2*K]; its visibility is not read.
struct Keypoints {
  static constexpr GeometryKind kKind = GeometryKind::kKeypoints;
  std::vector<double> coords;
  std::vector<uint8_t> visibility;
  std::vector<uint64_t> offsets;
  template <class F>
  void for_each_digest_column(F&& f) const {
    f(std::span<const double>(coords));
    f(std::span<const uint8_t>(visibility));
  }
};

// Rotated boxes as their convex corners (rotated.hpp), the angle convention
// already applied: the digest of the corners says what the ground truth is.
struct RotatedBoxes {
  static constexpr GeometryKind kKind = GeometryKind::kRotatedBoxes;
  std::vector<RotatedBox> boxes;
  template <class F>
  void for_each_digest_column(F&& f) const {
    f(std::span<const RotatedBox>(boxes));
  }
};

// Tracks: one mask per frame of a video, absent frames allowed (a track that
// leaves the view). Row r's frames are frame_mask[row_start[r], row_start[r + 1]);
// a frame holds its index in masks, or kAbsentFrame. masks are the present frames
// in row then frame order, mask_area their foreground areas (filled with them).
// Detections read from a results table (`strings` set) keep their masks as the
// table's counts strings, decoded where an IoU needs them: a frame then holds its
// frame index in the table, masks stays empty and mask_area is per table frame.
// Masks are digested by their sources (AnnotationColumns::mask_digests), the
// frame layout by its columns.
struct Tracks {
  static constexpr GeometryKind kKind = GeometryKind::kTracks;
  static constexpr uint32_t kAbsentFrame = UINT32_MAX;
  std::vector<Rle> masks;
  std::vector<uint32_t> mask_area;
  std::vector<uint32_t> frame_mask;
  std::vector<uint64_t> row_start{0};
  std::shared_ptr<const TrackTable> strings;
  template <class F>
  void for_each_digest_column(F&& f) const {
    f(std::span<const uint32_t>(frame_mask));
    f(std::span<const uint64_t>(row_start));
  }
};

// One alternative per way of holding a kind's columns. Of the alternatives of one
// kind, the first is the one readers start from empty (empty_geometry): SharedBoxes
// is only ever assigned whole, from a store.
using Geometry =
    std::variant<Boxes, SharedBoxes, Masks, MasksAndBoundaries, Keypoints, RotatedBoxes, Tracks>;

// Column structs name their kind: the one tie between the alternatives and the
// kinds (never the variant's index).
template <class Columns>
concept KindedColumns =
    std::same_as<std::remove_cv_t<decltype(Columns::kKind)>, GeometryKind> &&
    requires(const Columns& columns) { columns.for_each_digest_column([](auto) {}); };

template <class... Columns>
constexpr bool every_alternative_is_kinded(const std::variant<Columns...>*) {
  return (KindedColumns<Columns> && ...);
}
static_assert(every_alternative_is_kinded(static_cast<const Geometry*>(nullptr)),
              "every alternative of Geometry names its GeometryKind in kKind and its "
              "digested columns in for_each_digest_column");

// The kind of columns `geometry` holds (Boxes and SharedBoxes are both kBoxes).
inline GeometryKind geometry_kind(const Geometry& geometry) {
  return std::visit([](const auto& columns) { return std::decay_t<decltype(columns)>::kKind; },
                    geometry);
}

// True when the two variants are of one kind.
inline bool same_geometry_kind(const Geometry& a, const Geometry& b) {
  return geometry_kind(a) == geometry_kind(b);
}

namespace detail {

// The first alternative of `kind`, in the variant's order, empty.
template <size_t... I>
Geometry first_of_kind(GeometryKind kind, std::index_sequence<I...>) {
  Geometry geometry;
  const bool found =
      ((std::variant_alternative_t<I, Geometry>::kKind == kind && (geometry.emplace<I>(), true)) ||
       ...);
  if (!found) internal_fault("unknown geometry kind");
  return geometry;
}

}  // namespace detail

// The empty columns of `kind` that a reader fills: the first alternative of the
// kind. Throws InternalFault("unknown geometry kind") for a value with none.
inline Geometry empty_geometry(GeometryKind kind) {
  return detail::first_of_kind(kind, std::make_index_sequence<std::variant_size_v<Geometry>>{});
}

}  // namespace tallyframe
