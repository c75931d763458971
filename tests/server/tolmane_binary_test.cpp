// The real `tolmane` program: its command line, its start-up failures, and a
// whole game on its fixed port 5872. Each test process has a network of its
// own where it may, so that port is its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kalvern.hpp"
#include "server/metrics/metrics_http.hpp"
#include "server/population_loader.hpp"
#include "server/saving/world_file.hpp"
#include "tests/server/notify_listener.hpp"
#include "tests/server/own_network.hpp"
#include "tests/server/prometheus_text.hpp"
#include "tests/server/server_test_support.hpp"
#include "tests/server/tolmane_program.hpp"

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Testing::Program;
using Testing::Read_File;
using Testing::Temp_Dir;
using Testing::Test_Client;
using Testing::Write_File;

// The port the program listens on when TOLMANE_LISTEN is not set; every test that needs this port
// first checks with Port_Holder that no other program holds it, and skips if one does.
constexpr std::uint16_t Game_Port = 5872;

// Before any test: without the rights for it, tests that need the port are
// skipped while another program holds it.
[[maybe_unused]] const bool In_Own_Network = Testing::Enter_Own_Network();

const char* const Cities =
    "Country,City,AccentCity,Region,Population,Latitude,Longitude\n"
    "fr,paris,Paris,A8,2000000,48.866667,2.333333\n"
    "jp,tokyo,Tokyo,40,8000000,35.6895,139.69171\n";

// True when part occurs anywhere in text; an empty part always matches, so each expected string
// passed here must be non-empty to check anything.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Holds the game port while alive, or tells that it is taken.
class Port_Holder {
 public:
  // Binds a TCP socket to the port on every interface and listens with a backlog of one; held_ is
  // true only when both bind and listen succeed, so a failed socket call, a failed bind or a
  // failed listen all read as the port being taken.
  explicit Port_Holder(std::uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As the server binds: connections of an earlier test lingering in
    // TIME_WAIT do not count as the port in use; a listener does.
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    held_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(socket_, 1) == 0;
  }
  // Closing the socket gives the port back; a temporary Port_Holder inside an if condition is
  // destroyed at the end of that statement, so the port is free again before the program under
  // test starts.
  ~Port_Holder() { ::close(socket_); }
  bool Held() const { return held_; }

 private:
  // The descriptor from ::socket, closed by the destructor whether or not the bind succeeded.
  int socket_;
  // False until the constructor has both bound and started listening.
  bool held_ = false;
};

// The cities file is written so that the exit can only come from the argument: status 2, the usage
// line with the binary's path on standard output, and nothing on standard error.
TEST(Tolmane_Program, Refuses_Any_Argument_With_The_Usage_Line) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  Program program(folder, {"5872"});
  EXPECT_EQ(program.Exit_Status(), 2);
  EXPECT_EQ(program.Output(), std::string("usage : ") + TOLMANE_BINARY + "\n");
  EXPECT_EQ(program.Errors(), "");
}

// With no data folder the open fails: status 1 and exactly one newline on standard error, naming
// the path and the system's error text, while standard output keeps the progress lines printed up
// to the open.
TEST(Tolmane_Program, A_Missing_Cities_File_Is_One_Clear_Line_And_Status_1) {
  Temp_Dir folder;
  Program program(folder, {});
  EXPECT_EQ(program.Exit_Status(), 1);
  const std::string errors = program.Errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_TRUE(Contains(errors, "data/worldcitiespop.txt")) << errors;
  EXPECT_TRUE(Contains(errors, "No such file or directory")) << errors;
  EXPECT_EQ(program.Output(), "\nInitialize users filename\nOpen File data/worldcitiespop.txt\n");
}

// The setting is checked before the cities load, so standard output stays empty and the single
// error line quotes the bad value and the accepted range.
TEST(Tolmane_Program, A_Bad_Setting_Is_One_Clear_Line_And_Status_1_Before_Anything_Loads) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  Program program(folder, {}, {{"TOLMANE_REQUEST_TIMEOUT", "soon"}});
  EXPECT_EQ(program.Exit_Status(), 1);
  EXPECT_EQ(program.Errors(),
            "tolmane: TOLMANE_REQUEST_TIMEOUT=\"soon\": expected a whole number of seconds from 1 "
            "to 86400\n");
  EXPECT_EQ(program.Output(), "");
}

TEST(Tolmane_Program, An_Over_Long_City_Name_Is_One_Clear_Line_And_Status_1) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"),
             std::string(Cities) + "xx,a," + std::string(250, 'n') + ",01,300000,1,1\n");
  Program program(folder, {});
  EXPECT_EQ(program.Exit_Status(), 1);
  const std::string errors = program.Errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_TRUE(Contains(errors, "data/worldcitiespop.txt line 4")) << errors;
  EXPECT_TRUE(Contains(errors, "200 characters")) << errors;
}

// This test holds the port itself, so the program's bind must fail; the "Length =  2" progress
// line proves the cities were read before the bind was tried.
TEST(Tolmane_Program, A_Port_In_Use_Is_One_Clear_Line_And_Status_1) {
  Port_Holder holder(Game_Port);
  if (!holder.Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  Program program(folder, {});
  EXPECT_EQ(program.Exit_Status(), 1);
  const std::string errors = program.Errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_TRUE(Contains(errors, "port 5872")) << errors;
  EXPECT_TRUE(Contains(errors, "Address already in use")) << errors;
  // The cities were loaded before the port was tried.
  EXPECT_TRUE(Contains(program.Output(), "Length =  2")) << program.Output();
}

// One account record: the name padded into 32 bytes and the password into 40, 72 bytes in all,
// which is the record size the server's damage messages divide by; two accounts make 144 bytes.
std::string Account(const std::string& name, const std::string& pass) {
  return std::string(View(To_Text<32>(name))) + std::string(View(To_Text<40>(pass)));
}

// A users.bin the server must not use: one clear line, status 1, nothing
// touched (neither the file nor what a link points to).
TEST(Tolmane_Program, Refuses_A_Users_File_That_Is_Not_Whole_Records_In_A_Regular_File) {
  // Each case builds a users.bin the server must refuse and the exact line it must print; for 145
  // bytes, 145 = 2 × 72 + 1, so the last whole record ends at 144, and for 71 bytes no record is
  // whole, so it ends at 0.
  const std::string alice = Account("alice", "pw");
  const struct {
    const char* label;
    std::function<void(const Temp_Dir&)> make;
    std::string error;
  } cases[] = {
      {"a record cut short",
       [&](const Temp_Dir& folder) { Write_File(folder.File("users.bin"), alice + alice + "x"); },
       "tolmane: users.bin is damaged: its size, 145 bytes, is not a multiple of 72, so its last "
       "record is cut short; the last whole record ends at byte 144 (to drop the cut record: "
       "truncate -s 144 users.bin)\n"},
      {"a single cut record",
       [&](const Temp_Dir& folder) { Write_File(folder.File("users.bin"), alice.substr(0, 71)); },
       "tolmane: users.bin is damaged: its size, 71 bytes, is not a multiple of 72, so its last "
       "record is cut short; the last whole record ends at byte 0 (to drop the cut record: "
       "truncate -s 0 users.bin)\n"},
      {"a symbolic link",
       [&](const Temp_Dir& folder) {
         Write_File(folder.File("elsewhere.bin"), alice);
         std::filesystem::create_symlink("elsewhere.bin", folder.File("users.bin"));
       },
       "tolmane: users.bin is a symbolic link: refused\n"},
      {"a FIFO", [](const Temp_Dir& folder) { ::mkfifo(folder.File("users.bin").c_str(), 0600); },
       "tolmane: users.bin is not a regular file: refused\n"},
      {"a folder",
       [](const Temp_Dir& folder) { std::filesystem::create_directory(folder.File("users.bin")); },
       "tolmane: users.bin is not a regular file: refused\n"},
  };
  // Every case gets its own folder and cities file, so one case's leftovers cannot change
  // another's result.
  for (const auto& one : cases) {
    SCOPED_TRACE(one.label);
    Temp_Dir folder;
    Write_File(folder.File("data/worldcitiespop.txt"), Cities);
    one.make(folder);
    // symlink_status does not follow links, so the symbolic-link case records the link itself, and
    // the later check proves the server neither replaced nor followed it.
    const auto before = std::filesystem::symlink_status(folder.File("users.bin"));
    const bool regular = before.type() == std::filesystem::file_type::regular;
    // Only a regular file is read beforehand: opening a FIFO for reading blocks until a writer
    // appears, and a folder cannot be read as a file.
    const std::string bytes = regular ? Read_File(folder.File("users.bin")) : "";
    Program program(folder, {});
    EXPECT_EQ(program.Exit_Status(), 1);
    EXPECT_EQ(program.Errors(), one.error);
    // Output is empty because the users file is refused before the cities load.
    EXPECT_EQ(program.Output(), "");  // refused before the cities load
    EXPECT_EQ(std::filesystem::symlink_status(folder.File("users.bin")).type(), before.type());
    if (regular) {
      EXPECT_EQ(Read_File(folder.File("users.bin")), bytes);
    }
    // elsewhere.bin exists only in the link case; its bytes must still be alice's single record,
    // so nothing was written through the link.
    if (std::filesystem::exists(folder.File("elsewhere.bin"))) {
      EXPECT_EQ(Read_File(folder.File("elsewhere.bin")), alice);
    }
  }
}

// Others may read the passwords: one line says so; the mode stays.
TEST(Tolmane_Program, Warns_Once_Of_A_Users_File_Others_Can_Read) {
  // A valid one-account file whose mode lets others read it; the server keeps running, so the
  // check is on the warning and the mode, not on an exit.
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  Write_File(folder.File("users.bin"), Account("alice", "pw"));
  ::chmod(folder.File("users.bin").c_str(), 0644);
  Program program(folder, {});
  const std::string line =
      "tolmane: users.bin has mode 0644: other users can read its passwords (chmod 600 "
      "users.bin keeps them private)\n";
  // The warning must be the very first text on standard error, printed once, not merely somewhere
  // in it.
  ASSERT_TRUE(program.Errors_Show(line)) << program.Errors();
  EXPECT_EQ(program.Errors().substr(0, line.size()), line);
  // stat, not symlink_status, since users.bin is a plain file here; the low nine permission bits
  // must still read 0644, so the server only warned and changed nothing.
  struct stat status;
  ASSERT_EQ(::stat(folder.File("users.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644U);
}

// Writes each value into one Memory_Sink in argument order with a fold expression; with a leading
// one-byte code, Encoded(uint8_t{1}, wopr) yields the code byte followed by the WOPR's encoding,
// the shape of every request these tests send.
std::vector<std::uint8_t> Encoded(auto... values) {
  Memory_Sink sink;
  (Write(sink, values), ...);
  return sink.Bytes();
}

// Two players on the fixed port: bob stands at Paris with a loaded missile, alice fires a
// 100-charge strike at Paris, and the outcome is read back from the server and from the users
// file.
TEST(Tolmane_Program, Plays_A_Whole_Game_On_Port_5872) {
  // The temporary holder releases the port at the end of this statement, before the program
  // starts.
  if (!Port_Holder(Game_Port).Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  Program program(folder, {});
  std::unique_ptr<Test_Client> bob;
  // Up to 500 tries 20 ms apart, about ten seconds, while the program loads and opens the port;
  // Test_Client throws runtime_error while nothing listens.
  for (int attempt = 0; attempt < 500 && !bob; ++attempt) {
    try {
      bob = std::make_unique<Test_Client>(Game_Port);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(bob) << program.Errors();
  Test_Client alice(Game_Port);

  // To_Gps is given longitude first, then latitude, the reverse of the cities file's column order.
  const Gps_Coordonates_Type paris = To_Gps(2.333333F, 48.866667F);
  // Login, code 1 with a WOPR and code 3 with a missile are each acknowledged with the single byte
  // 1.
  bob->Send_Login("bob", "pw");
  ASSERT_EQ(bob->Receive_Byte(), 1);
  Wopr_Type bob_wopr;
  bob_wopr.Position = paris;
  bob->Send_Bytes(Encoded(std::uint8_t{1}, bob_wopr));
  ASSERT_EQ(bob->Receive_Byte(), 1);
  Missile_Type bob_missile;
  bob_missile.Charge = 50.0;
  bob_missile.Position = To_Gps(100.0F, 10.0F);
  bob->Send_Bytes(Encoded(std::uint8_t{3}, bob_missile));
  ASSERT_EQ(bob->Receive_Byte(), 1);

  alice.Send_Login("alice", "pw");
  ASSERT_EQ(alice.Receive_Byte(), 1);
  alice.Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
  ASSERT_EQ(alice.Receive_Byte(), 1);
  Missile_Type strike;
  strike.Charge = 100.0;
  strike.Target = paris;
  alice.Send_Bytes(Encoded(std::uint8_t{3}, strike));
  ASSERT_EQ(alice.Receive_Byte(), 1);
  // ENEMY_GET answers 1, then a Weapon_Manager; its one entry is bob's missile, the only one
  // another player owns.
  alice.Send_Code(Command_Type::ENEMY_GET);
  ASSERT_EQ(alice.Receive_Byte(), 1);
  EXPECT_EQ(Input<Weapon_Manager>(alice.In()).size(), 1U);
  alice.Send_Code(Command_Type::LAUNCH_ALL);
  ASSERT_EQ(alice.Receive_Byte(), 1);
  // Code 2 is answered 2 followed by the requester's WOPR, which after the launch counts one
  // destroyed WOPR, a charge of 1700 and a single nation left.
  alice.Send_Bytes(Encoded(std::uint8_t{2}, Wopr_Type()));
  ASSERT_EQ(alice.Receive_Byte(), 2);
  const Wopr_Type outcome = Input<Wopr_Type>(alice.In());
  EXPECT_EQ(outcome.Destroyed_Woprs, 1);
  EXPECT_EQ(outcome.Charge, 1700.0);
  EXPECT_EQ(outcome.Nations.size(), 1U);  // Paris is gone, Tokyo stands
  // Bob's WOPR stood at Paris; his same request now gets 6 instead of 2, and no WOPR follows.
  bob->Send_Bytes(Encoded(std::uint8_t{2}, Wopr_Type()));
  EXPECT_EQ(bob->Receive_Byte(), 6);

  const std::string output = program.Output();
  EXPECT_TRUE(Contains(output, "Tolmane : launch Logname OK\n")) << output;
  // Two first logins registered two accounts: 2 × 72 = 144 bytes.
  EXPECT_EQ(Read_File(folder.File("users.bin")).size(), 144U);
}

// A client of the program on the game port, once the port is open.
std::unique_ptr<Test_Client> Connect_When_Open(Program& program) {
  // Up to 1500 tries 20 ms apart, about thirty seconds; Exit_Status(0) returns a value only once
  // the program has ended, and then waiting longer cannot help, so the loop stops early.
  for (int attempt = 0; attempt < 1500; ++attempt) {
    try {
      return std::make_unique<Test_Client>(Game_Port);
    } catch (const std::runtime_error&) {
      if (program.Exit_Status(0)) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Records a failure without aborting the calling test and returns null, which each caller checks
  // with ASSERT_TRUE before using the client.
  ADD_FAILURE() << "the port never opened: " << program.Errors();
  return nullptr;
}

// Connects and logs in with the password "pw"; a first login registers the name, so the answer is
// 1 either way. A wrong answer is recorded but the client is still returned.
std::unique_ptr<Test_Client> Logged_In(Program& program, const std::string& name) {
  std::unique_ptr<Test_Client> client = Connect_When_Open(program);
  if (!client) return nullptr;
  client->Send_Login(name, "pw");
  EXPECT_EQ(client->Receive_Byte(), 1);
  return client;
}

// What the server answers a player about the world: its WOPR_GET answer and
// its ENEMY_GET answer, as bytes.
std::vector<std::uint8_t> World_Seen_By(Test_Client& client) {
  // The bytes are laid out as the WOPR_GET answer byte, the ENEMY_GET answer byte, then the
  // encoded WOPR (only when the first answer was 2) and the encoded weapons, so two vectors
  // compare equal only if every answer matches byte for byte.
  client.Send_Bytes(Encoded(std::uint8_t{2}, Wopr_Type()));
  std::vector<std::uint8_t> seen{client.Receive_Byte()};
  Memory_Sink sink;
  if (seen[0] == 2) Write(sink, Input<Wopr_Type>(client.In()));
  client.Send_Code(Command_Type::ENEMY_GET);
  seen.push_back(client.Receive_Byte());
  Write(sink, Input<Weapon_Manager>(client.In()));
  seen.insert(seen.end(), sink.Bytes().begin(), sink.Bytes().end());
  return seen;
}

// Makes the program keep its world in world.bin inside the test folder.
const std::map<std::string, std::string> With_World_File{{"TOLMANE_WORLD_FILE", "world.bin"}};

// The first program builds a world with three players, a launch and an unlaunched missile, records
// what each player is told, and is stopped; a second program started on the same folder must tell
// each player exactly the same.
TEST(Tolmane_Program, A_Stopped_Server_Saves_Its_World_And_The_Next_One_Answers_From_It) {
  if (!Port_Holder(Game_Port).Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  const std::vector<std::string> players = {"bob", "alice", "carol"};
  std::vector<std::vector<std::uint8_t>> before;
  {
    Program first(folder, {}, With_World_File);
    std::vector<std::unique_ptr<Test_Client>> clients;
    for (const std::string& name : players) {
      // Players log in in a fixed order, so before[i] and players[i] refer to the same account in
      // both programs.
      clients.push_back(Logged_In(first, name));
      ASSERT_TRUE(clients.back());
    }
    Test_Client& bob = *clients[0];
    Test_Client& alice = *clients[1];
    Test_Client& carol = *clients[2];
    Wopr_Type wopr;
    // Bob's WOPR stands near Tokyo, away from alice's strike on Paris, so it survives.
    wopr.Position = To_Gps(139.0F, 35.0F);
    bob.Send_Bytes(Encoded(std::uint8_t{1}, wopr));
    ASSERT_EQ(bob.Receive_Byte(), 1);
    alice.Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
    ASSERT_EQ(alice.Receive_Byte(), 1);
    carol.Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
    ASSERT_EQ(carol.Receive_Byte(), 1);
    // Two missiles whose latitude is their charge, so the restored world is checked on distinct
    // values, not on two copies of one.
    for (const double charge : {30.0, 12.5}) {
      Missile_Type missile;
      missile.Charge = charge;
      missile.Position = To_Gps(100.0F, static_cast<float>(charge));
      missile.Target = To_Gps(-70.0F, 10.0F);
      bob.Send_Bytes(Encoded(std::uint8_t{3}, missile));
      ASSERT_EQ(bob.Receive_Byte(), 1);
    }
    // Alice's blast takes Paris out of every list.
    Missile_Type strike;
    strike.Charge = 100.0;
    strike.Target = To_Gps(2.333333F, 48.866667F);
    alice.Send_Bytes(Encoded(std::uint8_t{3}, strike));
    ASSERT_EQ(alice.Receive_Byte(), 1);
    alice.Send_Code(Command_Type::LAUNCH_ALL);
    ASSERT_EQ(alice.Receive_Byte(), 1);
    // The launch runs after its answer: alice's next request waits for it.
    World_Seen_By(alice);
    // Carol's missile is never launched, so the saved world also holds an armed missile.
    Missile_Type held;
    held.Charge = 7.0;
    carol.Send_Bytes(Encoded(std::uint8_t{3}, held));
    ASSERT_EQ(carol.Receive_Byte(), 1);
    // Captured after every change, so these bytes are what the saved world must reproduce.
    for (auto& client : clients) before.push_back(World_Seen_By(*client));

    // A session waiting for its next request is ended by the stop.
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Exit_Status(), 0) << first.Errors();
    EXPECT_TRUE(bob.Closed_By_Peer());
    // The lines the program adds go to standard error, beside the progress
    // lines on standard output, and none of them reports a fault.
    const std::string notes = first.Errors();
    EXPECT_TRUE(Contains(notes, "tolmane: stopping on SIGTERM\n")) << notes;
    // The save line counts all three WOPRs, alive or not.
    EXPECT_TRUE(Contains(notes, "World saved to world.bin: 3 WOPRs, ")) << notes;
    std::istringstream note_lines(notes);
    // Every line on standard error must be one of the three kinds this stop is expected to
    // produce; any other line fails the test.
    for (std::string line; std::getline(note_lines, line);) {
      EXPECT_TRUE(line.starts_with("Listening on ") || line.starts_with("World saved to ") ||
                  line == "tolmane: stopping on SIGTERM")
          << line;
    }
    // These lines go to standard error only, never to standard output.
    for (const char* added : {"Listening on", "World saved", "tolmane:"}) {
      EXPECT_FALSE(Contains(first.Output(), added)) << first.Output();
    }
  }
  // The saved file is kept to compare with what is on disk after the second program stops.
  const std::string saved = Read_File(folder.File("world.bin"));
  ASSERT_FALSE(saved.empty());

  // Same folder and setting, so it starts from world.bin.
  Program second(folder, {}, With_World_File);
  for (std::size_t i = 0; i < players.size(); ++i) {
    std::unique_ptr<Test_Client> client = Logged_In(second, players[i]);
    ASSERT_TRUE(client);
    // Checked once the first login has been answered, by which time the restore has happened and
    // its line has been written.
    if (i == 0) {
      EXPECT_TRUE(Contains(second.Errors(), "World restored from world.bin: 3 WOPRs\n"))
          << second.Errors();
    }
    EXPECT_EQ(World_Seen_By(*client), before[i]) << players[i];
  }
  // SIGINT stops the program like SIGTERM: status 0 and its own stopping line.
  second.Signal(SIGINT);
  EXPECT_EQ(second.Exit_Status(), 0) << second.Errors();
  EXPECT_TRUE(Contains(second.Errors(), "tolmane: stopping on SIGINT\n")) << second.Errors();
  // Nothing changed: the file was not written again.
  EXPECT_FALSE(Contains(second.Errors(), "World saved")) << second.Errors();
  EXPECT_EQ(Read_File(folder.File("world.bin")), saved);
}

// The table of cities the program loads from `folder`.
std::shared_ptr<const City_Table> Loaded_Table(const Temp_Dir& folder) {
  // The capture stays alive for the whole load, because it is a named local destroyed only when
  // the function returns.
  const Line_Capture quiet;
  // Held in a shared pointer to a const table so that World_File and Nation_Manager::Share can
  // refer to the same table as the encoded world.
  return std::make_shared<const City_Table>(
      Initialize_Populations(folder.File("data/worldcitiespop.txt")).Cities);
}

// Overwrites four bytes at offset at with value in host byte order; the caller keeps at + 4 within
// the string.
void Put_U32(std::string& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

// The checksum made right again after an edit, so that the fault behind it shows.
void Reseal(std::string& bytes) {
  // The last four bytes of the file hold zlib's CRC-32 of every byte before them; recomputing it
  // over size - 4 bytes and storing it there makes an edited file pass the checksum.
  Put_U32(bytes, bytes.size() - 4,
          static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                             static_cast<uInt>(bytes.size() - 4))));
}

TEST(Tolmane_Program, A_Bad_World_File_Is_One_Line_And_Status_1_And_Stays_As_It_Was) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  // A second folder whose table adds Berlin, three cities, to encode a world the first folder's
  // table cannot read.
  Temp_Dir elsewhere;
  Write_File(elsewhere.File("data/worldcitiespop.txt"),
             std::string(Cities) + "de,berlin,Berlin,16,3398362,52.516667,13.4\n");
  const auto table = Loaded_Table(folder);
  Database::Wopr_Manager world;
  Wopr_Type wopr;
  // One WOPR that owns every city of the two-city table, so its record names cities by their place
  // in that table.
  wopr.Nations = Nation_Manager::Share(table->Cities());
  world.Append(wopr);
  const std::vector<std::uint8_t> encoded = Encode_World(world, *table);
  const std::string good(encoded.begin(), encoded.end());
  // An empty world encoded against the three-city table; only the table it was saved with differs.
  const std::vector<std::uint8_t> other_table =
      Encode_World(Database::Wopr_Manager{}, *Loaded_Table(elsewhere));
  // The WOPR's one run of cities: after the header, its fixed fields and
  // the count of runs.
  constexpr std::size_t First_Run = 40 + 93 + 4;

  const struct {
    const char* name;
    std::string bytes;
    std::string fault;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 3),
       "truncated: " + std::to_string(good.size() - 3) + " of " + std::to_string(good.size()) +
           " bytes"},
      {"corrupt",
       [&] {
         std::string b = good;
         // Flipping the low bit of one byte leaves the size right but breaks the stored checksum.
         b[50] ^= 1;
         return b;
       }(),
       "corrupt: checksum mismatch"},
      {"another version",
       [&] {
         std::string b = good;
         // The version at offset 8 is changed without resealing, yet the expected message names
         // the version, so the version is reported before the checksum is checked.
         Put_U32(b, 8, 7);
         return b;
       }(),
       "format version 7, this server reads versions 1 to 3"},
      {"another table", std::string(other_table.begin(), other_table.end()),
       "saved with another cities table (3 cities): its cities are not in the loaded table of 2 "
       "cities"},
      {"a city not in the table",
       [&] {
         std::string b = good;
         // Writing 1 at the first run and resealing gives a file that passes the checksum but
         // whose run the server reports as naming city 2, outside the two-city table.
         Put_U32(b, First_Run, 1);
         Reseal(b);
         return b;
       }(),
       "names city 2, not in the loaded table of 2 cities"},
  };
  // All cases share one folder; each overwrites world.bin before its program starts.
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    Write_File(folder.File("world.bin"), one.bytes);
    Program program(folder, {}, With_World_File);
    EXPECT_EQ(program.Exit_Status(), 1);
    EXPECT_EQ(program.Errors(), "tolmane: world.bin: " + one.fault + "\n");
    // The world is refused before anything is restored, so no line with "World" reaches standard
    // output.
    EXPECT_FALSE(Contains(program.Output(), "World")) << program.Output();
    // The refused file must be left byte for byte as written.
    EXPECT_EQ(Read_File(folder.File("world.bin")), one.bytes);
  }
}

TEST(Tolmane_Program, A_Kill_While_The_World_Is_Being_Saved_Leaves_A_Whole_File) {
  if (!Port_Holder(Game_Port).Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  const auto table = Loaded_Table(folder);
  // Saves and loads world.bin as the program does, using the same table.
  const World_File file(folder.File("world.bin"), table);
  // Large enough that a save takes a while: 100 WOPRs of 5,000 missiles.
  Database::Wopr_Manager world;
  // 100 WOPRs of 5,000 missiles: 500,000 missiles in all.
  for (int w = 0; w < 100; ++w) {
    Wopr_Type wopr;
    wopr.Name = To_Text<32>("crowd " + std::to_string(w));
    wopr.Nations = Nation_Manager::Share(table->Cities());
    for (int m = 0; m < 5000; ++m) {
      Missile_Type missile;
      // Positions vary with both counters so the missiles are not all equal.
      missile.Position = To_Gps(static_cast<float>(m % 180), static_cast<float>(w % 90));
      wopr.Missiles.Append(missile);
    }
    world.Append(wopr);
  }
  // Written before the program starts, so the first round begins from this large world.
  file.Save(world);
  std::map<std::string, std::string> environment = With_World_File;
  // A save timer of one second, so a changed world is saved soon after each change.
  environment["TOLMANE_SAVE_SECONDS"] = "1";

  // Three rounds on the same file, each starting from whatever the previous kill left.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The WOPR count on disk before this round; the round adds one WOPR.
    const std::size_t woprs = file.Load()->Woprs.size();
    Program program(folder, {}, environment);
    // A new name each round, so every round registers and adds its own WOPR.
    std::unique_ptr<Test_Client> player = Logged_In(program, "p" + std::to_string(round));
    ASSERT_TRUE(player);
    player->Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
    ASSERT_EQ(player->Receive_Byte(), 1);
    // The world keeps changing, so that the timer saves it: killed as soon
    // as a save is seen under way.
    bool saving = false;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!saving && std::chrono::steady_clock::now() < give_up) {
      Missile_Type missile;
      missile.Charge = 1e-6;
      player->Send_Bytes(Encoded(std::uint8_t{3}, missile));
      ASSERT_EQ(player->Receive_Byte(), 1);
      saving = std::filesystem::exists(folder.File("world.bin.tmp"));
    }
    ASSERT_TRUE(saving) << "no save seen in a minute: " << program.Errors();
    program.Signal(SIGKILL);
    // A process killed by a signal is reported here as 128 plus the signal number: 128 + 9 = 137.
    EXPECT_EQ(program.Exit_Status(), 128 + SIGKILL);
    // An old world or a new one, whole: the start-up folded the last
    // round's journal into one save, the timer may have saved again.
    std::optional<Tolmane::Saved_World> back;
    // Load must neither throw nor return nothing: the file is whole, not the half-written
    // temporary.
    ASSERT_NO_THROW(back = file.Load());
    ASSERT_TRUE(back.has_value());
    EXPECT_GE(back->Woprs.size(), woprs);
    EXPECT_LE(back->Woprs.size(), woprs + 2);
  }
}

// A place where the world could never be kept stops the start-up with one
// line, before the port opens.
TEST(Tolmane_Program, A_World_Path_It_Cannot_Keep_Is_Refused_At_Start_Up) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  // A FIFO and a folder at paths the world file could be given, plus a path under a folder that
  // does not exist.
  ASSERT_EQ(::mkfifo(folder.File("fifo.bin").c_str(), 0600), 0);
  std::filesystem::create_directory(folder.File("folder.bin"));
  const struct {
    const char* path;
    std::string fault;
  } cases[] = {
      {"missing/world.bin",
       "missing/world.bin: its folder missing cannot be used: No such file or directory"},
      {"fifo.bin", "fifo.bin is not a regular file: refused"},
      {"folder.bin", "folder.bin is not a regular file: refused"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.path);
    // Each path is given relative to the test folder and must be refused with status 1 and one
    // line.
    Program program(folder, {}, {{"TOLMANE_WORLD_FILE", one.path}});
    EXPECT_EQ(program.Exit_Status(), 1);
    EXPECT_EQ(program.Errors(), "tolmane: " + one.fault + "\n");
  }
}

// A file-size limit that the journal and the saved world pass fails their
// writes instead of killing the server with SIGXFSZ: the WOPR whose record
// could not be kept gets no answer, and the stop, whose save fails, keeps
// the journals, which hold every answer (status 0). Standard error, under
// the same limit, holds the first line alone.
TEST(Tolmane_Program, A_File_Size_Limit_Fails_The_Save_Instead_Of_Killing_The_Server) {
  if (!Port_Holder(Game_Port).Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  // An account fits, the world with a WOPR does not.
  Program program(folder, {}, With_World_File, 150);
  std::unique_ptr<Test_Client> player = Logged_In(program, "alice");
  ASSERT_TRUE(player);
  player->Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
  // The WOPR's journal record could not be written, so the server closes the session instead of
  // answering.
  EXPECT_TRUE(player->Closed_By_Peer());
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Exit_Status(), 0) << program.Errors();
  const std::string errors = program.Errors();
  EXPECT_TRUE(Contains(
      errors, "tolmane: journal not written: world.bin.journal.0: cannot write: File too large\n"))
      << errors;
  // The stop's save fails, and the program reports that it keeps the journals instead.
  EXPECT_TRUE(Contains(errors, "tolmane: the journals of ")) << errors;
  // The world file was never written whole, while journal 0 remains and holds every answer given.
  EXPECT_FALSE(std::filesystem::exists(folder.File("world.bin")));
  EXPECT_TRUE(std::filesystem::exists(folder.File("world.bin.journal.0")));
}

// A registration whose write fails part-way (files limited to 100 bytes: 28
// bytes of the second record fit) leaves the file as it was, whole records
// only; that login fails, and the first account still logs in.
TEST(Tolmane_Program, A_Registration_Cut_By_A_Full_Disk_Leaves_Whole_Records) {
  if (!Port_Holder(Game_Port).Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  const std::string alice = Account("alice", "pw");
  Write_File(folder.File("users.bin"), alice);
  ::chmod(folder.File("users.bin").c_str(), 0600);
  Program program(folder, {}, {}, 100);
  std::unique_ptr<Test_Client> bob = Connect_When_Open(program);
  ASSERT_TRUE(bob) << program.Errors();
  bob->Send_Login("bob", "pw");
  // The registration fails, so bob gets no answer and his connection is closed.
  EXPECT_TRUE(bob->Closed_By_Peer());
  EXPECT_EQ(Read_File(folder.File("users.bin")), alice);
  // A new connection: alice's record is still whole and logs in.
  Test_Client again(Game_Port);
  again.Send_Login("alice", "pw");
  EXPECT_EQ(again.Receive_Byte(), 1);
}

// The game's address and the two files come from the environment; the
// program says where it listens.
TEST(Tolmane_Program, Listens_And_Keeps_Its_Files_Where_The_Environment_Says) {
  Temp_Dir folder;
  Write_File(folder.File("cities/world.csv"), Cities);
  // Port 0 lets the system pick a free port, so this test does not need the fixed one.
  Program program(folder, {},
                  {{"TOLMANE_LISTEN", "127.0.0.1:0"},
                   {"TOLMANE_USERS_FILE", "accounts/players.bin"},
                   {"TOLMANE_CITIES_FILE", "cities/world.csv"}});
  // The accounts folder is made after the program starts; it only has to exist by the first login,
  // which writes the users file.
  std::filesystem::create_directory(folder.File("accounts"));
  // The port the program reports once it listens; 0 means it never reported one.
  const std::uint16_t port = program.Listening_Port();
  ASSERT_NE(port, 0) << program.Errors();
  const std::string output = program.Output();
  EXPECT_TRUE(Contains(output, "Open File cities/world.csv\n")) << output;
  Test_Client client(port);
  client.Send_Login("alice", "pw");
  EXPECT_EQ(client.Receive_Byte(), 1);
  // The users file holds exactly alice's one record, at the path from the environment.
  EXPECT_EQ(Read_File(folder.File("accounts/players.bin")), Account("alice", "pw"));
  // Nothing is written to the default users file.
  EXPECT_FALSE(std::filesystem::exists(folder.File("users.bin")));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Exit_Status(), 0) << program.Errors();
}

// SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE do not end the server: the first
// three get one line each, and play goes on until SIGTERM.
TEST(Tolmane_Program, Other_Signals_Than_A_Stop_Leave_It_Serving) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  // A chosen port again, so this test runs even when the fixed port is held.
  Program program(folder, {}, {{"TOLMANE_LISTEN", "127.0.0.1:0"}});
  const std::uint16_t port = program.Listening_Port();
  ASSERT_NE(port, 0) << program.Errors();
  const struct {
    int signal;
    // nullptr for SIGPIPE, which must leave no line at all.
    const char* line;  // nothing: no line
  } signals[] = {{SIGHUP, "tolmane: SIGHUP: nothing to reload yet\n"},
                 {SIGUSR1, "tolmane: SIGUSR1 ignored\n"},
                 {SIGUSR2, "tolmane: SIGUSR2 ignored\n"},
                 {SIGPIPE, nullptr}};
  for (const auto& one : signals) {
    SCOPED_TRACE(one.signal);
    // Signals are sent one at a time, and each must leave the server playing before the next is
    // sent.
    program.Signal(one.signal);
    if (one.line != nullptr) {
      // Waits for the signal's line before testing play, so the signal has been handled by then.
      ASSERT_TRUE(Testing::Wait_Until([&] { return Contains(program.Errors(), one.line); }))
          << program.Errors();
    }
    Test_Client client(port);
    client.Send_Login("alice", "pw");
    EXPECT_EQ(client.Receive_Byte(), 1);
    // Exit_Status(0) has no value while the program is still running.
    EXPECT_FALSE(program.Exit_Status(0).has_value());
  }
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Exit_Status(), 0) << program.Errors();
  const std::string output = program.Errors();
  EXPECT_TRUE(Contains(output, "tolmane: stopping on SIGTERM\n")) << output;
  for (const auto& one : signals) {
    if (one.line == nullptr) continue;
    // Searching again from just past the first match must find nothing: each line appears once.
    EXPECT_EQ(output.find(one.line, output.find(one.line) + 1), std::string::npos) << output;
  }
}

// Under a limit of 64 descriptors, 200 players log in at once: those the
// server cannot take yet wait in the backlog, and every one is answered.
// Why they wait is told in one line, and again at most once an interval.
TEST(Tolmane_Program, At_The_Descriptor_Limit_Connections_Wait_And_Every_One_Is_Answered) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  // No file-size limit, and at most 64 descriptors, far fewer than 200 connections need.
  Program program(folder, {}, {{"TOLMANE_LISTEN", "127.0.0.1:0"}}, RLIM_INFINITY, 64);
  const std::uint16_t port = program.Listening_Port();
  ASSERT_NE(port, 0) << program.Errors();
  const auto start = std::chrono::steady_clock::now();
  constexpr int Players = 200;
  std::atomic<int> answered{0};
  std::vector<std::string> failures(Players);
  std::vector<std::thread> players;
  // Each player runs in its own thread and connects at once, so connections pile up beyond the
  // limit.
  for (int player = 0; player < Players; ++player) {
    players.emplace_back([&, player] {
      try {
        Test_Client client(port);
        client.Send_Login("alice", "pw");
        // A login answered 1 counts; a missing or different answer does not.
        if (client.Receive_Byte() == 1) ++answered;
      } catch (const std::exception& failure) {
        // Each thread writes only its own slot, so failures needs no lock; an empty slot means no
        // exception.
        failures[static_cast<std::size_t>(player)] = failure.what();
      }
    });
  }
  for (std::thread& player : players) player.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(answered.load(), Players);
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Exit_Status(), 0) << program.Errors();
  const std::string output = program.Errors();
  int told = 0;
  // Counts every backlog line on standard error; ++at moves past the match just found so the next
  // search finds the next line.
  for (std::size_t at = 0;
       (at = output.find("Connections wait in the backlog: ", at)) != std::string::npos; ++at) {
    ++told;
    // The line runs from the match to the next newline; each must name EMFILE as the reason.
    const std::string line = output.substr(at, output.find('\n', at) - at);
    EXPECT_TRUE(Contains(line, "(EMFILE)")) << line;
  }
  EXPECT_GE(told, 1) << output;
  // The first at once, one an interval (10 s) after, and what is left at the stop.
  EXPECT_LE(told, 2 + seconds.count() / 10) << output;
  EXPECT_FALSE(Contains(program.Output(), "Error Kalvern server...")) << program.Output();
}

// TOLMANE_LOG=events: logfmt lines only, one per event, the progress lines
// gone; under journald each line carries its priority.
TEST(Tolmane_Program, Writes_Events_Instead_Of_Progress_Lines_When_Asked) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  Program program(
      folder, {},
      {{"TOLMANE_LISTEN", "127.0.0.1:0"}, {"TOLMANE_LOG", "events"}, {"JOURNAL_STREAM", "8:1234"}});
  // The listening event ends with the chosen port; stoi reads its digits and stops at the first
  // character that is not one.
  const std::string announce = " event=listening address=127.0.0.1:";
  ASSERT_TRUE(Testing::Wait_Until([&] { return Contains(program.Output(), announce); }))
      << program.Output() << program.Errors();
  const std::string started = program.Output();
  const auto port = static_cast<std::uint16_t>(
      std::stoi(started.substr(started.find(announce) + announce.size())));
  {
    Test_Client alice(port);
    alice.Send_Login("alice", "pw");
    ASSERT_EQ(alice.Receive_Byte(), 1);
    Missile_Type strike;
    strike.Charge = 100.0;
    strike.Target = To_Gps(2.333333F, 48.866667F);
    alice.Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
    ASSERT_EQ(alice.Receive_Byte(), 1);
    alice.Send_Bytes(Encoded(std::uint8_t{3}, strike));
    ASSERT_EQ(alice.Receive_Byte(), 1);
    alice.Send_Code(Command_Type::LAUNCH_ALL);
    ASSERT_EQ(alice.Receive_Byte(), 1);
    alice.Send_Bytes(Encoded(std::uint8_t{2}, Wopr_Type()));
    ASSERT_EQ(alice.Receive_Byte(), 2);
    // A wrong password for the now-registered alice is answered 0 and the connection is closed.
    Test_Client mallory(port);
    mallory.Send_Login("alice", "guess");
    EXPECT_EQ(mallory.Receive_Byte(), 0);
    EXPECT_TRUE(mallory.Closed_By_Peer());
  }
  // Waits until a session's end has been logged before the stop, so the expected order of events
  // is fixed.
  ASSERT_TRUE(Testing::Wait_Until([&] { return Contains(program.Output(), "reason=closed"); }));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Exit_Status(), 0) << program.Errors();

  // Each line: priority 3, 4 or 6, a UTC timestamp with milliseconds, a level, an event name, then
  // key=value pairs whose value is either a quoted string with backslash escapes or a bare word
  // without spaces, quotes, equal signs or backslashes.
  const std::regex line(
      R"(<[346]>ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=(info|warning|error) )"
      R"(event=[a-z_]+( [a-z_]+=("([^"\\]|\\.)*"|[^ "=\\]+))*)");
  std::istringstream lines(program.Output());
  std::string events;
  for (std::string one; std::getline(lines, one);) {
    EXPECT_TRUE(std::regex_match(one, line)) << one;
    // 7 is the length of " event="; the name runs from there to the next space.
    const std::size_t at = one.find(" event=");
    events += one.substr(at + 7, one.find(' ', at + 7) - at - 7) + " ";
  }
  // Every event of the run in order: two connections and logins, one launch, two session ends,
  // then the stop.
  EXPECT_EQ(events,
            "start listening connection login launch connection login session_end session_end "
            "stopping stop ");
  const std::string output = program.Output();
  // Priority 6 marks info lines and priority 4 the refused login's warning.
  EXPECT_TRUE(Contains(output, "<6>ts=")) << output;
  EXPECT_TRUE(Contains(output, " level=info event=start version=")) << output;
  EXPECT_TRUE(Contains(output, " event=login player=alice address=127.0.0.1 result=registered"))
      << output;
  EXPECT_TRUE(Contains(output, "<4>ts=")) << output;
  EXPECT_TRUE(Contains(output, " event=login player=alice address=127.0.0.1 result=refused"))
      << output;
  EXPECT_TRUE(Contains(output, " event=launch player=alice fired=1 cities_lost=1 ")) << output;
  EXPECT_TRUE(Contains(output, " event=session_end player=alice address=127.0.0.1 reason=refused"))
      << output;
  // No progress lines appear among the events.
  EXPECT_FALSE(Contains(output, "Wait command")) << output;
}

// The events of a kept world: what the start-up restored, every save and
// why, and a torn journal record dropped at the next start.
TEST(Tolmane_Program, Writes_The_Events_Of_Its_Saves_And_Its_Journal) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  const std::map<std::string, std::string> environment = {{"TOLMANE_LISTEN", "127.0.0.1:0"},
                                                          {"TOLMANE_LOG", "events"},
                                                          {"TOLMANE_WORLD_FILE", "world.bin"}};
  const std::string announce = " event=listening address=127.0.0.1:";
  // Empty when the listening event never appears; otherwise the port parsed after it.
  auto port_of = [&](const Program& program) -> std::optional<std::uint16_t> {
    if (!Testing::Wait_Until([&] { return Contains(program.Output(), announce); })) return {};
    const std::string output = program.Output();
    return static_cast<std::uint16_t>(
        std::stoi(output.substr(output.find(announce) + announce.size())));
  };
  // Collects the event name of each line, each followed by one space, as in the previous test.
  auto names_of = [](const std::string& output) {
    std::istringstream lines(output);
    std::string names;
    for (std::string one; std::getline(lines, one);) {
      const std::size_t at = one.find(" event=");
      names += one.substr(at + 7, one.find(' ', at + 7) - at - 7) + " ";
    }
    return names;
  };
  // One missile reused by the second program, the only change it makes.
  Missile_Type missile;
  missile.Charge = 5.0;
  {
    // First start: no saved world yet, one WOPR added, then a stop that saves it.
    Program first(folder, {}, environment);
    const std::optional<std::uint16_t> port = port_of(first);
    ASSERT_TRUE(port) << first.Output() << first.Errors();
    Test_Client alice(*port);
    alice.Send_Login("alice", "pw");
    ASSERT_EQ(alice.Receive_Byte(), 1);
    alice.Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
    ASSERT_EQ(alice.Receive_Byte(), 1);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Exit_Status(), 0) << first.Errors();
    const std::string output = first.Output();
    EXPECT_EQ(names_of(output),
              "start restore listening connection login stopping session_end save stop ");
    EXPECT_TRUE(Contains(output,
                         " level=info event=restore path=world.bin saved_world=none "
                         "saved_woprs=0 records=0 replay_took="))
        << output;
    EXPECT_TRUE(
        Contains(output, " level=info event=save path=world.bin reason=stop woprs=1 bytes="))
        << output;
  }
  {
    // Killed after an armed missile: the journal holds it.
    std::filesystem::remove(folder.File("stdout.txt"));
    Program second(folder, {}, environment);
    const std::optional<std::uint16_t> port = port_of(second);
    ASSERT_TRUE(port) << second.Output() << second.Errors();
    Test_Client alice(*port);
    alice.Send_Login("alice", "pw");
    ASSERT_EQ(alice.Receive_Byte(), 1);
    alice.Send_Bytes(Encoded(std::uint8_t{3}, missile));
    ASSERT_EQ(alice.Receive_Byte(), 1);
    // Killed right after the armed missile is acknowledged, with no save; only the journal can
    // hold that change.
    second.Signal(SIGKILL);
    EXPECT_EQ(second.Exit_Status(), 128 + SIGKILL);
    // Restored from the first program's save: one WOPR, no journal records.
    EXPECT_TRUE(Contains(second.Output(),
                         " event=restore path=world.bin saved_world=found "
                         "saved_woprs=1 records=0 "))
        << second.Output();
  }
  std::string journal_path;
  // Keeps the name of a file whose name begins with world.bin.journal.; if several match, the last
  // one listed is used.
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    if (entry.path().filename().string().rfind("world.bin.journal.", 0) == 0) {
      journal_path = entry.path().filename().string();
    }
  }
  ASSERT_FALSE(journal_path.empty());
  // A second record whose write was cut short.
  Write_File(folder.File(journal_path),
             Read_File(folder.File(journal_path)) + std::string("\x40\x00\x00", 3));
  std::filesystem::remove(folder.File("stdout.txt"));
  Program third(folder, {}, environment);
  ASSERT_TRUE(port_of(third)) << third.Output() << third.Errors();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Exit_Status(), 0) << third.Errors();
  const std::string output = third.Output();
  // At start the torn journal is read, its whole record saved with reason recovery, then the world
  // restored, before the port opens.
  EXPECT_EQ(names_of(output), "start journal_torn save restore listening stopping stop ");
  // records=1: the whole record was kept and only the cut one dropped.
  EXPECT_TRUE(
      Contains(output, " level=warning event=journal_torn path=" + journal_path + " records=1\n"))
      << output;
  EXPECT_TRUE(
      Contains(output, " level=info event=save path=world.bin reason=recovery woprs=1 bytes="))
      << output;
  EXPECT_TRUE(Contains(output,
                       " event=restore path=world.bin saved_world=found saved_woprs=1 "
                       "records=1 "))
      << output;
}

// The metrics endpoint is opt-in: its address comes from TOLMANE_METRICS,
// the program says where it listens, the last save shows in it, and it
// stops with the program.
TEST(Tolmane_Program, Serves_Its_Metrics_Where_TOLMANE_METRICS_Says_Until_It_Stops) {
  if (!Port_Holder(Game_Port).Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  // Seconds since the epoch before the start; the last save cannot be older.
  const std::int64_t started = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // Metrics on a chosen port, and a world saved within about a second of a change.
  Program program(folder, {},
                  {{"TOLMANE_METRICS", "127.0.0.1:0"},
                   {"TOLMANE_WORLD_FILE", "world.bin"},
                   {"TOLMANE_SAVE_SECONDS", "1"}});
  std::unique_ptr<Test_Client> bob = Logged_In(program, "bob");
  ASSERT_TRUE(bob);
  // The metrics address is announced on standard error, read once bob's login shows the program is
  // serving.
  const std::string output = program.Errors();
  const std::string announce = "Metrics on http://127.0.0.1:";
  const std::size_t at = output.find(announce);
  ASSERT_NE(at, std::string::npos) << output << program.Errors();
  const int port = std::stoi(output.substr(at + announce.size()));
  httplib::Client client("127.0.0.1", port);
  // A long read timeout so a slow scrape is not taken for a failure.
  client.set_read_timeout(20s);
  const httplib::Result health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok\n");
  // Each scrape is a new GET of /metrics parsed as Prometheus text; a failed request throws, which
  // fails the test.
  const auto scrape = [&] {
    const httplib::Result metrics = client.Get("/metrics");
    if (!metrics) throw std::runtime_error("the scrape failed");
    return Testing::Prometheus_Text(metrics->body);
  };
  // Before any save the last save size reads 0.
  EXPECT_EQ(scrape().Value("tolmane_last_save_bytes"), 0);

  bob->Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
  ASSERT_EQ(bob->Receive_Byte(), 1);
  EXPECT_EQ(scrape().Value("tolmane_woprs"), 1);
  // The world changed: the saver writes it within a second or so.
  ASSERT_TRUE(Testing::Wait_Until([&] { return scrape().Value("tolmane_last_save_bytes") > 0; }));
  const Testing::Prometheus_Text saved = scrape();
  // The reported size equals the bytes of world.bin on disk.
  EXPECT_EQ(saved.Value("tolmane_last_save_bytes"),
            static_cast<double>(Read_File(folder.File("world.bin")).size()));
  EXPECT_GE(saved.Value("tolmane_last_save_timestamp_seconds"), static_cast<double>(started));

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Exit_Status(), 0) << program.Errors();
  httplib::Client late("127.0.0.1", port);
  late.set_connection_timeout(2s);
  // After the stop nothing answers on the metrics port, so the request gives no result.
  EXPECT_FALSE(late.Get("/healthz"));
}

TEST(Tolmane_Program, A_Metrics_Address_It_Cannot_Use_Is_One_Clear_Line_And_Status_1) {
  if (!Port_Holder(Game_Port).Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  // An endpoint bound on port 0 receives a port from the system and keeps it while the test runs,
  // so the program cannot bind it.
  const Metrics_Endpoint taken(Metrics_Address{"127.0.0.1", 0}, [] { return std::string(); });
  const std::string port = std::to_string(taken.Port());
  const struct {
    const char* value;
    std::string line;
  } cases[] = {
      {"http://127.0.0.1:9100",
       "tolmane: TOLMANE_METRICS=\"http://127.0.0.1:9100\": expected "
       "PORT, :PORT or HOST:PORT, the port from 0 to 65535\n"},
      {"70000",
       "tolmane: TOLMANE_METRICS=\"70000\": expected PORT, :PORT or HOST:PORT, the "
       "port from 0 to 65535\n"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.value);
    Temp_Dir folder;
    Write_File(folder.File("data/worldcitiespop.txt"), Cities);
    Program program(folder, {}, {{"TOLMANE_METRICS", one.value}});
    EXPECT_EQ(program.Exit_Status(), 1);
    EXPECT_EQ(program.Errors(), one.line);
  }
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  Program program(folder, {}, {{"TOLMANE_METRICS", ":" + port}});
  EXPECT_EQ(program.Exit_Status(), 1);
  EXPECT_EQ(program.Errors(), "tolmane: cannot bind the metrics address 127.0.0.1:" + port + "\n");
}

// Under a Type=notify unit: READY=1 once the port is open, the watchdog
// kept while it serves, STOPPING=1 on SIGTERM.
TEST(Tolmane_Program, Tells_The_Service_Manager_It_Is_Ready_Alive_And_Stopping) {
  if (!Port_Holder(Game_Port).Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  // A socket in the test folder playing the service manager; its path is passed as NOTIFY_SOCKET.
  const Testing::Manager_Socket manager(folder.File("notify"));
  // WATCHDOG_USEC of 400000 is 0.4 seconds, so pings are due often enough for two to arrive
  // quickly.
  Program program(folder, {}, {{"NOTIFY_SOCKET", manager.Name()}, {"WATCHDOG_USEC", "400000"}});
  // READY=1 comes with a status of no sessions and no WOPRs.
  ASSERT_EQ(manager.Receive(), "READY=1\nSTATUS=0 sessions, 0 WOPRs") << program.Errors();
  // Once READY=1 has arrived, a connection to the port must succeed.
  EXPECT_NO_THROW(Test_Client{Game_Port});
  // Two pings in a row show the watchdog is kept, not sent once.
  EXPECT_TRUE(manager.Receive_Until("WATCHDOG=1"));
  EXPECT_TRUE(manager.Receive_Until("WATCHDOG=1"));
  program.Signal(SIGTERM);
  // On SIGTERM the manager is told the program is stopping before it exits with status 0.
  EXPECT_TRUE(manager.Receive_Until("STOPPING=1\nSTATUS=stopping"));
  EXPECT_EQ(program.Exit_Status(), 0) << program.Errors();
}

}  // namespace
}  // namespace Kalvern::Tolmane
