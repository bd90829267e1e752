// Fuzz target: the polygon rasteriser (rle_from_polygon, rle_from_rings,
// rle_from_bbox) on fuzzed doubles and small image sizes.
//
// Coordinates are mostly small fixed-point values around the image, sometimes
// raw doubles (huge, infinite, NaN). Properties:
// - for w >= 1 (and h * w below 2^32) the counts sum to h * w;
// - when the ring's edges are short enough to walk point by point, the result
//   equals a reference written from the COCO rules (every dense edge point
//   generated and kept, then sorted), which the rasteriser's skipping of points
//   away from the image must reproduce exactly;
// - rle_from_rings with valid ends (non-decreasing, within the coordinates; a
//   single end is not consulted) succeeds with the union of its rings; invalid
//   ends are the only allowed InternalFault;
// - rle_from_bbox equals the four-corner ring.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "reference_raster.hpp"
#include "tallyframe/raster.hpp"

namespace {

using tallyframe::Rle;
using tallyframe::to_c_int;

constexpr size_t kMaxInput = 4096;
constexpr int64_t kMaxDensePoints = 200000;

uint64_t total(const Rle& r) {
  uint64_t s = 0;
  for (uint32_t c : r.counts) s += c;
  return s;
}

std::vector<uint8_t> bitmap(const Rle& r) {
  std::vector<uint8_t> m(size_t{r.h} * r.w, 0);
  tallyframe::rle_decode_into(r, m);
  return m;
}

double coordinate(FuzzedDataProvider& in) {
  const uint8_t tag = in.ConsumeIntegral<uint8_t>();
  if (tag < 160) return in.ConsumeIntegralInRange<int32_t>(-200, 600) / 8.0;
  if (tag < 230) return in.ConsumeIntegralInRange<int32_t>(-40000, 40000) / 16.0;
  if (tag < 250) return in.ConsumeFloatingPoint<double>();
  uint64_t bits = in.ConsumeIntegral<uint64_t>();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  FuzzedDataProvider in(data, size);
  const uint8_t size_mode = in.ConsumeIntegral<uint8_t>();
  uint32_t h, w;
  if (size_mode < 240) {
    h = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    w = in.ConsumeIntegralInRange<uint32_t>(0, 40);
  } else {
    h = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
    w = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
  }
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 40);
  std::vector<double> xy;
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) xy.push_back(coordinate(in));
  std::vector<uint32_t> ends;
  const size_t n_ends = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < n_ends; ++i)
    ends.push_back(in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(xy.size() + 1)));
  std::sort(ends.begin(), ends.end());
  if (in.ConsumeBool() && !ends.empty()) std::reverse(ends.begin(), ends.end());

  if (std::getenv("TALLYFRAME_FUZZ_PRINT")) {
    std::fprintf(stderr, "h=%u w=%u coordinates={", h, w);
    for (double c : xy) std::fprintf(stderr, "%.17g, ", c);
    std::fprintf(stderr, "} ends={");
    for (uint32_t e : ends) std::fprintf(stderr, "%u, ", e);
    std::fprintf(stderr, "}\n");
  }
  const bool sums_apply = w >= 1 && uint64_t{h} * w < (uint64_t{1} << 32);
  const bool small_image = uint64_t{h} * w <= 4096;
  tallyframe::RasterWorkspace workspace;
  try {
    const Rle got = tallyframe::rle_from_polygon(xy, h, w, workspace);
    FUZZ_CHECK(got.h == h && got.w == w, "size not carried");
    if (sums_apply) FUZZ_CHECK(total(got) == uint64_t{h} * w, "polygon counts do not sum to h * w");
    if (const auto ref = tallyframe::reference::polygon_counts(xy, h, w, kMaxDensePoints))
      FUZZ_CHECK(got.counts == *ref, "rasteriser differs from the reference");

    // The workspace is reusable: a second call gives the same mask.
    FUZZ_CHECK(tallyframe::rle_from_polygon(xy, h, w, workspace) == got,
               "workspace reuse changed the result");

    if (xy.size() >= 4) {
      const tallyframe::Bbox box{xy[0], xy[1], xy[2], xy[3]};
      const double ring[8] = {box.x,         box.y,         box.x,         box.y + box.h,
                              box.x + box.w, box.y + box.h, box.x + box.w, box.y};
      const Rle b = tallyframe::rle_from_bbox(box, h, w);
      FUZZ_CHECK(b == tallyframe::rle_from_polygon(ring, h, w, workspace),
                 "bbox differs from its ring");
      if (sums_apply) FUZZ_CHECK(total(b) == uint64_t{h} * w, "bbox counts do not sum to h * w");
    }
  } catch (...) {
    FUZZ_UNEXPECTED();
  }

  bool valid_ends = ends.size() == 1;
  if (!valid_ends) {
    valid_ends = true;
    uint32_t begin = 0;
    for (uint32_t e : ends) {
      valid_ends &= e >= begin && e <= xy.size();
      begin = e;
    }
  }
  try {
    const Rle rings = tallyframe::rle_from_rings(xy, ends, h, w, workspace);
    FUZZ_CHECK(valid_ends, "rle_from_rings accepted invalid ends");
    if (ends.empty()) {
      FUZZ_CHECK(rings == Rle{}, "no ends must give the empty mask");
    } else if (sums_apply) {
      FUZZ_CHECK(rings.h == h && rings.w == w, "size not carried");
      FUZZ_CHECK(total(rings) == uint64_t{h} * w, "ring union counts do not sum to h * w");
      if (small_image) {
        std::vector<uint8_t> expect(size_t{h} * w, 0);
        uint32_t begin = 0;
        for (size_t i = 0; i < ends.size(); ++i) {
          const uint32_t end = ends.size() == 1 ? static_cast<uint32_t>(xy.size()) : ends[i];
          const Rle one = tallyframe::rle_from_polygon(
              std::span<const double>(xy).subspan(begin, end - begin), h, w, workspace);
          const std::vector<uint8_t> m = bitmap(one);
          for (size_t p = 0; p < m.size(); ++p) expect[p] |= m[p];
          begin = end;
        }
        FUZZ_CHECK(bitmap(rings) == expect, "ring union differs from the union of the rings");
      }
    }
  } catch (const tallyframe::InternalFault& fault) {
    FUZZ_CHECK(!valid_ends, "InternalFault for valid ends: " + fault.message);
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return 0;
}
