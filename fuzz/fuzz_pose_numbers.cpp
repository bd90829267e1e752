// Fuzz target: the fast keypoint number path against the reader rules.
//
// The first byte picks the triplet count K (0 to 5, or with bit 7 set the count
// the reader rules find); the rest, at most 4 KiB, is a span's text. Only texts
// that are one valid JSON value without surrounding whitespace are spans, so
// others are dropped. Properties:
// - read_pose_numbers never throws and, with or without a destination, accepts
//   the same texts;
// - whatever it accepts, the reader rules accept with exactly K triplets and the
//   same x and y values, bit for bit (signed zeros included), and each visibility
//   it labels is above 0 exactly when the reader's is;
// - the reader rules fail only with UserError{kValue} carrying a position.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tallyframe/json_reader.hpp"
#include "tallyframe/pose_numbers.hpp"
#include "tallyframe/snapshot_readers.hpp"

namespace {

using tallyframe::JsonReader;
using tallyframe::UserError;

constexpr size_t kMaxInput = 4 * 1024;

bool is_span(const char* data, size_t n) {
  if (n == 0) return false;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (space(data[0]) || space(data[n - 1])) return false;
  try {
    JsonReader r(data, n);
    r.skip_value();
    r.expect_end();
    return true;
  } catch (const UserError&) {
    return false;
  }
}

// The reader rules: the triplet count, the x, y values and the visibilities, or
// false on a UserError.
bool read_by_rules(const char* data, size_t n, uint64_t k, std::vector<double>& xy,
                   std::vector<double>& visibility) {
  try {
    JsonReader r(data, n);
    tallyframe::read_keypoint_array(r, k, tallyframe::KeypointSink{&xy, &visibility});
    r.expect_end();
    return true;
  } catch (const UserError& e) {
    FUZZ_CHECK(e.kind == tallyframe::ErrorKind::kValue, e.message);
    FUZZ_CHECK(e.message.find(" at line ") != std::string::npos, e.message);
    return false;
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 || size > kMaxInput + 1) return 0;
  const auto* data = reinterpret_cast<const char*>(bytes + 1);
  const size_t n = size - 1;
  if (!is_span(data, n)) return 0;
  try {
    uint64_t k = bytes[0] % 6;
    std::vector<double> ruled;
    std::vector<double> visibility;
    if (bytes[0] & 0x80) {
      if (!read_by_rules(data, n, 0, ruled, visibility)) return 0;
      k = ruled.size() / 2;
      ruled.clear();
      visibility.clear();
    }
    const std::string_view text(data, n);
    std::vector<double> fast(2 * k + 1, 0.0);
    const bool accepted = tallyframe::read_pose_numbers(text, k, fast.data());
    const bool checked = tallyframe::read_pose_numbers(text, k, nullptr);
    std::vector<uint8_t> labels(k + 1, 2);
    const bool labelled = tallyframe::read_pose_numbers(text, k, nullptr, labels.data());
    FUZZ_CHECK(accepted == checked, std::string("destination changed acceptance: ") + text.data());
    FUZZ_CHECK(accepted == labelled, std::string("labels changed acceptance: ") + text.data());
    const bool ruled_ok = read_by_rules(data, n, k, ruled, visibility);
    if (!accepted) return 0;
    FUZZ_CHECK(ruled_ok, "fast path accepted what the reader rules refuse");
    FUZZ_CHECK(ruled.size() == 2 * k, "fast path and reader rules differ in triplets");
    for (size_t i = 0; i < ruled.size(); ++i)
      FUZZ_CHECK(same_bits(fast[i], ruled[i]), "value " + std::to_string(i) + " differs");
    for (size_t t = 0; t < k; ++t)
      FUZZ_CHECK(labels[t] == (visibility[t] > 0 ? 1 : 0),
                 "label " + std::to_string(t) + " differs");
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return 0;
}
