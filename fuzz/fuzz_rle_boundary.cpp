// Fuzz target: rle_boundary on fuzzed masks and dilation ratios.
//
// Properties: the result has the input's size, sums to h * w, is a subset of
// the mask, and equals a plain reference (decode, erode with bounds checks the
// required number of times, subtract); h = 0 or w = 0 returns the input. Masks
// may also have counts that do not sum to h * w (decoding cuts or zero-fills).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tallyframe/boundary.hpp"
#include "tallyframe/rle.hpp"

namespace {

using tallyframe::Rle;

constexpr size_t kMaxInput = 4096;

// Turns ratio times diagonal into a pass count of at least 1: 2.5 rounds away from zero to 3,
// while 0.4 and negative values give 1. NaN and values beyond the int64_t range are handled before
// the cast, which would be undefined for them.
int64_t ref_passes(double d) {
  const double r = std::round(d);
  if (std::isnan(r)) return 1;
  if (r >= 9.2e18) return INT64_MAX;
  return std::max<int64_t>(1, r <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(r));
}

std::vector<uint8_t> ref_boundary(const std::vector<uint8_t>& mask, uint32_t h, uint32_t w,
                                  int64_t passes) {
  std::vector<uint8_t> cur = mask, next(mask.size());
  auto at = [&](int64_t r, int64_t c) {
    // Outside pixels count as background, so erosion also eats a mask inwards from the image
    // border. Pixels are stored column by column, hence c * h + r.
    if (r < 0 || c < 0 || r >= h || c >= w) return uint8_t{0};
    return cur[static_cast<size_t>(c) * h + static_cast<size_t>(r)];
  };
  // Caps huge pass counts without changing the result. Each pass clears one more layer from the
  // border, so with a shorter side of 5 even a full mask is empty after 3 passes; the limit is 4.
  const int64_t limit = std::min<int64_t>(passes, (std::min(h, w) + 1) / 2 + 1);
  for (int64_t p = 0; p < limit; ++p) {
    for (int64_t c = 0; c < w; ++c) {
      for (int64_t r = 0; r < h; ++r) {
        uint8_t all = 1;
        for (int dc = -1; dc <= 1; ++dc)
          for (int dr = -1; dr <= 1; ++dr) all &= at(r + dr, c + dc) != 0;
        next[static_cast<size_t>(c) * h + static_cast<size_t>(r)] = all;
      }
    }
    // The next pass overwrites every element of next, so the stale values swapped into it do no
    // harm.
    std::swap(cur, next);
  }
  std::vector<uint8_t> out(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] && !cur[i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Returning -1 tells libFuzzer to keep the input out of the corpus.
  if (size > kMaxInput) return -1;
  FuzzedDataProvider in(data, size);
  const uint32_t h = in.ConsumeIntegralInRange<uint32_t>(0, 40);
  const uint32_t w = in.ConsumeIntegralInRange<uint32_t>(0, 40);
  double ratio;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      ratio = 0.02;
      break;
    case 1:
      ratio = in.ConsumeIntegralInRange<int>(-10, 200) / 200.0;
      break;
    default:
      // Extreme ratios can push the product with the diagonal to infinity, which ref_passes
      // clamps.
      ratio = in.ConsumeFloatingPoint<double>();
      break;
  }
  Rle rle{{}, h, w};
  const uint64_t area = uint64_t{h} * w;
  const bool well_formed = in.ConsumeIntegral<uint8_t>() >= 30;
  uint64_t left = well_formed ? area : in.ConsumeIntegralInRange<uint64_t>(0, area + 50);
  while (left > 0 && in.remaining_bytes() > 0) {
    const uint32_t c =
        in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(std::min<uint64_t>(left, 80)));
    rle.counts.push_back(c);
    left -= c;
  }
  // The last run takes whatever remains, so the counts sum to the chosen total even when the input
  // runs out early; a zero total gives the single count 0.
  if (left > 0 || rle.counts.empty()) rle.counts.push_back(static_cast<uint32_t>(left));

  try {
    const Rle got = tallyframe::rle_boundary(rle, ratio);
    // Must precede the sum check: with an area of 0, ill-formed counts may still sum to as much as
    // 50.
    if (h == 0 || w == 0) {
      FUZZ_CHECK(got == rle, "an empty image must be returned unchanged");
      return 0;
    }
    FUZZ_CHECK(got.h == h && got.w == w, "size not carried");
    uint64_t sum = 0;
    for (uint32_t c : got.counts) sum += c;
    FUZZ_CHECK(sum == area, "boundary does not sum to h * w");
    std::vector<uint8_t> mask(area, 0);
    tallyframe::rle_decode_into(rle, mask);
    std::vector<uint8_t> boundary(area, 0);
    tallyframe::rle_decode_into(got, boundary);
    for (size_t i = 0; i < area; ++i)
      FUZZ_CHECK(!boundary[i] || mask[i], "boundary pixel outside the mask");
    // For h = 30 and w = 40 the diagonal is 50, so a ratio of 0.1 asks for 5 passes.
    const double diagonal = std::sqrt(static_cast<double>(uint64_t{h} * h + uint64_t{w} * w));
    FUZZ_CHECK(boundary == ref_boundary(mask, h, w, ref_passes(ratio * diagonal)),
               "boundary differs from the reference, ratio " + std::to_string(ratio));
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return 0;
}
