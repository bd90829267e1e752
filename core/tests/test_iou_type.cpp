// The table of iou types: one row per enumerator, names that round-trip, the one
// message for an unknown name, and a geometry kind with columns for every row.
#include <set>
#include <string>

#include "check.hpp"
#include "tallyframe/geometry.hpp"
#include "tallyframe/iou_type.hpp"

using namespace tallyframe;

// The list of enumerators is written out by hand, so a new enumerator has to be added here as
// well; until then the size check fails as soon as the table gains its row.
TEST(every_enumerator_has_one_row_and_names_round_trip) {
  const IouType enumerators[] = {IouType::kSegm,     IouType::kBbox,    IouType::kKeypoints,
                                 IouType::kBoundary, IouType::kRotated, IouType::kTrack};
  CHECK_EQ(iou_type_table().size(), std::size(enumerators));
  std::set<std::string> names;
  for (const IouType type : testing::rows(enumerators)) {
    const IouTypeTraits& row = iou_type_traits(type);
    CHECK(row.type == type);
    CHECK(row.kernel != nullptr && row.pair_weight > 0);
    // insert reports false in second for a name already in the set, so two rows that share a name
    // fail here.
    CHECK(names.insert(row.name).second);
    // Both lookups are compared by address: they must return the table's own row, and an equal
    // copy would not pass.
    CHECK(find_iou_type(row.name) == &row);
    CHECK(iou_type_from_byte(static_cast<uint8_t>(type)) == &row);
  }
  // Table order is the order of enumeration.
  for (size_t i = 0; i < iou_type_table().size(); ++i)
    CHECK_EQ(static_cast<size_t>(iou_type_table()[i].type), i);
  // The counter is a size_t so that it can reach 256 and end the loop; a uint8_t would wrap from
  // 255 to 0.
  for (size_t v = iou_type_table().size(); v < 256; ++v)
    CHECK(iou_type_from_byte(static_cast<uint8_t>(v)) == nullptr);
}

TEST(names_aliases_and_the_unknown_name_message) {
  CHECK(find_iou_type("keypoints_crowd") == &iou_type_traits(IouType::kKeypoints));
  // The explicit length 5 keeps the NUL as part of the text. Built from the bare literal, the view
  // would stop before it and equal the known name segm.
  const std::string_view unknown[] = {"Keypoints", "bbox ", "", "segmentation",
                                      std::string_view("segm\0", 5)};
  for (const std::string_view text : testing::rows(unknown)) CHECK(find_iou_type(text) == nullptr);
  CHECK_EQ(
      unknown_iou_type_message("Keypoints"),
      std::string(
          "iouType must be one of segm, bbox, keypoints, boundary, rotated, track; got Keypoints"));
}

TEST(every_row_has_columns_of_its_geometry_kind) {
  const std::span<const IouTypeTraits> table = iou_type_table();
  for (const IouTypeTraits& row : testing::rows(table))
    CHECK(geometry_kind(empty_geometry(row.geometry)) == row.geometry);
}

TEST_MAIN()
