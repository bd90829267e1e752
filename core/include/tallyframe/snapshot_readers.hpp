// Readers of annotation values kept in a CompactBbox snapshot: segmentations
// (for mask evaluation), keypoint arrays and num_keypoints values (for keypoint
// evaluation), and the walk to the snapshot's annotation array.
//
// Every reader works on the JSON reader positioned in the snapshot (or started at
// a span inside it), so each failure is a UserError{kValue} carrying the line and
// column of the snapshot. Nothing here touches Python: these readers run with the
// interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tallyframe/compact.hpp"
#include "tallyframe/json_reader.hpp"
#include "tallyframe/mask_pipeline.hpp"

namespace tallyframe {

// At an object: calls `read()` at the value of its member `name` and skips the
// other members; a second `name` fails with "duplicate field `name`". Returns
// whether the member was there.
template <class Read>
bool read_member(JsonReader& r, std::string_view name, std::string& scratch, Read&& read) {
  bool seen = false;
  r.enter_object();
  bool first = true;
  while (r.object_next_key(first)) {
    std::string_view key;
    if (!r.read_plain_ascii(key)) key = r.read_string(scratch).text;
    r.object_colon();
    if (key != name) {
      r.skip_value();
      continue;
    }
    if (seen) {
      r.unwind_object();
      r.fail_message("duplicate field `" + std::string(name) + "`");
    }
    seen = true;
    read();
  }
  r.object_end();
  return seen;
}

// At the value of a "segmentation" member: null gives false (no segmentation);
// polygon rings, or an RLE object whose "counts" is a string (Compressed) or an
// array of u32 run lengths (Uncompressed), give true and fill `out`. A counts
// string without escapes is borrowed from the reader's document (valid while
// that lives), any other is copied.
bool read_segmentation(JsonReader& reader, MaskSource& out, std::string& scratch);

// Where the keypoint reader puts what it reads; either vector may be null.
struct KeypointSink {
  std::vector<double>* xy = nullptr;          // x0, y0, x1, y1, ... appended
  std::vector<double>* visibility = nullptr;  // one number per triplet, appended
};

// At a keypoint array: reads x/y/visibility triplets into `sink` and returns the
// triplet count (0 for null or []). With `fixed_count` non-zero the array must
// hold exactly that many triplets ("inconsistent keypoint counts"); an array that
// ends inside a triplet fails with "incomplete keypoint triplet"; a value other
// than an array fails with the invalid-type error expecting `expectation`.
uint64_t read_keypoint_array(JsonReader& reader, uint64_t fixed_count, KeypointSink sink,
                             const char* expectation = "x/y/visibility triplets");

// The keypoint array of `span` as above, with the reader started at the span so
// positions are those of the snapshot; nothing but the array may be in the span.
uint64_t read_keypoint_span(const CompactStore& store, ByteSpan span, uint64_t fixed_count,
                            KeypointSink sink, const char* expectation = "x/y/visibility triplets");

// The num_keypoints value of `span`: a boolean (0 or 1) or an i64 integer; any
// other value fails with "data did not match any variant of untagged enum Crowd".
int64_t read_num_keypoints_span(const CompactStore& store, ByteSpan span);

// The snapshot's annotation array, walked element by element: a results snapshot
// is the array; a ground-truth snapshot is an object whose members other than
// "annotations" are syntax-checked and skipped. Construct, call next() before each
// element (false at the array's end) and read or skip the element, then finish().
class AnnotationWalk {
 public:
  explicit AnnotationWalk(const CompactStore& store);
  JsonReader& reader() { return reader_; }
  bool next() { return reader_.array_next(first_); }
  // Closes the array, skips the remaining members of a ground-truth object and
  // checks that only whitespace follows the document.
  void finish();

 private:
  void skip_members_until_annotations();

  JsonReader reader_;
  bool results_;
  bool first_ = true;
  bool first_member_ = true;
  std::string scratch_;
};

}  // namespace tallyframe
