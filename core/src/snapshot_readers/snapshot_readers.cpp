// Re-reading segmentations, keypoint arrays and num_keypoints values from the
// snapshot of a CompactBbox.
#include "tallyframe/snapshot_readers.hpp"

#include <string_view>

#include "tallyframe/error.hpp"

namespace tallyframe {
namespace {

// The unsigned subtraction does both range checks at once: a character below '0' wraps to a huge
// value and fails the < 10 test. Only the first character is judged here; read_number deals with
// the rest.
inline bool is_number_start(int c) { return c == '-' || static_cast<unsigned>(c - '0') < 10; }

// One keypoint (or polygon) coordinate: a number, or true / false as 1 / 0.
double read_coordinate(JsonReader& r) {
  const int c = r.peek();
  if (c == 't' || c == 'f') return r.read_bool() ? 1.0 : 0.0;
  if (is_number_start(c)) return r.read_number().as_double();
  // Input that stops here is reported as an early end, not as a value of the wrong type.
  if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
  r.fail_invalid_type("a numeric keypoint coordinate");
}

uint32_t read_run_length(JsonReader& r) {
  constexpr const char* kExpected = "a uint32 run length";
  const int c = r.peek();
  if (!is_number_start(c)) {
    if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
    r.fail_invalid_type(kExpected);
  }
  const JsonNumber n = r.read_number();
  // A number held as kF64 is refused as a wrong type. A negative or too large integer has the
  // right type but a bad value, so 4294967296 fails one check further on.
  if (n.kind == JsonNumber::Kind::kF64) r.fail_invalid_type(json_found::number(n), kExpected);
  if (n.kind == JsonNumber::Kind::kI64 || n.u64 > 0xFFFFFFFFull)
    r.fail_invalid_value(json_found::number(n), kExpected);
  return static_cast<uint32_t>(n.u64);
}

// Coordinates of all rings go into one flat list, and ring_ends holds the running total after each
// ring: rings of 8 and 6 numbers give ends 8 and 14. An empty ring repeats the previous end.
PolygonsSource read_polygons(JsonReader& r) {
  PolygonsSource polygons;
  r.enter_array();
  bool first = true;
  while (r.array_next(first)) {
    if (r.peek() != '[') r.fail_invalid_type("a sequence");
    r.enter_array();
    bool first_coordinate = true;
    while (r.array_next(first_coordinate)) polygons.coords.push_back(read_coordinate(r));
    r.array_end();
    // The limit applies to the total over all rings so far, and has to be tested before the cast,
    // which would silently drop the high bits.
    check(polygons.coords.size() <= 0xFFFFFFFFull, "polygon has more than 2^32 coordinates");
    polygons.ring_ends.push_back(static_cast<uint32_t>(polygons.coords.size()));
  }
  r.array_end();
  return polygons;
}

// Only the counts are taken from the object; the mask's height and width come from the caller's
// image lookup.
MaskSource read_rle(JsonReader& r, std::string& scratch) {
  MaskSource source;
  const bool has_counts = read_member(r, "counts", scratch, [&] {
    const int c = r.peek();
    if (c == '"') {
      // A plain string is read where it lies in the store's bytes, which outlive
      // the rasterising pass; one with escapes is copied out of the scratch.
      std::string_view plain;
      // When this returns false, read_string reads the same value again, so the reader must still
      // stand at the opening quote.
      if (r.read_plain_ascii(plain)) {
        source = CompressedSource{{}, plain, true};
      } else {
        // The text may lie in scratch, which later reads overwrite, so the source needs its own
        // copy.
        source = CompressedSource{std::string(r.read_string(scratch).text)};
      }
    } else if (c == '[') {
      UncompressedSource runs;
      r.enter_array();
      bool first_run = true;
      while (r.array_next(first_run)) runs.counts.push_back(read_run_length(r));
      r.array_end();
      source = std::move(runs);
    } else {
      if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
      r.fail_invalid_type("RLE counts");
    }
  });
  if (!has_counts) r.fail_message("RLE segmentation is missing counts");
  return source;
}

}  // namespace

// Returns false only for null, and then leaves `out` untouched. The first character picks the
// form: rings for '[', RLE for '{'.
bool read_segmentation(JsonReader& r, MaskSource& out, std::string& scratch) {
  const int c = r.peek();
  if (c == 'n') {
    r.read_null();
    return false;
  }
  if (c == '[') {
    out = read_polygons(r);
    return true;
  }
  if (c == '{') {
    out = read_rle(r, scratch);
    return true;
  }
  if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
  r.fail_invalid_type("polygon rings or an RLE object");
}

// Returns the number of triplets read. A fixed_count of 0 accepts any number; otherwise the array
// must match it exactly. Null gives 0 even with a fixed_count, whereas an empty array then fails.
uint64_t read_keypoint_array(JsonReader& r, uint64_t fixed_count, KeypointSink sink,
                             const char* expectation) {
  const int c = r.peek();
  if (c == 'n') {
    r.read_null();
    return 0;
  }
  if (c != '[') {
    if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
    r.fail_invalid_type(expectation);
  }
  r.enter_array();
  uint64_t triplets = 0;
  bool first = true;
  while (r.array_next(first)) {
    // Tested before the extra triplet is read, so a sink never receives more than fixed_count
    // triplets: with a count of 2, a seventh number fails here.
    if (fixed_count != 0 && triplets == fixed_count) r.fail_message("inconsistent keypoint counts");
    const double x = read_coordinate(r);
    if (!r.array_next(first)) {
      r.unwind_array();
      r.fail_message("incomplete keypoint triplet");
    }
    const double y = read_coordinate(r);
    if (!r.array_next(first)) {
      r.unwind_array();
      r.fail_message("incomplete keypoint triplet");
    }
    const double v = read_coordinate(r);
    // Values are stored only once the triplet is complete, so a cut-off one leaves no lone x or y
    // behind. With null sinks the numbers are still parsed and counted, which lets callers
    // validate an array or learn its size.
    if (sink.xy != nullptr) {
      sink.xy->push_back(x);
      sink.xy->push_back(y);
    }
    if (sink.visibility != nullptr) sink.visibility->push_back(v);
    ++triplets;
  }
  r.array_end();
  // Catches arrays that are too short; the test inside the loop has already caught those that are
  // too long.
  if (fixed_count != 0 && triplets != fixed_count) r.fail_message("inconsistent keypoint counts");
  return triplets;
}

uint64_t read_keypoint_span(const CompactStore& store, ByteSpan span, uint64_t fixed_count,
                            KeypointSink sink, const char* expectation) {
  JsonReader r(store.snapshot.begin(), span.end, span.start);
  const uint64_t triplets = read_keypoint_array(r, fixed_count, sink, expectation);
  // The array must fill the span; anything left after it is an error.
  r.expect_end();
  return triplets;
}

int64_t read_num_keypoints_span(const CompactStore& store, ByteSpan span) {
  JsonReader r(store.snapshot.begin(), span.end, span.start);
  const int c = r.peek();
  int64_t value = 0;
  bool matched = false;
  if (c == 't' || c == 'f') {
    value = r.read_bool() ? 1 : 0;
    matched = true;
  } else if (is_number_start(c)) {
    const JsonNumber n = r.read_number();
    if (n.kind == JsonNumber::Kind::kI64) {
      value = n.i64;
      // Negative integers are accepted as they stand. Fractions and integers above INT64_MAX leave
      // `matched` false and are refused below.
      matched = true;
    } else if (n.kind == JsonNumber::Kind::kU64 && n.u64 <= static_cast<uint64_t>(INT64_MAX)) {
      value = static_cast<int64_t>(n.u64);
      matched = true;
    }
  } else {
    r.skip_value();
  }
  if (!matched) r.fail_message("data did not match any variant of untagged enum Crowd");
  r.expect_end();
  return value;
}

// Leaves the reader just inside the annotation array: the top-level array for results, the
// "annotations" member for ground truth. The caller then alternates next() with consuming one
// record, and calls finish() after the last.
AnnotationWalk::AnnotationWalk(const CompactStore& store)
    : reader_(store.snapshot.begin(), store.snapshot.size), results_(store.is_results) {
  if (!results_) {
    // The store loaded, so the document is an object holding one annotation array.
    check(reader_.peek() == '{', "ground-truth snapshot is not an object");
    reader_.enter_object();
    skip_members_until_annotations();
  }
  if (reader_.peek() == JsonReader::kEnd) reader_.fail_peek(JsonError::kEofWhileParsingValue);
  if (reader_.peek() != '[') reader_.fail_invalid_type("bbox annotations");
  reader_.enter_array();
}

// Returns right after the colon, with the array still unread. first_member_ keeps the state of the
// outer object, so that finish() can go on from the same place.
void AnnotationWalk::skip_members_until_annotations() {
  while (reader_.object_next_key(first_member_)) {
    const JsonString key = reader_.read_string(scratch_);
    reader_.object_colon();
    if (key.text == "annotations") return;
    reader_.skip_value();
  }
  internal_fault("ground-truth snapshot without annotations");
}

// Call this once the records are used up. For ground truth it also walks the members after the
// annotations, so the document is read to its end.
void AnnotationWalk::finish() {
  reader_.array_end();
  if (!results_) {
    while (reader_.object_next_key(first_member_)) {
      reader_.read_string(scratch_);
      reader_.object_colon();
      reader_.skip_value();
    }
    reader_.object_end();
  }
  reader_.expect_end();
}

}  // namespace tallyframe
