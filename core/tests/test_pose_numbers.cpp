// The fast keypoint number path against the reader rules, at the edges of its
// one-pass case (digit counts, the 2^53 bound, the exact powers of ten, signs and
// zeros) and for the tokens it leaves to the general rules.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/json_reader.hpp"
#include "tallyframe/pose_numbers.hpp"
#include "tallyframe/snapshot_readers.hpp"

using namespace tallyframe;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Each value as x, y and visibility of one triplet: the fast path reads the same
// bits as the reader rules and labels the visibility as the rules convert it.
TEST(values_equal_the_reader_rules) {
  const char* const values[] = {
      "0",
      "-0",
      "-0.0",
      "0.000",
      "2",
      "-1",
      "408.11",
      "0.1",
      "0.30000000000000004",
      "9007199254740992",      // 2^53: the one-pass bound
      "9007199254740993",      // beyond it: rounded by the general rules
      "9.256803545299133",     // digits beyond 2^53, which one-pass division rounds twice
      "1234567890123456789",   // 19 digits
      "12345678901234567890",  // 20 digits
      "0.0000000000000000000001",
      "1.0000000000000000000001",
      "0.00000000000000000000001",  // a 23-digit fraction
      "1e0",
      "-2.5E-3",
      "true",
      "false",
  };
  for (const auto& value : testing::rows(values)) {
    const std::string v = value;
    const std::string text = "[" + v + ", " + v + " ,\n" + v + "]";
    std::vector<double> ruled_xy;
    std::vector<double> ruled_visibility;
    JsonReader r(text.data(), text.size());
    CHECK_EQ(read_keypoint_array(r, 1, KeypointSink{&ruled_xy, &ruled_visibility}), uint64_t{1});
    double xy[2] = {7, 7};
    uint8_t label = 9;
    CHECK(read_pose_numbers(text, 1, xy, &label));
    CHECK(same_bits(xy[0], ruled_xy[0]));
    CHECK(same_bits(xy[1], ruled_xy[1]));
    CHECK_EQ(int{label}, ruled_visibility[0] > 0 ? 1 : 0);
  }
}

TEST(refused_texts) {
  const char* const texts[] = {
      "[1, 2]",           // an incomplete triplet
      "[1, 2, 3, 4]",     // a token beyond the triplets
      "[ ]",              // one empty token
      "[null, 2, 3]",     // not a number
      "[1e999, 2, 3]",    // out of range
      "[[1], 2, 3]",      // nested
      "[\"1,2\", 3, 4]",  // a string
  };
  for (const auto& text : testing::rows(texts)) {
    double xy[2];
    uint8_t label;
    CHECK(!read_pose_numbers(text, 1, xy, &label));
  }
}

TEST_MAIN()
