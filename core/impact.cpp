#include "core/impact.hpp"

#include <cmath>
#include <cstdio>

#include "core/errors.hpp"
#include "core/line_output.hpp"

namespace Kalvern {
namespace {

float Sin(float x) {
  return static_cast<float>(std::sin(static_cast<double>(x)));
}
float Cos(float x) {
  return static_cast<float>(std::cos(static_cast<double>(x)));
}

// Rounding may push the sum of the two rounded products just past 1.0 even
// for identical positions; such a sum means the points coincide, so it is
// clamped instead of failing the arc cosine. Deliberate: failing here made a
// missile aimed at a city's exact position end the launcher's session. Only
// out-of-range positions fail the test.
float Clamped_Arc_Cosine(float x) {
  if (x > 1.0F) x = 1.0F;
  if (x < -1.0F) x = -1.0F;
  return static_cast<float>(std::acos(static_cast<double>(x)));
}

float Distance(float dlon, float sin1, float cos1, float sin2, float cos2) {
  const float cos_produit = R4((cos1 * cos2) * Cos(dlon));
  const float sin_produit = R4(sin1 * sin2);
  const float sum_produit = R4(cos_produit + sin_produit);
  return Clamped_Arc_Cosine(sum_produit) * 60.0F;
}

}  // namespace

std::string Float_Image(float value) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "% .5E", static_cast<double>(value));
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

bool Is_In(const Gps_Coordonates_Type& Center, const Gps_Coordonates_Type& Point, float Radius) {
  float Lat1 = 0.0F;
  float Lat2 = 0.0F;
  float DLon = 0.0F;
  float Cos_Produit = 0.0F;
  float Sin_Produit = 0.0F;
  float Sum_Produit = 0.0F;
  float P = 0.0F;
  try {
    Lat1 = R4(Latitude(Center.Lat));
    Lat2 = R4(Latitude(Point.Lat));
    DLon = R4(Longitude(Point.Long)) - R4(Longitude(Center.Long));
    Cos_Produit = R4((Cos(Lat1) * Cos(Lat2)) * Cos(DLon));
    Sin_Produit = R4(Sin(Lat1) * Sin(Lat2));
    Sum_Produit = R4(Cos_Produit + Sin_Produit);
    P = Clamped_Arc_Cosine(Sum_Produit) * 60.0F;
  } catch (const Kalvern_Error&) {
    Print(Center);
    Print(Point);
    Put_Line("cos_produit" + Float_Image(Cos_Produit));
    Put_Line("sin_produit" + Float_Image(Sin_Produit));
    Put_Line("sum_produit" + Float_Image(Sum_Produit));
    Put_Line("P = " + Float_Image(P));
    throw;
  }
  return !(P - Radius > 0.0F);
}

bool Blast_Testable(const Gps_Coordonates_Type& position) {
  try {
    Latitude(position.Lat);
    Longitude(position.Long);
    return true;
  } catch (const Range_Error&) {
    return false;
  }
}

Blast_Point Prepare_Point(const Gps_Coordonates_Type& position) {
  Blast_Point point;
  point.Lat = R4(Latitude(position.Lat));
  point.Lon = R4(Longitude(position.Long));
  point.Sin_Lat = Sin(point.Lat);
  point.Cos_Lat = Cos(point.Lat);
  return point;
}

float Blast_Distance(const Blast_Point& center, const Blast_Point& point) {
  return Distance(point.Lon - center.Lon, center.Sin_Lat, center.Cos_Lat, point.Sin_Lat,
                  point.Cos_Lat);
}

bool Is_In_Prepared(const Blast_Point& center, const Blast_Point& point, float radius) {
  return !(Blast_Distance(center, point) - radius > 0.0F);
}

}  // namespace Kalvern
