/*
 * Tests Land_Rings, which turns topology text with delta-coded, scaled arcs into closed
 * longitude/latitude rings, and World_Land, the built-in world. The rings are checked point by
 * point, and also through On_Land, an even-odd point-in-ring test that tries each ring shifted a
 * whole turn east and west. Malformed input is expected to throw File_Error.
 */
#include "client/land_shapes.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace Kalvern::Client {
namespace {

// Even-odd rule over every ring, each also tried a whole turn east and west,
// as the map draws them.
bool On_Land(const std::vector<Land_Ring>& rings, double longitude, double latitude) {
  // Parity is shared across all rings and all three shifts, so a point covered twice counts as
  // outside. The shifts let a ring drawn past 180, such as one running 170 to 190, also cover a
  // point at -170. An empty ring makes ring.size() - 1 wrap, but the loop condition i < 0 fails,
  // so nothing runs.
  bool inside = false;
  for (const Land_Ring& ring : rings) {
    for (const double turn : {-360.0, 0.0, 360.0}) {
      for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const double xi = ring[i].Longitude + turn, yi = ring[i].Latitude;
        const double xj = ring[j].Longitude + turn, yj = ring[j].Latitude;
        if ((yi > latitude) != (yj > latitude) &&
            longitude < (xj - xi) * (latitude - yi) / (yj - yi) + xi) {
          inside = !inside;
        }
      }
    }
  }
  return inside;
}

// Each arc is a running sum of deltas times scale plus translate. Arc 0 gives (0,0), (2,0) and
// then (2,2)*(1,0.5) = (2,1). Index -2 means arc 1 reversed: (2,1), (0,1), (0,0). Stitching drops
// the shared endpoint, which gives the 5-point square. Arc 3 starts at (-180,-80) and steps 90
// east up to (180,-80).
TEST(Land_Shapes, DecodesQuantizedArcsStitchesAndReversesThem) {
  // Two arcs forming a square (0,0) (2,0) (2,1) (0,1) at scale 1 and 0.5,
  // the second arc used backwards; a ring crossing the antimeridian; and a
  // ring round the south pole.
  const char* topology = R"({"type":"Topology",
    "transform":{"scale":[1,0.5],"translate":[0,0]},
    "arcs":[[[0,0],[2,0],[0,2]], [[0,0],[0,2],[2,0]],
            [[170,0],[20,0],[0,20],[-20,0],[0,-20]],
            [[-180,-160],[90,0],[90,0],[90,0],[90,0]]],
    "objects":{"land":{"type":"GeometryCollection","geometries":[
      {"type":"Polygon","arcs":[[0,-2]]},
      {"type":"MultiPolygon","arcs":[[[2]],[[3]]]},
      {"type":"LineString","arcs":[0]}]}}})";
  const std::vector<Land_Ring> rings = Land_Rings(topology, "land");
  // Three rings: the Polygon's one and the MultiPolygon's two, with the LineString adding none.
  ASSERT_EQ(rings.size(), 3U);
  const std::vector<std::pair<double, double>> square = {{0, 0}, {2, 0}, {2, 1}, {0, 1}, {0, 0}};
  ASSERT_EQ(rings[0].size(), square.size());
  for (std::size_t i = 0; i < square.size(); ++i) {
    EXPECT_DOUBLE_EQ(rings[0][i].Longitude, square[i].first) << i;
    EXPECT_DOUBLE_EQ(rings[0][i].Latitude, square[i].second) << i;
  }
  // 170 -> 190 (not -170): the ring runs on past 180 and stays whole.
  EXPECT_DOUBLE_EQ(rings[1][1].Longitude, 190.0);
  EXPECT_DOUBLE_EQ(rings[1][2].Longitude, 190.0);
  // Round the pole: closed along latitude -90 back to where it began.
  const Land_Ring& antarctic = rings[2];
  // The five points at -80, then (180,-90) and (-180,-90) that close the ring along the pole.
  ASSERT_EQ(antarctic.size(), 7U);
  EXPECT_DOUBLE_EQ(antarctic[4].Longitude, 180.0);
  EXPECT_DOUBLE_EQ(antarctic[5].Latitude, -90.0);
  EXPECT_DOUBLE_EQ(antarctic[6].Longitude, -180.0);
  EXPECT_DOUBLE_EQ(antarctic[6].Latitude, -90.0);
  // (1, 0.5) lies inside the square, (0, -85) lies inside the polar ring, and (3, 0.5) lies east
  // of the square.
  EXPECT_TRUE(On_Land(rings, 1.0, 0.5));
  EXPECT_TRUE(On_Land(rings, 0.0, -85.0));
  EXPECT_FALSE(On_Land(rings, 3.0, 0.5));
}

TEST(Land_Shapes, RefusesMalformedTopologies) {
  // Among these: a reference to an arc that does not exist, a non-number coordinate, a fractional
  // arc index, a geometry that is not an object, and a scale with one value.
  const char* cases[] = {
      "not json",
      "[]",
      R"({"arcs":[],"objects":{}})",
      R"({"arcs":[],"objects":{"land":{"type":"Polygon","arcs":[[0]]}}})",
      R"({"arcs":[[[0,0]]],"objects":{"land":{"type":"Polygon","arcs":[[-2]]}}})",
      R"({"arcs":[[[0,"x"]]],"objects":{"land":{"type":"Polygon","arcs":[[0]]}}})",
      R"({"arcs":[[[0,0]]],"objects":{"land":{"type":"Polygon","arcs":[[1.5]]}}})",
      R"({"arcs":[[[0,0]]],"objects":{"land":{"type":"GeometryCollection","geometries":[3]}}})",
      R"({"transform":{"scale":[1]},"arcs":[],"objects":{"land":{}}})",
      R"({"arcs":[[[0,0]]],"objects":{"land":7}})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(Land_Rings(text, "land"), File_Error) << text;
  }
}

TEST(Land_Shapes, TheEmbeddedWorldHasItsContinentsAndOceans) {
  const std::vector<Land_Ring>& land = World_Land();
  // World_Land returns a reference to rings held elsewhere, so nothing is copied per call.
  ASSERT_GT(land.size(), 100U);
  const struct {
    const char* Place;
    double Longitude, Latitude;
    bool Land;
  } cases[] = {
      {"Paris", 2.35, 48.86, true},           {"Dhaka", 90.41, 23.81, true},
      {"Lilongwe", 33.79, -13.96, true},      {"Sydney", 150.9, -33.8, true},
      {"Chukotka", 177.0, 65.0, true},        {"Chukotka east of 180", -175.0, 66.0, true},
      {"Antarctica", 0.0, -80.0, true},       {"Gulf of Guinea", 0.0, 0.0, false},
      {"North Atlantic", -40.0, 30.0, false}, {"Pacific", -150.0, 0.0, false},
      {"Indian Ocean", 80.0, -30.0, false},   {"Arctic Ocean", 0.0, 85.0, false},
  };
  for (const auto& place : cases) {
    EXPECT_EQ(On_Land(land, place.Longitude, place.Latitude), place.Land) << place.Place;
  }
}

}  // namespace
}  // namespace Kalvern::Client
