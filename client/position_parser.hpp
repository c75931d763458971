// Positions as players type them: decimal degrees ("2.3522,48.8566"),
// degrees/minutes/seconds ("2°21'7.6\"E 48°51'23.8\"N"), or the name of a
// city in the WOPR's own list. Longitude first unless hemisphere letters say
// otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/kalvern.hpp"

namespace Kalvern::Client {

// Signed decimal degrees, east and north positive.
struct Decimal_Position {
  double Longitude = 0.0;
  double Latitude = 0.0;
};

// Coordinates in either written form. Returns nothing when `text` does not
// look like coordinates at all (so it may be a city name); throws
// Client_Error (kind Position) when it does but is malformed or out of range.
std::optional<Decimal_Position> Parse_Coordinates(std::string_view text);

// A position and how to name it to the player.
struct Located_Position {
  Gps_Coordonates_Type Position;
  std::string City;  // the city's name when `text` named one, else empty
};

// Coordinates, or else a surviving city of `cities` (case-insensitive; the
// most populous of several of the same name). `cities` may be null when the
// player has no WOPR. Throws Client_Error (kind Position) saying what is wrong.
Located_Position Locate(std::string_view text, const Nation_Manager* cities);

// The game's own reading of a position (as the blast test converts it), or
// nothing for a record outside the ranges, as a peer may send.
std::optional<Decimal_Position> Decimal_Of(const Gps_Coordonates_Type& position);

// Degrees/minutes/seconds with hemisphere letters, to a tenth of a second,
// e.g. `2°21'7.6"E 48°51'23.8"N`; Locate reads it back. "(invalid position)"
// for a record outside the ranges.
std::string Format_Position(const Gps_Coordonates_Type& position);

}  // namespace Kalvern::Client
