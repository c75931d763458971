#include "client/position_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "client/client_error.hpp"

namespace Kalvern::Client {
namespace {

struct Good_Case {
  const char* Text;
  double Longitude;
  double Latitude;
};

TEST(Position_Parser, ReadsEveryWrittenForm) {
  const Good_Case cases[] = {
      {"2.3522,48.8566", 2.3522, 48.8566},
      {"2.3522, 48.8566", 2.3522, 48.8566},
      {"  2.3522 48.8566  ", 2.3522, 48.8566},
      {"-74.006,40.7128", -74.006, 40.7128},
      {"+151.2;-33.87", 151.2, -33.87},
      {".5,-.25", 0.5, -0.25},
      {"180,90", 180.0, 90.0},
      {"-180,-90", -180.0, -90.0},
      {"2\xC2\xB0"
       "21'7.6\"E 48\xC2\xB0"
       "51'23.8\"N",
       2 + 21 / 60.0 + 7.6 / 3600, 48 + 51 / 60.0 + 23.8 / 3600},
      // Latitude first is fine when the hemisphere letters say so.
      {"48\xC2\xB0"
       "51'23.8\"N, 2\xC2\xB0"
       "21'7.6\"E",
       2 + 21 / 60.0 + 7.6 / 3600, 48 + 51 / 60.0 + 23.8 / 3600},
      {"74\xC2\xB0"
       "0'21.6\"W 40\xC2\xB0"
       "42'46.1\"S",
       -(74 + 21.6 / 3600), -(40 + 42 / 60.0 + 46.1 / 3600)},
      // Blanks inside, typographic marks, seconds as two apostrophes, lower case.
      {"2\xC2\xB0 21\xE2\x80\xB2 7.6\xE2\x80\xB3 e, 48\xC2\xBA 51' 23.8'' n",
       2 + 21 / 60.0 + 7.6 / 3600, 48 + 51 / 60.0 + 23.8 / 3600},
      {"N48.5 E2.25", 2.25, 48.5},
      {"48.5 N 2.25 W", -2.25, 48.5},
      {"2\xC2\xB0"
       "E 48\xC2\xB0"
       "N",
       2.0, 48.0},
      {"-2\xC2\xB0"
       "30' 10\xC2\xB0",
       -2.5, 10.0},
      {"0,0", 0.0, 0.0},
  };
  for (const Good_Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::optional<Decimal_Position> position = Parse_Coordinates(c.Text);
    ASSERT_TRUE(position.has_value());
    EXPECT_NEAR(position->Longitude, c.Longitude, 1e-9);
    EXPECT_NEAR(position->Latitude, c.Latitude, 1e-9);
  }
}

TEST(Position_Parser, RefusesMalformedCoordinatesWithAReason) {
  const char* cases[] = {
      "2.3522",   // one number
      "2.3522,",  // nothing after the separator
      "1,2,3",    // three numbers
      "181,0",    // longitude out of range
      "0,90.5",   // latitude out of range
      "180.5,0",  // the record would take it; a player means something else
      "2\xC2\xB0"
      "61'E 48\xC2\xB0"
      "N",  // minutes of 60 or more
      "2\xC2\xB0"
      "1'60\"E 48\xC2\xB0"
      "N",  // seconds of 60 or more
      "21'E 48\xC2\xB0"
      "N",  // minutes without degrees
      "2\xC2\xB0"
      "E 48\xC2\xB0"
      "E",  // two longitudes
      "-2\xC2\xB0"
      "W 48\xC2\xB0"
      "N",         // a sign and a hemisphere
      "2.35E5,1",  // exponents are not positions
      "1,inf",
      "2.35 48.85 x",
      "--2,1",
      "2,,3",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      Parse_Coordinates(text);
      ADD_FAILURE() << "accepted";
    } catch (const Client_Error& error) {
      EXPECT_EQ(error.Kind(), Failure_Kind::Position);
      EXPECT_NE(std::string(error.what()).find("invalid position"), std::string::npos);
    }
  }
}

TEST(Position_Parser, TextThatIsNotCoordinatesIsLeftForCityNames) {
  for (const char* text : {"Paris", "New York", "N'Djamena", "East London", "Sydney", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Parse_Coordinates(text).has_value());
  }
}

Nation_Type City(const char* name, float longitude, float latitude, std::int64_t population) {
  Nation_Type city;
  city.Name = To_Text<200>(name);
  city.Position = To_Gps(longitude, latitude);
  city.Population = population;
  return city;
}

TEST(Position_Parser, LocatesCitiesOfTheWoprsOwnList) {
  Nation_Manager cities;
  cities.Append(City("Paris", 2.3488F, 48.85341F, 2'138'551));
  cities.Append(City("Springfield", -89.64371F, 39.80172F, 116'250));
  cities.Append(City("Springfield", -93.29824F, 37.21533F, 159'498));
  cities.Append(City("Parma", 10.32618F, 44.79935F, 146'299));

  const Located_Position paris = Locate("  paris ", &cities);
  EXPECT_EQ(paris.City, "Paris");
  EXPECT_EQ(paris.Position, cities[0].Position);
  // Of two cities of the same name, the larger.
  EXPECT_EQ(Locate("SPRINGFIELD", &cities).Position, cities[2].Position);
  // Coordinates win over names and carry no city name.
  EXPECT_TRUE(Locate("2.3488,48.85341", &cities).City.empty());

  try {
    Locate("Parsi", &cities);
    ADD_FAILURE() << "found a city that does not exist";
  } catch (const Client_Error& error) {
    EXPECT_EQ(error.Kind(), Failure_Kind::Position);
    EXPECT_NE(std::string(error.what()).find("did you mean Paris, Parma?"), std::string::npos)
        << error.what();
  }
  for (const char* text : {"Atlantis", "   "}) {
    EXPECT_THROW(Locate(text, &cities), Client_Error) << text;
  }
  // Without a WOPR there is no list to look in.
  EXPECT_THROW(Locate("Paris", nullptr), Client_Error);
}

TEST(Position_Parser, FormattedPositionsReadBackToTheSamePlace) {
  EXPECT_EQ(Format_Position(To_Gps(2.3522F, 48.8566F)),
            "2\xC2\xB0"
            "21'7.9\"E 48\xC2\xB0"
            "51'23.8\"N");
  EXPECT_EQ(Format_Position(To_Gps(-74.006F, -40.7128F)),
            "74\xC2\xB0"
            "0'21.6\"W 40\xC2\xB0"
            "42'46.1\"S");
  Gps_Coordonates_Type beyond;
  beyond.Lat.Degrees = 95.0F;
  EXPECT_EQ(Format_Position(beyond), "(invalid position)");

  std::mt19937 random(5872);
  std::uniform_real_distribution<float> longitude(-180.0F, 180.0F);
  std::uniform_real_distribution<float> latitude(-90.0F, 90.0F);
  for (int i = 0; i < 2000; ++i) {
    const Gps_Coordonates_Type position = To_Gps(longitude(random), latitude(random));
    const std::string text = Format_Position(position);
    SCOPED_TRACE(text);
    const Located_Position again = Locate(text, nullptr);
    // A tenth of a second of arc, plus float rounding.
    EXPECT_NEAR(Longitude(again.Position.Long), Longitude(position.Long), 0.06 / 3600 + 1e-5);
    EXPECT_NEAR(Latitude(again.Position.Lat), Latitude(position.Lat), 0.06 / 3600 + 1e-5);
  }
}

}  // namespace
}  // namespace Kalvern::Client
