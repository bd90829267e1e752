// COCO panoptic JSON files to a panoptic run's columns (panoptic_files.hpp).
#include "tallyframe/panoptic_files.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {

namespace {

// Thrown inside: the documents are not in the plain form, the general road reads them.
struct NotPlain {};

// Gives up on the whole document from any depth of the parse; read_side turns the throw into
// false, and the callers turn that into nullopt.
[[noreturn]] void not_plain() { throw NotPlain{}; }

// The text ranges are offsets into Document::text, and begin and end are a half-open range of the
// segment columns. An empty segment list has begin == end.
struct Annotation {
  bool text_id = false;  // the image id is a string (else an integer, in decimal)
  TextRange image_id;
  TextRange file;
  size_t begin = 0;  // its segments in the document's columns
  size_t end = 0;
};

// One document's annotations and segments, before the two are paired.
struct Document {
  // To be set before parsing: it decides whether iscrowd, area and categories are read or passed
  // over.
  bool gt = false;
  std::vector<Annotation> annotations;
  // One column for the segments of all annotations, in reading order; categories runs parallel to
  // it, and so do crowd and areas when gt is set. For predictions those two stay empty.
  std::vector<uint32_t> ids;
  std::vector<int64_t> categories;
  std::vector<uint8_t> crowd;
  std::vector<double> areas;
  std::string text;
  // Start and end offsets in the document's own bytes, so whoever uses the span needs those bytes
  // too.
  ByteSpan categories_span;
  std::vector<int64_t> category_ids;
};

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

JsonNumber read_integer(JsonReader& reader) {
  if (!starts_number(reader.peek())) not_plain();
  const JsonNumber n = reader.read_number();
  if (n.kind == JsonNumber::Kind::kF64) not_plain();
  return n;
}

// A u64 up to 9223372036854775807 passes; one more would wrap to a negative number in the cast, so
// it is refused.
int64_t read_int64(JsonReader& reader) {
  const JsonNumber n = read_integer(reader);
  if (n.kind == JsonNumber::Kind::kI64) return n.i64;
  if (n.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) not_plain();
  return static_cast<int64_t>(n.u64);
}

// Gives back an offset and a length, not a view, because later appends may move the string's
// storage.
TextRange append_text(std::string& text, std::string_view piece) {
  const TextRange range{text.size(), piece.size()};
  text.append(piece);
  return range;
}

// A string value, appended to `text`.
TextRange read_text(JsonReader& reader, std::string& scratch, std::string& text,
                    bool printable_ascii) {
  if (reader.peek() != '"') not_plain();
  std::string_view value;
  // The general string reader is the fallback when the plain one declines. The value is copied
  // into text before scratch is used again.
  if (!reader.read_plain_ascii(value)) value = reader.read_string(scratch).text;
  // Holds on either signedness of char: a byte above 0x7f is negative and fails the first test, or
  // large and fails the second.
  if (printable_ascii)
    for (const char c : value)
      if (c < 0x20 || c > 0x7e) not_plain();
  return append_text(text, value);
}

// A number, a boolean (1 or 0) or null (NaN), as NumPy converts them to doubles.
double read_flag_number(JsonReader& reader) {
  const int c = reader.peek();
  if (c == 't' || c == 'f') return reader.read_bool() ? 1.0 : 0.0;
  if (c == 'n') {
    reader.read_null();
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!starts_number(c)) not_plain();
  return reader.read_number().as_double();
}

// Parses into locals and appends to the columns only once the object is complete, so the columns
// keep equal lengths. A key listed twice overwrites its local, so the last value counts.
void read_segment(JsonReader& reader, Document& doc, std::string& scratch) {
  if (reader.peek() != '{') not_plain();
  reader.enter_object();
  bool has_id = false, has_category = false;
  uint32_t id = 0;
  int64_t category = 0;
  uint8_t crowd = 0;
  // NaN stands for no area given, whether the key is missing or null; the tally then uses the
  // pixel count and skips its area check.
  double area = std::numeric_limits<double>::quiet_NaN();
  for (bool first = true; reader.object_next_key(first);) {
    const std::string_view key = reader.read_string(scratch).text;
    // The key is sorted into a case before the value is read, since reading may reuse the scratch
    // buffer the key can lie in.
    enum { kOther, kId, kCategory, kCrowd, kArea } which = kOther;
    if (key == "id") which = kId;
    if (key == "category_id") which = kCategory;
    if (doc.gt && key == "iscrowd") which = kCrowd;
    if (doc.gt && key == "area") which = kArea;
    reader.object_colon();
    switch (which) {
      case kId: {
        const JsonNumber n = read_integer(reader);
        // Ids are kept in 32 bits. Without the range check 4294967296 would be cut to 0, which is
        // VOID. An id of 0 itself passes here and is refused when the pair's segment lists are
        // prepared.
        if (n.kind != JsonNumber::Kind::kU64 || n.u64 > std::numeric_limits<uint32_t>::max())
          not_plain();
        id = static_cast<uint32_t>(n.u64);
        has_id = true;
        break;
      }
      case kCategory:
        category = read_int64(reader);
        has_category = true;
        break;
      case kCrowd:
        // The road compares with == 1: true and 1.0 are crowds, null is not.
        crowd = read_flag_number(reader) == 1.0 ? 1 : 0;
        break;
      case kArea:
        area = read_flag_number(reader);
        break;
      case kOther:
        reader.check_value();
        break;
    }
  }
  reader.object_end();
  // Only these two keys are required: a missing iscrowd means 0 and a missing area means NaN.
  if (!has_id || !has_category) not_plain();
  doc.ids.push_back(id);
  doc.categories.push_back(category);
  if (doc.gt) {
    doc.crowd.push_back(crowd);
    doc.areas.push_back(area);
  }
}

// Reads one image's entry; its segments go straight into the document's columns and the entry
// keeps only their range.
void read_annotation(JsonReader& reader, Document& doc, std::string& scratch) {
  if (reader.peek() != '{') not_plain();
  reader.enter_object();
  Annotation a;
  bool has_image = false, has_file = false, has_segments = false;
  for (bool first = true; reader.object_next_key(first);) {
    const std::string_view key = reader.read_string(scratch).text;
    enum { kOther, kImage, kFile, kSegments } which = kOther;
    if (key == "image_id") which = kImage;
    if (key == "file_name") which = kFile;
    if (key == "segments_info") which = kSegments;
    reader.object_colon();
    switch (which) {
      case kImage:
        if (reader.peek() == '"') {
          a.text_id = true;
          a.image_id = read_text(reader, scratch, doc.text, false);
        } else {
          // An integer id is stored as decimal text, so both kinds of id share one form and
          // text_id alone tells them apart.
          const JsonNumber n = read_integer(reader);
          a.text_id = false;
          a.image_id =
              append_text(doc.text, n.kind == JsonNumber::Kind::kU64 ? std::to_string(n.u64)
                                                                     : std::to_string(n.i64));
        }
        has_image = true;
        break;
      case kFile:
        a.file = read_text(reader, scratch, doc.text, true);
        has_file = true;
        break;
      case kSegments:
        if (reader.peek() != '[') not_plain();
        reader.enter_array();
        // Taken anew for each list, so if segments_info comes twice the range covers the last one;
        // the earlier segments stay in the columns with nothing pointing at them.
        a.begin = doc.ids.size();
        for (bool inner = true; reader.array_next(inner);) read_segment(reader, doc, scratch);
        reader.array_end();
        a.end = doc.ids.size();
        has_segments = true;
        break;
      case kOther:
        reader.check_value();
        break;
    }
  }
  reader.object_end();
  if (!has_image || !has_file || !has_segments) not_plain();
  doc.annotations.push_back(a);
}

void read_categories(JsonReader& reader, Document& doc, std::string& scratch) {
  if (reader.peek() != '[') not_plain();
  // Taken while the bracket is still unread, so that the span covers the array with both its
  // brackets.
  const size_t start = reader.offset();
  reader.enter_array();
  // A second categories key replaces the first, as with annotations.
  doc.category_ids.clear();
  std::unordered_set<int64_t> seen;
  for (bool first = true; reader.array_next(first);) {
    if (reader.peek() != '{') not_plain();
    reader.enter_object();
    bool has_id = false;
    int64_t id = 0;
    for (bool inner = true; reader.object_next_key(inner);) {
      const bool is_id = reader.read_string(scratch).text == "id";
      reader.object_colon();
      if (is_id) {
        id = read_int64(reader);
        has_id = true;
      } else {
        reader.check_value();
      }
    }
    reader.object_end();
    if (!has_id) not_plain();
    // A repeated id keeps its first place and is not added again: 7, 3, 7 gives 7, 3.
    if (seen.insert(id).second) doc.category_ids.push_back(id);
  }
  reader.array_end();
  doc.categories_span = {start, reader.offset()};
}

void read_document(const char* data, size_t size, Document& doc) {
  JsonReader reader(data, size);
  std::string scratch;
  if (reader.peek() != '{') not_plain();
  reader.enter_object();
  bool has_annotations = false, has_categories = false;
  for (bool first = true; reader.object_next_key(first);) {
    const std::string_view key = reader.read_string(scratch).text;
    const bool annotations = key == "annotations", categories = doc.gt && key == "categories";
    reader.object_colon();
    if (annotations) {
      if (reader.peek() != '[') not_plain();
      reader.enter_array();
      doc.annotations.clear();  // a key listed twice: the last value counts
      // Segments read under an earlier annotations key remain in the columns, but pair_up copies
      // by range and so leaves them out.
      for (bool inner = true; reader.array_next(inner);) read_annotation(reader, doc, scratch);
      reader.array_end();
      has_annotations = true;
    } else if (categories) {
      read_categories(reader, doc, scratch);
      has_categories = true;
    } else {
      reader.check_value();
    }
  }
  reader.object_end();
  // Text after the closing brace makes the document unreadable here.
  reader.expect_end();
  if (!has_annotations || (doc.gt && !has_categories)) not_plain();
}

// Reads one document; false when it cannot be read or is not plain.
bool read_side(const char* data, size_t size, Document& doc) {
  // Only these two exceptions mean false; others, such as a failed allocation, pass through. After
  // false the document may be half filled and must not be used.
  try {
    read_document(data, size, doc);
    return true;
  } catch (const NotPlain&) {
  } catch (const UserError&) {
  }
  return false;
}

// The prefix keeps the two kinds of id apart: the string "42" becomes s42 and the integer 42
// becomes i42, so they do not pair.
std::string image_key(const Document& doc, const Annotation& a) {
  std::string key(1, a.text_id ? 's' : 'i');
  key.append(doc.text, a.image_id.begin, a.image_id.size);
  return key;
}

template <class T>
void append_range(std::vector<T>& to, const std::vector<T>& from, size_t begin, size_t end) {
  to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
            from.begin() + static_cast<std::ptrdiff_t>(end));
}

// The result follows the ground truth's order. Each of its images needs a prediction, or the whole
// result is nullopt; predictions for other images are dropped. When several predictions share an
// image id, insert_or_assign keeps the last.
std::optional<PanopticDocuments> pair_up(const Document& gt, const Document& pred) {
  std::unordered_map<std::string, size_t> by_image;
  by_image.reserve(pred.annotations.size());
  for (size_t k = 0; k < pred.annotations.size(); ++k)
    by_image.insert_or_assign(image_key(pred, pred.annotations[k]), k);
  PanopticDocuments out;
  const size_t n = gt.annotations.size();
  out.gt_file.reserve(n);
  out.pred_file.reserve(n);
  out.image_id.reserve(n);
  out.gt_offsets.reserve(n + 1);
  out.pred_offsets.reserve(n + 1);
  // Offsets have one entry more than there are images, and image i owns the segments from
  // offsets[i] up to offsets[i + 1]. Images with 2, 0 and 3 segments give 0, 2, 2, 5.
  out.gt_offsets.push_back(0);
  out.pred_offsets.push_back(0);
  for (const Annotation& g : gt.annotations) {
    const auto found = by_image.find(image_key(gt, g));
    if (found == by_image.end()) return std::nullopt;
    const Annotation& p = pred.annotations[found->second];
    // Copies the text over and returns its new range, because the old range counts from the start
    // of the source document's text.
    auto text = [&](const Document& doc, TextRange range) {
      return append_text(out.text, std::string_view(doc.text).substr(range.begin, range.size));
    };
    out.gt_file.push_back(text(gt, g.file));
    out.pred_file.push_back(text(pred, p.file));
    out.image_id.push_back(text(gt, g.image_id));
    append_range(out.gt_ids, gt.ids, g.begin, g.end);
    append_range(out.gt_categories, gt.categories, g.begin, g.end);
    append_range(out.gt_crowd, gt.crowd, g.begin, g.end);
    append_range(out.gt_areas, gt.areas, g.begin, g.end);
    append_range(out.pred_ids, pred.ids, p.begin, p.end);
    append_range(out.pred_categories, pred.categories, p.begin, p.end);
    out.gt_offsets.push_back(static_cast<int64_t>(out.gt_ids.size()));
    out.pred_offsets.push_back(static_cast<int64_t>(out.pred_ids.size()));
  }
  out.category_ids = gt.category_ids;
  // Still offsets into the ground truth's bytes, so both callers move that buffer into the result
  // after pairing.
  out.categories = gt.categories_span;
  return out;
}

}  // namespace

std::optional<PanopticDocuments> read_panoptic_files(std::string_view gt_path,
                                                     std::string_view pred_path) {
  // Declared out here because the result keeps it; the prediction's bytes can go once parsed, as
  // its Document holds copies.
  FileBuffer gt_bytes;
  Document gt, pred;
  gt.gt = true;
  bool gt_ok = false, pred_ok = false;
  // The two files read and parsed at once: they are independent until paired.
  fork_join(
      [&] {
        // A file that cannot be read just leaves its flag false. Each branch writes only its own
        // document and flag, so the two need no lock.
        try {
          gt_bytes = read_whole_file(gt_path);
        } catch (const UserError&) {
          return;
        }
        gt_ok = read_side(gt_bytes.begin(), gt_bytes.size, gt);
      },
      [&] {
        FileBuffer bytes;
        try {
          bytes = read_whole_file(pred_path);
        } catch (const UserError&) {
          return;
        }
        pred_ok = read_side(bytes.begin(), bytes.size, pred);
      });
  if (!gt_ok || !pred_ok) return std::nullopt;
  std::optional<PanopticDocuments> out = pair_up(gt, pred);
  if (out) out->gt_document = std::move(gt_bytes);
  return out;
}

std::optional<PanopticDocuments> read_panoptic_documents(std::string_view gt_text,
                                                         std::string_view pred_text) {
  Document gt, pred;
  gt.gt = true;
  // The ground truth goes into a buffer the result can own, while the prediction is parsed where
  // it lies and is not touched if the ground truth fails.
  FileBuffer gt_bytes = file_buffer_of(gt_text);
  if (!read_side(gt_bytes.begin(), gt_bytes.size, gt) ||
      !read_side(pred_text.data(), pred_text.size(), pred))
    return std::nullopt;
  std::optional<PanopticDocuments> out = pair_up(gt, pred);
  if (out) out->gt_document = std::move(gt_bytes);
  return out;
}

// An absolute name replaces the folder, and a slash is added only where the folder lacks one: "a"
// and "a/" with "b.png" both give "a/b.png".
std::string join_posix_path(std::string_view folder, std::string_view name) {
  if (name.starts_with('/') || folder.empty()) return std::string(name);
  std::string path(folder);
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  return path;
}

// With side gt and image 7, the path it's.png gives gt "it's.png" (image 7). A path holding both
// kinds of quote is put in single quotes, with its single ones escaped. The image id is appended
// as it is, without quoting or escapes.
std::string panoptic_file_label(std::string_view side, std::string_view path,
                                std::string_view image_id) {
  // Python's repr of a printable ASCII str: single quotes unless the text holds
  // a single quote and no double one; backslashes and the quote escaped.
  const char quote =
      path.find('\'') != std::string_view::npos && path.find('"') == std::string_view::npos ? '"'
                                                                                            : '\'';
  std::string label(side);
  label += ' ';
  label += quote;
  for (const char c : path) {
    if (c == '\\' || c == quote) label += '\\';
    label += c;
  }
  label += quote;
  label += " (image ";
  label += image_id;
  label += ')';
  return label;
}

}  // namespace tallyframe
