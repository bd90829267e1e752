// The evaluation engine: prepared inputs, per-group IoU and matching,
// accumulation into the COCO arrays, per-instance verdicts and the LVIS rewrite.
//
// The Evaluator's constructor fills one EvaluatorState (params, both
// AnnotationColumns, extraction timings) through store_read.hpp, whose
// assemble_state ends with build_group_indexes. After that the state is
// read-only for run_evaluation / per_instance / phase_timings, which may run
// concurrently; only configure_lvis writes, under exclusive access.
//
// Errors: every violated invariant (index bounds, mismatched geometry kinds)
// throws InternalFault; configure_lvis throws UserError for a wrong flag count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tallyframe/bbox.hpp"
#include "tallyframe/clock.hpp"
#include "tallyframe/geometry.hpp"
#include "tallyframe/group.hpp"
#include "tallyframe/iou_type.hpp"
#include "tallyframe/rle.hpp"
#include "tallyframe/uninitialised_vector.hpp"

namespace tallyframe {

// Both ends inclusive.
struct AreaRange {
  double lo = 0;
  double hi = 0;
};

struct EvalParams {
  std::vector<int64_t> img_ids;     // position = image index
  std::vector<int64_t> cat_ids;     // position = category index
  std::vector<double> iou_thrs;     // T
  std::vector<double> rec_thrs;     // R, increasing
  std::vector<uint64_t> max_dets;   // M
  std::vector<AreaRange> area_rng;  // A
  std::vector<double> kpt_sigmas;
  bool use_cats = true;
  bool use_area = true;
  // Keypoints without use_area: the area ranges test 0.53 of a ground truth's box
  // area, its OKS scale (xtcocotools), rather than its "area" (faster-coco-eval).
  bool box_area_ranges = false;
  IouType iou_type = IouType::kBbox;
};

// K: cat_ids.size() with use_cats, else 1.
size_t category_slots(const EvalParams& params);
// What the engine needs of the parameters: max_dets in increasing order (the last
// one caps each group, and the M axis of the results follows the given order,
// so a reordered list would mislabel it), and result arrays of T x R x K x A x M
// cells that a size_t can count. Errors: UserError{kValue} and {kOverflow}.
void check_params(const EvalParams& params);
// The product of `factors`. Throws InternalFault("result array size overflows")
// when it does not fit in a size_t.
size_t checked_product(std::initializer_list<size_t> factors);
// The last of max_dets, or 0.
uint64_t detection_cap(const EvalParams& params);
// The smallest IoU threshold clamped to [0, 0.9999999999]; 0.9999999999 when none.
double prune_floor(const EvalParams& params);

// The largest threshold that matching uses: a threshold of 1 must still match a
// perfect overlap.
inline constexpr double kMaxIouThreshold = 1.0 - 1e-10;

// One side's prepared annotations, one entry per row in every column that the side
// reads. Ground truth reads: ids, areas, iscrowd, ignore, boxes (keypoints only),
// image_index, category_index, geometry. Detections read: ids, scores, areas,
// unmatched_ignore, image_index, category_index, geometry, num_keypoints.
struct AnnotationColumns {
  std::vector<int64_t> ids;
  std::vector<double> scores;
  std::vector<double> areas;
  std::vector<uint8_t> iscrowd;
  std::vector<uint8_t> ignore;
  std::vector<uint8_t> unmatched_ignore;
  std::vector<Bbox> boxes;
  std::vector<uint32_t> image_index;
  std::vector<uint32_t> category_index;
  Geometry geometry;  // of the iou type's kind (geometry.hpp)
  uint64_t num_keypoints = 0;
  // Ground truth of segm and boundary: mask_job_digest of each row's mask, which
  // the partial evaluations' ground-truth digest covers (a reader that skips the
  // masks no detection needs still records what they were).
  std::vector<uint64_t> mask_digests;

  size_t rows() const { return image_index.size(); }
};

// Built complete by the constructor; not copyable or movable (atomics), so hold it
// by unique_ptr.
struct EvaluatorState {
  EvalParams params;
  AnnotationColumns gt;
  AnnotationColumns dt;
  GroupIndex gt_groups;
  GroupIndex dt_groups;
  uint64_t category_slots = 0;
  // What boundary masks were made with (iou type boundary), for the partial
  // evaluations' parameter fingerprint: the boundary dilation ratio and the
  // BoundaryRounding value.
  double boundary_dilation = 0;
  uint8_t boundary_rounding = 0;
  // How the angles of rotated boxes were read (iou type rotated), for the same
  // fingerprint: the AngleUnit value plus twice the AngleSense value.
  uint8_t angle_convention = 0;
  // Engine phase counters in nanoseconds; only ever incremented, also through a
  // const state (runs read the state and count their time).
  std::atomic<uint64_t> group_index_ns{0};
  mutable std::atomic<uint64_t> iou_ns{0};
  mutable std::atomic<uint64_t> match_ns{0};
  mutable std::atomic<uint64_t> accumulate_ns{0};
  // Extraction timings in nanoseconds, written by the constructor.
  uint64_t gt_read = 0;
  uint64_t dt_read = 0;
  uint64_t read_blocked = 0;
  uint64_t rasterise = 0;
};

// Sets category_slots, builds gt_groups then dt_groups, and stores their elapsed
// time in group_index_ns. Throws InternalFault as build_group_index does.
void build_group_indexes(EvaluatorState& state);

// ---- Per-group IoU and matching -------------------------------------------------

// Per detection d of a group, the ground truths (group order, ascending) it
// overlaps at the smallest IoU threshold or more, a NaN IoU included:
// gts[starts[d], starts[d + 1]). The only pairs matching can take, at any area.
// values[i] is the IoU of the pair gts[i] names, so matching needs no matrix.
struct Overlaps {
  std::vector<uint32_t> gts;
  std::vector<double> values;  // parallel to gts
  std::vector<size_t> starts;  // D + 1
};

// One group's IoU matrix; spans point into caller-owned storage. With overlaps,
// ious may be empty: matching reads the overlaps' values only.
struct GroupIous {
  std::span<const uint32_t> dt_rows;  // best score first, at most the detection cap; D
  std::span<const double> ious;       // D x G row-major: (d, g) at d*G + g
  std::span<const uint32_t> gt_rows;  // group order (a slice of gt_groups.order); G
  uint32_t image = 0;
  const Overlaps* overlaps = nullptr;  // find_overlaps of ious; null: match_group finds them
};

// The overlaps of a D x G IoU matrix at the smallest of the parameters' thresholds
// (every pair when one is NaN). A cancelled call leaves the rows it did not reach
// without overlaps.
void find_overlaps(const EvalParams& params, std::span<const double> ious, size_t D, size_t G,
                   Overlaps& out);

// The smallest IoU an overlap may have: the smallest threshold (at most
// kMaxIouThreshold), minus infinity when one is NaN.
double lowest_overlap(const EvalParams& params);

struct IouScratch;

// Whether find_overlaps_by_sweep may take a group of D detections and G ground
// truths under these parameters (it still declines non-finite boxes).
bool sweep_may_take(const EvalParams& params, size_t D, size_t G);

// The overlaps find_overlaps would find in the group's IoU matrix, without the
// matrix, for box and mask IoU. A pair whose boxes (a mask's rle_to_bbox) do not
// overlap on both axes has IoU 0, below every positive threshold: a sweep over
// the boxes' x-ranges finds the other pairs, and only those are computed, by the
// kernels' own pair functions, so the values are the matrix's to the bit. Returns
// false, leaving `out` as it was, where that does not hold or does not pay: another
// iou type, a lowest overlap at or below 0, a non-finite box, a small group. A
// cancelled call leaves every row without overlaps.
bool find_overlaps_by_sweep(const EvaluatorState& state, std::span<const uint32_t> dt_rows,
                            std::span<const uint32_t> gt_rows, Overlaps& out, IouScratch& scratch);

// One group's verdicts for one area range; spans point into caller-owned storage
// sized D, T*D, T*D, G, G.
struct ImageEval {
  std::span<double> dt_scores;         // D
  std::span<int32_t> dt_matches;       // T x D: gt_order position or -1
  std::span<uint8_t> dt_ignore;        // T x D
  std::span<uint8_t> gt_range_ignore;  // G, in gt_order sequence
  std::span<uint32_t> gt_order;        // G: non-ignored first, each in group order
  // D x T Verdicts, a detection's thresholds together; left unwritten when empty.
  std::span<uint8_t> verdicts = {};
};

// Reusable buffers of the IoU step (one per task).
struct IouScratch {
  std::vector<std::pair<double, uint32_t>> ranked;  // (score, position in the run)
  std::vector<const Rle*> dt_masks;
  std::vector<const Rle*> gt_masks;
  std::vector<uint8_t> crowd;
  std::vector<double> values;  // boundary IoUs or OKS terms
  std::vector<Rle> frames;     // a track's frames decoded from their counts strings
  std::vector<uint32_t> dt_areas, gt_areas;
  // find_overlaps_by_sweep: both sides' boxes (detections first), the x order of
  // each side, the sweep's open boxes and the pairs kept.
  std::vector<Bbox> sweep_boxes;
  std::vector<uint32_t> sweep_areas;
  std::vector<std::pair<double, uint32_t>> sweep_dt_order, sweep_gt_order;
  std::vector<uint32_t> sweep_open_dt, sweep_open_gt;
  struct SweepPair {
    uint32_t d, g;
    double iou;
  };
  std::vector<SweepPair> sweep_pairs;
};

// Reusable buffers of matching (one per task).
struct MatchScratch {
  std::vector<uint8_t> ignore;   // G, group order
  std::vector<uint8_t> matched;  // T x G, by gt_order position
  // Per detection d, the gt_order positions of its overlaps, ascending:
  // candidates[starts[d], starts[d + 1]).
  std::vector<uint32_t> candidates;
  std::vector<double> candidate_ious;  // parallel to candidates
  std::vector<size_t> starts;          // D + 1
  std::vector<uint32_t> position;      // G: gt_order position of each group-order ground truth
  Overlaps overlaps;                   // when the group came without them
};

// D of a group: min(detection run length, cap), 0 without a detection run.
size_t group_detection_count(const Group& group, uint64_t cap);

// Fills dt_rows (size group_detection_count) with the group's best detections and
// ious (size D*G) with their IoU against the ground truth run, by the kernel of
// the iou type's row. Throws InternalFault on mismatched geometry kinds ("ground
// truth and detection geometry kinds disagree"), on geometry of another kind than
// the iou type's, on wrong output sizes and on any out-of-bounds column access.
void compute_group_ious(const EvaluatorState& state, const Group& group,
                        std::span<uint32_t> dt_rows, std::span<double> ious, IouScratch& scratch);
// compute_group_ious in its two steps: the ranking alone, then the IoUs of the
// ranked rows.
void rank_group_detections(const EvaluatorState& state, const Group& group,
                           std::span<uint32_t> dt_rows, IouScratch& scratch);
void compute_ranked_group_ious(const EvaluatorState& state, const Group& group,
                               std::span<const uint32_t> dt_rows, std::span<double> ious,
                               IouScratch& scratch);

// Matches one group for area range `area` into `out` (all of it is written).
// Throws InternalFault when area >= A or a span has the wrong size.
void match_group(const EvaluatorState& state, const GroupIous& ious, size_t area,
                 const ImageEval& out, MatchScratch& scratch);

// ---- Accumulation and run ------------------------------------------------------

// ---- Accumulation of one slot over ranked lists -------------------------------
//
// run() and the merge of partial evaluations (partial.hpp) reduce a category slot
// through the same functions: rank the slot's kept detections once, start the
// slot, accumulate each area range from the entries' verdicts, store the cells.

// One kept detection of a slot.
struct RankedEntry {
  double score;
  uint32_t group;  // the caller's group number; groups are numbered in image order
  uint32_t rank;   // index among its group's kept detections, best score first
};
static_assert(sizeof(RankedEntry) == 16);

// Verdict of a ranked entry at one IoU threshold. The accumulation counts the
// true and false positives; both ignored kinds count as neither (the matched kind
// is kept for the partial evaluations, which store the match apart).
enum Verdict : uint8_t {
  kVerdictIgnored = 0,
  kVerdictTruePositive = 1,
  kVerdictFalsePositive = 2,
  kVerdictIgnoredMatched = 3,  // matched to an ignored ground truth
};

// How a walk orders detections of equal score within a cell. kInput is the
// protocol's order (the stable sort's); the other two put each tied run's true
// positives first or last, for the best and the worst AP that an order of the
// ties gives with the matches as they are.
enum class TieOrder : uint8_t { kInput, kHitsFirst, kHitsLast };

// Sorts by the score order (score_order.hpp), then group, then rank: with groups
// numbered in image order, the order of a stable score sort over the slot's
// detections.
void sort_ranked(std::vector<RankedEntry>& entries);

// One slot's private cells and the buffers its walks reuse.
struct SlotAccumulation {
  // Area range first: each area range's cells lie together, so that threads that
  // fill different area ranges write different cache lines.
  std::vector<double> precision;                    // A x T x R x M, -1 where never written
  std::vector<double> scores;                       // A x T x R x M
  std::vector<double> recall;                       // A x T x M
  std::vector<std::vector<uint32_t>> entries_of_m;  // caps below the detection cap only
  std::vector<double> tp_precision;                 // per true positive of a walk
  std::vector<uint32_t> tp_entry;                   // its index in the walk
  std::vector<size_t> inds;                         // per recall threshold
};

// Sizes the cells for `params` (all -1) and lists, for each detection setting
// below the detection cap, the ranked entries within it.
void start_slot_accumulation(const EvalParams& params, std::span<const RankedEntry> ranked,
                             SlotAccumulation& acc);

// Fills the cells of area range `area` from the verdicts of the ranked entries
// (T x n, threshold-major) against `npig` non-ignored ground truths; npig 0 leaves
// them at -1. `ties` orders each run of tied scores within every cell. Throws
// InternalFault on wrong sizes.
void accumulate_area(const EvalParams& params, std::span<const RankedEntry> ranked,
                     std::span<const uint8_t> verdicts, uint64_t npig, size_t area,
                     SlotAccumulation& acc, TieOrder ties = TieOrder::kInput);

// Copies the slot's cells to slot `slot` of the T x R x K x A x M / T x K x A x M
// arrays. Throws InternalFault on wrong sizes.
void store_slot(const SlotAccumulation& acc, const EvalParams& params, size_t slot, size_t K,
                std::span<double> precision, std::span<double> recall, std::span<double> scores);

// Per (slot, area range, image) verdicts, as the COCO evalImgs records.
struct EvalImage {
  int64_t image_id = 0;
  int64_t category_id = -1;  // cat_ids[k] with use_cats, else -1
  uint64_t area_index = 0;
  uint64_t max_det = 0;             // the detection cap
  std::vector<int64_t> dt_ids;      // D, best score first
  std::vector<int64_t> gt_ids;      // G, gt_order sequence
  std::vector<double> dt_scores;    // D
  std::vector<int64_t> dt_matches;  // T x D: matched gt id, 0 when unmatched
  std::vector<int64_t> gt_matches;  // T x G: matched dt id (last one for crowds), 0 when none
  std::vector<uint8_t> gt_ignore;   // G
  std::vector<uint8_t> dt_ignore;   // T x D
};

struct RunResult {
  size_t T = 0, R = 0, K = 0, A = 0, M = 0;
  UninitialisedVector<double> precision;            // T x R x K x A x M
  UninitialisedVector<double> recall;               // T x K x A x M
  UninitialisedVector<double> scores;               // T x R x K x A x M
  std::vector<std::optional<EvalImage>> eval_imgs;  // K x A x I when collecting, else empty
};

// The result of a run of `params` over K category slots: T, R, K, A, M set, the
// arrays sized and left uninitialised (every slot writes all of its cells), no
// records. Throws InternalFault("result array size overflows").
RunResult sized_run_result(const EvalParams& params, size_t K);

// Evaluates category slot k and writes its cells of the arrays of `result`
// (sized for all slots; slots write disjoint cells, so slots may run at once), in
// about `pieces` pool tasks. Returns A*I records (nullopt where image i has no
// group) when collecting, else none. Adds to the iou/match/accumulate counters.
std::vector<std::optional<EvalImage>> evaluate_slot(const EvaluatorState& state, size_t slot,
                                                    size_t pieces, bool collect, RunResult& result);

// Runs every slot on the pool. Safe to call concurrently on one state.
RunResult run_evaluation(const EvaluatorState& state, bool collect_eval_imgs);

// An estimate of the work of evaluating `state`, in units of about one box pair at
// one threshold and area range: what decides whether a call is worth a helper
// thread that lets signals in. Walks the group runs, so it costs far less than the
// evaluation itself.
uint64_t evaluation_work(const EvaluatorState& state);

// ---- Per-instance verdicts -----------------------------------------------------

struct DetectionVerdicts {
  std::vector<int64_t> image_id, category_id, dt_id, gt_id;  // gt_id -1 when unmatched
  std::vector<double> score, iou;                            // iou 0 when unmatched
  std::vector<uint8_t> ignore;
};
struct GroundTruthVerdicts {
  std::vector<int64_t> image_id, category_id, gt_id;
  std::vector<uint8_t> ignore, matched;
};
struct InstanceVerdicts {
  DetectionVerdicts detections;
  GroundTruthVerdicts ground_truths;
};

// Verdicts at threshold t_idx, area range a_idx, for the max_det best detections
// of each group. t_idx >= T or a_idx >= A throws UserError{kIndex} naming the
// argument. Does not touch the phase counters.
InstanceVerdicts per_instance(const EvaluatorState& state, uint64_t t_idx, uint64_t a_idx,
                              uint64_t max_det);

// ---- LVIS and timings ----------------------------------------------------------

// Replaces gt.ignore, clears gt.iscrowd unless preserve_crowds, and sets
// dt.unmatched_ignore for detections on the given (image id, category id) pairs.
// Throws UserError(kValue, "LVIS ignore flags do not match ground-truth length")
// and changes nothing when gt_ignore.size() != gt.rows().
void configure_lvis(EvaluatorState& state, std::span<const uint8_t> gt_ignore,
                    std::span<const std::pair<int64_t, int64_t>> non_exhaustive,
                    bool preserve_crowds);

// Ignores ground-truth row r where flags[r] is set (the annotation's own "ignore"
// flag), besides what the protocol ignores (crowds, keypoints without a visible
// point); crowds keep their crowd matching. Throws UserError(kValue, "ignore flags
// do not match ground-truth length: F flags for G ground truths") and changes
// nothing when the sizes differ.
void add_ground_truth_ignore(EvaluatorState& state, std::span<const uint8_t> flags);

// The eight counters in nanoseconds, in reporting order.
struct PhaseTimings {
  uint64_t gt_read, dt_read, read_blocked, rasterise, group_index, iou, match, accumulate;
};
PhaseTimings phase_timings(const EvaluatorState& state);

}  // namespace tallyframe
