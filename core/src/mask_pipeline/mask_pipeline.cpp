#include "tallyframe/mask_pipeline.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "../partial/hash.hpp"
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

// A thread's own heap grows (in glibc) by the page or so that an allocation
// lacks, each growth an mprotect under the process's memory-map lock, which every
// other thread's growth and page fault then waits for: 80 MB of counts decoded on
// 15 threads spent half their time there. Asking for the room of the next masks'
// counts at once grows the heap in one step, and their allocations then take that
// room. Rooms stay below the size that is mapped on its own (128 KiB at first).
constexpr size_t kHeapRoomBytes = 64 * 1024;
constexpr size_t kSmallestRoom = 8 * 1024;   // below it, a growth or two at most
constexpr size_t kLargestRoom = 120 * 1024;  // one mask's counts may pass the room
constexpr size_t kChunkOverhead = 16;        // an allocation's bookkeeping

void grow_heap_by(size_t bytes) {
  // Through a volatile, so that the allocation is not left out as unused.
  void* volatile room = std::malloc(bytes);
  std::free(room);
}

// The worker's failure as the joining thread reports it: running out of memory
// and a mask the user's data cannot make (a malformed counts string) stay what
// they are, anything else is a fault of the worker.
[[noreturn]] void report_worker_failure(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const UserError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::length_error&) {
    throw;
  } catch (...) {
  }
  internal_fault("mask worker panicked");
}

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
          return rle_from_string(source.text(), h, w);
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

  // The worker's loop: receive, convert in parallel, append in job order. A stop
  // ends it at the next job (Cancelled from the pool, or the end of the loop).
  void work() {
    struct Done {
      Shared& shared;
      ~Done() {
        {
          std::lock_guard lock(shared.done_mutex);
          shared.done = true;
        }
        shared.done_cv.notify_all();
      }
    } done_guard{*this};
    ReceiverCloser<MaskBatch> closer{channel};
    const StopScope scope(stop);
    result.masks.reserve(capacity_hint);
    if (boundary) result.boundaries.reserve(capacity_hint);
    while (std::optional<MaskBatch> batch = channel.receive()) {
      if (stop.load(std::memory_order_relaxed)) break;
      const uint64_t start = monotonic_ns();
      const size_t n = batch->size();
      std::vector<Rle> masks(n);
      std::vector<Rle> boundaries(boundary ? n : 0);
      // Each counts string is decoded on the pool into counts allocated at their
      // exact size by the thread that fills them (rle_from_string_into): one
      // allocation per mask, and its pages first touched in parallel. Allocated by
      // this one thread instead, a side's counts (80 MB at COCO scale) were faulted
      // in one page after another and this thread became the read's bottleneck.
      parallel_for(n, kJobsPerTask, [&](size_t begin, size_t end) {
        RasterWorkspace workspace;
        size_t i = begin;
        while (i < end && !parallel_stop_requested()) {
          // The next masks whose counts strings' counts fill one heap room.
          size_t last = i;
          size_t bytes = 0;
          for (; last < end && bytes < kHeapRoomBytes; ++last) {
            if (const auto* text = std::get_if<CompressedSource>(&(*batch)[last].source))
              bytes += rle_string_count(text->text()) * sizeof(uint32_t) + kChunkOverhead;
          }
          if (bytes >= kSmallestRoom && bytes <= kLargestRoom) grow_heap_by(bytes);
          for (; i < last && !parallel_stop_requested(); ++i) {
            const MaskJob& job = (*batch)[i];
            if (const auto* text = std::get_if<CompressedSource>(&job.source)) {
              rle_from_string_into(text->text(), job.height, job.width, masks[i]);
            } else {
              masks[i] = rasterise_job(job, workspace);
            }
            if (boundary && !std::holds_alternative<EmptySource>(job.source)) {
              boundaries[i] = rle_boundary(masks[i], dilation, rounding);
            }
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
  std::atomic<bool> stop{false};  // set by the reader's side to end the worker early
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;  // the worker's loop has ended; guarded by done_mutex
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
  if (shared_) stop_worker();
}

void MaskRasteriser::stop_worker() {
  shared_->stop.store(true, std::memory_order_relaxed);
  shared_->channel.close_receiver();  // drops what is queued, wakes a waiting worker
  shared_->worker.join();
}

void MaskRasteriser::wait_for_worker() {
  if (!checkpoint_installed()) return;  // join() waits
  std::unique_lock lock(shared_->done_mutex);
  while (!shared_->done_cv.wait_for(lock, std::chrono::milliseconds(20),
                                    [&] { return shared_->done; })) {
    lock.unlock();
    checkpoint();
    lock.lock();
  }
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
  try {
    wait_for_worker();
  } catch (...) {
    stop_worker();
    throw;
  }
  if (!shared_->worker.join()) report_worker_failure(shared_->worker.failure());
  return std::move(shared_->result);
}

void MaskRasteriser::abandon() {
  stop_worker();
  const std::exception_ptr failure = shared_->worker.failure();
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const Cancelled&) {
    return;  // stopped by us
  } catch (...) {
  }
  report_worker_failure(failure);
}

uint64_t mask_source_digest(const MaskSource& source, uint32_t height, uint32_t width) {
  detail::Hasher h(0x6D61736Bull);  // "mask"
  h.u64(source.index());
  h.u64(uint64_t{height} << 32 | width);
  std::visit(
      [&](const auto& s) {
        using Source = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<Source, PolygonsSource>) {
          h.values<double>(s.coords);
          h.values<uint32_t>(s.ring_ends);
        } else if constexpr (std::is_same_v<Source, UncompressedSource>) {
          h.values<uint32_t>(s.counts);
        } else if constexpr (std::is_same_v<Source, CompressedSource>) {
          const std::span<const char> text = s.text();  // borrowed or not, the same digest
          h.u64(text.size());
          h.bytes(text.data(), text.size());
        } else if constexpr (std::is_same_v<Source, BoxSource>) {
          h.bytes(&s.box, sizeof s.box);
        }
      },
      source);
  return h.digest();
}

}  // namespace tallyframe
