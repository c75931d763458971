/*
 * Turns the page's requests into calls on one game connection and into JSON answers. Each public
 * method except Connect, Logout and Reconnect runs its work through Guarded, which holds mutex_,
 * logs in again when needed and turns each Client_Error into an HTTP status with an error body.
 * Observe is the one way a fetched WOPR replaces the kept one: it compares the two to record other
 * players' blasts as events and keeps cities_version_ and known_cities_ current. Threat_Of caches
 * blast reaches keyed on that version, so answers that list missiles stay cheap between changes of
 * the city list.
 */
#include "client/page_server/web_api.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "client/client_error.hpp"
#include "client/game_actions.hpp"
#include "client/game_view.hpp"
#include "client/position_parser.hpp"
#include "client/text_format.hpp"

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
  // Reached only for a value outside the listed kinds; such a failure is named as a game failure.
  return "game";
}

// Bad input from the page gets 400, a lost or refused session 503, and a refusal by the game's
// rules 409; Reconnect and Guarded both use this table.
int Http_Status(Failure_Kind kind) {
  switch (kind) {
    case Failure_Kind::Usage:
    case Failure_Kind::Position:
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
  // No_Wopr gets a fixed sentence whatever the message says, since the page shows its own way to
  // create a WOPR.
  if (kind == Failure_Kind::No_Wopr) return "you have no WOPR";
  // Each " (" is checked in turn; a group is removed only when a backquote stands between it and
  // its ")", so "no such city (see `cities`)" becomes "no such city" while "(1.5 left)" stays.
  for (std::size_t open = message.find(" ("); open != std::string::npos;
       open = message.find(" (", open + 1)) {
    const std::size_t close = message.find(')', open);
    if (close == std::string::npos) break;
    if (message.find('`', open) < close) {
      message.erase(open, close + 1 - open);
      // After an erase the text that followed ")" now starts at open, so the next search from open
      // - 1 + 1 looks again at that very spot.
      open = open == 0 ? 0 : open - 1;
    }
  }
  return message;
}

json Failure_Json(const Client_Error& error) {
  return {
      {"error",
       {{"kind", Kind_Name(error.Kind())}, {"message", Page_Words(error.Kind(), error.what())}}}};
}

json Position_Json(const Gps_Coordonates_Type& position) {
  const std::optional<Decimal_Position> decimal = Decimal_Of(position);
  if (!decimal) return nullptr;
  return {{"longitude", decimal->Longitude},
          {"latitude", decimal->Latitude},
          {"text", Format_Position(position)}};
}

// The most populous of `cities` first, at most Max_Listed_Cities of them,
// each with its place on the map (those without one are left out).
json Cities_Json(std::vector<const Nation_Type*> cities) {
  // `cities` is taken by value, so this sort reorders only the copy; only the first `listed`
  // places are put in order, the rest stay unsorted.
  const std::size_t listed = std::min(cities.size(), Max_Listed_Cities);
  std::partial_sort(
      cities.begin(), cities.begin() + static_cast<std::ptrdiff_t>(listed), cities.end(),
      [](const Nation_Type* a, const Nation_Type* b) { return a->Population > b->Population; });
  json list = json::array();
  for (std::size_t i = 0; i < listed; ++i) {
    const std::optional<Decimal_Position> at = Decimal_Of(cities[i]->Position);
    // A city without a decimal position is dropped and not replaced, so the list can hold fewer
    // than `listed` entries.
    if (!at) continue;
    list.push_back({{"name", City_Name(*cities[i])},
                    {"longitude", at->Longitude},
                    {"latitude", at->Latitude},
                    {"population", cities[i]->Population}});
  }
  return list;
}

// The pointers point into `cities` and stay good only while that manager lives and is not changed.
std::vector<const Nation_Type*> All_Of(const Nation_Manager& cities) {
  std::vector<const Nation_Type*> all;
  all.reserve(cities.size());
  cities.For_Each([&](const Nation_Type& city) { all.push_back(&city); });
  return all;
}

json Parse_Request(std::string_view body) {
  // Parsing with exceptions off gives a discarded value on malformed text, so bad JSON and a
  // non-object both become one Usage failure (400).
  json request = json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    throw Client_Error(Failure_Kind::Usage, "the request is not a JSON object");
  }
  return request;
}

std::string Text_Field(const json& request, const char* name, bool required) {
  const auto found = request.find(name);
  // An explicit null counts as absent, so an optional field given as null reads as empty text.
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
  // A missing or null charge means Default_Charge.
  if (found == request.end() || found->is_null()) return Default_Charge;
  if (!found->is_number()) throw Client_Error(Failure_Kind::Usage, "a charge is a number");
  const double charge = found->get<double>();
  // Written negated so that zero, negative values and NaN are all refused.
  if (!(charge > 0.0)) {
    throw Client_Error(Failure_Kind::Usage,
                       "a charge is a number above 0, not " + Format_Amount(charge));
  }
  return charge;
}

// A version of a city list: FNV-1a over every field of every city, as hex.
std::string Cities_Version(const Nation_Manager& cities) {
  // The FNV-1a offset basis; each byte is XORed in and then multiplied by the FNV prime, wrapping
  // modulo 2^64.
  std::uint64_t hash = 14695981039346656037ULL;
  const auto mix = [&](const void* bytes, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ at[i]) * 1099511628211ULL;
  };
  cities.For_Each([&](const Nation_Type& city) {
    mix(city.Name.data(), city.Name.size());
    // Position and Population are mixed as raw bytes, so any change to a coordinate or a head
    // count gives a new version.
    mix(&city.Position, sizeof city.Position);
    mix(&city.Population, sizeof city.Population);
  });
  // Sixteen hex digits plus the terminating NUL fill the buffer exactly.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

bool Same_Wopr(const Wopr_Type& a, const Wopr_Type& b) {
  // Identity by the stamps and name only; a WOPR with the same identity but other contents is
  // still the same one, and Observe compares its contents.
  return a.First_Stamp == b.First_Stamp && a.Second_Stamp == b.Second_Stamp && a.Name == b.Name;
}

json Lost_Json(const std::vector<Nation_Type>& cities, std::int64_t population) {
  std::vector<const Nation_Type*> lost;
  for (const Nation_Type& city : cities) lost.push_back(&city);
  // The count covers every lost city, while Cities_Json lists at most Max_Listed_Cities of them.
  return {{"count", lost.size()}, {"population", population}, {"cities", Cities_Json(lost)}};
}

json Reach_Json(const Blast_Reach& reach) {
  return {{"count", reach.Cities.size()},
          {"population", reach.Population},
          {"cities", Cities_Json(reach.Cities)}};
}

}  // namespace

Web_Api::Web_Api(Session_Login login) : login_(std::move(login)) {}

Web_Api::~Web_Api() = default;

void Web_Api::Connect() {
  const std::lock_guard lock(mutex_);
  Log_In();
}

void Web_Api::Log_In() {
  // The new connection replaces connection_ only after the login succeeds, so a refused login
  // leaves connection_ as it was.
  auto connection = std::make_unique<Connection>(login_.Host, login_.Port, login_.Timeout);
  if (!connection->Login(login_.User, login_.Password)) {
    throw Client_Error(Failure_Kind::Login, "login refused for " + Display_Text(login_.User) +
                                                ": the name is registered with another password");
  }
  connection_ = std::move(connection);
  // A new login has not fetched the WOPR yet, so Current fetches it again.
  wopr_fetched_ = false;
}

void Web_Api::Logout() noexcept {
  const std::lock_guard lock(mutex_);
  if (connection_) connection_->Logout();
  connection_.reset();
}

// Caller must hold mutex_. A connection that is closed, or that the server has ended, is dropped
// and replaced by a new login, and logged_in_again_ tells Guarded to add its notice.
Connection& Web_Api::Live() {
  if (connection_ && connection_->Is_Open() && !connection_->Closed_By_Server()) {
    return *connection_;
  }
  connection_.reset();
  Log_In();
  logged_in_again_ = true;
  return *connection_;
}

const Wopr_Type& Web_Api::Current() {
  // Fetches at most once per login; later calls return the kept wopr_, which Observe, Create, Arm
  // and Launch keep current.
  if (!wopr_fetched_) Observe(Live().Get_Wopr());
  if (!wopr_) {
    throw Client_Error(Failure_Kind::No_Wopr, "you have no WOPR");
  }
  return *wopr_;
}

template <class Action>
Api_Reply Web_Api::Guarded(Action action) {
  // The lock covers the whole action, so the connection and all cached state change for one
  // request at a time.
  const std::lock_guard lock(mutex_);
  logged_in_again_ = false;
  try {
    Api_Reply reply{200, action()};
    if (logged_in_again_) {
      reply.Body["notice"] = "The game server had ended this session; the page logged in again.";
    }
    return reply;
  } catch (const Client_Error& error) {
    // A lost connection is dropped so that the next call's Live logs in again instead of reusing
    // it.
    if (error.Kind() == Failure_Kind::Connection) connection_.reset();
    return Api_Reply{Http_Status(error.Kind()), Failure_Json(error)};
  }
}

void Web_Api::Add_Event(json event) {
  // Ids come from the same counter as launch outcomes, so the page can order both; with more than
  // Max_Kept_Events kept, the oldest ones go first.
  event["id"] = next_event_++;
  events_.push_back(std::move(event));
  while (events_.size() > Max_Kept_Events) events_.pop_front();
}

void Web_Api::Observe(std::optional<Wopr_Type> fresh) {
  // A comparison needs an earlier WOPR. On the first fetch ever, or when none was held, nothing is
  // recorded.
  if (wopr_seen_ && wopr_) {
    const Wopr_Type& before = *wopr_;
    if (!fresh) {
      // A new login that finds no WOPR: the server restarted without its
      // saved world (a blast would have been seen by the last session).
      Add_Event({{"kind", logged_in_again_ ? "wopr_gone" : "wopr_destroyed"},
                 {"missiles_lost", before.Missiles.size()}});
    } else if (Same_Wopr(before, *fresh)) {
      // A fresh WOPR with another identity is a new one, not a loss, so that case records no
      // event.
      const Launch_Outcome change = Compare(before, *fresh);
      // Only a decrease counts: 5 missiles before and 3 now records 2, while 3 before and 5 now
      // records 0.
      const std::size_t missiles_lost = before.Missiles.size() > fresh->Missiles.size()
                                            ? before.Missiles.size() - fresh->Missiles.size()
                                            : 0;
      if (!change.Cities_Lost.empty() || missiles_lost > 0) {
        Add_Event({{"kind", "attack"},
                   {"cities_lost", Lost_Json(change.Cities_Lost, change.Population_Lost)},
                   {"missiles_lost", missiles_lost}});
      }
    }
  }
  wopr_ = std::move(fresh);
  wopr_fetched_ = true;
  wopr_seen_ = true;
  const std::string version = wopr_ ? Cities_Version(wopr_->Nations) : "";
  // known_cities_ changes only when a WOPR exists, so after the WOPR is lost it keeps the last
  // list for Create to place a new one on.
  if (wopr_ && version != cities_version_) known_cities_ = wopr_->Nations;
  cities_version_ = version;
}

Web_Api::Threat Web_Api::Threat_Of(const Missile_Type& missile) {
  // A new city list makes every cached reach stale, so the cache starts empty for that version.
  if (threats_version_ != cities_version_) {
    threats_.clear();
    threats_version_ = cities_version_;
  }
  // The key is the raw bytes of the target followed by the charge; equal aim and charge share one
  // entry.
  std::string key(sizeof missile.Target + sizeof missile.Charge, '\0');
  std::memcpy(key.data(), &missile.Target, sizeof missile.Target);
  std::memcpy(key.data() + sizeof missile.Target, &missile.Charge, sizeof missile.Charge);
  const auto found = threats_.find(key);
  if (found != threats_.end()) return found->second;
  // Dereferences wopr_, so callers must have a WOPR: State_Json returns earlier when there is
  // none, and Enemies checks first.
  const Blast_Reach reach = Reach_Of(wopr_->Nations, missile.Target, missile.Charge);
  const Threat threat{reach.Cities.size(), reach.Population};
  threats_.emplace(std::move(key), threat);
  return threat;
}

json Web_Api::State_Json() {
  json events = json::array();
  for (const json& event : events_) events.push_back(event);
  json state = {{"user", Display_Text(login_.User)},
                {"server", login_.Host + ":" + std::to_string(login_.Port)},
                {"wopr", nullptr},
                {"events", std::move(events)},
                {"last_launch", last_launch_}};
  // Without a WOPR the page still gets the user, server, events and last launch, with "wopr" null.
  if (!wopr_) return state;
  const Wopr_Type& wopr = *wopr_;
  json missiles = json::array();
  for (std::size_t i = 0; i < wopr.Missiles.size(); ++i) {
    const Missile_Type& missile = wopr.Missiles[i];
    json element = {{"position", Position_Json(missile.Position)},
                    {"target", Position_Json(missile.Target)},
                    {"charge", missile.Charge}};
    element["cities_in_reach"] = Threat_Of(missile).Cities;
    missiles.push_back(std::move(element));
  }
  state["wopr"] = {{"name", Display_Text(Trimmed(wopr.Name))},
                   {"position", Position_Json(wopr.Position)},
                   {"charge", wopr.Charge},
                   {"cities", wopr.Nations.size()},
                   {"population", Total_Population(wopr.Nations)},
                   {"cities_version", cities_version_},
                   {"woprs_destroyed", wopr.Destroyed_Woprs},
                   {"missiles_destroyed", wopr.Destroyed_Missiles},
                   {"missiles_captured", wopr.Captured_Missiles},
                   {"missiles", std::move(missiles)}};
  return state;
}

Api_Reply Web_Api::State() {
  return Guarded([&] {
    // Always fetches, unlike Current, so a plain reload shows the server's state and registers any
    // blasts since the last fetch.
    Observe(Live().Get_Wopr());
    return State_Json();
  });
}

Api_Reply Web_Api::City_Map() {
  return Guarded([&] {
    // May use the WOPR fetched earlier on this login; the version sent is the one of that same
    // list.
    const Wopr_Type& wopr = Current();
    return json{{"version", cities_version_}, {"cities", Cities_Json(All_Of(wopr.Nations))}};
  });
}

Api_Reply Web_Api::Enemies() {
  return Guarded([&] {
    // Enemies are fetched before the WOPR; without a WOPR every threat stays zero and every
    // missile counts as harmless.
    const Weapon_Manager enemies = Live().Get_Enemies();
    Observe(Live().Get_Wopr());
    std::vector<Threat> threats(enemies.size());
    if (wopr_) {
      for (std::size_t i = 0; i < enemies.size(); ++i) threats[i] = Threat_Of(enemies[i]);
    }
    // The missiles that threaten the most people first, the harmless ones
    // after; ties by the missiles' bytes, since the server hands them out in
    // a new order each time and the same sky must give the same answer (304).
    std::vector<std::size_t> order(enemies.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A threat with cities but no population ties with the harmless ones on population and still
    // sorts before them by its city count, so all threats come first.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (threats[a].Population != threats[b].Population) {
        return threats[a].Population > threats[b].Population;
      }
      if (threats[a].Cities != threats[b].Cities) return threats[a].Cities > threats[b].Cities;
      const Missile_Type& x = enemies[a];
      const Missile_Type& y = enemies[b];
      if (const int target = std::memcmp(&x.Target, &y.Target, sizeof x.Target)) return target < 0;
      if (const int stand = std::memcmp(&x.Position, &y.Position, sizeof x.Position))
        return stand < 0;
      return x.Charge < y.Charge;
    });
    json list = json::array();
    std::size_t threatening = 0;
    for (const std::size_t i : order) {
      const Missile_Type& missile = enemies[i];
      const bool threat = threats[i].Cities > 0;
      if (threat) ++threatening;
      // Threats are all listed; harmless ones fill only up to Max_Listed_Enemies in all. With 3
      // threats and 2500 harmless missiles, 3 + 1997 = 2000 are listed. Since threats come first,
      // `threatening` has counted every threat by the time of the break.
      if (!threat && list.size() >= Max_Listed_Enemies) break;
      json element = {{"position", Position_Json(missile.Position)},
                      {"target", Position_Json(missile.Target)},
                      {"charge", missile.Charge},
                      {"threat", nullptr}};
      if (threat) {
        element["threat"] = {{"count", threats[i].Cities}, {"population", threats[i].Population}};
      }
      if (wopr_) {
        // hits_wopr is left out when In_Blast gives no answer.
        if (const std::optional<bool> hits =
                In_Blast(missile.Target, wopr_->Position, missile.Charge)) {
          element["hits_wopr"] = *hits;
        }
      }
      list.push_back(std::move(element));
    }
    return json{
        {"total", enemies.size()}, {"threatening", threatening}, {"enemies", std::move(list)}};
  });
}

Api_Reply Web_Api::Cities(std::string_view prefix) {
  return Guarded([&] {
    constexpr std::size_t Max_Suggestions = 8;
    const Wopr_Type& wopr = Current();
    const std::string wanted = Search_Key(Trim(prefix));
    std::vector<const Nation_Type*> matching;
    // An empty or blank prefix matches nothing rather than every city.
    if (!wanted.empty()) {
      wopr.Nations.For_Each([&](const Nation_Type& city) {
        if (Search_Key(Trimmed(city.Name)).starts_with(wanted)) matching.push_back(&city);
      });
    }
    std::sort(matching.begin(), matching.end(), [](const Nation_Type* a, const Nation_Type* b) {
      return a->Population > b->Population;
    });
    json list = json::array();
    std::vector<std::string> seen;
    for (const Nation_Type* city : matching) {
      std::string name = City_Name(*city);
      // Cities sharing a display name appear once, under the most populous of them, up to 8
      // distinct names.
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
    // Unlike Arm, the charge is not checked against the WOPR's here, so charge_left can be
    // negative.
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
    std::string position = Text_Field(request, "position", false);
    // Only a non-empty position with a known city list is resolved; a city name becomes its
    // coordinates with nine decimals.
    if (!known_cities_.empty() && !Trim(position).empty()) {
      // A city of the last list, by name, or a position as given.
      const Located_Position at = Locate(position, &known_cities_);
      // A position with no decimal form is sent on as the page gave it.
      if (const std::optional<Decimal_Position> decimal = Decimal_Of(at.Position)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.9f,%.9f", decimal->Longitude, decimal->Latitude);
        position = text;
      }
    }
    wopr_ = Create_Wopr(Live(), login_.User, position);
    wopr_fetched_ = true;
    wopr_seen_ = true;
    cities_version_ = Cities_Version(wopr_->Nations);
    // A new WOPR has no launch of its own, so the last outcome is cleared; no event is recorded
    // for the old WOPR.
    last_launch_ = nullptr;
    return json{{"created", Position_Json(wopr_->Position)}, {"state", State_Json()}};
  });
}

Api_Reply Web_Api::Arm(std::string_view body) {
  return Guarded([&] {
    const json request = Parse_Request(body);
    const std::string target_text = Text_Field(request, "target", true);
    const double charge = Charge_Field(request);
    // The WOPR as it is now: the charge check and the reach must see its latest charge.
    Observe(Live().Get_Wopr());
    if (!wopr_) throw Client_Error(Failure_Kind::No_Wopr, "you have no WOPR");
    const Located_Position target = Locate(target_text, &wopr_->Nations);
    // The target is located and the charge checked before anything is sent, so a failure here arms
    // nothing.
    Check_Charge(charge, *wopr_);
    // The reach is taken from the city list before arming.
    json armed = Reach_Json(Reach_Of(wopr_->Nations, target.Position, charge));
    armed["target"] = Position_Json(target.Position);
    armed["city"] = target.City;
    armed["charge"] = charge;
    Wopr_Type after = Arm_Missile(Live(), *wopr_, target.Position, charge, wopr_->Position);
    wopr_ = std::move(after);
    cities_version_ = Cities_Version(wopr_->Nations);
    armed["charge_left"] = wopr_->Charge;
    return json{{"armed", std::move(armed)}, {"state", State_Json()}};
  });
}

Api_Reply Web_Api::Launch() {
  return Guarded([&] {
    // What others did before this launch is theirs, not the launch's; the
    // WOPR fetched to see it is the launch's starting point too.
    Observe(Live().Get_Wopr());
    if (!wopr_) throw Client_Error(Failure_Kind::No_Wopr, "you have no WOPR");
    Launch_Report report = Launch_Missiles(Live(), *wopr_);
    json outcome = {{"fired", report.Fired}, {"wopr_survived", report.After.has_value()}};
    if (report.After) {
      const Launch_Outcome& result = report.Outcome;
      outcome["cities_lost"] = Lost_Json(result.Cities_Lost, result.Population_Lost);
      outcome["woprs_destroyed"] = result.Woprs_Destroyed;
      outcome["missiles_destroyed"] = result.Missiles_Destroyed;
      outcome["missiles_captured"] = result.Missiles_Captured;
      outcome["charge_before"] = result.Charge_Before;
      outcome["charge_after"] = result.Charge_After;
      outcome["armed_after"] = result.Armed_After;
    }
    // The outcome takes an id from the event counter so the page can tell a new launch from the
    // one it has shown.
    outcome["id"] = next_event_++;
    last_launch_ = outcome;
    if (report.After) {
      wopr_ = std::move(report.After);
      cities_version_ = Cities_Version(wopr_->Nations);
    } else {
      // A destroyed WOPR goes through Observe, which records its loss as an event whose kind
      // follows logged_in_again_.
      Observe(std::nullopt);
    }
    // Keeps Current from fetching again on this login.
    wopr_fetched_ = true;
    return json{{"launch", std::move(outcome)}, {"state", State_Json()}};
  });
}

Api_Reply Web_Api::Reconnect() {
  {
    const std::lock_guard lock(mutex_);
    if (connection_) connection_->Logout();
    connection_.reset();
  }
  try {
    Connect();
  } catch (const Client_Error& error) {
    // Only a failed login is answered here; otherwise State fetches and answers under its own
    // lock.
    return Api_Reply{Http_Status(error.Kind()), Failure_Json(error)};
  }
  return State();
}

}  // namespace Kalvern::Client
