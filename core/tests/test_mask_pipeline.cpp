/*
 * Drives mask jobs through a MaskRasteriser and checks the masks, their order and the way a
 * failure comes back. Jobs are pushed one by one, send_if_full hands over full batches on the way,
 * send_rest hands over what is left, and finish returns the results; the calls have to come in
 * that order. Other tests convert single jobs with rasterise_job and compare run lengths written
 * by hand. A job that fails in the worker surfaces on the calling side, from finish or from a
 * later send_if_full.
 */
#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/mask_pipeline.hpp"
#include "tallyframe/raster.hpp"

using namespace tallyframe;

namespace {

MaskJob box_job(size_t i) {
  // A box whose size encodes its job number, so the order of results can be checked.
  return MaskJob{BoxSource{Bbox{0, 0, static_cast<double>(i % 7 + 1), 2}}, 4, 8};
}

RasterResult run_pass(size_t jobs, bool boundary, size_t* sent_while_reading = nullptr) {
  ExtractionTimings timings;
  MaskRasteriser rasteriser(boundary, 0.02, jobs, timings);
  size_t batches = 0;
  for (size_t i = 0; i < jobs; ++i) {
    rasteriser.push(box_job(i));
    const size_t before = rasteriser.jobs_pushed();
    rasteriser.send_if_full();
    batches += (before % kMaskBatchSize == 0);
  }
  if (sent_while_reading) *sent_while_reading = batches;
  rasteriser.send_rest();
  return rasteriser.finish();
}

}  // namespace

TEST(passes_keep_job_order_across_batches) {
  // No job at all, a single one, exactly one full batch, and a number that is more than a batch or
  // a test of leftovers: the edges where a result could be lost or doubled.
  for (size_t jobs : {size_t{0}, size_t{1}, kMaskBatchSize, size_t{10000}}) {
    const RasterResult result = run_pass(jobs, false);
    CHECK_EQ(result.masks.size(), jobs);
    CHECK(result.boundaries.empty());
    // 997 leaves 3 when divided by 7, so successive samples have different widths (1, 4, 7, ...)
    // and a shifted order shows.
    for (size_t i = 0; i < jobs; i += 997)
      CHECK_EQ(result.masks[i], rle_from_bbox(std::get<BoxSource>(box_job(i).source).box, 4, 8));
  }
}

TEST(boundary_flag_gives_one_boundary_per_mask) {
  const RasterResult result = run_pass(5000, true);
  CHECK_EQ(result.boundaries.size(), result.masks.size());
  ExtractionTimings timings;
  MaskRasteriser rasteriser(true, 0.02, 1, timings);
  rasteriser.push(MaskJob{EmptySource{}, 4, 4});
  rasteriser.send_rest();
  const RasterResult empty = rasteriser.finish();
  // An empty source gives a default Rle and not a 4x4 mask of zeros; its boundary is the same and
  // still takes its place in the list.
  CHECK_EQ(empty.masks[0], Rle{});
  CHECK_EQ(empty.boundaries[0], Rle{});
}

TEST(sources_convert_as_their_kernels) {
  RasterWorkspace workspace;
  // The counts are taken over as given: 1 + 2 does not fill the 16 pixels, and the kernel leaves
  // them so.
  CHECK_EQ(rasterise_job(MaskJob{UncompressedSource{{1, 2}}, 4, 4}, workspace),
           (Rle{{1, 2}, 4, 4}));
  CHECK_EQ(rasterise_job(MaskJob{CompressedSource{"325"}, 10, 1}, workspace),
           (Rle{{3, 2, 5}, 10, 1}));
  // The 8 given with these points below is where the ring ends in the flat list of coordinates,
  // four points of two numbers. The square covers all 16 pixels, so the run of zeros that comes
  // first has length 0.
  const std::vector<double> square = {0, 0, 4, 0, 4, 4, 0, 4};
  CHECK_EQ(rasterise_job(MaskJob{PolygonsSource{square, {8}}, 4, 4}, workspace),
           (Rle{{0, 16}, 4, 4}));
  CHECK_EQ(rasterise_job(MaskJob{PolygonsSource{{}, {}}, 4, 4}, workspace), Rle{});
}

// A counts string read in place converts, and digests, as its copy does; the
// pipeline decodes both (the worker sizes their counts first).
TEST(borrowed_counts_strings_are_their_copies) {
  const std::string document = "xx325yy";
  // Views bytes 2 to 4 of the document, "325", with no text of its own. The document has to
  // outlive the jobs that borrow from it.
  const CompressedSource borrowed{{}, std::string_view(document).substr(2, 3), true};
  const CompressedSource copied{"325"};
  RasterWorkspace workspace;
  CHECK_EQ(rasterise_job(MaskJob{borrowed, 10, 1}, workspace), (Rle{{3, 2, 5}, 10, 1}));
  CHECK_EQ(mask_source_digest(borrowed, 10, 1), mask_source_digest(copied, 10, 1));
  CHECK(mask_source_digest(borrowed, 10, 1) != mask_source_digest(CompressedSource{"326"}, 10, 1));
  ExtractionTimings timings;
  MaskRasteriser rasteriser(false, 0.0, 2, timings);
  rasteriser.push(MaskJob{borrowed, 10, 1});
  rasteriser.push(MaskJob{copied, 10, 1});
  rasteriser.send_rest();
  const RasterResult result = rasteriser.finish();
  CHECK_EQ(result.masks.size(), size_t{2});
  CHECK_EQ(result.masks[0], (Rle{{3, 2, 5}, 10, 1}));
  CHECK_EQ(result.masks[1], result.masks[0]);
  // Room for exactly three counts: the worker reserves the right size first, while growing step by
  // step could leave spare capacity.
  CHECK_EQ(result.masks[0].counts.capacity(), size_t{3});
}

TEST(a_failing_kernel_stops_the_worker) {
  // Ring ends beyond the coordinates violate the rasteriser's contract.
  const MaskJob bad{PolygonsSource{{0, 0, 1, 1}, {4, 100}}, 4, 4};
  {
    ExtractionTimings timings;
    MaskRasteriser rasteriser(false, 0.02, 0, timings);
    rasteriser.push(bad);
    rasteriser.send_rest();
    // Stays false both when finish returns normally and when the message differs, so the check
    // below covers either case.
    bool panicked = false;
    try {
      rasteriser.finish();
    } catch (const InternalFault& fault) {
      panicked = fault.message == "mask worker panicked";
    }
    CHECK(panicked);
  }
  {
    ExtractionTimings timings;
    MaskRasteriser rasteriser(false, 0.02, 0, timings);
    std::string stopped;
    // The worker fails in its own time, so it is not known which send will notice. Batches are
    // sent until one is refused; the bound of 1000 makes the test fail instead of running forever.
    for (int batch = 0; batch < 1000 && stopped.empty(); ++batch) {
      for (size_t i = 0; i < kMaskBatchSize; ++i) rasteriser.push(bad);
      try {
        rasteriser.send_if_full();
      } catch (const UserError& error) {
        stopped = error.message;
      }
    }
    CHECK_EQ(stopped, std::string("mask rasteriser stopped"));
  }  // the destructor joins the ended worker
}

TEST_MAIN()
