// The real game server running in this process on a free port, on a small
// table of cities written to a temporary folder (or on a given cities file):
// for tests that play.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/line_output.hpp"
#include "server/kalvern-tolmane.hpp"

namespace Kalvern::Client::Testing {

// Cities far apart and a few close together (all above the loader's
// population threshold), in the cities file's own
// format (header line included).
inline constexpr const char* Test_Cities =
    "Country,City,AccentCity,Region,Population,Latitude,Longitude\n"
    "fr,paris,Paris,11,2138551,48.85341,2.3488\n"
    "fr,lyon,Lyon,84,500715,45.76404,4.83566\n"
    "fr,versailles,Versailles,11,285416,48.80359,2.13424\n"
    "fr,saint-denis,Saint-Denis,11,297127,48.93564,2.35387\n"
    "us,new york city,New York,NY,8175133,40.71427,-74.00597\n"
    "jp,tokyo,Tokyo,40,8336599,35.6895,139.69171\n"
    "au,sydney,Sydney,02,4627345,-33.86785,151.20732\n"
    "bd,dhaka,Dhaka,81,10356500,23.7104,90.40744\n"
    "mw,lilongwe,Lilongwe,04,646750,-13.96692,33.78725\n"
    "br,sao paulo,S\xE3o Paulo,27,10021295,-23.5475,-46.63611\n";

class Game_Server {
 public:
  // `port` 0: any free port; another: that one (a restart on the same port).
  explicit Game_Server(const std::string& cities_file = "", std::uint16_t port = 0) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolmane-web-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (cities_file.empty()) std::ofstream(dir_ / "cities.txt", std::ios::binary) << Test_Cities;
    Tolmane::Tolmane_Settings settings;
    settings.Port = port;
    settings.Users_Filename = (dir_ / "users.bin").string();
    settings.Cities_Filename = cities_file.empty() ? (dir_ / "cities.txt").string() : cities_file;
    server_ = std::make_unique<Tolmane::Tolmane_Server>(settings);
    loop_ = std::thread([this] { server_->Run(); });
  }
  ~Game_Server() { Shut_Down(); }
  Game_Server(const Game_Server&) = delete;
  Game_Server& operator=(const Game_Server&) = delete;

  std::uint16_t Port() const { return port_ != 0 ? port_ : server_->Port(); }

  // How many requests of `command` (a name of the metrics' `command` label)
  // the server has received.
  double Requests(const std::string& command) const {
    const std::string text = server_->Metrics_Text();
    const std::string key = "tolmane_requests_total{command=\"" + command + "\"} ";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) throw std::runtime_error("no count of " + command);
    return std::stod(text.substr(at + key.size()));
  }

  // Stops the server and closes every session's connection.
  void Shut_Down() {
    if (!server_) return;
    port_ = server_->Port();
    server_->Stop();
    loop_.join();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  // The server's own lines stay out of the test's output.
  const Line_Capture server_lines_{Line_Capture::Scope::All_Threads};
  std::filesystem::path dir_;
  std::unique_ptr<Tolmane::Tolmane_Server> server_;
  std::thread loop_;
  std::uint16_t port_ = 0;
};

}  // namespace Kalvern::Client::Testing
