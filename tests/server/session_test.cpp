// The whole game over loopback TCP against the server object in process: a
// free port, a temporary folder with its own users.bin and a
// small table of cities.
#include <gtest/gtest.h>
#include <poll.h>

#include <limits>
#include <memory>
#include <thread>

#include "core/kalvern.hpp"
#include "server/kalvern-tolmane.hpp"
#include "tests/server/server_test_support.hpp"
#include "tests/server/small_world.hpp"

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Testing::Read_File;
using Testing::Temp_Dir;
using Testing::Test_Client;
using Testing::Wait_For_Lines;

using Testing::Missile;
using Testing::Paris;

std::string Padded(const std::string& name) {
  return name + std::string(32 - name.size(), ' ');
}
std::string Wait_Line(const std::string& name) {
  return "Wait command for " + Padded(name);
}

std::vector<std::uint8_t> Encoded(auto... values) {
  Memory_Sink sink;
  (Write(sink, values), ...);
  return sink.Bytes();
}

class Game : public ::testing::Test {
 protected:
  Game() {
    const Tolmane_Settings settings = Testing::Small_World_Settings(dir_);
    Line_Capture quiet;  // the loader's lines
    server_ = std::make_unique<Tolmane_Server>(settings);
    runner_ = std::thread([this] { server_->Run(); });
  }
  ~Game() override { End_Server(); }

  // Ends the server and every session, so that no session thread prints
  // any more. Also done at the end of every test.
  void End_Server() {
    if (!runner_.joinable()) return;
    server_->Stop();
    runner_.join();
    server_->Finish();
  }

  // Every thread's lines from now on, captured until the test's server has
  // ended: a session may still print after the test's last answer.
  Line_Capture& Capture_All_Lines() { return capture_.emplace(Line_Capture::Scope::All_Threads); }

  std::unique_ptr<Test_Client> Connect() { return std::make_unique<Test_Client>(server_->Port()); }

  // A logged-in client; the login answer checked.
  std::unique_ptr<Test_Client> Player(const std::string& name, const std::string& pass = "pw") {
    auto client = Connect();
    client->Send_Login(name, pass);
    EXPECT_EQ(client->Receive_Byte(), 1) << name;
    return client;
  }

  static void Create(Test_Client& client, const Wopr_Type& wopr) {
    client.Send_Bytes(Encoded(static_cast<std::uint8_t>(Command_Type::WOPR_CREATE), wopr));
    EXPECT_EQ(client.Receive_Byte(), 1);
  }
  static bool Arm(Test_Client& client, const Missile_Type& missile) {
    client.Send_Bytes(Encoded(static_cast<std::uint8_t>(Command_Type::MISSILE_CREATE), missile));
    return client.Receive_Byte() == 1;
  }
  // The WOPR of the client's user, or nothing when the answer is the code 6.
  static std::optional<Wopr_Type> Get(Test_Client& client) {
    client.Send_Bytes(Encoded(static_cast<std::uint8_t>(Command_Type::WOPR_GET), Wopr_Type()));
    const std::uint8_t code = client.Receive_Byte();
    if (code == 6) return std::nullopt;
    EXPECT_EQ(code, 2);
    Wopr_Type wopr;
    Read(client.In(), wopr);
    return wopr;
  }

  // A session has ended when the slot's socket gets closed: that happens when a
  // later connection reclaims the slot. Connects (and keeps) new clients until
  // `client` sees its connection closed.
  void Expect_Session_Ended(Test_Client& client) {
    std::vector<std::unique_ptr<Test_Client>> newcomers;
    for (int attempt = 0; attempt < 50; ++attempt) {
      newcomers.push_back(Connect());
      pollfd entry{client.Socket(), POLLIN, 0};
      if (::poll(&entry, 1, 200) == 1) {
        EXPECT_TRUE(client.Closed_By_Peer());
        return;
      }
    }
    ADD_FAILURE() << "the session did not end";
  }

  Temp_Dir dir_;
  std::optional<Line_Capture> capture_;  // outlives the server
  std::unique_ptr<Tolmane_Server> server_;
  std::thread runner_;
};

TEST_F(Game, First_Login_Registers_The_Name_With_Blank_Padding) {
  auto client = Player("alice", "secret");
  EXPECT_EQ(Read_File(dir_.File("users.bin")), Padded("alice") + "secret" + std::string(34, ' '));
  // The same name and password again: true, nothing added.
  auto again = Player("alice", "secret");
  EXPECT_EQ(Read_File(dir_.File("users.bin")).size(), 72U);
  // A name longer than 32 characters is cut to 32.
  auto longer = Player(std::string(40, 'n'), "x");
  EXPECT_EQ(Read_File(dir_.File("users.bin")).substr(72, 32), std::string(32, 'n'));
}

TEST_F(Game, A_Wrong_Password_Gets_False_Then_The_Connection_Is_Closed) {
  auto owner = Player("alice", "secret");
  auto intruder = Connect();
  intruder->Send_Login("alice", "guess");
  EXPECT_EQ(intruder->Receive_Byte(), 0);
  EXPECT_TRUE(intruder->Closed_By_Peer());
  // The account still answers its owner.
  EXPECT_EQ(Get(*owner), std::nullopt);
}

TEST_F(Game, A_First_Command_Other_Than_Login_Closes_The_Connection_Unanswered) {
  // WOPR_GET, MISSILE_CREATE, LAUNCH_ALL, LOGOUT, and codes that name no command.
  for (const std::uint8_t code : {2, 3, 4, 6, 7, 200}) {
    auto client = Connect();
    client->Send_Bytes({code});
    EXPECT_TRUE(client->Closed_By_Peer()) << static_cast<int>(code);
  }
}

TEST_F(Game, Creates_And_Gets_A_Wopr_With_Exact_Answers_And_Lines) {
  Line_Capture& capture = Capture_All_Lines();
  auto client = Player("alice");
  // No WOPR yet: the single byte 06.
  EXPECT_EQ(Get(*client), std::nullopt);

  Wopr_Type sent;
  sent.Charge = 0.0;
  sent.Destroyed_Woprs = 7;
  sent.Captured_Missiles = 8;
  sent.Destroyed_Missiles = 9;
  sent.Side = 3;
  sent.Level = 11;
  sent.Position = To_Gps(-3.5F, 40.25F);
  sent.Extra_Missiles.Append(Missile(5.0, Paris));
  Create(*client, sent);

  const std::optional<Wopr_Type> got = Get(*client);
  ASSERT_TRUE(got);
  EXPECT_EQ(View(got->Name), Padded("alice"));
  EXPECT_EQ(got->Charge, 900.0);
  EXPECT_EQ(got->Destroyed_Woprs, 0);
  EXPECT_EQ(got->Captured_Missiles, 0);
  EXPECT_EQ(got->Destroyed_Missiles, 0);
  EXPECT_EQ(got->Side, 3);
  EXPECT_EQ(got->Level, 11U);
  EXPECT_EQ(got->First_Stamp, sent.First_Stamp);
  EXPECT_EQ(got->Position, sent.Position);
  EXPECT_EQ(got->Extra_Missiles, sent.Extra_Missiles);
  ASSERT_EQ(got->Nations.size(), 3U);  // every loaded city
  EXPECT_EQ(Trimmed(got->Nations[0].Name), "Paris");
  EXPECT_EQ(got->Nations[0].Position, Paris);
  EXPECT_EQ(Trimmed(got->Nations[2].Name), "New York");
  EXPECT_EQ(server_->All_Populations(), got->Nations);

  const std::string name = Padded("alice");
  const std::vector<std::string> expected = {
      Wait_Line("alice"),       "Getting wopr in database", "Getting wopr for " + name,
      "Getting wopr failled",   Wait_Line("alice"),         "New wopr",
      Wait_Line("alice"),       "Getting wopr in database", "Getting wopr for " + name,
      "Check wopr for " + name, "Getting wopr success",     "Wopr Sended",
      Wait_Line("alice")};
  EXPECT_EQ(Wait_For_Lines(capture, expected.size()), expected);
}

// A name holding control bytes, or control characters in UTF-8, prints each
// as one '?' in every line that shows it; the account and the WOPR keep the
// name as it was sent.
TEST_F(Game, Control_Bytes_Of_A_Name_Print_As_Question_Marks_And_Are_Kept) {
  const struct {
    std::string sent;
    std::string printed;
  } names[] = {
      {"mallory\nNew wopr", "mallory?New wopr"},
      {"\x1b[2J\x1b[Hroot", "?[2J?[Hroot"},
      {"tab\there\r", "tab?here?"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"del\x7f\x1f", "del??"},
      {"caf\xc3\xa9 ~", "caf\xc3\xa9 ~"},  // bytes from 128 up, and '~', unchanged
      {"c1\xc2\x85line\xc2\x9b"
       "2J\xc2\x80\xc2\x9f",
       "c1?line?2J??"},
      {"rtl\xe2\x80\xae"
       "evil\xe2\x80\xac",
       "rtl?evil?"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xd8\x9c", "??????"},
      // Their neighbours print as they are: U+00A0, U+200D, U+202F, U+2065, U+206A.
      {"nbsp\xc2\xa0zwj\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "nbsp\xc2\xa0zwj\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // U+202E cut by the name's 32 bytes is no control any more.
      {std::string(30, 'x') + "\xe2\x80\xae", std::string(30, 'x') + "\xe2\x80"},
  };
  std::vector<std::string> checks;  // the registry's scan passes every earlier WOPR
  Line_Capture& capture = Capture_All_Lines();
  for (const auto& name : names) {
    SCOPED_TRACE(name.printed);
    capture.Clear();  // the previous session has printed its last line
    auto client = Player(name.sent);
    Create(*client, Wopr_Type());
    const std::optional<Wopr_Type> wopr = Get(*client);
    ASSERT_TRUE(wopr.has_value());
    EXPECT_EQ(wopr->Name, To_Text<32>(name.sent));
    // The 32 characters of the name, blank padded, as printed.
    const std::string printed =
        name.printed + std::string(32 - std::min<std::size_t>(name.sent.size(), 32), ' ');
    const std::string wait = "Wait command for " + printed;
    checks.push_back("Check wopr for " + printed);
    std::vector<std::string> expected = {wait, "New wopr", wait, "Getting wopr in database",
                                         "Getting wopr for " + printed};
    expected.insert(expected.end(), checks.begin(), checks.end());
    expected.insert(expected.end(), {"Getting wopr success", "Wopr Sended", wait});
    EXPECT_EQ(Wait_For_Lines(capture, expected.size()), expected);
  }
  // Stored as sent: the same raw name logs in again with its password.
  EXPECT_NE(Read_File(dir_.File("users.bin")).find("mallory\nNew wopr"), std::string::npos);
  auto again = Player("mallory\nNew wopr");
}

TEST_F(Game, Logout_And_Login_Inside_The_Loop_Change_Nothing) {
  Line_Capture& capture = Capture_All_Lines();
  auto client = Player("alice");
  client->Send_Code(Command_Type::LOGOUT);
  client->Send_Code(Command_Type::LOGIN);
  client->Send_Code(Command_Type::ENEMY_GET);  // still alice's session, answered
  EXPECT_EQ(client->Receive_Byte(), 0);
  const std::vector<std::string> expected(4, Wait_Line("alice"));
  EXPECT_EQ(Wait_For_Lines(capture, expected.size()), expected);
}

TEST_F(Game, A_Failing_Wopr_Get_Answers_Code_6_And_The_Session_Goes_On) {
  Line_Capture& capture = Capture_All_Lines();
  auto client = Player("alice");
  // A WOPR whose missile list claims 1,000,001 elements: refused while read.
  Memory_Sink request;
  Write(request, static_cast<std::uint8_t>(Command_Type::WOPR_GET));
  const std::vector<std::uint8_t> whole = Encoded(Wopr_Type());
  request.Put(whole.data(), 93);  // up to the city list
  Write(request, std::uint32_t{0});
  Write(request, std::uint32_t{1'000'001});
  client->Send_Bytes(request.Bytes());
  EXPECT_EQ(client->Receive_Byte(), 6);
  // The session reads on: the next command is answered.
  client->Send_Code(Command_Type::ENEMY_GET);
  EXPECT_EQ(client->Receive_Byte(), 0);
  const std::vector<std::string> expected = {
      Wait_Line("alice"), "Getting wopr in database",
      std::string(33, ' ') + "Exception in tolmane : Wopr_Get faillure.", Wait_Line("alice"),
      Wait_Line("alice")};
  EXPECT_EQ(Wait_For_Lines(capture, expected.size()), expected);
  EXPECT_EQ(expected[2].size(), 74U);
}

TEST_F(Game, Arms_Missiles_Out_Of_The_Charge) {
  auto client = Player("alice");
  EXPECT_FALSE(Arm(*client, Missile(10.0, Paris)));  // no WOPR: 00
  Create(*client, Wopr_Type());
  EXPECT_TRUE(Arm(*client, Missile(899.5, Paris)));
  // Refused for want of charge, and still answered true.
  EXPECT_TRUE(Arm(*client, Missile(1.0, Paris)));
  const std::optional<Wopr_Type> wopr = Get(*client);
  ASSERT_TRUE(wopr);
  EXPECT_EQ(wopr->Charge, 0.5);
  ASSERT_EQ(wopr->Missiles.size(), 1U);
  EXPECT_EQ(wopr->Missiles[0].Charge, 899.5);
}

TEST_F(Game, Enemy_Get_Answers_False_Alone_Or_True_With_The_Missiles) {
  auto alice = Player("alice");
  alice->Send_Code(Command_Type::ENEMY_GET);
  EXPECT_EQ(alice->Receive_Byte(), 0);

  auto bob = Player("bob");
  Create(*bob, Wopr_Type());
  const Missile_Type first = Missile(10.0, Paris, To_Gps(1.0F, 1.0F));
  const Missile_Type second = Missile(20.0, To_Gps(5.0F, 5.0F));
  ASSERT_TRUE(Arm(*bob, first));
  ASSERT_TRUE(Arm(*bob, second));
  Weapon_Manager armed;
  armed.Append(first);
  armed.Append(second);

  alice->Send_Code(Command_Type::ENEMY_GET);
  std::vector<std::uint8_t> answer(1 + 4 + 2 * 57);
  Get_Exact(alice->In(), answer.data(), answer.size());
  EXPECT_EQ(answer, Encoded(std::uint8_t{1}, armed));
  // A player's own missiles are no enemies.
  bob->Send_Code(Command_Type::ENEMY_GET);
  EXPECT_EQ(bob->Receive_Byte(), 0);
}

TEST_F(Game, Launch_Answers_True_First_Even_Without_A_Wopr) {
  Line_Capture& capture = Capture_All_Lines();
  auto client = Player("alice");
  client->Send_Code(Command_Type::LAUNCH_ALL);
  EXPECT_EQ(client->Receive_Byte(), 1);
  const std::vector<std::string> expected = {Wait_Line("alice"), "Tolmane : launch Logname",
                                             "End Launch all", "Tolmane : launch Logname OK",
                                             Wait_Line("alice")};
  EXPECT_EQ(Wait_For_Lines(capture, expected.size()), expected);
}

// From connection to outcome: bob's WOPR stands in Paris, alice fires at it.
TEST_F(Game, A_Launch_Destroys_The_Enemy_And_The_City_It_Covers) {
  auto bob = Player("bob");
  Wopr_Type bob_wopr;
  bob_wopr.Position = Paris;
  Create(*bob, bob_wopr);

  auto alice = Player("alice");
  Wopr_Type alice_wopr;
  alice_wopr.Position = To_Gps(-150.0F, -60.0F);
  Create(*alice, alice_wopr);
  ASSERT_TRUE(Arm(*alice, Missile(100.0, Paris, alice_wopr.Position)));

  alice->Send_Code(Command_Type::LAUNCH_ALL);
  EXPECT_EQ(alice->Receive_Byte(), 1);
  const std::optional<Wopr_Type> outcome = Get(*alice);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Destroyed_Woprs, 1);
  EXPECT_EQ(outcome->Charge, 800.0 + 900.0);
  bool paris_left = false;
  outcome->Nations.For_Each(
      [&](const Nation_Type& city) { paris_left |= Trimmed(city.Name) == "Paris"; });
  EXPECT_FALSE(paris_left);
  EXPECT_EQ(Get(*bob), std::nullopt);  // bob's WOPR is gone
}

// A record out of the blast test's range would make every later launch that
// reaches it fail, for every player: such WOPRs and missiles are refused, the
// session goes on, and the others' launches still work.
TEST_F(Game, Records_Out_Of_Range_Are_Refused_So_Launches_Keep_Working) {
  Gps_Coordonates_Type beyond_pole = Paris;
  beyond_pole.Lat.Degrees = 95.0F;
  Gps_Coordonates_Type no_longitude = Paris;
  no_longitude.Long.Seconds = std::numeric_limits<float>::quiet_NaN();
  Gps_Coordonates_Type past_180 = Paris;
  past_180.Long.Degrees = 180.0F;
  past_180.Long.Minutes = 30.0F;

  Line_Capture& capture = Capture_All_Lines();
  auto bad = Player("bad");
  for (const Gps_Coordonates_Type& position : {beyond_pole, no_longitude, past_180}) {
    Wopr_Type standing;
    standing.Position = position;
    Wopr_Type armed;
    armed.Missiles.Append(Missile(1.0, Paris, position));
    Wopr_Type aiming;
    aiming.Missiles.Append(Missile(1.0, position, Paris));
    for (const Wopr_Type& wopr : {standing, armed, aiming}) {
      bad->Send_Bytes(Encoded(static_cast<std::uint8_t>(Command_Type::WOPR_CREATE), wopr));
      EXPECT_EQ(bad->Receive_Byte(), 0);
    }
  }
  // The login's wait line, then a refusal and a wait line for each of the nine.
  std::vector<std::string> expected = {Wait_Line("bad")};
  for (int i = 0; i < 9; ++i) {
    expected.push_back("Bad comportment.");
    expected.push_back(Wait_Line("bad"));
  }
  EXPECT_EQ(Wait_For_Lines(capture, expected.size()), expected);
  EXPECT_EQ(Get(*bad), std::nullopt);
  Create(*bad, Wopr_Type());
  for (const Gps_Coordonates_Type& position : {beyond_pole, no_longitude, past_180}) {
    EXPECT_FALSE(Arm(*bad, Missile(1.0, Paris, position)));
    EXPECT_FALSE(Arm(*bad, Missile(1.0, position, Paris)));
  }
  const std::optional<Wopr_Type> kept = Get(*bad);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Missiles.empty());
  EXPECT_EQ(kept->Charge, 900.0);

  // Another player's launch reaches bad's WOPR (it stands at 0, 0).
  auto alice = Player("alice");
  Wopr_Type far_away;
  far_away.Position = To_Gps(-150.0F, -60.0F);
  Create(*alice, far_away);
  ASSERT_TRUE(Arm(*alice, Missile(100.0, Gps_Coordonates_Type{}, far_away.Position)));
  alice->Send_Code(Command_Type::LAUNCH_ALL);
  EXPECT_EQ(alice->Receive_Byte(), 1);
  const std::optional<Wopr_Type> outcome = Get(*alice);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Destroyed_Woprs, 1);
  EXPECT_EQ(Get(*bad), std::nullopt);
}

// Past the world's budget (here an account's share is one WOPR and three
// missiles), WOPR_CREATE answers false with "Bad comportment.", MISSILE_CREATE
// answers false, nothing registered changes and the session goes on.
TEST_F(Game, Past_The_Budget_Creates_And_Arms_Are_Refused_And_The_Session_Goes_On) {
  // The address's share: one WOPR and three missiles; nothing kept for
  // newcomers.
  server_->Sgbd().Set_World_Budget(8 * (Database::Wopr_Bytes + 3 * Database::Missile_Bytes));
  server_->Sgbd().Set_Shares(Database::Wopr_Bytes + 3 * Database::Missile_Bytes, 0);
  Line_Capture& capture = Capture_All_Lines();
  auto client = Player("alice");
  const auto wopr_with = [](int missiles, int extra) {
    Wopr_Type wopr;
    for (int i = 0; i < missiles; ++i) wopr.Missiles.Append(Missile(1.0, Paris));
    for (int i = 0; i < extra; ++i) wopr.Extra_Missiles.Append(Missile(2.0, Paris));
    return wopr;
  };
  const struct {
    const char* label;
    std::vector<std::uint8_t> request;
    std::uint8_t answer;
  } steps[] = {
      {"a WOPR with four missiles in its two lists",
       Encoded(static_cast<std::uint8_t>(Command_Type::WOPR_CREATE), wopr_with(2, 2)), 0},
      {"with three, to the last byte of the share",
       Encoded(static_cast<std::uint8_t>(Command_Type::WOPR_CREATE), wopr_with(2, 1)), 1},
      {"a missile more",
       Encoded(static_cast<std::uint8_t>(Command_Type::MISSILE_CREATE), Missile(1.0, Paris)), 0},
      {"a missile the charge does not pay for, which costs nothing",
       Encoded(static_cast<std::uint8_t>(Command_Type::MISSILE_CREATE), Missile(5'000.0, Paris)),
       1},
      {"a WOPR more", Encoded(static_cast<std::uint8_t>(Command_Type::WOPR_CREATE), Wopr_Type()),
       0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    client->Send_Bytes(step.request);
    EXPECT_EQ(client->Receive_Byte(), step.answer);
  }
  const std::vector<std::string> expected = {
      Wait_Line("alice"), "Bad comportment.", Wait_Line("alice"),
      "New wopr",         Wait_Line("alice"), Wait_Line("alice"),
      Wait_Line("alice"), "Bad comportment.", Wait_Line("alice")};
  EXPECT_EQ(Wait_For_Lines(capture, expected.size()), expected);

  const std::optional<Wopr_Type> kept = Get(*client);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Missiles, wopr_with(2, 1).Missiles);
  EXPECT_EQ(kept->Extra_Missiles, wopr_with(2, 1).Extra_Missiles);
  EXPECT_EQ(kept->Charge, 900.0);
  // A launch fires the two missiles: room for two more.
  client->Send_Code(Command_Type::LAUNCH_ALL);
  EXPECT_EQ(client->Receive_Byte(), 1);
  EXPECT_TRUE(Arm(*client, Missile(1.0, Paris)));
  EXPECT_TRUE(Arm(*client, Missile(1.0, Paris)));
  EXPECT_FALSE(Arm(*client, Missile(1.0, Paris)));
}

// Bad input ends only the session that sent it.
class Bad_Input : public Game, public ::testing::WithParamInterface<std::vector<std::uint8_t>> {};

TEST_P(Bad_Input, Ends_Only_That_Session) {
  auto other = Player("other");
  Create(*other, Wopr_Type());
  auto bad = Player("bad");
  bad->Send_Bytes(GetParam());
  Expect_Session_Ended(*bad);
  EXPECT_TRUE(Get(*other));
}

std::vector<std::uint8_t> Half_A_Wopr() {
  std::vector<std::uint8_t> bytes =
      Encoded(static_cast<std::uint8_t>(Command_Type::WOPR_CREATE), Wopr_Type());
  bytes.resize(50);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(Cases, Bad_Input,
                         ::testing::Values(std::vector<std::uint8_t>{7},
                                           std::vector<std::uint8_t>{255},
                                           // A code 7 after a whole command.
                                           std::vector<std::uint8_t>{6, 7}));

TEST_F(Game, A_Client_Closing_In_The_Middle_Of_A_Wopr_Ends_Only_Its_Session) {
  auto other = Player("other");
  {
    auto bad = Player("bad");
    bad->Send_Bytes(Half_A_Wopr());
  }  // closed
  Create(*other, Wopr_Type());
  EXPECT_TRUE(Get(*other));
}

TEST_F(Game, An_Absurd_Login_Text_Length_Ends_Only_That_Session) {
  auto other = Player("other");
  auto bad = Connect();
  bad->Send_Bytes(Encoded(std::uint8_t{0}, std::int32_t{1}, std::int32_t{2'000'000'000}));
  Expect_Session_Ended(*bad);
  Create(*other, Wopr_Type());
  EXPECT_TRUE(Get(*other));
}

}  // namespace
}  // namespace Kalvern::Tolmane
