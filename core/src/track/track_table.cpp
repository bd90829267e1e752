// Reading a video results file into a TrackTable, and a TrackTable into the
// detection columns of a track evaluation (tallyframe/track_table.hpp).
#include "tallyframe/track_table.hpp"

#include <cmath>
#include <utility>

#include "tallyframe/error.hpp"
#include "tallyframe/group.hpp"
#include "tallyframe/json_reader.hpp"
#include "tallyframe/rle.hpp"
#include "tallyframe/thread_pool.hpp"
#include "tallyframe/track.hpp"

namespace tallyframe {

namespace {

[[noreturn]] void refuse(size_t row, const std::string& what) {
  fail(ErrorKind::kValue, "result " + std::to_string(row) + ": " + what);
}

// An id: an integer, or a number with an integral value (writers that emit every
// number as a float give 1.0).
int64_t read_id(JsonReader& reader, size_t row, const char* key) {
  const int c = reader.peek();
  if (c != '-' && (c < '0' || c > '9'))
    refuse(row, std::string("'") + key + "' must be an integer");
  const JsonNumber n = reader.read_number();
  if (n.kind == JsonNumber::Kind::kI64) return n.i64;
  if (n.kind == JsonNumber::Kind::kU64 && n.u64 <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(n.u64);
  if (n.kind == JsonNumber::Kind::kF64 && n.f64 == std::floor(n.f64) && n.f64 >= -0x1p63 &&
      n.f64 < 0x1p63)
    return static_cast<int64_t>(n.f64);
  refuse(row, std::string("'") + key + "' must be an integer");
}

uint32_t read_dimension(JsonReader& reader, size_t row) {
  const int c = reader.peek();
  if (c < '0' || c > '9') refuse(row, "an RLE 'size' must be [height, width]");
  const JsonNumber n = reader.read_number();
  const double value = n.as_double();
  if (!(value >= 0 && value <= 4294967295.0) || value != std::floor(value))
    refuse(row, "an RLE 'size' must be [height, width]");
  return static_cast<uint32_t>(value);
}

// One frame: null (or {}, which the reference takes as absent) or an RLE object.
void read_frame(JsonReader& reader, size_t row, TrackTable& table, std::string& scratch) {
  const int c = reader.peek();
  if (c == 'n') {
    reader.read_null();
  } else if (c == '{') {
    reader.enter_object();
    bool first = true, counts = false, size = false;
    uint32_t h = 0, w = 0;
    while (reader.object_next_key(first)) {
      const JsonString key = reader.read_string(scratch);
      const bool is_counts = key.text == "counts", is_size = key.text == "size";
      reader.object_colon();
      if (is_counts) {
        if (reader.peek() != '"') refuse(row, "a frame's 'counts' must be a compressed RLE string");
        const JsonString text = reader.read_string(scratch);
        table.text.append(text.text);
        counts = true;
      } else if (is_size) {
        if (reader.peek() != '[') refuse(row, "an RLE 'size' must be [height, width]");
        reader.enter_array();
        bool inner = true;
        int n = 0;
        while (reader.array_next(inner)) {
          const uint32_t value = read_dimension(reader, row);
          if (n == 0) h = value;
          if (n == 1) w = value;
          ++n;
        }
        reader.array_end();
        if (n != 2) refuse(row, "an RLE 'size' must be [height, width]");
        size = true;
      } else {
        reader.skip_value();
      }
    }
    reader.object_end();
    if (counts || size) {
      if (!counts) refuse(row, "an RLE frame is missing 'counts'");
      if (!size) refuse(row, "an RLE frame is missing 'size'");
      table.height.push_back(h);
      table.width.push_back(w);
      table.present.push_back(1);
      table.text_start.push_back(table.text.size());
      return;
    }
  } else {
    refuse(row, "each frame of 'segmentations' must be an RLE object or null");
  }
  table.height.push_back(0);
  table.width.push_back(0);
  table.present.push_back(0);
  table.text_start.push_back(table.text.size());
}

void read_record(JsonReader& reader, size_t row, TrackTable& table, std::string& scratch) {
  if (reader.peek() != '{') refuse(row, "not an object");
  reader.enter_object();
  bool first = true, has_video = false, has_category = false, has_score = false;
  int64_t video = 0, category = 0;
  double score = 0;
  while (reader.object_next_key(first)) {
    const JsonString key = reader.read_string(scratch);
    enum { kOther, kVideo, kCategory, kScore, kSegmentations } which = kOther;
    if (key.text == "video_id") which = kVideo;
    if (key.text == "category_id") which = kCategory;
    if (key.text == "score") which = kScore;
    if (key.text == "segmentations") which = kSegmentations;
    reader.object_colon();
    switch (which) {
      case kVideo:
        video = read_id(reader, row, "video_id");
        has_video = true;
        break;
      case kCategory:
        category = read_id(reader, row, "category_id");
        has_category = true;
        break;
      case kScore: {
        const int c = reader.peek();
        if (!reader.read_non_finite(score)) {
          if (c != '-' && (c < '0' || c > '9')) refuse(row, "'score' must be a number");
          score = reader.read_number().as_double();
        }
        has_score = true;
        break;
      }
      case kSegmentations:
        if (reader.peek() == 'n') {
          reader.read_null();
          break;
        }
        if (reader.peek() != '[') refuse(row, "'segmentations' must be a list of frames");
        reader.enter_array();
        for (bool inner = true; reader.array_next(inner);) read_frame(reader, row, table, scratch);
        reader.array_end();
        break;
      case kOther:
        reader.skip_value();
        break;
    }
  }
  reader.object_end();
  if (!has_video) fail(ErrorKind::kKey, "result " + std::to_string(row) + " has no \"video_id\"");
  if (!has_category)
    fail(ErrorKind::kKey, "result " + std::to_string(row) + " has no \"category_id\"");
  if (!has_score) fail(ErrorKind::kKey, missing_score_message(row));
  table.video_id.push_back(video);
  table.category_id.push_back(category);
  table.score.push_back(score);
  table.row_start.push_back(table.present.size());
}

}  // namespace

TrackTable read_track_table(std::span<const char> bytes) {
  TrackTable table;
  JsonReader reader(bytes.data(), bytes.size());
  std::string scratch;
  if (reader.peek() != '[')
    fail(ErrorKind::kValue, "results must be a JSON list of result objects");
  reader.enter_array();
  size_t row = 0;
  for (bool first = true; reader.array_next(first); ++row) read_record(reader, row, table, scratch);
  reader.array_end();
  reader.expect_end();
  return table;
}

void read_track_detections(const TrackTable& table, const Lookups& lookups, bool use_cats,
                           const PresentGroups& gt_groups, AnnotationColumns& out) {
  const size_t n = table.rows();
  out.ids.resize(n);
  out.scores = table.score;
  out.areas.assign(n, 0.0);
  out.iscrowd.assign(n, 0);
  out.ignore.assign(n, 0);
  out.unmatched_ignore.assign(n, 0);
  out.image_index.resize(n);
  out.category_index.resize(n);
  Tracks tracks;
  tracks.row_start.assign(table.row_start.begin(), table.row_start.end());
  tracks.frame_mask.assign(table.frames(), Tracks::kAbsentFrame);
  std::vector<uint8_t> needed(n, 0);
  for (size_t r = 0; r < n; ++r) {
    out.ids[r] = static_cast<int64_t>(r) + 1;
    const uint32_t image = position_of(lookups.image, table.video_id[r]);
    const uint32_t category = position_of(lookups.category, table.category_id[r]);
    out.image_index[r] = image;
    out.category_index[r] = category;
    const uint32_t slot = use_cats ? category : 0;
    needed[r] =
        image != NOT_EVALUATED && category != NOT_EVALUATED && gt_groups.contains(image, slot);
  }
  // The masks of the rows the ground truth meets, numbered in row then frame order.
  uint32_t count = 0;
  for (size_t r = 0; r < n; ++r) {
    if (!needed[r]) continue;
    for (uint64_t f = table.row_start[r]; f < table.row_start[r + 1]; ++f) {
      if (!table.present[f]) continue;
      check(count < Tracks::kAbsentFrame, "more than 2^32 - 1 track frames");
      tracks.frame_mask[f] = count++;
    }
  }
  tracks.masks.resize(count);
  tracks.mask_area.resize(count);
  parallel_for(n, 64, [&](size_t begin, size_t end) {
    std::vector<double> areas;
    for (size_t r = begin; r < end; ++r) {
      areas.clear();
      for (uint64_t f = table.row_start[r]; f < table.row_start[r + 1]; ++f) {
        if (!table.present[f]) continue;
        const std::string_view text = table.counts(f);
        const std::span<const char> chars(text.data(), text.size());
        const uint32_t mask = tracks.frame_mask[f];
        uint32_t area;
        if (mask != Tracks::kAbsentFrame) {
          tracks.masks[mask] = rle_from_string(chars, table.height[f], table.width[f]);
          area = rle_area(tracks.masks[mask]);
          tracks.mask_area[mask] = area;
        } else {
          area = rle_area_from_string(chars, table.height[f], table.width[f]);
        }
        areas.push_back(area);
      }
      out.areas[r] = mean_track_area(areas);
    }
  });
  out.geometry = std::move(tracks);
}

}  // namespace tallyframe
