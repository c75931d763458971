/*
 * Turns shell words into game actions and prints the results, either as text and tables or as a
 * single JSON line per command. Run_Command strips every --json word, folds the case of the
 * command name, checks the arguments and calls one Player_Session method. Each method fetches the
 * WOPR or the enemy missiles through the connection when it runs, works out blast reach locally
 * with Reach_Of, and prints with Put_Line. The constructor keeps the connection by reference along
 * with the user name. Help text is built from Game_Commands and Position_Help.
 */
#include "client/terminal/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "client/client_error.hpp"
#include "client/game_actions.hpp"
#include "client/game_view.hpp"
#include "client/position_parser.hpp"
#include "client/svg_map.hpp"
#include "client/text_format.hpp"

namespace Kalvern::Client {
namespace {

// Enemy missiles whose reach over the player's cities is worked out; beyond
// this a huge war would keep the table waiting for seconds.
constexpr std::size_t Max_Assessed_Enemies = 500;
// City names listed in a one-line summary before "and N more".
constexpr std::size_t Max_Listed_Cities = 8;

// Usage failures are kept apart from the Game kind, which Map throws when a file cannot be
// written.
Client_Error Usage(const std::string& message) {
  return Client_Error(Failure_Kind::Usage, message);
}

// The form is chosen by exact count: Count(1, "city", "cities") gives "1 city" and Count(0, ...)
// gives "0 cities", with digits grouped as in "12,345".
std::string Count(std::size_t count, const std::string& one, const std::string& many) {
  return Group_Digits(static_cast<std::int64_t>(count)) + " " + (count == 1 ? one : many);
}

// A position that Decimal_Of cannot convert becomes JSON null, so readers of any position field
// must accept null.
Json Position_Json(const Gps_Coordonates_Type& position) {
  const std::optional<Decimal_Position> decimal = Decimal_Of(position);
  if (!decimal) return nullptr;
  return {{"longitude", decimal->Longitude},
          {"latitude", decimal->Latitude},
          {"text", Json_Text(Format_Position(position))}};
}

// Names come out in the order of the pointer vector, which is either Reach_Of's result or the
// lost-city list built in Launch.
Json Names_Json(const std::vector<const Nation_Type*>& cities) {
  Json names = Json::array();
  for (const Nation_Type* city : cities) names.push_back(Json_Text(City_Name(*city)));
  return names;
}

std::int64_t Count_Of(std::size_t count) {
  return static_cast<std::int64_t>(count);
}

// "3 cities (12,345 people): Paris, Lyon, Lille"
std::string City_Summary(const std::vector<const Nation_Type*>& cities, std::int64_t population) {
  // An empty list gives "no city" and ignores the population. With 10 cities, only the first 8
  // names are listed, followed by " and 2 more".
  if (cities.empty()) return "no city";
  std::string summary =
      Count(cities.size(), "city", "cities") + " (" + Group_Digits(population) + " people): ";
  for (std::size_t i = 0; i < cities.size() && i < Max_Listed_Cities; ++i) {
    summary += (i == 0 ? "" : ", ") + City_Name(*cities[i]);
  }
  if (cities.size() > Max_Listed_Cities) {
    summary += " and " +
               Group_Digits(static_cast<std::int64_t>(cities.size() - Max_Listed_Cities)) + " more";
  }
  return summary;
}

// A place without a city name shows only its formatted position; otherwise it shows the city with
// the position in parentheses.
std::string Place_Name(const Located_Position& place) {
  const std::string text = Format_Position(place.Position);
  return place.City.empty() ? text : place.City + " (" + text + ")";
}

void Put_Lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) Put_Line(line);
}

// from_chars must consume the whole word. "3x" parses 3 but stops early, so it is rejected; an
// out-of-range value sets an error and is rejected too. The allowed range is checked later by
// Check_Charge_Value in Arm.
double Parse_Charge(const std::string& text) {
  double charge = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), charge);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    throw Usage("a charge is a number, not \"" + Display_Text(text) + "\"");
  }
  return charge;
}

// Applies the same whole-word test as Parse_Charge without throwing. Run_Command uses it to decide
// whether the last target word is a charge.
bool Is_Number(const std::string& text) {
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Joins words with single spaces; an empty range gives "", which Create receives when no position
// follows "create".
std::string Join(std::vector<std::string>::const_iterator first,
                 std::vector<std::string>::const_iterator last) {
  std::string joined;
  for (auto word = first; word != last; ++word) joined += (joined.empty() ? "" : " ") + *word;
  return joined;
}

}  // namespace

// The connection is held by reference, so the session must not outlive it.
Player_Session::Player_Session(Connection& connection, std::string user)
    : connection_(connection), user_(std::move(user)) {}

Wopr_Type Player_Session::Need_Wopr() {
  return Client::Need_Wopr(connection_);
}

void Player_Session::Create(const std::string& position, bool json) {
  const Wopr_Type created = Create_Wopr(connection_, user_, position);
  const std::int64_t population = Total_Population(created.Nations);
  if (json) {
    Put_Line(Json_Line({{"created", true},
                        {"position", Position_Json(created.Position)},
                        {"charge", created.Charge},
                        {"cities", Count_Of(created.Nations.size())},
                        {"population", population}}));
    return;
  }
  Put_Line("WOPR created at " + Format_Position(created.Position) + ": charge " +
           Format_Amount(created.Charge) + ", " + Count(created.Nations.size(), "city", "cities") +
           " (" + Group_Digits(population) + " people).");
}

void Player_Session::Arm(const std::string& target_text, double charge, const std::string& at,
                         bool json) {
  // The charge value is checked before any request. The WOPR is then fetched so that city names in
  // the target and in --at resolve against the player's own cities. Check_Charge against that WOPR
  // runs before the preview, so a charge that fails it prints nothing and sends no arm request.
  Check_Charge_Value(charge);
  const Wopr_Type before = Need_Wopr();
  const Located_Position target = Locate(target_text, &before.Nations);
  // Without --at, the missile stands at the WOPR's own position and has no city name.
  Located_Position stand{before.Position, ""};
  if (!Trim(at).empty()) stand = Locate(at, &before.Nations);
  Check_Charge(charge, before);
  // The preview uses the cities as they were before arming. In text mode it is printed before
  // Arm_Missile, so it still shows if arming then fails.
  const Blast_Reach reach = Reach_Of(before.Nations, target.Position, charge);
  if (!json) {
    Put_Line("A blast of charge " + Format_Amount(charge) + " at " + Place_Name(target) +
             " would reach " + City_Summary(reach.Cities, reach.Population) + ".");
  }

  const Wopr_Type after = Arm_Missile(connection_, before, target.Position, charge, stand.Position);
  if (json) {
    Put_Line(Json_Line({{"armed", true},
                        {"target", Position_Json(target.Position)},
                        {"city", Json_Text(target.City)},
                        {"position", Position_Json(stand.Position)},
                        {"charge", charge},
                        {"cities_in_reach", Count_Of(reach.Cities.size())},
                        {"population_in_reach", reach.Population},
                        {"reach", Names_Json(reach.Cities)},
                        {"charge_left", after.Charge},
                        {"armed_missiles", Count_Of(after.Missiles.size())}}));
    return;
  }
  // The number shown is the armed-missile count after arming.
  Put_Line("Armed missile " + std::to_string(after.Missiles.size()) + " at " +
           (target.City.empty() ? Format_Position(target.Position) : target.City) +
           " with charge " + Format_Amount(charge) + "; charge left " +
           Format_Amount(after.Charge) + ".");
}

void Player_Session::Enemies(bool json) {
  const Weapon_Manager enemies = connection_.Get_Enemies();
  // The player may have no WOPR yet. The table then keeps four columns, and the JSON elements
  // carry no reach or hit fields.
  const std::optional<Wopr_Type> wopr = connection_.Get_Wopr();
  Json elements = Json::array();
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"#", "Position", "Target", "Charge"});
  if (wopr) {
    rows[0].push_back("Your cities in reach");
    rows[0].push_back("Hits your WOPR");
  }
  for (std::size_t i = 0; i < enemies.size(); ++i) {
    const Missile_Type& missile = enemies[i];
    Json element{{"position", Position_Json(missile.Position)},
                 {"target", Position_Json(missile.Target)},
                 {"charge", missile.Charge}};
    std::vector<std::string> row{std::to_string(i + 1), Format_Position(missile.Position),
                                 Format_Position(missile.Target), Format_Amount(missile.Charge)};
    if (wopr) {
      // The WOPR hit test runs for every missile, but city reach is computed only for the first
      // 500. Later rows show "-" and their JSON elements lack cities_in_reach. An empty In_Blast
      // result shows as "?" and leaves out hits_wopr.
      const std::optional<bool> hits = In_Blast(missile.Target, wopr->Position, missile.Charge);
      if (i < Max_Assessed_Enemies) {
        const Blast_Reach reach = Reach_Of(wopr->Nations, missile.Target, missile.Charge);
        row.push_back(Group_Digits(static_cast<std::int64_t>(reach.Cities.size())));
        element["cities_in_reach"] = Count_Of(reach.Cities.size());
      } else {
        row.push_back("-");
      }
      row.push_back(!hits ? "?" : *hits ? "YES" : "no");
      if (hits) element["hits_wopr"] = *hits;
    }
    rows.push_back(row);
    elements.push_back(std::move(element));
  }
  // JSON mode returns an empty array instead of the "No enemy missile" text when nothing is armed.
  if (json) {
    Put_Line(Json_Line({{"enemies", std::move(elements)}}));
    return;
  }
  if (enemies.empty()) {
    Put_Line("No enemy missile is armed.");
    return;
  }
  Put_Line(Count(enemies.size(), "enemy missile", "enemy missiles") + ":");
  Put_Lines(Table(rows));
}

void Player_Session::Launch(bool json) {
  const Launch_Report report = Launch_Missiles(connection_);
  const std::optional<Wopr_Type>& after = report.After;
  // When After is empty, the player's WOPR did not survive. Only report.Fired is reported, and
  // Outcome is not read at all.
  if (!after) {
    if (json) {
      Put_Line(Json_Line({{"launched", Count_Of(report.Fired)}, {"wopr_survived", false}}));
    } else {
      Put_Line("Launched " + Count(report.Fired, "missile", "missiles") +
               ", but your WOPR is gone: another player's blast destroyed it.");
    }
    return;
  }
  const Launch_Outcome& outcome = report.Outcome;
  std::vector<const Nation_Type*> lost;
  // These pointers point into report's own vector and stay valid while report lives. This lets
  // City_Summary and Names_Json take the same pointer vector they take from Reach_Of.
  for (const Nation_Type& city : outcome.Cities_Lost) lost.push_back(&city);
  if (json) {
    Put_Line(Json_Line({{"launched", Count_Of(outcome.Missiles_Fired)},
                        {"wopr_survived", true},
                        {"cities_lost", Count_Of(lost.size())},
                        {"population_lost", outcome.Population_Lost},
                        {"lost", Names_Json(lost)},
                        {"woprs_destroyed", outcome.Woprs_Destroyed},
                        {"missiles_destroyed", outcome.Missiles_Destroyed},
                        {"missiles_captured", outcome.Missiles_Captured},
                        {"charge_before", outcome.Charge_Before},
                        {"charge_after", outcome.Charge_After},
                        {"armed_missiles", Count_Of(outcome.Armed_After)}}));
    return;
  }
  // A launch with nothing armed is still reported, as a recharge only.
  if (outcome.Missiles_Fired == 0) {
    Put_Line("No missile was armed: the launch only recharged your WOPR.");
  } else {
    Put_Line("Launched " + Count(outcome.Missiles_Fired, "missile", "missiles") + ".");
  }
  // The captured count is followed by the number of missiles armed after the launch, when that
  // number is not zero.
  std::string captured = Group_Digits(outcome.Missiles_Captured);
  if (outcome.Armed_After != 0) {
    captured +=
        " (your WOPR is now armed with " + Count(outcome.Armed_After, "missile", "missiles") + ")";
  }
  Put_Lines(Table({
      {"Cities lost", City_Summary(lost, outcome.Population_Lost)},
      {"WOPRs destroyed", Group_Digits(outcome.Woprs_Destroyed)},
      {"Missiles destroyed", Group_Digits(outcome.Missiles_Destroyed)},
      {"Missiles captured", captured},
      {"Charge",
       Format_Amount(outcome.Charge_Before) + " -> " + Format_Amount(outcome.Charge_After)},
  }));
}

void Player_Session::Status(bool json) {
  const Wopr_Type wopr = Need_Wopr();
  const std::int64_t population = Total_Population(wopr.Nations);
  Json elements = Json::array();
  std::vector<std::vector<std::string>> rows{{"#", "Target", "Charge", "Cities in reach"}};
  for (std::size_t i = 0; i < wopr.Missiles.size(); ++i) {
    const Missile_Type& missile = wopr.Missiles[i];
    // Unlike Enemies, reach is computed for every own missile, with no cap.
    const Blast_Reach reach = Reach_Of(wopr.Nations, missile.Target, missile.Charge);
    rows.push_back({std::to_string(i + 1), Format_Position(missile.Target),
                    Format_Amount(missile.Charge),
                    Group_Digits(static_cast<std::int64_t>(reach.Cities.size()))});
    elements.push_back({{"position", Position_Json(missile.Position)},
                        {"target", Position_Json(missile.Target)},
                        {"charge", missile.Charge},
                        {"cities_in_reach", Count_Of(reach.Cities.size())}});
  }
  if (json) {
    Put_Line(Json_Line({{"name", Json_Text(Trimmed(wopr.Name))},
                        {"position", Position_Json(wopr.Position)},
                        {"charge", wopr.Charge},
                        {"cities", Count_Of(wopr.Nations.size())},
                        {"population", population},
                        {"woprs_destroyed", wopr.Destroyed_Woprs},
                        {"missiles_destroyed", wopr.Destroyed_Missiles},
                        {"missiles_captured", wopr.Captured_Missiles},
                        {"missiles", std::move(elements)}}));
    return;
  }
  Put_Line("WOPR of " + Display_Text(Trimmed(wopr.Name)) + " at " + Format_Position(wopr.Position));
  Put_Lines(Table({
      {"Charge", Format_Amount(wopr.Charge)},
      {"Cities left", Group_Digits(static_cast<std::int64_t>(wopr.Nations.size())) + " (" +
                          Group_Digits(population) + " people)"},
      {"WOPRs destroyed", Group_Digits(wopr.Destroyed_Woprs)},
      {"Missiles destroyed", Group_Digits(wopr.Destroyed_Missiles)},
      {"Missiles captured", Group_Digits(wopr.Captured_Missiles)},
      {"Armed missiles", Group_Digits(static_cast<std::int64_t>(wopr.Missiles.size()))},
  }));
  // The missile table follows the summary table and appears only when at least one missile is
  // armed.
  if (!wopr.Missiles.empty()) Put_Lines(Table(rows, 4));
}

void Player_Session::Map(const std::string& path, bool json) {
  const Wopr_Type wopr = Need_Wopr();
  const Weapon_Manager enemies = connection_.Get_Enemies();
  // The whole SVG is built in memory before the file is opened, so a failure while building it
  // leaves any existing file untouched.
  const std::string svg = Svg_Map(wopr, enemies);
  {
    // trunc overwrites an existing file. The inner scope closes the stream before success is
    // reported.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << svg;
    file.flush();
    // Flushing first makes write errors show in the stream state. Either a failed open or a failed
    // write throws a Game error naming the path.
    if (!file) {
      throw Client_Error(Failure_Kind::Game,
                         "cannot write " + Display_Text(path) + ": " + std::strerror(errno));
    }
  }
  if (json) {
    Put_Line(Json_Line({{"file", Json_Text(path)},
                        {"cities", Count_Of(wopr.Nations.size())},
                        {"armed_missiles", Count_Of(wopr.Missiles.size())},
                        {"enemy_missiles", Count_Of(enemies.size())}}));
    return;
  }
  Put_Line("Map written to " + Display_Text(path) + ": " +
           Count(wopr.Nations.size(), "city", "cities") + ", " +
           Count(wopr.Missiles.size(), "armed missile", "armed missiles") + ", " +
           Count(enemies.size(), "enemy missile", "enemy missiles") + ".");
}

// Returns an empty list when the player has no WOPR; otherwise names come in the order For_Each
// visits the cities.
std::vector<std::string> Player_Session::City_Names() {
  std::vector<std::string> names;
  if (const std::optional<Wopr_Type> wopr = connection_.Get_Wopr()) {
    wopr->Nations.For_Each([&names](const Nation_Type& city) { names.push_back(City_Name(city)); });
  }
  return names;
}

const std::vector<Command_Synopsis>& Game_Commands() {
  // Built once, on the first call. The "\n" in arm's description is split into a continuation row
  // by Command_Help.
  static const std::vector<Command_Synopsis> commands{
      {"create", "[LON LAT]", "create your WOPR, at a position if given"},
      {"arm", "TARGET [CHARGE] [--at POS]",
       "arm a missile aimed at TARGET (charge " + Format_Amount(Default_Charge) +
           " if not given),\nstanding at POS (your WOPR's position if not given)"},
      {"enemies", "", "the other players' armed missiles"},
      {"launch", "", "fire every armed missile and show the outcome"},
      {"status", "", "charge, counters, armed missiles, cities left"},
      {"map", "FILE.svg", "write a world map of your WOPR's view"},
      {"help", "", "the commands and how to write positions"},
  };
  return commands;
}

std::vector<std::string> Command_Help() {
  std::vector<std::vector<std::string>> rows;
  // Splits the description at each "\n". The first row gets the synopsis, and each later row gets
  // an empty left cell. For arm this gives one row ending "if not given)," and a second row
  // starting "standing at POS".
  const auto add = [&rows](const std::string& synopsis, const std::string& description) {
    std::string_view rest = description;
    for (std::string left = synopsis;; left.clear()) {
      const std::size_t end = rest.find('\n');
      rows.push_back({left, std::string(rest.substr(0, end))});
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  };
  for (const Command_Synopsis& command : Game_Commands()) {
    add(command.Name + (command.Arguments.empty() ? "" : " " + command.Arguments),
        command.Description);
  }
  add("quit", "leave the shell");
  std::vector<std::string> lines{"Commands:"};
  for (std::string& line : Table(rows, 2)) lines.push_back(std::move(line));
  // Both calls return the same static vector, so begin and end belong to one container.
  lines.insert(lines.end(), Position_Help().begin(), Position_Help().end());
  return lines;
}

const std::vector<std::string>& Position_Help() {
  static const std::vector<std::string> lines{
      "Positions: decimal degrees 2.3522,48.8566 (longitude first), degrees/minutes/seconds",
      "  2\xC2\xB0"
      "21'7.6\"E 48\xC2\xB0"
      "51'23.8\"N, or the name of a city in your WOPR's "
      "list (Paris).",
      "Add --json to a command for one line of JSON.",
  };
  return lines;
}

// Any "--json" word, anywhere in the line, switches json on and is removed, so "status --json" and
// "--json status" behave alike. A true json argument stays true.
void Run_Command(Player_Session& session, const std::vector<std::string>& all_words, bool json) {
  std::vector<std::string> words;
  for (const std::string& word : all_words) {
    if (word == "--json") {
      json = true;
    } else {
      words.push_back(word);
    }
  }
  if (words.empty()) throw Usage("no command (try help)");
  // Only the command name is case-folded; arguments pass through unchanged.
  const std::string command = Fold_Case(words[0]);
  const auto first = words.begin() + 1;
  const std::size_t arguments = words.size() - 1;
  const auto no_arguments = [&] {
    if (arguments != 0) throw Usage("`" + command + "` takes no arguments");
  };
  if (command == "help") {
    Put_Lines(Command_Help());
  } else if (command == "create") {
    session.Create(Join(first, words.end()), json);
  } else if (command == "arm") {
    // arm TARGET [CHARGE] [--at POSITION]: a target or position may take
    // several words ("New York", a position in degrees/minutes/seconds).
    const auto at = std::find(first, words.end(), "--at");
    // A trailing "--at" is rejected here. "--at" with no words before it leaves the target empty
    // and fails below.
    if (at != words.end() && at + 1 == words.end()) throw Usage("--at needs a position");
    auto target_end = at;
    double charge = Default_Charge;
    // The word just before --at (or the last word) counts as a charge only if at least two words
    // remain. "arm Paris 5" gives target Paris with charge 5; "arm 2.3522,48.8566" keeps its
    // single word as the target, with the default charge.
    if (target_end - first >= 2 && Is_Number(*(target_end - 1))) {
      --target_end;
      charge = Parse_Charge(*target_end);
    }
    const std::string target = Join(first, target_end);
    if (target.empty()) throw Usage("usage: arm TARGET [CHARGE] [--at POSITION]");
    const std::string stand = at == words.end() ? "" : Join(at + 1, words.end());
    std::string quoted = target;
    // Removes one pair of surrounding quotes from the joined target, so "New York" in quotes
    // becomes New York.
    if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
      quoted = quoted.substr(1, quoted.size() - 2);  // a quoted city name
    }
    session.Arm(quoted, charge, stand, json);
  } else if (command == "enemies") {
    no_arguments();
    session.Enemies(json);
  } else if (command == "launch") {
    no_arguments();
    session.Launch(json);
  } else if (command == "status") {
    no_arguments();
    session.Status(json);
  } else if (command == "map") {
    // The path must be exactly one word.
    if (arguments != 1) throw Usage("usage: map FILE.svg");
    session.Map(words[1], json);
  } else {
    // The error echoes the word as typed, not its folded form.
    throw Usage("unknown command `" + Display_Text(words[0]) + "` (try help)");
  }
}

}  // namespace Kalvern::Client
