// Fuzz target: the reader of video results files (TrackTable) and the reading of
// its counts strings.
//
// The input is one document (at most 64 KiB). Properties:
// - read_track_table returns a table or fails with UserError{kValue} or {kKey},
//   nothing else;
// - an accepted table is consistent: one score and id pair per row, frame ranges
//   that follow each other up to the frame count, string ranges inside the
//   document, and null frames at 0 x 0;
// - a counts string that holds no mask fails the read with UserError{kValue};
//   in an accepted table every present frame's string (unescaped) is no longer
//   than the input, and its area is the one counted while reading.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tallyframe/rle.hpp"
#include "tallyframe/track_table.hpp"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

void check_table(const tallyframe::TrackTable& table, size_t input_size) {
  const size_t rows = table.rows();
  FUZZ_CHECK(table.category_id.size() == rows && table.score.size() == rows, "row columns");
  FUZZ_CHECK(table.row_start.size() == rows + 1 && table.row_start[0] == 0, "row starts");
  for (size_t r = 0; r < rows; ++r)
    FUZZ_CHECK(table.row_start[r] <= table.row_start[r + 1], "row ranges in order");
  const size_t frames = table.frames();
  FUZZ_CHECK(table.row_start[rows] == frames, "every frame in a row");
  FUZZ_CHECK(table.text_begin.size() == frames && table.text_size.size() == frames &&
                 table.height.size() == frames && table.width.size() == frames &&
                 table.area.size() == frames && table.row_area.size() == rows,
             "frame columns");
  for (size_t f = 0; f < frames; ++f) {
    if (table.present[f] == tallyframe::TrackTable::kNull) {
      FUZZ_CHECK(table.height[f] == 0 && table.width[f] == 0 && table.area[f] == 0,
                 "null frames at 0 x 0");
      continue;
    }
    FUZZ_CHECK(table.present[f] == tallyframe::TrackTable::kKept, "every mask kept");
    FUZZ_CHECK(table.text_begin[f] + table.text_size[f] <= table.arena.size(),
               "string inside the arena");
    const std::string_view text = table.counts(f);
    FUZZ_CHECK(text.size() <= input_size, "unescaping shrinks");
    const uint32_t area = tallyframe::rle_area_from_string(
        std::span<const char>(text.data(), text.size()), table.height[f], table.width[f]);
    FUZZ_CHECK(area == table.area[f], "the area counted while reading");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    check_table(tallyframe::read_track_table(input), size);
  } catch (const tallyframe::UserError& error) {
    FUZZ_CHECK(
        error.kind == tallyframe::ErrorKind::kValue || error.kind == tallyframe::ErrorKind::kKey,
        error.message);
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return 0;
}
