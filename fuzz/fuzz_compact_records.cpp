// Fuzz target: the compact store's record reader and the results-file loader.
//
// The first byte picks the mode (even: results through load_compact_results,
// odd: ground truth through read_record_array); the rest, at most 64 KiB, is the
// document. Properties:
// - every outcome is a store or a UserError{kValue} with a position suffix;
// - the columns have one row per record of the array, raw_spans is empty or as
//   long, ground-truth ids are unique and results keep no ground-truth meta;
// - every span lies in the snapshot, is valid UTF-8, has no surrounding
//   whitespace, and skip mode started at it ends exactly at its end;
// - a successful read ends where skip mode ends for the same array, and the
//   number of records equals the number of elements skip mode finds.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "fuzz_support.hpp"
#include "tallyframe/compact.hpp"

namespace {

using tallyframe::JsonReader;
using tallyframe::UserError;

constexpr size_t kMaxInput = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void check_error(const UserError& e) {
  FUZZ_CHECK(e.kind == tallyframe::ErrorKind::kValue, e.message);
  FUZZ_CHECK(e.message.find(" at line ") != std::string::npos, e.message);
}

// Elements of the top-level array at the reader's position, by skip mode; -1
// when it is not an array that skip mode accepts.
long count_elements(const char* data, size_t size, size_t& end) {
  JsonReader r(data, size);
  try {
    if (r.peek() != '[') return -1;
    r.bump();
    long n = 0;
    bool first = true;
    for (;;) {
      const int c = r.peek();
      if (c == ']') {
        r.bump();
        break;
      }
      if (!first) {
        if (c != ',') return -1;
        r.bump();
      }
      first = false;
      r.skip_value();
      ++n;
    }
    end = r.offset();
    return n;
  } catch (const UserError&) {
    return -1;
  }
}

void check_columns(const tallyframe::RecordColumns& c, const char* data, size_t size,
                   bool results) {
  const size_t n = c.rows.size();
  FUZZ_CHECK(c.bboxes.size() == n, "bbox column length");
  FUZZ_CHECK(results ? c.gt_meta.empty() : c.gt_meta.size() == n, "gt_meta column length");
  FUZZ_CHECK(c.raw_spans.empty() || c.raw_spans.size() == n, "raw_spans column length");
  if (!results) {
    std::unordered_set<int64_t> ids;
    for (const auto& meta : c.gt_meta)
      FUZZ_CHECK(ids.insert(meta.id).second, "duplicate ground-truth id kept");
  }
  bool any = false;
  for (const auto& spans : c.raw_spans) {
    const bool has[2] = {spans.has_keypoints, spans.has_num_keypoints};
    const tallyframe::ByteSpan span[2] = {spans.keypoints, spans.num_keypoints};
    for (int k = 0; k < 2; ++k) {
      if (!has[k]) continue;
      any = true;
      const auto [start, end] = span[k];
      FUZZ_CHECK(start < end && end <= size, "span out of range");
      FUZZ_CHECK(!is_space(data[start]) && !is_space(data[end - 1]),
                 "span has surrounding whitespace");
      FUZZ_CHECK(tallyframe::utf8_valid(data + start, end - start), "span text is not UTF-8");
      JsonReader r(data, size, start);
      try {
        r.skip_value();
      } catch (const UserError& e) {
        FUZZ_CHECK(false, "span text refused by skip mode: " + e.message);
      }
      FUZZ_CHECK(r.offset() == end, "span does not end where its value ends");
    }
  }
  FUZZ_CHECK(c.raw_spans.empty() || any, "raw_spans kept without any span");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 || size > kMaxInput + 1) return -1;
  const bool results = (bytes[0] & 1) == 0;
  const size_t n = size - 1;
  // An exact-size heap copy, so that a read past the end is caught.
  tallyframe::FileBuffer buffer{std::make_unique<char[]>(n), n};
  std::memcpy(buffer.data.get(), bytes + 1, n);
  const char* data = buffer.begin();

  size_t skip_end = 0;
  const long elements = count_elements(data, n, skip_end);

  tallyframe::RecordColumns columns;
  size_t end = 0;
  bool ok = false;
  try {
    if (results) {
      const tallyframe::CompactStore store = tallyframe::load_compact_results(std::move(buffer));
      data = store.snapshot.begin();
      FUZZ_CHECK(store.is_results && !store.gt_meta && store.bboxes->size() == store.rows.size(),
                 "results store");
      columns.rows = store.rows;
      columns.bboxes = *store.bboxes;
      columns.raw_spans = store.raw_spans;
      FUZZ_CHECK(store.column_bytes() == 24 * columns.rows.size() + 32 * columns.bboxes.size() +
                                             48 * columns.raw_spans.size(),
                 "column_bytes");
      check_columns(columns, data, n, true);
      end = n;
      ok = true;
    } else {
      JsonReader r(data, n);
      tallyframe::read_record_array(r, false, columns);
      end = r.offset();
      check_columns(columns, data, n, false);
      ok = true;
    }
  } catch (const UserError& e) {
    check_error(e);
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  data = reinterpret_cast<const char*>(bytes + 1);  // the store (and its snapshot) is gone
  if (ok) {
    FUZZ_CHECK(elements >= 0, "records read from an array that skip mode refuses");
    FUZZ_CHECK(static_cast<size_t>(elements) == columns.rows.size(), "one row per array element");
    if (results) {
      for (size_t i = skip_end; i < n; ++i)
        FUZZ_CHECK(is_space(data[i]), "results loader accepted trailing data");
    } else {
      FUZZ_CHECK(end == skip_end, "record reader and skip mode end at different offsets");
    }
  }
  return 0;
}
