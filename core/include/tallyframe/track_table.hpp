// TrackTable: a video instance segmentation results file (a JSON list of
// {video_id, category_id, score, segmentations: one compressed RLE or null per
// frame}) as columns, read by the one JSON reader without an object per frame;
// and the detection side of a track evaluation read from it.
//
// The counts strings are copied, unescaped, into one arena as the records are
// walked, so the file's bytes are not held: a file is read in windows of a few
// MiB, the next one read while most of the current one is walked in pieces on
// the pool (cuts guessed by a scan, proved by the pieces' walks, else the window
// walked record by record). Every frame's area and every row's mean area are
// counted while reading. With a TrackKeep, only the rows of
// its (video, category) pairs keep their strings: the others keep their areas,
// which is all an evaluation asks of a result whose category the video's ground
// truth lacks.
//
// Errors: UserError{kValue} with the reader's line and column for malformed JSON
// and for a record that is not a result ("result 3: 'score' must be a number");
// UserError{kKey} for a record without video_id, category_id or score;
// rle_area_from_string's for a counts string that holds no mask of its size
// (the first such frame's, reported once the document is known to be sound);
// read_whole_file's for a file that cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyframe/eval.hpp"
#include "tallyframe/file.hpp"
#include "tallyframe/store_read.hpp"

namespace tallyframe {

// The (video id, category id) pairs whose rows keep their counts strings.
struct TrackKeep {
  std::vector<std::pair<int64_t, int64_t>> pairs;  // sorted, without repeats

  explicit TrackKeep(std::vector<std::pair<int64_t, int64_t>> wanted);
  bool holds(int64_t video, int64_t category) const;
};

// Bytes appended back to back into one buffer sized up front: its untouched
// tail is address space only, so a generous size costs no memory.
class ByteArena {
 public:
  void reserve(size_t capacity);
  void append(const char* bytes, size_t size);
  // Appends `size` bytes left for the caller to write; the pointer holds until
  // the next append or extend.
  char* extend(size_t size);
  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[], FreeBytes> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct TrackTable {
  // What a frame holds.
  enum Frame : uint8_t {
    kNull = 0,     // a null frame: no mask, 0 x 0
    kKept = 1,     // a mask whose counts string is in the arena
    kDropped = 2,  // a mask whose area alone was kept (its row is outside the TrackKeep)
  };
  std::vector<int64_t> video_id;
  std::vector<int64_t> category_id;
  std::vector<double> score;
  std::vector<double> row_area;  // the mean of the row's non-zero frame areas, 0 if none
  // Row r's frames are [row_start[r], row_start[r + 1]); a kept frame f's counts
  // string is arena[text_begin[f], text_begin[f] + text_size[f]), a mask of
  // height[f] x width[f] with area[f] foreground pixels.
  std::vector<uint64_t> row_start{0};
  std::vector<uint64_t> text_begin;
  std::vector<uint32_t> text_size;
  std::vector<uint32_t> height;
  std::vector<uint32_t> width;
  std::vector<uint32_t> area;
  std::vector<uint8_t> present;  // a Frame
  ByteArena arena;
  size_t dropped = 0;  // frames whose string was not kept

  size_t rows() const { return video_id.size(); }
  size_t frames() const { return present.size(); }
  bool complete() const { return dropped == 0; }
  // Whether row `row` holds every mask of its frames.
  bool row_kept(size_t row) const;
  // Frame `frame`'s counts string; the frame must be kKept (an InternalFault otherwise).
  std::string_view counts(size_t frame) const;
};

// The results document `bytes` as a table; with `keep`, only its pairs' rows
// keep their strings.
TrackTable read_track_table(std::string_view bytes, const TrackKeep* keep = nullptr);

// The least of a file read_track_file holds at once (a record larger than this
// widens the window), and the window it reads in: a MiB per pool thread, 4 to 16
// MiB, as each window is walked in pieces on the pool.
inline constexpr size_t kTrackWindowBytes = size_t{4} << 20;
size_t track_window_bytes();

// The results file at `path` as a table, read in windows of `window` bytes (0:
// track_window_bytes(); a regular file; anything else is read whole). A document
// that turns out to be malformed is read again whole, for the reader's
// positioned message.
TrackTable read_track_file(std::string_view path, const TrackKeep* keep = nullptr,
                           size_t window = 0);

// Fills the detection columns `out` of a track evaluation from `table`, which
// they share: ids are row positions from 1, areas the table's row areas, and the
// masks stay the table's strings, decoded where an IoU needs them; the frames of
// rows whose (video, category slot) the ground truth lacks (`gt_groups`) are
// left absent, as no IoU of theirs is ever asked for. Errors: UserError{kValue}
// when a row the ground truth needs was read without its strings.
void read_track_detections(const std::shared_ptr<const TrackTable>& table, const Lookups& lookups,
                           bool use_cats, const PresentGroups& gt_groups, AnnotationColumns& out);

}  // namespace tallyframe
