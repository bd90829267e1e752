// The mask rasteriser pipeline: a reader describes each annotation's mask as a
// MaskJob; jobs travel in batches of 4096 through a bounded channel of two
// batches to one worker thread, which converts every batch in parallel on the
// thread pool (one RasterWorkspace per task) and keeps the results in job order.
//
// States of one pass: running (reader pushes, worker converts) -> closed (the
// reader's finish() or the destructor drops the sending side) -> drained (the
// worker converts what is still queued) -> joined. Reading and rasterising
// overlap; the reader blocks only when the worker is two batches behind.
//
// Neither the worker nor the pool touches Python: the reader may hold the
// interpreter lock throughout.
//
// Stopping early: a pass that is abandoned (a failed read, the destructor) stops
// the worker at its next job and drops the queued batches. The reader's blocking
// waits (a send to a full channel, finish()) let the thread's checkpoint in
// (checkpoint.hpp); what it throws stops the worker and propagates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tallyframe/bbox.hpp"
#include "tallyframe/boundary.hpp"
#include "tallyframe/rle.hpp"

namespace tallyframe {

struct RasterWorkspace;

struct EmptySource {};  // a row whose mask is not needed: a 0 x 0 mask
struct PolygonsSource {
  std::vector<double> coords;       // all rings' x0, y0, x1, y1, ... concatenated
  std::vector<uint32_t> ring_ends;  // cumulative coordinate count after each ring
};
struct UncompressedSource {
  std::vector<uint32_t> counts;  // used as given, not checked against h * w
};
struct CompressedSource {
  std::string bytes;  // a compressed counts string
  // Or, with `borrowed`, the string where it lies in a document that outlives the
  // pass (a store's bytes): read in place, without a copy per mask.
  std::string_view in_place{};
  bool borrowed = false;

  std::span<const char> text() const {
    return borrowed ? std::span<const char>(in_place) : std::span<const char>(bytes);
  }
};
struct BoxSource {
  Bbox box;
};
using MaskSource =
    std::variant<EmptySource, PolygonsSource, UncompressedSource, CompressedSource, BoxSource>;

struct MaskJob {
  MaskSource source;
  uint32_t height = 0;
  uint32_t width = 0;
};

using MaskBatch = std::vector<MaskJob>;
inline constexpr size_t kMaskBatchSize = 4096;

// Nanosecond counters shared by reader and worker; only ever incremented.
struct ExtractionTimings {
  std::atomic<uint64_t> gt_read{0};
  std::atomic<uint64_t> dt_read{0};
  std::atomic<uint64_t> read_blocked{0};  // reader time inside sends
  std::atomic<uint64_t> rasterise{0};     // worker conversion time
};

struct RasterResult {
  std::vector<Rle> masks;       // one per job, in job order
  std::vector<Rle> boundaries;  // parallel to masks with the boundary flag, else empty
};

// Converts one job into an Rle of the job's size.
Rle rasterise_job(const MaskJob& job, RasterWorkspace& workspace);

// A 64-bit digest of what a mask job describes (its source and size), for the ground
// truth's digest in partial evaluations: taken before a reader replaces a source
// that is not needed by an EmptySource, so every shard sees the same digests.
uint64_t mask_source_digest(const MaskSource& source, uint32_t height, uint32_t width);

class MaskRasteriser {
 public:
  // Starts the worker. `boundary`: also compute boundary masks with `dilation`
  // rounded by `rounding`. Throws InternalFault "failed to spawn thread" when the
  // thread cannot start.
  MaskRasteriser(bool boundary, double dilation, size_t capacity_hint, ExtractionTimings& timings,
                 BoundaryRounding rounding = BoundaryRounding::kHalfAway);
  // Stops and joins a pass that was not finished; the results are discarded.
  ~MaskRasteriser();
  MaskRasteriser(const MaskRasteriser&) = delete;
  MaskRasteriser& operator=(const MaskRasteriser&) = delete;

  // Appends a job to the open batch.
  void push(MaskJob job);
  // Call after each annotation: sends the open batch once it holds 4096 jobs or
  // more, adding the time spent blocked to read_blocked. Throws
  // UserError(kValue, "mask rasteriser stopped") when the worker has ended.
  void send_if_full();
  // Call after the last read of a pass that did not fail: sends what is left. A
  // failure here is not reported by itself; finish() reports the worker's end.
  void send_rest();
  // Closes the sending side, waits for the worker and returns its results.
  // When the worker failed: rethrows its std::bad_alloc or std::length_error (out
  // of memory), else throws InternalFault "mask worker panicked".
  RasterResult finish();
  // Ends a pass whose reading failed: stops the worker and waits for it. Reports
  // a failure of the worker that happened before the stop, as finish() would.
  void abandon();

  size_t jobs_pushed() const { return pushed_; }

 private:
  struct Shared;
  void stop_worker();
  void wait_for_worker();

  std::unique_ptr<Shared> shared_;
  MaskBatch open_;
  size_t pushed_ = 0;
  ExtractionTimings& timings_;
};

}  // namespace tallyframe
