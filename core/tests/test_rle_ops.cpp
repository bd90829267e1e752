#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "check.hpp"
#include "rle_printing.hpp"
#include "tallyframe/rle.hpp"

using namespace tallyframe;

namespace {
const Rle kA{{0, 2, 2, 2, 10}, 4, 4};
const Rle kB{{5, 2, 2, 2, 5}, 4, 4};
const Rle kNoCounts{{}, 4, 4};

Rle merged(std::vector<Rle> masks, bool intersect) { return rle_merge(masks, intersect); }
}  // namespace

TEST(merge_examples) {
  struct Row {
    std::vector<Rle> masks;
    bool intersect;
    Rle expected;
  };
  const std::vector<Row> rows = {
      {{kA, kB}, false, {{0, 2, 2, 3, 2, 2, 5}, 4, 4}},
      {{kA, kB}, true, {{5, 1, 10}, 4, 4}},
      {{kA, kA}, false, kA},
      {{kA, kB, kA}, true, {{5, 1, 10}, 4, 4}},
      {{}, false, {}},
      {{kA}, true, kA},
      {{kA, {{12}, 4, 3}}, false, {}},       // sizes differ
      {{kA, kNoCounts}, false, {{}, 4, 4}},  // a mask without counts
      {{kNoCounts, kA}, true, {{}, 4, 4}},
      {{kA, kNoCounts, {{9}, 3, 3}}, false, {}},              // later sizes still checked
      {{kA, {{0, 0, 0, 16}, 4, 4}}, false, {{0, 16}, 4, 4}},  // zero-length runs
      {{{{0, 16}, 4, 4}, {{16}, 4, 4}}, true, {{16}, 4, 4}},
      // Empty runs met in both lists at once do not end the walk.
      {{{{1, 0, 2, 13}, 4, 4}, {{1, 0, 2, 13}, 4, 4}}, false, {{1, 0, 2, 13}, 4, 4}},
      {{{{1, 0, 2, 13}, 4, 4}, {{3, 13}, 4, 4}}, true, {{3, 13}, 4, 4}},
  };
  for (const auto& r : rows) CHECK_EQ(merged(r.masks, r.intersect), r.expected);
}

// Counts summing to different totals: the shorter list reads as zeros past its
// end, so the walk ends after the longer total instead of stalling.
TEST(merge_of_unequal_totals_pads_with_zeros) {
  const Rle short_ones{{0, 4}, 4, 4};     // sums to 4
  const Rle long_mask{{2, 4, 10}, 4, 4};  // sums to 16
  const Rle ends_in_ones{{14, 6}, 4, 4};  // sums to 20
  CHECK_EQ(merged({short_ones, long_mask}, false), (Rle{{0, 6, 10}, 4, 4}));
  CHECK_EQ(merged({long_mask, short_ones}, false), (Rle{{0, 6, 10}, 4, 4}));
  CHECK_EQ(merged({short_ones, long_mask}, true), (Rle{{2, 2, 12}, 4, 4}));
  CHECK_EQ(merged({long_mask, ends_in_ones}, false), (Rle{{2, 4, 8, 6}, 4, 4}));
  CHECK_EQ(merged({long_mask, ends_in_ones}, true), (Rle{{20}, 4, 4}));
}

// Union and intersection agree with bytewise OR and AND of the decoded masks,
// also when the inputs carry zero-length runs.
TEST(merge_matches_decoded_pixels) {
  testing::Rng rng(17);
  for (int trial = 0; trial < 400; ++trial) {
    const uint32_t h = 1 + rng() % 12, w = 1 + rng() % 12;
    const size_t n_masks = 2 + rng() % 3;
    std::vector<Rle> masks;
    std::vector<std::vector<uint8_t>> pixels;
    for (size_t k = 0; k < n_masks; ++k) {
      std::vector<uint8_t> bytes(size_t{h} * w);
      for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (i ? bytes[i - 1] : 0) ^ (rng() % 4 == 0);
      Rle rle = rle_encode(bytes, h, w);
      if (rng() % 3 == 0) {  // split a run with an empty run of the other value
        const size_t at = rng() % rle.counts.size();
        const uint32_t first = rle.counts[at] / 2;
        rle.counts[at] -= first;
        rle.counts.insert(rle.counts.begin() + static_cast<ptrdiff_t>(at), {first, 0});
      }
      masks.push_back(rle);
      pixels.push_back(bytes);
    }
    for (bool intersect : {false, true}) {
      std::vector<uint8_t> expected = pixels[0];
      for (size_t k = 1; k < n_masks; ++k)
        for (size_t i = 0; i < expected.size(); ++i)
          expected[i] = intersect ? (expected[i] & pixels[k][i]) : (expected[i] | pixels[k][i]);
      const Rle merged_mask = rle_merge(masks, intersect);
      std::vector<uint8_t> decoded(expected.size(), 7);
      CHECK_EQ(rle_decode_into(merged_mask, decoded), decoded.size());
      CHECK_EQ(decoded, expected);
    }
  }
}

// The walk one step at a time, each step consuming the shorter current run, with
// the padding rule for lists that run out early: the oracle for rle_merge.
std::vector<uint32_t> stepwise_merge(const std::vector<uint32_t>& a_runs,
                                     const std::vector<uint32_t>& b_runs, bool intersect) {
  std::vector<uint32_t> out;
  const size_t na = a_runs.size(), nb = b_runs.size();
  uint32_t ca = a_runs[0], cb = b_runs[0], cc = 0;
  size_t a = 1, b = 1;
  bool va = false, vb = false, v = false;
  for (;;) {
    const uint32_t c = std::min(ca, cb);
    cc += c;
    ca -= c;
    cb -= c;
    if (ca == 0 && a < na) ca = a_runs[a++], va = !va;
    if (cb == 0 && b < nb) cb = b_runs[b++], vb = !vb;
    if (ca == 0 && a == na && cb != 0) {
      va = false, ca = cb;
    } else if (cb == 0 && b == nb && ca != 0) {
      vb = false, cb = ca;
    }
    const bool vp = v;
    v = intersect ? (va && vb) : (va || vb);
    const bool done = ca == 0 && cb == 0 && a == na && b == nb;
    if (v != vp || done) out.push_back(cc), cc = 0;
    if (done) return out;
  }
}

// Random run lists, long enough to reach every part of the walk, with empty runs,
// runs of equal ends in both lists, long runs over many short ones, and totals that
// differ or wrap.
TEST(merge_matches_stepwise_walk) {
  testing::Rng rng(23);
  auto random_counts = [&](size_t n, uint32_t max_run) {
    std::vector<uint32_t> counts(n);
    for (auto& c : counts) c = rng() % 5 == 0 ? 0 : 1 + rng() % max_run;
    return counts;
  };
  for (int trial = 0; trial < 3000; ++trial) {
    const size_t n_masks = 2 + rng() % 3;
    const uint32_t max_run = trial % 3 == 0 ? 3 : trial % 3 == 1 ? 40 : 0x7fffffffu;
    std::vector<Rle> masks;
    for (size_t k = 0; k < n_masks; ++k) {
      if (rng() % 3 == 0) {  // a few long runs over the others' many short ones
        const auto long_run =
            static_cast<uint32_t>(std::min<uint64_t>(60ull * max_run, 0xffffffffu));
        masks.push_back({random_counts(1 + rng() % 4, long_run), 8, 8});
      } else {
        masks.push_back({random_counts(1 + rng() % 60, max_run), 8, 8});
      }
    }
    if (trial % 2 == 0) {  // equal totals: the last run takes up the difference
      uint64_t longest = 0;
      for (const Rle& m : masks)
        longest = std::max(longest, std::accumulate(m.counts.begin(), m.counts.end(), uint64_t{0}));
      for (Rle& m : masks)
        m.counts.back() += static_cast<uint32_t>(
            longest - std::accumulate(m.counts.begin(), m.counts.end(), uint64_t{0}));
    }
    for (bool intersect : {false, true}) {
      std::vector<uint32_t> expected = masks[0].counts;
      for (size_t k = 1; k < n_masks; ++k)
        expected = stepwise_merge(expected, masks[k].counts, intersect);
      CHECK_EQ(rle_merge(masks, intersect), (Rle{expected, 8, 8}));
    }
  }
}

// Many masks: small disjoint boxes (the running result outgrows the masks and the
// rest are merged among themselves first), large overlapping ones (a union fills
// the image, an intersection empties it), noise; some sets spoilt by one empty run
// or one mask of another total, which must be merged one after the other.
TEST(merge_of_many_masks_matches_stepwise_walk) {
  testing::Rng rng(29);
  const uint32_t h = 40, w = 40;
  auto box = [&](uint32_t x0, uint32_t y0, uint32_t bw, uint32_t bh) {
    std::vector<uint8_t> bytes(size_t{h} * w, 0);
    for (uint32_t x = x0; x < std::min(w, x0 + bw); ++x)
      for (uint32_t y = y0; y < std::min(h, y0 + bh); ++y) bytes[size_t{x} * h + y] = 1;
    return rle_encode(bytes, h, w);
  };
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = trial % 3 == 0 ? 3 + rng() % 5 : trial % 3 == 1 ? 20 + rng() % 20 : 150;
    std::vector<Rle> masks;
    for (size_t k = 0; k < n; ++k) {
      switch (trial % 4) {
        case 0:  // small boxes in a grid: disjoint
          masks.push_back(
              box(static_cast<uint32_t>(k % 13) * 3, static_cast<uint32_t>(k / 13 % 13) * 3, 2, 2));
          break;
        case 1:  // large boxes
          masks.push_back(box(rng() % 20, rng() % 20, 10 + rng() % 30, 10 + rng() % 30));
          break;
        default: {  // noise
          std::vector<uint8_t> bytes(size_t{h} * w);
          for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (i ? bytes[i - 1] : 0) ^ (rng() % 9 == 0);
          masks.push_back(rle_encode(bytes, h, w));
        }
      }
    }
    if (trial % 5 == 1) {  // an empty run inside one mask
      Rle& m = masks[rng() % n];
      const size_t at = rng() % m.counts.size();
      const uint32_t first = m.counts[at] / 2;
      m.counts[at] -= first;
      m.counts.insert(m.counts.begin() + static_cast<std::ptrdiff_t>(at), {first, 0});
    } else if (trial % 5 == 2) {  // one mask of another total
      masks[rng() % n].counts.back() += 1 + rng() % 5;
    }
    for (bool intersect : {false, true}) {
      std::vector<uint32_t> expected = masks[0].counts;
      for (size_t k = 1; k < n; ++k)
        expected = stepwise_merge(expected, masks[k].counts, intersect);
      CHECK_EQ(rle_merge(masks, intersect), (Rle{expected, h, w}));
    }
  }
}

TEST(area_examples) {
  CHECK_EQ(rle_area(kA), 4u);
  CHECK_EQ(rle_area(kB), 4u);
  CHECK_EQ(rle_area(Rle{{16}, 4, 4}), 0u);
  CHECK_EQ(rle_area(kNoCounts), 0u);
  CHECK_EQ(rle_area(Rle{{0, 4294967295u, 0, 3}, 1, 1}), 2u);  // wraps at 2^32
}

TEST(bbox_examples) {
  struct Row {
    Rle rle;
    Bbox expected;
  };
  const std::vector<Row> rows = {
      {kA, {0, 0, 2, 2}},
      {kB, {1, 1, 2, 2}},
      {{{16}, 4, 4}, {0, 0, 0, 0}},
      {kNoCounts, {0, 0, 0, 0}},
      {{{3, 6, 7}, 4, 4}, {0, 0, 3, 4}},  // spans columns: full height
      {{{2, 1, 3, 1, 9}, 4, 4}, {0, 2, 2, 1}},
      {{{0, 3}, 0, 4}, {0, 0, 1, 1}},  // h = 0: no division by the height
      {{{4, 4, 8}, 4, 4}, {1, 0, 1, 4}},
      {{{15, 1}, 4, 4}, {3, 3, 1, 1}},
      // Empty runs of ones hold no pixel and do not move the box.
      {{{0, 0, 1, 1}, 1, 2}, {1, 0, 1, 1}},
      {{{2, 0, 3, 2, 9}, 4, 4}, {1, 1, 1, 2}},
      {{{16, 0}, 4, 4}, {0, 0, 0, 0}},
  };
  for (const auto& r : rows) CHECK_EQ(rle_to_bbox(r.rle), r.expected);
}

TEST_MAIN()

// The merge of two counts strings is the string of the general merge, and
// refuses (for the general path to take) empty strings, a first mask that
// decides every pixel and strings that rle_from_string refuses.
TEST(merge_of_two_strings_matches_merge) {
  std::mt19937 rng(7);
  // The masks below sum to different totals: every one of them fits this size.
  const auto string_merge = [](const std::string& a, const std::string& b, bool intersect,
                               uint32_t h = UINT32_MAX, uint32_t w = UINT32_MAX) {
    std::string out(rle_merge_strings_bound(a.size(), b.size()), '\0');
    const size_t used = rle_merge_strings_into(a, b, h, w, intersect, out);
    return used == SIZE_MAX ? std::string("refused") : out.substr(0, used);
  };
  std::vector<Rle> masks = {
      kA, kB, {{1, 0, 2, 13}, 4, 4}, {{3, 13}, 4, 4}, {{0, 4}, 4, 4}, {{200000, 7, 100000}, 4, 4}};
  for (int k = 0; k < 40; ++k) {
    Rle m{{}, 4, 4};
    for (int j = 0, n = static_cast<int>(rng() % 12) + 1; j < n; ++j)
      m.counts.push_back(static_cast<uint32_t>(rng() % 6));
    masks.push_back(m);
  }
  for (const Rle& a : masks) {
    for (const Rle& b : masks) {
      for (bool intersect : {false, true}) {
        const std::vector<Rle> pair = {a, b};
        const std::string text_a = rle_to_string(a), text_b = rle_to_string(b);
        const bool decided =
            intersect ? a.counts.size() == 1 : a.counts.size() == 2 && a.counts[0] == 0;
        CHECK_EQ(string_merge(text_a, text_b, intersect),
                 decided ? std::string("refused") : rle_to_string(rle_merge(pair, intersect)));
      }
    }
  }
  const std::string a = rle_to_string(kA);
  CHECK_EQ(string_merge("", a, false), std::string("refused"));
  CHECK_EQ(string_merge(a, "", true), std::string("refused"));
  CHECK_EQ(string_merge(rle_to_string({{0, 16}, 4, 4}), a, false), std::string("refused"));
  CHECK_EQ(string_merge(rle_to_string({{16}, 4, 4}), a, true), std::string("refused"));
  CHECK(string_merge(a, a, false, 4, 4) != std::string("refused"));
  CHECK_EQ(string_merge(a, rle_to_string({{3, 14}, 4, 4}), false, 4, 4), std::string("refused"));
  CHECK_EQ(string_merge(a, "1p", false, 4, 4), std::string("refused"));
}

// The merge of a few counts strings is the string of the general merge, merged
// one after the other; it refuses where a result on the way decides every pixel
// and where rle_merge merges a long result's followers first.
TEST(merge_of_few_strings_matches_merge) {
  testing::Rng rng(41);
  const auto random_mask = [&](uint32_t h, uint32_t w) {
    if (rng() % 4 == 0) {  // any runs: empty ones, short or long totals
      Rle m{{}, h, w};
      for (int j = 0, n = static_cast<int>(rng() % 12) + 1; j < n; ++j)
        m.counts.push_back(static_cast<uint32_t>(rng() % 6));
      return m;
    }
    std::vector<uint8_t> bytes(size_t{h} * w);
    const uint32_t density = 1 + rng() % 6;
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = (i ? bytes[i - 1] : 0) ^ (rng() % density == 0);
    return rle_encode(bytes, h, w);
  };
  size_t walked = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const uint32_t h = 1 + rng() % 40, w = 1 + rng() % 9;
    const size_t n = 2 + rng() % (kMergeStringsMax - 1);
    std::vector<Rle> masks;
    std::vector<std::string> texts;
    size_t chars = 0;
    for (size_t k = 0; k < n; ++k) {
      masks.push_back(random_mask(h, w));
      texts.push_back(rle_to_string(masks.back()));
      chars += texts.back().size();
    }
    const std::vector<std::span<const char>> spans(texts.begin(), texts.end());
    for (bool intersect : {false, true}) {
      std::string out(2 * chars + 16, '\0');
      const size_t used = rle_merge_strings_into(spans, UINT32_MAX, UINT32_MAX, intersect, out);
      // The walk refuses only where a result on the way (the first mask, or a
      // merge of the first masks) holds one value that decides every pixel, or
      // where rle_merge takes its tree.
      bool decided = false;
      Rle acc = masks[0];
      for (size_t k = 1; k < n && !decided; ++k) {
        decided = intersect ? acc.counts.size() == 1 : acc.counts.size() == 2 && acc.counts[0] == 0;
        acc = merged({acc, masks[k]}, intersect);
      }
      if (used == SIZE_MAX) {
        CHECK(decided || n > 2);
        continue;
      }
      ++walked;
      CHECK(!decided);
      CHECK_EQ(out.substr(0, used), rle_to_string(rle_merge(masks, intersect)));
    }
  }
  CHECK(walked > 600);  // most lists take the walk
  const std::string a = rle_to_string(kA);
  const std::span<const char> one[] = {a};
  std::string out(64, '\0');
  CHECK_EQ(rle_merge_strings_into(one, 4, 4, false, out), SIZE_MAX);  // two masks or more
  const std::string full = rle_to_string({{0, 16}, 4, 4});
  const std::span<const char> full_second[] = {a, full, a};
  CHECK_EQ(rle_merge_strings_into(full_second, 4, 4, false, out), SIZE_MAX);
  const size_t used = rle_merge_strings_into(full_second, 4, 4, true, out);
  CHECK_EQ(out.substr(0, used), rle_to_string(merged({kA, {{0, 16}, 4, 4}, kA}, true)));
}

// Many masks of many runs take a bitmap: the result is the one clean list of the
// set, the same as merging them one after the other (two at a time never takes it).
TEST(many_masks_merge_as_one_after_the_other) {
  testing::Rng rng(29);
  for (int trial = 0; trial < 300; ++trial) {
    const uint32_t h = 1 + rng() % 70, w = 1 + rng() % 9;
    const size_t n_masks = 3 + rng() % 60;  // the bitmap from 8
    std::vector<Rle> masks;
    for (size_t k = 0; k < n_masks; ++k) {
      std::vector<uint8_t> bytes(size_t{h} * w);
      const uint32_t density = 1 + rng() % 6;  // lattices of short runs to near-solid
      for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (i ? bytes[i - 1] : 0) ^ (rng() % density == 0);
      masks.push_back(rle_encode(bytes, h, w));
    }
    for (bool intersect : {false, true}) {
      Rle expected = masks[0];
      for (size_t k = 1; k < n_masks; ++k) expected = merged({expected, masks[k]}, intersect);
      CHECK_EQ(rle_merge(masks, intersect), expected);
    }
  }
}
