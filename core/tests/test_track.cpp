// Tracks: the track IoU's frame rules, the areas of tracks, and the reading of a
// video results file into a TrackTable with its refusals.
#include <string>
#include <vector>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/track.hpp"
#include "tallyframe/track_table.hpp"

using namespace tallyframe;

namespace {

// A 4 x 4 mask whose first `ones` pixels (column-major) are set; h = 0 for a
// frame absent from the track.
struct Frame {
  uint32_t start = 0, ones = 0, size = 4;
  bool present = true;
};

Tracks track_of(const std::vector<std::vector<Frame>>& rows) {
  Tracks tracks;
  for (const auto& row : rows) {
    for (const Frame& f : row) {
      if (!f.present) {
        tracks.frame_mask.push_back(Tracks::kAbsentFrame);
        continue;
      }
      const uint32_t total = f.size * f.size;
      tracks.masks.push_back(Rle{{f.start, f.ones, total - f.start - f.ones}, f.size, f.size});
      tracks.frame_mask.push_back(static_cast<uint32_t>(tracks.masks.size() - 1));
    }
    tracks.row_start.push_back(tracks.frame_mask.size());
  }
  compute_track_mask_areas(tracks);
  return tracks;
}

constexpr Frame kAbsent{0, 0, 4, false};

}  // namespace

TEST(track_iou_sums_intersections_over_unions_up_to_the_shorter_track) {
  struct Row {
    std::vector<Frame> dt, gt;
    double iou;
  };
  const Row table[] = {
      {{{0, 8}}, {{0, 8}}, 1.0},
      {{{0, 8}, {0, 4}}, {{4, 8}, {0, 4}}, (4.0 + 4) / (12 + 4)},
      // One side present: its area joins the union.
      {{{0, 8}, kAbsent}, {{0, 8}, {0, 8}}, 8.0 / 16},
      {{kAbsent, {0, 2}}, {{0, 8}, {0, 2}}, 2.0 / 10},
      // Frames beyond the shorter track do not count.
      {{{0, 8}}, {{0, 8}, {0, 16}}, 1.0},
      // Absent from both, or an empty union: 0.
      {{kAbsent}, {kAbsent}, 0.0},
      {{{0, 0}}, {{0, 0}}, 0.0},
      {{}, {{0, 8}}, 0.0},
      // Masks of different sizes add nothing to either sum.
      {{{0, 8, 5}, {0, 4}}, {{0, 8}, {0, 4}}, 1.0},
  };
  for (const Row& row : testing::rows(table)) {
    const Tracks dt = track_of({row.dt}), gt = track_of({row.gt});
    CHECK_EQ(track_iou(dt, 0, gt, 0), row.iou);
  }
}

TEST(track_areas_are_the_mean_of_the_non_zero_frame_areas) {
  const Tracks tracks = track_of({{{0, 4}, kAbsent, {0, 0}, {0, 6}}, {kAbsent}, {}});
  CHECK_EQ(track_area(tracks, 0), 5.0);
  CHECK_EQ(track_area(tracks, 1), 0.0);
  CHECK_EQ(track_area(tracks, 2), 0.0);
  const double areas[] = {0.1, 0.2, 0.3, 0, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  // Nine non-zero values: summed in blocks of eight as the array library does.
  double r[8] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
  const double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7])) + 0.9;
  CHECK_EQ(mean_track_area(areas), sum / 9);
}

TEST(a_results_file_reads_into_columns) {
  const std::string doc =
      R"([{"video_id": 3, "category_id": 2.0, "score": 0.5, "extra": {"a": [1]},)"
      R"( "segmentations": [null, {"size": [4, 4], "counts": "0\\4"}, {}]},)"
      R"( {"score": 1, "video_id": 4, "category_id": 1, "segmentations": null}])";
  const TrackTable table = read_track_table(doc);
  CHECK_EQ(table.rows(), size_t{2});
  CHECK_EQ(table.video_id[0], int64_t{3});
  CHECK_EQ(table.category_id[0], int64_t{2});
  CHECK_EQ(table.score[1], 1.0);
  CHECK_EQ(table.frames(), size_t{3});
  CHECK_EQ(table.row_start[2], uint64_t{3});
  CHECK(table.present[0] == TrackTable::kNull && table.present[2] == TrackTable::kNull);
  CHECK(table.present[1] == TrackTable::kEscaped);
  std::string scratch;
  CHECK_EQ(std::string(table.counts(1, scratch)), std::string("0\\4"));
  CHECK_EQ(table.height[1], uint32_t{4});
}

TEST(a_results_file_that_holds_no_results_is_refused) {
  struct Row {
    const char* doc;
    const char* message;
  };
  const Row table[] = {
      {R"({})", "results must be a JSON list of result objects"},
      {R"([1])", "result 0: not an object"},
      {R"([{"video_id": "a"}])", "result 0: 'video_id' must be an integer"},
      {R"([{"video_id": 1.5}])", "result 0: 'video_id' must be an integer"},
      {R"([{"video_id": 1, "category_id": 1, "score": "high"}])",
       "result 0: 'score' must be a number"},
      {R"([{"segmentations": {}}])", "result 0: 'segmentations' must be a list of frames"},
      {R"([{"segmentations": [1]}])",
       "result 0: each frame of 'segmentations' must be an RLE object or null"},
      {R"([{"segmentations": [{"size": [4, 4], "counts": [16]}]}])",
       "result 0: a frame's 'counts' must be a compressed RLE string"},
      {R"([{"segmentations": [{"size": [4], "counts": ""}]}])",
       "result 0: an RLE 'size' must be [height, width]"},
      {R"([{"segmentations": [{"counts": ""}]}])", "result 0: an RLE frame is missing 'size'"},
      {R"([{"video_id": 1, "score": 1}])", "result 0 has no \"category_id\""},
      {R"([{"video_id": 1, "category_id": 1}])", "result 0 has no \"score\""},
  };
  for (const Row& row : testing::rows(table)) {
    std::string message;
    try {
      read_track_table(std::string(row.doc));
    } catch (const UserError& error) {
      message = error.message;
    }
    CHECK_EQ(message, std::string(row.message));
  }
}

TEST_MAIN()
