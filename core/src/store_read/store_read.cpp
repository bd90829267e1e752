// Reading a CompactBbox store into AnnotationColumns, and the Python-free steps of
// building an EvaluatorState around the sides read.
//
// The columns of the store give every row's ids, scores, areas and boxes; masks
// and keypoints are parsed again from the snapshot, and only for the rows that can
// take part in matching.
#include "tallyframe/store_read.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tallyframe/channel.hpp"
#include "tallyframe/checkpoint.hpp"
#include "tallyframe/clock.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/group.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/pose_numbers.hpp"
#include "tallyframe/snapshot_readers.hpp"
#include "tallyframe/thread_pool.hpp"
#include "tallyframe/track.hpp"

namespace tallyframe {
namespace {

uint64_t group_key(uint32_t image, uint32_t slot) { return uint64_t{image} << 32 | slot; }

PresentGroups sorted_groups(std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return PresentGroups{std::move(keys)};
}

// Calls visit(p) for every store position, or for the ascending positions of
// `selection` when given.
template <class Visit>
void for_each_position(const CompactStore& store, const std::vector<size_t>* selection,
                       Visit&& visit) {
  if (selection == nullptr) {
    for (size_t p = 0; p < store.rows.size(); ++p) visit(p);
    return;
  }
  for (const size_t p : *selection) {
    check(p < store.rows.size(), "selection beyond the store");
    visit(p);
  }
}

// Results for images the ground truth does not list cannot be meant for it (the
// COCO loader refuses them too); name the first few so the user can find them.
void check_result_images(const CompactStore& store, const Lookups& lookups) {
  if (!store.is_results || lookups.size.empty()) return;
  std::vector<int64_t> unknown;
  size_t rows = 0;
  for (const CompactRow& row : store.rows) {
    if (lookups.size.count(row.image_id)) continue;
    ++rows;
    if (unknown.size() < 5 &&
        std::find(unknown.begin(), unknown.end(), row.image_id) == unknown.end())
      unknown.push_back(row.image_id);
  }
  if (unknown.empty()) return;
  std::string message = std::to_string(rows) + " detection" + (rows == 1 ? "" : "s") +
                        " refer to images that are not in the ground truth (img_sizes), image_id ";
  for (size_t i = 0; i < unknown.size(); ++i)
    message += (i ? ", " : "") + std::to_string(unknown[i]);
  if (unknown.size() == 5) message += ", ...";
  fail(ErrorKind::kValue, message);
}

// Appends every evaluated row (image and category looked up) of the store, or of
// its selected rows when a selection is given, to the base columns and returns the
// rows' store positions.
std::vector<size_t> fill_base_columns(const CompactStore& store, const StoreRead& read,
                                      AnnotationColumns& columns) {
  std::vector<size_t> positions;
  if (read.lookups.image.empty() || read.lookups.category.empty()) return positions;
  const size_t n = read.selection != nullptr ? read.selection->size() : store.rows.size();
  positions.reserve(n);
  columns.image_index.reserve(n);
  columns.category_index.reserve(n);
  for_each_position(store, read.selection, [&](size_t p) {
    const CompactRow& row = store.rows[p];
    const auto image = read.lookups.image.find(row.image_id);
    if (image == read.lookups.image.end()) return;
    const auto category = read.lookups.category.find(row.category_id);
    if (category == read.lookups.category.end()) return;
    positions.push_back(p);
    columns.image_index.push_back(image->second);
    columns.category_index.push_back(category->second);
  });
  const size_t rows = positions.size();
  columns.ids.reserve(rows);
  columns.scores.reserve(rows);
  columns.areas.reserve(rows);
  columns.iscrowd.reserve(rows);
  columns.ignore.reserve(rows);
  columns.unmatched_ignore.assign(rows, 0);
  const std::vector<Bbox>& boxes = *store.bboxes;
  const bool ground_truth = read.side == Side::kGroundTruth;
  for (const size_t p : positions) {
    columns.scores.push_back(store.rows[p].score);
    uint8_t crowd = 0;
    if (store.gt_meta) {
      const GtMeta& meta = (*store.gt_meta)[p];
      columns.ids.push_back(meta.id);
      columns.areas.push_back(meta.area);
      crowd = meta.iscrowd ? 1 : 0;
    } else {
      columns.ids.push_back(static_cast<int64_t>(p) + 1);
      columns.areas.push_back(store.areas.empty() ? boxes[p].w * boxes[p].h : store.areas[p]);
    }
    columns.iscrowd.push_back(crowd);
    columns.ignore.push_back(ground_truth ? crowd : 0);
  }
  return positions;
}

std::vector<uint8_t> keep_mask(const StoreRead& read, const AnnotationColumns& columns) {
  return detection_keep_mask(columns.image_index, columns.category_index, columns.scores,
                             category_slots(read.params), read.params.use_cats,
                             detection_cap(read.params));
}

// ---- masks

void read_masks(const CompactStore& store, const StoreRead& read,
                const std::vector<size_t>& positions, AnnotationColumns& columns,
                ExtractionTimings& timings) {
  const GeometryKind kind = geometry_of(read.params.iou_type);
  const bool ground_truth = read.side == Side::kGroundTruth;
  std::vector<uint8_t> keep;
  if (!ground_truth) keep = keep_mask(read, columns);
  const std::vector<Bbox>& boxes = *store.bboxes;
  std::vector<size_t> area_rows;  // ground-truth rows whose area is their mask's

  MaskRasteriser rasteriser(kind == GeometryKind::kMasksAndBoundaries, read.dilation,
                            positions.size(), timings, read.rounding);
  std::exception_ptr read_error;
  // Row `row` (store position p) of the evaluation, with its mask's source;
  // `refuse` fails with a message (at the record's position when there is one).
  const auto push = [&](size_t p, size_t row, MaskSource source, bool has_segmentation,
                        auto&& refuse) {
    // As the COCO drop-in completes ground truth read as dicts: without an
    // "area", a mask evaluation takes the area of the mask.
    const bool area_from_mask = ground_truth && has_segmentation && !(*store.gt_meta)[p].has_area;
    if (area_from_mask) area_rows.push_back(row);
    const int64_t image_id = store.rows[p].image_id;
    const auto size = read.lookups.size.find(image_id);
    if (size == read.lookups.size.end()) {
      refuse("no image entry for image_id " + std::to_string(image_id));
      internal_fault("a refusal returned");
    }
    // As the list reader: every run of a mask must fit in 32 bits.
    if (uint64_t{size->second.height} * size->second.width > UINT32_MAX)
      fail(ErrorKind::kOverflow, "mask height times width must be below 2**32");
    const uint32_t slot = read.params.use_cats ? columns.category_index[row] : 0;
    if (ground_truth) {
      columns.mask_digests.push_back(
          mask_source_digest(source, size->second.height, size->second.width));
    }
    // Rows that take their area from the mask are rasterised even where no
    // match needs them.
    if (!area_from_mask && ((read.present_groups != nullptr &&
                             !read.present_groups->contains(columns.image_index[row], slot)) ||
                            (!keep.empty() && keep[row] == 0)))
      source = EmptySource{};
    rasteriser.push(MaskJob{std::move(source), size->second.height, size->second.width});
    rasteriser.send_if_full();
  };
  const auto walk_records = [&] {
    AnnotationWalk walk(store);
    JsonReader& r = walk.reader();
    std::string scratch;
    size_t next = 0;  // the next evaluated row
    for (size_t p = 0; p < store.rows.size(); ++p) {
      if (!walk.next()) {
        if (next < positions.size()) {
          r.unwind_array();
          r.fail_message("missing mask annotation");
        }
        break;
      }
      if (next == positions.size() || positions[next] != p) {
        r.skip_value();
        continue;
      }
      const size_t row = next++;
      if (r.peek() != '{') r.fail_invalid_type("struct MaskGeometry");
      MaskSource source = BoxSource{boxes[p]};
      bool has_segmentation = false;
      read_member(r, "segmentation", scratch, [&] {
        has_segmentation = read_segmentation(r, source, scratch);
        if (!has_segmentation) source = BoxSource{boxes[p]};
      });
      push(p, row, std::move(source), has_segmentation,
           [&](const std::string& message) { r.fail_message(message); });
    }
    walk.finish();
  };
  try {
    if (!store.column_count_ends.empty()) {
      // A store made from columns: its counts strings as they are, no record parsed,
      // read in place (the store outlives the pass).
      const std::string_view counts = store.column_counts;
      for (size_t row = 0; row < positions.size(); ++row) {
        const size_t p = positions[row];
        const uint64_t begin = p == 0 ? 0 : store.column_count_ends[p - 1];
        const uint64_t end = store.column_count_ends[p];
        CompressedSource source;
        source.in_place = counts.substr(begin, end - begin);
        source.borrowed = true;
        push(p, row, std::move(source), true,
             [](const std::string& message) { fail(ErrorKind::kValue, message); });
      }
    } else {
      walk_records();
    }
    rasteriser.send_rest();
  } catch (...) {
    read_error = std::current_exception();
  }
  // A failed read stops the worker at once; a worker failure outranks the read error.
  if (read_error) {
    rasteriser.abandon();
    std::rethrow_exception(read_error);
  }
  RasterResult result = rasteriser.finish();
  check(result.masks.size() == positions.size(), "one mask per row");
  for (const size_t row : area_rows) columns.areas[row] = rle_area(result.masks[row]);
  if (kind == GeometryKind::kMasks) {
    std::get<Masks>(columns.geometry).masks = std::move(result.masks);
  } else {
    auto& geometry = std::get<MasksAndBoundaries>(columns.geometry);
    geometry.masks = std::move(result.masks);
    geometry.boundaries = std::move(result.boundaries);
  }
}

// ---- keypoints

const RawSpans* spans_of(const CompactStore& store, size_t p) {
  return store.raw_spans.empty() ? nullptr : &store.raw_spans[p];
}

void check_num_keypoints(const CompactStore& store, const RawSpans* spans) {
  if (spans != nullptr && spans->has_num_keypoints)
    read_num_keypoints_span(store, spans->num_keypoints);
}

// A num_keypoints text that is a plain non-negative integer: whether it is 0 (a
// snapshot that loaded has no leading zeros), or nullopt for any other value,
// which the reader rules then read.
std::optional<bool> plain_zero_count(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (const char c : text) {
    if (static_cast<unsigned char>(c - '0') >= 10) return std::nullopt;
  }
  return text == "0";
}

// The ground truth's keypoints on the pool, straight into the engine's layout
// (rows without keypoints left as unlabelled zeros, as the alignment pads them),
// when every evaluated row is plain: a keypoint array of the first array's triplet
// count that the fast number path reads, and a num_keypoints that is a plain
// integer. False, with nothing changed, when a row is not: the reader rules then
// read the rows in order, so that the first fault is the one reported.
bool read_ground_truth_keypoints_parallel(const CompactStore& store,
                                          const std::vector<size_t>& positions,
                                          AnnotationColumns& columns) {
  if (positions.empty() || store.raw_spans.empty()) return false;
  const auto first = std::find_if(positions.begin(), positions.end(),
                                  [&](size_t p) { return store.raw_spans[p].has_keypoints; });
  if (first == positions.end()) return false;
  uint64_t k = 0;
  try {
    k = read_keypoint_span(store, store.raw_spans[*first].keypoints, 0, KeypointSink{});
  } catch (const UserError&) {
    return false;
  }
  if (k == 0) return false;
  const size_t rows = positions.size();
  std::vector<double> coords(rows * 2 * k, 0.0);
  std::vector<uint8_t> labelled(rows * k, 0);
  std::vector<uint8_t> ignored(rows, 0);
  std::atomic<bool> declined{false};
  parallel_for(rows, 256, [&](size_t begin, size_t end) {
    for (size_t row = begin; row < end; ++row) {
      if (declined.load(std::memory_order_relaxed)) return;
      if (parallel_stop_requested()) {  // a cancelled call keeps nothing of this road
        declined = true;
        return;
      }
      const RawSpans& spans = store.raw_spans[positions[row]];
      if (spans.has_keypoints) {
        const std::string_view text(store.snapshot.begin() + spans.keypoints.start,
                                    spans.keypoints.end - spans.keypoints.start);
        if (!read_pose_numbers(text, k, coords.data() + row * 2 * k, labelled.data() + row * k)) {
          declined = true;
          return;
        }
      }
      if (!spans.has_num_keypoints) {
        ignored[row] = 1;
        continue;
      }
      const std::optional<bool> zero =
          plain_zero_count(std::string_view(store.snapshot.begin() + spans.num_keypoints.start,
                                            spans.num_keypoints.end - spans.num_keypoints.start));
      if (!zero) {
        declined = true;
        return;
      }
      ignored[row] = *zero ? 1 : 0;
    }
  });
  if (declined) return false;
  auto& geometry = std::get<Keypoints>(columns.geometry);
  geometry.coords = std::move(coords);
  geometry.visibility = std::move(labelled);
  columns.num_keypoints = k;
  const std::vector<Bbox>& boxes = *store.bboxes;
  columns.boxes.reserve(rows);
  for (size_t row = 0; row < rows; ++row) {
    columns.boxes.push_back(boxes[positions[row]]);
    // As the list reader: without a positive num_keypoints the row is ignored.
    if (ignored[row]) columns.ignore[row] = 1;
  }
  return true;
}

void read_ground_truth_keypoints(const CompactStore& store, const std::vector<size_t>& positions,
                                 AnnotationColumns& columns, std::vector<size_t>& missing) {
  if (read_ground_truth_keypoints_parallel(store, positions, columns)) return;
  auto& geometry = std::get<Keypoints>(columns.geometry);
  const std::vector<Bbox>& boxes = *store.bboxes;
  columns.boxes.reserve(positions.size());
  std::vector<double> visibility;
  for (size_t row = 0; row < positions.size(); ++row) {
    const size_t p = positions[row];
    columns.boxes.push_back(boxes[p]);
    const RawSpans* spans = spans_of(store, p);
    uint64_t triplets = 0;
    if (spans != nullptr && spans->has_keypoints) {
      visibility.clear();
      triplets = read_keypoint_span(store, spans->keypoints, columns.num_keypoints,
                                    KeypointSink{&geometry.coords, &visibility});
      if (triplets != 0 && columns.num_keypoints == 0) {
        columns.num_keypoints = triplets;
        geometry.coords.reserve(2 * triplets * positions.size());
        geometry.visibility.reserve(triplets * positions.size());
      }
      for (const double v : visibility) geometry.visibility.push_back(v > 0 ? 1 : 0);
    }
    // No keypoints: the final alignment pads the row with unlabelled points.
    if (triplets == 0) missing.push_back(row);
    // As the list reader: without a positive num_keypoints the row is ignored.
    if (spans == nullptr || !spans->has_num_keypoints ||
        read_num_keypoints_span(store, spans->num_keypoints) == 0)
      columns.ignore[row] = 1;
  }
}

constexpr const char* kFallbackExpectation = "keypoint x/y/visibility triplets";

// The detections' keypoints on the pool, each selected row parsed straight into
// its own block by the fast number path (the reader rules where it declines).
void read_detection_keypoints_parallel(const CompactStore& store,
                                       const std::vector<size_t>& positions,
                                       const std::vector<uint64_t>& slots, uint64_t k,
                                       std::vector<double>& coords) {
  parallel_for(positions.size(), 256, [&](size_t begin, size_t end) {
    std::vector<double> fallback;
    for (size_t row = begin; row < end; ++row) {
      if (parallel_stop_requested()) return;
      const RawSpans& spans = store.raw_spans[positions[row]];
      const std::string_view text(store.snapshot.begin() + spans.keypoints.start,
                                  spans.keypoints.end - spans.keypoints.start);
      const bool selected = slots[row] != kKeypointsUnselected;
      double* block = selected ? coords.data() + slots[row] * 2 * k : nullptr;
      if (!read_pose_numbers(text, k, block)) {
        fallback.clear();
        read_keypoint_span(store, spans.keypoints, k,
                           KeypointSink{selected ? &fallback : nullptr, nullptr},
                           kFallbackExpectation);
        if (selected) std::copy(fallback.begin(), fallback.end(), block);
      }
      check_num_keypoints(store, &spans);
    }
  });
}

void read_detection_keypoints(const CompactStore& store, const StoreRead& read,
                              const std::vector<size_t>& positions, AnnotationColumns& columns,
                              std::vector<uint64_t>& slots) {
  auto& geometry = std::get<Keypoints>(columns.geometry);
  const std::vector<uint8_t> keep = keep_mask(read, columns);
  slots.assign(positions.size(), kKeypointsUnselected);

  const bool every_row_has_keypoints =
      !positions.empty() && !store.raw_spans.empty() &&
      std::all_of(positions.begin(), positions.end(),
                  [&](size_t p) { return store.raw_spans[p].has_keypoints; });
  uint64_t k = 0;
  if (every_row_has_keypoints)
    k = read_keypoint_span(store, store.raw_spans[positions[0]].keypoints, 0, KeypointSink{});
  if (k != 0) {
    uint64_t blocks = 0;
    for (size_t row = 0; row < positions.size(); ++row) {
      if (keep[row]) slots[row] = blocks++;
    }
    geometry.coords.assign(blocks * 2 * k, 0.0);
    read_detection_keypoints_parallel(store, positions, slots, k, geometry.coords);
    columns.num_keypoints = k;
    return;
  }

  uint64_t blocks = 0;
  for (size_t row = 0; row < positions.size(); ++row) {
    const RawSpans* spans = spans_of(store, positions[row]);
    const bool has_keypoints = spans != nullptr && spans->has_keypoints;
    if (keep[row]) {
      slots[row] = kKeypointsMissing;
      if (has_keypoints) {
        const uint64_t triplets =
            read_keypoint_span(store, spans->keypoints, k, KeypointSink{&geometry.coords, nullptr});
        if (triplets != 0) {
          k = triplets;
          slots[row] = blocks++;
        }
      }
    } else if (has_keypoints) {
      const uint64_t triplets = read_keypoint_span(store, spans->keypoints, k, KeypointSink{});
      if (triplets != 0) k = triplets;
    }
    check_num_keypoints(store, spans);
  }
  columns.num_keypoints = k;
}

const char* side_text(Side side) {
  return side == Side::kGroundTruth ? "ground truth's" : "detections'";
}

// ---- rotated boxes

// The store's rotated numbers of the rows at `positions` as boxes of the read's
// angle convention; a quadrilateral that is not convex is counted in
// read.not_convex (evaluated as its hull, as the list reader does).
void read_rotated_boxes(const CompactStore& store, const StoreRead& read,
                        const std::vector<size_t>& positions, AnnotationColumns& columns) {
  if (positions.empty()) return;
  if (store.rotated.empty())
    fail(ErrorKind::kValue, std::string("iouType rotated: the ") + side_text(read.side) +
                                " boxes have 4 numbers; a rotated box has 5 (cx, cy, w, h, "
                                "angle) or 8 (four corners)");
  check(store.rotated.start.size() == store.rows.size() + 1, "one rotated box per store row");
  auto& boxes = std::get<RotatedBoxes>(columns.geometry).boxes;
  boxes.resize(positions.size());
  // The corners take a sine and a cosine per box: on the pool, and the rows that
  // were not convex counted afterwards, in row order.
  std::vector<uint8_t> not_convex(positions.size(), 0);
  parallel_for(positions.size(), 4096, [&](size_t begin, size_t end) {
    for (size_t row = begin; row < end; ++row) {
      double numbers[8];
      const size_t count =
          rotated_numbers_of(*store.bboxes, store.rotated, positions[row], numbers);
      bool flagged = false;
      double area = 0;
      boxes[row] =
          rotated_from_numbers(numbers, count, read.angles.unit, read.angles.sense, flagged, area);
      not_convex[row] = flagged ? 1 : 0;
    }
  });
  if (read.not_convex == nullptr) return;
  for (size_t row = 0; row < positions.size(); ++row) {
    if (not_convex[row] && read.not_convex->count++ == 0) read.not_convex->first = positions[row];
  }
}

void read_store_columns(const CompactStore& store, const StoreRead& read,
                        AnnotationColumns& columns, ExtractionTimings& timings,
                        StoreKeypointRows& keypoint_rows) {
  const std::vector<size_t> positions = fill_base_columns(store, read, columns);
  const GeometryKind kind = geometry_of(read.params.iou_type);
  // The box column of a store of rotated boxes holds the first four of their
  // numbers, which no other kind may take for a box.
  if (!store.rotated.empty() && kind != GeometryKind::kRotatedBoxes && !positions.empty())
    fail(ErrorKind::kValue, std::string("iouType ") + iou_type_traits(read.params.iou_type).name +
                                ": the " + side_text(read.side) +
                                " boxes are rotated (5 or 8 numbers); evaluate them with "
                                "iouType rotated");
  if (kind == GeometryKind::kBoxes) {
    if (positions.size() == store.rows.size()) {
      columns.geometry = SharedBoxes{store.bboxes};
    } else {
      Boxes boxes;
      boxes.boxes.reserve(positions.size());
      for (const size_t p : positions) boxes.boxes.push_back((*store.bboxes)[p]);
      columns.geometry = std::move(boxes);
    }
    return;
  }

  const uint64_t start = monotonic_ns();
  columns.geometry = empty_geometry(kind);
  switch (kind) {
    case GeometryKind::kMasks:
    case GeometryKind::kMasksAndBoundaries:
      read_masks(store, read, positions, columns, timings);
      break;
    case GeometryKind::kKeypoints:
      if (read.side == Side::kGroundTruth)
        read_ground_truth_keypoints(store, positions, columns, keypoint_rows.gt_missing);
      else
        read_detection_keypoints(store, read, positions, columns, keypoint_rows.dt_slots);
      break;
    case GeometryKind::kRotatedBoxes:
      read_rotated_boxes(store, read, positions, columns);
      break;
    case GeometryKind::kTracks:
      // A store holds one mask per annotation; tracks are read from lists.
      if (!positions.empty())
        fail(ErrorKind::kValue,
             "iouType track reads video annotations (a mask per frame) from lists of dicts, "
             "not from a COCO store");
      break;
    case GeometryKind::kBoxes:
      break;
  }
  (read.side == Side::kGroundTruth ? timings.gt_read : timings.dt_read)
      .fetch_add(elapsed_ns(start));
}

}  // namespace

bool PresentGroups::contains(uint32_t image, uint32_t slot) const {
  return std::binary_search(keys.begin(), keys.end(), group_key(image, slot));
}

PresentGroups present_groups_of(const AnnotationColumns& columns, bool use_cats) {
  std::vector<uint64_t> keys;
  keys.reserve(columns.rows());
  for (size_t r = 0; r < columns.rows(); ++r) {
    if (columns.image_index[r] == NOT_EVALUATED || columns.category_index[r] == NOT_EVALUATED)
      continue;
    keys.push_back(group_key(columns.image_index[r], use_cats ? columns.category_index[r] : 0));
  }
  return sorted_groups(std::move(keys));
}

PresentGroups present_groups_of(const CompactStore& store, const Lookups& lookups, bool use_cats,
                                const std::vector<size_t>* selection) {
  std::vector<uint64_t> keys;
  for_each_position(store, selection, [&](size_t p) {
    const CompactRow& row = store.rows[p];
    const uint32_t image = position_of(lookups.image, row.image_id);
    const uint32_t category = position_of(lookups.category, row.category_id);
    if (image == NOT_EVALUATED || category == NOT_EVALUATED) return;
    keys.push_back(group_key(image, use_cats ? category : 0));
  });
  return sorted_groups(std::move(keys));
}

void read_compact_store(const CompactStore& store, const StoreRead& read,
                        AnnotationColumns& columns, ExtractionTimings& timings,
                        StoreKeypointRows& keypoint_rows) {
  if (read.side == Side::kDetections) check_result_images(store, read.lookups);
  read_store_columns(store, read, columns, timings, keypoint_rows);
  // After the reading, so that a malformed record is reported as before; every
  // row counts, as in a list of results.
  if (read.side == Side::kDetections && store.first_without_score != SIZE_MAX)
    fail(ErrorKind::kKey, missing_score_message(store.first_without_score));
}

void place_store_detection_keypoints(AnnotationColumns& columns, uint64_t keypoints,
                                     const std::vector<uint64_t>& slots) {
  auto& geometry = std::get<Keypoints>(columns.geometry);
  columns.num_keypoints = keypoints;
  check(slots.size() == columns.rows(), "one keypoint slot per detection row");
  bool dense = true;
  bool missing = false;
  for (size_t r = 0; r < slots.size(); ++r) {
    dense = dense && slots[r] == r;
    missing = missing || slots[r] == kKeypointsMissing;
  }
  geometry.offsets.clear();
  if (dense) return;
  const uint64_t zeros = geometry.coords.size();
  if (missing) geometry.coords.resize(zeros + 2 * keypoints, 0.0);
  geometry.offsets.reserve(slots.size());
  for (const uint64_t slot : slots) {
    geometry.offsets.push_back(slot == kKeypointsUnselected ? kKeypointsUnselected
                               : slot == kKeypointsMissing  ? zeros
                                                            : slot * 2 * keypoints);
  }
}

// ---- The state from both sides

namespace {

// Gives every row of a keypoints side `keypoints` coordinate pairs (and, for the
// ground truth, visibility bytes), inserting zero pairs (and unlabelled points)
// for the rows listed in `rows_without_keypoints`, so that row r's keypoints sit
// where the engine looks for them. `columns.num_keypoints` becomes `keypoints`.
void align_keypoint_rows(AnnotationColumns& columns, Side side, uint64_t keypoints,
                         const std::vector<size_t>& rows_without_keypoints) {
  auto& geometry = std::get<Keypoints>(columns.geometry);
  const size_t rows = columns.rows();
  const bool ground_truth = side == Side::kGroundTruth;
  columns.num_keypoints = keypoints;
  if (rows_without_keypoints.empty() || keypoints == 0) return;
  std::vector<double> coords(rows * 2 * keypoints, 0.0);
  std::vector<uint8_t> visibility(ground_truth ? rows * keypoints : 0, 0);
  size_t read = 0;  // rows that brought their own keypoints, in row order
  size_t next_missing = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (next_missing < rows_without_keypoints.size() && rows_without_keypoints[next_missing] == r) {
      ++next_missing;
      continue;
    }
    check((read + 1) * 2 * keypoints <= geometry.coords.size(), "keypoint rows out of step");
    std::copy_n(geometry.coords.begin() + static_cast<ptrdiff_t>(read * 2 * keypoints),
                2 * keypoints, coords.begin() + static_cast<ptrdiff_t>(r * 2 * keypoints));
    if (ground_truth) {
      check((read + 1) * keypoints <= geometry.visibility.size(),
            "keypoint visibility out of step");
      std::copy_n(geometry.visibility.begin() + static_cast<ptrdiff_t>(read * keypoints), keypoints,
                  visibility.begin() + static_cast<ptrdiff_t>(r * keypoints));
    }
    ++read;
  }
  geometry.coords = std::move(coords);
  geometry.visibility = std::move(visibility);
}

// Both sides of a keypoints evaluation in the one layout the engine reads: the
// detections' keypoint count for every row of both sides.
// A detection side read from a store brings its slots instead of a missing list.
void align_keypoints(EvaluatorState& state, const std::vector<size_t>& gt_missing,
                     const std::vector<size_t>& dt_missing,
                     const std::vector<uint64_t>* dt_store_slots) {
  const uint64_t gt_k = state.gt.num_keypoints;
  const uint64_t dt_k = state.dt.num_keypoints;
  if (gt_k != 0 && dt_k != 0 && gt_k != dt_k) {
    fail(ErrorKind::kValue, "keypoints must contain the same number of x/y/visibility triplets");
  }
  const uint64_t k = dt_k != 0 ? dt_k : gt_k;
  // Each point's OKS term takes its own sigma: with fewer there is none to take, with
  // more the count of the points is in doubt.
  const size_t sigmas = state.params.kpt_sigmas.size();
  if (k != 0 && sigmas != k) {
    fail(ErrorKind::kValue, "kpt_sigmas has " + std::to_string(sigmas) +
                                " values but the keypoints have " + std::to_string(k) + " points");
  }
  align_keypoint_rows(state.gt, Side::kGroundTruth, k, gt_missing);
  if (dt_store_slots != nullptr)
    place_store_detection_keypoints(state.dt, k, *dt_store_slots);
  else
    align_keypoint_rows(state.dt, Side::kDetections, k, dt_missing);
}

// Reads one store side into its columns of `state`, with the state's parameters.
void read_store_side(EvaluatorState& state, const StoreSide& store_side, Side side,
                     const Lookups& lookups, const PresentGroups* present,
                     ExtractionTimings& timings, StoreKeypointRows& keypoint_rows,
                     NotConvexRows& not_convex) {
  const StoreRead read{
      .side = side,
      .params = state.params,
      .lookups = lookups,
      .dilation = state.boundary_dilation,
      .rounding = static_cast<BoundaryRounding>(state.boundary_rounding),
      .present_groups = present,
      .selection = store_side.selection,
      .angles = angle_convention_of(state.angle_convention),
      .not_convex = &not_convex,
  };
  read_compact_store(*store_side.store, read, side == Side::kGroundTruth ? state.gt : state.dt,
                     timings, keypoint_rows);
}

// Reads two mask stores at once, the detections on a thread of their own: each
// side's reader is one thread (the walk of its snapshot) feeding its own
// rasteriser, so the two walks overlap instead of following each other. The
// ground truth's failure is the one reported when both fail, as when the sides are
// read in turn; a side that fails stops the other.
void read_mask_stores_together(EvaluatorState& state, const StoreSide& gt, const StoreSide& dt,
                               const Lookups& lookups, ExtractionTimings& timings) {
  const EvalParams& params = state.params;
  // Each side's groups are taken from the other's store, on the side's own
  // thread: the same rows the columns would hold once read (image and category
  // looked up).
  std::atomic<bool> abandon{false};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  StoreKeypointRows unused_gt;
  StoreKeypointRows unused_dt;
  NotConvexRows unused_gt_convex;
  NotConvexRows unused_dt_convex;
  ScopedThread detections([&] {
    struct Done {
      std::mutex& mutex;
      std::condition_variable& cv;
      bool& flag;
      ~Done() {
        {
          const std::lock_guard lock(mutex);
          flag = true;
        }
        cv.notify_all();
      }
    } done_guard{done_mutex, done_cv, done};
    const std::function<void()> stop_when_abandoned = [&] {
      if (abandon.load(std::memory_order_relaxed)) throw Cancelled{};
    };
    const CheckpointScope scope(stop_when_abandoned);
    const PresentGroups dt_present =
        present_groups_of(*gt.store, lookups, params.use_cats, gt.selection);
    read_store_side(state, dt, Side::kDetections, lookups, &dt_present, timings, unused_dt,
                    unused_dt_convex);
  });
  if (!detections.started()) internal_fault("failed to spawn thread");
  // Waits for the detections' thread, letting this thread's checkpoint in.
  const auto wait_for_detections = [&] {
    if (!checkpoint_installed()) return;  // join() waits
    std::unique_lock lock(done_mutex);
    while (!done_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
      lock.unlock();
      checkpoint();
      lock.lock();
    }
  };
  try {
    const PresentGroups gt_present =
        present_groups_of(*dt.store, lookups, params.use_cats, dt.selection);
    read_store_side(state, gt, Side::kGroundTruth, lookups, &gt_present, timings, unused_gt,
                    unused_gt_convex);
    wait_for_detections();
  } catch (...) {
    abandon.store(true, std::memory_order_relaxed);
    detections.join();
    throw;
  }
  if (!detections.join()) std::rethrow_exception(detections.failure());
}

}  // namespace

std::unordered_map<int64_t, uint32_t> position_lookup(const std::vector<int64_t>& ids) {
  check(ids.size() < NOT_EVALUATED, "more ids than 32-bit positions");
  std::unordered_map<int64_t, uint32_t> positions;
  positions.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    positions[ids[i]] = static_cast<uint32_t>(i);  // later wins
  return positions;
}

uint32_t position_of(const std::unordered_map<int64_t, uint32_t>& positions, int64_t id) {
  const auto found = positions.find(id);
  return found == positions.end() ? NOT_EVALUATED : found->second;
}

std::string missing_score_message(size_t index) {
  return "result " + std::to_string(index) + " has no \"score\"";
}

void reserve_columns(AnnotationColumns& columns, size_t n, GeometryKind kind) {
  columns.ids.reserve(n);
  columns.scores.reserve(n);
  columns.areas.reserve(n);
  columns.iscrowd.reserve(n);
  columns.ignore.reserve(n);
  columns.unmatched_ignore.reserve(n);
  columns.image_index.reserve(n);
  columns.category_index.reserve(n);
  columns.geometry = empty_geometry(kind);
  if (kind == GeometryKind::kBoxes) std::get<Boxes>(columns.geometry).boxes.reserve(n);
  if (kind == GeometryKind::kKeypoints) columns.boxes.reserve(n);
}

void distribute_masks(RasterResult&& result, size_t gt_rows, GeometryKind kind,
                      EvaluatorState& state) {
  const size_t split = std::min(gt_rows, result.masks.size());
  auto cut = [&](std::vector<Rle>& all, std::vector<Rle>& gt, std::vector<Rle>& dt) {
    const auto at = static_cast<ptrdiff_t>(std::min(split, all.size()));
    gt.assign(std::make_move_iterator(all.begin()), std::make_move_iterator(all.begin() + at));
    dt.assign(std::make_move_iterator(all.begin() + at), std::make_move_iterator(all.end()));
  };
  if (kind == GeometryKind::kMasks) {
    cut(result.masks, std::get<Masks>(state.gt.geometry).masks,
        std::get<Masks>(state.dt.geometry).masks);
  } else if (kind == GeometryKind::kMasksAndBoundaries) {
    auto& gt = std::get<MasksAndBoundaries>(state.gt.geometry);
    auto& dt = std::get<MasksAndBoundaries>(state.dt.geometry);
    cut(result.masks, gt.masks, dt.masks);
    cut(result.boundaries, gt.boundaries, dt.boundaries);
  } else if (kind == GeometryKind::kTracks) {
    // Tracks: the ground truth's present frames come first; gt_rows counts rows,
    // so the split is the ground truth's count of present frames.
    auto& gt = std::get<Tracks>(state.gt.geometry);
    auto& dt = std::get<Tracks>(state.dt.geometry);
    const auto present = static_cast<size_t>(
        std::count_if(gt.frame_mask.begin(), gt.frame_mask.end(),
                      [](uint32_t mask) { return mask != Tracks::kAbsentFrame; }));
    check(present <= result.masks.size(), "fewer track masks than present frames");
    const auto at = static_cast<ptrdiff_t>(present);
    gt.masks.assign(std::make_move_iterator(result.masks.begin()),
                    std::make_move_iterator(result.masks.begin() + at));
    dt.masks.assign(std::make_move_iterator(result.masks.begin() + at),
                    std::make_move_iterator(result.masks.end()));
    compute_track_mask_areas(gt);
    compute_track_mask_areas(dt);
    // A detection track's area is that of its masks; the ground truth's was read.
    check(state.dt.areas.size() + 1 == dt.row_start.size(), "track rows out of step");
    for (size_t row = 0; row < state.dt.areas.size(); ++row)
      state.dt.areas[row] = track_area(dt, row);
  }
}

StoreNotes assemble_state(EvaluatorState& state, const StoreSide& gt, const StoreSide& dt,
                          const Lookups& lookups, const ListKeypointRows& list_keypoints,
                          ExtractionTimings& timings) {
  StoreNotes notes;
  const EvalParams& params = state.params;
  const GeometryKind kind = geometry_of(params.iou_type);
  const bool masks = carries_masks(kind);

  // Stores, ground truth first; for masks each is limited to the groups that the
  // other side has.
  StoreKeypointRows store_keypoints;
  const bool together = masks && gt.store != nullptr && dt.store != nullptr;
  if (together) read_mask_stores_together(state, gt, dt, lookups, timings);
  if (gt.store != nullptr && !together) {
    PresentGroups present;
    if (masks) {
      present = dt.store != nullptr
                    ? present_groups_of(*dt.store, lookups, params.use_cats, dt.selection)
                    : present_groups_of(state.dt, params.use_cats);
    }
    read_store_side(state, gt, Side::kGroundTruth, lookups, masks ? &present : nullptr, timings,
                    store_keypoints, notes.gt_not_convex);
  }
  if (dt.store != nullptr && !together) {
    PresentGroups present;
    if (masks) present = present_groups_of(state.gt, params.use_cats);
    read_store_side(state, dt, Side::kDetections, lookups, masks ? &present : nullptr, timings,
                    store_keypoints, notes.dt_not_convex);
  }
  if (kind == GeometryKind::kKeypoints)
    align_keypoints(
        state, gt.store != nullptr ? store_keypoints.gt_missing : list_keypoints.gt_missing,
        list_keypoints.dt_missing, dt.store != nullptr ? &store_keypoints.dt_slots : nullptr);
  state.gt_read = timings.gt_read.load();
  state.dt_read = timings.dt_read.load();
  state.read_blocked = timings.read_blocked.load();
  state.rasterise = timings.rasterise.load();

  build_group_indexes(state);
  return notes;
}

}  // namespace tallyframe
