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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tallyframe/eval.hpp"
#include "tallyframe/store_read.hpp"

namespace tallyframe {

struct TrackTable {
  std::vector<int64_t> video_id;
  std::vector<int64_t> category_id;
  std::vector<double> score;
  // Row r's frames are [row_start[r], row_start[r + 1]); frame f's counts string
  // is text[text_start[f], text_start[f + 1]) at height[f] x width[f]; present[f]
  // is 0 for a null frame (an empty string at 0 x 0).
  std::vector<uint64_t> row_start{0};
  std::vector<uint64_t> text_start{0};
  std::vector<uint32_t> height;
  std::vector<uint32_t> width;
  std::vector<uint8_t> present;
  std::string text;  // the counts strings, unescaped, one after another

  size_t rows() const { return video_id.size(); }
  size_t frames() const { return present.size(); }
  std::string_view counts(size_t frame) const {
    return std::string_view(text).substr(text_start[frame],
                                         text_start[frame + 1] - text_start[frame]);
  }
};

// The results document `bytes` as a table.
TrackTable read_track_table(std::span<const char> bytes);

// Fills the detection columns `out` of a track evaluation from `table`: ids are
// row positions from 1, each row's area is the mean of its non-zero frame areas,
// and masks are decoded (on the thread pool) only for rows whose (video,
// category slot) the ground truth has, `gt_groups`; the other rows' frames stay
// absent, as no IoU of theirs is ever asked for. Errors: rle_from_string's.
void read_track_detections(const TrackTable& table, const Lookups& lookups, bool use_cats,
                           const PresentGroups& gt_groups, AnnotationColumns& out);

}  // namespace tallyframe
