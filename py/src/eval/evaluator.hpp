// The Python Evaluator class: its type, its instance layout, and what the
// constructor (evaluator.cpp), the reader of annotation lists (extract_dicts.cpp)
// and the methods (evaluator_results.cpp) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lib/registry.hpp"
#include "lib/types.hpp"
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

// The methods, in the order of the class's method table (evaluator_results.cpp).
extern const Function kEvaluatorRunMethod;
extern const Function kEvaluatorTimingsMethod;
extern const Function kEvaluatorPerInstanceMethod;
extern const Function kEvaluatorConfigureLvisMethod;

}  // namespace tallyframe::py
