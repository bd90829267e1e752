// Partial evaluations: what one shard of the images contributes to an exact
// evaluation split across processes, its compact binary form, and the merge.
//
// A shard builds its EvaluatorState from the full ground truth and the full
// parameters with its own detections only. evaluate_partial runs the IoU and
// matching steps there (everything they need is local to an image) and keeps,
// per (category slot, image) with kept detections, the detections' scores and,
// per (area range, IoU threshold), one matched bit and one ignore bit; per
// (category slot, area range) the count of non-ignored ground truths of the whole
// ground truth. merge_partials ranks each slot's detections across the parts by
// (score descending, image position in img_ids, rank within the image), the order
// a single run sees, and accumulates them with the code run() uses, so its arrays
// equal run()'s over all images element by element.
//
// Coverage: images that no part covers count with their ground truth (the counts
// come from the full ground truth). An image covered by several parts (a sampler
// that pads by repeating images) counts once, from the first part in merge order
// that covers it, when every copy is identical; differing copies are refused
// unless the caller asks for the first copy whatever the others hold.
//
// Errors: UserError(kValue) with the messages below for a bad image list, a
// damaged / foreign / newer byte buffer and incompatible or conflicting parts;
// InternalFault for violated invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tallyframe/eval.hpp"

namespace tallyframe {

// The binary format this code writes and reads. Version 1 (before the ground-truth
// digest covered the geometry) is refused by name: its digests cannot be compared.
inline constexpr uint32_t kPartialFormatVersion = 2;

struct PartialEvaluation {
  // Hash of every evaluation parameter, img_ids included, and for boundary IoU of
  // the dilation ratio and rounding; parts merge only when equal.
  uint64_t fingerprint = 0;
  // Hash of the ground-truth columns matching reads (ids, image and category
  // index, areas, crowd and ignore flags, boxes, keypoints, the masks' sources and
  // image sizes); parts merge only when equal.
  uint64_t gt_digest = 0;
  // The parameters, without img_ids (only their count travels: image_count).
  EvalParams params;
  uint64_t image_count = 0;     // I
  uint64_t category_slots = 0;  // K

  std::vector<uint32_t> image_positions;  // covered images, ascending positions in img_ids
  std::vector<int64_t> image_ids;         // their ids

  std::vector<uint64_t> gt_counts;  // K x A: non-ignored ground truths over all images

  // Groups with kept detections, ascending by (slot, image).
  std::vector<uint32_t> group_slot;
  std::vector<uint32_t> group_image;       // position in img_ids
  std::vector<uint32_t> group_detections;  // D, 1 <= D <= detection cap

  // Kept detections, group after group, best score first within a group (N).
  std::vector<double> scores;
  // N x verdict_bytes each; bit a*T + t (least significant bit first) of row d:
  // detection d matched a ground truth / is ignored at area range a, threshold t.
  // Bits beyond A*T are 0.
  uint64_t verdict_bytes = 0;  // ceil(A*T / 8)
  std::vector<uint8_t> matched;
  std::vector<uint8_t> ignored;
};

// Bytes of one verdict bit row for A area ranges and T thresholds.
uint64_t partial_verdict_bytes(size_t A, size_t T);

// The partial evaluation of `state` over the images `img_ids` (ids of the
// evaluator's img_ids, repeats allowed), or, when null, over the images that hold
// evaluated detections. Runs the IoU and matching phases on the pool and adds to
// their counters. Throws UserError(kValue) "image id X is not among the
// evaluator's img_ids", and "the evaluator has detections on image X, which is not
// among the partial evaluation's images" (detections would be lost otherwise).
PartialEvaluation evaluate_partial(const EvaluatorState& state,
                                   const std::vector<int64_t>* img_ids);

// The versioned binary form: a 32-byte header (magic, format version, payload
// length, checksum of the payload) and the payload, little-endian.
std::vector<uint8_t> partial_to_bytes(const PartialEvaluation& part);

// The checksum that the header stores for `payload` (the bytes after the 32-byte
// header), for tools that write the binary form themselves, such as fuzzers.
uint64_t partial_payload_checksum(std::span<const uint8_t> payload);

// Reads the binary form back, checking all of it. Throws UserError(kValue):
// "not a tallyframe partial evaluation", "truncated partial evaluation: ...",
// "partial evaluation has N trailing bytes", "partial evaluation in format version
// V; this tallyframe reads version 2: upgrade it to read this buffer" (V > 2),
// "partial evaluation in format version 1, which this tallyframe no longer reads:
// make it again with this version",
// "damaged partial evaluation: checksum mismatch" and "damaged partial evaluation:
// <what is inconsistent>".
PartialEvaluation partial_from_bytes(std::span<const uint8_t> bytes);

// An estimate of the work of merging `parts`, in the units of evaluation_work.
uint64_t partial_merge_work(std::span<const PartialEvaluation* const> parts);

// How the merge treats an image that several parts cover.
enum class Duplicates : uint8_t {
  kIdentical,  // the copies must be identical; the first part's counts
  kFirst,      // the first part's copy counts, whatever the others hold
};

// The arrays of run() over the union of the parts (eval_imgs empty), reduced on the
// pool. Throws UserError(kValue): "merge_partials needs at least one partial
// evaluation"; "partial evaluations were made with different parameters (part P
// differs from part 0)"; "partial evaluations were made from different ground
// truth (part P differs from part 0); build every shard's Evaluator from the full
// ground truth"; with kIdentical, "partial evaluations disagree on image X: parts P
// and Q hold different results for it". `ties` orders tied scores within each
// cell (eval.hpp): kInput gives run()'s arrays, the others the rank bounds.
RunResult merge_partials(std::span<const PartialEvaluation* const> parts,
                         Duplicates duplicates = Duplicates::kIdentical,
                         TieOrder ties = TieOrder::kInput);

// Per category slot, how many kept detections share their score (in the score
// order's sense: NaNs tie) with another kept detection of the slot; K entries.
std::vector<uint64_t> partial_tied_detections(const PartialEvaluation& part);

}  // namespace tallyframe
