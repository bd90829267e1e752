// Reading the compressed counts string one count at a time, shared by the codec
// and the merge of two strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "tallyframe/error.hpp"

namespace tallyframe::detail {

// The position of the first byte of `text` outside the alphabet '0'..'o' (a byte
// whose code - 48 is above 63), or text.size().
inline size_t first_outside_alphabet(std::span<const char> text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<uint8_t>(text[i] - 48) > 63) return i;
  }
  return text.size();
}

// UserError{kValue} naming the first byte of `text` outside '0'..'o', if any.
// Decoders call it once their CountsReader saw such a byte.
inline void check_alphabet(std::span<const char> text) {
  const size_t at = first_outside_alphabet(text);
  if (at == text.size()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<uint8_t>(text[at]);
  fail(ErrorKind::kValue, std::string("RLE counts string has byte 0x") + kHex[byte >> 4] +
                              kHex[byte & 15] + " at position " + std::to_string(at) +
                              ", outside '0'..'o'");
}

// UserError{kValue} when runs totalling `covered` pixels do not fit an h x w
// mask. Runs that fall short are left alone: files rely on them.
inline void check_covered(uint64_t covered, uint32_t h, uint32_t w) {
  const uint64_t pixels = uint64_t{h} * w;
  if (covered <= pixels) return;
  fail(ErrorKind::kValue, "RLE counts cover " + std::to_string(covered) +
                              " pixels, more than the " + std::to_string(pixels) + " of size [" +
                              std::to_string(h) + ", " + std::to_string(w) + "]");
}

// One value of a counts string at p (p < stop), moving p past it. In each
// character, code - 48 (as a byte) holds five value bits and, in bit 5, whether
// another character follows; bit 4 of the last one is the sign. A value cut off by
// the end of the string is taken as read so far. Every code - 48 read is or-ed
// into `seen`: bit 6 or 7 set there means a byte outside '0'..'o' was read.
inline uint64_t read_value(const uint8_t*& p, const uint8_t* stop, uint8_t& seen) {
  const uint8_t first = static_cast<uint8_t>(*p - 48);
  seen |= first;
  if ((first & 32) == 0) [[likely]] {  // the common one-character value
    ++p;
    return static_cast<uint64_t>(int64_t{(first & 31) ^ 16} - 16);  // sign-extend bit 4
  }
  uint64_t x = 0;
  unsigned shift = 0;
  while (true) {
    const uint8_t c = static_cast<uint8_t>(*p++ - 48);
    seen |= c;
    if (shift <= 63) x |= static_cast<uint64_t>(c & 31) << shift;
    if ((c & 32) == 0) {
      // Last group: bit 4 set means negative, sign-extend past it.
      if ((c & 16) && shift + 5 <= 63) x |= ~uint64_t{0} << (shift + 5);
      break;
    }
    if (shift <= 63) shift += 5;  // saturates: later groups add no bits, however many follow
    if (p == stop) break;         // cut off by the end: taken as read so far
  }
  return x;
}

// The counts of a counts string, one at a time: values from position 3 on are
// differences to the count two places before. Those two counts are kept here, in
// registers once inlined, rather than read back from where a caller stored them,
// which would put a store and its reload on the path from one value to the next.
class CountsReader {
 public:
  explicit CountsReader(std::span<const char> text)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), stop_(p_ + text.size()) {}

  bool done() const { return p_ == stop_; }
  // True once a byte outside '0'..'o' has been read (the counts are then of no use).
  bool outside_alphabet() const { return (seen_ & 0xC0) != 0; }

  // Past the third position, eight '0' characters repeat the two counts before
  // them four times (a mask's columns that do not change, as in upscaled or
  // box-like masks): consumes them and returns true, setting `first` and
  // `second` to the counts they repeat, in order; false, consuming nothing,
  // otherwise.
  bool eight_repeats(uint32_t& first, uint32_t& second) {
    constexpr uint64_t kZeros = 0x3030303030303030ull;
    if (stop_ - p_ < 8 || position_ < 3) return false;
    uint64_t word;
    std::memcpy(&word, p_, sizeof word);
    if (word != kZeros) return false;
    p_ += 8;
    position_ += 8;
    first = before_last_;
    second = last_;
    return true;
  }

  // The next count (not done()), wrapping at 2^32.
  uint32_t next() {
    uint64_t x = read_value(p_, stop_, seen_);
    if (position_ >= 3) x += before_last_;
    ++position_;
    const auto count = static_cast<uint32_t>(x);
    before_last_ = last_;
    last_ = count;
    return count;
  }

 private:
  const uint8_t* p_;
  const uint8_t* stop_;
  size_t position_ = 0;
  uint32_t before_last_ = 0;
  uint32_t last_ = 0;
  uint8_t seen_ = 0;
};

// The characters of a value outside [-512, 511] (at most seven: 34 significant
// bits) at p, moving p past them.
inline void write_long_value(char*& p, int64_t x) {
  while (true) {
    const int64_t c = x & 31;
    x >>= 5;  // arithmetic shift: negative differences sign-extend
    const bool more = (c & 16) ? x != -1 : x != 0;
    if (!more) {
      *p++ = static_cast<char>(c + 48);
      return;
    }
    *p++ = static_cast<char>((c | 32) + 48);
  }
}

}  // namespace tallyframe::detail
