// The Python Evaluator class: its type, its instance layout, and what the
// constructor (evaluator.cpp), the reader of annotation lists (extract_dicts.cpp)
// and the methods (evaluator_results.cpp) share. Stores are read, and the state
// assembled, in core (tallyframe/store_read.hpp).
#pragma once

#include <cstddef>
#include <vector>

#include "lib/registry.hpp"
#include "lib/types.hpp"
#include "tallyframe/eval.hpp"
#include "tallyframe/mask_pipeline.hpp"
#include "tallyframe/rotated.hpp"
#include "tallyframe/store_read.hpp"

namespace tallyframe::py {

using EvaluatorObject = Instance<EvaluatorState>;

// The class, created once per process.
PyTypeObject* evaluator_type();

// The angle_unit ("degrees", "radians") and angle_sense ("ccw", "cw") keywords;
// TypeError for a non-str, ValueError naming the keyword for another text
// (eval/rotated.cpp).
AngleUnit to_angle_unit(PyObject* obj);
AngleSense to_angle_sense(PyObject* obj);

// The UserWarning that `rows` of `side` were not convex and are evaluated as
// their convex hull (nothing when there are none).
void warn_not_convex(Side side, const NotConvexRows& rows);

// Appends one row per dict of `list` (a list object) to `columns`, whose geometry
// variant is already of `kind`; for the kinds that carry masks each dict also
// becomes one job of `rasteriser`. Adds the elapsed time to the side's read
// counter of `timings` when the whole list was read. Rows without "keypoints"
// are listed in `rows_without_keypoints` (keypoints only). Rotated boxes take
// their angle by `angles`; corners that are not a convex quadrilateral give one
// UserWarning per list (an error when warnings are errors). Throws the first
// error (PyErrorSet or UserError); the columns are then to be discarded.
void read_annotation_list(PyObject* list, Side side, GeometryKind kind, const Lookups& lookups,
                          AnnotationColumns& columns, MaskRasteriser& rasteriser,
                          ExtractionTimings& timings, std::vector<size_t>& rows_without_keypoints,
                          const AngleConvention& angles = {});

// The methods, in the order of the class's method table (evaluator_results.cpp;
// partial is partial/partial_evaluation.cpp's, beside the class it returns).
extern const Function kEvaluatorRunMethod;
extern const Function kEvaluatorTimingsMethod;
extern const Function kEvaluatorPerInstanceMethod;
extern const Function kEvaluatorConfigureLvisMethod;
extern const Function kEvaluatorPartialMethod;
extern const Function kEvaluatorVocApMethod;
extern const Function kEvaluatorHonourIgnoreMethod;  // evaluator_trust.cpp
extern const Function kEvaluatorBootstrapMethod;     // evaluator_trust.cpp

}  // namespace tallyframe::py
