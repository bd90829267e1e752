// The record reader of the compact store and the results-file loader.
//
// Errors raised by this file's own rules (missing or duplicate fields, lengths,
// crowd flags, ids, captions) stand where the reader stands once the record or
// array that holds the problem has been given up: past its closing bracket, or
// past the comma that follows it.
#include "tallyframe/compact.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tallyframe/error.hpp"
#include "tallyframe/rle.hpp"
#include "tallyframe/rotated.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {
namespace {

constexpr uint64_t kMaxExactInteger = uint64_t{1} << 53;

enum Field : uint8_t {
  kCaption,
  kId,
  kImageId,
  kCategoryId,
  kBbox,
  kArea,
  kScore,
  kIscrowd,
  kSegmentation,
  kKeypoints,
  kNumKeypoints,
  kFieldCount,
  kUnknown = kFieldCount,
};

constexpr const char* kFieldNames[kFieldCount] = {
    "caption", "id",      "image_id",     "category_id", "bbox",          "area",
    "score",   "iscrowd", "segmentation", "keypoints",   "num_keypoints",
};

// The boxes of a file: decided by its first box, 4 numbers or a rotated box's 5 or 8.
enum class BoxForm : uint8_t { kUnknown, kAxis, kRotated };

inline bool is_number_start(int c) { return c == '-' || static_cast<unsigned>(c - '0') < 10; }

Field match_field(std::string_view key) {
  auto is = [&](const char* name) { return std::memcmp(key.data(), name, key.size()) == 0; };
  switch (key.size()) {
    case 2:
      return is("id") ? kId : kUnknown;
    case 4:
      return is("bbox") ? kBbox : is("area") ? kArea : kUnknown;
    case 5:
      return is("score") ? kScore : kUnknown;
    case 7:
      return is("caption") ? kCaption : is("iscrowd") ? kIscrowd : kUnknown;
    case 8:
      return is("image_id") ? kImageId : kUnknown;
    case 9:
      return is("keypoints") ? kKeypoints : kUnknown;
    case 11:
      return is("category_id") ? kCategoryId : kUnknown;
    case 12:
      return is("segmentation") ? kSegmentation : kUnknown;
    case 13:
      return is("num_keypoints") ? kNumKeypoints : kUnknown;
    default:
      return kUnknown;
  }
}

// One record as read. The box and the spans start uninitialised (clearing the
// whole record per annotation shows in profiles): each is written when its flag
// (or its bit in `seen`) is set, and read only then.
struct Record {
  uint32_t seen = 0;  // bit per Field met so far
  bool caption = false;
  bool has_id = false;
  bool has_area = false;
  bool iscrowd = false;
  double score = 0;
  int64_t id = 0;
  int64_t image_id = 0;
  int64_t category_id = 0;
  double area = 0;
  Bbox bbox;
  BoxForm form = BoxForm::kUnknown;  // the file's, set before the record is read
  uint32_t box_count = 4;            // numbers in the box: 4, or a rotated box's 5 or 8
  double box_rest[4];                // a rotated box's numbers after the fourth
  bool has_keypoints = false;
  bool has_num_keypoints = false;
  bool empty_bbox = false;        // results: "bbox": [] stands for no box
  bool has_segmentation = false;  // results only: a non-null segmentation
  ByteSpan keypoints;
  ByteSpan num_keypoints;
  ByteSpan segmentation;
};

int64_t read_i64(JsonReader& r) {
  const int c = r.peek();
  if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
  if (!is_number_start(c)) r.fail_invalid_type("i64");
  const JsonNumber n = r.read_number();
  if (n.kind == JsonNumber::Kind::kI64) return n.i64;
  if (n.kind == JsonNumber::Kind::kF64) r.fail_invalid_type(json_found::number(n), "i64");
  if (n.u64 > static_cast<uint64_t>(INT64_MAX)) r.fail_invalid_value(json_found::number(n), "i64");
  return static_cast<int64_t>(n.u64);
}

// Results files written by Python's json module may hold NaN and Infinity.
double read_f64(JsonReader& r, bool results) {
  const int c = r.peek();
  if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
  double non_finite;
  if (results && r.read_non_finite(non_finite)) return non_finite;
  if (!is_number_start(c)) r.fail_invalid_type("f64");
  return r.read_number().as_double();
}

// True (and consumes it) when the value at the cursor is null.
bool read_null_if_present(JsonReader& r) {
  if (r.peek() != 'n') return false;
  r.read_null();
  return true;
}

double read_bbox_coordinate(JsonReader& r, bool results) {
  const int c = r.peek();
  if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
  double non_finite;
  if (results && r.read_non_finite(non_finite)) return non_finite;
  if (!is_number_start(c))
    r.fail_invalid_type("a bbox coordinate with an exactly representable integer part");
  const JsonNumber n = r.read_number();
  if ((n.kind == JsonNumber::Kind::kU64 && n.u64 > kMaxExactInteger) ||
      (n.kind == JsonNumber::Kind::kI64 && n.i64 < -static_cast<int64_t>(kMaxExactInteger)))
    r.fail_message("bbox integer exceeds exact float64 range");
  return n.as_double();
}

// A results record may write "bbox": [] for "no box" (`rec.empty_bbox` is then
// set). Unless the file's boxes have 4 numbers, a box may go on to a rotated
// box's 5 or 8 (`rec.box_count`, the rest in `rec.box_rest`).
void read_bbox(JsonReader& r, bool results, Record& rec) {
  const int c = r.peek();
  if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
  if (c != '[') r.fail_invalid_type("an array of length 4");
  r.enter_array();
  double v[4];
  bool first = true;
  for (size_t i = 0; i < 4; ++i) {
    if (!r.array_next(first)) {
      if (results && i == 0) {
        r.array_end();
        rec.empty_bbox = true;
        rec.bbox = {0, 0, 0, 0};
        return;
      }
      r.unwind_array();
      r.fail_invalid_length(
          i, rec.form == BoxForm::kRotated ? "an array of length 5 or 8" : "an array of length 4");
    }
    v[i] = read_bbox_coordinate(r, results);
  }
  rec.bbox = {v[0], v[1], v[2], v[3]};
  rec.box_count = 4;
  if (rec.form != BoxForm::kAxis) {
    while (r.array_next(first)) {
      if (rec.box_count == 8) {
        r.unwind_array();
        r.fail_message("a rotated box has 5 or 8 numbers; this one has more than 8");
      }
      rec.box_rest[rec.box_count++ - 4] = read_bbox_coordinate(r, results);
    }
    const uint32_t n = rec.box_count;
    if ((n == 4 && rec.form == BoxForm::kRotated) || n == 6 || n == 7) {
      r.unwind_array();
      r.fail_invalid_length(n, "an array of length 5 or 8 (a rotated box, as the file's first)");
    }
  }
  r.array_end();
}

// Pull-mode walk of any value, as a value that is tried against several shapes
// is read: strings are fully checked and nesting counts against the budget.
void read_any(JsonReader& r, std::string& scratch) {
  const int c = r.peek();
  switch (c) {
    case 'n':
      r.read_null();
      return;
    case 't':
    case 'f':
      r.read_bool();
      return;
    case '"':
      r.read_string(scratch);
      return;
    case '[': {
      r.enter_array();
      bool first = true;
      while (r.array_next(first)) read_any(r, scratch);
      r.array_end();
      return;
    }
    case '{': {
      r.enter_object();
      bool first = true;
      while (r.object_next_key(first)) {
        r.read_string(scratch);
        r.object_colon();
        read_any(r, scratch);
      }
      r.object_end();
      return;
    }
    default:
      if (is_number_start(c)) {
        r.read_number();
        return;
      }
      r.fail_value_start(c);
  }
}

// Crowd: a boolean, or an integer in the i64 range (true when not zero). Returns
// false when the value has neither form; the caller reports that once it has
// given up the record.
bool read_crowd(JsonReader& r, std::string& scratch, bool& crowd) {
  const int c = r.peek();
  if (c == 't' || c == 'f') {
    crowd = r.read_bool();
    return true;
  }
  if (is_number_start(c)) {
    const JsonNumber n = r.read_number();
    if (n.kind == JsonNumber::Kind::kI64) {
      crowd = n.i64 != 0;
      return true;
    }
    if (n.kind == JsonNumber::Kind::kU64 && n.u64 <= static_cast<uint64_t>(INT64_MAX)) {
      crowd = n.u64 != 0;
      return true;
    }
    return false;
  }
  read_any(r, scratch);
  return false;
}

void read_span(JsonReader& r, bool& has, ByteSpan& span) {
  if (read_null_if_present(r)) return;
  span = r.skip_value_span();
  if (!utf8_valid(r.data() + span.start, span.end - span.start))
    r.fail_here(JsonError::kInvalidUnicode);
  has = true;
}

constexpr const char* kCrowdMismatch = "data did not match any variant of untagged enum Crowd";

// Reads member `field` of a record; false when a crowd flag had neither form.
bool read_member(JsonReader& r, Field field, Record& rec, std::string& scratch, bool results) {
  switch (field) {
    case kCaption:
      r.skip_value();
      rec.caption = true;
      return true;
    case kId:
      if (!read_null_if_present(r)) {
        rec.id = read_i64(r);
        rec.has_id = true;
      }
      return true;
    case kImageId:
      rec.image_id = read_i64(r);
      return true;
    case kCategoryId:
      rec.category_id = read_i64(r);
      return true;
    case kBbox:
      read_bbox(r, results, rec);
      return true;
    case kArea:
      if (!read_null_if_present(r)) {
        rec.area = read_f64(r, results);
        rec.has_area = true;
      }
      return true;
    case kScore:
      if (!read_null_if_present(r)) rec.score = read_f64(r, results);
      return true;
    case kIscrowd:
      if (read_null_if_present(r)) return true;
      return read_crowd(r, scratch, rec.iscrowd);
    case kSegmentation:
      // Results keep where it stands: a result without a box takes its box from it.
      if (results && !read_null_if_present(r)) {
        rec.segmentation = r.skip_value_span();
        rec.has_segmentation = true;
      } else if (!results) {
        r.skip_value();
      }
      return true;
    case kKeypoints:
      read_span(r, rec.has_keypoints, rec.keypoints);
      return true;
    case kNumKeypoints:
      read_span(r, rec.has_num_keypoints, rec.num_keypoints);
      return true;
    default:
      r.skip_value();
      return true;
  }
}

void read_record_object(JsonReader& r, Record& rec, std::string& scratch, bool results) {
  r.enter_object();
  bool first = true;
  while (r.object_next_key(first)) {
    std::string_view key;
    if (!r.read_plain_ascii(key)) key = r.read_string(scratch).text;
    const Field field = match_field(key);
    if (field != kUnknown) {
      if (rec.seen & (1u << field)) {
        r.unwind_object();
        r.fail_message(std::string("duplicate field `") + kFieldNames[field] + "`");
      }
      rec.seen |= 1u << field;
    }
    r.object_colon();
    if (!read_member(r, field, rec, scratch, results)) {
      r.unwind_object();
      r.fail_message(kCrowdMismatch);
    }
  }
  r.object_end();
  // A result's box may be missing: whether it must be there depends on the first
  // result (see finish_result).
  for (const Field required : {kImageId, kCategoryId, kBbox}) {
    if (results && required == kBbox) continue;
    if (!(rec.seen & (1u << required)))
      r.fail_message(std::string("missing field `") + kFieldNames[required] + "`");
  }
}

void read_record_sequence(JsonReader& r, Record& rec, std::string& scratch, bool results) {
  r.enter_array();
  bool first = true;
  for (uint8_t i = 0; i < kFieldCount; ++i) {
    if (!r.array_next(first)) {
      // Elements 0 and 1 may be left off only with everything after them, and the
      // image id, category id and box are required: an array that ends before the
      // box fails at the first required position it lacks.
      if (i <= kBbox) {
        r.unwind_array();
        r.fail_invalid_length(std::max<uint8_t>(i, kImageId), "struct Record with 11 elements");
      }
      break;
    }
    const auto field = static_cast<Field>(i);
    // A null in the caption slot stands for "no caption".
    if (field == kCaption) {
      if (!read_null_if_present(r)) {
        r.skip_value();
        rec.caption = true;
      }
      continue;
    }
    rec.seen |= 1u << field;
    if (!read_member(r, field, rec, scratch, results)) {
      r.unwind_array();
      r.fail_message(kCrowdMismatch);
    }
  }
  r.array_end();
}

// ---- Results whose first record has no box
//
// The COCO loader decides by the first result how to read all of them: with a
// non-empty box, each result's area is its box's; without one, area and box come
// from the mask (a missing box only), or from the extent of all keypoints.
bool has_box(const Record& rec) { return (rec.seen & (1u << kBbox)) && !rec.empty_bbox; }

ResultKind result_kind(const Record& first) {
  if (has_box(first)) return first.box_count == 4 ? ResultKind::kBoxes : ResultKind::kRotated;
  if (first.has_segmentation) return ResultKind::kMasks;
  if (first.has_keypoints) return ResultKind::kKeypoints;
  return ResultKind::kBoxes;  // reported as the missing box
}

struct DerivedBox {
  Bbox box;
  double area;
};

uint32_t read_u32(JsonReader& r, const char* expected) {
  const int c = r.peek();
  if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
  if (!is_number_start(c)) r.fail_invalid_type(expected);
  const JsonNumber n = r.read_number();
  if (n.kind == JsonNumber::Kind::kF64) r.fail_invalid_type(json_found::number(n), expected);
  if (n.kind == JsonNumber::Kind::kI64 || n.u64 > 0xFFFFFFFFull)
    r.fail_invalid_value(json_found::number(n), expected);
  return static_cast<uint32_t>(n.u64);
}

// Area and box of the RLE at `span`, in the mask's own size.
DerivedBox mask_box(const JsonReader& outer, ByteSpan span, std::string& scratch) {
  JsonReader r(outer.data(), span.end, span.start);
  if (r.peek() != '{')
    r.fail_invalid_type("an RLE object (a result without a bbox takes its box from its mask)");
  r.enter_object();
  bool first = true, has_counts = false, has_size = false, compressed = false;
  uint32_t size[2] = {0, 0};
  thread_local std::string text;  // this thread's, reused: one allocation per thread
  std::vector<uint32_t> runs;
  while (r.object_next_key(first)) {
    std::string_view key;
    if (!r.read_plain_ascii(key)) key = r.read_string(scratch).text;
    r.object_colon();
    if (key == "size") {
      if (r.peek() != '[') r.fail_invalid_type("an array of length 2");
      r.enter_array();
      bool first_size = true;
      for (size_t i = 0; i < 2; ++i) {
        if (!r.array_next(first_size)) {
          r.unwind_array();
          r.fail_invalid_length(i, "an array of length 2");
        }
        size[i] = read_u32(r, "a uint32 mask size");
      }
      r.array_end();
      has_size = true;
    } else if (key == "counts") {
      const int c = r.peek();
      if (c == '"') {
        text.assign(r.read_string(scratch).text);
        compressed = true;
      } else if (c == '[') {
        runs.clear();
        r.enter_array();
        bool first_run = true;
        while (r.array_next(first_run)) runs.push_back(read_u32(r, "a uint32 run length"));
        r.array_end();
        compressed = false;
      } else {
        r.fail_invalid_type("RLE counts");
      }
      has_counts = true;
    } else {
      r.skip_value();
    }
  }
  r.object_end();
  if (!has_counts) r.fail_message("RLE segmentation is missing counts");
  if (!has_size) r.fail_message("RLE segmentation is missing size");
  if (compressed) {
    // Read as the string is decoded: no count vector per mask, so the threads
    // deriving boxes do not meet in the allocator.
    try {
      const RleAreaBox derived = rle_area_box_from_string(text, size[0], size[1]);
      return {derived.box, static_cast<double>(derived.area)};
    } catch (const UserError& error) {
      r.fail_message(error.message);  // with the record's position
    }
  }
  const Rle rle{std::move(runs), size[0], size[1]};
  return {rle_to_bbox(rle), static_cast<double>(rle_area(rle))};
}

// Box and area of the extent of every keypoint at `span`, unlabelled ones included.
DerivedBox keypoint_box(const JsonReader& outer, ByteSpan span) {
  JsonReader r(outer.data(), span.end, span.start);
  if (r.peek() != '[') r.fail_invalid_type("x/y/visibility triplets");
  r.enter_array();
  double lo[2] = {0, 0}, hi[2] = {0, 0};
  size_t count[2] = {0, 0};
  size_t i = 0;
  bool first = true;
  while (r.array_next(first)) {
    const int c = r.peek();
    double v;
    if (c == 't' || c == 'f') {
      v = r.read_bool() ? 1.0 : 0.0;
    } else if (is_number_start(c)) {
      v = r.read_number().as_double();
    } else {
      r.fail_invalid_type("a numeric keypoint coordinate");
    }
    const size_t axis = i++ % 3;
    if (axis == 2) continue;
    lo[axis] = count[axis] == 0 ? v : std::min(lo[axis], v);
    hi[axis] = count[axis] == 0 ? v : std::max(hi[axis], v);
    ++count[axis];
  }
  r.array_end();
  if (count[0] == 0 || count[1] == 0)
    r.fail_message("a result without a bbox needs keypoints to take its box from");
  const double w = hi[0] - lo[0], h = hi[1] - lo[1];
  return {{lo[0], lo[1], w, h}, w * h};
}

// A mask result whose area (and box, when it has none) come from its RLE: decoded
// after the walk, on the pool (derive_mask_boxes).
struct PendingMask {
  size_t row;
  ByteSpan segmentation;
  bool has_box;
};

// Completes a result by the rule of the first one: its box (given or derived) in
// `rec.bbox`, and for boxless kinds and rotated boxes its area appended to out.areas
// (for masks a place that derive_mask_boxes fills, the row listed in `pending`).
void finish_result(JsonReader& r, Record& rec, ResultKind kind, RecordColumns& out,
                   std::vector<PendingMask>& pending) {
  switch (kind) {
    case ResultKind::kBoxes:
    case ResultKind::kRotated:
      if (has_box(rec)) {
        if (kind == ResultKind::kRotated) out.areas.push_back(rec.area);  // see read_rotated
        return;
      }
      // At the record's end, where a missing field of a record is reported.
      if (rec.empty_bbox)
        r.fail_invalid_length(
            0, kind == ResultKind::kRotated ? "an array of length 5 or 8" : "an array of length 4");
      r.fail_message("missing field `bbox`");
    case ResultKind::kMasks: {
      if (!rec.has_segmentation) {
        r.unwind_array();
        r.fail_message("missing field `segmentation` (the first result has no bbox)");
      }
      pending.push_back({out.rows.size(), rec.segmentation, has_box(rec)});
      if (!has_box(rec)) rec.bbox = {0, 0, 0, 0};
      out.areas.push_back(0);
      return;
    }
    case ResultKind::kKeypoints: {
      if (!rec.has_keypoints) {
        r.unwind_array();
        r.fail_message("missing field `keypoints` (the first result has no bbox)");
      }
      const DerivedBox derived = keypoint_box(r, rec.keypoints);
      rec.bbox = derived.box;
      out.areas.push_back(derived.area);
      return;
    }
  }
}

// A rotated box's numbers after its fourth to the rotated column (the box column
// takes the four), refused where they are no box; its area, where the record
// has none, is the box's: w * h, or the corners' hull (neither depends on the
// angle's unit or sense), in rec.area.
void read_rotated(JsonReader& r, Record& rec, RecordColumns& out) {
  double numbers[8] = {rec.bbox.x, rec.bbox.y, rec.bbox.w, rec.bbox.h};
  const uint32_t count = rec.box_count;
  std::copy(rec.box_rest, rec.box_rest + (count - 4), numbers + 4);
  if (const char* refusal = rotated_refusal(numbers, count)) {
    r.unwind_array();
    r.fail_message(refusal);
  }
  if (!rec.has_area && count == 5) {
    rec.area = numbers[2] * numbers[3];
  } else if (!rec.has_area) {
    bool not_convex = false;
    rotated_from_numbers(numbers, count, AngleUnit::kDegrees, AngleSense::kCounterClockwise,
                         not_convex, rec.area);
  }
  RotatedRest& rest = out.rotated;
  if (rest.start.empty()) rest.start.push_back(0);
  rest.values.insert(rest.values.end(), numbers + 4, numbers + count);
  rest.start.push_back(rest.values.size());
}

// Decodes the pending masks' RLEs for their areas and boxes, in parallel (each
// decode is independent of the walk once its span is known). A failure is the one
// of the first failing row, as a walk decoding in order would report it.
void derive_mask_boxes(const JsonReader& r, const std::vector<PendingMask>& pending,
                       RecordColumns& out) {
  std::mutex failure_lock;
  size_t failed_at = SIZE_MAX;
  std::exception_ptr failure;
  parallel_for(pending.size(), 256, [&](size_t begin, size_t end) {
    std::string scratch;
    for (size_t i = begin; i < end; ++i) {
      const PendingMask& mask = pending[i];
      try {
        const DerivedBox derived = mask_box(r, mask.segmentation, scratch);
        out.areas[mask.row] = derived.area;
        if (!mask.has_box) out.bboxes[mask.row] = derived.box;
      } catch (const UserError&) {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (i < failed_at) {
          failed_at = i;
          failure = std::current_exception();
        }
        return;  // the rest of this range comes after the failure
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// Before a walk's own failure, a pending mask that fails earlier in the file is
// what a walk decoding in order would have reported.
void check_pending_in_order(const JsonReader& r, const std::vector<PendingMask>& pending) {
  std::string scratch;
  for (const PendingMask& mask : pending) mask_box(r, mask.segmentation, scratch);
}

// Records are alike within a file, so the first few predict how many follow:
// reserving for them (with a little headroom) saves the growth copies and makes
// the final trim unnecessary in the common case.
constexpr size_t kSampleRecords = 1024;

void reserve_from_sample(const JsonReader& r, size_t array_start, bool results,
                         RecordColumns& out) {
  const size_t sampled_bytes = r.offset() - array_start;
  if (sampled_bytes == 0) return;
  const size_t per_record = sampled_bytes / kSampleRecords + 1;
  size_t expected = kSampleRecords + (r.size() - r.offset()) / per_record;
  expected += expected / 32 + 16;
  out.rows.reserve(expected);
  out.bboxes.reserve(expected);
  if (!results) out.gt_meta.reserve(expected);
  if (!out.raw_spans.empty()) out.raw_spans.reserve(expected);
  if (!out.areas.empty()) out.areas.reserve(expected);
  if (!out.rotated.empty()) {
    out.rotated.start.reserve(expected + 1);
    out.rotated.values.reserve(expected * (out.rotated.values.size() / out.rows.size() + 1));
  }
}

// Trims a column whose unused capacity is worth giving back. A small tail left
// over from reserve_from_sample was never written, so it holds no memory, and
// trimming would copy the whole column.
template <class T>
void trim(std::vector<T>& column) {
  if (column.capacity() - column.size() > column.size() / 16 + 64) column.shrink_to_fit();
}

// Where a walk of records stopped: at the array's closing bracket (consumed), or
// before the record at `next` (a limit was reached).
struct WalkEnd {
  bool closed = false;
  size_t next = 0;
};

// What one walk carries from record to record, besides the columns.
struct Walk {
  bool results = false;
  size_t array_start = 0;      // offset of the array's first element
  bool sample_reserve = true;  // reserve the columns from the first records (whole-file walks)
  ResultKind kind = ResultKind::kBoxes;
  BoxForm form = BoxForm::kUnknown;  // kUnknown until the file's first record is read
  std::unordered_set<int64_t>* seen_ids = nullptr;  // ground truth; null: checked after the walk
  std::string scratch;
  std::vector<PendingMask> pending;
};

// The walk of read_record_array: records from the cursor on (`first`: no comma
// before the next one) until the closing bracket, or until `max_rows` rows are in
// `out` or the next record starts at or after `stop_at`.
// Flattened: the per-member helpers above are small and run millions of times
// per file; inlining them all into this loop is worth about 6% of a results load.
[[gnu::flatten]] WalkEnd read_records(JsonReader& r, Walk& walk, RecordColumns& out, bool first,
                                      size_t max_rows = SIZE_MAX, size_t stop_at = SIZE_MAX) {
  const bool results = walk.results;
  while (r.array_next(first)) {
    if (out.rows.size() >= max_rows || r.offset() >= stop_at) return {false, r.offset()};
    if (walk.sample_reserve && out.rows.size() == kSampleRecords)
      reserve_from_sample(r, walk.array_start, results, out);
    Record rec;
    rec.form = walk.form;
    const int start = r.peek();
    if (start == '{') {
      read_record_object(r, rec, walk.scratch, results);
    } else if (start == '[') {
      read_record_sequence(r, rec, walk.scratch, results);
    } else {
      r.fail_invalid_type("struct Record");
    }
    const size_t position = out.rows.size();
    const bool file_first = walk.form == BoxForm::kUnknown;
    if (!results) {
      if (!rec.has_id) {
        r.unwind_array();
        r.fail_message("missing GT id");
      }
      if (walk.seen_ids && !walk.seen_ids->insert(rec.id).second) {
        r.unwind_array();
        r.fail_message("duplicate GT ids require dictionary indexing");
      }
    } else {
      if (rec.caption) {
        r.unwind_array();
        r.fail_message("caption results require caption loading");
      }
      if (file_first) out.result_kind = walk.kind = result_kind(rec);
    }
    if (file_first)
      walk.form = has_box(rec) && rec.box_count != 4 ? BoxForm::kRotated : BoxForm::kAxis;
    const BoxForm form = walk.form;
    if (form == BoxForm::kRotated && has_box(rec)) read_rotated(r, rec, out);
    if (results) finish_result(r, rec, walk.kind, out, walk.pending);
    if (rec.has_keypoints || rec.has_num_keypoints) {
      RawSpans spans;
      if (rec.has_keypoints) spans.keypoints = rec.keypoints;
      if (rec.has_num_keypoints) spans.num_keypoints = rec.num_keypoints;
      spans.has_keypoints = rec.has_keypoints;
      spans.has_num_keypoints = rec.has_num_keypoints;
      out.raw_spans.resize(position);
      out.raw_spans.push_back(spans);
    } else if (!out.raw_spans.empty()) {
      out.raw_spans.emplace_back();
    }
    out.bboxes.push_back(rec.bbox);
    out.rows.push_back({rec.image_id, rec.category_id, rec.score});
    if (results && !(rec.seen & (1u << kScore)) && out.first_without_score == SIZE_MAX)
      out.first_without_score = position;
    if (!results) {
      // A rotated box's record has its area by now (read_rotated).
      const bool area_known = rec.has_area || form == BoxForm::kRotated;
      out.gt_meta.push_back(
          {rec.id, area_known ? rec.area : rec.bbox.w * rec.bbox.h, rec.iscrowd, rec.has_area});
    }
  }
  r.array_end();
  return {true, r.offset()};
}

// ---- the walk split over the pool
//
// Records are independent once the file's first one has decided its kind and box
// form, so the rest of a large array is cut into pieces walked at the same time and
// joined in order. The cuts are guessed by a scan that does not parse (a record's
// closing brace, a comma, the next record's opening brace): a guess may stand inside
// a string. Each piece is walked from its guessed start to the first record that
// starts at or after the next guess, and the cuts hold only when every piece ends
// exactly where the next begins: then, by induction from the first piece (which
// starts where the serial walk stands), every piece started at a true record. When
// anything fails (a cut, a record, a duplicate id), the whole array is walked again
// in one piece, so errors are the serial walk's, message and position alike.

// Below this much input after the first records, one walk is as fast.
constexpr size_t kParallelBytes = size_t{1} << 20;
constexpr size_t kMinPieceBytes = size_t{256} << 10;

inline bool is_json_space(uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The offset of the first `{` at or after `from` that follows `}` and `,` (with
// whitespace between): a guess of where an object record starts; SIZE_MAX if none.
size_t guess_record_start(const char* data, size_t size, size_t from) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  size_t at = from;
  while (at < size) {
    const void* hit = std::memchr(data + at, '}', size - at);
    if (hit == nullptr) return SIZE_MAX;
    size_t p = static_cast<size_t>(static_cast<const char*>(hit) - data) + 1;
    at = p;
    while (p < size && is_json_space(bytes[p])) ++p;
    if (p == size || bytes[p] != ',') continue;
    ++p;
    while (p < size && is_json_space(bytes[p])) ++p;
    if (p < size && bytes[p] == '{') return p;
  }
  return SIZE_MAX;
}

struct Piece {
  size_t begin = 0;        // where its first record starts (guessed, but for the first)
  size_t stop = SIZE_MAX;  // the next piece's begin; SIZE_MAX for the last
  RecordColumns out;
  std::vector<PendingMask> pending;
  WalkEnd end;
  bool failed = false;
};

// Every piece's walk, on the pool. A record the walk refuses only marks its piece:
// the caller walks again in one piece for the error.
void walk_pieces(const JsonReader& r, const Walk& prefix, size_t bytes_per_record,
                 std::vector<Piece>& pieces) {
  parallel_for(pieces.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      Piece& piece = pieces[i];
      Walk walk;
      walk.results = prefix.results;
      walk.array_start = prefix.array_start;
      walk.sample_reserve = false;
      walk.kind = prefix.kind;
      walk.form = prefix.form;
      const size_t span = std::min(piece.stop, r.size()) - piece.begin;
      const size_t expected = span / bytes_per_record + span / bytes_per_record / 16 + 16;
      piece.out.rows.reserve(expected);
      piece.out.bboxes.reserve(expected);
      if (!walk.results) piece.out.gt_meta.reserve(expected);
      if (walk.kind == ResultKind::kMasks || walk.kind == ResultKind::kKeypoints)
        piece.out.areas.reserve(expected);
      JsonReader reader(r.data(), r.size(), piece.begin, r.depth_left());
      try {
        piece.end = read_records(reader, walk, piece.out, true, SIZE_MAX, piece.stop);
        piece.pending = std::move(walk.pending);
      } catch (const UserError&) {
        piece.failed = true;
      }
    }
  });
}

// How many pieces the walks prove, 0 when they prove nothing: each piece ended
// where the next began, until one closed the array (pieces guessed past the
// array's end, in a ground truth's later members, are not part of it).
size_t pieces_held(const std::vector<Piece>& pieces) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    if (piece.failed) return 0;
    if (piece.end.closed) return i + 1;
    if (piece.end.next != piece.stop) return 0;
  }
  return 0;
}

template <class T>
void append_parallel(std::vector<T>& column, const std::vector<const std::vector<T>*>& parts) {
  size_t total = column.size();
  std::vector<size_t> at;
  for (const auto* part : parts) {
    at.push_back(total);
    total += part->size();
  }
  column.resize(total);
  parallel_for(parts.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      std::copy(parts[i]->begin(), parts[i]->end(), column.begin() + static_cast<ptrdiff_t>(at[i]));
  });
}

// Appends the pieces' columns to `out` (which holds the first records), in order.
void join_pieces(std::vector<Piece>& pieces, RecordColumns& out,
                 std::vector<PendingMask>& pending) {
  std::vector<const std::vector<CompactRow>*> rows;
  std::vector<const std::vector<Bbox>*> boxes;
  std::vector<const std::vector<GtMeta>*> meta;
  std::vector<const std::vector<double>*> areas;
  bool spans = !out.raw_spans.empty();
  for (Piece& piece : pieces) {
    rows.push_back(&piece.out.rows);
    boxes.push_back(&piece.out.bboxes);
    meta.push_back(&piece.out.gt_meta);
    areas.push_back(&piece.out.areas);
    spans = spans || !piece.out.raw_spans.empty();
  }
  size_t base = out.rows.size();
  for (Piece& piece : pieces) {
    if (piece.out.first_without_score != SIZE_MAX && out.first_without_score == SIZE_MAX)
      out.first_without_score = base + piece.out.first_without_score;
    for (const PendingMask& mask : piece.pending)
      pending.push_back({base + mask.row, mask.segmentation, mask.has_box});
    if (spans) {
      // A walk's spans column is empty or one entry per row.
      out.raw_spans.resize(base);
      out.raw_spans.insert(out.raw_spans.end(), piece.out.raw_spans.begin(),
                           piece.out.raw_spans.end());
    }
    base += piece.out.rows.size();
  }
  if (spans) out.raw_spans.resize(base);
  append_parallel(out.rows, rows);
  append_parallel(out.bboxes, boxes);
  append_parallel(out.gt_meta, meta);
  append_parallel(out.areas, areas);
  for (Piece& piece : pieces) piece.out = RecordColumns{};
}

// Whether the ground truth's ids are unique, as the serial walk checks them record
// by record: a bitmap over their range when it is dense, else a set.
bool unique_ids(const std::vector<GtMeta>& meta) {
  if (meta.empty()) return true;
  int64_t lo = meta[0].id, hi = meta[0].id;
  for (const GtMeta& m : meta) {
    lo = std::min(lo, m.id);
    hi = std::max(hi, m.id);
  }
  const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (range < 8 * meta.size() + 4096) {
    std::vector<bool> seen(range + 1);
    for (const GtMeta& m : meta) {
      const auto bit = static_cast<size_t>(static_cast<uint64_t>(m.id) - static_cast<uint64_t>(lo));
      if (seen[bit]) return false;
      seen[bit] = true;
    }
    return true;
  }
  std::unordered_set<int64_t> seen;
  seen.reserve(meta.size());
  for (const GtMeta& m : meta)
    if (!seen.insert(m.id).second) return false;
  return true;
}

// The records after the first ones (the walk stands before the record at `next`)
// walked in pieces on the pool and appended to `out`, the cursor then past the
// array's closing bracket; false when the pieces do not hold or the ids are not
// unique (`out` then holds any number of rows, the cursor is unchanged).
bool walk_rest_in_pieces(JsonReader& r, Walk& walk, size_t next, RecordColumns& out) {
  const size_t remaining = r.size() - next;
  const size_t bytes_per_record = std::max<size_t>(1, (next - walk.array_start) / out.rows.size());
  const size_t count =
      std::min(4 * pool_parallelism(), std::max<size_t>(2, remaining / kMinPieceBytes));
  std::vector<Piece> pieces(1);
  pieces[0].begin = next;
  for (size_t k = 1; k < count; ++k) {
    const size_t guess = guess_record_start(r.data(), r.size(), next + remaining / count * k);
    if (guess == SIZE_MAX) break;
    if (guess <= pieces.back().begin) continue;
    pieces.back().stop = guess;
    pieces.emplace_back().begin = guess;
  }
  walk_pieces(r, walk, bytes_per_record, pieces);
  const size_t held = pieces_held(pieces);
  if (held == 0) return false;
  pieces.resize(held);
  join_pieces(pieces, out, walk.pending);
  if (!walk.results && !unique_ids(out.gt_meta)) return false;
  // The last piece consumed the closing bracket; consuming it here as well gives
  // the nesting level back, as the serial walk's array_end does.
  r.seek(pieces.back().end.next - 1);
  r.array_end();
  return true;
}

// Whether the rest of an array is worth walking in pieces: a large remainder of
// object records on more than one thread. Rotated boxes (whose rest column has
// its own offsets) and calls that append to columns holding rows are walked in one.
bool split_pays(const JsonReader& r, const Walk& walk, const WalkEnd& end, bool appending) {
  return !end.closed && !appending && walk.form == BoxForm::kAxis && r.data()[end.next] == '{' &&
         r.size() - end.next >= kParallelBytes && pool_parallelism() > 1;
}

}  // namespace

void read_record_array(JsonReader& r, bool results, RecordColumns& out) {
  const int c = r.peek();
  if (c == JsonReader::kEnd) r.fail_peek(JsonError::kEofWhileParsingValue);
  if (c != '[') r.fail_invalid_type("bbox annotations");
  r.enter_array();
  const bool appending = !out.rows.empty();
  const JsonReader at_start = r;
  std::unordered_set<int64_t> seen_ids;
  Walk walk;
  walk.results = results;
  walk.array_start = r.offset();
  walk.seen_ids = &seen_ids;
  try {
    WalkEnd end = read_records(r, walk, out, true, kSampleRecords);
    if (split_pays(r, walk, end, appending)) {
      if (walk_rest_in_pieces(r, walk, end.next, out)) {
        end.closed = true;
      } else {
        // Again in one piece: the serial walk's rows, or its error.
        r = at_start;
        out = RecordColumns{};
        seen_ids.clear();
        walk.form = BoxForm::kUnknown;
        walk.pending.clear();
      }
    }
    if (!end.closed) read_records(r, walk, out, true);
  } catch (const UserError&) {
    check_pending_in_order(r, walk.pending);
    throw;
  }
  derive_mask_boxes(r, walk.pending, out);
}

size_t CompactStore::column_bytes() const {
  return sizeof(CompactRow) * rows.size() + sizeof(RawSpans) * raw_spans.size() +
         sizeof(Bbox) * bboxes->size() + (gt_meta ? sizeof(GtMeta) * gt_meta->size() : 0) +
         sizeof(double) * areas.size() + sizeof(uint64_t) * rotated.start.size() +
         sizeof(double) * rotated.values.size();
}

size_t rotated_numbers_of(const std::vector<Bbox>& boxes, const RotatedRest& rest, size_t row,
                          double (&out)[8]) {
  const Bbox& b = boxes[row];
  out[0] = b.x;
  out[1] = b.y;
  out[2] = b.w;
  out[3] = b.h;
  const uint64_t begin = rest.start[row], end = rest.start[row + 1];
  std::copy(rest.values.begin() + static_cast<ptrdiff_t>(begin),
            rest.values.begin() + static_cast<ptrdiff_t>(end), out + 4);
  return 4 + static_cast<size_t>(end - begin);
}

CompactStore make_compact_store(FileBuffer snapshot, RecordColumns columns, bool results) {
  CompactStore store;
  store.snapshot = std::move(snapshot);
  trim(columns.rows);
  trim(columns.bboxes);
  trim(columns.raw_spans);
  store.rows = std::move(columns.rows);
  store.bboxes = std::make_shared<const std::vector<Bbox>>(std::move(columns.bboxes));
  if (!results) {
    trim(columns.gt_meta);
    store.gt_meta = std::move(columns.gt_meta);
  }
  store.raw_spans = std::move(columns.raw_spans);
  trim(columns.areas);
  store.areas = std::move(columns.areas);
  trim(columns.rotated.start);
  trim(columns.rotated.values);
  store.rotated = std::move(columns.rotated);
  store.first_without_score = columns.first_without_score;
  store.is_results = results;
  store.result_kind = columns.result_kind;
  return store;
}

CompactStore load_compact_results(FileBuffer snapshot) {
  JsonReader reader(snapshot.begin(), snapshot.size);
  if (reader.peek() == '{')
    reader.fail_invalid_type(
        "an array of detection results (a ground-truth file is loaded with results=False)");
  RecordColumns columns;
  read_record_array(reader, true, columns);
  reader.expect_end();
  return make_compact_store(std::move(snapshot), std::move(columns), true);
}

}  // namespace tallyframe
