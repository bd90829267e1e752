// store_from_columns: a compact store from in-memory columns (see
// tallyframe/column_store.hpp).
#include "tallyframe/column_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyframe/error.hpp"
#include "tallyframe/rle.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

constexpr std::string_view kMaskClose = "\"}}";

// Row i's counts string and its image size, checked.
struct RowMask {
  std::span<const char> text;
  uint32_t h = 0;
  uint32_t w = 0;
};

[[noreturn]] void fail_row(size_t row, const std::string& what) {
  fail(ErrorKind::kValue, "mask " + std::to_string(row) + ": " + what);
}

std::vector<RowMask> checked_masks(const RleColumnsIn& in, size_t count) {
  std::vector<RowMask> out(count);
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    const int64_t length = in.lengths[i];
    if (length < 0 || static_cast<uint64_t>(length) > in.byte_count - offset)
      fail(ErrorKind::kValue, "rle_lengths must be non-negative and add up to len(rle_counts)");
    const int64_t h = in.sizes[2 * i];
    const int64_t w = in.sizes[2 * i + 1];
    if (h < 0 || w < 0 || h > UINT32_MAX || w > UINT32_MAX)
      fail_row(i, "its height and width must be in 0..2**32 - 1");
    // As the store's mask reader: every run of a mask must fit in 32 bits.
    if (static_cast<uint64_t>(h) * static_cast<uint64_t>(w) > UINT32_MAX)
      fail(ErrorKind::kOverflow, "mask height times width must be below 2**32");
    out[i] = RowMask{{in.bytes + offset, static_cast<size_t>(length)},
                     static_cast<uint32_t>(h),
                     static_cast<uint32_t>(w)};
    offset += static_cast<size_t>(length);
  }
  if (offset != in.byte_count)
    fail(ErrorKind::kValue, "rle_lengths must be non-negative and add up to len(rle_counts)");
  return out;
}

// Row i of every column, its mask decoded where its area or box comes from it.
void fill_row(const BoxColumnsIn& in, const std::vector<RowMask>& masks, bool results, size_t i,
              RecordColumns& columns) {
  Bbox box{0, 0, 0, 0};
  if (in.boxes != nullptr) {
    const double* b = in.boxes + 4 * i;
    box = Bbox{b[0], b[1], b[2], b[3]};
  }
  columns.rows[i] = CompactRow{in.image_ids[i], in.category_ids[i], results ? in.scores[i] : 0.0};
  if (results) {
    if (in.masks != nullptr && in.boxes == nullptr) {
      const RowMask& m = masks[i];
      const Rle rle = rle_from_string(m.text, m.h, m.w);
      columns.areas[i] = rle_area(rle);
      box = rle_to_bbox(rle);
    } else if (in.masks != nullptr) {
      const RowMask& m = masks[i];
      columns.areas[i] = rle_area_from_string(m.text, m.h, m.w);
    }
  } else {
    const bool given = in.areas != nullptr && (in.has_area == nullptr || in.has_area[i] != 0);
    double area = 0;
    if (in.masks != nullptr && in.boxes == nullptr) {
      const RowMask& m = masks[i];
      const Rle rle = rle_from_string(m.text, m.h, m.w);
      box = rle_to_bbox(rle);
      area = rle_area(rle);
    } else if (in.masks != nullptr && !given) {
      const RowMask& m = masks[i];
      area = rle_area_from_string(m.text, m.h, m.w);
    } else {
      area = box.w * box.h;
    }
    if (given) area = in.areas[i];
    // An area taken from the mask here counts as given: the mask reader need not
    // rasterise the row again for it.
    columns.gt_meta[i] =
        GtMeta{static_cast<int64_t>(i) + 1, area, in.iscrowd != nullptr && in.iscrowd[i] != 0,
               given || in.masks != nullptr};
  }
  columns.bboxes[i] = box;
}

// A mask record up to its counts string: {"segmentation":{"size":[h,w],"counts":"
// with the row's size, as a file holds it; written into `out`, its length returned.
constexpr size_t kMaskOpenBound = 80;
size_t mask_open(const RowMask& mask, char (&out)[kMaskOpenBound]) {
  constexpr std::string_view head = "{\"segmentation\":{\"size\":[";
  constexpr std::string_view tail = "],\"counts\":\"";
  char* p = out;
  char* const end = out + kMaskOpenBound;
  std::memcpy(p, head.data(), head.size());
  p += head.size();
  p = std::to_chars(p, end, mask.h).ptr;
  *p++ = ',';
  p = std::to_chars(p, end, mask.w).ptr;
  std::memcpy(p, tail.data(), tail.size());
  p += tail.size();
  return static_cast<size_t>(p - out);
}

// The document of `count` records inside the shape the store's readers expect:
// "{}" per row, or the row's counts string as an RLE segmentation. Counts strings
// hold only '0'..'o' (checked before), of which '\' alone needs escaping.
FileBuffer records(size_t count, bool results, const std::vector<RowMask>* masks) {
  const std::string_view open = results ? "[" : "{\"annotations\":[";
  const std::string_view close = results ? "]" : "]}";
  size_t body = count == 0 ? 0 : count - 1;  // "," between records
  for (size_t i = 0; i < count; ++i) {
    if (masks == nullptr) {
      body += 2;
      continue;
    }
    const std::span<const char> text = (*masks)[i].text;
    char open_text[kMaskOpenBound];
    body += mask_open((*masks)[i], open_text) + text.size() + kMaskClose.size();
    body += static_cast<size_t>(std::count(text.begin(), text.end(), '\\'));
  }
  FileBuffer out;
  out.size = open.size() + body + close.size();
  out.data = allocate_file_bytes(out.size);
  char* p = out.data.get();
  const auto put = [&p](std::string_view s) {
    if (s.empty()) return;  // its data may be null
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(open);
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) *p++ = ',';
    if (masks == nullptr) {
      put("{}");
      continue;
    }
    char open_text[kMaskOpenBound];
    put({open_text, mask_open((*masks)[i], open_text)});
    // Copied a stretch at a time: backslashes are rare.
    std::string_view rest((*masks)[i].text.data(), (*masks)[i].text.size());
    for (size_t slash; (slash = rest.find('\\')) != std::string_view::npos;) {
      put(rest.substr(0, slash));
      put("\\\\");
      rest.remove_prefix(slash + 1);
    }
    put(rest);
    put(kMaskClose);
  }
  put(close);
  return out;
}

}  // namespace

CompactStore store_from_columns(const BoxColumnsIn& in) {
  const bool results = in.scores != nullptr;
  if (results && (in.areas != nullptr || in.has_area != nullptr || in.iscrowd != nullptr))
    fail(ErrorKind::kValue, "detections take no areas or crowd flags");
  if (in.boxes == nullptr && in.masks == nullptr)
    fail(ErrorKind::kValue, "boxes are needed where there are no masks");
  if (in.has_area != nullptr && in.areas == nullptr)
    fail(ErrorKind::kValue, "has_area needs areas");
  std::vector<RowMask> masks;
  if (in.masks != nullptr) {
    masks = checked_masks(*in.masks, in.count);
    for (size_t i = 0; i < in.count; ++i) {
      for (const char c : masks[i].text) {
        if (c < '0' || c > 'o') fail_row(i, "its counts hold a byte outside '0'..'o'");
      }
    }
  }
  RecordColumns columns;
  columns.rows.resize(in.count);
  columns.bboxes.resize(in.count);
  if (!results) columns.gt_meta.resize(in.count);
  if (results && in.masks != nullptr) {
    columns.areas.resize(in.count);
    columns.result_kind = ResultKind::kMasks;
  }
  // Rows are independent, and decoding masks is the bulk of the work: on the pool.
  // A refused mask is reported by the lowest such row, whatever the threads' order.
  std::mutex refused_lock;
  size_t refused_row = SIZE_MAX;
  std::string refused;
  parallel_for(in.count, 256, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      try {
        fill_row(in, masks, results, i, columns);
      } catch (const UserError& e) {
        if (e.kind != ErrorKind::kValue) throw;
        const std::lock_guard<std::mutex> held(refused_lock);
        if (i < refused_row) {
          refused_row = i;
          refused = e.message;
        }
        return;
      }
    }
  });
  if (refused_row != SIZE_MAX) fail_row(refused_row, refused);
  FileBuffer snapshot = records(in.count, results, in.masks != nullptr ? &masks : nullptr);
  CompactStore store = make_compact_store(std::move(snapshot), std::move(columns), results);
  if (in.masks != nullptr && in.count != 0) {
    store.column_counts.assign(in.masks->bytes, in.masks->byte_count);
    store.column_count_ends.resize(in.count);
    uint64_t end = 0;
    for (size_t i = 0; i < in.count; ++i) {
      end += masks[i].text.size();
      store.column_count_ends[i] = end;
    }
  }
  return store;
}

}  // namespace tallyframe
