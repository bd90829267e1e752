// The `rounding` keyword of toBoundary and the Evaluator's boundary masks.
#pragma once

#include <string>
#include <string_view>

#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "tallyframe/boundary.hpp"

namespace tallyframe::py {

// "half_away" (12.5 -> 13, the default) or "half_even" (Python's round(), as the
// published Boundary IoU code); anything else is a ValueError, a non-str a TypeError.
inline BoundaryRounding to_boundary_rounding(PyObject* obj) {
  const std::string_view value = to_keyword_text(obj, "rounding");
  if (value == "half_away") return BoundaryRounding::kHalfAway;
  if (value == "half_even") return BoundaryRounding::kHalfEven;
  raise(PyExc_ValueError,
        "rounding must be 'half_away' or 'half_even'; got '" + std::string(value) + "'");
}

}  // namespace tallyframe::py
