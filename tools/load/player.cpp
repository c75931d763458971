/*
 * Drives one simulated player and checks each answer against what that player can predict.
 * Run_Report gathers failures from every player under one mutex. A Player is used in the order
 * Connect, Finish_Login, Join_Game, any number of Play_Round, then Leave. Each request goes
 * through Timed, which logs its latency, counts it, and records its byte sizes when a record is
 * set. The WOPR state fields are set on creation or adoption, predicted during a round, and
 * compared and updated in Fetch_And_Check.
 */
#include "tools/load/player.hpp"

#include <cmath>

namespace Kalvern::Load {

void Run_Report::Wrong(const std::string& what) {
  const std::lock_guard guard(lock_);
  ++wrong_;
  // Both kinds share one cap of 20 kept messages, while the counts keep growing past it.
  if (examples_.size() < 20) examples_.push_back("wrong answer: " + what);
}

void Run_Report::Failed(const std::string& what) {
  const std::lock_guard guard(lock_);
  ++failed_;
  if (examples_.size() < 20) examples_.push_back("player failed: " + what);
}

std::size_t Run_Report::Wrong_Count() const {
  const std::lock_guard guard(lock_);
  return wrong_;
}

std::size_t Run_Report::Failed_Count() const {
  const std::lock_guard guard(lock_);
  return failed_;
}

std::vector<std::string> Run_Report::Examples() const {
  const std::lock_guard guard(lock_);
  return examples_;
}

Player::Player(std::string name, const Game_Rules& rules, Latency_Log& log, std::uint32_t seed)
    : name_(std::move(name)), rules_(rules), log_(&log), random_(seed) {}

void Player::Note(Request_Kind kind, std::uint64_t sent_before, std::uint64_t read_before) {
  if (record_ == nullptr) return;
  // Byte sizes are differences of the client's running totals. When both "before" values are 0,
  // the whole traffic since Connect is recorded.
  record_->push_back(Exchange{kind, static_cast<std::uint32_t>(client_->Sent_Bytes() - sent_before),
                              static_cast<std::uint32_t>(client_->Read_Bytes() - read_before)});
}

template <class Call>
auto Player::Timed(Request_Kind kind, Call call) {
  // If `call` throws, nothing below runs: no latency, no request count and no exchange are
  // recorded for it.
  const std::uint64_t sent = client_->Sent_Bytes();
  const std::uint64_t read = client_->Read_Bytes();
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  log_->Add(kind, std::chrono::steady_clock::now() - start);
  ++requests_;
  Note(kind, sent, read);
  return result;
}

void Player::Check(bool allowed, const std::string& what) {
  if (!allowed) throw Wrong_Answer(name_ + ": " + what);
}

void Player::Connect(const Client_Options& options) {
  // The clock starts before the socket is made, so the Session_Start latency covers connecting,
  // sending LOGIN and waiting for the answer.
  connected_at_ = std::chrono::steady_clock::now();
  client_ = std::make_unique<Wire_Client>(options);
  client_->Send_Login(name_, "load-password");
}

void Player::Finish_Login() {
  std::uint8_t answer = 0;
  Read(client_->In(), answer);
  log_->Add(Request_Kind::Session_Start, std::chrono::steady_clock::now() - connected_at_);
  Note(Request_Kind::Session_Start, 0, 0);
  // Any value above 1 is a protocol fault. A 0 is a refusal, reported by the second check.
  Check(answer <= 1, "LOGIN answered " + std::to_string(answer));
  Check(answer == 1, "LOGIN refused (a users.bin with another password for this name?)");
}

void Player::Join_Game() {
  std::optional<Wopr_Type> wopr =
      Timed(Request_Kind::Wopr_Get, [&] { return client_->Get_Wopr(); });
  if (!wopr) {
    has_wopr_ = false;
    Create_Wopr();
    return;
  }
  // Left by an earlier player of this name: adopt it as it stands.
  Check(wopr->Name == To_Text<32>(name_), "WOPR_GET answered the WOPR of another name");
  Check(std::isfinite(wopr->Charge) && wopr->Charge >= 0.0, "a WOPR with an impossible charge");
  Check(Inside(rules_.Area, wopr->Position), "a WOPR outside the play area");
  has_wopr_ = true;
  sent_ = *wopr;
  // Only the scalar fields of `sent_` are compared later, so its lists are dropped.
  sent_.Nations.Clear();
  sent_.Missiles.Clear();
  // An adopted WOPR's charge and counters are taken as they are, and become the baseline for the
  // checks after the next round.
  charge_ = wopr->Charge;
  destroyed_woprs_ = wopr->Destroyed_Woprs;
  captured_missiles_ = wopr->Captured_Missiles;
  destroyed_missiles_ = wopr->Destroyed_Missiles;
  cities_ = wopr->Nations.size();
  const std::string cities = rules_.Cities->Check(wopr->Nations);
  Check(cities.empty(), cities);
  for (const Missile_Type& missile : wopr->Missiles) {
    const std::string fault = Check_Load_Missile(rules_.Area, missile);
    Check(fault.empty(), fault);
  }
}

void Player::Create_Wopr() {
  std::uniform_real_distribution<float> longitude(rules_.Area.West, rules_.Area.East);
  std::uniform_real_distribution<float> latitude(rules_.Area.South, rules_.Area.North);
  Wopr_Type wopr;
  wopr.Position = To_Gps(longitude(random_), latitude(random_));
  // The lambda returns true only because Timed stores the call's result, which cannot be void.
  Timed(Request_Kind::Wopr_Create, [&] {
    client_->Create_Wopr(wopr);
    return true;
  });
  has_wopr_ = true;
  sent_ = wopr;
  charge_ = Initial_Charge;
  destroyed_woprs_ = 0;
  captured_missiles_ = 0;
  destroyed_missiles_ = 0;
  // A new WOPR is expected to hold every city of the table.
  cities_ = rules_.Cities->size();
}

void Player::Play_Round(int missiles) {
  if (!has_wopr_) Create_Wopr();
  std::uniform_real_distribution<float> longitude(rules_.Area.West, rules_.Area.East);
  std::uniform_real_distribution<float> latitude(rules_.Area.South, rules_.Area.North);
  std::uniform_int_distribution<std::size_t> charge(0, std::size(Load_Charges) - 1);
  for (int i = 0; i < missiles; ++i) {
    Missile_Type missile;
    missile.Charge = Load_Charges[charge(random_)];
    // Missiles start from the WOPR's own position and aim at a uniformly random point of the play
    // area.
    missile.Position = sent_.Position;
    missile.Target = To_Gps(longitude(random_), latitude(random_));
    const bool armed =
        Timed(Request_Kind::Missile_Create, [&] { return client_->Create_Missile(missile); });
    if (!armed) {
      has_wopr_ = false;
      // The remaining missiles are still sent, and each must now also be refused.
      continue;
    }
    // Only this player creates WOPRs of its name: once gone, it stays gone.
    Check(has_wopr_, "MISSILE_CREATE true after it said there was no WOPR");
    // Charge is kept predicted only while it stays positive. From 150, a 100 missile leaves 50. A
    // second 100 would give -50, so it leaves the prediction at 50.
    if (charge_ - missile.Charge > 0.0) charge_ -= missile.Charge;
  }
  const Weapon_Manager enemies =
      Timed(Request_Kind::Enemy_Get, [&] { return client_->Get_Enemies(); });
  for (const Missile_Type& missile : enemies) {
    // With foreign enemies the list is fetched and timed but not checked.
    if (rules_.Foreign_Enemies) break;
    const std::string fault = Check_Load_Missile(rules_.Area, missile);
    Check(fault.empty(), "ENEMY_GET answered " + fault);
  }
  Timed(Request_Kind::Launch_All, [&] {
    client_->Launch_All();
    return true;
  });
  // After LAUNCH_ALL the surviving WOPR is expected to have gained Initial_Charge.
  if (has_wopr_) charge_ += Initial_Charge;
  Fetch_And_Check();
}

void Player::Fetch_And_Check() {
  const std::optional<Wopr_Type> wopr =
      Timed(Request_Kind::Wopr_Get, [&] { return client_->Get_Wopr(); });
  if (!wopr) {
    // The next Play_Round creates a new WOPR before arming.
    has_wopr_ = false;
    return;
  }
  Check(has_wopr_, "WOPR_GET found a WOPR after MISSILE_CREATE said there was none");
  const Wopr_Type& got = *wopr;
  Check(got.Name == To_Text<32>(name_), "WOPR_GET answered the WOPR of another name");
  // The charge is compared exactly, since the player alone changes it and mirrors every change.
  Check(got.Charge == charge_, "WOPR_GET answered the charge " + std::to_string(got.Charge) +
                                   " where " + std::to_string(charge_) + " was due");
  Check(got.Position == sent_.Position && got.Side == sent_.Side && got.Level == sent_.Level &&
            got.Active == sent_.Active && got.First_Stamp == sent_.First_Stamp &&
            got.Second_Stamp == sent_.Second_Stamp && got.Extra_Missiles == sent_.Extra_Missiles,
        "WOPR_GET answered fields that differ from those the WOPR was created with");
  Check(got.Destroyed_Woprs >= destroyed_woprs_ && got.Captured_Missiles >= captured_missiles_ &&
            got.Destroyed_Missiles >= destroyed_missiles_,
        "WOPR_GET answered counters that went down");
  // Cities can only be lost, so the count may fall but never rise above the last one seen.
  Check(got.Nations.size() <= cities_, "WOPR_GET answered cities that came back");
  const std::string cities = rules_.Cities->Check(got.Nations);
  Check(cities.empty(), cities);
  for (const Missile_Type& missile : got.Missiles) {
    const std::string fault = Check_Load_Missile(rules_.Area, missile);
    Check(fault.empty(), "WOPR_GET answered " + fault);
  }
  // These become the floors for the next round's checks.
  destroyed_woprs_ = got.Destroyed_Woprs;
  captured_missiles_ = got.Captured_Missiles;
  destroyed_missiles_ = got.Destroyed_Missiles;
  cities_ = got.Nations.size();
}

void Player::Leave() {
  // Destroying the client closes its socket, and Connected() turns false.
  client_.reset();
}

}  // namespace Kalvern::Load
