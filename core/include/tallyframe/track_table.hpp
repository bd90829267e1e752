// TrackTable: a video instance segmentation results file (a JSON list of
// {video_id, category_id, score, segmentations: one compressed RLE or null per
// frame}) as columns, read by the one JSON reader without an object per frame;
// and the detection side of a track evaluation read from it.
//
// Errors: UserError{kValue} with the reader's line and column for malformed JSON
// and for a record that is not a result ("result 3: 'score' must be a number");
// UserError{kKey} for a record without video_id, category_id or score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tallyframe/eval.hpp"
#include "tallyframe/file.hpp"
#include "tallyframe/store_read.hpp"

namespace tallyframe {

struct TrackTable {
  // How a frame's counts string is held.
  enum Frame : uint8_t {
    kNull = 0,     // a null frame: no string, 0 x 0
    kPlain = 1,    // the string's text in the document, as it is
    kEscaped = 2,  // the string's JSON text in the document, with escapes to undo
  };
  std::vector<int64_t> video_id;
  std::vector<int64_t> category_id;
  std::vector<double> score;
  // Row r's frames are [row_start[r], row_start[r + 1]); frame f's counts string
  // is document[text_begin[f], text_end[f]) at height[f] x width[f].
  std::vector<uint64_t> row_start{0};
  std::vector<uint64_t> text_begin;
  std::vector<uint64_t> text_end;
  std::vector<uint32_t> height;
  std::vector<uint32_t> width;
  std::vector<uint8_t> present;  // a Frame
  FileBuffer document;           // the file: the strings are read from it

  size_t rows() const { return video_id.size(); }
  size_t frames() const { return present.size(); }
  // Frame `frame`'s counts string; one with escapes is unescaped into `scratch`.
  std::string_view counts(size_t frame, std::string& scratch) const;
};

// The results document `bytes` (kept by the table) as a table.
TrackTable read_track_table(FileBuffer bytes);
inline TrackTable read_track_table(std::string_view bytes) {
  return read_track_table(file_buffer_of(bytes));
}

// Fills the detection columns `out` of a track evaluation from `table`, which
// they share: ids are row positions from 1, each row's area is the mean of its
// non-zero frame areas (counted from the strings on the thread pool), and the
// masks stay the table's strings, decoded where an IoU needs them; the frames
// of rows whose (video, category slot) the ground truth lacks (`gt_groups`) are
// left absent, as no IoU of theirs is ever asked for. Errors:
// rle_area_from_string's.
void read_track_detections(const std::shared_ptr<const TrackTable>& table, const Lookups& lookups,
                           bool use_cats, const PresentGroups& gt_groups, AnnotationColumns& out);

}  // namespace tallyframe
