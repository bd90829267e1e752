// The evaluation records of a slot, one per (area range, group).
#include "records.hpp"

#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe::detail {

namespace {

// Turns the kept verdicts of a category slot into records that name detections and ground truths
// by id. slot_records walks the area ranges and images, and calls make_record for each image that
// has a group. make_record reads that group's verdicts and replaces row numbers and match
// positions with ids.
EvalImage make_record(const EvaluatorState& state, const SlotIous& ious, SlotEvals& evals, size_t p,
                      size_t slot, size_t area) {
  const EvalParams& params = state.params;
  const GroupIous group = ious.view(state, p);
  const ImageEval verdicts = evals.view(ious, p, area, nullptr);
  const size_t T = params.iou_thrs.size(), D = group.dt_rows.size(), G = group.gt_rows.size();
  EvalImage record;
  check(group.image < params.img_ids.size(), "record: image index out of range");
  record.image_id = params.img_ids[group.image];
  if (params.use_cats) {
    check(slot < params.cat_ids.size(), "record: category slot out of range");
    record.category_id = params.cat_ids[slot];
  }
  record.area_index = area;
  record.max_det = detection_cap(params);
  record.dt_ids.reserve(D);
  for (uint32_t row : group.dt_rows) {
    check(row < state.dt.ids.size(), "record: detection id out of bounds");
    record.dt_ids.push_back(state.dt.ids[row]);
  }
  record.gt_ids.reserve(G);
  // Ids are stored in gt_order, the order that the match positions and gt_range_ignore already
  // use.
  for (uint32_t position : verdicts.gt_order) {
    const uint32_t row = group.gt_rows[position];
    check(row < state.gt.ids.size(), "record: ground-truth id out of bounds");
    record.gt_ids.push_back(state.gt.ids[row]);
  }
  record.dt_scores.assign(verdicts.dt_scores.begin(), verdicts.dt_scores.end());
  // 0 stands for no match here, where the verdicts use -1.
  record.dt_matches.assign(T * D, 0);
  record.gt_matches.assign(T * G, 0);
  for (size_t t = 0; t < T; ++t) {
    for (size_t d = 0; d < D; ++d) {
      const int32_t m = verdicts.dt_matches[t * D + d];
      if (m < 0) continue;
      const auto g = static_cast<size_t>(m);
      // m is a position in gt_order and so indexes gt_ids directly, with no lookup through group
      // order.
      record.dt_matches[t * D + d] = record.gt_ids[g];
      // Several detections can share a ground truth only if it is a crowd, which match_group lets
      // be taken again.
      record.gt_matches[t * G + g] =
          record.dt_ids[d];  // later detections overwrite: the last one stays
    }
  }
  record.gt_ignore.assign(verdicts.gt_range_ignore.begin(), verdicts.gt_range_ignore.end());
  record.dt_ignore.assign(verdicts.dt_ignore.begin(), verdicts.dt_ignore.end());
  return record;
}

}  // namespace

std::vector<std::optional<EvalImage>> slot_records(const EvaluatorState& state,
                                                   const SlotIous& ious, SlotEvals& evals,
                                                   size_t slot) {
  const size_t A = state.params.area_rng.size(), I = state.params.img_ids.size(), P = ious.size();
  std::vector<std::optional<EvalImage>> records(checked_product({A, I}));
  for (size_t a = 0; a < A; ++a) {
    size_t p = 0;
    // Walks images and groups together, which needs the groups in ascending image order. With I =
    // 4 and groups for images 1 and 3, entries 1 and 3 are filled and p ends at 2.
    for (size_t i = 0; i < I && p < P; ++i) {
      if (ious.groups[p].image != i) continue;
      // A slot of a million groups takes seconds here: a cancelled run stops, and
      // its results are discarded.
      if (parallel_stop_requested()) return records;
      records[a * I + i] = make_record(state, ious, evals, p, slot, a);
      ++p;
    }
    // A group out of order, repeated or beyond the last image leaves p short of P.
    check(p == P, "record: group image out of range");
  }
  return records;
}

}  // namespace tallyframe::detail
