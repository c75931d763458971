// The world's land as rings of longitude/latitude points, read from a
// TopoJSON topology (Natural Earth's 110 m land, as the npm package
// world-atlas ships it, embedded in the client). Rings are ready for a flat
// map: consecutive points are never more than 180 degrees of longitude
// apart (a ring crossing the antimeridian runs on past ±180), and a ring
// that goes round a pole (Antarctica) is closed along that pole.
#pragma once

#include <string_view>
#include <vector>

namespace Kalvern::Client {

struct Lon_Lat {
  double Longitude = 0.0;
  double Latitude = 0.0;
};

using Land_Ring = std::vector<Lon_Lat>;

// The rings of the polygons of `object` in `topology` (quantized or not).
// Throws File_Error saying what is malformed.
std::vector<Land_Ring> Land_Rings(std::string_view topology, std::string_view object);

// The embedded world land, read once. Thread safe.
const std::vector<Land_Ring>& World_Land();

}  // namespace Kalvern::Client
