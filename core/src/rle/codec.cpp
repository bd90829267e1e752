// Rle <-> byte mask and Rle <-> compressed counts string.
#include <algorithm>
#include <cstring>

#include "counts_string.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/rle.hpp"

namespace tallyframe {
namespace {

using detail::CountsReader;

constexpr size_t kBlock = 32;

// True when all 32 bytes at `p` equal `value`.
inline bool block_is_uniform(const uint8_t* p, uint8_t value) {
  const uint64_t pattern = 0x0101010101010101ull * value;
  uint64_t words[4];
  std::memcpy(words, p, sizeof words);
  return ((words[0] ^ pattern) | (words[1] ^ pattern) | (words[2] ^ pattern) |
          (words[3] ^ pattern)) == 0;
}

}  // namespace

Rle rle_encode(std::span<const uint8_t> mask, uint32_t h, uint32_t w) {
  Rle rle{{}, h, w};
  rle.counts.reserve(16);
  uint8_t value = 0;
  uint32_t run = 0;
  const uint8_t* p = mask.data();
  size_t remaining = mask.size();
  auto visit = [&](uint8_t byte) {
    if (byte != value) {
      rle.counts.push_back(run);
      run = 0;
      value = byte;
    }
    ++run;
  };
  while (remaining >= kBlock) {
    if (block_is_uniform(p, value)) {
      run += kBlock;
    } else {
      for (size_t i = 0; i < kBlock; ++i) visit(p[i]);
    }
    p += kBlock;
    remaining -= kBlock;
  }
  for (size_t i = 0; i < remaining; ++i) visit(p[i]);
  rle.counts.push_back(run);
  return rle;
}

size_t rle_decode_into(const Rle& rle, std::span<uint8_t> out) {
  size_t pos = 0;
  const size_t n = out.size();
  uint8_t value = 0;
  for (uint32_t count : rle.counts) {
    if (pos >= n) break;
    const size_t len = std::min<size_t>(count, n - pos);
    std::memset(out.data() + pos, value, len);
    pos += len;
    value ^= 1;
  }
  return pos;
}

size_t rle_to_string_into(const Rle& rle, std::span<char> out) {
  const size_t n = rle.counts.size();
  if (out.size() < 2 * n + 1) return SIZE_MAX;
  // Local copies: writes through char* could alias the vector's own pointers.
  const uint32_t* counts = rle.counts.data();
  char* const begin = out.data();
  char* const end = begin + out.size();
  char* p = begin;
  for (size_t i = 0; i < n; ++i) {
    int64_t x = counts[i];
    if (i >= 3) x -= counts[i - 2];
    // Invariant: two bytes are left for this value and each one after it, plus
    // one (the fast path writes two bytes, the second possibly spare).
    if (static_cast<uint64_t>(x + 512) < 1024) {
      // One or two characters, written without branching on which.
      const bool two = static_cast<uint64_t>(x + 16) >= 32;
      p[0] = static_cast<char>((x & 31) + (two ? 32 : 0) + 48);
      p[1] = static_cast<char>(((x >> 5) & 31) + 48);
      p += 1 + two;
      continue;
    }
    // This value's longest form and the invariant for the rest.
    if (static_cast<size_t>(end - p) < 7 + 2 * (n - i - 1) + 1) return SIZE_MAX;
    detail::write_long_value(p, x);
  }
  return static_cast<size_t>(p - begin);
}

std::string rle_to_string(const Rle& rle) {
  // Values in [-512, 511] take at most two characters, and the fast path writes
  // both: two bytes per count hold them. Larger values (up to seven characters:
  // 34 significant bits) are rare after the first count or two; the spare bytes
  // cover a few, more need a larger buffer.
  std::string out(rle_string_bound(rle.counts.size()), '\0');
  for (;;) {
    const size_t used = rle_to_string_into(rle, out);
    if (used != SIZE_MAX) {
      out.resize(used);
      return out;
    }
    out.resize(out.size() * 2 + 7);
  }
}

size_t rle_string_count(std::span<const char> text) {
  // A value ends at a byte whose code - 48 has bit 5 clear (read_value's rule),
  // or at the end of the text. A plain loop the compiler vectorises.
  size_t ends = 0;
  for (const char c : text) ends += (static_cast<uint8_t>(c - 48) & 32) == 0;
  const bool cut_off = !text.empty() && (static_cast<uint8_t>(text.back() - 48) & 32) != 0;
  return ends + cut_off;
}

void rle_from_string_into(std::span<const char> text, uint32_t h, uint32_t w, Rle& out) {
  out.h = h;
  out.w = w;
  out.counts.clear();
  if (text.empty()) return;
  // Exactly as many counts as read: no growth while decoding, and no capacity
  // beyond them kept with the mask.
  const size_t n = rle_string_count(text);
  if (out.counts.capacity() != n) out.counts = std::vector<uint32_t>();
  out.counts.reserve(n);
  out.counts.resize(n);
  uint32_t* const counts = out.counts.data();
  size_t i = 0;
  uint64_t covered = 0;
  CountsReader reader(text);
  while (!reader.done()) {
    uint32_t first, second;
    if (reader.eight_repeats(first, second)) {
      for (int k = 0; k < 4; ++k) {
        counts[i++] = first;
        counts[i++] = second;
      }
      covered += 4 * (uint64_t{first} + second);
      continue;
    }
    const uint32_t count = reader.next();
    covered += count;
    counts[i++] = count;
  }
  check(i == n, "a counts string holds the counts it was measured to hold");
  if (reader.outside_alphabet()) detail::check_alphabet(text);
  detail::check_covered(covered, h, w);
}

Rle rle_from_string(std::span<const char> text, uint32_t h, uint32_t w) {
  Rle rle;
  rle_from_string_into(text, h, w, rle);
  return rle;
}

uint32_t rle_area_from_string(std::span<const char> text, uint32_t h, uint32_t w) {
  uint64_t covered = 0;
  uint32_t area = 0;
  CountsReader reader(text);
  while (!reader.done()) {
    // Pairs start at even positions: of the repeated two, the second is ones.
    uint32_t repeated_zeros, repeated_ones;
    if (reader.eight_repeats(repeated_zeros, repeated_ones)) {
      covered += 4 * (uint64_t{repeated_zeros} + repeated_ones);
      area += 4 * repeated_ones;
      continue;
    }
    covered += reader.next();  // a run of zeros
    if (reader.done()) break;
    const uint32_t ones = reader.next();
    covered += ones;
    area += ones;
  }
  if (reader.outside_alphabet()) detail::check_alphabet(text);
  detail::check_covered(covered, h, w);
  return area;
}

RleAreaBox rle_area_box_from_string(std::span<const char> text, uint32_t h, uint32_t w) {
  // rle_to_bbox's walk over (zeros, ones) pairs as they are read; a trailing run
  // of zeros takes no part, as there.
  uint64_t covered = 0;
  uint32_t area = 0, cc = 0;
  uint32_t xs = w, ys = h, xe = 0, ye = 0;
  bool pairs = false, any = false;
  CountsReader reader(text);
  while (!reader.done()) {
    const uint32_t zeros = reader.next();
    covered += zeros;
    if (reader.done()) break;
    const uint32_t ones = reader.next();
    covered += ones;
    area += ones;
    pairs = true;
    cc += zeros;
    const uint32_t first = cc;
    cc += ones;
    if (ones == 0 || h == 0) continue;  // no pixel; an h of 0 is decided below
    any = true;
    const uint32_t last = cc - 1;
    const uint32_t x0 = first / h, x1 = last / h;
    xs = std::min(xs, x0);
    xe = std::max(xe, x1);
    if (x0 < x1) {
      ys = 0;
      ye = h - 1;
    } else {
      ys = std::min(ys, first % h);
      ye = std::max(ye, last % h);
    }
  }
  if (reader.outside_alphabet()) detail::check_alphabet(text);
  detail::check_covered(covered, h, w);
  RleAreaBox out;
  out.area = area;
  if (!pairs) return out;
  if (h == 0) {
    out.box = {0, 0, 1, 1};
    return out;
  }
  if (!any) return out;
  out.box = {static_cast<double>(xs), static_cast<double>(ys), static_cast<double>(xe - xs + 1),
             static_cast<double>(ye - ys + 1)};
  return out;
}

}  // namespace tallyframe
