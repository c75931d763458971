// The world's budget shared per address against the real server on
// loopback: many names from a few addresses cannot take a newcomer's room,
// an address registers only so many names an hour, and what each address
// holds counts against it again after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/live_server.hpp"

namespace Kalvern::Robustness {
namespace {

using Load::Encoded;
using Load::Wire_Client;

// A WOPR standing where the bundled cities are not, holding `missiles`
// missiles of charge 0 at its own position.
Wopr_Type Loaded_Wopr(std::size_t missiles) {
  Wopr_Type wopr;
  wopr.Position = To_Gps(10.0F, -40.0F);
  Missile_Type missile;
  missile.Charge = 0.0;
  missile.Position = wopr.Position;
  missile.Target = wopr.Position;
  for (std::size_t i = 0; i < missiles; ++i) wopr.Missiles.Append(missile);
  return wopr;
}

// WOPR_CREATE's answer.
bool Create(Wire_Client& client, const Wopr_Type& wopr) {
  client.Send_Raw(Code(Command_Type::WOPR_CREATE) + Encoded(wopr));
  std::uint8_t answer = 0;
  Read(client.In(), answer);
  return answer == 1;
}

// MISSILE_CREATE of one missile of charge 0 at the WOPR's position.
bool Arm(Wire_Client& client) {
  Missile_Type missile;
  missile.Charge = 0.0;
  missile.Position = To_Gps(10.0F, -40.0F);
  missile.Target = missile.Position;
  return client.Create_Missile(missile);
}

// Fills what one address may hold with as many names as it takes: each
// name creates WOPRs of 2,000 missiles until refused, then an empty one,
// then arms missiles until refused. Stops at the first name that gets
// nothing at all. Returns the names used.
int Fill_From(const Live_Server& server, const std::string& address, const std::string& prefix) {
  for (int name = 0; name < 200; ++name) {
    Wire_Client client(server.Client_From(address));
    if (!client.Login(prefix + std::to_string(name), "x")) return name;
    bool got = false;
    while (Create(client, Loaded_Wopr(2000))) got = true;
    got = Create(client, Loaded_Wopr(0)) || got;
    for (int armed = 0; armed < 1100 && Arm(client); ++armed) {
    }
    if (!got) return name + 1;
  }
  return 200;
}

// A budget of 16 MB where each address's share is a ninth: eight addresses
// fill the pool (all but the reserve's eighth) and take what they may of
// the reserve, with as many names as they like.
Tolmane::Tolmane_Settings Shared_Out(std::uint64_t budget = 16ULL << 20) {
  Tolmane::Tolmane_Settings settings;
  settings.World_Budget = budget;
  settings.Address_Share = budget / 9;
  settings.Registrations_Per_Hour = 0;
  settings.Requests_Per_Second = 0;
  return settings;
}

TEST(World_Share, EightAddressesWithUnlimitedNamesCannotStopANewcomer) {
  const Tolmane::Tolmane_Settings settings = Shared_Out();
  Live_Server server(settings);
  std::vector<std::thread> fillers;
  std::vector<int> names(8);
  for (int a = 0; a < 8; ++a) {
    fillers.emplace_back([&, a] {
      names[static_cast<std::size_t>(a)] =
          Fill_From(server, "127.0.0." + std::to_string(51 + a), "fill-" + std::to_string(a) + "-");
    });
  }
  for (std::thread& filler : fillers) filler.join();
  const std::uint64_t budget = settings.World_Budget;
  const std::uint64_t used = server.Server().Sgbd().Usage().Bytes();
  // The pool is about full: what is left is the reserve, less what the
  // eight took of it.
  EXPECT_GE(used, (budget - budget / 8) * 9 / 10);
  EXPECT_LE(used, budget);
  for (int a = 0; a < 8; ++a) EXPECT_GE(names[static_cast<std::size_t>(a)], 2) << a;
  // Another name from an attacking address gets nothing more.
  {
    Wire_Client more(server.Client_From("127.0.0.51"));
    ASSERT_TRUE(more.Login("fill-0-more", "x"));
    EXPECT_FALSE(Create(more, Loaded_Wopr(0)));
  }

  Wire_Client newcomer(server.Client_From("127.0.0.59"));
  ASSERT_TRUE(newcomer.Login("newcomer", "x"));
  ASSERT_TRUE(Create(newcomer, Loaded_Wopr(0)));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Arm(newcomer)) << i;
  const std::optional<Wopr_Type> wopr = newcomer.Get_Wopr();
  ASSERT_TRUE(wopr);
  EXPECT_EQ(wopr->Missiles.size(), 100U);
  EXPECT_LE(server.Server().Sgbd().Usage().Bytes(), budget);
}

TEST(World_Share, RegistrationsPastTheHourlyLimitAreRefused) {
  Tolmane::Tolmane_Settings settings;
  settings.Registrations_Per_Hour = 3;
  Live_Server server(settings);
  for (int i = 0; i < 3; ++i) {
    Wire_Client client(server.Client_From("127.0.0.61"));
    EXPECT_TRUE(client.Login("name-" + std::to_string(i), "x")) << i;
  }
  {
    Wire_Client fourth(server.Client_From("127.0.0.61"));
    EXPECT_FALSE(fourth.Login("name-3", "x"));
  }
  // Names already registered still log in from there, and other addresses
  // register their own.
  Wire_Client known(server.Client_From("127.0.0.61"));
  EXPECT_TRUE(known.Login("name-0", "x"));
  Wire_Client other(server.Client_From("127.0.0.62"));
  EXPECT_TRUE(other.Login("name-3", "x"));
  EXPECT_TRUE(Create(other, Loaded_Wopr(0)));
}

// What an address's names hold counts against it after a restart, whether
// the journal or the saved world brings the world back; an account met
// from another address still counts against its first, and what a newcomer
// took from the reserve stays its.
TEST(World_Share, SharesSurviveARestart) {
  std::string folder = (std::filesystem::temp_directory_path() / "tolmane-shares-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  Tolmane::Tolmane_Settings settings = Shared_Out();
  settings.World_Filename = folder + "/world.bin";
  const std::string home = "127.0.0.71";
  const std::string away = "127.0.0.73";
  const Name_Text anyone = To_Text<32>("anyone");
  Database::World_Usage home_usage;
  {
    Live_Server server(settings);
    Wire_Client big(server.Client_From(home));
    ASSERT_TRUE(big.Login("big", "x"));
    // Smaller and smaller WOPRs spend the share to less than one more.
    for (const std::size_t missiles : {2000, 200, 0}) {
      while (Create(big, Loaded_Wopr(missiles))) {
      }
    }
    // The home address's share is spent: a new name draws on the reserve.
    Wire_Client small(server.Client_From(home));
    ASSERT_TRUE(small.Login("small", "x"));
    ASSERT_TRUE(Create(small, Loaded_Wopr(1000)));
    home_usage = server.Server().Sgbd().Usage_From(anyone, home);
    EXPECT_EQ(server.Server().Sgbd().Reserved_By(To_Text<32>("small")),
              (Database::World_Usage{1, 1000}));
  }
  // The first restart replays the journal (and saves the world it gives);
  // the second reads the saved world.
  for (const char* restart : {"from the journal", "from the saved world"}) {
    SCOPED_TRACE(restart);
    Live_Server server(settings);
    Database::Sgbd_Type& sgbd = server.Server().Sgbd();
    EXPECT_EQ(sgbd.Usage_From(anyone, home), home_usage);
    EXPECT_EQ(sgbd.Reserved_By(To_Text<32>("small")), (Database::World_Usage{1, 1000}));
    // "big" from another address still counts against its first.
    Wire_Client big(server.Client_From(away));
    ASSERT_TRUE(big.Login("big", "x"));
    EXPECT_FALSE(Create(big, Loaded_Wopr(2000)));
    // The away address has its whole share for a name of its own.
    EXPECT_GE(sgbd.Room(To_Text<32>("unknown"), away), settings.World_Budget / 9 - 1);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace Kalvern::Robustness
