// The Python Evaluator class: its type, its instance layout, and what the
// constructor (evaluator.cpp), the reader of annotation lists (extract_dicts.cpp)
// and the methods (evaluator_results.cpp) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/registry.hpp"
#include "lib/types.hpp"
#include "tallyframe/compact.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/mask_pipeline.hpp"

namespace tallyframe::py {

using EvaluatorObject = Instance<EvaluatorState>;

// The class, created once per process.
PyTypeObject* evaluator_type();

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

enum class Side { kGroundTruth, kDetections };

// `result <index> has no "score"`: the KeyError of a detection without a score,
// which would otherwise rank as 0. `index` is its 0-based place among the
// results (the list given, or the rows of a results file).
std::string missing_score_message(size_t index);

// Appends one row per dict of `list` (a list object) to `columns`, whose geometry
// variant is already that of `iou_type`; for segm and boundary each dict also
// becomes one job of `rasteriser`. Adds the elapsed time to the side's read
// counter of `timings` when the whole list was read. Rows without "keypoints"
// are listed in `rows_without_keypoints` (keypoints only). Throws the first
// error (PyErrorSet or UserError); the columns are then to be discarded.
void read_annotation_list(PyObject* list, Side side, IouType iou_type, const Lookups& lookups,
                          AnnotationColumns& columns, MaskRasteriser& rasteriser,
                          ExtractionTimings& timings, std::vector<size_t>& rows_without_keypoints);

// Gives every row of a keypoints side `keypoints` coordinate pairs (and, for the
// ground truth, visibility bytes), inserting zero pairs (and unlabelled points)
// for the rows listed in `rows_without_keypoints`, so that row r's keypoints sit
// where the engine looks for them. `columns.num_keypoints` becomes `keypoints`.
void align_keypoint_rows(AnnotationColumns& columns, Side side, uint64_t keypoints,
                         const std::vector<size_t>& rows_without_keypoints);

// ---- Reading a CompactBbox store (extract_compact.cpp)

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

struct StoreRead {
  Side side;
  const EvalParams& params;
  const Lookups& lookups;
  double dilation;  // boundary masks
  BoundaryRounding rounding;
  const PresentGroups* present_groups;             // segm and boundary; null: every row
  const std::vector<size_t>* selection = nullptr;  // ascending store positions; null: every row
};

// Reads the evaluated rows of `store` (image and category looked up) into
// `columns` (empty), with the geometry of the iou type; adds the reading and
// rasterising times to `timings`. Touches no Python object, so the caller may
// release the interpreter lock. Throws UserError (reader messages carry the
// snapshot's line and column) or InternalFault.
void read_compact_store(const CompactStore& store, const StoreRead& read,
                        AnnotationColumns& columns, ExtractionTimings& timings,
                        StoreKeypointRows& keypoint_rows);

// Gives the detections read from a store their final keypoint layout for
// `keypoints` triplets: rows without keypoints share one block of zeros.
void place_store_detection_keypoints(AnnotationColumns& columns, uint64_t keypoints,
                                     const std::vector<uint64_t>& slots);

// The methods, in the order of the class's method table (evaluator_results.cpp).
extern const Function kEvaluatorRunMethod;
extern const Function kEvaluatorTimingsMethod;
extern const Function kEvaluatorPerInstanceMethod;
extern const Function kEvaluatorConfigureLvisMethod;

}  // namespace tallyframe::py
