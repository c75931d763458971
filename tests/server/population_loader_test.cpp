/*
 * Tests Initialize_Populations, which reads a comma-separated list of cities and returns the kept
 * cities, the number of rejected lines and the population totals east and west of the prime
 * meridian. It prints progress lines, which Line_Capture collects. Each line is kept, rejected
 * (counted in Error_Count) or dropped silently. The verdict depends on its field count, the syntax
 * of its numbers, a population threshold, the coordinate ranges and a budget for each side.
 * Load_Text writes a text to a temporary file and returns both the load and the printed lines. The
 * seeded random tests compare coordinates against strtof, and short windowed lines against padded
 * searched ones.
 */
#include "server/population_loader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/kalvern.hpp"
#include "tests/server/server_test_support.hpp"

namespace Kalvern::Tolmane {
namespace {

using Testing::Temp_Dir;
using Testing::Write_File;

// The result of one load together with every line it printed, so tests can check both.
struct Loaded {
  Population_Load Load;
  std::vector<std::string> Lines;
};

// The capture is set up before the load starts and read after it ends, so it holds exactly the
// loader's own output.
Loaded Load_Text(const std::string& text) {
  Temp_Dir dir;
  const std::string path = dir.File("data/worldcitiespop.txt");
  Write_File(path, text);
  Line_Capture capture;
  Loaded loaded{Initialize_Populations(path), {}};
  loaded.Lines = capture.Lines();
  return loaded;
}

// A well-formed line whose population is above the threshold and whose longitude is positive, so
// it is kept on the east side.
const char* const Paris = "fr,paris,Paris,A8,2000000,48.866667,2.333333";

// The header and a line with an empty population are both rejected, giving an error count of 2.
// Only the Paris line is kept, so Length is 1. The printed lines start with an empty one.
TEST(Population_Loader, Prints_Its_Progress_And_Counts) {
  Temp_Dir dir;
  const std::string path = dir.File("cities.txt");
  Write_File(path, "Country,City,AccentCity,Region,Population,Latitude,Longitude\n" +
                       std::string(Paris) + "\nfr,paris,Paris,A8,,48.866667,2.333333\n");
  Line_Capture capture;
  const Population_Load load = Initialize_Populations(path);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"", "Initialize users filename", "Open File " + path,
                                      "reading File " + path, "Error Count =  2", "Length =  1"}));
  EXPECT_EQ(load.Error_Count, 2);
}

// Even an empty file prints all six lines, with both counts at zero at indices 4 and 5.
TEST(Population_Loader, Empty_File_Gives_Zero_Counts_With_Blank_Before_Each) {
  const Loaded loaded = Load_Text("");
  ASSERT_EQ(loaded.Lines.size(), 6U);
  EXPECT_EQ(loaded.Lines[4], "Error Count =  0");
  EXPECT_EQ(loaded.Lines[5], "Length =  0");
  EXPECT_TRUE(loaded.Load.Cities->empty());
}

// The name is held in a 200-character padded field that Trimmed strips. Coordinates are split into
// degrees, minutes and seconds from the float value. For example, 2.333333 gives 2 degrees, 19
// minutes and about 59.999 seconds. The latitude's seconds come out as 0.0073 because they are
// taken from the float, not the decimal text. To_Gps takes the longitude first.
TEST(Population_Loader, Keeps_A_Large_City_With_Its_Name_Position_And_Side) {
  const Loaded loaded = Load_Text(std::string(Paris) + "\n");
  ASSERT_EQ(loaded.Load.Cities->size(), 1U);
  const Nation_Type& city = loaded.Load.Cities->front();
  EXPECT_EQ(Trimmed(city.Name), "Paris");
  EXPECT_EQ(View(city.Name).size(), 200U);
  EXPECT_EQ(city.Population, 2'000'000);
  EXPECT_EQ(city.Position.Long.Degrees, 2.0F);
  EXPECT_EQ(city.Position.Long.Minutes, 19.0F);
  EXPECT_NEAR(city.Position.Long.Seconds, 59.9989F, 0.0005F);
  EXPECT_EQ(city.Position.Lat.Degrees, 48.0F);
  EXPECT_EQ(city.Position.Lat.Minutes, 52.0F);
  EXPECT_NEAR(city.Position.Lat.Seconds, 0.0073F, 0.0005F);
  EXPECT_EQ(city.Position, To_Gps(2.333333F, 48.866667F));
  // The positive longitude puts the whole population on the east side and none on the west.
  EXPECT_EQ(loaded.Load.East_Total, 2'000'000);
  EXPECT_EQ(loaded.Load.West_Total, 0);
}

// One line each: whether it is kept, rejected (counted) or dropped silently.
enum class Verdict { Kept, Rejected, Dropped };

struct Line_Case {
  const char* Line;
  Verdict Expected;
};

class Line_Verdict : public ::testing::TestWithParam<Line_Case> {};

// A kept city means Kept. Otherwise one counted error means Rejected, and no error means Dropped.
// EXPECT_LE checks that a single line is never counted as more than one error.
TEST_P(Line_Verdict, Matches_The_Field_And_Number_Rules) {
  const Loaded loaded = Load_Text(std::string(GetParam().Line) + "\n");
  const Verdict verdict = !loaded.Load.Cities->empty()   ? Verdict::Kept
                          : loaded.Load.Error_Count == 1 ? Verdict::Rejected
                                                         : Verdict::Dropped;
  EXPECT_EQ(verdict, GetParam().Expected) << GetParam().Line;
  EXPECT_LE(loaded.Load.Error_Count, 1);
}

// From the table: a population of 270000 or less, or a negative one, is dropped without counting,
// while 270001 is kept. A zero longitude is rejected only when the population passes the
// threshold. Blanks around numbers, a leading plus and exponents in coordinates are accepted. A
// tab, hex, inf, nan, a double sign or trailing text is rejected. The population must be plain
// digits that fit. Coordinates are accepted up to ±90 and ±180 inclusive, and a trailing carriage
// return or an extra field rejects the line.
INSTANTIATE_TEST_SUITE_P(
    Table, Line_Verdict,
    ::testing::Values(
        Line_Case{"fr,paris,Paris,A8,2000000,48.866667,2.333333", Verdict::Kept},
        // An empty field shifts the later ones: the latitude is looked for too far.
        Line_Case{"fr,paris,Paris,A8,,48.866667,2.333333", Verdict::Rejected},
        Line_Case{"fr,,Paris,A8,2000000,48.866667,2.333333", Verdict::Rejected},
        Line_Case{"Country,City,AccentCity,Region,Population,Latitude,Longitude",
                  Verdict::Rejected},
        Line_Case{"fr,paris,Paris,A8,2000000,48.866667,2.333333\r", Verdict::Rejected},
        Line_Case{"", Verdict::Rejected}, Line_Case{"a,b", Verdict::Rejected},
        Line_Case{"fr,paris,Paris,A8,2000000,48.866667,2.333333,extra", Verdict::Rejected},
        Line_Case{"fr,paris,Paris,A8,2000000,48.866667,", Verdict::Rejected},
        // Thresholds.
        Line_Case{"xx,a,A,01,270000,10,10", Verdict::Dropped},
        Line_Case{"xx,a,A,01,270001,10,10", Verdict::Kept},
        Line_Case{"xx,a,A,01,-5,10,10", Verdict::Dropped},
        // The prime meridian has no side: rejected only above the threshold.
        Line_Case{"xx,a,A,01,300000,10,0", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,10,-0.0", Verdict::Rejected},
        Line_Case{"xx,a,A,01,270000,10,0", Verdict::Dropped},
        // Number forms.
        Line_Case{"xx,a,A,01,300000,  48.5  ,  2.5  ", Verdict::Kept},
        Line_Case{"xx,a,A,01, +300000 ,+48.5,+2.5", Verdict::Kept},
        Line_Case{"xx,a,A,01,300000,4.85e1,25E-1", Verdict::Kept},
        Line_Case{"xx,a,A,01,300000,48.5x,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,48.5,2.5 x", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,48.5 1,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,inf,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,nan,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,48.5,-inf", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,0x10,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,+-4,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,\t48.5,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000.0,48.5,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,3e5,48.5,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,99999999999999999999,48.5,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,1e50,2.5", Verdict::Rejected},
        // Too small for a float, or even for a double, reads as zero: a
        // latitude on the equator is kept, a longitude on the prime meridian
        // rejected as any other; too large is refused.
        Line_Case{"xx,a,A,01,300000,48.5,1e-60", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,48.5,1e-400", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,1e-60,2.5", Verdict::Kept},
        Line_Case{"xx,a,A,01,300000,1e-400,2.5", Verdict::Kept},
        Line_Case{"xx,a,A,01,300000,-1e-400,2.5", Verdict::Kept},
        Line_Case{"xx,a,A,01,300000,0.000001e-399,2.5", Verdict::Kept},
        Line_Case{"xx,a,A,01,300000,12345e-99999999999999999999,2.5", Verdict::Kept},
        Line_Case{"xx,a,A,01,300000,1e400,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,0.0001e400,2.5", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,1e99999999999999999999,2.5", Verdict::Rejected},
        // Ranges of the coordinates.
        Line_Case{"xx,a,A,01,300000,90,180", Verdict::Kept},
        Line_Case{"xx,a,A,01,300000,-90,-180", Verdict::Kept},
        Line_Case{"xx,a,A,01,300000,90.01,10", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,10,180.01", Verdict::Rejected},
        Line_Case{"xx,a,A,01,300000,10,-180.5", Verdict::Rejected}));

// The side follows the sign of the longitude: 300000 goes west, and 400000 + 500000 = 900000 goes
// east.
TEST(Population_Loader, Takes_The_Side_From_The_Longitude) {
  const Loaded loaded = Load_Text(
      "xx,a,West,01,300000,40.7,-74.0\n"
      "xx,b,Just east,01,400000,51.5,-0.1\n"
      "xx,c,East,01,500000,35.7,139.7\n");
  ASSERT_EQ(loaded.Load.Cities->size(), 3U);
  EXPECT_EQ(loaded.Load.West_Total, 300'000);
  // -0.1: the whole degrees are a negative zero and the minutes positive.
  EXPECT_EQ(loaded.Load.East_Total, 900'000);
}

// E1 + E2 reach 3'499'999'999 exactly and are kept. E3 crosses that total, so it is left out.
// Left-out cities still add to the total: 3'499'999'999 + 300'000 + 300'000 = 3'500'599'999.
// Leaving a city out is not an error, and the west side is unaffected.
TEST(Population_Loader, Leaves_Out_A_Side_Once_Its_Budget_Is_Passed) {
  const Loaded loaded = Load_Text(
      "xx,a,E1,01,3000000000,10,10\n"
      "xx,b,E2,01,499999999,10,10\n"  // reaches 3499999999 exactly: kept
      "xx,c,E3,01,300000,10,10\n"     // crosses: left out
      "xx,d,W1,01,300000,10,-10\n"    // the other side goes on
      "xx,e,E4,01,300000,10,10\n");   // still left out: the total keeps counting
  std::vector<std::string> names;
  for (const Nation_Type& city : *loaded.Load.Cities) names.emplace_back(Trimmed(city.Name));
  EXPECT_EQ(names, (std::vector<std::string>{"E1", "E2", "W1"}));
  EXPECT_EQ(loaded.Load.East_Total, 3'500'599'999);
  EXPECT_EQ(loaded.Load.Error_Count, 0);
  EXPECT_EQ(loaded.Lines.back(), "Length =  3");
}

// A alone already passes the east budget, so it is left out while its 9e18 is still counted.
// Adding B would go past the largest signed 64-bit value, so B is rejected and the total stays at
// 9e18. C, on the west side, is the only city kept.
TEST(Population_Loader, Rejects_A_Population_That_Overflows_Its_Side_Total) {
  const Loaded loaded = Load_Text(
      "xx,a,A,01,9000000000000000000,10,10\n"
      "xx,b,B,01,9000000000000000000,10,10\n"
      "xx,c,C,01,300000,10,-10\n");
  EXPECT_EQ(loaded.Load.Error_Count, 1);
  EXPECT_EQ(loaded.Load.East_Total, 9'000'000'000'000'000'000);
  EXPECT_EQ(loaded.Load.Cities->size(), 1U);
}

// The two empty lines are counted as errors. The final Paris line has no line feed and is still
// read, giving two cities.
TEST(Population_Loader, Reads_A_Last_Line_Without_Line_Feed_And_Counts_Empty_Lines) {
  const Loaded loaded = Load_Text("\n" + std::string(Paris) + "\n\n" + Paris);
  EXPECT_EQ(loaded.Load.Cities->size(), 2U);
  EXPECT_EQ(loaded.Load.Error_Count, 2);
}

// A name whose only excess over 200 characters is blanks is cut to exactly 200 characters.
TEST(Population_Loader, Cuts_Blank_Excess_Of_A_Long_Name_And_Refuses_Other_Excess) {
  const std::string long_blank = std::string(200, 'n') + "   ";
  const Loaded loaded = Load_Text("xx,a," + long_blank + ",01,300000,10,10\n");
  ASSERT_EQ(loaded.Load.Cities->size(), 1U);
  EXPECT_EQ(View(loaded.Load.Cities->front().Name), std::string(200, 'n'));

  // A 201-character name throws Length_Error before its other fields are judged, ending the whole
  // load. Four lines are printed by then, with neither count line.
  Temp_Dir dir;
  const std::string path = dir.File("cities.txt");
  // Even a line that would be rejected stops the load: the name comes first.
  Write_File(path, std::string(Paris) + "\nxx,a," + std::string(201, 'n') + ",01,,x,y\n");
  Line_Capture capture;
  EXPECT_THROW(Initialize_Populations(path), Length_Error);
  EXPECT_EQ(capture.Lines().size(), 4U);  // no count lines
}

// The error text names the file. Only the three lines up to the opening were printed.
TEST(Population_Loader, Fails_On_A_Missing_File_After_Announcing_It) {
  Temp_Dir dir;
  Line_Capture capture;
  try {
    Initialize_Populations(dir.File("data/worldcitiespop.txt"));
    FAIL() << "no failure";
  } catch (const File_Error& failure) {
    EXPECT_NE(std::string(failure.what()).find("worldcitiespop.txt"), std::string::npos);
  }
  EXPECT_EQ(capture.Lines().size(), 3U);
}

// A folder in the file's place cannot be opened as text: the failure comes at
// the opening, before the file is announced as being read.
TEST(Population_Loader, Refuses_A_Folder_At_The_Opening) {
  Temp_Dir dir;
  const std::string path = dir.File("data/worldcitiespop.txt");
  std::filesystem::create_directories(path);
  Line_Capture capture;
  try {
    Initialize_Populations(path);
    FAIL() << "no failure";
  } catch (const File_Error& failure) {
    EXPECT_NE(std::string(failure.what()).find("Is a directory"), std::string::npos)
        << failure.what();
  }
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"", "Initialize users filename", "Open File " + path}));
}

// Coordinates are rounded once, straight to 32 bits: the same float as the C
// library's correctly rounded strtof, on many random decimal texts.
TEST(Population_Loader, Rounds_Coordinates_Like_Strtof) {
  std::mt19937_64 random(20240611);
  std::string text;
  std::vector<std::pair<std::string, std::string>> coordinates;
  for (int i = 0; i < 3000; ++i) {
    // Each call gives an optional minus, a whole part below whole_limit and one to twelve
    // fractional digits, for example -47.381.
    auto decimal = [&](int whole_limit) {
      std::string digits = std::to_string(random() % static_cast<unsigned>(whole_limit)) + ".";
      const int count = 1 + static_cast<int>(random() % 12);
      for (int d = 0; d < count; ++d) digits += static_cast<char>('0' + random() % 10);
      return (random() % 2 ? "-" : "") + digits;
    };
    coordinates.emplace_back(decimal(90), decimal(180));
    text += "xx,a,A,01,300000," + coordinates.back().first + "," + coordinates.back().second + "\n";
  }
  const Loaded loaded = Load_Text(text);
  std::size_t next = 0;
  for (const auto& [latitude, longitude] : coordinates) {
    const float lat = std::strtof(latitude.c_str(), nullptr);
    const float lon = std::strtof(longitude.c_str(), nullptr);
    // A longitude that rounds to zero as a float, such as -0.000, is on the prime meridian and
    // rejected, so it has no city to compare.
    const bool prime = lon == 0.0F;
    if (prime) continue;  // rejected, as tested elsewhere
    ASSERT_LT(next, loaded.Load.Cities->size());
    const Gps_Coordonates_Type& got = (*loaded.Load.Cities)[next++].Position;
    const Gps_Coordonates_Type want = To_Gps(lon, lat);
    ASSERT_TRUE(std::memcmp(&got, &want, sizeof got) == 0) << latitude << "," << longitude;
  }
  EXPECT_EQ(next, loaded.Load.Cities->size());
}

// Numbers with exponents far past a float's range, and past a double's,
// read as strtof reads them: too small gives a zero of the number's sign,
// too large is out of range and refused.
TEST(Population_Loader, Reads_Far_Exponents_Like_Strtof) {
  std::mt19937_64 random(400);
  std::string text;
  std::vector<std::string> latitudes{"1e-400", "-1e-400", "0.0001e-396", "123e-402", "1e400"};
  for (int i = 0; i < 2000; ++i) {
    std::string number = (random() % 2 ? "-" : "") + std::to_string(random() % 1000);
    if (random() % 2) number += "." + std::to_string(random() % 100000);
    number += (random() % 2 ? "e" : "E") + std::to_string(static_cast<int>(random() % 921) - 460);
    latitudes.push_back(number);
  }
  for (const std::string& latitude : latitudes) text += "xx,a,A,01,300000," + latitude + ",2.5\n";
  const Loaded loaded = Load_Text(text);
  std::size_t next = 0;
  for (const std::string& latitude : latitudes) {
    const float lat = std::strtof(latitude.c_str(), nullptr);
    // Written as a negated range test so that infinities, and anything that is not a number, count
    // as refused.
    if (!(lat >= -90.0F && lat <= 90.0F)) continue;  // refused
    ASSERT_LT(next, loaded.Load.Cities->size()) << latitude;
    const Gps_Coordonates_Type& got = (*loaded.Load.Cities)[next++].Position;
    const Gps_Coordonates_Type want = To_Gps(2.5F, lat);
    ASSERT_TRUE(std::memcmp(&got, &want, sizeof got) == 0) << latitude;
  }
  EXPECT_EQ(next, loaded.Load.Cities->size());
  EXPECT_EQ(static_cast<std::size_t>(loaded.Load.Error_Count), latitudes.size() - next);
  // Guards that enough latitudes were kept for the comparison to mean something. Four of the five
  // fixed ones read as zero or tiny values and are kept.
  EXPECT_GE(next, 5U);
}

// Short lines take their commas from a scan window; lines of 64 characters
// or more search for them one by one. Trailing blanks change no field, so the
// same lines padded past the window must give the same verdicts and cities.
TEST(Population_Loader, Windowed_And_Searched_Lines_Agree) {
  std::mt19937_64 random(7);
  const std::string alphabet = "0123456789,,,,,,.-+ eExa";
  std::string short_lines;
  std::string long_lines;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    if (random() % 2 == 0) {
      // Well-formed in part, so that some lines are kept.
      line = "x";
      line += std::string(random() % 3, ',') + ",n,N" + std::to_string(random() % 10) + ",r," +
              std::to_string(random() % 600000) + "," + std::to_string(random() % 180) + "." +
              std::to_string(random() % 1000) + ",-" + std::to_string(random() % 180) + ".5";
    } else {
      const std::size_t length = random() % 63;
      for (std::size_t c = 0; c < length; ++c) line += alphabet[random() % alphabet.size()];
    }
    // A well-formed line can reach 64 characters; it is skipped because it would already take the
    // searching path unpadded.
    if (line.size() >= 64) continue;
    short_lines += line + "\n";
    long_lines += line + std::string(64 + random() % 40 - line.size(), ' ') + "\n";
  }
  const Loaded windowed = Load_Text(short_lines);
  const Loaded searched = Load_Text(long_lines);
  EXPECT_EQ(windowed.Load.Error_Count, searched.Load.Error_Count);
  EXPECT_EQ(windowed.Load.East_Total, searched.Load.East_Total);
  EXPECT_EQ(windowed.Load.West_Total, searched.Load.West_Total);
  ASSERT_EQ(windowed.Load.Cities->size(), searched.Load.Cities->size());
  EXPECT_GT(windowed.Load.Cities->size(), 1000U);
  EXPECT_GT(windowed.Load.Error_Count, 1000);
  for (std::size_t i = 0; i < windowed.Load.Cities->size(); ++i) {
    EXPECT_EQ((*windowed.Load.Cities)[i].Name, (*searched.Load.Cities)[i].Name);
    EXPECT_EQ((*windowed.Load.Cities)[i], (*searched.Load.Cities)[i]);
  }
}

// The bundled data's only rejected line is its header. It keeps between 1000 and 2000 cities, and
// neither side's total passes Side_Budget.
TEST(Population_Loader, Loads_The_Bundled_World_Cities) {
  Line_Capture capture;
  const Population_Load load =
      Initialize_Populations(std::string(KALVERN_SOURCE_DIR) + "/data/worldcitiespop.txt");
  EXPECT_EQ(load.Error_Count, 1);  // the header line
  EXPECT_GT(load.Cities->size(), 1000U);
  EXPECT_LT(load.Cities->size(), 2000U);
  EXPECT_LE(load.East_Total, Side_Budget);
  EXPECT_LE(load.West_Total, Side_Budget);
}

}  // namespace
}  // namespace Kalvern::Tolmane
