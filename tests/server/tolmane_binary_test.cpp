// The real `tolmane` program: its command line, its start-up failures, and a
// whole game on its fixed port 5872 (skipped when that port is taken).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <thread>

#include "kalvern.hpp"
#include "server_test_support.hpp"

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Testing::Read_File;
using Testing::Temp_Dir;
using Testing::Test_Client;
using Testing::Write_File;

constexpr std::uint16_t Game_Port = 5872;

const char* const Cities =
    "Country,City,AccentCity,Region,Population,Latitude,Longitude\n"
    "fr,paris,Paris,A8,2000000,48.866667,2.333333\n"
    "jp,tokyo,Tokyo,40,8000000,35.6895,139.69171\n";

// The program started in `folder` with these variables added to its
// environment, its standard output and error going to files there.
class Program {
 public:
  Program(const Temp_Dir& folder, const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& environment = {})
      : folder_(folder) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(folder.Path().c_str()) != 0) ::_exit(127);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TOLMANE_BINARY));
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(TOLMANE_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Its exit status, waiting at most 30 seconds (then nothing).
  std::optional<int> Exit_Status() {
    for (int i = 0; i < 3000 && !status_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }
  std::string Output() const { return Read_File(folder_.File("stdout.txt")); }
  std::string Errors() const { return Read_File(folder_.File("stderr.txt")); }

 private:
  const Temp_Dir& folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Holds the game port while alive, or tells that it is taken.
class Port_Holder {
 public:
  explicit Port_Holder(std::uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    held_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(socket_, 1) == 0;
  }
  ~Port_Holder() { ::close(socket_); }
  bool Held() const { return held_; }

 private:
  int socket_;
  bool held_ = false;
};

TEST(Tolmane_Program, Refuses_Any_Argument_With_The_Usage_Line) {
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  Program program(folder, {"5872"});
  EXPECT_EQ(program.Exit_Status(), 2);
  EXPECT_EQ(program.Output(), std::string("usage : ") + TOLMANE_BINARY + "\n");
  EXPECT_EQ(program.Errors(), "");
}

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

std::vector<std::uint8_t> Encoded(auto... values) {
  Memory_Sink sink;
  (Write(sink, values), ...);
  return sink.Bytes();
}

TEST(Tolmane_Program, Plays_A_Whole_Game_On_Port_5872) {
  if (!Port_Holder(Game_Port).Held()) GTEST_SKIP() << "port 5872 is in use by another program";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  Program program(folder, {});
  std::unique_ptr<Test_Client> bob;
  for (int attempt = 0; attempt < 500 && !bob; ++attempt) {
    try {
      bob = std::make_unique<Test_Client>(Game_Port);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(bob) << program.Errors();
  Test_Client alice(Game_Port);

  const Gps_Coordonates_Type paris = To_Gps(2.333333F, 48.866667F);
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
  alice.Send_Code(Command_Type::ENEMY_GET);
  ASSERT_EQ(alice.Receive_Byte(), 1);
  EXPECT_EQ(Input<Weapon_Manager>(alice.In()).size(), 1U);
  alice.Send_Code(Command_Type::LAUNCH_ALL);
  ASSERT_EQ(alice.Receive_Byte(), 1);
  alice.Send_Bytes(Encoded(std::uint8_t{2}, Wopr_Type()));
  ASSERT_EQ(alice.Receive_Byte(), 2);
  const Wopr_Type outcome = Input<Wopr_Type>(alice.In());
  EXPECT_EQ(outcome.Destroyed_Woprs, 1);
  EXPECT_EQ(outcome.Charge, 1700.0);
  EXPECT_EQ(outcome.Nations.size(), 1U);  // Paris is gone, Tokyo stands
  bob->Send_Bytes(Encoded(std::uint8_t{2}, Wopr_Type()));
  EXPECT_EQ(bob->Receive_Byte(), 6);

  const std::string output = program.Output();
  EXPECT_TRUE(Contains(output, "Tolmane : launch Logname OK\n")) << output;
  EXPECT_EQ(Read_File(folder.File("users.bin")).size(), 144U);
}

}  // namespace
}  // namespace Kalvern::Tolmane
