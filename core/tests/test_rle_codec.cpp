#include <random>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/rle.hpp"

using namespace tallyframe;

namespace {
std::string to_string(const std::vector<uint32_t>& counts) {
  return rle_to_string(Rle{counts, 0, 0});
}
// A size that any counts of these tests fit in.
constexpr uint32_t kWide = UINT32_MAX;
std::vector<uint32_t> from_string(const std::string& s) {
  return rle_from_string(s, kWide, kWide).counts;
}

// The message of the UserError{kValue} that `decode` throws, or "no error".
template <class Decode>
std::string user_error_of(Decode&& decode) {
  try {
    decode();
  } catch (const UserError& e) {
    return e.kind == ErrorKind::kValue ? e.message : "not a ValueError: " + e.message;
  }
  return "no error";
}
}  // namespace

TEST(counts_string_examples) {
  const std::vector<std::pair<std::vector<uint32_t>, std::string>> rows = {
      {{3, 2, 5}, "325"},
      {{0, 100}, "0T3"},
      {{10, 20, 30, 5}, ":d0n0A"},
      {{}, ""},
  };
  for (const auto& [counts, text] : testing::rows(rows)) {
    CHECK_EQ(to_string(counts), text);
    CHECK_EQ(from_string(text), counts);
  }
  CHECK_EQ(from_string(to_string({7, 4294967295u})), (std::vector<uint32_t>{7, 4294967295u}));
}

TEST(encode_compares_bytes_by_value) {
  const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint32_t>>> rows = {
      {{0, 2, 1, 1}, {1, 1, 2}},
      {{1, 1, 0}, {0, 2, 1}},
      {{}, {0}},
  };
  for (const auto& [mask, counts] : testing::rows(rows))
    CHECK_EQ(rle_encode(mask, 1, static_cast<uint32_t>(mask.size())).counts, counts);
}

TEST(fast_path_matches_bytewise_encoding) {
  testing::Rng rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<uint8_t> mask(rng() % 500);
    uint8_t value = 0;
    for (auto& b : mask) {
      if (rng() % 40 == 0) value = static_cast<uint8_t>(rng() % 3);
      b = value;
    }
    std::vector<uint32_t> expected;
    uint8_t current = 0;
    uint32_t run = 0;
    for (uint8_t b : mask) {
      if (b != current) {
        expected.push_back(run);
        run = 0;
        current = b;
      }
      ++run;
    }
    expected.push_back(run);
    CHECK_EQ(rle_encode(mask, 1, static_cast<uint32_t>(mask.size())).counts, expected);
  }
}

TEST(decode_cuts_and_leaves_tail) {
  std::vector<uint8_t> out(5, 9);
  rle_decode_into(Rle{{1, 10}, 1, 5}, out);
  CHECK_EQ(out, (std::vector<uint8_t>{0, 1, 1, 1, 1}));
  std::vector<uint8_t> tail(5, 9);
  rle_decode_into(Rle{{1, 1}, 1, 5}, tail);
  CHECK_EQ(tail, (std::vector<uint8_t>{0, 1, 9, 9, 9}));
}

// Counts of every magnitude: around the one- and two-character limits of the
// written differences, the largest u32, and runs of many large values in a row.
std::vector<uint32_t> random_counts(testing::Rng& rng) {
  static const uint32_t kEdges[] = {0, 1, 15, 16, 17, 511, 512, 513, 4294967295u};
  std::vector<uint32_t> counts(rng() % 120);
  const int large_share = static_cast<int>(rng() % 4);  // 0: none ... 3: most
  for (auto& c : counts) {
    const int pick = static_cast<int>(rng() % 8);
    if (pick < large_share * 2) {
      c = rng();
    } else if (pick == 7) {
      c = kEdges[rng() % std::size(kEdges)] + (rng() % 3) - 1;
    } else {
      c = rng() % 40;
    }
  }
  return counts;
}

// Each count (or difference) written five bits at a time, low bits first.
std::string stepwise_to_string(const std::vector<uint32_t>& counts) {
  std::string out;
  for (size_t i = 0; i < counts.size(); ++i) {
    int64_t x = counts[i];
    if (i >= 3) x -= counts[i - 2];
    bool more = true;
    while (more) {
      int64_t c = x & 31;
      x >>= 5;
      more = (c & 16) ? x != -1 : x != 0;
      if (more) c |= 32;
      out.push_back(static_cast<char>(c + 48));
    }
  }
  return out;
}

TEST(counts_string_matches_stepwise_coding) {
  testing::Rng rng(11);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::vector<uint32_t> counts = random_counts(rng);
    const std::string text = stepwise_to_string(counts);
    CHECK_EQ(to_string(counts), text);
    CHECK_EQ(from_string(text), counts);
    CHECK_EQ(rle_area_from_string(text, kWide, kWide), rle_area(Rle{counts, 0, 0}));
    CHECK_EQ(rle_string_count(text), counts.size());
  }
}

TEST(counts_string_into_a_buffer) {
  testing::Rng rng(13);
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<uint32_t> counts = random_counts(rng);
    if (trial % 2 == 0)  // large values: longer than the usual bound
      for (auto& c : counts) c = static_cast<uint32_t>(rng()) | 0x40000000u;
    const Rle rle{counts, 0, 0};
    const std::string text = stepwise_to_string(counts);
    std::string buffer(std::max(text.size(), rle_string_bound(counts.size())) + 8, '#');
    CHECK_EQ(rle_to_string_into(rle, buffer), text.size());
    CHECK_EQ(buffer.substr(0, text.size()), text);
    if (text.size() > rle_string_bound(counts.size())) {
      std::string small(rle_string_bound(counts.size()), '#');
      CHECK_EQ(rle_to_string_into(rle, small), SIZE_MAX);
    }
  }
}

// Each value read character by character: five value bits (of code - 48, as a
// byte) at a time, sign-extended from the last character's bit 4.
std::vector<uint32_t> stepwise_from_string(const std::string& text) {
  std::vector<uint32_t> counts;
  size_t at = 0;
  while (at < text.size()) {
    int64_t x = 0;
    for (int k = 0; at < text.size(); ++k) {
      const uint8_t c = static_cast<uint8_t>(text[at++] - 48);
      if (5 * k <= 63) x |= static_cast<int64_t>(c & 31) << (5 * k);
      if ((c & 32) == 0) {
        if ((c & 16) && 5 * (k + 1) <= 63) x |= ~int64_t{0} << (5 * (k + 1));
        break;
      }
    }
    if (counts.size() >= 3) x += counts[counts.size() - 2];
    counts.push_back(static_cast<uint32_t>(x));
  }
  return counts;
}

// Runs of '0' (counts repeating the two before them) of every length and parity,
// as unchanged columns give, decode and count the area as the stepwise reading does.
TEST(repeated_counts_decode_as_read_stepwise) {
  testing::Rng rng(17);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string text;
    while (text.size() < 60) {
      if (rng() % 2) {
        text.append(rng() % 20, '0');
      } else {
        text.push_back(static_cast<char>(48 + rng() % 64));
      }
    }
    const std::vector<uint32_t> counts = stepwise_from_string(text);
    CHECK_EQ(from_string(text), counts);
    CHECK_EQ(rle_area_from_string(text, kWide, kWide), rle_area(Rle{counts, 0, 0}));
    uint64_t covered = 0;
    for (const uint32_t c : counts) covered += c;
    // The pixels covered, summed over the repeats too: a mask of exactly that
    // many is accepted, one pixel fewer refused.
    if (covered == 0 || covered > UINT32_MAX) continue;
    const auto exact = static_cast<uint32_t>(covered);
    CHECK_EQ(user_error_of([&] { rle_area_from_string(text, 1, exact); }), "no error");
    CHECK(user_error_of([&] { rle_area_from_string(text, 1, exact - 1); }) != "no error");
  }
}

// Strings over the alphabet decode as the character-by-character reading does,
// long and cut-off values included.
TEST(strings_over_the_alphabet_decode_as_read_stepwise) {
  testing::Rng rng(5);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string text(rng() % 40, '\0');
    for (auto& ch : text) ch = static_cast<char>(48 + rng() % 64);
    const std::vector<uint32_t> counts = stepwise_from_string(text);
    CHECK_EQ(from_string(text), counts);
    CHECK_EQ(rle_area_from_string(text, kWide, kWide), rle_area(Rle{counts, 0, 0}));
    CHECK_EQ(rle_string_count(text), counts.size());
  }
}

// The one-pass area and box of a counts string equal those of its decoded mask:
// empty runs of ones, trailing zeros, short totals, single columns, h = 0.
TEST(area_and_box_from_string_match_decoded) {
  testing::Rng rng(7);
  for (int trial = 0; trial < 4000; ++trial) {
    const uint32_t h = trial % 97 == 0 ? 0 : 1 + static_cast<uint32_t>(rng() % 9);
    const uint32_t w =
        h == 0 ? static_cast<uint32_t>(rng() % 3) : 1 + static_cast<uint32_t>(rng() % 9);
    uint64_t room = uint64_t{h} * w;
    std::vector<uint32_t> counts;
    const size_t runs = rng() % 9;
    for (size_t i = 0; i < runs; ++i) {
      const uint32_t run =
          room == 0 || rng() % 4 == 0 ? 0 : static_cast<uint32_t>(rng() % (room + 1));
      counts.push_back(run);
      room -= run;
    }
    const std::string text = to_string(counts);
    const Rle rle = rle_from_string(text, h, w);
    const RleAreaBox derived = rle_area_box_from_string(text, h, w);
    CHECK_EQ(derived.area, rle_area(rle));
    CHECK(derived.box == rle_to_bbox(rle));
  }
}

// Decoding into a mask whose storage was reserved for the string keeps that storage.
TEST(decode_into_reserved_storage) {
  const std::string text = to_string({3, 2, 5, 700, 1});
  Rle rle;
  rle.counts.reserve(rle_string_count(text));
  const uint32_t* storage = rle.counts.data();
  rle_from_string_into(text, 30, 24, rle);
  CHECK_EQ(rle.counts, (std::vector<uint32_t>{3, 2, 5, 700, 1}));
  CHECK(rle.counts.data() == storage);
  CHECK_EQ(rle.counts.capacity(), size_t{5});
  CHECK(rle.h == 30 && rle.w == 24);
}

// A byte outside '0'..'o', or runs that cover more than h * w pixels, is refused
// by both decoders with the same message; runs that fall short are kept.
TEST(malformed_strings_are_refused) {
  struct Row {
    std::string text;
    uint32_t h, w;
    std::string message;
  };
  const std::vector<Row> rows = {
      {std::string("\0\0", 2), 5, 6,
       "RLE counts string has byte 0x00 at position 0, outside '0'..'o'"},
      {"12p", 5, 6, "RLE counts string has byte 0x70 at position 2, outside '0'..'o'"},
      {"1/", 5, 6, "RLE counts string has byte 0x2f at position 1, outside '0'..'o'"},
      {std::string{'\xb0', '1'}, 5, 6,
       "RLE counts string has byte 0xb0 at position 0, outside '0'..'o'"},
      {"@", 5, 6, "RLE counts cover 4294967280 pixels, more than the 30 of size [5, 6]"},
      {"<7", 3, 6, "RLE counts cover 19 pixels, more than the 18 of size [3, 6]"},
      {"1", 0, 0, "RLE counts cover 1 pixels, more than the 0 of size [0, 0]"},
  };
  for (const Row& row : testing::rows(rows)) {
    CHECK_EQ(user_error_of([&] { rle_from_string(row.text, row.h, row.w); }), row.message);
    CHECK_EQ(user_error_of([&] { rle_area_from_string(row.text, row.h, row.w); }), row.message);
    CHECK_EQ(user_error_of([&] { rle_area_box_from_string(row.text, row.h, row.w); }), row.message);
  }
  // Covering h * w exactly, or less, decodes.
  CHECK_EQ(rle_from_string(std::string_view("<6"), 3, 6).counts, (std::vector<uint32_t>{12, 6}));
  CHECK_EQ(rle_from_string(std::string_view("<2"), 5, 6).counts, (std::vector<uint32_t>{12, 2}));
  CHECK_EQ(rle_area_from_string(std::string_view("<2"), 5, 6), 2u);
}

TEST_MAIN()
