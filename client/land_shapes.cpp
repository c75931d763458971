/*
 * Turns TopoJSON into closed longitude/latitude rings. The shared arcs are decoded once, with any
 * quantization undone. Then each polygon of the named object is walked: every ring is stitched
 * from arc indices, its longitudes are unwrapped, and only rings with at least three points are
 * kept. JSON is parsed without exceptions, so bad syntax and bad structure both end in File_Error
 * through Malformed. World_Land reads the embedded file once into a function-local static.
 */
#include "client/land_shapes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "client/page_server/web_files.hpp"
#include "core/errors.hpp"

namespace Kalvern::Client {
namespace {

using nlohmann::json;

// Marked noreturn, so callers can use it in place of a return value.
[[noreturn]] void Malformed(const std::string& what) {
  throw File_Error("land data: " + what);
}

// A member of an object, or null when it has none (the const operator[]
// must not be asked for a missing key).
const json& Member(const json& object, const char* key) {
  // A static null gives the returned reference a lifetime past the call; a missing key then fails
  // later checks as a non-array.
  static const json none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// Identity by default; Quantized is set only when the topology carries a transform.
struct Transform {
  double Scale_X = 1.0, Scale_Y = 1.0, Translate_X = 0.0, Translate_Y = 0.0;
  bool Quantized = false;
};

double Number_At(const json& array, std::size_t index, const char* what) {
  // A missing member arrives here as null and is reported as "bad" plus the given name.
  if (!array.is_array() || array.size() <= index || !array[index].is_number()) {
    Malformed(std::string("bad ") + what);
  }
  const double value = array[index].get<double>();
  // Refuses non-finite values as well, so later arithmetic stays finite.
  if (!std::isfinite(value)) Malformed(std::string("bad ") + what);
  return value;
}

// Each arc's points in degrees; quantized arcs are delta-encoded.
std::vector<Land_Ring> Decode_Arcs(const json& arcs, const Transform& transform) {
  if (!arcs.is_array()) Malformed("no arcs");
  std::vector<Land_Ring> decoded;
  decoded.reserve(arcs.size());
  for (const json& arc : arcs) {
    if (!arc.is_array()) Malformed("an arc is not a list");
    Land_Ring points;
    // The running position restarts at 0 for each arc. With scale 0.1 and translate (-180, -90),
    // the deltas [100,0] then [5,3] give (-170, -90) and then (-169.5, -89.7).
    double x = 0.0, y = 0.0;
    for (const json& point : arc) {
      const double a = Number_At(point, 0, "arc point");
      const double b = Number_At(point, 1, "arc point");
      if (transform.Quantized) {
        x += a;
        y += b;
        points.push_back({x * transform.Scale_X + transform.Translate_X,
                          y * transform.Scale_Y + transform.Translate_Y});
      } else {
        // Unquantized points are taken as given: first longitude, then latitude.
        points.push_back({a, b});
      }
    }
    decoded.push_back(std::move(points));
  }
  return decoded;
}

// A ring from its arc indices: ~i is arc i backwards; each arc after the
// first starts where the previous one ended, so its first point is dropped.
Land_Ring Stitch(const json& indices, const std::vector<Land_Ring>& arcs) {
  if (!indices.is_array()) Malformed("a ring is not a list of arcs");
  Land_Ring ring;
  for (const json& entry : indices) {
    if (!entry.is_number_integer()) Malformed("an arc index is not a whole number");
    const std::int64_t index = entry.get<std::int64_t>();
    const bool backwards = index < 0;
    // Negative indices name arcs backwards by one's complement: -1 is arc 0 reversed, -3 is arc 2
    // reversed.
    const std::int64_t arc_index = backwards ? ~index : index;
    if (arc_index < 0 || static_cast<std::uint64_t>(arc_index) >= arcs.size()) {
      Malformed("arc index " + std::to_string(index) + " out of range");
    }
    // Copied, so reversing it leaves the shared arc untouched for other rings.
    Land_Ring points = arcs[static_cast<std::size_t>(arc_index)];
    if (backwards) std::reverse(points.begin(), points.end());
    // The first arc is kept whole; std::min keeps an empty arc from skipping past its end.
    const std::size_t skip = ring.empty() ? 0 : 1;
    ring.insert(ring.end(),
                points.begin() + static_cast<std::ptrdiff_t>(std::min(skip, points.size())),
                points.end());
  }
  return ring;
}

// Longitudes made continuous; a ring whose ends end up a whole turn apart
// goes round a pole, and is closed along it.
void Unwrap(Land_Ring& ring) {
  if (ring.size() < 2) return;
  // Accumulates whole turns, and carries on through the rest of the ring.
  double shift = 0.0;
  double previous = ring.front().Longitude;
  double latitude_sum = 0.0;
  for (std::size_t i = 1; i < ring.size(); ++i) {
    const double raw = ring[i].Longitude;
    // Compared with the previous point already unwrapped: 179 followed by -179 gives a step of
    // -358, so the shift becomes +360 and the point becomes 181.
    const double step = raw + shift - previous;
    if (step > 180.0) shift -= 360.0;
    if (step < -180.0) shift += 360.0;
    ring[i].Longitude = raw + shift;
    previous = ring[i].Longitude;
    latitude_sum += ring[i].Latitude;
  }
  const double turn = ring.back().Longitude - ring.front().Longitude;
  // Ends more than 180 degrees apart after unwrapping mean the ring went round a pole. The sign of
  // the summed latitudes picks south or north, and two points at that pole, under the last and the
  // first point, close the area up to it.
  if (std::fabs(turn) > 180.0) {
    const double pole = latitude_sum < 0.0 ? -90.0 : 90.0;
    const Lon_Lat last = ring.back();
    const Lon_Lat first = ring.front();
    ring.push_back({last.Longitude, pole});
    ring.push_back({first.Longitude, pole});
  }
}

}  // namespace

std::vector<Land_Ring> Land_Rings(std::string_view topology_text, std::string_view object) {
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  const json topology = json::parse(topology_text, nullptr, false);
  if (topology.is_discarded() || !topology.is_object()) Malformed("not a JSON object");
  Transform transform;
  if (const auto found = topology.find("transform"); found != topology.end()) {
    if (!found->is_object()) Malformed("bad transform");
    const json& scale = Member(*found, "scale");
    const json& translate = Member(*found, "translate");
    // A transform must carry both scale and translate, two numbers each.
    transform = {Number_At(scale, 0, "scale"), Number_At(scale, 1, "scale"),
                 Number_At(translate, 0, "translate"), Number_At(translate, 1, "translate"), true};
  }
  // Decoded before the objects are read; a topology without arcs is refused even when unused.
  const std::vector<Land_Ring> arcs = Decode_Arcs(Member(topology, "arcs"), transform);
  const auto objects = topology.find("objects");
  if (objects == topology.end() || !objects->is_object()) Malformed("no objects");
  const auto found = objects->find(std::string(object));
  if (found == objects->end()) Malformed("no object " + std::string(object));

  std::vector<Land_Ring> rings;
  const auto add_polygon = [&](const json& polygon) {
    if (!polygon.is_array()) Malformed("a polygon is not a list of rings");
    for (const json& indices : polygon) {
      Land_Ring ring = Stitch(indices, arcs);
      Unwrap(ring);
      // Fewer than three points enclose no area, so such rings are dropped.
      if (ring.size() >= 3) rings.push_back(std::move(ring));
    }
  };
  const auto add_geometry = [&](const json& geometry) {
    if (!geometry.is_object()) Malformed("a geometry is not an object");
    const std::string type = geometry.value("type", "");
    const json& polygons = Member(geometry, "arcs");
    if (type == "Polygon") {
      add_polygon(polygons);
    } else if (type == "MultiPolygon") {
      if (!polygons.is_array()) Malformed("a multipolygon is not a list");
      for (const json& polygon : polygons) add_polygon(polygon);
    }  // other geometries have no area: nothing to fill
  };
  if (!found->is_object()) Malformed("object " + std::string(object) + " is not an object");
  // A collection is walked member by member; any other object is read as a single geometry.
  if (found->value("type", "") == "GeometryCollection") {
    const json& geometries = Member(*found, "geometries");
    if (!geometries.is_array()) Malformed("bad geometry collection");
    for (const json& geometry : geometries) add_geometry(geometry);
  } else {
    add_geometry(*found);
  }
  return rings;
}

const std::vector<Land_Ring>& World_Land() {
  // Initialising a function-local static is thread safe; if it throws, the next call tries again.
  static const std::vector<Land_Ring> land = [] {
    const Web_File* file = Find_Web_File("/vendor/world-atlas/land-110m.json");
    if (file == nullptr) Malformed("the world's land is not embedded");
    return Land_Rings(file->Bytes, "land");
  }();
  return land;
}

}  // namespace Kalvern::Client
