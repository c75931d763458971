// A full disk under the real `tolmane` program: the world and its journals
// on a small file system of the test's own (tmpfs in a mount namespace of
// the test process) that fills while players arm. Changes the journal cannot
// keep are refused (false) before they touch the world, a launch answers
// false and fires nothing, and after a SIGKILL or a SIGTERM, the space freed
// and a restart, every change answered true is there, under every
// TOLMANE_FSYNC setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "core/kalvern.hpp"
#include "encoding/record_encoding.hpp"
#include "tests/server/server_test_support.hpp"
#include "tests/server/tolmane_program.hpp"

namespace Kalvern::Tolmane {
namespace {

using Testing::Program;
using Testing::Read_File;
using Testing::Temp_Dir;
using Testing::Test_Client;
using Testing::Write_File;

const char* const Cities =
    "Country,City,AccentCity,Region,Population,Latitude,Longitude\n"
    "fr,paris,Paris,A8,2000000,48.866667,2.333333\n"
    "jp,tokyo,Tokyo,40,8000000,35.6895,139.69171\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

template <class... Values>
std::vector<std::uint8_t> Encoded(const Values&... values) {
  Memory_Sink sink;
  (Write(sink, values), ...);
  return sink.Bytes();
}

// A mount namespace of the process's own, so that the tmpfs it mounts is
// seen by it and the programs it starts alone; false without the rights.
bool Enter_Own_Mounts() {
  static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// A small file system at `path` while alive.
class Small_Disk {
 public:
  Small_Disk(std::string path, const std::string& size) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Small_Disk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  Small_Disk(const Small_Disk&) = delete;
  Small_Disk& operator=(const Small_Disk&) = delete;
  bool Mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Fills what is left, in steps with pauses between them, so that the
  // disk fills while the players play.
  void Fill(std::mt19937& random) const {
    const int fd = ::open(File("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(16 * 1024, 'x');
    for (;;) {
      const ssize_t written = ::write(fd, block.data(), block.size());
      if (written < 0 && errno == ENOSPC) break;
      ASSERT_GT(written, 0) << std::strerror(errno);
      if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    }
    ::close(fd);
  }
  // The filler gone and room enough for a restart's save beside the
  // journals, whatever the players wrote before the disk filled.
  void Free() const {
    std::filesystem::remove(File("filler"));
    ASSERT_EQ(::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0)
        << std::strerror(errno);
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

constexpr int Players = 6;

std::string Player(int p) {
  return "player" + std::to_string(p);
}

// Players arming missiles one request at a time until told to stop; each
// counts the changes answered true and false.
struct Armed {
  std::array<std::atomic<std::uint64_t>, Players> True{};
  std::atomic<std::uint64_t> False{0};
  std::atomic<std::uint64_t> Total_True{0};
};

// A session that ends (a change it made was not kept) is opened again, as a
// player's client would.
void Play(std::uint16_t port, int p, Armed& armed, const std::atomic<bool>& stop) {
  Missile_Type missile;
  missile.Charge = 1e-6;
  missile.Position = To_Gps(2.333333F, 48.866667F);
  missile.Target = missile.Position;
  const std::vector<std::uint8_t> arm = Encoded(std::uint8_t{3}, missile);
  while (!stop.load()) {
    try {
      Test_Client client(port);
      client.Send_Login(Player(p), "pw");
      if (client.Receive_Byte() != 1) return;
      if (armed.True[p] == 0) {
        client.Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
        if (client.Receive_Byte() != 1) return;
        armed.True[p] = 1;  // the WOPR
      }
      while (!stop.load()) {
        client.Send_Bytes(arm);
        if (client.Receive_Byte() == 1) {
          ++armed.True[p];
          ++armed.Total_True;
        } else {
          ++armed.False;
        }
      }
    } catch (const std::exception&) {
      // Its session ended, or the server is gone.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

enum class Stop { Kill, Term };

struct Disk_Run {
  const char* fsync;
  Stop stop;
};

class Full_Disk : public ::testing::TestWithParam<Disk_Run> {};

TEST_P(Full_Disk, No_Change_Answered_True_Is_Lost) {
  if (!Enter_Own_Mounts()) GTEST_SKIP() << "no rights for a mount namespace";
  const Disk_Run run = GetParam();
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), Cities);
  const Small_Disk disk(folder.File("disk"), "1m");
  ASSERT_TRUE(disk.Mounted());
  const std::map<std::string, std::string> environment = {{"TOLMANE_LISTEN", "127.0.0.1:0"},
                                                          {"TOLMANE_WORLD_FILE", "disk/world.bin"},
                                                          {"TOLMANE_FSYNC", run.fsync},
                                                          {"TOLMANE_SAVE_SECONDS", "1"},
                                                          {"TOLMANE_REGISTRATIONS_PER_HOUR", "0"},
                                                          {"TOLMANE_REQUESTS_PER_SECOND", "0"}};
  std::mt19937 random(static_cast<unsigned>(std::random_device()()));
  Armed armed;
  {
    Program program(folder, {}, environment);
    const std::uint16_t port = program.Listening_Port();
    ASSERT_NE(port, 0) << program.Errors();
    // A player yet to create a WOPR, logged in before the disk fills.
    Test_Client idle(port);
    idle.Send_Login("idle", "pw");
    ASSERT_EQ(idle.Receive_Byte(), 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> players;
    for (int p = 0; p < Players; ++p) {
      players.emplace_back([&, p] { Play(port, p, armed, stop); });
    }
    // Play for a moment, then fill the disk while they arm.
    ASSERT_TRUE(Testing::Wait_Until([&] {
      return armed.Total_True.load() >= 200 &&
             std::all_of(armed.True.begin(), armed.True.end(), [](auto& n) { return n > 0; });
    }));
    disk.Fill(random);
    ASSERT_TRUE(program.Errors_Show("tolmane: changes refused until the journal keeps them"))
        << program.Errors();
    ASSERT_TRUE(Testing::Wait_Until([&] { return armed.False.load() >= 20; })) << program.Errors();
    {
      idle.Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
      EXPECT_EQ(idle.Receive_Byte(), 0);
      // A launch now fires nothing and says so; reads and logins go on.
      Test_Client launcher(port);
      launcher.Send_Login(Player(0), "pw");
      ASSERT_EQ(launcher.Receive_Byte(), 1);
      launcher.Send_Code(Command_Type::LAUNCH_ALL);
      EXPECT_EQ(launcher.Receive_Byte(), 0);
      launcher.Send_Bytes(Encoded(std::uint8_t{2}, Wopr_Type()));
      EXPECT_EQ(launcher.Receive_Byte(), 2);
      Test_Client newcomer(port);
      newcomer.Send_Login("newcomer", "pw");
      EXPECT_EQ(newcomer.Receive_Byte(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    if (run.stop == Stop::Kill) {
      program.Signal(SIGKILL);
      EXPECT_EQ(program.Exit_Status(), 128 + SIGKILL);
    } else {
      stop.store(true);
      program.Signal(SIGTERM);
      // The last save fails on the full disk; the journals keep every answer.
      EXPECT_EQ(program.Exit_Status(), 0) << program.Errors();
      EXPECT_TRUE(Contains(program.Errors(), "tolmane: world not saved: ")) << program.Errors();
      EXPECT_TRUE(Contains(program.Errors(), " are kept and hold every answered change"))
          << program.Errors();
    }
    stop.store(true);
    for (std::thread& player : players) player.join();
  }
  EXPECT_GT(armed.False.load(), 0U);

  disk.Free();
  std::filesystem::remove(folder.File("stdout.txt"));
  Program again(folder, {}, environment);
  const std::uint16_t port = again.Listening_Port();
  ASSERT_NE(port, 0) << again.Errors() << again.Output();
  for (int p = 0; p < Players; ++p) {
    SCOPED_TRACE(Player(p));
    Test_Client client(port);
    client.Send_Login(Player(p), "pw");
    ASSERT_EQ(client.Receive_Byte(), 1);
    client.Send_Bytes(Encoded(std::uint8_t{2}, Wopr_Type()));
    const std::uint8_t code = client.Receive_Byte();
    if (armed.True[p] == 0) continue;
    ASSERT_EQ(code, 2);
    const Wopr_Type wopr = Input<Wopr_Type>(client.In());
    // Changes made without an answer may be kept too; none answered is lost.
    EXPECT_GE(wopr.Missiles.size() + 1, armed.True[p].load());
  }
  Test_Client idle(port);
  idle.Send_Login("idle", "pw");
  ASSERT_EQ(idle.Receive_Byte(), 1);
  idle.Send_Bytes(Encoded(std::uint8_t{2}, Wopr_Type()));
  EXPECT_EQ(idle.Receive_Byte(), 6);  // its refused WOPR was never made
  // Writing works again: changes are taken.
  Test_Client late(port);
  late.Send_Login("late", "pw");
  EXPECT_EQ(late.Receive_Byte(), 1);
  late.Send_Bytes(Encoded(std::uint8_t{1}, Wopr_Type()));
  EXPECT_EQ(late.Receive_Byte(), 1);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Exit_Status(), 0) << again.Errors();
}

INSTANTIATE_TEST_SUITE_P(
    Each_Setting, Full_Disk,
    ::testing::Values(Disk_Run{"always", Stop::Kill}, Disk_Run{"everysec", Stop::Kill},
                      Disk_Run{"no", Stop::Kill}, Disk_Run{"always", Stop::Term},
                      Disk_Run{"everysec", Stop::Term}, Disk_Run{"no", Stop::Term}),
    [](const auto& info) {
      return std::string(info.param.fsync) + (info.param.stop == Stop::Kill ? "_Kill" : "_Term");
    });

}  // namespace
}  // namespace Kalvern::Tolmane
