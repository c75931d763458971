/*
 * Draws the player's view of the world as one SVG document. Svg_Map first computes each armed
 * missile's blast reach and gathers and sorts the WOPR's cities. It then appends elements to a
 * vector of lines in painting order: background, ocean, land, graticule, headings, blast spokes,
 * cities, enemy missiles, own targets, the WOPR's marker, legend and footer, each layer drawn over
 * the ones before it. Place maps a position onto the equirectangular frame and returns nothing for
 * a record outside the game's ranges, and the drawing code skips such records.
 */
#include "client/svg_map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "client/game_view.hpp"
#include "client/land_shapes.hpp"
#include "client/position_parser.hpp"
#include "client/text_format.hpp"

namespace Kalvern::Client {
namespace {

// Four pixels to the degree, the map framed by a title band and a footer.
constexpr double Scale = 4.0;
constexpr double Left = 30.0;
constexpr double Top = 70.0;
// With Scale at 4 the map is 1440 by 720; Width adds a 30-pixel margin on each side (1500), and
// Height adds the 70-pixel title band and a 48-pixel footer (838).
constexpr double Map_Width = 360.0 * Scale;
constexpr double Map_Height = 180.0 * Scale;
constexpr double Width = Map_Width + 2 * Left;
constexpr double Height = Top + Map_Height + 48.0;

constexpr const char* Font = "DejaVu Sans, Helvetica, Arial, sans-serif";
constexpr const char* City_Colour = "#f4c95d";
constexpr const char* Reached_Colour = "#ff5a4f";
constexpr const char* Target_Colour = "#ff8a3d";
constexpr const char* Enemy_Colour = "#d17bff";
constexpr const char* Wopr_Colour = "#38e1ff";

// One decimal place for every coordinate and size, so 234.56 prints as 234.6.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

struct Point {
  double X = 0.0;
  double Y = 0.0;
};

// x grows eastward from -180 and y southward from 90: 2.35 E, 48.86 N gives x = 30 + 182.35 × 4 =
// 759.4 and y = 70 + 41.14 × 4 = 234.56.
std::optional<Point> Place(const Gps_Coordonates_Type& position) {
  const std::optional<Decimal_Position> decimal = Decimal_Of(position);
  if (!decimal) return std::nullopt;
  return Point{Left + (decimal->Longitude + 180.0) * Scale,
               Top + (90.0 - decimal->Latitude) * Scale};
}

std::string At(const Point& point) {
  return "cx=\"" + Number(point.X) + "\" cy=\"" + Number(point.Y) + "\"";
}

std::string Line(const Point& from, const Point& to, const std::string& style) {
  return "<line x1=\"" + Number(from.X) + "\" y1=\"" + Number(from.Y) + "\" x2=\"" + Number(to.X) +
         "\" y2=\"" + Number(to.Y) + "\" " + style + "/>";
}

std::string Text(double x, double y, const std::string& attributes, std::string_view text) {
  return "<text x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" " + attributes + ">" +
         Xml_Text(text) + "</text>";
}

// A million or more is written in millions or billions through Format_Amount; smaller counts get
// grouped digits.
std::string Population_Text(std::int64_t population) {
  if (population >= 1'000'000'000) return Format_Amount(population / 1e9) + " billion";
  if (population >= 1'000'000) return Format_Amount(population / 1e6) + " million";
  return Group_Digits(population);
}

// Square root, so a dot's area rather than its radius follows population: the largest city gets
// 7.2, and one with a quarter of its people gets 1.2 + 6 × 0.5 = 4.2. Zero or negative inputs keep
// the minimum 1.2 and never divide by zero.
double City_Radius(std::int64_t population, std::int64_t largest) {
  if (largest <= 0 || population <= 0) return 1.2;
  return 1.2 + 6.0 * std::sqrt(static_cast<double>(population) / static_cast<double>(largest));
}

void Graticule(std::vector<std::string>& svg) {
  svg.push_back("<g class=\"graticule\" fill=\"none\">");
  // A line every 15 degrees, with the equator and the prime meridian brightest, multiples of 30 in
  // a middle shade and the rest darkest.
  for (int lon = -180; lon <= 180; lon += 15) {
    const double x = Left + (lon + 180) * Scale;
    const char* stroke = lon == 0 ? "#35597f" : lon % 30 == 0 ? "#1f3550" : "#162840";
    svg.push_back(Line({x, Top}, {x, Top + Map_Height},
                       std::string("stroke=\"") + stroke + "\" stroke-width=\"1\""));
  }
  for (int lat = -90; lat <= 90; lat += 15) {
    const double y = Top + (90 - lat) * Scale;
    const char* stroke = lat == 0 ? "#35597f" : lat % 30 == 0 ? "#1f3550" : "#162840";
    svg.push_back(Line({Left, y}, {Left + Map_Width, y},
                       std::string("stroke=\"") + stroke + "\" stroke-width=\"1\""));
  }
  svg.push_back("</g>");
  svg.push_back(std::string("<g class=\"graticule-labels\" fill=\"#5f7d9e\" font-size=\"11\">"));
  // Labels come only every 30 degrees and never at the frame's edges (±180, ±90); 0 gets no
  // hemisphere letter.
  for (int lon = -150; lon <= 150; lon += 30) {
    const std::string label = std::to_string(std::abs(lon)) + "\xC2\xB0" +
                              (lon < 0   ? "W"
                               : lon > 0 ? "E"
                                         : "");
    svg.push_back(
        Text(Left + (lon + 180) * Scale, Top + Map_Height + 16, "text-anchor=\"middle\"", label));
  }
  for (int lat = -60; lat <= 60; lat += 30) {
    const std::string label = std::to_string(std::abs(lat)) + "\xC2\xB0" +
                              (lat < 0   ? "S"
                               : lat > 0 ? "N"
                                         : "");
    svg.push_back(Text(Left - 4, Top + (90 - lat) * Scale + 4, "text-anchor=\"end\"", label));
  }
  svg.push_back("</g>");
}

// The land, one even-odd path under everything else. A ring running past
// ±180 degrees is drawn again a whole turn over, and the map's frame clips both.
void Land(std::vector<std::string>& svg) {
  std::string path;
  for (const Land_Ring& ring : World_Land()) {
    // ring.front() needs each ring to be non-empty; the ring's longitude span decides which
    // whole-turn copies can reach the frame.
    double west = ring.front().Longitude;
    double east = west;
    for (const Lon_Lat& point : ring) {
      west = std::min(west, point.Longitude);
      east = std::max(east, point.Longitude);
    }
    for (const double turn : {-360.0, 0.0, 360.0}) {
      // A copy is drawn only if it overlaps [-180, 180]: a ring spanning 170 to 190 is drawn at
      // turn 0 and again at -360 (-190 to -170), while +360 is skipped.
      if (east + turn < -180.0 || west + turn > 180.0) continue;
      char command = 'M';
      for (const Lon_Lat& point : ring) {
        path += command + Number(Left + (point.Longitude + turn + 180.0) * Scale) + "," +
                Number(Top + (90.0 - point.Latitude) * Scale);
        command = 'L';
      }
      // Each copy is closed as its own subpath; under the even-odd rule, an area covered by two
      // rings is left unfilled.
      path += "Z";
    }
  }
  // The clip is the map frame itself, so copies running past ±180 are cut at its edge instead of
  // spilling over the margins.
  svg.push_back("<clipPath id=\"frame\"><rect x=\"" + Number(Left) + "\" y=\"" + Number(Top) +
                "\" width=\"" + Number(Map_Width) + "\" height=\"" + Number(Map_Height) +
                "\"/></clipPath>");
  svg.push_back(
      "<path class=\"land\" clip-path=\"url(#frame)\" fill=\"#1c3147\" "
      "fill-rule=\"evenodd\" stroke=\"#35597f\" stroke-width=\"0.6\" d=\"" +
      path + "\"/>");
}

// The counts are whatever the caller passes; Svg_Map passes distinct reached cities, not the
// number of hits.
void Legend(std::vector<std::string>& svg, std::size_t cities, std::size_t reached,
            std::size_t armed, std::size_t enemies) {
  const double x = Left + 14;
  const double y = Top + Map_Height - 128;
  svg.push_back("<g class=\"legend\" font-size=\"12\" fill=\"#d6e2f0\">");
  svg.push_back("<rect x=\"" + Number(x) + "\" y=\"" + Number(y) +
                "\" width=\"250\" height=\"116\" rx=\"8\" fill=\"#08111c\" fill-opacity=\"0.82\" "
                "stroke=\"#2a4563\"/>");
  double row = y + 20;
  // Each symbol is built from row before entry runs, so a symbol and its label share one line;
  // entry then moves down 19 pixels. Five rows start 20 below the box top and the last sits 96
  // below it, inside the box's 116-pixel height.
  const auto entry = [&](const std::string& symbol, const std::string& label) {
    svg.push_back(symbol);
    svg.push_back(Text(x + 34, row + 4, "", label));
    row += 19;
  };
  const double sx = x + 17;
  entry("<circle cx=\"" + Number(sx) + "\" cy=\"" + Number(row) + "\" r=\"4\" fill=\"" +
            City_Colour + "\" fill-opacity=\"0.8\"/>",
        "city, sized by population (" + Group_Digits(static_cast<std::int64_t>(cities)) + ")");
  entry("<circle cx=\"" + Number(sx) + "\" cy=\"" + Number(row) + "\" r=\"4\" fill=\"" +
            Reached_Colour + "\" stroke=\"#ffd3cf\" stroke-width=\"1\"/>",
        "city in a blast of yours (" + Group_Digits(static_cast<std::int64_t>(reached)) + ")");
  entry("<g stroke=\"" + std::string(Target_Colour) + "\" stroke-width=\"1.5\" fill=\"none\">" +
            "<circle cx=\"" + Number(sx) + "\" cy=\"" + Number(row) + "\" r=\"5\"/>" +
            Line({sx - 8, row}, {sx + 8, row}, "") + Line({sx, row - 8}, {sx, row + 8}, "") +
            "</g>",
        "target of your armed missile (" + std::to_string(armed) + ")");
  entry("<path d=\"M" + Number(sx) + "," + Number(row - 5) + " l5,9 h-10 z\" fill=\"" +
            Enemy_Colour + "\"/>",
        "enemy missile (" + std::to_string(enemies) + ")");
  entry("<path d=\"M" + Number(sx) + "," + Number(row - 6) + " l6,6 l-6,6 l-6,-6 z\" fill=\"" +
            Wopr_Colour + "\"/>",
        "your WOPR");
  svg.push_back("</g>");
}

}  // namespace

// Escapes all five XML special characters after Display_Text, so the result fits both element text
// and a double- or single-quoted attribute.
std::string Xml_Text(std::string_view text) {
  std::string escaped;
  for (char c : Display_Text(text)) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

std::string Svg_Map(const Wopr_Type& wopr, const Weapon_Manager& enemies) {
  // The cities each armed missile would reach, by the server's own test.
  std::set<const Nation_Type*> reached;
  std::vector<Blast_Reach> reaches;
  for (const Missile_Type& missile : wopr.Missiles) {
    // reaches[i] belongs to wopr.Missiles[i], and the spokes and target titles below index both
    // with the same i; `reached` is a set, so a city inside several blasts is counted and
    // highlighted once.
    reaches.push_back(Reach_Of(wopr.Nations, missile.Target, missile.Charge));
    reached.insert(reaches.back().Cities.begin(), reaches.back().Cities.end());
  }
  std::vector<const Nation_Type*> cities;
  std::int64_t largest = 0;
  wopr.Nations.For_Each([&](const Nation_Type& city) {
    cities.push_back(&city);
    largest = std::max(largest, city.Population);
  });
  // Large dots first, so that small cities stay visible on top of them.
  std::stable_sort(cities.begin(), cities.end(), [](const Nation_Type* a, const Nation_Type* b) {
    // Descending population; stable_sort keeps For_Each's order among equal populations, so the
    // same data gives the same output.
    return a->Population > b->Population;
  });

  // owner enters the markup only through Xml_Text or Text, both of which escape it.
  const std::string owner = Display_Text(Trimmed(wopr.Name));
  std::vector<std::string> svg;
  svg.push_back("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  svg.push_back("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(Width) +
                "\" height=\"" + Number(Height) + "\" viewBox=\"0 0 " + Number(Width) + " " +
                Number(Height) + "\" font-family=\"" + Font + "\">");
  svg.push_back("<title>" + Xml_Text("Tolmane: the world seen by the WOPR of " + owner) +
                "</title>");
  svg.push_back(
      "<defs>"
      "<radialGradient id=\"ocean\" cx=\"50%\" cy=\"45%\" r=\"75%\">"
      "<stop offset=\"0%\" stop-color=\"#10233a\"/><stop offset=\"100%\" stop-color=\"#070e18\"/>"
      "</radialGradient>"
      "<filter id=\"glow\" x=\"-50%\" y=\"-50%\" width=\"200%\" height=\"200%\">"
      "<feGaussianBlur stdDeviation=\"2.5\" result=\"blur\"/>"
      "<feMerge><feMergeNode in=\"blur\"/><feMergeNode in=\"SourceGraphic\"/></feMerge>"
      "</filter>"
      "</defs>");
  // The page background comes first, then the ocean gradient inside the frame; land and graticule
  // are painted over it.
  svg.push_back("<rect width=\"100%\" height=\"100%\" fill=\"#050a12\"/>");
  svg.push_back("<rect x=\"" + Number(Left) + "\" y=\"" + Number(Top) + "\" width=\"" +
                Number(Map_Width) + "\" height=\"" + Number(Map_Height) +
                "\" fill=\"url(#ocean)\" stroke=\"#2a4563\"/>");
  Land(svg);
  Graticule(svg);

  svg.push_back(Text(Left, 30, "font-size=\"20\" font-weight=\"bold\" fill=\"#e8f1fb\"",
                     "Tolmane \xC2\xB7 WOPR of " + owner));
  // Cities are counted from the list built above and people through Total_Population; the singular
  // forms are used when a count is exactly 1.
  svg.push_back(Text(Left, 52, "font-size=\"13\" fill=\"#8fa9c6\"",
                     "charge " + Format_Amount(wopr.Charge) + " \xC2\xB7 " +
                         Group_Digits(static_cast<std::int64_t>(cities.size())) +
                         (cities.size() == 1 ? " city" : " cities") + " left (" +
                         Population_Text(Total_Population(wopr.Nations)) + " people) \xC2\xB7 " +
                         std::to_string(wopr.Missiles.size()) +
                         (wopr.Missiles.size() == 1 ? " armed missile" : " armed missiles") +
                         " \xC2\xB7 " + std::to_string(enemies.size()) +
                         (enemies.size() == 1 ? " enemy missile" : " enemy missiles")));

  // Blast spokes under the dots: each reached city tied to its blast's centre.
  svg.push_back("<g class=\"blast-reach\" stroke=\"" + std::string(Reached_Colour) +
                "\" stroke-width=\"0.8\" stroke-opacity=\"0.45\">");
  for (std::size_t i = 0; i < reaches.size(); ++i) {
    // A missile whose target cannot be placed draws no spokes, while a city that cannot be placed
    // drops only its own spoke.
    const std::optional<Point> centre = Place(wopr.Missiles[i].Target);
    if (!centre) continue;
    for (const Nation_Type* city : reaches[i].Cities) {
      if (const std::optional<Point> point = Place(city->Position)) {
        svg.push_back(Line(*centre, *point, ""));
      }
    }
  }
  svg.push_back("</g>");

  svg.push_back("<g class=\"cities\">");
  for (const Nation_Type* city : cities) {
    const std::optional<Point> point = Place(city->Position);
    if (!point) continue;
    // Reached cities differ in class, colour, opacity and outline; each dot's <title> gives the
    // name and population as a tooltip.
    const bool hit = reached.contains(city);
    const std::string radius = Number(City_Radius(city->Population, largest));
    svg.push_back(std::string("<circle class=\"") + (hit ? "city reached" : "city") + "\" " +
                  At(*point) + " r=\"" + radius + "\" fill=\"" +
                  (hit ? Reached_Colour : City_Colour) + "\" fill-opacity=\"" +
                  (hit ? "0.95" : "0.7") + "\"" +
                  (hit ? " stroke=\"#ffd3cf\" stroke-width=\"1\"" : "") + "><title>" +
                  Xml_Text(City_Name(*city) + " \xE2\x80\x94 " + Group_Digits(city->Population)) +
                  "</title></circle>");
  }
  svg.push_back("</g>");

  svg.push_back("<g class=\"enemy-missiles\">");
  for (const Missile_Type& missile : enemies) {
    const std::optional<Point> point = Place(missile.Position);
    if (!point) continue;
    // An enemy whose target cannot be placed still gets its triangle, only without the dashed
    // track and the cross.
    if (const std::optional<Point> target = Place(missile.Target)) {
      const std::string stroke = std::string("stroke=\"") + Enemy_Colour + "\" stroke-width=\"1\"";
      svg.push_back(
          Line(*point, *target, stroke + " stroke-opacity=\"0.45\" stroke-dasharray=\"4 4\""));
      // A small cross where the enemy aims.
      svg.push_back(Line({target->X - 4, target->Y - 4}, {target->X + 4, target->Y + 4}, stroke));
      svg.push_back(Line({target->X - 4, target->Y + 4}, {target->X + 4, target->Y - 4}, stroke));
    }
    svg.push_back("<path class=\"enemy\" d=\"M" + Number(point->X) + "," + Number(point->Y - 5) +
                  " l5,9 h-10 z\" fill=\"" + Enemy_Colour + "\" filter=\"url(#glow)\"><title>" +
                  Xml_Text("enemy missile, charge " + Format_Amount(missile.Charge) +
                           ", aimed at " + Format_Position(missile.Target)) +
                  "</title></path>");
  }
  svg.push_back("</g>");

  svg.push_back("<g class=\"targets\" fill=\"none\" stroke=\"" + std::string(Target_Colour) +
                "\" stroke-width=\"1.5\">");
  // Read once for the marker below; if the WOPR's own position cannot be placed, its marker and
  // name are left out, though the legend still lists it.
  const std::optional<Point> home = Place(wopr.Position);
  for (std::size_t i = 0; i < wopr.Missiles.size(); ++i) {
    const Missile_Type& missile = wopr.Missiles[i];
    const std::optional<Point> target = Place(missile.Target);
    // A skipped missile does not shift the numbering: labels follow the list index, so the next
    // one is still M(i+1).
    if (!target) continue;
    // The dashed track from the missile's current position is drawn only when that position can be
    // placed.
    if (const std::optional<Point> from = Place(missile.Position)) {
      svg.push_back(Line(*from, *target, "stroke-opacity=\"0.35\" stroke-dasharray=\"2 5\""));
    }
    svg.push_back("<g class=\"target\" filter=\"url(#glow)\"><title>" +
                  Xml_Text("missile " + std::to_string(i + 1) + ", charge " +
                           Format_Amount(missile.Charge) + ": " +
                           std::to_string(reaches[i].Cities.size()) + " cities in reach") +
                  "</title><circle " + At(*target) + " r=\"6\"/>" +
                  Line({target->X - 10, target->Y}, {target->X + 10, target->Y}, "") +
                  Line({target->X, target->Y - 10}, {target->X, target->Y + 10}, "") + "</g>");
    svg.push_back(
        Text(target->X + 9, target->Y - 8,
             std::string("font-size=\"11\" stroke=\"none\" fill=\"") + Target_Colour + "\"",
             "M" + std::to_string(i + 1) + " \xC2\xB7 " + Format_Amount(missile.Charge)));
  }
  svg.push_back("</g>");

  if (home) {
    svg.push_back("<g class=\"wopr\" filter=\"url(#glow)\"><title>" +
                  Xml_Text("your WOPR at " + Format_Position(wopr.Position)) +
                  "</title><path d=\"M" + Number(home->X) + "," + Number(home->Y - 8) +
                  " l8,8 l-8,8 l-8,-8 z\" fill=\"" + Wopr_Colour +
                  "\" stroke=\"#e6fbff\" stroke-width=\"1\"/></g>");
    svg.push_back(Text(
        home->X + 11, home->Y + 4,
        std::string("font-size=\"12\" font-weight=\"bold\" fill=\"") + Wopr_Colour + "\"", owner));
  }

  // Drawn after every map layer, so the box in the lower-left corner covers the cities and markers
  // beneath it.
  Legend(svg, cities.size(), reached.size(), wopr.Missiles.size(), enemies.size());
  svg.push_back(Text(Width - Left, Height - 8,
                     "text-anchor=\"end\" font-size=\"11\" fill=\"#5f7d9e\"",
                     "equirectangular \xC2\xB7 blast reach decided by the game's own blast test"));
  svg.push_back("</svg>");

  std::string document;
  // One element per line, each followed by a newline, the closing tag included.
  for (const std::string& line : svg) document += line + "\n";
  return document;
}

}  // namespace Kalvern::Client
