// Reading the two annotation sides of an evaluation into an EvaluatorState: the
// CompactBbox stores read here from their columns and snapshot, and the steps that
// the sides read as lists of dicts (by the binding) share with them.
//
// The Evaluator's constructor, in order: it looks the ids up (position_lookup),
// gives both sides the geometry of the iou type (reserve_columns), reads the lists
// of dicts on its side (a store side stands there as an empty list) while the mask
// pipeline rasterises them, hands the masks to their sides (distribute_masks), and
// ends with assemble_state: the stores, ground truth first, the keypoint layout,
// the read counters and the group indexes.
//
// Threading: nothing here touches Python, so the binding may release the
// interpreter lock around any of it; the stores must stay unchanged (borrowed)
// for the whole call. The mask and keypoint reads run on the thread pool and the
// mask pipeline's worker; two mask stores are read at once, the detections on a
// thread of their own (with a checkpoint of its own that stops it when the
// ground truth's read fails).
//
// Errors: UserError for what the input says (a snapshot reader's message carries
// the snapshot's line and column; results on images that are not in the ground
// truth, a result without "score", keypoint counts that disagree); InternalFault
// for a violated invariant of the caller (a selection beyond its store, row
// counts out of step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tallyframe/boundary.hpp"
#include "tallyframe/compact.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/mask_pipeline.hpp"
#include "tallyframe/rotated.hpp"

namespace tallyframe {

struct ImageSize {
  uint32_t height = 0;
  uint32_t width = 0;
};

// Id-to-position and id-to-size maps built from the constructor's arguments.
struct Lookups {
  std::unordered_map<int64_t, uint32_t> image;     // img_ids: the last position of each id
  std::unordered_map<int64_t, uint32_t> category;  // cat_ids: the last position of each id
  std::unordered_map<int64_t, ImageSize> size;     // img_sizes
};

// The position of each id in `ids`, the last one where an id repeats. Throws
// InternalFault when the positions do not fit below NOT_EVALUATED.
std::unordered_map<int64_t, uint32_t> position_lookup(const std::vector<int64_t>& ids);

// The position of `id` in `positions`, NOT_EVALUATED when it is not there.
uint32_t position_of(const std::unordered_map<int64_t, uint32_t>& positions, int64_t id);

enum class Side { kGroundTruth, kDetections };

// `result <index> has no "score"`: the KeyError of a detection without a score,
// which would otherwise rank as 0. `index` is its 0-based place among the
// results (the list given, or the rows of a results file).
std::string missing_score_message(size_t index);

// ---- Columns before reading

// Reserves `n` rows in every column a reader of `kind` fills and gives `columns`
// the empty geometry of the kind.
void reserve_columns(AnnotationColumns& columns, size_t n, GeometryKind kind);

// Hands the mask pipeline's masks of the lists to the two sides: the first
// `gt_rows` to the ground truth, the rest to the detections (the kinds that carry
// masks; nothing for the others).
void distribute_masks(RasterResult&& result, size_t gt_rows, GeometryKind kind,
                      EvaluatorState& state);

// ---- Reading a CompactBbox store

// (image index, category slot) pairs of one side; a mask of the other side outside
// the set is never compared, so it is not rasterised.
struct PresentGroups {
  std::vector<uint64_t> keys;  // image << 32 | slot, sorted, unique
  bool contains(uint32_t image, uint32_t slot) const;
};

// From read columns: every row with both indices evaluated.
PresentGroups present_groups_of(const AnnotationColumns& columns, bool use_cats);
// From a store not read yet: every row (of `selection` when given) whose image and
// category are looked up.
PresentGroups present_groups_of(const CompactStore& store, const Lookups& lookups, bool use_cats,
                                const std::vector<size_t>* selection = nullptr);

// What a keypoints read of a store leaves for the final alignment of both sides.
struct StoreKeypointRows {
  std::vector<size_t> gt_missing;  // ground-truth rows without keypoints (as the list reader)
  std::vector<uint64_t> dt_slots;  // per detection row: its block of coords, or a marker below
};
inline constexpr uint64_t kKeypointsMissing = UINT64_MAX - 1;  // no keypoints: zeros
inline constexpr uint64_t kKeypointsUnselected = UINT64_MAX;   // beyond the cap: never read

// Rotated boxes of a side whose corners do not trace a convex quadrilateral
// (evaluated as their convex hull): how many, and the store row of the first.
struct NotConvexRows {
  size_t count = 0;
  size_t first = 0;
};

struct StoreRead {
  Side side;
  const EvalParams& params;
  const Lookups& lookups;
  double dilation;  // boundary masks
  BoundaryRounding rounding;
  const PresentGroups* present_groups;             // segm and boundary; null: every row
  const std::vector<size_t>* selection = nullptr;  // ascending store positions; null: every row
  AngleConvention angles = {};                     // rotated boxes
  NotConvexRows* not_convex = nullptr;             // rotated boxes: counted here when given
};

// Reads the evaluated rows of `store` (image and category looked up) into
// `columns` (empty), with the geometry of the iou type; adds the reading and
// rasterising times to `timings`. Throws UserError (reader messages carry the
// snapshot's line and column) or InternalFault.
void read_compact_store(const CompactStore& store, const StoreRead& read,
                        AnnotationColumns& columns, ExtractionTimings& timings,
                        StoreKeypointRows& keypoint_rows);

// Gives the detections read from a store their final keypoint layout for
// `keypoints` triplets: rows without keypoints share one block of zeros.
void place_store_detection_keypoints(AnnotationColumns& columns, uint64_t keypoints,
                                     const std::vector<uint64_t>& slots);

// ---- Both sides

// A side read from a store: a whole CompactStore, or the selected rows of one.
struct StoreSide {
  const CompactStore* store = nullptr;             // nullptr: the side is a list of dicts
  const std::vector<size_t>* selection = nullptr;  // ascending store positions; null: every row
};

// What the list reader left for the keypoint layout: the rows of each side read
// from a list that had no keypoints.
struct ListKeypointRows {
  std::vector<size_t> gt_missing;
  std::vector<size_t> dt_missing;
};

// Completes `state` once the list sides are in it and their masks distributed:
// reads the store sides, ground truth first (two mask stores at once, the ground
// truth's failure reported first), each limited for masks to the groups that the
// other side has; gives both sides of a keypoints evaluation the
// detections' keypoint count in every row ("keypoints must contain the same
// number of x/y/visibility triplets" when the sides disagree, "kpt_sigmas has
// ..." when the sigmas do not fit them: UserError{kValue}); copies the counters of
// `timings` into the state and builds its group indexes.
// Returns the rotated boxes of the store sides that were not convex, for the
// caller to warn about.
struct StoreNotes {
  NotConvexRows gt_not_convex;
  NotConvexRows dt_not_convex;
};
StoreNotes assemble_state(EvaluatorState& state, const StoreSide& gt, const StoreSide& dt,
                          const Lookups& lookups, const ListKeypointRows& list_keypoints,
                          ExtractionTimings& timings);

}  // namespace tallyframe
