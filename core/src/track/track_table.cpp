// Reading a video results file into a TrackTable, and a TrackTable into the
// detection columns of a track evaluation (tallyframe/track_table.hpp).
#include "tallyframe/track_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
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

// What reading a document builds beyond the table: the current window's counts
// strings, unescaped, until their areas are counted and the kept ones copied to
// the arena; and the first counts string found to hold no mask.
struct Builder {
  explicit Builder(const TrackKeep* wanted) : keep(wanted) {}
  const TrackKeep* keep;
  TrackTable table;
  std::string scratch;
  std::vector<char> text;   // the window's strings; a frame's text_begin points here first
  size_t window_frame = 0;  // the first frame whose strings are in `text`
  size_t window_row = 0;    // the first row of those frames
  std::exception_ptr bad_counts;
  uint64_t bad_frame = UINT64_MAX;
  // The document's size and the bytes walked so far, once a window of it has
  // been, size the columns for the rest: reserved, not touched, so that they do
  // not grow by copies and fresh pages.
  size_t document_bytes = 0;
  size_t walked_bytes = 0;
  bool reserved = false;

  void reserve_for_the_rest() {
    if (reserved || walked_bytes == 0 || document_bytes <= walked_bytes) return;
    reserved = true;
    const double scale =
        1.1 * static_cast<double>(document_bytes) / static_cast<double>(walked_bytes);
    const auto frames = static_cast<size_t>(static_cast<double>(table.frames()) * scale) + 64;
    const auto rows = static_cast<size_t>(static_cast<double>(table.rows()) * scale) + 64;
    for (auto* column : {&table.video_id, &table.category_id}) column->reserve(rows);
    table.score.reserve(rows);
    table.row_start.reserve(rows + 1);
    table.text_begin.reserve(frames);
    for (auto* column : {&table.text_size, &table.height, &table.width, &table.area})
      column->reserve(frames);
    table.present.reserve(frames);
  }

  // Marks where a record starts, so that a record cut off by a window's end can
  // be taken back.
  struct Mark {
    size_t frames, text;
  };
  Mark mark() const { return {table.frames(), text.size()}; }
  void take_back(const Mark& m) {
    table.text_begin.resize(m.frames);
    table.text_size.resize(m.frames);
    table.height.resize(m.frames);
    table.width.resize(m.frames);
    table.present.resize(m.frames);
    text.resize(m.text);
  }

  // A frame whose counts string is text[begin, begin + size).
  void add_frame(uint8_t kind, size_t begin, size_t size, uint32_t h, uint32_t w) {
    if (size > UINT32_MAX) fail(ErrorKind::kValue, "a counts string longer than 4 GiB");
    table.text_begin.push_back(begin);
    table.text_size.push_back(static_cast<uint32_t>(size));
    table.height.push_back(h);
    table.width.push_back(w);
    table.present.push_back(kind);
  }

  // Counts the areas of the window's frames on the pool, moves the strings of
  // the rows the TrackKeep holds to the arena and lets go of the others.
  void flush();
  // The row areas, and the first bad counts string's error.
  TrackTable finish();
};

void Builder::flush() {
  TrackTable& t = table;
  const size_t first = window_frame, frames = t.frames();
  t.area.resize(frames, 0);
  if (frames > first) {
    std::mutex lock;
    parallel_for(frames - first, 256, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const size_t f = first + i;
        if (t.present[f] == TrackTable::kNull) continue;
        try {
          t.area[f] = rle_area_from_string(
              std::span<const char>(text.data() + t.text_begin[f], t.text_size[f]), t.height[f],
              t.width[f]);
        } catch (const UserError&) {
          const std::lock_guard hold(lock);
          if (f < bad_frame) {
            bad_frame = f;
            bad_counts = std::current_exception();
          }
        }
      }
    });
  }
  for (size_t r = window_row; r < t.rows(); ++r) {
    const bool kept = keep == nullptr || keep->holds(t.video_id[r], t.category_id[r]);
    for (uint64_t f = t.row_start[r]; f < t.row_start[r + 1]; ++f) {
      if (t.present[f] == TrackTable::kNull) continue;
      if (kept) {
        const char* from = text.data() + t.text_begin[f];
        t.text_begin[f] = t.arena.size();
        t.arena.append(from, t.text_size[f]);
      } else {
        t.present[f] = TrackTable::kDropped;
        t.text_begin[f] = 0;
        t.text_size[f] = 0;
        ++t.dropped;
      }
    }
  }
  text.clear();
  window_frame = frames;
  window_row = t.rows();
}

TrackTable Builder::finish() {
  flush();
  if (bad_counts) std::rethrow_exception(bad_counts);
  TrackTable& t = table;
  t.row_area.assign(t.rows(), 0.0);
  parallel_for(t.rows(), 256, [&](size_t begin, size_t end) {
    std::vector<double> areas;
    for (size_t r = begin; r < end; ++r) {
      areas.clear();
      for (uint64_t f = t.row_start[r]; f < t.row_start[r + 1]; ++f) {
        if (t.present[f] != TrackTable::kNull) areas.push_back(t.area[f]);
      }
      t.row_area[r] = mean_track_area(areas);
    }
  });
  return std::move(table);
}

// One frame: null (or {}, which the reference takes as absent) or an RLE object.
void read_frame(JsonReader& reader, size_t row, Builder& builder) {
  std::string& scratch = builder.scratch;
  const int c = reader.peek();
  if (c == 'n') {
    reader.read_null();
  } else if (c == '{') {
    reader.enter_object();
    bool first = true, counts = false, size = false;
    uint32_t h = 0, w = 0;
    size_t begin = 0, length = 0;
    while (reader.object_next_key(first)) {
      const JsonString key = reader.read_string(scratch);
      const bool is_counts = key.text == "counts", is_size = key.text == "size";
      reader.object_colon();
      if (is_counts) {
        if (reader.peek() != '"') refuse(row, "a frame's 'counts' must be a compressed RLE string");
        // Most counts strings hold a backslash, which the file escapes.
        std::string_view text;
        if (!reader.read_plain_ascii(text)) text = reader.read_string(scratch).text;
        begin = builder.text.size();
        length = text.size();
        builder.text.insert(builder.text.end(), text.begin(), text.end());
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
      builder.add_frame(TrackTable::kKept, begin, length, h, w);
      return;
    }
  } else {
    refuse(row, "each frame of 'segmentations' must be an RLE object or null");
  }
  builder.add_frame(TrackTable::kNull, 0, 0, 0, 0);
}

void read_record(JsonReader& reader, size_t row, Builder& builder) {
  std::string& scratch = builder.scratch;
  TrackTable& table = builder.table;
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
        for (bool inner = true; reader.array_next(inner);) read_frame(reader, row, builder);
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

// Whether the value after `at` (past whitespace and a separating comma) ends
// inside data[0, size): false when the end of the data comes first, so that a
// failure there may only mean the window ended. Strings are skipped with their
// escapes; nothing else is checked.
bool value_ends_within(const char* data, size_t size, size_t at) {
  size_t i = at;
  auto skip_space = [&] {
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r'))
      ++i;
  };
  skip_space();
  if (i < size && data[i] == ',') {
    ++i;
    skip_space();
  }
  if (i == size) return false;
  if (data[i] != '{' && data[i] != '[') return true;
  size_t depth = 0;
  for (; i < size; ++i) {
    const char c = data[i];
    if (c == '"') {
      for (++i; i < size && data[i] != '"'; ++i) {
        if (data[i] == '\\') ++i;
      }
      if (i >= size) return false;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return true;
    }
  }
  return false;
}

// ---- a window walked in pieces on the pool
//
// Records are independent, so most of a window is cut into pieces walked at the
// same time, each into a Builder of its own, and joined in order. The cuts are
// guessed by a scan that does not parse; each piece is walked from its guessed
// start to the first record that starts at or after the next guess, and the cuts
// hold only when every piece ends exactly where the next begins: then, by
// induction from the first piece (which starts where the serial walk stands),
// every piece started at a true record. When anything fails (a cut, a record),
// the window is walked record by record as before, so errors keep the serial
// walk's message and position. A piece counts its frames' areas and keeps only
// the strings its TrackKeep holds before the join, which copies them once, to
// the arena.

// Below this much of a window, one walk is as fast.
constexpr size_t kPieceWindowBytes = size_t{1} << 20;
constexpr size_t kMinPieceBytes = size_t{128} << 10;

inline bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The offset of the first `{` at or after `from` that follows `}` and `,` (with
// whitespace between) and opens neither a frame ("size", "counts") nor an empty
// object: a guess of where a record starts; SIZE_MAX if none before `size`.
size_t guess_record_start(const char* data, size_t size, size_t from) {
  size_t at = from;
  while (at < size) {
    const void* hit = std::memchr(data + at, '}', size - at);
    if (hit == nullptr) return SIZE_MAX;
    size_t p = static_cast<size_t>(static_cast<const char*>(hit) - data) + 1;
    at = p;
    while (p < size && is_json_space(data[p])) ++p;
    if (p == size || data[p] != ',') continue;
    ++p;
    while (p < size && is_json_space(data[p])) ++p;
    if (p == size || data[p] != '{') continue;
    const size_t open = p;
    ++p;
    while (p < size && is_json_space(data[p])) ++p;
    const std::string_view rest(data + p, size - p);
    if (rest.starts_with("\"size\"") || rest.starts_with("\"counts\"") || rest.starts_with("}"))
      continue;
    return open;
  }
  return SIZE_MAX;
}

struct Piece {
  explicit Piece(const TrackKeep* keep) : out(keep) {}
  size_t begin = 0;  // where it starts in the window (its first record's '{', but for the first)
  size_t stop = 0;   // the next piece's begin
  size_t end = 0;    // where the first record at or after `stop` starts
  bool first = true;
  bool failed = false;
  Builder out;
  size_t kept_bytes = 0;  // out.text[0, kept_bytes) holds the kept strings, back to back
};

// Walks one piece, counts its areas and packs the strings its rows keep.
void walk_piece(const char* data, size_t size, uint32_t depth, Piece& piece) {
  Builder& b = piece.out;
  TrackTable& t = b.table;
  try {
    // Unescaped strings are no longer than their text: no growth by copies.
    b.text.reserve(piece.stop - piece.begin + (size_t{64} << 10));
    JsonReader reader(data + piece.begin, size - piece.begin, 0, depth);
    bool first = piece.first;
    for (size_t row = 0;; ++row) {
      if (!reader.array_next(first)) {
        piece.failed = true;  // the array ends here: the serial walk closes it
        return;
      }
      const size_t start = piece.begin + reader.offset();
      if (start >= piece.stop) {
        piece.end = start;
        break;
      }
      read_record(reader, row, b);
    }
  } catch (const UserError&) {
    piece.failed = true;
    return;
  }
  t.area.assign(t.frames(), 0);
  size_t packed = 0;
  for (size_t r = 0; r < t.rows(); ++r) {
    const bool kept = b.keep == nullptr || b.keep->holds(t.video_id[r], t.category_id[r]);
    for (uint64_t f = t.row_start[r]; f < t.row_start[r + 1]; ++f) {
      if (t.present[f] == TrackTable::kNull) continue;
      try {
        t.area[f] = rle_area_from_string(
            std::span<const char>(b.text.data() + t.text_begin[f], t.text_size[f]), t.height[f],
            t.width[f]);
      } catch (const UserError&) {
        if (f < b.bad_frame) {
          b.bad_frame = f;
          b.bad_counts = std::current_exception();
        }
      }
      if (kept) {
        // Packing moves strings towards the front only, in order.
        std::memmove(b.text.data() + packed, b.text.data() + t.text_begin[f], t.text_size[f]);
        t.text_begin[f] = packed;
        packed += t.text_size[f];
      } else {
        t.present[f] = TrackTable::kDropped;
        t.text_begin[f] = 0;
        t.text_size[f] = 0;
        ++t.dropped;
      }
    }
  }
  piece.kept_bytes = packed;
}

// Appends the pieces to `builder`, whose window strings are flushed first.
void join_pieces(std::vector<Piece>& pieces, Builder& builder) {
  builder.flush();
  TrackTable& t = builder.table;
  // The kept strings go to the arena back to back, piece after piece, copied on
  // the pool below.
  std::vector<size_t> packed_at;
  size_t total = 0;
  for (const Piece& piece : pieces) {
    packed_at.push_back(total);
    total += piece.kept_bytes;
  }
  const uint64_t arena_base = t.arena.size();
  char* region = t.arena.extend(total);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const TrackTable& p = pieces[i].out.table;
    const uint64_t frame_base = t.frames();
    const uint64_t text_base = arena_base + packed_at[i];
    t.video_id.insert(t.video_id.end(), p.video_id.begin(), p.video_id.end());
    t.category_id.insert(t.category_id.end(), p.category_id.begin(), p.category_id.end());
    t.score.insert(t.score.end(), p.score.begin(), p.score.end());
    for (size_t r = 1; r < p.row_start.size(); ++r)
      t.row_start.push_back(frame_base + p.row_start[r]);
    for (size_t f = 0; f < p.frames(); ++f)
      t.text_begin.push_back(p.present[f] == TrackTable::kKept ? text_base + p.text_begin[f] : 0);
    t.text_size.insert(t.text_size.end(), p.text_size.begin(), p.text_size.end());
    t.height.insert(t.height.end(), p.height.begin(), p.height.end());
    t.width.insert(t.width.end(), p.width.begin(), p.width.end());
    t.area.insert(t.area.end(), p.area.begin(), p.area.end());
    t.present.insert(t.present.end(), p.present.begin(), p.present.end());
    t.dropped += p.dropped;
    const Builder& out = pieces[i].out;
    if (out.bad_counts && frame_base + out.bad_frame < builder.bad_frame) {
      builder.bad_frame = frame_base + out.bad_frame;
      builder.bad_counts = out.bad_counts;
    }
  }
  parallel_for(pieces.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (pieces[i].kept_bytes)
        std::memcpy(region + packed_at[i], pieces[i].out.text.data(), pieces[i].kept_bytes);
    }
  });
  builder.window_frame = t.frames();
  builder.window_row = t.rows();
}

// Walks the records of data[at, size) that start before a cut guessed near its
// end in pieces on the pool and appends them to `builder`; returns where the
// walk stands then (a record's '{', to be read with `first` set), or SIZE_MAX,
// with `builder` untouched, when the pieces do not hold.
size_t walk_in_pieces(const char* data, size_t size, size_t at, bool first, uint32_t depth,
                      Builder& builder) {
  const size_t span = size - at;
  const size_t count = std::min(pool_parallelism(), span / kMinPieceBytes);
  if (count < 2) return SIZE_MAX;
  // The last cut stands far enough from the end for the record before it to
  // be whole in most windows; one cut off there fails the walk, not the read.
  const size_t last = guess_record_start(data, size, size - std::min(span / 8, size_t{256} << 10));
  if (last == SIZE_MAX) return SIZE_MAX;
  std::vector<Piece> pieces;
  pieces.emplace_back(builder.keep).begin = at;
  pieces.back().first = first;
  for (size_t k = 1; k < count; ++k) {
    const size_t guess = guess_record_start(data, size, at + (last - at) / count * k);
    if (guess == SIZE_MAX || guess >= last) break;
    if (guess <= pieces.back().begin) continue;
    pieces.back().stop = guess;
    pieces.emplace_back(builder.keep).begin = guess;
  }
  pieces.back().stop = last;
  if (pieces.size() < 2) return SIZE_MAX;
  parallel_for(pieces.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) walk_piece(data, size, depth, pieces[i]);
  });
  for (const Piece& piece : pieces) {
    if (piece.failed || piece.end != piece.stop) return SIZE_MAX;
  }
  join_pieces(pieces, builder);
  return last;
}

// Where the bytes come from: all at once, or a file a window at a time.
class Source {
 public:
  explicit Source(std::string_view bytes) : data_(bytes.data()), size_(bytes.size()) {}
  Source(FileStream& stream, size_t window) : stream_(&stream), capacity_(window ? window : 1) {
    buffer_.reset(new char[kFront + capacity_]);
    data_ = buffer_.get() + kFront;
    fill();
  }

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool streamed() const { return stream_ != nullptr; }
  bool at_end() const { return stream_ == nullptr || (stream_ended_ && ahead_size_ == 0); }

  // Reads the bytes after the window into a second buffer, while the window is
  // walked on other threads; the next refill takes them from there.
  void read_ahead() {
    if (stream_ == nullptr || stream_ended_ || ahead_size_ != 0) return;
    if (ahead_room_ != capacity_) {
      ahead_.reset(new char[kFront + capacity_]);
      ahead_room_ = capacity_;
    }
    while (ahead_size_ < ahead_room_ && !stream_ended_) {
      const size_t n =
          stream_->read(ahead_.get() + kFront + ahead_size_, ahead_room_ - ahead_size_);
      if (n == 0) stream_ended_ = true;
      ahead_size_ += n;
    }
  }

  // Drops the bytes before `from` and reads more behind the rest, in a window
  // twice as wide when the rest fills it.
  void refill(size_t from) {
    check(stream_ != nullptr && from <= size_, "refilling a document read whole");
    const size_t rest = size_ - from;
    if (ahead_size_ != 0 && rest <= kFront) {
      // The rest goes just before the bytes read ahead, and the buffers swap.
      char* front = ahead_.get() + kFront - rest;
      std::memcpy(front, data_ + from, rest);
      std::swap(buffer_, ahead_);
      std::swap(capacity_, ahead_room_);
      data_ = front;
      size_ = rest + ahead_size_;
      ahead_size_ = 0;
    } else {
      size_t room = capacity_;
      if (rest == capacity_) room = capacity_ * 2;
      room = std::max(room, rest + ahead_size_);
      if (room != capacity_) {
        std::unique_ptr<char[]> wider(new char[kFront + room]);
        std::memcpy(wider.get() + kFront, data_ + from, rest);
        buffer_ = std::move(wider);
        capacity_ = room;
      } else {
        std::memmove(buffer_.get() + kFront, data_ + from, rest);
      }
      data_ = buffer_.get() + kFront;
      if (ahead_size_ != 0)
        std::memcpy(buffer_.get() + kFront + rest, ahead_.get() + kFront, ahead_size_);
      size_ = rest + ahead_size_;
      ahead_size_ = 0;
    }
    fill();
  }

 private:
  // Room before a window for the rest of the last one (a record cut off).
  static constexpr size_t kFront = size_t{1} << 20;

  // Reads behind the window, up to the end of its buffer.
  void fill() {
    char* end = buffer_.get() + kFront + capacity_;
    char* at = const_cast<char*>(data_) + size_;
    while (at < end && !stream_ended_) {
      const size_t n = stream_->read(at, static_cast<size_t>(end - at));
      if (n == 0) stream_ended_ = true;
      at += n;
      size_ += n;
    }
  }

  const char* data_ = nullptr;
  size_t size_ = 0;
  FileStream* stream_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // kFront bytes, then the window's capacity
  size_t capacity_ = 0;
  std::unique_ptr<char[]> ahead_;  // likewise, for the bytes read ahead
  size_t ahead_room_ = 0;
  size_t ahead_size_ = 0;
  bool stream_ended_ = false;
};

// Thrown when a streamed document turns out malformed: the caller reads it again
// whole for the reader's own message and position.
struct Malformed {};

// The document behind `source` into `builder`. Errors of a document read whole
// propagate; a streamed one throws Malformed instead.
void walk(Source& source, Builder& builder) {
  // The reader of the window; positions count from the window's start.
  auto reader_at = [&](size_t offset, uint32_t depth) {
    return JsonReader(source.data(), source.size(), offset, depth);
  };
  JsonReader reader = reader_at(0, JsonReader::kDefaultDepth);
  // The opening bracket, past whitespace that may fill windows.
  while (reader.peek() == JsonReader::kEnd && !source.at_end()) {
    source.refill(source.size());
    reader = reader_at(0, JsonReader::kDefaultDepth);
  }
  if (reader.peek() != '[') {
    if (source.streamed()) throw Malformed{};
    fail(ErrorKind::kValue, "results must be a JSON list of result objects");
  }
  reader.enter_array();
  const uint32_t depth = reader.depth_left();
  size_t at = reader.offset();
  size_t row = 0;
  bool first = true;
  bool pieces_due = source.streamed();  // once per window
  for (;;) {
    if (pieces_due) {
      pieces_due = false;
      if (source.size() - at >= kPieceWindowBytes) {
        size_t next = SIZE_MAX;
        fork_join([&] { source.read_ahead(); },
                  [&] {
                    next = walk_in_pieces(source.data(), source.size(), at, first, depth, builder);
                  });
        if (next != SIZE_MAX) {
          at = next;
          first = true;
          row = builder.table.rows();
        }
      }
    }
    // A reader per record in a streamed document: the position of a failure at
    // the window's end is then found from the record's start, not the window's.
    std::optional<JsonReader> windowed;
    if (source.streamed()) windowed.emplace(source.data() + at, source.size() - at, 0, depth);
    JsonReader& record = windowed ? *windowed : reader;
    const bool was_first = first;
    const Builder::Mark mark = builder.mark();
    bool more = false;
    try {
      more = record.array_next(first);
      if (more) read_record(record, row, builder);
    } catch (const UserError&) {
      if (!source.streamed()) throw;
      if (source.at_end() || value_ends_within(source.data(), source.size(), at)) throw Malformed{};
      // The window ended inside the record: take it back and read on.
      builder.take_back(mark);
      first = was_first;
      builder.walked_bytes += at;
      builder.reserve_for_the_rest();
      // The next bytes are read while the window's areas are counted: the two
      // touch nothing of each other's.
      if (builder.table.frames() > builder.window_frame) {
        fork_join([&] { source.refill(at); }, [&] { builder.flush(); });
      } else {
        source.refill(at);
      }
      at = 0;
      pieces_due = true;
      continue;
    }
    if (windowed) at += record.offset();
    if (!more) break;
    ++row;
    // A document read whole is counted and moved to the arena a window at a time
    // too, so that its strings are not held twice.
    if (builder.text.size() >= kTrackWindowBytes) builder.flush();
  }
  if (source.streamed()) reader = reader_at(at, depth);
  try {
    reader.array_end();
    // Only whitespace may follow, up to the end of the file.
    while (reader.peek() == JsonReader::kEnd && !source.at_end()) {
      source.refill(source.size());
      reader = reader_at(0, depth);
    }
    reader.expect_end();
  } catch (const UserError&) {
    if (source.streamed()) throw Malformed{};
    throw;
  }
}

}  // namespace

void ByteArena::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // Plain pages, not file.hpp's huge ones: those are compacted for on a busy
  // machine, which costs more than the faults of an arena filled a window at a time.
  std::unique_ptr<char[], FreeBytes> bigger(static_cast<char*>(std::malloc(capacity)));
  if (!bigger) throw std::bad_alloc();
  if (size_) std::memcpy(bigger.get(), bytes_.get(), size_);
  bytes_ = std::move(bigger);
  capacity_ = capacity;
}

char* ByteArena::extend(size_t size) {
  if (size_ + size > capacity_) reserve(std::max(2 * capacity_, size_ + size));
  char* at = bytes_.get() + size_;
  size_ += size;
  return at;
}

void ByteArena::append(const char* bytes, size_t size) {
  if (size_ + size > capacity_) reserve(std::max(2 * capacity_, size_ + size));
  if (size) std::memcpy(bytes_.get() + size_, bytes, size);
  size_ += size;
}

TrackKeep::TrackKeep(std::vector<std::pair<int64_t, int64_t>> wanted) : pairs(std::move(wanted)) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

bool TrackKeep::holds(int64_t video, int64_t category) const {
  return std::binary_search(pairs.begin(), pairs.end(), std::pair{video, category});
}

bool TrackTable::row_kept(size_t row) const {
  check(row < rows(), "track row out of bounds");
  for (uint64_t f = row_start[row]; f < row_start[row + 1]; ++f) {
    if (present[f] == kDropped) return false;
  }
  return true;
}

std::string_view TrackTable::counts(size_t frame) const {
  check(frame < frames() && present[frame] == kKept, "the counts string of a frame not kept");
  return {arena.data() + text_begin[frame], text_size[frame]};
}

size_t track_window_bytes() {
  // A MiB per thread gives each piece many records; the cap bounds what a read
  // holds (the window, the bytes read ahead, the pieces' strings) on any machine.
  return std::clamp(pool_parallelism() * (size_t{1} << 20), kTrackWindowBytes, size_t{16} << 20);
}

TrackTable read_track_table(std::string_view bytes, const TrackKeep* keep) {
  Builder builder(keep);
  builder.table.arena.reserve(bytes.size());
  Source source(bytes);
  walk(source, builder);
  return builder.finish();
}

TrackTable read_track_file(std::string_view path, const TrackKeep* keep, size_t window) {
  {
    FileStream stream;
    if (stream.open_regular(path)) {
      Builder builder(keep);
      // Address space, not memory: only what the strings fill is ever touched.
      builder.table.arena.reserve(stream.size_hint());
      builder.document_bytes = stream.size_hint();
      try {
        Source source(stream, window != 0 ? window : track_window_bytes());
        walk(source, builder);
        return builder.finish();
      } catch (const Malformed&) {
      }
    }
  }
  const FileBuffer whole = read_whole_file(path);
  return read_track_table(std::string_view(whole.begin(), whole.size), keep);
}

void read_track_detections(const std::shared_ptr<const TrackTable>& shared, const Lookups& lookups,
                           bool use_cats, const PresentGroups& gt_groups, AnnotationColumns& out) {
  const TrackTable& table = *shared;
  const size_t n = table.rows();
  out.ids.resize(n);
  out.scores = table.score;
  out.areas = table.row_area;
  out.iscrowd.assign(n, 0);
  out.ignore.assign(n, 0);
  out.unmatched_ignore.assign(n, 0);
  out.image_index.resize(n);
  out.category_index.resize(n);
  Tracks tracks;
  tracks.strings = shared;
  tracks.row_start.assign(table.row_start.begin(), table.row_start.end());
  tracks.frame_mask.assign(table.frames(), Tracks::kAbsentFrame);
  tracks.mask_area = table.area;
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
    if (!table.row_kept(r)) {
      fail(ErrorKind::kValue,
           "result " + std::to_string(r) + " (video " + std::to_string(table.video_id[r]) +
               ", category " + std::to_string(table.category_id[r]) +
               ") was read without its masks, which this evaluation needs: read the results "
               "again keeping every mask");
    }
    for (uint64_t f = table.row_start[r]; f < table.row_start[r + 1]; ++f) {
      if (table.present[f]) tracks.frame_mask[f] = static_cast<uint32_t>(f);
    }
  }
  out.geometry = std::move(tracks);
}

}  // namespace tallyframe
