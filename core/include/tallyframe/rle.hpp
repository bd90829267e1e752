// Rle: one binary mask as run lengths over column-major pixels, and its codec.
//
// Pixel (row r, column c) of an h x w mask is position c * h + r. Runs alternate
// 0, 1, 0, ... starting with a (possibly empty) run of zeros. A well-formed Rle
// sums to h * w; the type does not enforce it and every operation says what it
// does otherwise. The empty mask is h = w = 0 with no counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tallyframe/bbox.hpp"

namespace tallyframe {

struct Rle {
  std::vector<uint32_t> counts;
  uint32_t h = 0;
  uint32_t w = 0;

  friend bool operator==(const Rle&, const Rle&) = default;
};

// Run lengths of `mask` (h * w bytes, column-major). Bytes are compared by value,
// not truth: a change between two non-zero bytes also ends a run. An empty mask
// gives counts [0].
Rle rle_encode(std::span<const uint8_t> mask, uint32_t h, uint32_t w);

// Writes 0/1 bytes of `rle` into `out`, cutting runs at out's end; positions past
// the sum of the counts are left untouched (callers pass zeroed buffers). Returns
// the number of leading positions written, so a caller with an uninitialised
// buffer can clear just the rest.
size_t rle_decode_into(const Rle& rle, std::span<uint8_t> out);

// The compressed COCO counts string: six bits per character over '0'..'o', counts
// from position 3 on written as differences to the count two places before.
std::string rle_to_string(const Rle& rle);

// rle_to_string into a caller's buffer: the length written, or SIZE_MAX when the
// string does not fit (the buffer's contents are then of no use). A buffer of
// rle_string_bound(counts) bytes holds the string of nearly every mask.
size_t rle_to_string_into(const Rle& rle, std::span<char> out);
inline size_t rle_string_bound(size_t counts) { return 2 * counts + 16; }

// Inverse of rle_to_string. Errors: UserError{kValue} for a byte outside '0'..'o'
// and for counts that cover more than h * w pixels. Counts that cover fewer are
// kept as they are (files written by other tools rely on it); a value cut off by
// the end of the text is taken as read so far.
Rle rle_from_string(std::span<const char> text, uint32_t h, uint32_t w);

// rle_from_string into `out` (its size set to h x w), which keeps its storage
// when that holds the counts: a caller that reserved rle_string_count(text)
// counts gets them without an allocation. The same errors; `out` is then of no use.
void rle_from_string_into(std::span<const char> text, uint32_t h, uint32_t w, Rle& out);

// The number of counts rle_from_string reads from `text`, whatever its bytes: one
// for each byte that ends a value, and one for a value cut off by the end.
size_t rle_string_count(std::span<const char> text);

// rle_area(rle_from_string(text, h, w)) in one pass, without building the counts;
// the same errors.
uint32_t rle_area_from_string(std::span<const char> text, uint32_t h, uint32_t w);

// {rle_area, rle_to_bbox} of rle_from_string(text, h, w) in one pass, without
// building the counts; the same errors.
struct RleAreaBox {
  uint32_t area = 0;
  Bbox box{};
};
RleAreaBox rle_area_box_from_string(std::span<const char> text, uint32_t h, uint32_t w);

// --- Operations on run lengths (core/src/rle/ops.cpp) ---------------------------

// Union (intersect = false) or intersection of `masks`, walking the run lists
// together. No masks: the empty mask. One mask: a copy. Any mask whose h or w
// differs from the first: the empty mask. A mask without counts (and equal sizes
// throughout): {no counts, h, w}. Masks whose counts sum to different totals are
// merged as if the shorter ones were padded with zeros up to the longest total.
Rle rle_merge(std::span<const Rle> masks, bool intersect);

// rle_to_string_into(rle_merge({a, b}, intersect)) for two h x w masks given as
// counts strings: both are decoded into buffers kept per thread (as long
// as the longest strings seen) and the merge is encoded as the walk finds its
// runs, without a result vector or a second pass. `out` needs
// rle_merge_strings_bound(a.size(), b.size()) bytes. Returns the length written,
// or SIZE_MAX where the general path is to be taken (an empty string, a first
// mask that holds every pixel of a union or none of an intersection, values too
// long for the buffer, a string rle_from_string refuses, which the general path
// then reports); the buffer's contents are then of no use.
size_t rle_merge_strings_into(std::span<const char> a, std::span<const char> b, uint32_t h,
                              uint32_t w, bool intersect, std::span<char> out);
inline size_t rle_merge_strings_bound(size_t a, size_t b) { return 2 * (a + b) + 16; }

// rle_merge_strings_into for two to kMergeStringsMax masks, merged one after the
// other as rle_merge merges them, the last walk encoded as it goes. `out` needs
// 2 * (the strings' total length) + 16 bytes. Returns SIZE_MAX (the buffer's
// contents then of no use) where the two-string form does, with "a first mask"
// read as any result on the way (the first mask, or the merge of the first
// masks), for fewer than two or more than kMergeStringsMax strings, and where
// rle_merge would merge the masks still to come among themselves first.
inline constexpr size_t kMergeStringsMax = 4;
size_t rle_merge_strings_into(std::span<const std::span<const char>> texts, uint32_t h, uint32_t w,
                              bool intersect, std::span<char> out);

// rle_merge(masks, false).counts for many h x w masks given as counts strings,
// into `out`: every mask's runs of ones are painted into one bitmap as its string
// is decoded (no count vector per mask), which is then encoded once. Returns
// false, with `out` of no use, where rle_merge's general rules are needed or the
// bitmap would not pay: fewer than five masks, an empty string, a mask that is
// not clean (an empty run after the first, a total that differs from the first
// mask's), a string rle_from_string refuses (which rle_merge then reports).
bool rle_union_strings(std::span<const std::span<const char>> texts, uint32_t h, uint32_t w,
                       std::vector<uint32_t>& out);

// Foreground pixels: the sum of the counts at odd positions, wrapping at 2^32.
uint32_t rle_area(const Rle& rle);

// Bounding box [x, y, width, height] of the foreground, in whole pixels. No runs
// of ones (fewer than two counts): [0, 0, 0, 0]; h = 0: [0, 0, 1, 1]. Foreground
// spanning several columns gets the full image height. A trailing zero run is
// ignored.
Bbox rle_to_bbox(const Rle& rle);

}  // namespace tallyframe
