// COCO panoptic JSON files to the columns of a panoptic run (panoptic.hpp).
//
// `read_panoptic_files` reads a ground-truth file ({"annotations": [...],
// "categories": [...], ...}) and a prediction file ({"annotations": [...], ...}),
// the two at once on the pool, and pairs each ground-truth annotation with the
// prediction of its image_id (the last one listed, as a dict built from the list
// keeps it). It takes them as the Python road reads them: the value of a key
// listed twice is the last one, every other value is checked as the document
// reader checks it, and a segment's fields mean what that road makes of them
// (iscrowd counts when it equals 1; an area absent or null is NaN).
//
// It takes only the plain form: image ids that are integers or strings, file
// names of printable ASCII, segment ids in [0, 2^32), integer categories, numbers
// or booleans for iscrowd and area. For anything else (a file that cannot be
// read, malformed JSON, a missing key, a value of another kind, an image without
// a prediction) it returns nullopt and the caller reads the files the general
// way, which reports what is wrong with the messages users know.
//
// `panoptic_file_label` is what errors call one side of one image: the side, the
// PNG path as Python's repr shows it, and the image id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyframe/file.hpp"
#include "tallyframe/json_reader.hpp"

namespace tallyframe {

// A piece of PanopticDocuments::text.
struct TextRange {
  size_t begin = 0;
  size_t size = 0;
};

struct PanopticDocuments {
  // Per image, in the order of the ground truth's annotations.
  std::vector<TextRange> gt_file;
  std::vector<TextRange> pred_file;
  std::vector<TextRange> image_id;  // as str() shows it
  // Image i's segments are [offsets[i], offsets[i + 1]) of each side's columns.
  std::vector<int64_t> gt_offsets;
  std::vector<uint32_t> gt_ids;
  std::vector<int64_t> gt_categories;
  std::vector<uint8_t> gt_crowd;
  std::vector<double> gt_areas;
  std::vector<int64_t> pred_offsets;
  std::vector<uint32_t> pred_ids;
  std::vector<int64_t> pred_categories;
  std::string text;
  // The ground truth's category ids, first listing of each, in the order listed.
  std::vector<int64_t> category_ids;
  // The ground-truth file and the text of its "categories" value in it.
  FileBuffer gt_document;
  ByteSpan categories;

  size_t size() const { return gt_file.size(); }
  std::string_view text_of(TextRange range) const {
    return {text.data() + range.begin, range.size};
  }
};

std::optional<PanopticDocuments> read_panoptic_files(std::string_view gt_path,
                                                     std::string_view pred_path);

// The same from documents in memory (the ground truth's bytes are copied).
std::optional<PanopticDocuments> read_panoptic_documents(std::string_view gt,
                                                         std::string_view pred);

// `folder` and `name` joined as POSIX paths join: `name` alone when it is absolute.
std::string join_posix_path(std::string_view folder, std::string_view name);

// "<side> '<path>' (image <id>)", the path quoted as Python's repr quotes
// printable ASCII.
std::string panoptic_file_label(std::string_view side, std::string_view path,
                                std::string_view image_id);

}  // namespace tallyframe
