// Tracks: the track IoU's frame rules, the areas of tracks, and the reading of a
// video results file into a TrackTable with its refusals.
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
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

// Random run lists (empty runs, totals that differ) against their pixels.
TEST(intersections_count_the_pixels_both_masks_hold) {
  testing::Rng rng(3);
  auto pixels = [](const std::vector<uint32_t>& counts) {
    std::vector<bool> out;
    for (size_t i = 0; i < counts.size(); ++i) out.insert(out.end(), counts[i], i % 2 == 1);
    return out;
  };
  for (int trial = 0; trial < 2000; ++trial) {
    Rle a, b;
    for (Rle* m : {&a, &b}) {
      m->counts.resize(rng() % 12);
      for (auto& c : m->counts) c = rng() % 5;
    }
    const std::vector<bool> pa = pixels(a.counts), pb = pixels(b.counts);
    uint64_t both = 0;
    for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) both += pa[i] && pb[i];
    CHECK_EQ(rle_intersection_area(a, b), both);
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
      R"( "segmentations": [null, {"size": [4, 4], "counts": "0\u0034<"}, {}]},)"
      R"( {"score": 1, "video_id": 4, "category_id": 1, "segmentations": null}])";
  const TrackTable table = read_track_table(doc);
  CHECK_EQ(table.rows(), size_t{2});
  CHECK_EQ(table.video_id[0], int64_t{3});
  CHECK_EQ(table.category_id[0], int64_t{2});
  CHECK_EQ(table.score[1], 1.0);
  CHECK_EQ(table.frames(), size_t{3});
  CHECK_EQ(table.row_start[2], uint64_t{3});
  CHECK(table.present[0] == TrackTable::kNull && table.present[2] == TrackTable::kNull);
  CHECK(table.present[1] == TrackTable::kKept);
  CHECK_EQ(std::string(table.counts(1)), std::string("04<"));
  CHECK_EQ(table.height[1], uint32_t{4});
  CHECK_EQ(table.area[1], uint32_t{4});
  CHECK_EQ(table.row_area[0], 4.0);
  CHECK_EQ(table.row_area[1], 0.0);
  CHECK(table.complete());
}

namespace {

// A document of `rows` results over three videos and two categories: frames null,
// plain and escaped, whitespace between tokens, keys in varying order.
std::string results_document(size_t rows) {
  const char* counts[] = {R"("04<")", R"("367")", R"("5\u003b")", R"("\u00311\u003e")",
                          R"("1\u0031>")"};
  std::string doc = "[\n";
  for (size_t r = 0; r < rows; ++r) {
    if (r) doc += " ,\n";
    std::string frames;
    for (size_t f = 0; f < r % 4 + 1; ++f) {
      if (f) frames += ", ";
      frames += (r + f) % 3 == 0 ? std::string("null")
                                 : std::string(R"({"counts": )") + counts[(r * 7 + f) % 5] +
                                       R"(, "size": [4, 4]})";
    }
    const std::string video = R"("video_id": )" + std::to_string(r % 3 + 1);
    const std::string category = R"("category_id": )" + std::to_string(r % 2 + 1);
    const std::string score = R"("score": 0.)" + std::to_string(r % 10);
    const std::string segs = R"("segmentations": [)" + frames + "]";
    doc += r % 2 ? "{" + segs + ", " + video + ", " + score + ", " + category + "}"
                 : "{ " + video + ", " + category + ", " + score + ", " + segs + " }";
  }
  return doc + "\n]\n";
}

std::string written(const std::string& doc) {
  static int n = 0;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("tallyframe-track-" + std::to_string(++n) + ".json"))
                               .string();
  std::ofstream(path, std::ios::binary) << doc;
  return path;
}

void check_same(const TrackTable& a, const TrackTable& b) {
  CHECK(a.video_id == b.video_id && a.category_id == b.category_id && a.score == b.score);
  CHECK(a.row_start == b.row_start && a.present == b.present && a.area == b.area);
  CHECK(a.height == b.height && a.width == b.width && a.row_area == b.row_area);
  CHECK_EQ(a.dropped, b.dropped);
  for (size_t f = 0; f < a.frames() && f < b.frames(); ++f) {
    if (a.present[f] == TrackTable::kKept) CHECK_EQ(a.counts(f), b.counts(f));
  }
}

}  // namespace

TEST(a_file_read_in_windows_gives_the_table_of_the_whole_document) {
  const std::string doc = results_document(200);
  const std::string path = written(doc);
  const TrackKeep keep({{1, 1}, {2, 2}, {9, 9}});
  for (const TrackKeep* wanted : {static_cast<const TrackKeep*>(nullptr), &keep}) {
    const TrackTable whole = read_track_table(doc, wanted);
    CHECK_EQ(whole.rows(), size_t{200});
    for (const size_t window : std::initializer_list<size_t>{1, 7, 64, 1000, size_t{1} << 20}) {
      check_same(read_track_file(path, wanted, window), whole);
    }
  }
  std::filesystem::remove(path);
  // Past a window's worth of strings, read whole and in windows alike.
  std::string large = "[";
  const std::string counts = "010" + std::string(2000, '0');
  for (int r = 0; r < 5000; ++r) {
    large += std::string(r ? "," : "") + R"({"video_id": )" + std::to_string(r % 3 + 1) +
             R"(, "category_id": 1, "score": 1, "segmentations": [{"size": [100, 100], )" +
             R"("counts": ")" + counts + R"("}]})";
  }
  large += "]";
  CHECK(large.size() > 2 * kTrackWindowBytes);
  const std::string large_path = written(large);
  const TrackTable whole = read_track_table(large, &keep);
  CHECK_EQ(whole.area[0], uint32_t{1001});
  check_same(read_track_file(large_path, &keep, kTrackWindowBytes / 3), whole);
  std::filesystem::remove(large_path);
}

TEST(rows_outside_the_kept_pairs_keep_their_areas_only) {
  const TrackKeep keep({{1, 1}});
  const TrackTable all = read_track_table(results_document(12));
  const TrackTable some = read_track_table(results_document(12), &keep);
  CHECK(all.complete() && !some.complete());
  CHECK(all.area == some.area && all.row_area == some.row_area);
  for (size_t r = 0; r < some.rows(); ++r) {
    const bool held = some.video_id[r] == 1 && some.category_id[r] == 1;
    bool masks = false;
    for (uint64_t f = some.row_start[r]; f < some.row_start[r + 1]; ++f) {
      if (all.present[f] == TrackTable::kNull) continue;
      masks = true;
      CHECK(some.present[f] == (held ? TrackTable::kKept : TrackTable::kDropped));
    }
    CHECK(some.row_kept(r) == (held || !masks));
  }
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

TEST(a_malformed_file_read_in_windows_fails_as_the_whole_document_does) {
  // Faults far into the file, past the first windows: the message and position
  // are those of the reader over the whole document.
  const std::string good = results_document(40);
  const std::string body = good.substr(0, good.rfind(']'));
  const std::string faults[] = {
      body + ", 7]",
      body + ", {\"video_id\": 1, \"score\": 1}]",
      body + ", {\"video_id\": 1, \"category_id\": 1, \"score\": 1, \"segmentations\": [1]}]",
      body + "]]",
      body + ",]",
      body,
      body +
          ", {\"video_id\": 1, \"category_id\": 1, \"score\": 1, \"segmentations\": "
          "[{\"size\": [4, 4], \"counts\": \"0~\"}]}]",
      good + " x",
      "  " + body.substr(body.find('{')),
  };
  for (const std::string& doc : testing::rows(faults)) {
    std::string expected, found;
    try {
      read_track_table(doc);
    } catch (const UserError& error) {
      expected = error.message;
    }
    const std::string path = written(doc);
    for (const size_t window : std::initializer_list<size_t>{1, 16, 300}) {
      try {
        read_track_file(path, nullptr, window);
        found.clear();
      } catch (const UserError& error) {
        found = error.message;
      }
      CHECK(!expected.empty());
      CHECK_EQ(found, expected);
    }
    std::filesystem::remove(path);
  }
}

namespace {

// What reading `doc` whole gives: its message, or "" and the table.
std::string message_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const UserError& error) {
    return error.message;
  }
  return "";
}

std::string replaced(std::string doc, const std::string& from, const std::string& to) {
  for (size_t at = doc.find(from); at != std::string::npos; at = doc.find(from, at + to.size()))
    doc.replace(at, from.size(), to);
  return doc;
}

}  // namespace

TEST(windows_walked_in_pieces_give_the_serial_table_and_errors) {
  // Windows of a MiB and more are cut into pieces at guessed record starts; a
  // guess fooled by a frame whose first key is neither "size" nor "counts", or
  // by a record's text inside a string, must fall back to the serial walk.
  const std::string plain = results_document(24000);
  const std::string docs[] = {
      plain,
      replaced(plain, R"({"counts": )", R"({"tag": {}, "counts": )"),
      replaced(plain, R"("score": 0.)",
               R"("note": "}, {\"video_id\": 2, \"category_id\": 2, \"score\": 1}", "score": 0.)"),
  };
  const TrackKeep keep({{1, 1}, {3, 2}});
  for (const std::string& doc : testing::rows(docs)) {
    CHECK(doc.size() > 3 * (size_t{1} << 20));
    const std::string path = written(doc);
    for (const TrackKeep* wanted : {static_cast<const TrackKeep*>(nullptr), &keep}) {
      const TrackTable whole = read_track_table(doc, wanted);
      CHECK_EQ(whole.rows(), size_t{24000});
      for (const size_t window : {size_t{1} << 20, size_t{3} << 19, size_t{0}})
        check_same(read_track_file(path, wanted, window), whole);
    }
    std::filesystem::remove(path);
  }
  // Faults in the middle and near the end of a large file: the first one's
  // message, as the whole document gives it (a bad counts string is reported
  // only once the rest is known sound, the first of them).
  // Records wider than a window, and than the room kept for a window's rest,
  // among small ones: windows widen, the bytes read ahead join them in order.
  std::string wide = "[";
  for (int r = 0; r < 40; ++r) {
    const size_t zeros = r % 5 == 0 ? (size_t{5} << 19) : r % 5 == 1 ? (size_t{3} << 18) : 100;
    wide += std::string(r ? "," : "") + R"({"video_id": )" + std::to_string(r % 3 + 1) +
            R"(, "category_id": 1, "score": 1, "segmentations": [{"size": [8000, 8000], )" +
            R"("counts": "010)" + std::string(zeros, '0') + R"("}, null]})";
  }
  wide += "]";
  const std::string wide_path = written(wide);
  for (const TrackKeep* wanted : {static_cast<const TrackKeep*>(nullptr), &keep}) {
    const TrackTable whole = read_track_table(wide, wanted);
    for (const size_t window : {size_t{1} << 20, size_t{3} << 19, size_t{0}})
      check_same(read_track_file(wide_path, wanted, window), whole);
  }
  std::filesystem::remove(wide_path);
  // The first fault goes in the middle, the second (when given) after it in
  // several places, so that some land in a window's pieces and some in its
  // record-by-record tail.
  const size_t middle = plain.find(" ,\n", plain.size() / 2);
  auto with = [&](const std::string& early, const std::string& later) {
    std::string doc = plain.substr(0, middle) + early;
    size_t from = middle;
    for (const size_t percent : std::initializer_list<size_t>{60, 70, 80, 90, 97}) {
      const size_t at = plain.find(" ,\n", plain.size() / 100 * percent);
      doc += plain.substr(from, at - from) + later;
      from = at;
    }
    return doc + plain.substr(from);
  };
  const std::string bad_counts = R"( ,
{"video_id": 1, "category_id": 1, "score": 1, "segmentations": [{"size": [4, 4], "counts": "0~"}]})";
  const std::string other_bad_counts = R"( ,
{"video_id": 1, "category_id": 1, "score": 1, "segmentations": [{"size": [2, 2], "counts": "9"}]})";
  const std::string faults[] = {
      with(R"( , {"video_id": 1, "score": 1})", ""),
      with("", R"( , {"video_id": 1, "category_id": 1, "score": 1, "segmentations": [1]})"),
      with(bad_counts, other_bad_counts),
      with(other_bad_counts, bad_counts),
      with(bad_counts, R"( , {"video_id": "a"})"),
      with(" , 7", ""),
  };
  for (const std::string& doc : testing::rows(faults)) {
    const std::string expected = message_of([&] { read_track_table(doc); });
    CHECK(!expected.empty());
    const std::string path = written(doc);
    for (const size_t window : {size_t{1} << 20, size_t{0}})
      CHECK_EQ(message_of([&] { read_track_file(path, &keep, window); }), expected);
    std::filesystem::remove(path);
  }
}

TEST_MAIN()
