// The `rounding` keyword of toBoundary and the Evaluator's boundary masks.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors.hpp"
#include "lib/python.hpp"
#include "tallyframe/boundary.hpp"

namespace tallyframe::py {

// "half_away" (12.5 -> 13, the default) or "half_even" (Python's round(), as the
// published Boundary IoU code); anything else is a ValueError, a non-str a TypeError.
inline BoundaryRounding to_boundary_rounding(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, "rounding must be a str");
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &length);
  if (text == nullptr) throw PyErrorSet{};
  const std::string_view value(text, static_cast<size_t>(length));
  if (value == "half_away") return BoundaryRounding::kHalfAway;
  if (value == "half_even") return BoundaryRounding::kHalfEven;
  raise(PyExc_ValueError,
        "rounding must be 'half_away' or 'half_even'; got '" + std::string(value) + "'");
}

}  // namespace tallyframe::py
