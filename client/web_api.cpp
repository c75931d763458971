/*
 * Serves the web page's requests over one game-server connection, answering each with an HTTP
 * status and a JSON body. Each request method runs its work through Guarded, which holds the
 * mutex, turns a Client_Error into a status and an error object, and drops the connection after a
 * connection failure. Live reopens and logs in again when the connection is gone or was closed by
 * the server, and records this so Guarded can add a notice. The player's WOPR is cached in wopr_,
 * and wopr_fetched_ tells whether that cache was filled since the last login. State_Json renders
 * only the cache, so each action sets wopr_ before building its reply.
 */
#include "web_api.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "client_error.hpp"
#include "game_actions.hpp"
#include "game_view.hpp"
#include "position_parser.hpp"
#include "text_format.hpp"

namespace Kalvern::Client {
namespace {

using nlohmann::json;

const char* Kind_Name(Failure_Kind kind) {
  switch (kind) {
    case Failure_Kind::Game:
      return "game";
    case Failure_Kind::Usage:
      return "usage";
    case Failure_Kind::Connection:
      return "connection";
    case Failure_Kind::Login:
      return "login";
    case Failure_Kind::No_Wopr:
      return "no_wopr";
    case Failure_Kind::Position:
      return "position";
  }
  // Reached only for a value outside the enumerators.
  return "game";
}

int Http_Status(Failure_Kind kind) {
  switch (kind) {
    case Failure_Kind::Usage:
    case Failure_Kind::Position:
      // Errors in what the page sent get 400, an unreachable or refusing server gets 503, and
      // refusals by the game get 409.
      return 400;
    case Failure_Kind::Connection:
    case Failure_Kind::Login:
      return 503;
    case Failure_Kind::Game:
    case Failure_Kind::No_Wopr:
      return 409;
  }
  return 409;
}

// A failure in the page's words: the terminal's hints (a command in
// backquotes, how to start the server) mean nothing there, and the page says
// itself how to get a WOPR.
std::string Page_Words(Failure_Kind kind, std::string message) {
  // The terminal's wording is replaced outright, because the page offers its own way to create a
  // WOPR.
  if (kind == Failure_Kind::No_Wopr) return "you have no WOPR";
  for (std::size_t open = message.find(" ("); open != std::string::npos;
       open = message.find(" (", open + 1)) {
    const std::size_t close = message.find(')', open);
    if (close == std::string::npos) break;
    // Only a parenthesis that holds a backquote is removed: "x (type `create`)" becomes "x".
    if (message.find('`', open) < close) {
      message.erase(open, close + 1 - open);
      // Stepping back one makes the next find, from open + 1, start at `open` again, so a group
      // that now begins where the removed one did is still examined.
      open = open == 0 ? 0 : open - 1;
    }
  }
  return message;
}

json Failure_Json(const Client_Error& error) {
  return {{"error",
           {{"kind", Kind_Name(error.Kind())}, {"message", Page_Words(error.Kind(), error.what())}}}};
}

json Position_Json(const Gps_Coordonates_Type& position) {
  const std::optional<Decimal_Position> decimal = Decimal_Of(position);
  // A position that Decimal_Of cannot express becomes JSON null.
  if (!decimal) return nullptr;
  return {{"longitude", decimal->Longitude},
          {"latitude", decimal->Latitude},
          {"text", Format_Position(position)}};
}

// The most populous of `cities` first, at most Max_Listed_Cities of them,
// each with its place on the map (those without one are left out).
json Cities_Json(std::vector<const Nation_Type*> cities) {
  const std::size_t listed = std::min(cities.size(), Max_Listed_Cities);
  // Only the first `listed` places are ordered. The vector is taken by value, so the caller's
  // order is left alone.
  std::partial_sort(cities.begin(), cities.begin() + static_cast<std::ptrdiff_t>(listed),
                    cities.end(), [](const Nation_Type* a, const Nation_Type* b) {
                      return a->Population > b->Population;
                    });
  json list = json::array();
  for (std::size_t i = 0; i < listed; ++i) {
    const std::optional<Decimal_Position> at = Decimal_Of(cities[i]->Position);
    // A skipped city is not replaced by a later one, so the list may hold fewer than `listed`
    // entries.
    if (!at) continue;
    list.push_back({{"name", City_Name(*cities[i])},
                    {"longitude", at->Longitude},
                    {"latitude", at->Latitude},
                    {"population", cities[i]->Population}});
  }
  return list;
}

std::vector<const Nation_Type*> All_Of(const Nation_Manager& cities) {
  std::vector<const Nation_Type*> all;
  all.reserve(cities.size());
  // The pointers point into `cities` and are valid only while it lives unchanged.
  cities.For_Each([&](const Nation_Type& city) { all.push_back(&city); });
  return all;
}

json Parse_Request(std::string_view body) {
  // With exceptions off, malformed text gives a discarded value instead of throwing. Arrays and
  // scalars are refused too, since fields are looked up by name.
  json request = json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    throw Client_Error(Failure_Kind::Usage, "the request is not a JSON object");
  }
  return request;
}

std::string Text_Field(const json& request, const char* name, bool required) {
  const auto found = request.find(name);
  // A missing field and a null one both count as not given. An optional field then yields an empty
  // string, which callers treat as the default.
  if (found == request.end() || found->is_null()) {
    if (required) throw Client_Error(Failure_Kind::Usage, std::string("no ") + name + " given");
    return "";
  }
  if (!found->is_string()) {
    throw Client_Error(Failure_Kind::Usage, std::string(name) + " must be text");
  }
  return found->get<std::string>();
}

double Charge_Field(const json& request) {
  const auto found = request.find("charge");
  if (found == request.end() || found->is_null()) return Default_Charge;
  if (!found->is_number()) throw Client_Error(Failure_Kind::Usage, "a charge is a number");
  const double charge = found->get<double>();
  // Zero and negative charges are refused, and the message shows the value as Format_Amount writes
  // it.
  if (!(charge > 0.0)) {
    throw Client_Error(Failure_Kind::Usage,
                       "a charge is a number above 0, not " + Format_Amount(charge));
  }
  return charge;
}

json Reach_Json(const Blast_Reach& reach) {
  // The count covers every city reached, while the list is capped by Cities_Json.
  return {{"count", reach.Cities.size()},
          {"population", reach.Population},
          {"cities", Cities_Json(reach.Cities)}};
}

}  // namespace

// The login details are kept so that Live can log in again without the page asking.
Web_Api::Web_Api(Session_Login login) : login_(std::move(login)) {}

Web_Api::~Web_Api() = default;

void Web_Api::Connect() {
  const std::lock_guard lock(mutex_);
  // Log_In takes no lock of its own, because Live calls it under Guarded's lock.
  Log_In();
}

void Web_Api::Log_In() {
  auto connection = std::make_unique<Connection>(login_.Host, login_.Port, login_.Timeout);
  // On a refused login, connection_ is not replaced, and the new connection is destroyed.
  if (!connection->Login(login_.User, login_.Password)) {
    throw Client_Error(Failure_Kind::Login, "login refused for " + Display_Text(login_.User) +
                                                ": the name is registered with another password");
  }
  connection_ = std::move(connection);
  // A new session may find a different WOPR, or none, so the cache is marked unfetched.
  wopr_.reset();
  wopr_fetched_ = false;
}

void Web_Api::Logout() noexcept {
  const std::lock_guard lock(mutex_);
  if (connection_) connection_->Logout();
  connection_.reset();
}

Connection& Web_Api::Live() {
  if (connection_ && connection_->Is_Open() && !connection_->Closed_By_Server()) {
    return *connection_;
  }
  // Read before Log_In clears the cache, so Guarded can tell whether a WOPR vanished across the
  // new login.
  const bool had_wopr = wopr_.has_value();
  connection_.reset();
  Log_In();
  logged_in_again_ = true;
  wopr_before_login_ = had_wopr;
  return *connection_;
}

const Wopr_Type& Web_Api::Current() {
  // The server is asked at most once per login. Later calls reuse the cache until an action
  // replaces it.
  if (!wopr_fetched_) {
    wopr_ = Live().Get_Wopr();
    wopr_fetched_ = true;
  }
  if (!wopr_) {
    throw Client_Error(Failure_Kind::No_Wopr, "you have no WOPR");
  }
  return *wopr_;
}

template <class Action>
Api_Reply Web_Api::Guarded(Action action) {
  const std::lock_guard lock(mutex_);
  // Reset for each request, so the notice reports only a login again that happened during this
  // request.
  logged_in_again_ = false;
  try {
    Api_Reply reply{200, action()};
    if (logged_in_again_) {
      std::string notice = "The game server had ended this session; the page logged in again.";
      // A session ends also when the server restarts, which keeps WOPRs only
      // when it saves its world.
      if (wopr_before_login_ && wopr_fetched_ && !wopr_) {
        notice += " Your WOPR is gone: the server restarted without its saved world.";
      }
      reply.Body["notice"] = notice;
    }
    return reply;
  } catch (const Client_Error& error) {
    // Dropping the connection makes the next request's Live log in again. Only Client_Error
    // becomes a reply; other exceptions leave Guarded.
    if (error.Kind() == Failure_Kind::Connection) connection_.reset();
    return Api_Reply{Http_Status(error.Kind()), Failure_Json(error)};
  }
}

// Makes no server call; "wopr" stays null when the cache is empty.
json Web_Api::State_Json() const {
  json state = {{"user", Display_Text(login_.User)},
                {"server", login_.Host + ":" + std::to_string(login_.Port)},
                {"wopr", nullptr}};
  if (!wopr_) return state;
  const Wopr_Type& wopr = *wopr_;
  json missiles = json::array();
  for (std::size_t i = 0; i < wopr.Missiles.size(); ++i) {
    const Missile_Type& missile = wopr.Missiles[i];
    json element = {{"position", Position_Json(missile.Position)},
                    {"target", Position_Json(missile.Target)},
                    {"charge", missile.Charge}};
    // Missiles past Max_Assessed_Missiles have no cities_in_reach member.
    if (i < Max_Assessed_Missiles) {
      element["cities_in_reach"] = Reach_Of(wopr.Nations, missile.Target, missile.Charge).Cities.size();
    }
    missiles.push_back(std::move(element));
  }
  state["wopr"] = {{"name", Display_Text(Trimmed(wopr.Name))},
                   {"position", Position_Json(wopr.Position)},
                   {"charge", wopr.Charge},
                   {"cities", wopr.Nations.size()},
                   {"population", Total_Population(wopr.Nations)},
                   {"woprs_destroyed", wopr.Destroyed_Woprs},
                   {"missiles_destroyed", wopr.Destroyed_Missiles},
                   {"missiles_captured", wopr.Captured_Missiles},
                   {"missiles", std::move(missiles)},
                   {"shown_cities", Cities_Json(All_Of(wopr.Nations))}};
  return state;
}

Api_Reply Web_Api::State() {
  return Guarded([&] {
    // Unlike Current, State always fetches, so the page sees the server's present state.
    wopr_ = Live().Get_Wopr();
    wopr_fetched_ = true;
    return State_Json();
  });
}

Api_Reply Web_Api::Enemies() {
  return Guarded([&] {
    const Weapon_Manager enemies = Live().Get_Enemies();
    wopr_ = Live().Get_Wopr();
    wopr_fetched_ = true;
    json list = json::array();
    // The list is capped by Max_Listed_Enemies, while "total" counts all enemies.
    for (std::size_t i = 0; i < enemies.size() && i < Max_Listed_Enemies; ++i) {
      const Missile_Type& missile = enemies[i];
      json element = {{"position", Position_Json(missile.Position)},
                      {"target", Position_Json(missile.Target)},
                      {"charge", missile.Charge}};
      if (wopr_) {
        // hits_wopr is left out when In_Blast gives no answer.
        if (const std::optional<bool> hits = In_Blast(missile.Target, wopr_->Position, missile.Charge)) {
          element["hits_wopr"] = *hits;
        }
        if (i < Max_Assessed_Missiles) {
          element["cities_in_reach"] =
              Reach_Of(wopr_->Nations, missile.Target, missile.Charge).Cities.size();
        }
      }
      list.push_back(std::move(element));
    }
    return json{{"total", enemies.size()}, {"enemies", std::move(list)}};
  });
}

Api_Reply Web_Api::Cities(std::string_view prefix) {
  return Guarded([&] {
    constexpr std::size_t Max_Suggestions = 8;
    const Wopr_Type& wopr = Current();
    // Both the prefix and each name go through Search_Key, so "sao" matches "São". An empty prefix
    // gives an empty list.
    const std::string wanted = Search_Key(Trim(prefix));
    std::vector<const Nation_Type*> matching;
    if (!wanted.empty()) {
      wopr.Nations.For_Each([&](const Nation_Type& city) {
        if (Search_Key(Trimmed(city.Name)).starts_with(wanted)) matching.push_back(&city);
      });
    }
    // Largest cities first, so the suggestions kept are the most populous ones.
    std::sort(matching.begin(), matching.end(), [](const Nation_Type* a, const Nation_Type* b) {
      return a->Population > b->Population;
    });
    json list = json::array();
    std::vector<std::string> seen;
    for (const Nation_Type* city : matching) {
      std::string name = City_Name(*city);
      // Cities with the same shown name give one suggestion, the most populous.
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      list.push_back({{"name", name}, {"population", city->Population}});
      seen.push_back(std::move(name));
      if (seen.size() == Max_Suggestions) break;
    }
    return json{{"cities", std::move(list)}};
  });
}

Api_Reply Web_Api::Preview(std::string_view body) {
  return Guarded([&] {
    const json request = Parse_Request(body);
    const std::string target_text = Text_Field(request, "target", true);
    const double charge = Charge_Field(request);
    // Preview arms nothing. It uses the cached WOPR and reports charge_left as its charge minus
    // the one asked for: 60 of 100 gives 40.
    const Wopr_Type& wopr = Current();
    const Located_Position target = Locate(target_text, &wopr.Nations);
    json answer = Reach_Json(Reach_Of(wopr.Nations, target.Position, charge));
    answer["target"] = Position_Json(target.Position);
    answer["city"] = target.City;
    answer["charge"] = charge;
    answer["charge_left"] = wopr.Charge - charge;
    return answer;
  });
}

Api_Reply Web_Api::Create(std::string_view body) {
  return Guarded([&] {
    const json request = Parse_Request(body);
    // An empty position string lets Create_Wopr use its default. The WOPR returned becomes the
    // cache.
    wopr_ = Create_Wopr(Live(), login_.User, Text_Field(request, "position", false));
    wopr_fetched_ = true;
    return json{{"created", Position_Json(wopr_->Position)}, {"state", State_Json()}};
  });
}

Api_Reply Web_Api::Arm(std::string_view body) {
  return Guarded([&] {
    const json request = Parse_Request(body);
    const std::string target_text = Text_Field(request, "target", true);
    // The request is checked in full before any call to the server.
    const double charge = Charge_Field(request);
    // The WOPR as it is now: the charge check and the reach must see its latest charge.
    wopr_ = Need_Wopr(Live());
    wopr_fetched_ = true;
    const Located_Position target = Locate(target_text, &wopr_->Nations);
    Check_Charge(charge, *wopr_);
    // The reach is computed before arming, from the WOPR fetched just above.
    json armed = Reach_Json(Reach_Of(wopr_->Nations, target.Position, charge));
    armed["target"] = Position_Json(target.Position);
    armed["city"] = target.City;
    armed["charge"] = charge;
    // The missile starts at the WOPR's own position. The WOPR returned replaces the cache, so
    // charge_left shows the charge after arming.
    Wopr_Type after = Arm_Missile(Live(), *wopr_, target.Position, charge, wopr_->Position);
    wopr_ = std::move(after);
    armed["charge_left"] = wopr_->Charge;
    return json{{"armed", std::move(armed)}, {"state", State_Json()}};
  });
}

Api_Reply Web_Api::Launch() {
  return Guarded([&] {
    Launch_Report report = Launch_Missiles(Live());
    // An empty After means the WOPR did not survive the launch.
    json outcome = {{"fired", report.Fired}, {"wopr_survived", report.After.has_value()}};
    if (report.After) {
      const Launch_Outcome& result = report.Outcome;
      std::vector<const Nation_Type*> lost;
      // The pointers refer into report.Outcome, which outlives their use here; only report.After
      // is moved below.
      for (const Nation_Type& city : result.Cities_Lost) lost.push_back(&city);
      outcome["cities_lost"] = {{"count", lost.size()},
                                {"population", result.Population_Lost},
                                {"cities", Cities_Json(lost)}};
      outcome["woprs_destroyed"] = result.Woprs_Destroyed;
      outcome["missiles_destroyed"] = result.Missiles_Destroyed;
      outcome["missiles_captured"] = result.Missiles_Captured;
      outcome["charge_before"] = result.Charge_Before;
      outcome["charge_after"] = result.Charge_After;
      outcome["armed_after"] = result.Armed_After;
    }
    // When the WOPR is gone, the empty cache still counts as fetched, so State_Json shows null and
    // Current reports No_Wopr without asking the server.
    wopr_ = std::move(report.After);
    wopr_fetched_ = true;
    return json{{"launch", std::move(outcome)}, {"state", State_Json()}};
  });
}

Api_Reply Web_Api::Reconnect() {
  {
    // The lock is released before Connect, which takes it again.
    const std::lock_guard lock(mutex_);
    if (connection_) connection_->Logout();
    connection_.reset();
  }
  try {
    Connect();
  } catch (const Client_Error& error) {
    // Connect runs outside Guarded, so its failure is turned into a reply here.
    return Api_Reply{Http_Status(error.Kind()), Failure_Json(error)};
  }
  // A successful login is followed by a fresh fetch of the state.
  return State();
}

}  // namespace Kalvern::Client
