#include "tallyframe/mask_pipeline.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "tallyframe/boundary.hpp"
#include "tallyframe/channel.hpp"
#include "tallyframe/clock.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/raster.hpp"
#include "tallyframe/thread_pool.hpp"

namespace tallyframe {
namespace {

// Jobs per pool task: enough to amortise a workspace, few enough to balance.
constexpr size_t kJobsPerTask = 16;

}  // namespace

Rle rasterise_job(const MaskJob& job, RasterWorkspace& workspace) {
  const uint32_t h = job.height;
  const uint32_t w = job.width;
  return std::visit(
      [&](const auto& source) -> Rle {
        using Source = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<Source, EmptySource>) {
          return Rle{};
        } else if constexpr (std::is_same_v<Source, PolygonsSource>) {
          return rle_from_rings(source.coords, source.ring_ends, h, w, workspace);
        } else if constexpr (std::is_same_v<Source, UncompressedSource>) {
          return Rle{source.counts, h, w};
        } else if constexpr (std::is_same_v<Source, CompressedSource>) {
          return rle_from_string(source.bytes, h, w);
        } else {
          return rle_from_bbox(source.box, h, w, workspace);
        }
      },
      job.source);
}

struct MaskRasteriser::Shared {
  Shared(bool boundary_masks, double dilation_ratio, BoundaryRounding depth_rounding,
         size_t capacity, ExtractionTimings& counters)
      : boundary(boundary_masks),
        dilation(dilation_ratio),
        rounding(depth_rounding),
        capacity_hint(capacity),
        timings(counters) {}

  // The worker's loop: receive, convert in parallel, append in job order.
  void work() {
    ReceiverCloser<MaskBatch> closer{channel};
    result.masks.reserve(capacity_hint);
    if (boundary) result.boundaries.reserve(capacity_hint);
    while (std::optional<MaskBatch> batch = channel.receive()) {
      const uint64_t start = monotonic_ns();
      const size_t n = batch->size();
      std::vector<Rle> masks(n);
      std::vector<Rle> boundaries(boundary ? n : 0);
      parallel_for(n, kJobsPerTask, [&](size_t begin, size_t end) {
        RasterWorkspace workspace;
        for (size_t i = begin; i < end; ++i) {
          const MaskJob& job = (*batch)[i];
          masks[i] = rasterise_job(job, workspace);
          if (boundary && !std::holds_alternative<EmptySource>(job.source)) {
            boundaries[i] = rle_boundary(masks[i], dilation, rounding);
          }
        }
      });
      timings.rasterise.fetch_add(elapsed_ns(start), std::memory_order_relaxed);
      for (Rle& mask : masks) result.masks.push_back(std::move(mask));
      for (Rle& mask : boundaries) result.boundaries.push_back(std::move(mask));
    }
  }

  const bool boundary;
  const double dilation;
  const BoundaryRounding rounding;
  const size_t capacity_hint;
  ExtractionTimings& timings;
  Channel<MaskBatch> channel{2};
  RasterResult result;                      // the worker's until it is joined
  ScopedThread worker{[this] { work(); }};  // last: starts once the rest exists
};

MaskRasteriser::MaskRasteriser(bool boundary, double dilation, size_t capacity_hint,
                               ExtractionTimings& timings, BoundaryRounding rounding)
    : shared_(std::make_unique<Shared>(boundary, dilation, rounding, capacity_hint, timings)),
      timings_(timings) {
  if (!shared_->worker.started()) internal_fault("failed to spawn thread");
  open_.reserve(kMaskBatchSize);
}

MaskRasteriser::~MaskRasteriser() {
  if (shared_) shared_->channel.close();  // the worker drains and ends; ScopedThread joins
}

void MaskRasteriser::push(MaskJob job) {
  open_.push_back(std::move(job));
  ++pushed_;
}

void MaskRasteriser::send_if_full() {
  if (open_.size() < kMaskBatchSize) return;
  MaskBatch full;
  full.reserve(kMaskBatchSize);
  full.swap(open_);
  const uint64_t start = monotonic_ns();
  const bool sent = shared_->channel.send(std::move(full));
  timings_.read_blocked.fetch_add(elapsed_ns(start), std::memory_order_relaxed);
  if (!sent) fail(ErrorKind::kValue, "mask rasteriser stopped");
}

void MaskRasteriser::send_rest() {
  if (open_.empty()) return;
  const uint64_t start = monotonic_ns();
  (void)shared_->channel.send(std::move(open_));  // a stopped worker is reported by finish()
  timings_.read_blocked.fetch_add(elapsed_ns(start), std::memory_order_relaxed);
  open_ = MaskBatch();
}

RasterResult MaskRasteriser::finish() {
  shared_->channel.close();
  const bool ok = shared_->worker.join();
  if (!ok) internal_fault("mask worker panicked");
  return std::move(shared_->result);
}

}  // namespace tallyframe
