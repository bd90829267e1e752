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
    uint64_t begin = 0, end = 0;
    uint8_t kind = TrackTable::kPlain;
    while (reader.object_next_key(first)) {
      const JsonString key = reader.read_string(scratch);
      const bool is_counts = key.text == "counts", is_size = key.text == "size";
      reader.object_colon();
      if (is_counts) {
        if (reader.peek() != '"') refuse(row, "a frame's 'counts' must be a compressed RLE string");
        // The text stays in the document: most counts strings hold a backslash,
        // escaped, which is undone where the string is read.
        const size_t start = reader.offset() + 1;
        std::string_view plain;
        if (reader.read_plain_ascii(plain)) {
          kind = TrackTable::kPlain;
        } else {
          reader.read_string(scratch);
          kind = TrackTable::kEscaped;
        }
        begin = start;
        end = reader.offset() - 1;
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
      table.present.push_back(kind);
      table.text_begin.push_back(begin);
      table.text_end.push_back(end);
      return;
    }
  } else {
    refuse(row, "each frame of 'segmentations' must be an RLE object or null");
  }
  table.height.push_back(0);
  table.width.push_back(0);
  table.present.push_back(TrackTable::kNull);
  table.text_begin.push_back(0);
  table.text_end.push_back(0);
}

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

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

std::string_view TrackTable::counts(size_t frame, std::string& scratch) const {
  const std::string_view text(document.begin() + text_begin[frame],
                              text_end[frame] - text_begin[frame]);
  if (present[frame] != kEscaped) return text;
  // The reader checked the escapes; a code point beyond ASCII is no counts
  // character, and '?' makes the decoder say so.
  scratch.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      scratch.push_back(text[i]);
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        int code = 0;
        for (int k = 1; k <= 4; ++k) code = code * 16 + hex_value(text[i + static_cast<size_t>(k)]);
        i += 4;
        scratch.push_back(code < 0x80 ? static_cast<char>(code) : '?');
        break;
      }
      default:
        scratch.push_back(e);  // '"', '\\', '/'
    }
  }
  return scratch;
}

TrackTable read_track_table(FileBuffer bytes) {
  TrackTable table;
  table.document = std::move(bytes);
  JsonReader reader(table.document.begin(), table.document.size);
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

void read_track_detections(const std::shared_ptr<const TrackTable>& shared, const Lookups& lookups,
                           bool use_cats, const PresentGroups& gt_groups, AnnotationColumns& out) {
  const TrackTable& table = *shared;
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
  tracks.strings = shared;
  tracks.row_start.assign(table.row_start.begin(), table.row_start.end());
  tracks.frame_mask.assign(table.frames(), Tracks::kAbsentFrame);
  tracks.mask_area.assign(table.frames(), 0);
  check(table.frames() < Tracks::kAbsentFrame, "more than 2^32 - 1 track frames");
  for (size_t r = 0; r < n; ++r) {
    out.ids[r] = static_cast<int64_t>(r) + 1;
    const uint32_t image = position_of(lookups.image, table.video_id[r]);
    const uint32_t category = position_of(lookups.category, table.category_id[r]);
    out.image_index[r] = image;
    out.category_index[r] = category;
    const uint32_t slot = use_cats ? category : 0;
    if (image == NOT_EVALUATED || category == NOT_EVALUATED || !gt_groups.contains(image, slot))
      continue;
    for (uint64_t f = table.row_start[r]; f < table.row_start[r + 1]; ++f) {
      if (table.present[f]) tracks.frame_mask[f] = static_cast<uint32_t>(f);
    }
  }
  parallel_for(n, 64, [&](size_t begin, size_t end) {
    std::vector<double> areas;
    std::string scratch;
    for (size_t r = begin; r < end; ++r) {
      areas.clear();
      for (uint64_t f = table.row_start[r]; f < table.row_start[r + 1]; ++f) {
        if (!table.present[f]) continue;
        const std::string_view text = table.counts(f, scratch);
        const uint32_t area = rle_area_from_string(std::span<const char>(text.data(), text.size()),
                                                   table.height[f], table.width[f]);
        tracks.mask_area[f] = area;
        areas.push_back(area);
      }
      out.areas[r] = mean_track_area(areas);
    }
  });
  out.geometry = std::move(tracks);
}

}  // namespace tallyframe
