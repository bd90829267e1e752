// The geometry variants: the kind each alternative names, and the empty columns
// a reader starts each kind from.
#include <memory>
#include <string>
#include <variant>

#include "check.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/geometry.hpp"

using namespace tallyframe;

TEST(geometry_kinds_of_the_variants) {
  const std::pair<Geometry, GeometryKind> cases[] = {
      {Boxes{}, GeometryKind::kBoxes},
      {SharedBoxes{std::make_shared<const std::vector<Bbox>>()}, GeometryKind::kBoxes},
      {Masks{}, GeometryKind::kMasks},
      {MasksAndBoundaries{}, GeometryKind::kMasksAndBoundaries},
      {Keypoints{}, GeometryKind::kKeypoints},
  };
  for (const auto& [geometry, kind] : testing::rows(cases)) CHECK(geometry_kind(geometry) == kind);
  CHECK(same_geometry_kind(Boxes{}, SharedBoxes{}));
  CHECK(!same_geometry_kind(Masks{}, MasksAndBoundaries{}));
}

// Readers fill owned boxes; SharedBoxes is only assigned whole from a store.
TEST(empty_geometry_of_each_kind) {
  CHECK(std::holds_alternative<Boxes>(empty_geometry(GeometryKind::kBoxes)));
  CHECK(std::holds_alternative<Masks>(empty_geometry(GeometryKind::kMasks)));
  CHECK(std::holds_alternative<MasksAndBoundaries>(
      empty_geometry(GeometryKind::kMasksAndBoundaries)));
  CHECK(std::holds_alternative<Keypoints>(empty_geometry(GeometryKind::kKeypoints)));
  std::string message = "<no fault>";
  try {
    empty_geometry(static_cast<GeometryKind>(1));
  } catch (const InternalFault& fault) {
    message = fault.message;
  }
  CHECK_EQ(message, std::string("unknown geometry kind"));
}

TEST_MAIN()
