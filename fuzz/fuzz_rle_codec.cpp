// Fuzz target: the compressed counts string codec.
//
// The input (at most 16 KiB) is read twice: as a counts string, and as a list of
// little-endian u32 counts. Properties:
// - rle_from_string agrees with a plain reference decoder written from the
//   format's rules (five bits per character, sign extension on the last group,
//   differences to the count two places before from position 3 on), and refuses
//   with UserError{kValue} exactly the strings with a byte outside '0'..'o' or
//   runs covering more than h * w pixels;
// - string -> counts -> string -> counts is stable after the first pass;
// - counts -> string -> counts gives the same counts for any u32 counts, and
//   the string uses only the characters '0' to 'o';
// - rle_encode / rle_decode_into of the input bytes taken as a mask round-trip.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/rle.hpp"

namespace {

constexpr size_t kMaxInput = 16 * 1024;
constexpr uint32_t kWide = UINT32_MAX;  // a size that any counts of the input fit in

// True when `decode` throws UserError{kValue}.
template <class Decode>
bool refused(Decode&& decode) {
  try {
    decode();
  } catch (const tallyframe::UserError& e) {
    return e.kind == tallyframe::ErrorKind::kValue;
  }
  return false;
}

std::vector<uint32_t> ref_from_string(const uint8_t* s, size_t n) {
  std::vector<uint32_t> counts;
  size_t p = 0;
  while (p < n) {
    uint64_t x = 0;
    uint64_t k = 0;
    for (;;) {
      const uint8_t c = static_cast<uint8_t>(s[p] - 48);
      ++p;
      if (5 * k <= 63) x |= static_cast<uint64_t>(c & 31) << (5 * k);
      if ((c & 32) == 0) {
        if ((c & 16) && 5 * (k + 1) <= 63) x |= ~uint64_t{0} << (5 * (k + 1));
        break;
      }
      if (p == n) break;
      ++k;
    }
    const size_t i = counts.size();
    if (i >= 3) x += counts[i - 2];
    counts.push_back(static_cast<uint32_t>(x));
  }
  return counts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  try {
    // As a counts string: refused exactly when a byte is outside '0'..'o' or the
    // runs cover more than the 7 x 3 pixels; any size that holds them decodes.
    const std::span<const char> text(reinterpret_cast<const char*>(data), size);
    const bool in_alphabet =
        std::all_of(data, data + size, [](uint8_t c) { return c >= 48 && c <= 111; });
    if (!in_alphabet) {
      FUZZ_CHECK(refused([&] { tallyframe::rle_from_string(text, 7, 3); }),
                 "byte outside the alphabet decoded");
    } else {
      const std::vector<uint32_t> expected = ref_from_string(data, size);
      uint64_t covered = 0;
      for (uint32_t c : expected) covered += c;
      if (covered > 21) {
        FUZZ_CHECK(refused([&] { tallyframe::rle_from_string(text, 7, 3); }),
                   "counts beyond h * w decoded");
      } else {
        FUZZ_CHECK(tallyframe::rle_from_string(text, 7, 3).counts == expected,
                   "decoder differs from the reference");
      }
      const tallyframe::Rle first = tallyframe::rle_from_string(text, kWide, kWide);
      FUZZ_CHECK(first.h == kWide && first.w == kWide, "size not carried");
      FUZZ_CHECK(first.counts == expected, "decoder differs from the reference");
      FUZZ_CHECK(tallyframe::rle_string_count(text) == expected.size(),
                 "rle_string_count differs from the decoded count");
      const tallyframe::RleAreaBox derived =
          tallyframe::rle_area_box_from_string(text, kWide, kWide);
      FUZZ_CHECK(derived.area == tallyframe::rle_area(first) &&
                     derived.box == tallyframe::rle_to_bbox(first),
                 "one-pass area and box differ from the decoded mask's");
      const std::string s1 = tallyframe::rle_to_string(first);
      const tallyframe::Rle second = tallyframe::rle_from_string(s1, kWide, kWide);
      FUZZ_CHECK(second.counts == first.counts, "string -> counts -> string -> counts not stable");
      FUZZ_CHECK(tallyframe::rle_to_string(second) == s1, "re-encoding not stable");
    }

    // As u32 counts.
    tallyframe::Rle rle;
    rle.counts.resize(size / 4);
    if (!rle.counts.empty()) std::memcpy(rle.counts.data(), data, rle.counts.size() * 4);
    const std::string s = tallyframe::rle_to_string(rle);
    for (char c : s) FUZZ_CHECK(c >= '0' && c <= 'o', "character outside '0'..'o'");
    FUZZ_CHECK(tallyframe::rle_from_string(s, kWide, kWide).counts == rle.counts,
               "counts -> string -> counts changed");

    // As a byte mask of size x 1.
    const std::span<const uint8_t> mask(data, size);
    const tallyframe::Rle encoded = tallyframe::rle_encode(mask, static_cast<uint32_t>(size), 1);
    uint64_t total = 0;
    for (uint32_t c : encoded.counts) total += c;
    FUZZ_CHECK(total == size, "encoded counts do not sum to the mask size");
    {
      uint8_t value = 0;
      uint32_t run = 0;
      std::vector<uint32_t> counts;
      for (uint8_t b : mask) {
        if (b != value) {
          counts.push_back(run);
          run = 0;
          value = b;
        }
        ++run;
      }
      counts.push_back(run);
      FUZZ_CHECK(counts == encoded.counts, "rle_encode differs from the byte-by-byte reference");
    }
    std::vector<uint8_t> decoded(size, 0xAA);
    const size_t written = tallyframe::rle_decode_into(encoded, decoded);
    FUZZ_CHECK(written == size, "decode did not write the whole mask");
    // Binary masks round-trip exactly.
    std::vector<uint8_t> binary(size);
    for (size_t i = 0; i < size; ++i) binary[i] = data[i] & 1;
    const tallyframe::Rle b = tallyframe::rle_encode(binary, static_cast<uint32_t>(size), 1);
    std::vector<uint8_t> back(size + 8, 0xAA);
    tallyframe::rle_decode_into(b, std::span<uint8_t>(back.data(), size));
    FUZZ_CHECK(std::equal(binary.begin(), binary.end(), back.begin()),
               "binary mask does not round-trip");
    for (size_t i = size; i < back.size(); ++i)
      FUZZ_CHECK(back[i] == 0xAA, "decode wrote past the slice");
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return 0;
}
