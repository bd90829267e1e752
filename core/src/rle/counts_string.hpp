// Reading the compressed counts string one count at a time, shared by the codec
// and the merge of two strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tallyframe::detail {

// One value of a counts string at p (p < stop), moving p past it. In each
// character, code - 48 (as a byte) holds five value bits and, in bit 5, whether
// another character follows; bit 4 of the last one is the sign. A value cut off by
// the end of the string is taken as read so far.
inline uint64_t read_value(const uint8_t*& p, const uint8_t* stop) {
  const uint8_t first = static_cast<uint8_t>(*p - 48);
  if ((first & 32) == 0) [[likely]] {  // the common one-character value
    ++p;
    return static_cast<uint64_t>(int64_t{(first & 31) ^ 16} - 16);  // sign-extend bit 4
  }
  uint64_t x = 0;
  unsigned shift = 0;
  while (true) {
    const uint8_t c = static_cast<uint8_t>(*p++ - 48);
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

  // The next count (not done()), wrapping at 2^32.
  uint32_t next() {
    uint64_t x = read_value(p_, stop_);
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
