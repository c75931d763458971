// Hostile clients against the real server on loopback: each may end its own
// session, and nothing else. After (or while) each one does its worst, a
// newcomer and a player who stayed in session all along play a checked round:
// arm, fetch enemies, launch, fetch their WOPR.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/live_server.hpp"

namespace Kalvern::Robustness {
namespace {

using namespace std::chrono_literals;
using Load::Encoded;
using Load::Wire_Client;

Bytes Text_Header(std::int32_t first, std::int32_t last) {
  return Encoded(first) + Encoded(last);
}

// The fields of a WOPR before its city list: 93 bytes.
Bytes Wopr_Head() {
  const Bytes whole = Encoded(Wopr_Type{});
  return Bytes(whole.begin(), whole.begin() + 93);
}

Bytes Missile_Create(double charge) {
  Missile_Type missile;
  missile.Charge = charge;
  return Code(Command_Type::MISSILE_CREATE) + Encoded(missile);
}

// A WOPR answer from the server: its code, then the WOPR with every city.
std::size_t Wopr_Answer_Size(std::size_t cities) {
  return 1 + 110 + 232 * cities;
}

// Missiles armed by the first WOPR of `name` in the server's world.
std::size_t Missiles_Of(Live_Server& server, const std::string& name) {
  const Database::Wopr_Manager world = server.Server().Sgbd().Snapshot();
  const auto found = world.Find(To_Text<32>(name));
  return found ? world[*found].Missiles.size() : 0;
}

// Starts the process's peak resident memory again from what it holds now, so
// that a peak read later is this test's own.
void Reset_Peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Sends `count` copies of `element` in pieces of about 1 MB: the client itself
// never holds the whole list.
void Send_Repeated(Wire_Client& client, const Bytes& element, std::size_t count) {
  const std::size_t per_piece = std::max<std::size_t>(1, (1 << 20) / element.size());
  Bytes piece;
  for (std::size_t i = 0; i < per_piece; ++i)
    piece.insert(piece.end(), element.begin(), element.end());
  for (std::size_t sent = 0; sent < count; sent += per_piece) {
    const std::size_t now = std::min(per_piece, count - sent);
    client.Send_Raw(std::span<const std::uint8_t>(piece.data(), now * element.size()));
  }
}

// A WOPR's fields after its lists.
Bytes Wopr_Tail() {
  const Wopr_Type defaults;
  return Encoded(defaults.Level) + Bytes{defaults.Active};
}

class Hostile_Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(steady_.Join());
    ASSERT_TRUE(Wait_Until([&] { return server_.Sessions() == 1; }));
  }

  // A newcomer connects after the hostile client, so it is served only once
  // the hostile's session has started. The newcomer and the steady player
  // each play a round; then `hostile_sessions` hostile sessions must be left.
  void Expect_Others_Served(int hostile_sessions) {
    Good_Player newcomer(server_, "newcomer");
    ASSERT_NO_THROW(newcomer.Join());
    ASSERT_NO_THROW(newcomer.Play());
    ASSERT_NO_THROW(steady_.Play());
    EXPECT_TRUE(Wait_Until([&] { return server_.Sessions() == 2 + hostile_sessions; }))
        << server_.Sessions() << " sessions";
    newcomer.Leave();
    EXPECT_TRUE(Wait_Until([&] { return server_.Sessions() == 1 + hostile_sessions; }))
        << server_.Sessions() << " sessions";
  }

  // These attacks send a million requests from the one loopback address:
  // pacing them is tested on its own (fair_share_test.cpp), not here; nor
  // is the address's share of the world (world_share_test.cpp), which a
  // list of a million missiles passes.
  static Tolmane::Tolmane_Settings Unpaced() {
    Tolmane::Tolmane_Settings settings;
    settings.Requests_Per_Second = 0;
    settings.Address_Share = settings.World_Budget / 4;
    return settings;
  }

  Live_Server server_{Unpaced()};
  // From an address of its own: the hostile client's share is not its.
  Good_Player steady_{server_, "steady", "127.0.0.2"};
};

TEST_F(Hostile_Client, SilentClientKeepsOnlyItsOwnSessionWaiting) {
  Wire_Client silent(server_.Client());
  Expect_Others_Served(1);
  EXPECT_FALSE(silent.Answer_Waiting(0ms));
  silent.Close();
  EXPECT_TRUE(Wait_Until([&] { return server_.Sessions() == 1; }));
  EXPECT_NO_THROW(steady_.Play());
}

TEST_F(Hostile_Client, WoprSentOneByteAtATimeIsServedWhileOthersPlay) {
  Wire_Client slow(server_.Client());
  slow.Send_Raw(Login("slow"));
  std::uint8_t answer = 0;
  Read(slow.In(), answer);
  ASSERT_EQ(answer, 1);
  const Bytes request = Code(Command_Type::WOPR_CREATE) + Encoded(Wopr_Type{});
  std::thread dribble([&] {
    for (const std::uint8_t byte : request) {
      slow.Send_Raw(Bytes{byte});
      std::this_thread::sleep_for(4ms);
    }
  });
  Expect_Others_Served(1);
  dribble.join();
  Read(slow.In(), answer);
  EXPECT_EQ(answer, 1);
  const std::optional<Wopr_Type> wopr = slow.Get_Wopr();
  ASSERT_TRUE(wopr.has_value());
  EXPECT_EQ(wopr->Name, To_Text<32>("slow"));
  slow.Close();
  EXPECT_TRUE(Wait_Until([&] { return server_.Sessions() == 1; }));
}

TEST_F(Hostile_Client, HugeFreeTextEndsOnlyItsSessionWithoutTakingTheMemory) {
  constexpr std::int32_t Largest = std::numeric_limits<std::int32_t>::max();
  const Bytes name = Encoded(To_Free_Text(std::string(32, 'h')));
  const struct {
    const char* label;
    Bytes bytes;
  } cases[] = {
      {"name of 2,000,000,000 characters", Code(0) + Text_Header(1, 2'000'000'000)},
      {"password of 2,000,000,000 characters", Code(0) + name + Text_Header(1, 2'000'000'000)},
      {"name of the largest length", Code(0) + Text_Header(1, Largest)},
      {"name from index -5", Code(0) + Text_Header(-5, 2'000'000'000)},
  };
  for (const auto& hostile_case : cases) {
    SCOPED_TRACE(hostile_case.label);
    const std::int64_t peak = Peak_Kb();
    Wire_Client hostile(server_.Client());
    // A few characters follow; the connection stays open.
    hostile.Send_Raw(hostile_case.bytes + Bytes{'a', 'b', 'c'});
    Expect_Others_Served(0);
    EXPECT_FALSE(hostile.Answer_Waiting(0ms));
    if (Memory_Measured()) {
      EXPECT_LT(Peak_Kb() - peak, 64 * 1024);
    }
  }
}

TEST_F(Hostile_Client, HugeListCountsAreRefusedBeforeAnyElement) {
  constexpr std::uint32_t Largest = 2'147'483'647;
  const Bytes no_list = Encoded(std::uint32_t{0});
  const Bytes some_elements(500, 0x41);
  const struct {
    const char* label;
    Bytes request;  // after the login
  } ending[] = {
      {"WOPR_CREATE with 2,147,483,647 cities",
       Code(Command_Type::WOPR_CREATE) + Wopr_Head() + Encoded(Largest) + some_elements},
      {"WOPR_CREATE with 2,147,483,647 missiles",
       Code(Command_Type::WOPR_CREATE) + Wopr_Head() + no_list + Encoded(Largest) + some_elements},
      {"WOPR_CREATE with 1,000,001 missiles", Code(Command_Type::WOPR_CREATE) + Wopr_Head() +
                                                  no_list + Encoded(std::uint32_t{1'000'001}) +
                                                  some_elements},
      {"WOPR_CREATE with 2,147,483,647 extra missiles", Code(Command_Type::WOPR_CREATE) +
                                                            Wopr_Head() + no_list + no_list +
                                                            Encoded(Largest) + some_elements},
  };
  for (const auto& hostile_case : ending) {
    SCOPED_TRACE(hostile_case.label);
    const std::int64_t peak = Peak_Kb();
    Wire_Client hostile(server_.Client());
    hostile.Send_Raw(Login("hostile") + hostile_case.request);
    Expect_Others_Served(0);
    if (Memory_Measured()) {
      EXPECT_LT(Peak_Kb() - peak, 64 * 1024);
    }
  }

  // WOPR_GET answers every failure with the code 6 and goes on.
  Wire_Client hostile(server_.Client());
  hostile.Send_Raw(Login("hostile") + Code(Command_Type::WOPR_GET) + Wopr_Head() +
                   Encoded(Largest));
  std::uint8_t answer = 0;
  Read(hostile.In(), answer);
  EXPECT_EQ(answer, 1);
  Read(hostile.In(), answer);
  EXPECT_EQ(answer, 6);
  EXPECT_FALSE(hostile.Get_Wopr().has_value());  // still in session
  Expect_Others_Served(1);
}

TEST_F(Hostile_Client, CommandCode200EndsOnlyItsSession) {
  const struct {
    const char* label;
    Bytes bytes;
  } cases[] = {
      {"as the first command", Code(200) + Login("hostile")},
      {"after the login", Login("hostile") + Code(200) + Code(Command_Type::ENEMY_GET)},
      {"after a game command", Login("hostile") + Code(Command_Type::ENEMY_GET) + Code(200)},
  };
  for (const auto& hostile_case : cases) {
    SCOPED_TRACE(hostile_case.label);
    Wire_Client hostile(server_.Client());
    hostile.Send_Raw(hostile_case.bytes);
    Expect_Others_Served(0);
  }
}

// Sends `count` missiles of charge 0 one MISSILE_CREATE at a time while
// another thread reads the answers. Every one is armed: a charge of 0 costs
// nothing. The memory the world holds grows with the missiles and no more.
// With a third player's missile armed too, the others hold more missiles
// than one list can: ENEMY_GET still answers its 40,000.
TEST_F(Hostile_Client, MillionMissilesOfChargeZeroKeepOthersServed) {
  // Under the sanitizers every call costs several times more: a tenth will do.
  const std::size_t count = Sanitized() ? 100'000 : 1'000'000;
  const std::int64_t peak = Peak_Kb();
  Wire_Client hostile(server_.Client());
  std::atomic<std::size_t> answered{0};
  std::atomic<bool> all_true{true};
  std::thread reader([&] {
    std::uint8_t answers[4096];
    const std::size_t expected = count + 2;  // the login and WOPR_CREATE first
    while (answered < expected) {
      const std::size_t got =
          hostile.In().Get(answers, std::min(sizeof answers, expected - answered));
      if (got == 0) break;
      for (std::size_t i = 0; i < got; ++i) all_true = all_true && answers[i] == 1;
      answered += got;
    }
  });
  std::thread sender([&] {
    hostile.Send_Raw(Login("hostile") + Code(Command_Type::WOPR_CREATE) + Encoded(Wopr_Type{}));
    Bytes chunk;
    const Bytes one = Missile_Create(0.0);
    for (int i = 0; i < 10'000; ++i) chunk.insert(chunk.end(), one.begin(), one.end());
    for (std::size_t sent = 0; sent < count; sent += 10'000) hostile.Send_Raw(chunk);
  });
  Expect_Others_Served(1);  // while the missiles pour in
  sender.join();
  reader.join();
  EXPECT_EQ(answered, count + 2);
  EXPECT_TRUE(all_true);
  EXPECT_EQ(Missiles_Of(server_, "hostile"), count);
  if (!Sanitized()) {
    // 64 bytes a missile in memory, twice over while the list grows.
    EXPECT_LT(Peak_Kb() - peak, static_cast<std::int64_t>(count * 128 / 1024 + 64 * 1024));
  }

  Good_Player third(server_, "third");
  ASSERT_NO_THROW(third.Join());
  Missile_Type aimed;
  aimed.Charge = 10.0;
  ASSERT_TRUE(third.Client().Create_Missile(aimed));
  EXPECT_EQ(steady_.Client().Get_Enemies().size(), std::min<std::size_t>(count + 1, 40'000));
  EXPECT_NO_THROW(steady_.Play());
  third.Leave();
  hostile.Close();
  EXPECT_TRUE(Wait_Until([&] { return server_.Sessions() == 1; }));
}

// The most missiles a WOPR may hold, sent in one WOPR_CREATE, then one more:
// that one ends the hostile session, and only it.
TEST_F(Hostile_Client, FullMissileListThenOneMoreEndsOnlyThatSession) {
  constexpr std::uint32_t Most = 1'000'000;
  const std::int64_t peak = Peak_Kb();
  Wire_Client hostile(server_.Client());
  std::thread sender([&] {
    hostile.Send_Raw(Login("hostile") + Code(Command_Type::WOPR_CREATE) + Wopr_Head() +
                     Encoded(std::uint32_t{0}) + Encoded(Most));
    Missile_Type missile;
    missile.Charge = 0.0;
    const Bytes one = Encoded(missile);
    Bytes chunk;
    for (int i = 0; i < 10'000; ++i) chunk.insert(chunk.end(), one.begin(), one.end());
    for (std::uint32_t sent = 0; sent < Most; sent += 10'000) hostile.Send_Raw(chunk);
    const Wopr_Type defaults;
    hostile.Send_Raw(Encoded(std::uint32_t{0}) + Encoded(defaults.Level) + Bytes{defaults.Active});
  });
  std::uint8_t answer = 0;
  Read(hostile.In(), answer);
  EXPECT_EQ(answer, 1);  // login
  Read(hostile.In(), answer);
  EXPECT_EQ(answer, 1);  // WOPR_CREATE
  sender.join();
  EXPECT_EQ(Missiles_Of(server_, "hostile"), Most);
  EXPECT_EQ(steady_.Client().Get_Enemies().size(), 40'000U);

  hostile.Send_Raw(Missile_Create(0.0));
  Expect_Others_Served(0);
  EXPECT_FALSE(hostile.Answer_Waiting(0ms));
  EXPECT_EQ(Missiles_Of(server_, "hostile"), Most);
  if (!Sanitized()) {
    // The registry's copy and the session's working copy, 64 MB each.
    EXPECT_LT(Peak_Kb() - peak, 320 * 1024);
  }
}

// Closes the connection after every prefix of the messages that carry a
// value: the login's texts, a WOPR with one city and one missile in each
// list, a missile, and a WOPR_GET request.
TEST_F(Hostile_Client, ClosingInTheMiddleOfAnyValueEndsOnlyThatSession) {
  Wopr_Type wopr;
  wopr.Nations.Append(Nation_Type{});
  wopr.Missiles.Append(Missile_Type{});
  wopr.Extra_Missiles.Append(Missile_Type{});
  const Bytes login = Login("hostile");
  const Bytes create = Code(Command_Type::WOPR_CREATE) + Encoded(wopr);
  ASSERT_EQ(create.size(), 1U + 456U);
  const Bytes missile = Missile_Create(10.0);
  const Bytes get = Code(Command_Type::WOPR_GET) + Encoded(Wopr_Type{});

  const struct {
    const char* value;
    Bytes message;
    std::size_t cut;  // bytes of the message sent before closing
  } cuts[] = {
      {"login: first index of the name", login, 3},
      {"login: last index of the name", login, 7},
      {"login: characters of the name", login, 20},
      {"login: bounds of the password", login, 45},
      {"login: characters of the password", login, 70},
      {"WOPR: Name", login + create, login.size() + 1 + 10},
      {"WOPR: Position, a float", login + create, login.size() + 1 + 34},
      {"WOPR: Charge, a double", login + create, login.size() + 1 + 60},
      {"WOPR: First_Stamp", login + create, login.size() + 1 + 68},
      {"WOPR: Second_Stamp", login + create, login.size() + 1 + 76},
      {"WOPR: Destroyed_Woprs", login + create, login.size() + 1 + 82},
      {"WOPR: Captured_Missiles", login + create, login.size() + 1 + 86},
      {"WOPR: Destroyed_Missiles", login + create, login.size() + 1 + 90},
      {"WOPR: before Side", login + create, login.size() + 1 + 92},
      {"WOPR: count of cities", login + create, login.size() + 1 + 95},
      {"WOPR: a city's Name", login + create, login.size() + 1 + 150},
      {"WOPR: a city's Position", login + create, login.size() + 1 + 300},
      {"WOPR: a city's Population", login + create, login.size() + 1 + 325},
      {"WOPR: count of missiles", login + create, login.size() + 1 + 331},
      {"WOPR: before a missile's Active", login + create, login.size() + 1 + 333},
      {"WOPR: a missile's Charge", login + create, login.size() + 1 + 338},
      {"WOPR: a missile's Position", login + create, login.size() + 1 + 350},
      {"WOPR: a missile's Target", login + create, login.size() + 1 + 380},
      {"WOPR: count of extra missiles", login + create, login.size() + 1 + 392},
      {"WOPR: an extra missile", login + create, login.size() + 1 + 420},
      {"WOPR: Level", login + create, login.size() + 1 + 453},
      {"WOPR: before Active", login + create, login.size() + 1 + 455},
      {"missile: before Active", login + missile, login.size() + 1},
      {"missile: Charge", login + missile, login.size() + 5},
      {"missile: Position", login + missile, login.size() + 20},
      {"missile: Target", login + missile, login.size() + 50},
      {"WOPR_GET request: Charge", login + get, login.size() + 1 + 60},
      {"WOPR_GET request: before Active", login + get, login.size() + 1 + 109},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.value);
    ASSERT_LT(cut.cut, cut.message.size());
    {
      Wire_Client hostile(server_.Client());
      hostile.Send_Raw(Bytes(cut.message.begin(), cut.message.begin() + cut.cut));
    }
    Expect_Others_Served(0);
  }
}

// A client that sends WOPR_GET after WOPR_GET and reads nothing: its session
// blocks on a full socket, without the world's lock, while the others play.
TEST_F(Hostile_Client, ClientThatNeverReadsBlocksOnlyItsOwnSession) {
  // Far more answer bytes than any socket buffers hold.
  constexpr std::size_t Requests = 100;
  Load::Client_Options options = server_.Client();
  options.Receive_Buffer = 16 * 1024;
  Wire_Client hostile(options);
  Bytes requests = Login("hostile") + Code(Command_Type::WOPR_CREATE) + Encoded(Wopr_Type{});
  for (std::size_t i = 0; i < Requests; ++i) {
    requests = requests + Code(Command_Type::WOPR_GET) + Encoded(Wopr_Type{});
  }
  hostile.Send_Raw(requests);
  const std::size_t answers =
      2 + Requests * Wopr_Answer_Size(server_.Server().All_Populations().size());
  // The session is stuck once its answers stop arriving.
  std::size_t unread = 0;
  ASSERT_TRUE(Wait_Until([&] {
    const std::size_t before = hostile.Unread_Bytes();
    std::this_thread::sleep_for(100ms);
    unread = hostile.Unread_Bytes();
    return unread > 0 && unread == before;
  }));
  EXPECT_LT(unread, answers);

  Expect_Others_Served(1);
  EXPECT_EQ(hostile.Unread_Bytes(), unread);  // still stuck
  hostile.Close();
  EXPECT_TRUE(Wait_Until([&] { return server_.Sessions() == 1; }));
  EXPECT_NO_THROW(steady_.Play());
}

// Requests whose lists the server never uses: a WOPR_CREATE carrying
// 1,000,000 cities (232 MB) and a WOPR_GET carrying 1,000,000 cities and
// 1,000,000 missiles in each list. Both are read to their end and answered
// as if the lists were empty, holding no more memory than a few buffers.
TEST_F(Hostile_Client, MillionCityRequestsAreReadInConstantMemory) {
  constexpr std::uint32_t Million = 1'000'000;
  Wire_Client hostile(server_.Client());
  Reset_Peak();
  const std::int64_t before = Rss_Kb();
  std::thread sender([&] {
    hostile.Send_Raw(Login("hostile") + Code(Command_Type::WOPR_CREATE) + Wopr_Head() +
                     Encoded(Million));
    Send_Repeated(hostile, Encoded(Nation_Type{}), Million);
    hostile.Send_Raw(Encoded(std::uint32_t{0}) + Encoded(std::uint32_t{0}) + Wopr_Tail());
    hostile.Send_Raw(Code(Command_Type::WOPR_GET) + Wopr_Head() + Encoded(Million));
    Send_Repeated(hostile, Encoded(Nation_Type{}), Million);
    for (int list = 0; list < 2; ++list) {
      hostile.Send_Raw(Encoded(Million));
      Send_Repeated(hostile, Encoded(Missile_Type{}), Million);
    }
    hostile.Send_Raw(Wopr_Tail());
  });
  Expect_Others_Served(1);  // while the lists pour in
  std::uint8_t answer = 0;
  Read(hostile.In(), answer);
  EXPECT_EQ(answer, 1);  // login
  Read(hostile.In(), answer);
  EXPECT_EQ(answer, 1);  // WOPR_CREATE: registered with the loaded cities
  Read(hostile.In(), answer);
  EXPECT_EQ(answer, 2);  // WOPR_GET: the registered WOPR
  Wopr_Type got;
  Read(hostile.In(), got);
  sender.join();
  EXPECT_EQ(got.Nations, server_.Server().All_Populations());
  EXPECT_TRUE(got.Missiles.empty());
  EXPECT_TRUE(got.Extra_Missiles.empty());
  if (Memory_Measured()) {
    EXPECT_LT(Peak_Kb() - before, 32 * 1024);
  }
}

// An address that passes its share of the world's budget (a sixteenth of
// it; no reserve here) gets false, and its session goes on: a WOPR_CREATE
// of 1,000,000 missiles is read to its end and dropped, then missiles are
// armed up to the last byte of the share and refused past it.
TEST_F(Hostile_Client, PastTheBudgetRequestsAreRefusedAndTheSessionGoesOn) {
  constexpr std::uint64_t Budget = 64ULL << 20;
  // From an address of its own: the other players' WOPRs are not its.
  const Database::Share_Key address = "127.0.0.3";
  server_.Server().Sgbd().Set_World_Budget(Budget);
  server_.Server().Sgbd().Set_Shares(std::nullopt, 0);
  const std::uint64_t room = server_.Server().Sgbd().Room(To_Text<32>("hostile"), address);
  ASSERT_EQ(room, Budget / Database::Default_Address_Part);
  const std::uint32_t fitting =
      static_cast<std::uint32_t>((room - Database::Wopr_Bytes) / Database::Missile_Bytes);
  Missile_Type free_missile;
  free_missile.Charge = 0.0;

  Load::Client_Options from = server_.Client();
  from.Source_Address = address;
  Wire_Client hostile(from);
  Reset_Peak();
  const std::int64_t before = Rss_Kb();
  std::thread sender([&] {
    hostile.Send_Raw(Login("hostile"));
    for (const std::uint32_t count : {std::uint32_t{1'000'000}, fitting - 3}) {
      hostile.Send_Raw(Code(Command_Type::WOPR_CREATE) + Wopr_Head() + Encoded(std::uint32_t{0}) +
                       Encoded(count));
      Send_Repeated(hostile, Encoded(free_missile), count);
      hostile.Send_Raw(Encoded(std::uint32_t{0}) + Wopr_Tail());
    }
    for (int i = 0; i < 10; ++i)
      hostile.Send_Raw(Code(Command_Type::MISSILE_CREATE) + Encoded(free_missile));
  });
  Expect_Others_Served(1);
  const std::uint8_t expected[] = {1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  for (const std::uint8_t wanted : expected) {
    std::uint8_t answer = 9;
    Read(hostile.In(), answer);
    EXPECT_EQ(answer, wanted);
  }
  sender.join();
  // The refused million cost nothing; the registered WOPR is the share.
  if (!Sanitized()) {
    EXPECT_LT(Peak_Kb() - before, static_cast<std::int64_t>(2 * room / 1024 + 16 * 1024));
  }
  EXPECT_EQ(Missiles_Of(server_, "hostile"), fitting);
  EXPECT_EQ(server_.Server().Sgbd().Room(To_Text<32>("hostile"), address),
            (room - Database::Wopr_Bytes) % Database::Missile_Bytes);
  const std::optional<Wopr_Type> kept = hostile.Get_Wopr();  // still in session
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Missiles.size(), fitting);
  EXPECT_NO_THROW(steady_.Play());
}

}  // namespace
}  // namespace Kalvern::Robustness
