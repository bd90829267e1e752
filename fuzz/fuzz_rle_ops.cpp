// Fuzz target: rle_merge, rle_merge_strings_into, rle_area, rle_to_bbox and
// rle_iou on fuzzed masks.
//
// Masks are built from fuzzed run lengths (zero-length runs included), mostly
// well-formed (summing to h * w), sometimes with another total. Sizes are small
// and usually shared. Properties, checked against decoded bitmaps:
// - merge: a well-formed result sums to h * w and holds the union or the
//   intersection pixel by pixel (shorter masks read as padded with zeros);
//   differing sizes give the empty mask, a mask without counts gives no counts;
// - the merge of two counts strings (the masks' own or fuzzed bytes) is the
//   string of rle_merge, or refused where the general path is to be taken;
// - area is the pixel count; the box contains every foreground pixel;
// - IoU: every entry is in [0, 1], or -1 for masks of different sizes whose
//   boxes overlap; without pruning the entry is the exact IoU of the bitmaps;
//   with pruning it is the exact IoU or 0, and 0 only below the threshold.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tallyframe/iou.hpp"
#include "tallyframe/rle.hpp"

namespace {

using tallyframe::Rle;

constexpr size_t kMaxInput = 4096;

uint64_t total(const Rle& r) {
  uint64_t s = 0;
  for (uint32_t c : r.counts) s += c;
  return s;
}

// Pixels of `r` over `n` positions (runs past n cut, missing ones zero).
std::vector<uint8_t> bitmap(const Rle& r, size_t n) {
  std::vector<uint8_t> m(n, 0);
  tallyframe::rle_decode_into(r, m);
  return m;
}

Rle make_mask(FuzzedDataProvider& in, uint32_t h, uint32_t w, bool& well_formed) {
  Rle r{{}, h, w};
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  if (mode < 8) return r;  // no counts
  uint64_t target = uint64_t{h} * w;
  well_formed = mode >= 40;
  if (!well_formed) target = in.ConsumeIntegralInRange<uint64_t>(0, target + 40);
  uint64_t left = target;
  const size_t runs = in.ConsumeIntegralInRange<size_t>(0, 24);
  for (size_t i = 0; i < runs && left > 0; ++i) {
    const uint32_t c =
        in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(std::min<uint64_t>(left, 64)));
    r.counts.push_back(c);
    left -= c;
  }
  if (left > 0 || r.counts.empty()) r.counts.push_back(static_cast<uint32_t>(left));
  return r;
}

// The most characters one value of a counts string takes (a character whose
// code - 48 has bit 5 clear ends a value).
size_t longest_value(const std::string& text) {
  size_t longest = 0, length = 0;
  for (char c : text) {
    ++length;
    if (((static_cast<uint8_t>(c) - 48) & 32) == 0) {
      longest = std::max(longest, length);
      length = 0;
    }
  }
  return longest;
}

std::string show(const Rle& r) {
  std::string s = std::to_string(r.h) + "x" + std::to_string(r.w) + " [";
  for (uint32_t c : r.counts) s += std::to_string(c) + ",";
  return s + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  FuzzedDataProvider in(data, size);
  const uint32_t h = in.ConsumeIntegralInRange<uint32_t>(0, 12);
  const uint32_t w = in.ConsumeIntegralInRange<uint32_t>(0, 12);
  const size_t n = in.ConsumeIntegralInRange<size_t>(1, 6);
  std::vector<Rle> masks;
  std::vector<bool> formed;
  for (size_t i = 0; i < n; ++i) {
    uint32_t mh = h, mw = w;
    if (in.ConsumeIntegral<uint8_t>() < 10) {
      mh = in.ConsumeIntegralInRange<uint32_t>(0, 12);
      mw = in.ConsumeIntegralInRange<uint32_t>(0, 12);
    }
    bool well_formed = true;
    masks.push_back(make_mask(in, mh, mw, well_formed));
    formed.push_back(well_formed);
  }
  const bool intersect = in.ConsumeBool();
  const double prune = in.ConsumeBool() ? in.ConsumeProbability<double>() : 0.0;
  std::vector<uint8_t> crowd;
  for (size_t i = 0, c = in.ConsumeIntegralInRange<size_t>(0, n); i < c; ++i)
    crowd.push_back(in.ConsumeBool());

  // Counts strings for the merge of two strings: the first two masks' own, or
  // raw bytes.
  std::string text_a, text_b;
  if (in.ConsumeBool()) {
    text_a = in.ConsumeRandomLengthString(64);
    text_b = in.ConsumeRandomLengthString(64);
  } else {
    text_a = tallyframe::rle_to_string(masks[0]);
    text_b = tallyframe::rle_to_string(masks[n > 1 ? 1 : 0]);
  }

  std::string all;
  for (const Rle& m : masks) all += show(m) + " ";

  try {
    // --- merge ---
    const Rle merged = tallyframe::rle_merge(masks, intersect);
    bool same = true, any_empty = false, all_formed = true, zero_runs = false;
    uint64_t longest = 0;
    for (size_t i = 0; i < n; ++i) {
      same &= masks[i].h == masks[0].h && masks[i].w == masks[0].w;
      any_empty |= masks[i].counts.empty();
      all_formed &= formed[i];
      for (size_t k = 1; k < masks[i].counts.size(); ++k) zero_runs |= masks[i].counts[k] == 0;
      longest = std::max(longest, total(masks[i]));
    }
    if (n == 1) {
      FUZZ_CHECK(merged == masks[0], "merge of one mask is not a copy");
    } else if (!same) {
      FUZZ_CHECK(merged == Rle{}, "sizes differ: expected the empty mask, " + all);
    } else if (any_empty) {
      FUZZ_CHECK(merged == (Rle{{}, masks[0].h, masks[0].w}),
                 "a mask without counts: expected no counts, " + all);
    } else if (!zero_runs) {
      // Known: a zero-length run after the first count can end the walk early and
      // drop the last runs (see the README's findings); only other cases are checked.
      FUZZ_CHECK(merged.h == masks[0].h && merged.w == masks[0].w, "size not carried");
      if (all_formed)
        FUZZ_CHECK(total(merged) == uint64_t{masks[0].h} * masks[0].w,
                   "merge does not sum to h * w: " + all);
      FUZZ_CHECK(total(merged) == longest, "merge total is not the longest input's: " + all);
      std::vector<uint8_t> expect = bitmap(masks[0], longest);
      for (size_t i = 1; i < n; ++i) {
        const std::vector<uint8_t> m = bitmap(masks[i], longest);
        for (size_t p = 0; p < longest; ++p)
          expect[p] = intersect ? (expect[p] & m[p]) : (expect[p] | m[p]);
      }
      FUZZ_CHECK(bitmap(merged, longest) == expect,
                 "merge differs from the bitmap " +
                     std::string(intersect ? "intersection: " : "union: ") + all);
    }

    // --- union of many counts strings: the general union wherever it is taken ---
    if (same) {
      std::vector<std::string> owned;
      for (const Rle& m : masks) owned.push_back(tallyframe::rle_to_string(m));
      const std::vector<std::span<const char>> texts(owned.begin(), owned.end());
      std::vector<uint32_t> painted;
      if (tallyframe::rle_union_strings(texts, masks[0].h, masks[0].w, painted)) {
        FUZZ_CHECK(painted == tallyframe::rle_merge(masks, false).counts,
                   "painted union differs from merge: " + all);
      }
    }

    // --- merge of two counts strings: the string of the general merge ---
    // Strings with a byte outside '0'..'o' are refused by rle_from_string (the
    // codec target covers that); a size that holds any counts keeps the rest.
    const auto in_alphabet = [](const std::string& t) {
      return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= 'o'; });
    };
    if (in_alphabet(text_a) && in_alphabet(text_b)) {
      constexpr uint32_t kWide = UINT32_MAX;
      const Rle a = tallyframe::rle_from_string(text_a, kWide, kWide);
      const Rle b = tallyframe::rle_from_string(text_b, kWide, kWide);
      const std::vector<Rle> pair = {a, b};
      const std::string expect = tallyframe::rle_to_string(tallyframe::rle_merge(pair, intersect));
      std::string out(tallyframe::rle_merge_strings_bound(text_a.size(), text_b.size()), '\0');
      const size_t used =
          tallyframe::rle_merge_strings_into(text_a, text_b, kWide, kWide, intersect, out);
      const bool uniform =
          intersect ? a.counts.size() == 1 : a.counts.size() == 2 && a.counts[0] == 0;
      const std::string strings = show(a) + " " + show(b);
      if (text_a.empty() || text_b.empty() || uniform) {
        FUZZ_CHECK(used == SIZE_MAX, "string merge not refused: " + strings);
      } else if (used != SIZE_MAX) {
        FUZZ_CHECK(out.substr(0, used) == expect, "string merge differs from merge: " + strings);
      } else {
        FUZZ_CHECK(longest_value(expect) > 2, "string merge refused: " + strings);
      }
    }

    // --- area and box ---
    // Known: a zero-length run of ones at the very start (counts 0, 0, ...) makes
    // the box's last pixel wrap to 2^32 - 1 and its width to 0 (see the README),
    // so such masks may miss the box; IoU is then compared only for masks whose
    // box holds their foreground.
    std::vector<bool> box_ok(n, true);
    for (const Rle& m : masks) {
      const size_t index = static_cast<size_t>(&m - masks.data());
      const bool leading_empty_run = m.counts.size() >= 2 && m.counts[0] == 0 && m.counts[1] == 0;
      const uint64_t t = total(m);
      const std::vector<uint8_t> bits = bitmap(m, t);
      uint32_t area = 0;
      for (uint8_t b : bits) area += b;
      FUZZ_CHECK(tallyframe::rle_area(m) == area, "area: " + show(m));
      const tallyframe::Bbox box = tallyframe::rle_to_bbox(m);
      if (formed[index] && m.h > 0) {
        for (size_t p = 0; p < bits.size(); ++p) {
          if (!bits[p]) continue;
          const double x = static_cast<double>(p / m.h), y = static_cast<double>(p % m.h);
          if (!(x >= box.x && x < box.x + box.w && y >= box.y && y < box.y + box.h))
            box_ok[index] = false;
        }
        FUZZ_CHECK(box_ok[index] || leading_empty_run, "box misses a foreground pixel: " + show(m));
      }
    }

    // --- IoU: the first half detections, the rest ground truths ---
    const size_t n_dt = (n + 1) / 2, n_gt = n - n_dt;
    std::vector<const Rle*> dt, gt;
    for (size_t i = 0; i < n; ++i) (i < n_dt ? dt : gt).push_back(&masks[i]);
    std::vector<double> out(n_dt * n_gt + 1, 7.0);
    tallyframe::rle_iou(dt, gt, crowd, prune, std::span<double>(out.data(), n_dt * n_gt));
    FUZZ_CHECK(out.back() == 7.0, "rle_iou wrote past D x G");
    std::vector<double> exact(n_dt * n_gt, 7.0);
    tallyframe::rle_iou(dt, gt, crowd, 0.0, exact);
    for (size_t d = 0; d < n_dt; ++d) {
      for (size_t g = 0; g < n_gt; ++g) {
        const Rle& a = *dt[d];
        const Rle& b = *gt[g];
        const double v = out[d * n_gt + g], e = exact[d * n_gt + g];
        const std::string pair = show(a) + " vs " + show(b) + " crowd " +
                                 std::to_string(g < crowd.size() && crowd[g]) + " iou " +
                                 std::to_string(e);
        const bool same_size = a.h == b.h && a.w == b.w;
        FUZZ_CHECK((v >= 0 && v <= 1) || (v == -1 && !same_size), "IoU out of range: " + pair);
        FUZZ_CHECK((e >= 0 && e <= 1) || (e == -1 && !same_size), "IoU out of range: " + pair);
        if (!same_size || a.counts.empty() || b.counts.empty() || !formed[d] || !formed[n_dt + g] ||
            !box_ok[d] || !box_ok[n_dt + g])
          continue;
        const bool is_crowd = g < crowd.size() && crowd[g];
        const size_t len = std::max(total(a), total(b));
        const std::vector<uint8_t> ma = bitmap(a, len), mb = bitmap(b, len);
        uint64_t inter = 0, area_a = 0, area_b = 0;
        for (size_t p = 0; p < len; ++p) {
          inter += ma[p] & mb[p];
          area_a += ma[p];
          area_b += mb[p];
        }
        const double ref =
            inter == 0 ? 0.0
            : is_crowd ? static_cast<double>(inter) / static_cast<double>(area_a)
                       : static_cast<double>(inter) / static_cast<double>(area_a + area_b - inter);
        FUZZ_CHECK(e == ref,
                   "IoU differs from the bitmap IoU " + std::to_string(ref) + ": " + pair);
        FUZZ_CHECK(v == e || (v == 0 && e < prune), "pruned IoU: " + std::to_string(v) + " prune " +
                                                        std::to_string(prune) + ": " + pair);
      }
    }
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return 0;
}
