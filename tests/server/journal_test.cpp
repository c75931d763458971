// The journal: a world restored from its saved file and journals answers
// exactly as the world that never stopped; a torn last record is dropped
// with one line, damage elsewhere stops the restore and touches no file; and
// a power cut after answers loses none of them under TOLMANE_FSYNC=always.
#include "server/saving/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/line_output.hpp"
#include "encoding/encoding.hpp"
#include "server/population_loader.hpp"
#include "server/saving/world_recovery.hpp"
#include "server/saving/world_saver.hpp"
#include "tests/database/world_builders.hpp"
#include "tests/server/small_world.hpp"

namespace Kalvern::Tolmane {
namespace {

using Database::Sgbd_Type;
using Database::Wopr_Manager;
using namespace Database::Testing;
using Testing::Read_File;
using Testing::Temp_Dir;
using Testing::Write_File;

// Cities close together, so that blasts take some and spare others.
Table Close_Cities() {
  std::vector<Gps_Coordonates_Type> positions;
  for (int i = 0; i < 40; ++i) {
    positions.push_back(At(0.5F * static_cast<float>(i % 8), 0.5F * static_cast<float>(i / 8)));
  }
  return Make_Table(positions);
}

// A world kept in a temporary folder, and the server's parts that keep it.
struct Kept_World {
  Temp_Dir folder;
  Table table = Close_Cities();
  std::shared_ptr<const City_Table> cities = std::make_shared<const City_Table>(table);
  std::shared_ptr<const World_File> file =
      std::make_shared<const World_File>(folder.File("world.bin"), cities);
  Journal_Metrics journal_metrics;
  Save_Metrics save_metrics;

  std::unique_ptr<Journal> Restore(Sgbd_Type& sgbd, Fsync_Mode mode = Fsync_Mode::No,
                                   Recovered_World* recovered = nullptr) {
    auto journal = std::make_unique<Journal>(file->Path(), cities, mode, journal_metrics);
    const Recovered_World done = Recover_World(*file, sgbd, *journal);
    if (recovered != nullptr) *recovered = done;
    sgbd.Set_Journal(journal.get());
    return journal;
  }

  // Every file of the folder with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
      files[entry.path().filename().string()] = Read_File(entry.path().string());
    }
    return files;
  }
};

std::vector<std::uint8_t> Answer_Of_Get_Wopr(Sgbd_Type& sgbd, const Name_Text& name) {
  Wopr_Type wopr;
  bool found = false;
  sgbd.Get_Wopr(name, wopr, found);
  Memory_Sink sink;
  Write(sink, found);
  if (found) Write(sink, wopr);
  return sink.Bytes();
}

std::vector<std::uint8_t> Answer_Of_Get_Enemy(Sgbd_Type& sgbd, const Name_Text& name) {
  Weapon_Manager enemies;
  sgbd.Get_Enemy(name, enemies);
  Memory_Sink sink;
  Write(sink, enemies);
  return sink.Bytes();
}

// Random games: players register, arm (some missiles unpaid), launch, and
// the world is saved now and then. A world restored from the files answers
// every WOPR_GET and ENEMY_GET exactly as the one that never stopped.
TEST(Journal, A_Restored_World_Answers_Exactly_As_The_World_That_Never_Stopped) {
  const Line_Capture quiet(Line_Capture::Scope::This_Thread, true);
  for (const unsigned seed : {1U, 2U, 3U, 4U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Seeds 1 to 3 save in process now and then; seed 4 saves from a child
    // process every few milliseconds while the game goes on, and the game
    // waits for one now and then.
    const bool forked = seed == 4;
    Kept_World kept;
    Sgbd_Type live;
    std::unique_ptr<Journal> journal = kept.Restore(live);
    auto saver = std::make_unique<World_Saver>(
        live, kept.file, forked ? std::chrono::milliseconds(2) : std::chrono::hours(1),
        journal.get(), kept.save_metrics, forked ? 0 : World_Saver::Fork_From_Missiles);
    if (forked) saver->Start();
    std::uint64_t waited = live.Generation();
    std::mt19937 random(seed);
    std::vector<Name_Text> players;
    for (int p = 0; p < 6; ++p) players.push_back(Name("player " + std::to_string(p)));
    auto place = [&] {
      return At(0.25F * static_cast<float>(random() % 16),
                0.25F * static_cast<float>(random() % 16));
    };
    for (int step = 0; step < 2000; ++step) {
      const Name_Text& player = players[random() % players.size()];
      const unsigned kind = random() % 100;
      if (kind < 6) {
        Nation_Manager nations = Nation_Manager::Share(kept.table);
        if (random() % 2 == 0) nations.Reverse();
        // Up to 8 missiles: a record of more than 256 bytes is read as a
        // stream rather than whole.
        std::vector<Missile_Type> missiles;
        for (unsigned m = 1 + random() % 8; m > 0; --m) {
          missiles.push_back(Missile(1.0, place(), place()));
        }
        live.Add_Wopr(player, Wopr("x", place(), nations, missiles));
      } else if (kind < 85) {
        // Charges from 1 to 700: some are more than the WOPR has left.
        live.Add_Missile(player,
                         Missile(1.0 + static_cast<double>(random() % 700), place(), place()));
      } else if (kind < 97) {
        live.Launch_All(player);
      } else if (!forked) {
        ASSERT_TRUE(saver->Finish());
      } else if (live.Generation() != waited) {
        // The world changed since the last wait: a save comes.
        const std::uint64_t saves = kept.save_metrics.Duration.Read().Count();
        ASSERT_TRUE(
            Testing::Wait_Until([&] { return kept.save_metrics.Duration.Read().Count() > saves; }));
        waited = live.Generation();
      }
      journal->Commit();
    }
    if (forked) {
      EXPECT_GT(kept.save_metrics.Duration.Read().Count(), 0U);
      EXPECT_EQ(kept.save_metrics.Failures.Value(), 0U);
    }
    // Stopped without a last save: the journals hold what followed the
    // last one.
    saver.reset();
    live.Set_Journal(nullptr);
    journal.reset();

    Sgbd_Type restored;
    Recovered_World recovered;
    const std::unique_ptr<Journal> again = kept.Restore(restored, Fsync_Mode::No, &recovered);
    // (The timer's last save may have taken every change.)
    if (!forked) {
      EXPECT_GT(recovered.Records, 0U);
    }
    EXPECT_EQ(Difference(live.Snapshot(), restored.Snapshot()), "");
    players.push_back(Name("nobody"));
    for (const Name_Text& player : players) {
      EXPECT_EQ(Answer_Of_Get_Wopr(restored, player), Answer_Of_Get_Wopr(live, player));
      EXPECT_EQ(Answer_Of_Get_Enemy(restored, player), Answer_Of_Get_Enemy(live, player));
    }
    // The restore folded the journals into the saved world: one journal,
    // empty, follows it.
    std::size_t journals = 0;
    for (const auto& [name, bytes] : kept.Files()) {
      if (name.find(".journal.") != std::string::npos) {
        ++journals;
        EXPECT_EQ(bytes.size(), Journal_Header_Size) << name;
      }
    }
    EXPECT_EQ(journals, 1U);
  }
}

std::uint32_t Read_U32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

TEST(Journal, A_Torn_Last_Record_Is_Dropped_And_Damage_Elsewhere_Stops_The_Restore) {
  // A journal of four records: a WOPR, two missiles, a launch.
  Kept_World kept;
  const std::string path = Journal_Path(kept.file->Path(), 0);
  {
    Sgbd_Type live;
    const std::unique_ptr<Journal> journal = kept.Restore(live);
    const Line_Capture quiet(Line_Capture::Scope::This_Thread, true);
    // The WOPR's record is longer than those read whole.
    live.Add_Wopr(Name("alice"),
                  Wopr("x", At(1, 1), Nation_Manager::Share(kept.table),
                       std::vector<Missile_Type>(6, Missile(1.0, At(1, 1), At(2, 2)))));
    live.Add_Missile(Name("alice"), Missile(10.0, At(1, 1), At(2, 2)));
    live.Add_Missile(Name("alice"), Missile(20.0, At(1, 1), At(3, 3)));
    live.Launch_All(Name("alice"));
    journal->Commit();
    live.Set_Journal(nullptr);
  }
  const std::string good = Read_File(path);
  const std::size_t second = Journal_Header_Size + 8 + Read_U32(good, Journal_Header_Size);

  const struct {
    const char* name;
    std::function<void(std::string&)> edit;
    std::string fault;  // empty: restored, the last record dropped
  } cases[] = {
      {"the last record cut short", [](std::string& b) { b.resize(b.size() - 3); }, ""},
      {"the last record's head cut short", [](std::string& b) { b.resize(b.size() - 38); }, ""},
      {"a record in the middle damaged", [&](std::string& b) { b[second + 8 + 40] ^= 0x01; },
       path + ": at byte " + std::to_string(second) + ": record checksum mismatch"},
      {"a long record damaged", [&](std::string& b) { b[Journal_Header_Size + 8 + 40] ^= 0x01; },
       path + ": at byte " + std::to_string(Journal_Header_Size) + ": record checksum mismatch"},
      {"not a journal", [](std::string& b) { b[2] = 'X'; }, path + ": at byte 0: not a journal"},
      {"a damaged header", [](std::string& b) { b[25] ^= 0x01; },
       path + ": at byte 32: header checksum mismatch"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    for (const auto& [name, bytes] : kept.Files()) {
      std::filesystem::remove(kept.folder.File(name));
    }
    std::string bytes = good;
    one.edit(bytes);
    Write_File(path, bytes);
    const std::map<std::string, std::string> before = kept.Files();
    Sgbd_Type restored;
    const Line_Capture lines;
    if (one.fault.empty()) {
      Recovered_World recovered;
      kept.Restore(restored, Fsync_Mode::No, &recovered);
      EXPECT_EQ(recovered.Records, 3U);
      EXPECT_EQ(lines.Lines(),
                std::vector<std::string>{"tolmane: " + path +
                                         ": its last record was cut short by a stop and is "
                                         "dropped"});
      // Folded: the three records are in the saved world.
      ASSERT_EQ(restored.Snapshot().size(), 1U);
      EXPECT_EQ(restored.Snapshot()[0].Missiles.size(), 8U);
    } else {
      try {
        kept.Restore(restored);
        ADD_FAILURE() << "restored";
      } catch (const File_Error& fault) {
        EXPECT_EQ(std::string(fault.what()), one.fault);
      }
      EXPECT_EQ(kept.Files(), before);
    }
  }

  // A journal whose number follows nothing.
  for (const auto& [name, bytes] : kept.Files()) std::filesystem::remove(kept.folder.File(name));
  Write_File(Journal_Path(kept.file->Path(), 3), good);
  Sgbd_Type restored;
  try {
    kept.Restore(restored);
    ADD_FAILURE() << "restored";
  } catch (const File_Error& fault) {
    EXPECT_EQ(std::string(fault.what()), Journal_Path(kept.file->Path(), 3) +
                                             ": follows neither the saved world (number 0) nor "
                                             "a journal");
  }
}

// A journal that cannot write (a file-size limit, as a full disk) answers
// no commit and refuses changes; a launch whose answer left first is counted
// as an answer the journals lack. Writing again is not enough while the
// journal started after the loss follows a save that never completed: the
// refusals and the lack end when that save is done.
TEST(Journal, Refuses_Changes_It_Cannot_Keep_Until_Writes_And_A_Save_Heal_It) {
  ::signal(SIGXFSZ, SIG_IGN);
  Kept_World kept;
  Sgbd_Type sgbd;
  const std::unique_ptr<Journal> journal = kept.Restore(sgbd);
  const Line_Capture quiet(Line_Capture::Scope::All_Threads, true);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  rlimit small = before;
  small.rlim_cur = Journal_Header_Size;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_FALSE(journal->Refusing().has_value());
  ASSERT_TRUE(sgbd.Add_Wopr(Name("alice"), Wopr("x", At(0, 0), Cities(kept.table, {0, 1}))));
  EXPECT_THROW(journal->Commit(), Journal_Error);
  EXPECT_TRUE(journal->Refusing().has_value());
  EXPECT_TRUE(journal->Keeps_Every_Answer());
  sgbd.Launch_All(Name("alice"));
  EXPECT_THROW(journal->Commit(Journal::Answer::Sent_Before), Journal_Error);
  EXPECT_FALSE(journal->Keeps_Every_Answer());
  // A save takes its copy: the next journal follows only its own world.
  journal->Start(1);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  journal->Flush();
  EXPECT_FALSE(journal->Failure().has_value());
  EXPECT_EQ(journal->Refusing(), "the journal follows a save that has not completed");
  EXPECT_FALSE(journal->Keeps_Every_Answer());
  journal->Forget_Before(1);
  EXPECT_FALSE(journal->Refusing().has_value());
  EXPECT_TRUE(journal->Keeps_Every_Answer());
  // Changes are kept again.
  sgbd.Add_Missile(Name("alice"), Missile(1.0, At(0, 0), At(0, 0)));
  EXPECT_NO_THROW(journal->Commit());
  sgbd.Set_Journal(nullptr);
  ::signal(SIGXFSZ, SIG_DFL);
}

// True when some thread of process `pid` has a child: a save's child.
bool Has_Child(pid_t pid) {
  std::error_code ignored;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    const std::string children = Read_File(task.path().string() + "/children");
    if (children.find_first_not_of(" \n") != std::string::npos) return true;
  }
  return false;
}

// The server in a child process on a free port, killed at a random moment
// while players arm missiles and saves run (or, `forked`, in a world large
// enough that saves fork, at a moment a save's child is writing); then every
// file is cut back to the length it had last synced, as a power cut leaves it.
struct Cut_Outcome {
  std::uint64_t Answered = 0;
  std::uint64_t Lost = 0;
  bool Cut_While_Child_Wrote = false;
};

Cut_Outcome Play_And_Cut(Fsync_Mode mode, unsigned seed, bool forked = false) {
  Temp_Dir folder;
  Tolmane_Settings settings = Testing::Small_World_Settings(folder);
  settings.World_Filename = folder.File("world.bin");
  settings.Fsync = mode;
  settings.Sync_Report = folder.File("synced.txt");
  settings.Save_Interval = std::chrono::milliseconds(300);
  if (forked) {
    // A ballast WOPR holding enough missiles that every save forks.
    Sgbd_Type ballast;
    Wopr_Type wopr;
    wopr.Charge = 1e9;
    for (std::uint64_t m = 0; m < World_Saver::Fork_From_Missiles + 5'000; ++m) {
      wopr.Missiles.Append(Testing::Missile(0.01, Testing::Paris, Testing::Paris));
    }
    ballast.Add_Wopr(To_Text<32>("ballast"), wopr);
    const World_File file(settings.World_Filename,
                          std::make_shared<const City_Table>(
                              Initialize_Populations(settings.Cities_Filename).Cities));
    const Line_Capture quiet(Line_Capture::Scope::This_Thread, true);
    file.Save(ballast.Snapshot());
  }
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    try {
      Tolmane_Server server(settings);
      const std::uint16_t port = server.Port();
      if (::write(pipe_ends[1], &port, sizeof port) != sizeof port) ::_exit(1);
      server.Run();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(pipe_ends[1]);
  std::uint16_t port = 0;
  const bool started = ::read(pipe_ends[0], &port, sizeof port) == sizeof port;
  ::close(pipe_ends[0]);
  if (!started) throw std::runtime_error("the server did not start");

  constexpr int Players = 3;
  std::array<std::atomic<std::uint64_t>, Players> answered{};
  std::vector<std::thread> players;
  for (int p = 0; p < Players; ++p) {
    players.emplace_back([&, p] {
      try {
        Testing::Test_Client client(port);
        client.Send_Login("player" + std::to_string(p), "pw");
        if (client.Receive_Byte() != 1) return;
        Memory_Sink create;
        Write(create, std::uint8_t{1});
        Write(create, Wopr_Type());
        client.Send_Bytes(create.Bytes());
        if (client.Receive_Byte() != 1) return;
        answered[p] = 1;  // the WOPR
        Memory_Sink arm;
        Write(arm, std::uint8_t{3});
        Write(arm, Testing::Missile(1e-6, Testing::Paris, Testing::Paris));
        for (;;) {
          client.Send_Bytes(arm.Bytes());
          if (client.Receive_Byte() != 1) return;
          ++answered[p];
        }
      } catch (const std::exception&) {
        // The server is gone.
      }
    });
  }
  std::mt19937 random(seed);
  Cut_Outcome outcome;
  if (forked) {
    // Polled every 100 µs, for 60 s at most: the child lives for the
    // milliseconds of its write and sync.
    for (int poll = 0; poll < 600'000 && !outcome.Cut_While_Child_Wrote; ++poll) {
      outcome.Cut_While_Child_Wrote = Has_Child(child);
      if (!outcome.Cut_While_Child_Wrote)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 700));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (std::thread& player : players) player.join();

  // The power cut: whatever each journal received after its last sync is gone.
  Cut_Journals_To_Synced(folder.Path(), settings.Sync_Report);

  const Line_Capture quiet(Line_Capture::Scope::This_Thread, true);
  Sgbd_Type restored;
  const auto table =
      std::make_shared<const City_Table>(Initialize_Populations(settings.Cities_Filename).Cities);
  const World_File file(settings.World_Filename, table);
  Journal_Metrics metrics;
  Journal journal(settings.World_Filename, table, Fsync_Mode::No, metrics);
  Recover_World(file, restored, journal);
  for (int p = 0; p < Players; ++p) {
    Wopr_Type wopr;
    bool found = false;
    restored.Get_Wopr(To_Text<32>("player" + std::to_string(p)), wopr, found);
    const std::uint64_t kept = found ? 1 + wopr.Missiles.size() : 0;
    outcome.Answered += answered[p];
    if (kept < answered[p]) outcome.Lost += answered[p] - kept;
  }
  return outcome;
}

// A few cuts, fast: tools/crash gives the figures over many against the
// program itself.
TEST(Journal, A_Power_Cut_Loses_No_Answered_Change_When_Every_Answer_Waits_For_The_Disk) {
  std::uint64_t answered = 0;
  for (unsigned cut = 0; cut < 20; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    const Cut_Outcome outcome = Play_And_Cut(Fsync_Mode::Always, cut);
    EXPECT_EQ(outcome.Lost, 0U);
    answered += outcome.Answered;
  }
  EXPECT_GT(answered, 0U);
}

TEST(Journal, A_Power_Cut_While_A_Forked_Save_Writes_Loses_No_Answered_Change) {
  std::uint64_t answered = 0;
  for (unsigned cut = 0; cut < 5; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    const Cut_Outcome outcome = Play_And_Cut(Fsync_Mode::Always, cut, true);
    EXPECT_TRUE(outcome.Cut_While_Child_Wrote);
    EXPECT_EQ(outcome.Lost, 0U);
    answered += outcome.Answered;
  }
  EXPECT_GT(answered, 0U);
}

TEST(Journal, A_Power_Cut_Loses_Answered_Changes_When_The_Journal_Is_Never_Synced) {
  std::uint64_t lost = 0;
  for (unsigned cut = 0; cut < 5; ++cut) lost += Play_And_Cut(Fsync_Mode::No, cut).Lost;
  EXPECT_GT(lost, 0U);
}

}  // namespace
}  // namespace Kalvern::Tolmane
