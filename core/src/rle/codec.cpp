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
  std::string out;
  out.reserve(2 * counts.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    int64_t x = counts[i];
    if (i >= 3) x -= counts[i - 2];
    bool more = true;
    while (more) {
      int64_t c = x & 31;
      x >>= 5;  // arithmetic shift: negative differences sign-extend
      more = (c & 16) ? x != -1 : x != 0;
      if (more) c |= 32;
      out.push_back(static_cast<char>(c + 48));
    }
  }
  return out;
}

Rle rle_from_string(std::span<const char> text, uint32_t h, uint32_t w) {
  Rle rle{{}, h, w};
  auto& counts = rle.counts;
  counts.reserve(text.size() / 2 + 1);
  size_t p = 0;
  const size_t n = text.size();
  while (p < n) {
    int64_t x = 0;
    unsigned k = 0;
    while (p < n) {
      const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(text[p]) - 48);
      ++p;
      if (5 * k <= 63) x |= static_cast<int64_t>(static_cast<uint64_t>(c & 31) << (5 * k));
      const bool last = (c & 32) == 0;
      if (last) {
        if ((c & 16) && 5 * (k + 1) <= 63) {
          x |= static_cast<int64_t>(~uint64_t{0} << (5 * (k + 1)));
        }
        break;
      }
      ++k;
    }
    const size_t i = counts.size();
    uint64_t value = static_cast<uint64_t>(x);  // wrapping: only the low 32 bits are kept
    if (i >= 3) value += counts[i - 2];
    counts.push_back(static_cast<uint32_t>(value));
  }
  return rle;
}

}  // namespace tallyframe
