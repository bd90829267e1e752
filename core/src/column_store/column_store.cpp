// store_from_columns: a compact store from in-memory box columns (see
// tallyframe/column_store.hpp).
#include "tallyframe/column_store.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "tallyframe/error.hpp"

namespace tallyframe {

namespace {

// count empty records, inside the document shape the store's readers expect.
FileBuffer empty_records(size_t count, bool results) {
  const std::string_view open = results ? "[" : "{\"annotations\":[";
  const std::string_view close = results ? "]" : "]}";
  const size_t body = count == 0 ? 0 : count * 3 - 1;  // "{}" per row, "," between
  FileBuffer out;
  out.size = open.size() + body + close.size();
  out.data = allocate_file_bytes(out.size);
  char* p = out.data.get();
  std::memcpy(p, open.data(), open.size());
  p += open.size();
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) *p++ = ',';
    *p++ = '{';
    *p++ = '}';
  }
  std::memcpy(p, close.data(), close.size());
  return out;
}

}  // namespace

CompactStore store_from_columns(const BoxColumnsIn& in) {
  const bool results = in.scores != nullptr;
  if (results && (in.areas != nullptr || in.iscrowd != nullptr))
    fail(ErrorKind::kValue, "detections take no areas or crowd flags");
  RecordColumns columns;
  columns.rows.resize(in.count);
  columns.bboxes.resize(in.count);
  if (!results) columns.gt_meta.resize(in.count);
  for (size_t i = 0; i < in.count; ++i) {
    const double* box = in.boxes + 4 * i;
    columns.bboxes[i] = Bbox{box[0], box[1], box[2], box[3]};
    columns.rows[i] = CompactRow{in.image_ids[i], in.category_ids[i], results ? in.scores[i] : 0.0};
    if (!results) {
      const bool has_area = in.areas != nullptr;
      columns.gt_meta[i] =
          GtMeta{static_cast<int64_t>(i) + 1, has_area ? in.areas[i] : box[2] * box[3],
                 in.iscrowd != nullptr && in.iscrowd[i] != 0, has_area};
    }
  }
  return make_compact_store(empty_records(in.count, results), std::move(columns), results);
}

}  // namespace tallyframe
