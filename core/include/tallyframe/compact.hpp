// The compact store of a COCO file: fixed-width columns of what box evaluation
// needs, next to the unchanged bytes of the file (the snapshot) from which every
// other member can be read again.
//
// Row i of every column is element i of the file's annotation array: the value of
// the top-level "annotations" member of a ground-truth file, or the top-level
// array of a results file. Spans are byte offsets into the snapshot. Nothing is
// mutated after loading; the box column is reference-counted so that evaluators
// can share it instead of copying it. Columns keep at most a small unused tail
// of capacity that was reserved but never written (see make_compact_store).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallyframe/bbox.hpp"
#include "tallyframe/file.hpp"
#include "tallyframe/json_reader.hpp"

namespace tallyframe {

struct CompactRow {
  int64_t image_id;
  int64_t category_id;
  double score;  // 0.0 when absent (see first_without_score) or null
};

struct GtMeta {
  int64_t id;
  double area;  // width * height of the bbox when absent or null
  bool iscrowd;
  bool has_area;  // false: "area" absent or null, which mask evaluations take from the mask
};

// Where the "keypoints" and "num_keypoints" values of one annotation stand in the
// snapshot; a span means something only when its flag is set.
struct RawSpans {
  bool has_keypoints = false;
  ByteSpan keypoints;
  bool has_num_keypoints = false;
  ByteSpan num_keypoints;
};

// A file of rotated boxes (its first box has 5 or 8 numbers): the box column
// holds each box's first four numbers as written and this the rest, the angle of
// [cx, cy, w, h, angle] or the last two corners. They stay numbers: the angle's
// unit and sense are the evaluation's parameters, not the file's.
struct RotatedRest {
  std::vector<uint64_t> start;  // row r's rest: values[start[r], start[r + 1]); empty: none
  std::vector<double> values;
  bool empty() const { return start.empty(); }
};

// Row `row`'s numbers (its four in `boxes`, then its rest) in `out`; returns
// their count, 5 or 8.
size_t rotated_numbers_of(const std::vector<Bbox>& boxes, const RotatedRest& rest, size_t row,
                          double (&out)[8]);

static_assert(sizeof(CompactRow) == 24 && sizeof(GtMeta) == 24 && sizeof(RawSpans) == 48 &&
                  sizeof(Bbox) == 32,
              "column sizes are reported by column_bytes");

// How a results file's records were read, decided by its first record (as the
// COCO loader decides): boxes (4 numbers), rotated boxes (5 or 8), masks without
// a box (area and box from the mask) or keypoints without one (from their extent).
enum class ResultKind : uint8_t { kBoxes, kRotated, kMasks, kKeypoints };

// The columns as read_record_array fills them.
struct RecordColumns {
  std::vector<CompactRow> rows;
  std::vector<Bbox> bboxes;
  std::vector<GtMeta> gt_meta;                  // ground truth only
  std::vector<RawSpans> raw_spans;              // empty, or one entry per annotation
  std::vector<double> areas;                    // results whose first record has no box, else empty
  RotatedRest rotated;                          // a file of rotated boxes, else empty
  size_t first_without_score = SIZE_MAX;        // results: the first row without "score"
  ResultKind result_kind = ResultKind::kBoxes;  // results: by the first record
};

// Reads one JSON array of annotation records at the reader's position and appends
// them to `out`. A record is an object (unknown members skipped) or an array of
// up to 11 members in declaration order (caption, id, image_id, category_id, bbox,
// area, score, iscrowd, segmentation, keypoints, num_keypoints). Ground truth
// (`results` false) requires unique ids and fills gt_meta; results refuse
// captions, may write NaN / Infinity / -Infinity for score, area and box
// coordinates, and are read by the rule of their first record: with a non-empty
// box every result needs one; without ("bbox" missing or []), each result's area
// comes from its RLE mask (and its box too when it has none) or, with keypoints
// and no segmentation, area and box from the extent of all its points (areas). The reader's data
// must be the snapshot, so spans are its offsets. A file whose first box has 5 or 8 numbers
// holds rotated boxes: every box then has 5 or 8 (the rest in rotated), refused
// when they are no box (rotated_refusal), and a record without "area" takes its box's (w * h,
// or the corners' convex hull), for results in areas. Errors: UserError{kValue} with the
// reader's position suffix.
// Threads: an array of object records with a megabyte or more after its first 1,024
// records is walked in pieces on the pool (not for rotated boxes, nor when `out`
// already holds rows); the columns, and any error with its position, are the
// one-thread walk's. Masks' RLEs are decoded on the pool after the walk.
void read_record_array(JsonReader& reader, bool results, RecordColumns& out);

struct CompactStore {
  FileBuffer snapshot;
  std::vector<CompactRow> rows;
  std::shared_ptr<const std::vector<Bbox>> bboxes;
  std::optional<std::vector<GtMeta>> gt_meta;
  std::vector<RawSpans> raw_spans;
  // A results file whose first record has no box: each result's area as the COCO
  // loader derives it (mask area, or the extent of the keypoints); rotated boxes:
  // each result's "area", or its box's where it has none; else empty and a
  // result's area is the width times the height of its box.
  std::vector<double> areas;
  // A file of rotated boxes (the first box has 5 or 8 numbers): every row's
  // numbers after the four in the box column; else empty.
  RotatedRest rotated;
  // A results file: the first row without a "score" member, SIZE_MAX when every
  // row has one. The file loads (the COCO loader accepts such results);
  // evaluation refuses it.
  size_t first_without_score = SIZE_MAX;
  bool is_results = false;
  ResultKind result_kind = ResultKind::kBoxes;  // results only
  // A store made from mask columns (column_store.hpp): row r's counts string is
  // column_counts[column_count_ends[r - 1], column_count_ends[r]) (from 0 for row
  // 0), the same string as its record's, for the mask reader to take without
  // parsing the records; else both empty.
  std::string column_counts;
  std::vector<uint64_t> column_count_ends;

  size_t annotation_count() const { return rows.size(); }
  // 24 per row, 32 per box, 24 per GtMeta, 48 per RawSpans entry, 8 per derived area,
  // 8 per rotated box and per number after its fourth.
  size_t column_bytes() const;
};

// Trims the columns (where their unused capacity is worth giving back) and
// assembles the store around `snapshot`.
CompactStore make_compact_store(FileBuffer snapshot, RecordColumns columns, bool results);

// A results file: the whole document is one record array; only whitespace may
// follow it. An object instead of the array is refused with a message saying so.
CompactStore load_compact_results(FileBuffer snapshot);

}  // namespace tallyframe
