// The player's world map as an SVG picture: equirectangular, dark, with a
// graticule, the land and a legend. Every surviving city of the WOPR is one dot
// (class "city"), sized by population; the cities an armed missile's blast
// would reach are drawn as "city reached", decided by the server's blast test.
#pragma once

#include <string>

#include "core/kalvern.hpp"

namespace Kalvern::Client {

// The whole SVG document. `enemies` are the other players' armed missiles.
std::string Svg_Map(const Wopr_Type& wopr, const Weapon_Manager& enemies);

// `text` made safe for XML character data and attribute values.
std::string Xml_Text(std::string_view text);

}  // namespace Kalvern::Client
