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
//   number of records equals the number of elements skip mode finds (unless a
//   results file writes NaN or Infinity, which only the record reader takes);
// - when the whole value also passes pull mode, a small model of the record
//   rules over the parsed tree agrees on success or failure and, on success,
//   gives exactly the same columns.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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

// --- the model: a parsed tree and the record rules applied to it ---------------

struct Node {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  tallyframe::JsonNumber number{};
  std::vector<Node> items;        // array elements, or member values
  std::vector<std::string> keys;  // member keys of an object
  size_t start = 0, end = 0;      // the value's text
};

Node parse_node(JsonReader& r, std::string& scratch) {
  Node node;
  const int c = r.peek();
  node.start = r.offset();
  switch (c) {
    case 'n':
      r.read_null();
      break;
    case 't':
    case 'f':
      node.kind = Node::kBool;
      node.boolean = r.read_bool();
      break;
    case '"':
      node.kind = Node::kString;
      r.read_string(scratch);
      break;
    case '[': {
      node.kind = Node::kArray;
      r.enter_array();
      bool first = true;
      while (r.array_next(first)) node.items.push_back(parse_node(r, scratch));
      r.array_end();
      break;
    }
    case '{': {
      node.kind = Node::kObject;
      r.enter_object();
      bool first = true;
      while (r.object_next_key(first)) {
        std::string key(r.read_string(scratch).text);
        r.object_colon();
        node.keys.push_back(std::move(key));
        node.items.push_back(parse_node(r, scratch));
      }
      r.object_end();
      break;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        node.kind = Node::kNumber;
        node.number = r.read_number();
        break;
      }
      r.fail_value_start(c);
  }
  node.end = r.offset();
  return node;
}

constexpr const char* kNames[11] = {"caption",      "id",        "image_id",     "category_id",
                                    "bbox",         "area",      "score",        "iscrowd",
                                    "segmentation", "keypoints", "num_keypoints"};

std::optional<int64_t> as_i64(const Node& n) {
  using K = tallyframe::JsonNumber::Kind;
  if (n.kind != Node::kNumber) return std::nullopt;
  if (n.number.kind == K::kI64) return n.number.i64;
  if (n.number.kind == K::kU64 && n.number.u64 <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(n.number.u64);
  return std::nullopt;
}

// The columns the record rules give for `root`, or nullopt for a refusal.
// `known` is set for inputs that meet a reported finding (a record array with
// fewer than 2 elements is accepted), where the comparison is skipped.
std::optional<tallyframe::RecordColumns> model_columns(const Node& root, bool results,
                                                       bool& known) {
  using K = tallyframe::JsonNumber::Kind;
  if (root.kind != Node::kArray) return std::nullopt;
  tallyframe::RecordColumns out;
  std::unordered_set<int64_t> ids;
  for (const Node& rec : root.items) {
    const Node* field[11] = {};
    bool caption = false;
    if (rec.kind == Node::kObject) {
      for (size_t m = 0; m < rec.keys.size(); ++m) {
        for (int f = 0; f < 11; ++f) {
          if (rec.keys[m] != kNames[f]) continue;
          if (field[f]) return std::nullopt;  // duplicate field
          field[f] = &rec.items[m];
        }
      }
      caption = field[0] != nullptr;
      if (!field[2] || !field[3] || (!results && !field[4])) return std::nullopt;
    } else if (rec.kind == Node::kArray) {
      known |= rec.items.size() < 2;
      if (rec.items.size() < 5 || rec.items.size() > 11) return std::nullopt;
      for (size_t f = 0; f < rec.items.size(); ++f) field[f] = &rec.items[f];
      caption = field[0]->kind != Node::kNull;
    } else {
      return std::nullopt;
    }
    auto is_null = [&](int f) { return !field[f] || field[f]->kind == Node::kNull; };
    std::optional<int64_t> id;
    if (!is_null(1) && !(id = as_i64(*field[1]))) return std::nullopt;
    const std::optional<int64_t> image_id = as_i64(*field[2]), category_id = as_i64(*field[3]);
    if (!image_id || !category_id) return std::nullopt;
    // Results without a box take it from their mask or keypoints, which this
    // model does not rasterise: it abstains.
    if (results && (!field[4] || (field[4]->kind == Node::kArray && field[4]->items.empty()))) {
      known = true;
      return std::nullopt;
    }
    if (!field[4]) return std::nullopt;
    const Node& bbox = *field[4];
    // A first box of 5 or 8 numbers makes a file of rotated boxes, which this
    // model does not cover: it abstains.
    if (&rec == &root.items.front() && bbox.kind == Node::kArray &&
        (bbox.items.size() == 5 || bbox.items.size() == 8)) {
      known = true;
      return std::nullopt;
    }
    if (bbox.kind != Node::kArray || bbox.items.size() != 4) return std::nullopt;
    double box[4];
    for (size_t k = 0; k < 4; ++k) {
      const Node& v = bbox.items[k];
      if (v.kind != Node::kNumber) return std::nullopt;
      if (v.number.kind == K::kU64 && v.number.u64 > (uint64_t{1} << 53)) return std::nullopt;
      if (v.number.kind == K::kI64 && v.number.i64 < -(int64_t{1} << 53)) return std::nullopt;
      box[k] = v.number.as_double();
    }
    std::optional<double> area;
    if (!is_null(5)) {
      if (field[5]->kind != Node::kNumber) return std::nullopt;
      area = field[5]->number.as_double();
    }
    double score = 0;
    if (!is_null(6)) {
      if (field[6]->kind != Node::kNumber) return std::nullopt;
      score = field[6]->number.as_double();
    }
    bool crowd = false;
    if (!is_null(7)) {
      if (field[7]->kind == Node::kBool) {
        crowd = field[7]->boolean;
      } else if (const auto flag = as_i64(*field[7])) {
        crowd = *flag != 0;
      } else {
        return std::nullopt;
      }
    }
    tallyframe::RawSpans spans;
    if (!is_null(9)) spans.has_keypoints = true, spans.keypoints = {field[9]->start, field[9]->end};
    if (!is_null(10))
      spans.has_num_keypoints = true, spans.num_keypoints = {field[10]->start, field[10]->end};
    if (!results) {
      if (!id || !ids.insert(*id).second) return std::nullopt;
    } else if (caption) {
      return std::nullopt;
    }
    if (spans.has_keypoints || spans.has_num_keypoints) {
      out.raw_spans.resize(out.rows.size());
      out.raw_spans.push_back(spans);
    } else if (!out.raw_spans.empty()) {
      out.raw_spans.emplace_back();
    }
    const tallyframe::Bbox b{box[0], box[1], box[2], box[3]};
    out.bboxes.push_back(b);
    out.rows.push_back({*image_id, *category_id, score});
    if (!results) out.gt_meta.push_back({*id, area ? *area : b.w * b.h, crowd, area.has_value()});
  }
  return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void compare_columns(const tallyframe::RecordColumns& got, const tallyframe::RecordColumns& want) {
  FUZZ_CHECK(got.rows.size() == want.rows.size(), "model: row count");
  for (size_t i = 0; i < got.rows.size(); ++i) {
    const auto &g = got.rows[i], &w = want.rows[i];
    FUZZ_CHECK(
        g.image_id == w.image_id && g.category_id == w.category_id && same_bits(g.score, w.score),
        "model: row " + std::to_string(i));
    const auto &gb = got.bboxes[i], &wb = want.bboxes[i];
    FUZZ_CHECK(same_bits(gb.x, wb.x) && same_bits(gb.y, wb.y) && same_bits(gb.w, wb.w) &&
                   same_bits(gb.h, wb.h),
               "model: bbox " + std::to_string(i));
  }
  FUZZ_CHECK(got.gt_meta.size() == want.gt_meta.size(), "model: gt_meta count");
  for (size_t i = 0; i < got.gt_meta.size(); ++i) {
    const auto &g = got.gt_meta[i], &w = want.gt_meta[i];
    FUZZ_CHECK(g.id == w.id && same_bits(g.area, w.area) && g.iscrowd == w.iscrowd &&
                   g.has_area == w.has_area,
               "model: gt_meta " + std::to_string(i));
  }
  FUZZ_CHECK(got.raw_spans.size() == want.raw_spans.size(), "model: raw_spans count");
  for (size_t i = 0; i < got.raw_spans.size(); ++i) {
    const auto &g = got.raw_spans[i], &w = want.raw_spans[i];
    FUZZ_CHECK(g.has_keypoints == w.has_keypoints && g.has_num_keypoints == w.has_num_keypoints &&
                   (!g.has_keypoints || g.keypoints == w.keypoints) &&
                   (!g.has_num_keypoints || g.num_keypoints == w.num_keypoints),
               "model: raw_spans " + std::to_string(i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 || size > kMaxInput + 1) return -1;
  const bool results = (bytes[0] & 1) == 0;
  const size_t n = size - 1;
  // An exact-size heap copy, so that a read past the end is caught.
  tallyframe::FileBuffer buffer{
      std::unique_ptr<char[], tallyframe::FreeBytes>(static_cast<char*>(std::malloc(n ? n : 1))),
      n};
  std::memcpy(buffer.data.get(), bytes + 1, n);
  const char* data = buffer.begin();

  // The model, when the whole value passes pull mode.
  std::optional<std::optional<tallyframe::RecordColumns>> model;
  try {
    JsonReader r(data, n);
    std::string scratch;
    const Node root = parse_node(r, scratch);
    if (results) r.expect_end();
    bool known = false;
    auto columns = model_columns(root, results, known);
    if (!known) model = std::move(columns);
  } catch (const UserError&) {
  }

  size_t skip_end = 0;
  const long elements = count_elements(data, n, skip_end);

  tallyframe::RecordColumns columns;
  size_t end = 0;
  bool ok = false;
  std::string error;
  try {
    if (results) {
      const tallyframe::CompactStore store = tallyframe::load_compact_results(std::move(buffer));
      data = store.snapshot.begin();
      FUZZ_CHECK(store.is_results && !store.gt_meta && store.bboxes->size() == store.rows.size(),
                 "results store");
      columns.rows = store.rows;
      columns.bboxes = *store.bboxes;
      columns.raw_spans = store.raw_spans;
      FUZZ_CHECK(store.column_bytes() ==
                     24 * columns.rows.size() + 32 * columns.bboxes.size() +
                         48 * columns.raw_spans.size() + 8 * store.areas.size() +
                         8 * store.rotated.start.size() + 8 * store.rotated.values.size(),
                 "column_bytes");
      FUZZ_CHECK(store.areas.empty() || store.areas.size() == store.rows.size(), "areas");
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
    error = e.message;
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  if (model) {
    FUZZ_CHECK(ok == model->has_value(), ok ? "reader accepted what the model refuses"
                                            : "reader refused what the model accepts: " + error);
    if (ok) compare_columns(columns, **model);
  }
  data = reinterpret_cast<const char*>(bytes + 1);  // the store (and its snapshot) is gone
  // Results may write NaN and Infinity as numbers, which skip mode refuses.
  const std::string_view text(data, n);
  const bool non_finite = results && (text.find("NaN") != std::string_view::npos ||
                                      text.find("Infinity") != std::string_view::npos);
  if (ok && !non_finite) {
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
