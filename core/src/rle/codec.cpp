// Rle <-> byte mask and Rle <-> compressed counts string.
#include <algorithm>
#include <cstring>

#include "tallyframe/rle.hpp"

namespace tallyframe {
namespace {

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

std::string rle_to_string(const Rle& rle) {
  const auto& counts = rle.counts;
  // A value is at most 34 significant bits (a 32-bit difference and its sign):
  // seven characters. Write into a buffer of that bound and trim once.
  std::string out(7 * counts.size(), '\0');
  char* p = out.data();
  for (size_t i = 0; i < counts.size(); ++i) {
    int64_t x = counts[i];
    if (i >= 3) x -= counts[i - 2];
    while (true) {
      int64_t c = x & 31;
      x >>= 5;  // arithmetic shift: negative differences sign-extend
      const bool more = (c & 16) ? x != -1 : x != 0;
      if (!more) {
        *p++ = static_cast<char>(c + 48);
        break;
      }
      *p++ = static_cast<char>((c | 32) + 48);
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

Rle rle_from_string(std::span<const char> text, uint32_t h, uint32_t w) {
  Rle rle{{}, h, w};
  const size_t n = text.size();
  if (n == 0) return rle;
  // Every value takes at least one character, so n bounds the count; the vector is
  // trimmed to what was read.
  rle.counts.resize(n);
  uint32_t* out = rle.counts.data();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const stop = p + n;
  size_t i = 0;
  while (p < stop) {
    uint64_t x;
    const uint8_t first = static_cast<uint8_t>(*p - 48);
    if ((first & 32) == 0) {  // the common one-character value
      ++p;
      x = (first & 16) ? (uint64_t{first} | ~uint64_t{31}) : uint64_t{first};
      if (i >= 3) x += out[i - 2];
      out[i++] = static_cast<uint32_t>(x);
      continue;
    }
    x = 0;
    unsigned shift = 0;
    while (true) {
      const uint8_t c = static_cast<uint8_t>(*p++ - 48);
      if (shift <= 63) x |= static_cast<uint64_t>(c & 31) << shift;
      if ((c & 32) == 0) {
        // Last group: bit 4 set means negative, sign-extend past it.
        if ((c & 16) && shift + 5 <= 63) x |= ~uint64_t{0} << (shift + 5);
        break;
      }
      shift += 5;
      if (p == stop) break;  // cut off by the end: taken as read so far
    }
    // Wrapping arithmetic: only the low 32 bits are kept.
    if (i >= 3) x += out[i - 2];
    out[i++] = static_cast<uint32_t>(x);
  }
  rle.counts.resize(i);
  return rle;
}

}  // namespace tallyframe
