// The compact store's record reader: both record forms, columns, spans and the
// messages with their positions.
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/compact.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

using namespace tallyframe;

namespace {

// Loads `text` as a results file, or reads it as a ground-truth annotation array.
std::string load(const std::string& text, bool results, RecordColumns* out = nullptr) {
  // Failures come back as the message text, so a table of cases can compare one string whether the
  // read succeeds or not.
  RecordColumns columns;
  try {
    if (results) {
      // This path goes through the whole file loader and copies the store's columns over; gt_meta
      // is not among them and stays empty for results.
      CompactStore store = load_compact_results(file_buffer_of(text));
      columns.rows = store.rows;
      columns.bboxes = *store.bboxes;
      columns.raw_spans = store.raw_spans;
      columns.areas = store.areas;
      columns.rotated = store.rotated;
    } else {
      JsonReader reader(text.data(), text.size());
      read_record_array(reader, false, columns);
      // The array reader stops behind the closing bracket, so text after the array is noticed only
      // by this call.
      reader.expect_end();
    }
  } catch (const UserError& e) {
    return e.message;
  }
  // On a failure the caller's columns keep what they held before.
  if (out) *out = columns;
  return "ok";
}

struct Case {
  const char* input;
  const char* expected;
};

// Members without the surrounding braces, so that a case can put others before or after them. The
// box is 10 by 20, which makes 200 the area where a record gives none.
const char* const kBox = "\"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 10, 20]";

}  // namespace

// The first record is an object, the second the positional form, in which the box is element 4 and
// the score element 6, counted from 0. An unknown member such as extra is skipped with everything
// nested in it.
TEST(results_records_and_columns) {
  RecordColumns columns;
  const std::string text =
      "[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0.5, 10, 20], \"score\": 0.9, "
      "\"extra\": {\"x\": [1]}},\n"
      " [null, null, 3, 4, [1, 2, 3, 4], null, 7]]";
  CHECK_EQ(load(text, true, &columns), std::string("ok"));
  CHECK_EQ(columns.rows.size(), size_t{2});
  CHECK_EQ(columns.rows[0].image_id, int64_t{1});
  CHECK_EQ(columns.rows[0].score, 0.9);
  CHECK(columns.bboxes[0] == (Bbox{0, 0.5, 10, 20}));
  CHECK_EQ(columns.rows[1].category_id, int64_t{4});
  CHECK_EQ(columns.rows[1].score, 7.0);
  // No record has keypoints, so the span column is never started.
  CHECK(columns.raw_spans.empty());
}

// Four ways of giving the metadata. Record 0 has no area and gets 10 * 20 = 200, record 1 gives
// its own area and a crowd flag of 2, which counts as true, record 2 is positional with its id at
// element 1, and record 3 uses a boolean flag. Its caption is a number and is accepted, as ground
// truth does not use it here.
TEST(ground_truth_meta_and_spans) {
  RecordColumns columns;
  const std::string text =
      std::string("[{\"id\": 5, ") + kBox + "}, {\"id\": 6, " + kBox +
      ", \"area\": 3, \"iscrowd\": 2, \"keypoints\": [1, 2, 2] , \"num_keypoints\": 1},"
      "[null, 7, 1, 2, [0, 0, 1, 1]], {\"id\": 8, \"iscrowd\": true, \"caption\": 1, " +
      kBox + "}]";
  CHECK_EQ(load(text, false, &columns), std::string("ok"));
  CHECK_EQ(columns.gt_meta.size(), size_t{4});
  CHECK_EQ(columns.gt_meta[0].area, 200.0);
  CHECK(!columns.gt_meta[0].iscrowd);
  CHECK_EQ(columns.gt_meta[1].area, 3.0);
  CHECK(columns.gt_meta[1].iscrowd);
  CHECK_EQ(columns.gt_meta[2].id, int64_t{7});
  CHECK(columns.gt_meta[3].iscrowd);
  // The column starts at record 1, the first with keypoints. Record 0 gets an empty entry then and
  // records 2 and 3 get theirs afterwards, so the index of a span entry is always the index of its
  // record.
  CHECK_EQ(columns.raw_spans.size(), size_t{4});  // padded before, filled after
  CHECK(!columns.raw_spans[0].has_keypoints);
  const RawSpans& spans = columns.raw_spans[1];
  CHECK(spans.has_keypoints && spans.has_num_keypoints);
  // A span is a pair of byte offsets into the text, with the end excluded. It covers exactly the
  // value: the blank that follows the bracket in the input is not part of it.
  CHECK_EQ(text.substr(spans.keypoints.start, spans.keypoints.end - spans.keypoints.start),
           std::string("[1, 2, 2]"));
  CHECK_EQ(
      text.substr(spans.num_keypoints.start, spans.num_keypoints.end - spans.num_keypoints.start),
      std::string("1"));
  CHECK(!columns.raw_spans[3].has_keypoints && !columns.raw_spans[3].has_num_keypoints);
}

TEST(bbox_coordinates) {
  // Integers are exact in a float64 up to 2^53 = 9007199254740992. That value passes, while the
  // next one is refused with either sign. The same digits written with a fraction pass, and so
  // does 2^64. In the second case the first box has four numbers, so a fifth in a later box is
  // surplus text, not a rotated box.
  const Case cases[] = {
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, 3]}]",
       "invalid length 3, expected an array of length 4 at line 1 column 52"},
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, 3, 4]}, [null, null, 1, 2, [1, 2, "
       "3, 4, 5]]]",
       "trailing characters at line 1 column 91"},
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, 9007199254740993, 4]}]",
       "bbox integer exceeds exact float64 range at line 1 column 66"},
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, -9007199254740993, 4]}]",
       "bbox integer exceeds exact float64 range at line 1 column 67"},
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, 9007199254740992, 4]}]", "ok"},
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, 18446744073709551616, 4]}]", "ok"},
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, 9007199254740993.0, 4]}]", "ok"},
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, null, 3, 4]}]",
       "invalid type: null, expected a bbox coordinate with an exactly representable integer part "
       "at line 1 column 51"},
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": {}}]",
       "invalid type: map, expected an array of length 4 at line 1 column 43"},
  };
  for (const auto& c : testing::rows(cases)) CHECK_EQ(load(c.input, true), std::string(c.expected));
}

// The first box decides: a rotated box's 5 or 8 numbers make every box of the
// file one, with its area from the box where the record gives none.
TEST(rotated_boxes) {
  RecordColumns columns;
  const std::string results =
      "[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [5, 5, 4, 2, 30], \"score\": 1},"
      " {\"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 4, 0, 4, 3, 0, 3], \"score\": 1},"
      " {\"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 1, 1, 0], \"area\": 9}]";
  CHECK_EQ(load(results, true, &columns), std::string("ok"));
  // The offsets grow by the numbers a box has beyond four: 1 for five numbers, 4 for eight, 1
  // again for the last. Hence 0, 1, 5, 6, with one entry more than there are boxes.
  CHECK(columns.rotated.start == (std::vector<uint64_t>{0, 1, 5, 6}));
  // Room for the longer form; the call returns how many entries it filled, 5 or 8.
  double numbers[8];
  CHECK_EQ(rotated_numbers_of(columns.bboxes, columns.rotated, 0, numbers), size_t{5});
  CHECK_EQ(numbers[4], 30.0);
  CHECK_EQ(rotated_numbers_of(columns.bboxes, columns.rotated, 1, numbers), size_t{8});
  CHECK_EQ(numbers[2], 4.0);
  CHECK_EQ(numbers[5], 3.0);
  // The first area is 4 * 2 = 8, whatever the angle, the second that of a 4 by 3 rectangle given
  // by its corners. The third record states 9, which wins over the 1 * 1 of its box.
  CHECK(columns.areas == (std::vector<double>{8, 12, 9}));

  RecordColumns truth;
  const std::string gt =
      "[{\"id\": 1, \"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 2, 0, 2, 2, 0, 2]},"
      " {\"id\": 2, \"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 1, 3, 3, 45], "
      "\"area\": 7}]";
  CHECK_EQ(load(gt, false, &truth), std::string("ok"));
  CHECK_EQ(truth.gt_meta[0].area, 4.0);
  // The area of 4 was filled in from the corners; has_area still tells that the record itself did
  // not give one.
  CHECK(!truth.gt_meta[0].has_area);
  CHECK_EQ(truth.gt_meta[1].area, 7.0);

  // Both lengths are tried against the first box of a file and a later one: six numbers fit
  // neither form, and four are refused once a rotated box came first. A negative side is refused
  // as well.
  const Case refused[] = {
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, 3, 4, 5, 6]}]",
       "invalid length 6, expected an array of length 5 or 8 (a rotated box, as the file's first) "
       "at line 1 column 61"},
      {"[[null, null, 1, 2, [1, 2, 3, 4, 5]], [null, null, 1, 2, [1, 2, 3, 4]]]",
       "invalid length 4, expected an array of length 5 or 8 (a rotated box, as the file's first) "
       "at line 1 column 69"},
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [1, 2, 3, -4, 5]}]",
       "a rotated box has a negative height at line 1 column 61"},
  };
  for (const auto& c : testing::rows(refused))
    CHECK_EQ(load(c.input, true), std::string(c.expected));
}

// Masks are decoded after the walk, on the pool; a failure is still the first
// failing record's, also when the walk fails later in the file.
TEST(mask_results_fail_at_their_first_bad_record) {
  const std::string good =
      "{\"image_id\": 1, \"category_id\": 1, \"score\": 1, \"segmentation\": {\"size\": [4, 4], "
      "\"counts\": \"04\"}}";
  const std::string no_counts =
      "{\"image_id\": 1, \"category_id\": 1, \"score\": 1, \"segmentation\": {\"size\": [4, 4]}}";
  const std::string no_size =
      "{\"image_id\": 1, \"category_id\": 1, \"score\": 1, \"segmentation\": {\"counts\": "
      "\"04\"}}";
  // Column 176 is the brace that closes the second record's segmentation: the bracket, the 95
  // characters of the good record and the separator take 98 columns, and the brace is character 78
  // of the next record. The position must survive although the mask is decoded after the walk.
  const std::string first_bad = "RLE segmentation is missing counts at line 1 column 176";
  CHECK_EQ(load("[" + good + ", " + no_counts + ", " + no_size + "]", true), first_bad);
  // The walk itself breaks on the last record, yet the bad mask comes earlier in the file and has
  // to win. The check after this one leaves the bad mask out, so there the walk's own message is
  // the one reported.
  CHECK_EQ(load("[" + good + ", " + no_counts + ", " + good + ", {\"image_id\": ]", true),
           first_bad);
  CHECK_EQ(load("[" + good + ", {\"image_id\": ]", true),
           std::string("expected value at line 1 column 112"));
  // Many masks, decoded in parallel ranges: each row keeps its own area.
  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += (i ? ", " : "") + good;
  RecordColumns columns;
  CHECK_EQ(load(many + "]", true, &columns), std::string("ok"));
  CHECK_EQ(columns.areas.size(), size_t{5000});
  // All records are the same, so a row whose area or box was lost or left unset by a parallel
  // range would differ from row 0.
  CHECK(columns.areas[4999] == columns.areas[0] && columns.bboxes[4999] == columns.bboxes[0]);
}

TEST(record_messages) {
  // These cases also fix which error wins. A record lacking a required field is reported as such
  // even if it has a caption. The caption refusal comes once the record is complete and the reader
  // has moved to the next token, so column 75 is the blank before the 5, and that 5 is not
  // reported. In the positional form 2 elements are too few, 5 are enough and a twelfth is
  // surplus.
  const Case results[] = {
      {"[{\"image_id\": 1, \"category_id\": 2}]", "missing field `bbox` at line 1 column 34"},
      {"[{\"category_id\": 2}]", "missing field `image_id` at line 1 column 19"},
      {"[{\"image_id\": 1, \"image_id\": 1}]", "duplicate field `image_id` at line 1 column 27"},
      {"[{\"image_id\": \"1\"}]", "invalid type: string \"1\", expected i64 at line 1 column 17"},
      {"[{\"image_id\": 1.0}]",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 17"},
      {"[{\"image_id\": 9223372036854775808}]",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {"[{\"score\": \"x\"}]", "invalid type: string \"x\", expected f64 at line 1 column 14"},
      {"[{\"caption\": null}]", "missing field `image_id` at line 1 column 18"},
      {"[5]", "invalid type: integer `5`, expected struct Record at line 1 column 2"},
      {"{}",
       "invalid type: map, expected an array of detection results (a ground-truth file is "
       "loaded with results=False) at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[null, 7]", "invalid type: null, expected struct Record at line 1 column 5"},
      {"[[null, 7]]",
       "invalid length 2, expected struct Record with 11 elements at line 1 column 10"},
      {"[[null, 7, 1, 2, [0, 0, 1, 1], 1, 1, 0, null, null, null, 12]]",
       "trailing characters at line 1 column 59"},
      {"[[null, 7, 1, 2, [0, 0, 1, 1]]] x", "trailing characters at line 1 column 33"},
      {"[[\"c\", 7, 1, 2, [0, 0, 1, 1]]]",
       "caption results require caption loading at line 1 column 30"},
      {"[{\"caption\": null, \"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 1, 1]}, 5]",
       "caption results require caption loading at line 1 column 75"},
      {"[{\"iscrowd\": 0.0, \"image_id\": 1}]",
       "data did not match any variant of untagged enum Crowd at line 1 column 16"},
      {"[{\"keypoints\": \"\xFF\"}]", "invalid unicode code point at line 1 column 18"},
      {"[{\"segmentation\": [[[[\"\xFF\"]]]], \"keypoints\": nul}]",
       "expected ident at line 1 column 48"},
  };
  for (const auto& c : testing::rows(results))
    CHECK_EQ(load(c.input, true), std::string(c.expected));
  // An id of null counts as missing, and the error belongs to the first record even though an
  // empty one follows. A repeated id is reported behind the second record that uses it. A caption,
  // refused for results, is accepted here.
  const Case truth[] = {
      {"[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 1, 1]}]",
       "missing GT id at line 1 column 57"},
      {"[{\"id\": null, \"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 1, 1]}, {}]",
       "missing GT id at line 1 column 70"},
      {"[{\"id\": 5, \"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 1, 1]},"
       " {\"id\": 5, \"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 1, 1]}]",
       "duplicate GT ids require dictionary indexing at line 1 column 132"},
      {"[{\"id\": 5, \"caption\": \"x\", \"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 1, "
       "1]}]",
       "ok"},
  };
  for (const auto& c : testing::rows(truth))
    CHECK_EQ(load(c.input, false), std::string(c.expected));
}

TEST(store_sizes) {
  CompactStore store = load_compact_results(file_buffer_of(
      "[{\"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 1, 1]},"
      " {\"image_id\": 1, \"category_id\": 2, \"bbox\": [0, 0, 1, 1], \"keypoints\": [1, 2, 0]}]"));
  CHECK_EQ(store.annotation_count(), size_t{2});
  // A row takes 24 + 32 + 48 = 104 bytes over three columns, 208 for both. The span column counts
  // for the first record too, because the keypoints of the second one gave it an empty entry.
  CHECK_EQ(store.column_bytes(), size_t{2 * (24 + 32 + 48)});
  CHECK(!store.gt_meta.has_value());
  CHECK(store.raw_spans[1].has_keypoints && !store.raw_spans[0].has_keypoints);
}

// ---- large arrays, walked in pieces on the pool

namespace {

// What a large array holds besides its records: nothing, strings that look like
// a record's end and start (`}, {`: a cut guessed there fails to read), or lists
// of objects whose second is a record in all but place (a cut guessed there reads
// as records until the list ends).
enum class Traps { kNone, kStrings, kNestedLists };

// A few megabytes of records of every kind of member the walk keeps.
std::string large_records(bool results, bool masks, uint32_t seed, Traps traps = Traps::kNone) {
  // The messages with fixed line and column numbers in the tests below depend on this exact text.
  // Adding, removing or reordering a draw shifts all that follows it, and those numbers with it.
  testing::Rng rng(seed);
  std::string text = "[";
  for (int i = 0; i < 40000; ++i) {
    // About one separator in seven breaks the line, so positions have to be right in the line
    // number as well as in the column. It also means that a search for a comma, blank and brace
    // finds only the separators without a break.
    if (i) text += rng() % 7 == 0 ? ",\n  " : ", ";
    text += "{";
    // Ids run 1, 4, 7 and so on without a repeat; record 10 has id 31 and record 33333 has id
    // 100000.
    if (!results) text += "\"id\": " + std::to_string(i * 3 + 1) + ", ";
    // One draw per statement: the order of a + b's operands is the compiler's.
    const auto image = rng() % 500;
    const auto category = rng() % 80;
    text +=
        "\"image_id\": " + std::to_string(image) + ", \"category_id\": " + std::to_string(category);
    if (masks) {
      text += ", \"segmentation\": {\"size\": [20, 30], \"counts\": \"" +
              std::string(rng() % 2 ? "0`0" : "a03") + "\"}";
    } else {
      const auto x = rng() % 600;
      const auto y = rng() % 400;
      const auto h = rng() % 90 + 1;
      text += ", \"bbox\": [" + std::to_string(x) + ".25, " + std::to_string(y) + ", 10.5, " +
              std::to_string(h) + "]";
    }
    // Record 31000 is the one result without a score, far enough into the array to test that its
    // index is counted from the start of the array and not from the start of a piece.
    if (results && i != 31000) text += ", \"score\": 0." + std::to_string(rng() % 100000);
    // The kind is tested before the draw, so a text without traps takes no number here and keeps
    // its layout.
    if (traps == Traps::kStrings && rng() % 50 == 0)
      text += ", \"note\": \"a}, {\\\"image_id\\\": 1}\"";
    if (traps == Traps::kNestedLists && rng() % 3 == 0)
      text +=
          ", \"extra\": [{\"a\": 1}, {\"id\": 1, \"image_id\": 5, \"category_id\": 1, "
          "\"bbox\": [1, 2, 3, 4], \"score\": 1}]";
    // Keypoints are rare on purpose: pieces have to agree on where the span column starts and on
    // the empty entries between the records that have them.
    if (rng() % 40 == 0) text += ", \"keypoints\": [1, 2, 2, 3, 4, 1], \"num_keypoints\": 2";
    // About two records in three give no area, so both settings of has_area occur throughout the
    // array.
    if (!results && rng() % 3 == 0) text += ", \"area\": " + std::to_string(rng() % 1000);
    if (!results && rng() % 9 == 0) text += ", \"iscrowd\": 1";
    text += "}";
  }
  return text + "]";
}

// The columns of `text` read as the top-level array, or its message.
std::string read_columns(const std::string& text, bool results, RecordColumns& columns) {
  // Starting from empty columns lets a caller pass the same object again after an earlier read.
  columns = RecordColumns{};
  try {
    JsonReader reader(text.data(), text.size());
    read_record_array(reader, results, columns);
    reader.expect_end();
  } catch (const UserError& e) {
    return e.message;
  }
  return "ok";
}

// `text` read on one thread and on the whole pool: the same columns or the same message.
void check_same_in_pieces(const std::string& text, bool results, const std::string& expected) {
  // The reference is the read with a limit of 1. The limit of 0 set after it brings the whole pool
  // back and must come before the second read, which otherwise would compare the serial walk with
  // itself. Both are also held against the expected result, so a mistake they share shows up too.
  RecordColumns serial, pieces;
  set_pool_thread_limit(1);
  const std::string serial_result = read_columns(text, results, serial);
  set_pool_thread_limit(0);
  const std::string pieces_result = read_columns(text, results, pieces);
  CHECK_EQ(serial_result, expected);
  CHECK_EQ(pieces_result, expected);
  if (expected != "ok") return;  // the columns of a failed read are not defined
  CHECK_EQ(pieces.rows.size(), serial.rows.size());
  // The bound on both sizes keeps the loop inside the shorter column when the size check before it
  // has failed.
  for (size_t i = 0; i < serial.rows.size() && i < pieces.rows.size(); ++i) {
    CHECK(pieces.rows[i].image_id == serial.rows[i].image_id &&
          pieces.rows[i].category_id == serial.rows[i].category_id &&
          pieces.rows[i].score == serial.rows[i].score && pieces.bboxes[i] == serial.bboxes[i]);
  }
  CHECK(pieces.areas == serial.areas);
  CHECK_EQ(pieces.gt_meta.size(), serial.gt_meta.size());
  for (size_t i = 0; i < serial.gt_meta.size() && i < pieces.gt_meta.size(); ++i) {
    const GtMeta &a = pieces.gt_meta[i], &b = serial.gt_meta[i];
    CHECK(a.id == b.id && a.area == b.area && a.iscrowd == b.iscrowd && a.has_area == b.has_area);
  }
  CHECK_EQ(pieces.raw_spans.size(), serial.raw_spans.size());
  for (size_t i = 0; i < serial.raw_spans.size() && i < pieces.raw_spans.size(); ++i) {
    const RawSpans &a = pieces.raw_spans[i], &b = serial.raw_spans[i];
    // Offsets are compared only where the flags say they are set. They count from the start of the
    // whole text, so a piece that counted from its own start would fail here.
    CHECK(a.has_keypoints == b.has_keypoints && a.has_num_keypoints == b.has_num_keypoints &&
          (!a.has_keypoints || a.keypoints == b.keypoints) &&
          (!a.has_num_keypoints || a.num_keypoints == b.num_keypoints));
  }
  // An index into the whole array, which a piece can know only after the records before it have
  // been counted.
  CHECK_EQ(pieces.first_without_score, serial.first_without_score);
  CHECK(pieces.result_kind == serial.result_kind);
}

// `text` with the bytes at the n-th occurrence of `from` replaced by `to`.
std::string replace_nth(std::string text, const std::string& from, const std::string& to,
                        size_t n) {
  // The count n starts at 0, so 0 replaces the first occurrence. If there are fewer occurrences
  // the check fails and the text comes back unchanged.
  size_t at = text.find(from);
  for (size_t i = 0; i < n && at != std::string::npos; ++i) at = text.find(from, at + 1);
  CHECK(at != std::string::npos);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST(large_arrays_read_in_pieces_as_in_one) {
  for (const bool results : {true, false}) {
    // Seed 8 is the ground truth text and seed 7 the box results that the failure tests below read
    // again, so these two are known to load before a fault is put into them.
    const std::string text = large_records(results, false, results ? 7 : 8);
    check_same_in_pieces(text, results, "ok");
    for (const Traps traps : {Traps::kStrings, Traps::kNestedLists})
      check_same_in_pieces(large_records(results, false, 3, traps), results, "ok");
  }
  // Masks take the separate path of being decoded after the walk, so they need a large array of
  // their own.
  check_same_in_pieces(large_records(true, true, 9), true, "ok");
}

// A fault anywhere (in the first records, in any piece, near a cut, in the last
// record, an RLE decoded after the walk) is reported as the walk in one piece
// reports it: the first faulty record's message at its position.
TEST(large_arrays_fail_in_pieces_as_in_one) {
  const std::string boxes = large_records(true, false, 7);
  struct Fault {
    const char* from;
    const char* to;
    size_t occurrence;
    const char* expected;
  };
  // An occurrence is mostly a record number, as the member appears once in a record: a doubled
  // category in records 500 and 21000, and a fifth box number in the very last one. The others put
  // a bare number between two records, turn an image id into a fraction and cut off the closing
  // bracket. An empty expectation means that the message is taken from the read on one thread.
  const Fault faults[] = {
      {"\"category_id\"", "\"category_id\": 1, \"category_id\"", 500,
       "duplicate field `category_id` at line 65 column 315"},
      {"\"category_id\"", "\"category_id\": 1, \"category_id\"", 21000, ""},
      {"\"bbox\": [", "\"bbox\": [1, ", 39999, ""},
      {", {", ", 5, {", 12000, ""},
      {"\"image_id\": 4", "\"image_id\": 4.5", 3000, ""},
      {"}]", "}", 0, "EOF while parsing a list at line 5630 column 353"},
  };
  for (const auto& fault : testing::rows(faults)) {
    const std::string text = replace_nth(boxes, fault.from, fault.to, fault.occurrence);
    std::string expected = fault.expected;
    if (expected.empty()) {
      RecordColumns columns;
      set_pool_thread_limit(1);
      expected = read_columns(text, true, columns);
      set_pool_thread_limit(0);
      // Guards the table itself: a replacement that leaves the text valid would otherwise pass as
      // a fault reported alike by both reads.
      CHECK(expected != "ok");
    }
    check_same_in_pieces(text, true, expected);
  }
  // Two bad masks: the first one's message, wherever the pieces fall.
  const std::string masks = large_records(true, true, 9);
  // The later mask is renamed first. Done the other way round, the occurrence at 2000 would be
  // gone and 33000 would mean the record after it.
  const std::string two_bad =
      replace_nth(replace_nth(masks, "\"counts\"", "\"c\"", 33000), "\"counts\"", "\"c\"", 2000);
  RecordColumns columns;
  CHECK_EQ(read_columns(two_bad, true, columns).find("RLE segmentation is missing counts"),
           size_t{0});
  check_same_in_pieces(two_bad, true, read_columns(two_bad, true, columns));
  // Ground truth: a duplicate id far from its first use.
  const std::string truth = large_records(false, false, 8);
  // Record 33333 takes the id of record 10. The two are far apart, so the repeat has to be found
  // even when no single piece contains both.
  check_same_in_pieces(replace_nth(truth, "\"id\": 100000,", "\"id\": 31,", 0), false,
                       "duplicate GT ids require dictionary indexing at line 4782 column 593");
}

// An annotation array followed by more of the document (as in a ground-truth file,
// whose later members look like records to the guessed cuts): the walk ends at
// the array's end and gives its nesting level back.
TEST(large_arrays_end_where_the_array_ends) {
  const std::string truth = large_records(false, false, 8);
  // A list of small objects follows the array, then 126 opening brackets. With the outer array
  // that makes 127 levels, so a single level left over from the records would break the last
  // check.
  std::string tail = ", [{\"id\": 1, \"name\": \"a\"}, {\"id\": 2, \"name\": \"b\"}], ";
  for (int i = 0; i < 126; ++i) tail += "[";
  const std::string text = "[" + truth + tail + "1" + std::string(126, ']') + "]";
  // First the walk in one piece, then on the whole pool; both must leave the reader at the same
  // place.
  for (const size_t limit : {size_t{1}, size_t{0}}) {
    set_pool_thread_limit(limit);
    JsonReader reader(text.data(), text.size());
    reader.enter_array();
    RecordColumns columns;
    read_record_array(reader, false, columns);
    CHECK_EQ(columns.rows.size(), size_t{40000});
    // The array just read was the first element of the outer one, so array_next has to expect a
    // comma here.
    bool first = false;
    CHECK(reader.array_next(first));
    reader.skip_value();
    CHECK(reader.array_next(first));
    std::string message;
    try {
      reader.check_value();
    } catch (const UserError& e) {
      message = e.message;
    }
    CHECK_EQ(message, std::string());  // 127 levels, the most the budget allows
  }
  set_pool_thread_limit(0);
}

TEST_MAIN()
