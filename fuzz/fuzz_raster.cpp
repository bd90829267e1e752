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
#include "tallyframe/raster.hpp"

namespace {

using tallyframe::Rle;
using tallyframe::to_c_int;

constexpr size_t kMaxInput = 4096;
constexpr int64_t kMaxDensePoints = 200000;

// The COCO rasteriser, step by step, over explicit dense point arrays. Returns
// false (no result) when the dense points would be too many to generate.
bool ref_polygon(const double* xy, size_t n, uint32_t h, uint32_t w, Rle& out) {
  out = Rle{{}, h, w};
  const size_t k = n / 2;
  if (k == 0) {
    out.counts.push_back(h * w);
    return true;
  }
  std::vector<int64_t> x(k + 1), y(k + 1);
  for (size_t j = 0; j < k; ++j) {
    x[j] = to_c_int(5.0 * xy[2 * j] + 0.5);
    y[j] = to_c_int(5.0 * xy[2 * j + 1] + 0.5);
  }
  x[k] = x[0];
  y[k] = y[0];
  int64_t total = 0;
  for (size_t j = 0; j < k; ++j)
    total += std::max(std::llabs(x[j + 1] - x[j]), std::llabs(y[j + 1] - y[j])) + 1;
  if (total > kMaxDensePoints) return false;
  std::vector<int64_t> u, v;
  for (size_t j = 0; j < k; ++j) {
    int64_t xs = x[j], xe = x[j + 1], ys = y[j], ye = y[j + 1];
    const int64_t dx = std::llabs(xe - xs), dy = std::llabs(ye - ys);
    const bool flip = (dx >= dy && xs > xe) || (dx < dy && ys > ye);
    if (flip) {
      std::swap(xs, xe);
      std::swap(ys, ye);
    }
    if (dx >= dy) {
      const double s = static_cast<double>(ye - ys) / static_cast<double>(dx);
      for (int64_t d = 0; d <= dx; ++d) {
        const int64_t t = flip ? dx - d : d;
        u.push_back(t + xs);
        v.push_back(to_c_int((static_cast<double>(t) * s + static_cast<double>(ys)) + 0.5));
      }
    } else {
      const double s = static_cast<double>(xe - xs) / static_cast<double>(dy);
      for (int64_t d = 0; d <= dy; ++d) {
        const int64_t t = flip ? dy - d : d;
        v.push_back(t + ys);
        u.push_back(to_c_int((static_cast<double>(t) * s + static_cast<double>(xs)) + 0.5));
      }
    }
  }
  std::vector<uint32_t> a;
  const double x_limit = static_cast<double>(uint64_t{w} - 1);
  for (size_t j = 1; j < u.size(); ++j) {
    if (u[j] == u[j - 1]) continue;
    double xd = static_cast<double>(u[j] < u[j - 1] ? u[j] : u[j] - 1);
    xd = (xd + 0.5) / 5.0 - 0.5;
    if (std::floor(xd) != xd || xd < 0 || xd > x_limit) continue;
    double yd = static_cast<double>(std::min(v[j], v[j - 1]));
    yd = (yd + 0.5) / 5.0 - 0.5;
    if (yd < 0) {
      yd = 0;
    } else if (yd > h) {
      yd = h;
    }
    yd = std::ceil(yd);
    a.push_back(static_cast<uint32_t>(to_c_int(xd)) * h + static_cast<uint32_t>(to_c_int(yd)));
  }
  a.push_back(h * w);
  std::sort(a.begin(), a.end());
  uint32_t prev = 0;
  for (uint32_t& p : a) {
    const uint32_t here = p;
    p -= prev;
    prev = here;
  }
  out.counts.push_back(a[0]);
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] != 0) {
      out.counts.push_back(a[i]);
    } else if (i + 1 < a.size()) {
      out.counts.back() += a[++i];
    }
  }
  return true;
}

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
  // Known: for w = 0 every crossing is kept, so time and memory grow with the
  // coordinates (see the README's findings); keep those runs small.
  if (w == 0) {
    for (double& c : xy) {
      if (!(std::fabs(c) <= 1e4)) c = 0;
    }
  }
  std::vector<uint32_t> ends;
  const size_t n_ends = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < n_ends; ++i)
    ends.push_back(in.ConsumeIntegralInRange<uint32_t>(0, xy.size() + 1));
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
    Rle ref;
    if (ref_polygon(xy.data(), xy.size(), h, w, ref))
      FUZZ_CHECK(got == ref, "rasteriser differs from the reference");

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
