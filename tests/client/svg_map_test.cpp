/*
 * Checks the XML checker that the map tests rely on. It then draws a map with Svg_Map for a WOPR
 * with five cities, two missiles and two enemy missiles, parses the SVG with Check_Xml and counts
 * elements by tag and class. The expected counts come from Reach_Of over the same missiles, so the
 * drawing must mark exactly the cities the blast test reaches. A WOPR with no cities must still
 * give parseable SVG.
 */
#include "client/svg_map.hpp"

#include <gtest/gtest.h>

#include <set>

#include "client/game_view.hpp"
#include "tests/client/xml_check.hpp"

namespace Kalvern::Client {
namespace {

using Testing::Check_Xml;
using Testing::Xml_Element;

// Builds a city with only its name, position and population set, for filling a WOPR's list.
Nation_Type City(const char* name, float longitude, float latitude, std::int64_t population) {
  Nation_Type city;
  city.Name = To_Text<200>(name);
  city.Position = To_Gps(longitude, latitude);
  city.Population = population;
  return city;
}

// Counts elements named `name` whose class is `prefix` or starts with `prefix` and a space. So the
// prefix "city" counts both "city" and "city reached", but not "cityscape". An element without a
// class never counts.
std::size_t Count_Class(const std::vector<Xml_Element>& elements, const std::string& name,
                        const std::string& prefix) {
  std::size_t count = 0;
  for (const Xml_Element& element : elements) {
    const auto found = element.Attributes.find("class");
    if (element.Name == name && found != element.Attributes.end() &&
        (found->second == prefix || found->second.starts_with(prefix + " "))) {
      ++count;
    }
  }
  return count;
}

TEST(Xml_Check, RefusesWhatIsNotWellFormed) {
  const char* cases[] = {
      "<svg><g></svg>",      "<svg></g></svg>",  "<svg a=1/>",      "<svg a=\"1\" a=\"2\"/>",
      "<svg/><svg/>",        "<svg>a & b</svg>", "<svg>\x01</svg>", "<svg>\xC3</svg>",
      "<svg><title>x</svg>", "text<svg/>",       "<svg a=\"<\"/>",  "",
  };
  for (const char* text : cases) {
    // Each refusal must be a std::runtime_error, and the case text is printed on failure.
    EXPECT_THROW(Check_Xml(text), std::runtime_error) << text;
  }
  // Accepted: an XML declaration, single-quoted attributes and escaped entities.
  EXPECT_NO_THROW(
      Check_Xml("<?xml version=\"1.0\"?>\n<svg a='1'><g b=\"&amp;\">x &lt; y</g></svg>\n"));
}

TEST(Svg_Map, IsWellFormedWithOneDotPerSurvivingCity) {
  Wopr_Type wopr;
  wopr.Name = To_Text<32>("alice & <bob>");
  wopr.Position = To_Gps(2.3488F, 48.85341F);
  wopr.Charge = 780.0;
  wopr.Nations.Append(City("Paris", 2.3488F, 48.85341F, 2'138'551));
  wopr.Nations.Append(City("Lyon", 4.83566F, 45.76404F, 500'715));
  wopr.Nations.Append(City("S\xE3o Paulo \"SP\"", -46.63611F, -23.5475F, 10'021'295));
  wopr.Nations.Append(City("Tom & Jerry <town>", 151.2F, -33.86F, 300'000));
  wopr.Nations.Append(City("Tokyo", 139.69171F, 35.6895F, 8'336'599));
  Missile_Type missile;
  missile.Charge = 60.0;
  missile.Position = wopr.Position;
  missile.Target = wopr.Nations[1].Position;  // Lyon
  wopr.Missiles.Append(missile);
  missile.Target = wopr.Nations[4].Position;  // Tokyo
  missile.Charge = 120.0;
  wopr.Missiles.Append(missile);

  Weapon_Manager enemies;
  Missile_Type enemy;
  enemy.Charge = 100.0;
  enemy.Position = To_Gps(-74.0F, 40.7F);
  enemy.Target = wopr.Position;
  enemies.Append(enemy);
  enemy.Position.Long.Degrees = 500.0F;  // garbage from a careless peer: left off the map
  enemies.Append(enemy);

  const std::string svg = Svg_Map(wopr, enemies);
  std::vector<Xml_Element> elements;
  ASSERT_NO_THROW(elements = Check_Xml(svg)) << svg;
  ASSERT_FALSE(elements.empty());
  EXPECT_EQ(elements.front().Name, "svg");

  // A set of city pointers, so a city inside both missiles' blasts is counted once.
  std::set<const Nation_Type*> reached;
  for (const Missile_Type& armed : wopr.Missiles) {
    const Blast_Reach reach = Reach_Of(wopr.Nations, armed.Target, armed.Charge);
    reached.insert(reach.Cities.begin(), reach.Cities.end());
  }
  ASSERT_GE(reached.size(), 2U);  // each target stands on a city
  EXPECT_EQ(Count_Class(elements, "circle", "city"), wopr.Nations.size());
  EXPECT_EQ(Count_Class(elements, "circle", "city reached"), reached.size());
  EXPECT_EQ(Count_Class(elements, "g", "target"), wopr.Missiles.size());
  // Two enemies were appended, but only the one with a usable longitude is drawn.
  EXPECT_EQ(Count_Class(elements, "path", "enemy"), 1U);
  EXPECT_EQ(Count_Class(elements, "g", "wopr"), 1U);
  // The land is one path, drawn before (under) every city.
  EXPECT_EQ(Count_Class(elements, "path", "land"), 1U);
  // Gives the index of the first element with exactly this class, or elements.size() when none has
  // it, so a missing land path fails the ordering check below.
  const auto position_of = [&](const std::string& name, const std::string& kind) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto found = elements[i].Attributes.find("class");
      if (elements[i].Name == name && found != elements[i].Attributes.end() &&
          found->second == kind) {
        return i;
      }
    }
    return elements.size();
  };
  EXPECT_LT(position_of("path", "land"), position_of("circle", "city"));
  // Names arrive escaped and in UTF-8.
  EXPECT_NE(svg.find("S\xC3\xA3o Paulo &quot;SP&quot;"), std::string::npos);
  EXPECT_NE(svg.find("Tom &amp; Jerry &lt;town&gt;"), std::string::npos);
}

TEST(Svg_Map, AWoprWithoutCitiesStillGivesAWellFormedMap) {
  Wopr_Type wopr;
  // Both the WOPR and the enemy list are default-constructed.
  const std::string svg = Svg_Map(wopr, Weapon_Manager());
  std::vector<Xml_Element> elements;
  ASSERT_NO_THROW(elements = Check_Xml(svg));
  EXPECT_EQ(Count_Class(elements, "circle", "city"), 0U);
}

}  // namespace
}  // namespace Kalvern::Client
