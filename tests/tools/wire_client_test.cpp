// The client's WOPR_GET taken as bytes (for timing an answer's arrival apart
// from its decoding) decodes to what the decoding WOPR_GET gives, against a
// real server, from a WOPR of a few missiles to one whose answer spans many
// reads; and a malformed answer is refused.
#include "tools/load/wire_client.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/load/own_server.hpp"

namespace Kalvern::Load {
namespace {

TEST(Wire_Client, WoprTakenAsBytesDecodesToTheDecodedWopr) {
  Own_Server_Options server_options;
  server_options.Cities_File = std::string(KALVERN_SOURCE_DIR) + "/data/worldcitiespop.txt";
  const Own_Server server(server_options);
  Client_Options options;
  options.Port = server.Port();
  options.Timeout = std::chrono::milliseconds(60'000);
  Wire_Client client(options);
  ASSERT_TRUE(client.Login("bytes", "secret"));

  std::vector<std::uint8_t> answer;
  EXPECT_FALSE(client.Get_Wopr_Bytes(answer));  // no WOPR yet
  EXPECT_TRUE(answer.empty());

  Wopr_Type wopr;
  wopr.Position = To_Gps(2.35F, 48.85F);
  client.Create_Wopr(wopr);
  // A few missiles, then enough for an answer of several reads of the
  // client's 64 KB buffer.
  std::size_t armed = 0;
  for (const std::size_t missiles : {3, 6'000}) {
    for (std::size_t i = armed; i < missiles; ++i, ++armed) {
      Missile_Type missile;
      missile.Charge = 0.0;
      missile.Target = To_Gps(static_cast<float>(i % 360) - 180.0F, 10.0F);
      ASSERT_TRUE(client.Create_Missile(missile));
    }
    const std::optional<Wopr_Type> decoded = client.Get_Wopr();
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->Missiles.size(), missiles);
    ASSERT_TRUE(client.Get_Wopr_Bytes(answer));
    const Wopr_Type taken = Wire_Client::Decode_Wopr(answer);
    EXPECT_EQ(taken.Missiles, decoded->Missiles);
    EXPECT_EQ(taken.Nations.size(), decoded->Nations.size());
    EXPECT_EQ(taken.Charge, decoded->Charge);
    EXPECT_EQ(View(taken.Name), View(decoded->Name));
    // Nothing of the answer is left behind for the next request.
    EXPECT_FALSE(client.Answer_Waiting(std::chrono::milliseconds(20)));
  }

  std::vector<std::uint8_t> malformed = answer;
  malformed.resize(answer.size() / 2);
  EXPECT_THROW(Wire_Client::Decode_Wopr(malformed), Kalvern_Error);
}

}  // namespace
}  // namespace Kalvern::Load
