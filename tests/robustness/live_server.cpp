/*
 * Runs the real Tolmane server on a thread of the test process, in a fresh temporary folder, and
 * gives tests client options, a count of live session threads and well-behaved players. The
 * bundled cities are loaded once per process and shared by every player's rules. While a server
 * lives, a background thread keeps emptying the captured output of all threads. The destructor
 * stops the loop before destroying the server and the capture, then removes the folder.
 * Compile-time sanitizer checks decide whether memory figures mean anything.
 */
#include "tests/robustness/live_server.hpp"

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/population_loader.hpp"

namespace Kalvern::Robustness {
namespace {

// Sessions counts threads by this name. It must stay within Linux's 15-character thread-name
// limit; this one has 12.
constexpr const char* Loop_Name = "tolmane-loop";

const std::string Cities_File = std::string(KALVERN_SOURCE_DIR) + "/data/worldcitiespop.txt";

// The bundled cities, loaded once per test process.
const Load::Game_Rules& Rules() {
  // A function-local static is initialised once, even when several threads call first. The capture
  // keeps the loader's output out of the test log.
  static const Load::Game_Rules rules = [] {
    const Line_Capture quiet;
    Load::Game_Rules made{std::make_shared<const Load::City_Table>(
                              Tolmane::Initialize_Populations(Cities_File).Cities),
                          Load::Play_Area{}};
    made.Foreign_Enemies = true;
    return made;
  }();
  return rules;
}

}  // namespace

std::int64_t Rss_Kb() {
  return Load::Read_Process_Stats().Rss_Kb;
}
std::int64_t Peak_Kb() {
  return Load::Read_Process_Stats().Peak_Kb;
}

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KALVERN_ROBUSTNESS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KALVERN_ROBUSTNESS_TSAN 1
#endif
#endif

// GCC signals ThreadSanitizer by a macro, clang by a feature test, so both are checked.
constexpr bool Thread_Sanitizer() {
#if defined(__SANITIZE_THREAD__) || defined(KALVERN_ROBUSTNESS_TSAN)
  return true;
#else
  return false;
#endif
}

}  // namespace

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(KALVERN_ROBUSTNESS_ASAN)
  return true;
#else
  return Thread_Sanitizer();
#endif
}

bool Memory_Measured() {
  return !Thread_Sanitizer();
}

// The server prints a line or more per command; tests keep none of them, so
// a capture of every thread's lines is emptied as it fills.
struct Live_Server::Quiet_Lines {
  Line_Capture capture{Line_Capture::Scope::All_Threads};
  std::atomic<bool> stop{false};
  std::thread sweeper{[this] {
    while (!stop.load()) {
      capture.Clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }};
  // The sweeper sees the flag within one 20 ms sleep, so the join returns promptly.
  ~Quiet_Lines() {
    stop = true;
    sweeper.join();
  }
};

Live_Server::Live_Server(Tolmane::Tolmane_Settings settings) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tolmane-robustness-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // Forces the one-time city load now, before the server and the capture exist, rather than inside
  // a later player's constructor.
  Rules();
  quiet_ = std::make_unique<Quiet_Lines>();
  // Port 0 lets the system pick a free port; Client reads the bound port back from the server.
  settings.Port = 0;
  settings.Users_Filename = folder_ + "/users.bin";
  settings.Cities_Filename = Cities_File;
  server_ = std::make_unique<Tolmane::Tolmane_Server>(settings);
  loop_ = std::thread([this] {
    // Session threads take this name from the loop that creates them.
    ::pthread_setname_np(::pthread_self(), Loop_Name);
    server_->Run();
  });
}

Live_Server::~Live_Server() {
  // Run returns only after Stop, so the join must follow it. The server is reset before quiet_, so
  // lines printed while sessions shut down still land in the capture.
  server_->Stop();
  loop_.join();
  server_.reset();
  quiet_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

int Live_Server::Sessions() const {
  int named = 0;
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds the
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == Loop_Name) ++named;
  }
  // For example, the loop plus three sessions gives 4 - 1 = 3.
  return named - 1;  // the loop itself
}

Load::Client_Options Live_Server::Client() const {
  Load::Client_Options options;
  options.Port = server_->Port();
  options.Timeout = std::chrono::seconds(30);
  return options;
}

Load::Client_Options Live_Server::Client_From(const std::string& address) const {
  Load::Client_Options options = Client();
  options.Source_Address = address;
  return options;
}

Good_Player::Good_Player(const Live_Server& server, std::string name, const std::string& address)
    : options_(server.Client()),
      player_(name, Rules(), log_, static_cast<std::uint32_t>(std::hash<std::string>()(name))) {
  options_.Source_Address = address;
}

void Good_Player::Join() {
  player_.Connect(options_);
  player_.Finish_Login();
  player_.Join_Game();
}

void Good_Player::Play() {
  player_.Play_Round(2);
}

}  // namespace Kalvern::Robustness
