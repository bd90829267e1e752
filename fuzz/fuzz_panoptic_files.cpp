// Fuzz target: COCO panoptic JSON documents to a run's columns
// (read_panoptic_documents).
//
// The input (at most 64 KiB) is the ground-truth document, a NUL byte, and the
// prediction document (the whole input is the ground truth when there is no NUL;
// the prediction is then "{}"). Properties:
// - it throws nothing: what it does not take gives nullopt;
// - taken documents give consistent columns: offsets from 0, rising, ending at
//   each side's column lengths; every text range inside the text; file names of
//   printable ASCII; the categories' text a value of the ground truth that the
//   reader reads again to its end, holding as many distinct ids as listed.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tallyframe/json_reader.hpp"
#include "tallyframe/panoptic_files.hpp"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

bool offsets_fit(const std::vector<int64_t>& offsets, size_t images, size_t column) {
  if (offsets.size() != images + 1 || offsets[0] != 0) return false;
  for (size_t i = 0; i < images; ++i)
    if (offsets[i] > offsets[i + 1]) return false;
  return static_cast<size_t>(offsets[images]) == column;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view gt = input.substr(0, split);
  const std::string_view pred = split == std::string_view::npos ? "{}" : input.substr(split + 1);
  std::optional<tallyframe::PanopticDocuments> read;
  try {
    read = tallyframe::read_panoptic_documents(gt, pred);
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  if (!read) return 0;
  const tallyframe::PanopticDocuments& docs = *read;
  const size_t n = docs.size();
  FUZZ_CHECK(docs.pred_file.size() == n && docs.image_id.size() == n, "per-image columns");
  FUZZ_CHECK(offsets_fit(docs.gt_offsets, n, docs.gt_ids.size()) &&
                 offsets_fit(docs.pred_offsets, n, docs.pred_ids.size()),
             "segment offsets");
  FUZZ_CHECK(docs.gt_categories.size() == docs.gt_ids.size() &&
                 docs.gt_crowd.size() == docs.gt_ids.size() &&
                 docs.gt_areas.size() == docs.gt_ids.size() &&
                 docs.pred_categories.size() == docs.pred_ids.size(),
             "segment columns");
  for (size_t i = 0; i < n; ++i)
    for (const tallyframe::TextRange range : {docs.gt_file[i], docs.pred_file[i], docs.image_id[i]})
      FUZZ_CHECK(range.begin <= docs.text.size() && range.size <= docs.text.size() - range.begin,
                 "a text range outside the text");
  for (size_t i = 0; i < n; ++i)
    for (const tallyframe::TextRange range : {docs.gt_file[i], docs.pred_file[i]})
      for (const char c : docs.text_of(range))
        FUZZ_CHECK(c >= 0x20 && c <= 0x7e, "a file name outside printable ASCII");
  for (const uint8_t crowd : docs.gt_crowd) FUZZ_CHECK(crowd <= 1, "a crowd flag");
  const std::set<int64_t> distinct(docs.category_ids.begin(), docs.category_ids.end());
  FUZZ_CHECK(distinct.size() == docs.category_ids.size(), "a category id listed twice");
  FUZZ_CHECK(
      docs.categories.start <= docs.categories.end && docs.categories.end <= docs.gt_document.size,
      "the categories' text outside the document");
  try {
    tallyframe::JsonReader reader(docs.gt_document.begin() + docs.categories.start,
                                  docs.categories.end - docs.categories.start);
    reader.check_value();
    reader.expect_end();
  } catch (...) {
    FUZZ_UNEXPECTED();
  }
  return 0;
}
