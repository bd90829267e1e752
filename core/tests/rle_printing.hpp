// Stream output for Rle and Bbox so that CHECK_EQ can print them on failure.
#pragma once

#include <ostream>

#include "tallyframe/rle.hpp"

namespace tallyframe {

inline std::ostream& operator<<(std::ostream& out, const Rle& rle) {
  out << rle.h << "x" << rle.w << " [";
  for (size_t i = 0; i < rle.counts.size(); ++i) out << (i ? ", " : "") << rle.counts[i];
  return out << "]";
}

inline std::ostream& operator<<(std::ostream& out, const Bbox& box) {
  return out << "[" << box.x << ", " << box.y << ", " << box.w << ", " << box.h << "]";
}

}  // namespace tallyframe
