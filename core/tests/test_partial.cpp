// The binary form of partial evaluations: round trips, and the content checks
// behind a valid checksum (a buffer written by a faulty or hostile writer).
#include <functional>
#include <string>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/partial.hpp"

using namespace tallyframe;

namespace {

// Two slots, three images, T = 3 and A = 2 (6 verdict bits in one byte), cap 2.
PartialEvaluation small_part() {
  // The columns depend on each other. The groups are (slot 0, image 0), (0, 2) and (1, 2), in that
  // order, and their detections 2 + 1 + 1 match the four scores and the four bytes in each verdict
  // column. Image 1 is not covered, so no group may name it.
  PartialEvaluation part;
  part.fingerprint = 11;
  part.gt_digest = 22;
  part.params.cat_ids = {5, 7};
  part.params.iou_thrs = {0.5, 0.75, 0.9};
  part.params.rec_thrs = {0.0, 0.5, 1.0};
  part.params.max_dets = {1, 2};
  part.params.area_rng = {{0, 1e10}, {0, 100}};
  part.image_count = 3;
  part.category_slots = 2;
  part.image_positions = {0, 2};
  part.image_ids = {40, 42};
  // The counts run by slot and then by area: slot 0 has 3 and 1, slot 1 has none.
  part.gt_counts = {3, 1, 0, 0};
  part.group_slot = {0, 0, 1};
  part.group_image = {0, 2, 2};
  part.group_detections = {2, 1, 1};
  part.scores = {0.9, 0.5, 0.7, 0.1};
  part.verdict_bytes = 1;
  part.matched = {0x3F, 0x01, 0x00, 0x07};
  part.ignored = {0x00, 0x08, 0x3F, 0x00};
  return part;
}

// Only a UserError becomes text; any other exception leaves this helper and is not mistaken for a
// refusal.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const UserError& e) {
    return e.message;
  }
  return "no error";
}

}  // namespace

TEST(round_trip_keeps_every_field) {
  const PartialEvaluation part = small_part();
  const std::vector<uint8_t> bytes = partial_to_bytes(part);
  const PartialEvaluation back = partial_from_bytes(bytes);
  CHECK_EQ(back.fingerprint, part.fingerprint);
  CHECK_EQ(back.gt_digest, part.gt_digest);
  CHECK_EQ(back.params.cat_ids, part.params.cat_ids);
  CHECK_EQ(back.params.max_dets, part.params.max_dets);
  CHECK_EQ(back.params.area_rng.size(), size_t{2});
  CHECK_EQ(back.image_ids, part.image_ids);
  CHECK_EQ(back.gt_counts, part.gt_counts);
  CHECK_EQ(back.group_detections, part.group_detections);
  CHECK_EQ(back.scores, part.scores);
  CHECK_EQ(back.matched, part.matched);
  CHECK_EQ(back.ignored, part.ignored);
  // Encoding the result again also covers the fields not compared above, such as the thresholds
  // and group_slot.
  CHECK(partial_to_bytes(back) == bytes);
}

TEST(inconsistent_content_behind_a_valid_checksum_is_refused) {
  // Each case spoils one column of a valid part. Image 3 is out of range because the count is 3,
  // while image 1 is in range and in order but not among the positions {0, 2}. The counts {3, 0,
  // 1} still add up to four, so a check of the sum alone would accept them. 0x41 sets bit 6, and
  // only bits 0 to 5 carry verdicts.
  const std::pair<std::function<void(PartialEvaluation&)>, const char*> cases[] = {
      {[](PartialEvaluation& p) { p.group_image[2] = 3; }, "group out of range"},
      {[](PartialEvaluation& p) { p.group_image[1] = 0; }, "groups out of order"},
      {[](PartialEvaluation& p) { p.group_image[1] = 1; },
       "a group lies on an image the part does not cover"},
      {[](PartialEvaluation& p) { p.group_detections = {3, 0, 1}; }, "group detection count"},
      {[](PartialEvaluation& p) { p.matched[1] = 0x41; }, "stray verdict bits"},
      {[](PartialEvaluation& p) { p.image_positions = {2, 0}; },
       "an image position is out of range"},
      {[](PartialEvaluation& p) { p.image_positions = {0, 3}; },
       "image positions out of order or range"},
      {[](PartialEvaluation& p) { p.image_positions = {0, 0}; },
       "image positions out of order or range"},
  };
  for (const auto& [damage, what] : cases) {
    PartialEvaluation part = small_part();
    damage(part);
    // The writer encodes the damaged part without complaint, so the refusal has to come from
    // reading the content.
    const std::vector<uint8_t> bytes = partial_to_bytes(part);
    CHECK_EQ(error_of([&] { partial_from_bytes(bytes); }),
             std::string("damaged partial evaluation: ") + what);
  }
}

TEST(every_truncation_is_refused_without_reading_past_the_end) {
  const std::vector<uint8_t> bytes = partial_to_bytes(small_part());
  // The loop runs from no bytes at all to one byte short of the whole. Any UserError will do; the
  // message is not compared.
  for (size_t n = 0; n < bytes.size(); ++n) {
    const std::span<const uint8_t> cut(bytes.data(), n);
    CHECK(error_of([&] { partial_from_bytes(cut); }) != "no error");
  }
}

// The stored iou type byte is read by the table: every row's value, nothing else.
TEST(stored_iou_type_is_a_row_of_the_table) {
  for (size_t value = 0; value < 256; ++value) {
    PartialEvaluation part = small_part();
    part.params.iou_type = static_cast<IouType>(value);
    const std::vector<uint8_t> bytes = partial_to_bytes(part);
    // The expected outcome is taken from the table itself, so a new row there needs no change
    // here.
    const bool has_row = iou_type_from_byte(static_cast<uint8_t>(value)) != nullptr;
    CHECK_EQ(error_of([&] { partial_from_bytes(bytes); }),
             std::string(has_row ? "no error" : "damaged partial evaluation: bad parameter flags"));
    // The bytes are decoded a second time because error_of throws the result away.
    if (has_row) CHECK(partial_from_bytes(bytes).params.iou_type == part.params.iou_type);
  }
}

TEST(merging_one_part_of_no_detections_gives_zero_recall) {
  // All group and detection columns must be emptied together, since a leftover in one would
  // contradict the others. The ground truth counts stay, and they decide between 0 and -1 below.
  PartialEvaluation part = small_part();
  part.group_slot.clear();
  part.group_image.clear();
  part.group_detections.clear();
  part.scores.clear();
  part.matched.clear();
  part.ignored.clear();
  const PartialEvaluation* parts[] = {&part};
  const RunResult result = merge_partials(parts);
  // Slot 0 has ground truth in both areas: recall 0; slot 1 has none: -1.
  CHECK_EQ(result.recall[0], 0.0);
  // Each slot takes two areas times two max_dets values, so index 4 is the first entry of slot 1.
  CHECK_EQ(result.recall[2 * 2], -1.0);
}

TEST_MAIN()
