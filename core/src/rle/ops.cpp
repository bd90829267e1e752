// Union/intersection, area and bounding box computed on run lengths directly.
#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "counts_string.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/rle.hpp"

namespace tallyframe {
namespace {

// The runs of a count vector for merge_to_string, read one after the other.
class RunArray {
 public:
  explicit RunArray(std::span<const uint32_t> counts)
      : runs_(counts.data()), size_(counts.size()) {}
  uint32_t first() const { return runs_[0]; }
  // The next run (more()).
  uint32_t take() { return runs_[next_++]; }
  // Whether a run follows the current one; whether two do.
  bool more() const { return next_ < size_; }
  bool more_than_one() const { return next_ + 1 < size_; }

 private:
  const uint32_t* runs_;
  size_t size_;
  size_t next_ = 1;
};

// The merged runs written straight as a counts string (the encoding of
// rle_to_string_into), into a buffer of 2 * limit + 1 bytes or more where `limit`
// bounds the number of runs. A value too long for the room left marks the
// string as failed and writes on from the start, so the buffer is never overrun.
class CountsWriter {
 public:
  CountsWriter(std::span<char> out, size_t limit)
      : begin_(out.data()), end_(out.data() + out.size()), p_(begin_), limit_(limit) {}
  // A branch rather than rle_to_string_into's unconditional writes: most steps
  // of a walk close no run, and encoding for each of them costs more than the
  // mispredictions.
  void put_if(uint32_t run, bool keep) {
    if (keep) put(run);
  }
  void put(uint32_t run) {
    check(n_ < limit_, "merged runs fit in na + nb");
    const int64_t x = int64_t{run} - (n_ >= 3 ? int64_t{before_last_} : 0);
    if (static_cast<uint64_t>(x + 512) < 1024) [[likely]] {
      const bool two = static_cast<uint64_t>(x + 16) >= 32;
      p_[0] = static_cast<char>((x & 31) + (two ? 32 : 0) + 48);
      p_[1] = static_cast<char>(((x >> 5) & 31) + 48);
      p_ += 1 + two;
    } else {
      // This value's longest form and two bytes for each one after it, plus one.
      if (static_cast<size_t>(end_ - p_) < 7 + 2 * (limit_ - n_ - 1) + 1) {
        failed_ = true;
        p_ = begin_;
      }
      detail::write_long_value(p_, x);
    }
    before_last_ = last_;
    last_ = run;
    ++n_;
  }
  // The length written, or SIZE_MAX when a value did not fit.
  size_t length() const { return failed_ ? SIZE_MAX : static_cast<size_t>(p_ - begin_); }

 private:
  char* begin_;
  char* end_;
  char* p_;
  size_t limit_;
  size_t n_ = 0;
  uint32_t before_last_ = 0;
  uint32_t last_ = 0;
  bool failed_ = false;
};

// The union or intersection of two run lists as a counts string: merge_pair's
// walk, step for step (see there), writing each closed run to `out` rather than
// a count vector; returns the writer. The fuzz target compares the two.
//
// The lists and the writer are taken and returned by value: as locals whose
// address never leaves the walk they live in registers, where members reached
// through a reference would be stored and reloaded around every byte written,
// since a char store may alias them.
template <bool kIntersect>
CountsWriter merge_to_string(RunArray a_list, RunArray b_list, CountsWriter out) {
  uint32_t ca = a_list.first(), cb = b_list.first(), cc = 0;
  bool va = false, vb = false, v = false;
  // While both lists have a run after the current one, no list can run out within a
  // step: the walk needs neither the padding rule nor an end test. The run that
  // ends first moves its list on (both on a tie).
  while (a_list.more_than_one() && b_list.more_than_one()) {
    if (ca < cb) {
      cc += ca;
      cb -= ca;
      ca = a_list.take();
      va = !va;
    } else if (cb < ca) {
      cc += cb;
      ca -= cb;
      cb = b_list.take();
      vb = !vb;
    } else {
      cc += ca;
      ca = a_list.take();
      cb = b_list.take();
      va = !va;
      vb = !vb;
    }
    const bool vp = v;
    v = kIntersect ? (va && vb) : (va || vb);
    out.put_if(cc, v != vp);
    cc = v != vp ? 0 : cc;
  }
  // Steps that move on only `inner`: while its current run ends strictly inside
  // `outer`'s and it has a run after that one, neither list can run out, and the
  // result either stays (`outer` decides it) or follows `inner` run for run.
  auto runs_inside = [&](uint32_t& outer, uint32_t& inner, RunArray& inner_list, bool& inner_value,
                         bool outer_decides) {
    while (inner < outer && inner_list.more_than_one()) {
      outer -= inner;
      cc += inner;
      inner = inner_list.take();
      inner_value = !inner_value;
      if (!outer_decides) {  // the result follows the inner list
        out.put_if(cc, true);
        cc = 0;
        v = !v;
      }
    }
  };
  for (;;) {
    // Runs of one list that end strictly inside the other's current run move on
    // that list alone: under a run that decides the result (ones for a union,
    // zeros for an intersection) they are summed, under the other value copied.
    // Long runs over busy lists (a union that has filled the image, the part of an
    // intersection past one mask's last pixel) take most of some walks.
    runs_inside(ca, cb, b_list, vb, kIntersect ? !va : va);
    runs_inside(cb, ca, a_list, va, kIntersect ? !vb : vb);
    const uint32_t c = std::min(ca, cb);
    cc += c;
    ca -= c;
    if (ca == 0 && a_list.more()) {
      ca = a_list.take();
      va = !va;
    }
    cb -= c;
    if (cb == 0 && b_list.more()) {
      cb = b_list.take();
      vb = !vb;
    }
    if (ca == 0 && !a_list.more() && cb != 0) {
      va = false;
      ca = cb;
    } else if (cb == 0 && !b_list.more() && ca != 0) {
      vb = false;
      cb = ca;
    }
    const bool vp = v;
    v = kIntersect ? (va && vb) : (va || vb);
    const bool done = ca == 0 && cb == 0 && !a_list.more() && !b_list.more();
    if (v != vp || done) {
      out.put(cc);
      cc = 0;
    }
    if (done) break;
  }
  return out;
}

// out = a op b for count vectors (neither empty), walking both run lists together. Each step
// consumes the shorter of the two current runs (zero-length runs one per step) and closes an output
// run whenever the combined value changes or both lists are used up.
//
// The walk ends only when both lists are used up. Meeting empty runs in both
// lists at once leaves nothing to consume for a step; stopping there (as a test
// of "both remaining runs are zero" would) truncates the mask, so such runs are
// stepped over like any other.
//
// Lists with different totals would leave one side with no run to consume while
// the other still has pixels; the walk would then stall. Such a side is padded
// with zeros instead (a virtual zero run as long as the other side's current
// run), so the walk ends after the longer total, like decoding into a zeroed
// buffer would read it. Lists with equal totals never take that branch.
template <bool kIntersect>
void merge_pair(std::span<const uint32_t> a_counts, std::span<const uint32_t> b_counts,
                std::vector<uint32_t>& out) {
  const uint32_t* a_runs = a_counts.data();
  const uint32_t* b_runs = b_counts.data();
  const size_t na = a_counts.size();
  const size_t nb = b_counts.size();
  // Each step moves on at least one list, but for one padding step and the last:
  // na + nb bounds the output.
  if (out.size() < na + nb) out.resize(na + nb);
  uint32_t* runs = out.data();
  size_t n = 0;
  uint32_t ca = a_runs[0], cb = b_runs[0], cc = 0;
  size_t a = 1, b = 1;
  bool va = false, vb = false, v = false;
  // While both lists have a run after the current one, no list can run out within a
  // step: the walk needs neither the padding rule nor an end test. The run that
  // ends first moves its list on (both on a tie).
  while (a + 1 < na && b + 1 < nb) {
    if (ca < cb) {
      cc += ca;
      cb -= ca;
      ca = a_runs[a++];
      va = !va;
    } else if (cb < ca) {
      cc += cb;
      ca -= cb;
      cb = b_runs[b++];
      vb = !vb;
    } else {
      cc += ca;
      ca = a_runs[a++];
      cb = b_runs[b++];
      va = !va;
      vb = !vb;
    }
    const bool vp = v;
    v = kIntersect ? (va && vb) : (va || vb);
    runs[n] = cc;
    n += v != vp;
    cc = v != vp ? 0 : cc;
  }
  // Steps that move on only `inner`: while its current run ends strictly inside
  // `outer`'s and it has a run after that one, neither list can run out, and the
  // result either stays (`outer` decides it) or follows `inner` run for run.
  auto runs_inside = [&](uint32_t& outer, uint32_t& inner, const uint32_t* inner_runs, size_t& next,
                         size_t count, bool& inner_value, bool outer_decides) {
    while (inner < outer && next + 1 < count) {
      outer -= inner;
      cc += inner;
      inner = inner_runs[next++];
      inner_value = !inner_value;
      if (!outer_decides) {  // the result follows the inner list
        runs[n++] = cc;
        cc = 0;
        v = !v;
      }
    }
  };
  for (;;) {
    // Runs of one list that end strictly inside the other's current run move on
    // that list alone: under a run that decides the result (ones for a union,
    // zeros for an intersection) they are summed, under the other value copied.
    // Long runs over busy lists (a union that has filled the image, the part of an
    // intersection past one mask's last pixel) take most of some walks.
    runs_inside(ca, cb, b_runs, b, nb, vb, kIntersect ? !va : va);
    runs_inside(cb, ca, a_runs, a, na, va, kIntersect ? !vb : vb);
    const uint32_t c = std::min(ca, cb);
    cc += c;
    ca -= c;
    if (ca == 0 && a < na) {
      ca = a_runs[a++];
      va = !va;
    }
    cb -= c;
    if (cb == 0 && b < nb) {
      cb = b_runs[b++];
      vb = !vb;
    }
    if (ca == 0 && a == na && cb != 0) {
      va = false;
      ca = cb;
    } else if (cb == 0 && b == nb && ca != 0) {
      vb = false;
      cb = ca;
    }
    const bool vp = v;
    v = kIntersect ? (va && vb) : (va || vb);
    const bool done = ca == 0 && cb == 0 && a == na && b == nb;
    if (v != vp || done) {
      check(n < out.size(), "merged runs fit in na + nb");
      runs[n++] = cc;
      cc = 0;
    }
    if (done) break;
  }
  out.resize(n);
}

bool same_size(const Rle& a, const Rle& b) { return a.h == b.h && a.w == b.w; }

// Clean run lists (no empty run but perhaps the first, all with the same total)
// stand for sets of pixels, and merging them is the set operation: its result is
// the one clean list of the set, whatever the order of the merges.
bool all_clean(std::span<const Rle> masks) {
  uint64_t total = 0;
  for (size_t i = 0; i < masks.size(); ++i) {
    const std::vector<uint32_t>& counts = masks[i].counts;
    uint64_t sum = counts[0];
    uint32_t smallest = UINT32_MAX;
    for (size_t j = 1; j < counts.size(); ++j) {
      sum += counts[j];
      smallest = std::min(smallest, counts[j]);
    }
    if (smallest == 0 || (i > 0 && sum != total)) return false;
    total = sum;
  }
  return true;
}

uint64_t counts_total(std::span<const uint32_t> counts) {
  uint64_t total = 0;
  for (uint32_t c : counts) total += c;
  return total;
}

// How much longer than the next mask, times log2 of the masks left, the running
// result may grow before those are merged among themselves first.
constexpr size_t kTreeRatio = 4;

// A clean list that holds one value over all its pixels: 0 or 1, else -1.
int uniform_value(std::span<const uint32_t> counts) {
  if (counts.size() == 1) return 0;
  if (counts.size() == 2 && counts[0] == 0) return 1;
  return -1;
}

// out = a op b for clean lists. A uniform side decides the result, or leaves the
// other side as it is: a union that has filled the image takes no more walking.
template <bool kIntersect>
void merge_clean_pair(std::span<const uint32_t> a, std::span<const uint32_t> b,
                      std::vector<uint32_t>& out) {
  const int ua = uniform_value(a), ub = uniform_value(b);
  const int absorbing = kIntersect ? 0 : 1;
  if (ua == absorbing || ub == 1 - absorbing) {
    out.assign(a.begin(), a.end());
  } else if (ub == absorbing || ua == 1 - absorbing) {
    out.assign(b.begin(), b.end());
  } else {
    merge_pair<kIntersect>(a, b, out);
  }
}

// The k-way merge of clean lists: rounds of pairwise merges, neighbour with
// neighbour, so every run takes part in about log2(k) walks. Merging one mask
// after the other would walk the growing result once per mask: quadratic in k
// for many disjoint masks (all the objects of an image into one).
// ---- Many masks at once: a bitmap
//
// Merging one mask after the other walks the result so far once per mask: with
// many masks of many runs (lattices, masks from self-crossing polygons) that is
// masks x runs. Painting every mask's runs into one bitmap of the image, word by
// word, and encoding it once costs the runs plus a pass over the words.

// Pixels beyond which the bitmap (total / 8 bytes) is not worth its memory.
constexpr uint64_t kBitmapMaxPixels = uint64_t{1} << 31;

// True when clean masks of `total` pixels have so many runs in all that painting
// them costs less than walking the growing result once per mask.
bool bitmap_pays(std::span<const Rle> masks, uint64_t total) {
  if (masks.size() < 8 || total > kBitmapMaxPixels) return false;
  size_t runs = 0;
  for (const Rle& m : masks) runs += m.counts.size();
  return runs * 8 >= total / 64;
}

// Sets (kSet) or clears bits [begin, end) of `bits`.
template <bool kSet>
void paint(std::vector<uint64_t>& bits, uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  const uint64_t first = begin >> 6, last = (end - 1) >> 6;
  const uint64_t head = ~uint64_t{0} << (begin & 63);
  const uint64_t tail = ~uint64_t{0} >> (63 - ((end - 1) & 63));
  auto apply = [&](uint64_t word, uint64_t mask) {
    if constexpr (kSet) {
      bits[word] |= mask;
    } else {
      bits[word] &= ~mask;
    }
  };
  if (first == last) {
    apply(first, head & tail);
    return;
  }
  apply(first, head);
  for (uint64_t k = first + 1; k < last; ++k) bits[k] = kSet ? ~uint64_t{0} : 0;
  apply(last, tail);
}

// The clean list of the set that `bits` holds over `total` pixels, into `counts`.
void encode_bits_into(std::span<const uint64_t> bits, uint64_t total,
                      std::vector<uint32_t>& counts) {
  counts.clear();
  uint64_t start = 0;
  bool value = false;
  while (start < total) {
    // The next pixel from `start` whose bit differs from `value`.
    uint64_t word = start >> 6;
    const uint64_t flip = value ? ~uint64_t{0} : 0;
    uint64_t differ = (bits[word] ^ flip) & (~uint64_t{0} << (start & 63));
    while (differ == 0 && ++word < bits.size()) differ = bits[word] ^ flip;
    const uint64_t next =
        differ == 0 ? total
                    : std::min<uint64_t>(
                          total, (word << 6) + static_cast<uint64_t>(std::countr_zero(differ)));
    counts.push_back(static_cast<uint32_t>(next - start));
    start = next;
    value = !value;
  }
  if (counts.empty()) counts.push_back(0);
}

std::vector<uint32_t> encode_bits(const std::vector<uint64_t>& bits, uint64_t total) {
  std::vector<uint32_t> counts;
  encode_bits_into(bits, total, counts);
  return counts;
}

// The union (every mask's ones set) or intersection (every mask's zeros cleared
// from a full image) of clean masks of `total` pixels.
template <bool kIntersect>
std::vector<uint32_t> merge_by_bitmap(std::span<const Rle> masks, uint64_t total) {
  std::vector<uint64_t> bits((total + 63) / 64, kIntersect ? ~uint64_t{0} : 0);
  for (const Rle& m : masks) {
    uint64_t at = 0;
    for (size_t j = 0; j < m.counts.size(); ++j) {
      const uint64_t end = at + m.counts[j];
      const bool ones = (j & 1) != 0;
      if (kIntersect && !ones) paint<false>(bits, at, end);
      if (!kIntersect && ones) paint<true>(bits, at, end);
      at = end;
    }
  }
  return encode_bits(bits, total);
}

template <bool kIntersect>
std::vector<uint32_t> merge_clean(std::span<const Rle> masks) {
  std::vector<std::vector<uint32_t>> level((masks.size() + 1) / 2);
  for (size_t i = 0; i + 1 < masks.size(); i += 2) {
    merge_clean_pair<kIntersect>(masks[i].counts, masks[i + 1].counts, level[i / 2]);
  }
  if (masks.size() % 2 == 1) level.back() = masks.back().counts;
  while (level.size() > 1) {
    const size_t half = level.size() / 2;
    for (size_t i = 0; i < half; ++i) {
      std::vector<uint32_t> merged;
      merge_clean_pair<kIntersect>(level[2 * i], level[2 * i + 1], merged);
      level[i] = std::move(merged);
    }
    if (level.size() % 2 == 1) level[half] = std::move(level.back());
    level.resize(half + level.size() % 2);
  }
  return std::move(level[0]);
}

}  // namespace

Rle rle_merge(std::span<const Rle> masks, bool intersect) {
  if (masks.empty()) return Rle{};
  if (masks.size() == 1) return masks[0];
  const uint32_t h = masks[0].h, w = masks[0].w;
  // Sizes and missing counts, in the order a walk from the first mask meets them.
  for (size_t i = 1; i < masks.size(); ++i) {
    const Rle& b = masks[i];
    if (!same_size(b, masks[0])) return Rle{};
    if (masks[0].counts.empty() || b.counts.empty()) {
      for (size_t k = i + 1; k < masks.size(); ++k) {
        if (!same_size(masks[k], masks[0])) return Rle{};
      }
      return Rle{{}, h, w};
    }
  }
  const uint64_t total = counts_total(masks[0].counts);
  // Unions only: an intersection empties fast, and then costs the walk little.
  if (!intersect && bitmap_pays(masks, total) && all_clean(masks))
    return Rle{merge_by_bitmap<false>(masks, total), h, w};
  // One mask after the other, as the lists' own rules (empty runs, the padding of
  // a shorter list) are defined. The first mask is read in place; results then
  // alternate between two buffers.
  std::span<const uint32_t> acc = masks[0].counts;
  std::vector<uint32_t> result, next;
  std::optional<bool> clean;  // all_clean(masks), once it is needed
  for (size_t i = 1; i < masks.size(); ++i) {
    const std::vector<uint32_t>& b = masks[i].counts;
    // A result that already decides every pixel (a union that has filled the
    // image, an intersection that has emptied it) stays as it is against any mask
    // of the same total.
    if (uniform_value(acc) == (intersect ? 0 : 1) && counts_total(b) == total) continue;
    // A result much longer than the masks still to come (many disjoint objects)
    // would be walked once per mask: merging those among themselves first walks
    // each of their runs about log2(r) times instead.
    const size_t remaining = masks.size() - i;
    if (remaining >= 2 &&
        acc.size() > kTreeRatio * (b.size() + 8) * static_cast<size_t>(std::bit_width(remaining))) {
      if (!clean) clean = all_clean(masks);
      if (*clean) {
        const std::span<const Rle> rest = masks.subspan(i);
        const std::vector<uint32_t> merged =
            intersect ? merge_clean<true>(rest) : merge_clean<false>(rest);
        if (intersect) {
          merge_clean_pair<true>(acc, merged, next);
        } else {
          merge_clean_pair<false>(acc, merged, next);
        }
        std::swap(result, next);
        acc = result;
        break;
      }
    }
    if (intersect) {
      merge_pair<true>(acc, b, next);
    } else {
      merge_pair<false>(acc, b, next);
    }
    std::swap(result, next);
    acc = result;
  }
  if (acc.data() != result.data()) result.assign(acc.begin(), acc.end());  // nothing merged
  result.shrink_to_fit();
  return Rle{std::move(result), h, w};
}

namespace {

// The counts of a counts string into `storage`, a buffer kept from call to call
// (its size only grows: shrinking it would have the next call fill it again),
// as `runs`; false for a string that rle_from_string refuses (h x w masks).
bool decode_counts(std::span<const char> text, uint64_t pixels, std::vector<uint32_t>& storage,
                   std::span<const uint32_t>& runs) {
  if (storage.size() < text.size()) storage.resize(text.size());  // a character or more per count
  uint32_t* const out = storage.data();
  size_t n = 0;
  uint64_t covered = 0;
  detail::CountsReader reader(text);
  while (!reader.done()) {
    const uint32_t count = reader.next();
    covered += count;
    out[n++] = count;
  }
  runs = {out, n};
  return !reader.outside_alphabet() && covered <= pixels;
}

}  // namespace

size_t rle_merge_strings_into(std::span<const std::span<const char>> texts, uint32_t h, uint32_t w,
                              bool intersect, std::span<char> out) {
  if (texts.size() < 2 || texts.size() > kMergeStringsMax) return SIZE_MAX;
  size_t limit = 0;  // every count takes a character or more
  for (const std::span<const char> text : texts) {
    if (text.empty()) return SIZE_MAX;
    limit += text.size();
  }
  if (out.size() < 2 * limit + 1) return SIZE_MAX;
  // Decoded into buffers of this thread's, reused: the walk reads each run
  // several times, which the decoder is too slow to feed as it goes.
  thread_local std::vector<uint32_t> storage[kMergeStringsMax];
  thread_local std::vector<uint32_t> result, next;
  std::span<const uint32_t> runs[kMergeStringsMax];
  const uint64_t pixels = uint64_t{h} * w;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!decode_counts(texts[i], pixels, storage[i], runs[i])) return SIZE_MAX;
  }
  // rle_merge's order: one mask after the other, each result but the last into a
  // buffer, the last walk written straight as the string.
  std::span<const uint32_t> acc = runs[0];
  for (size_t i = 1; i < texts.size(); ++i) {
    const std::span<const uint32_t> b = runs[i];
    // A result of one value that decides every pixel, and a result much longer
    // than the masks to come, take rle_merge's shortcuts: left to it.
    if (uniform_value(acc) == (intersect ? 0 : 1)) return SIZE_MAX;
    const size_t remaining = texts.size() - i;
    if (remaining >= 2 &&
        acc.size() > kTreeRatio * (b.size() + 8) * static_cast<size_t>(std::bit_width(remaining))) {
      return SIZE_MAX;
    }
    if (i + 1 == texts.size()) {
      const CountsWriter writer(out, acc.size() + b.size());
      return (intersect ? merge_to_string<true>(RunArray(acc), RunArray(b), writer)
                        : merge_to_string<false>(RunArray(acc), RunArray(b), writer))
          .length();
    }
    if (intersect) {
      merge_pair<true>(acc, b, next);
    } else {
      merge_pair<false>(acc, b, next);
    }
    std::swap(result, next);
    acc = result;
  }
  return SIZE_MAX;  // not reached: two masks or more
}

size_t rle_merge_strings_into(std::span<const char> a, std::span<const char> b, uint32_t h,
                              uint32_t w, bool intersect, std::span<char> out) {
  const std::span<const char> texts[] = {a, b};
  return rle_merge_strings_into(texts, h, w, intersect, out);
}

namespace {

// The fewest masks rle_union_strings takes: below, walking them costs less than
// encoding the bitmap.
constexpr size_t kUnionStringsMin = 5;

// Sets bits [begin, end) of `bits` (begin < end), whole words at a time.
inline void set_bits(uint64_t* bits, uint64_t begin, uint64_t end) {
  const uint64_t first = begin >> 6, last = (end - 1) >> 6;
  const uint64_t head = ~uint64_t{0} << (begin & 63);
  const uint64_t tail = ~uint64_t{0} >> (63 - ((end - 1) & 63));
  if (first == last) {
    bits[first] |= head & tail;
    return;
  }
  bits[first] |= head;
  for (uint64_t k = first + 1; k < last; ++k) bits[k] = ~uint64_t{0};
  bits[last] |= tail;
}

}  // namespace

bool rle_union_strings(std::span<const std::span<const char>> texts, uint32_t h, uint32_t w,
                       std::vector<uint32_t>& out) {
  const uint64_t pixels = uint64_t{h} * w;
  if (texts.size() < kUnionStringsMin || pixels > kBitmapMaxPixels) return false;
  size_t chars = 0;  // bounds the runs: a character or more per count
  for (const std::span<const char> text : texts) {
    if (text.empty()) return false;
    chars += text.size();
  }
  if (chars * 8 < pixels / 64) return false;  // bitmap_pays, on the bound
  // This thread's bitmap, kept from call to call: a union of many masks is often
  // one of many calls.
  thread_local std::vector<uint64_t> bitmap;
  const size_t words = static_cast<size_t>((pixels + 63) / 64);
  bitmap.assign(words, 0);
  uint64_t* const bits = bitmap.data();
  uint64_t total = 0;
  // One string after the other, its state in registers: decoding two side by
  // side spills both readers to the stack and runs slower.
  for (size_t i = 0; i < texts.size(); ++i) {
    detail::CountsReader reader(texts[i]);
    uint64_t at = reader.next();  // the leading zeros, the one run that may be empty
    while (!reader.done()) {
      const uint32_t ones = reader.next();
      const uint64_t end = at + ones;
      if (ones == 0 || end > pixels) return false;
      set_bits(bits, at, end);
      at = end;
      if (reader.done()) break;
      const uint32_t zeros = reader.next();
      if (zeros == 0) return false;
      at += zeros;
    }
    if (reader.outside_alphabet() || at > pixels) return false;
    if (i == 0) total = at;
    if (at != total) return false;
  }
  out.reserve(chars);  // the union has no more runs than its masks
  encode_bits_into({bits, words}, total, out);
  return true;
}

uint32_t rle_area(const Rle& rle) {
  uint32_t area = 0;
  for (size_t i = 1; i < rle.counts.size(); i += 2) area += rle.counts[i];
  return area;
}

Bbox rle_to_bbox(const Rle& rle) {
  const size_t m = rle.counts.size() & ~size_t{1};  // a trailing run of zeros takes no part
  if (m == 0) return {0, 0, 0, 0};
  const uint32_t h = rle.h;
  if (h == 0) return {0, 0, 1, 1};
  uint32_t xs = rle.w, ys = h, xe = 0, ye = 0, cc = 0;
  bool any = false;
  for (size_t j = 0; j < m; j += 2) {
    cc += rle.counts[j];
    const uint32_t first = cc;  // first pixel of the run of ones
    cc += rle.counts[j + 1];
    // An empty run of ones holds no pixel: measuring it would put the box on a
    // background pixel (or, at the start, on position -1).
    if (rle.counts[j + 1] == 0) continue;
    any = true;
    const uint32_t last = cc - 1;
    const uint32_t x0 = first / h, x1 = last / h;
    xs = std::min(xs, x0);
    xe = std::max(xe, x1);
    if (x0 < x1) {  // the run spans more than one column
      ys = 0;
      ye = h - 1;
    } else {
      ys = std::min(ys, first % h);
      ye = std::max(ye, last % h);
    }
  }
  if (!any) return {0, 0, 0, 0};
  return {static_cast<double>(xs), static_cast<double>(ys), static_cast<double>(xe - xs + 1),
          static_cast<double>(ye - ys + 1)};
}

}  // namespace tallyframe
