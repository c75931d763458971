/*
 * Runs the real server in a forked child, serving users from a fresh temporary folder, and reports
 * the child's port back through the `report` descriptor before serving. Request pacing defaults to
 * off, but only when the caller has not set it. The constructor creates the folder, then starts
 * the child. The destructor stops the child and then deletes the folder.
 */
#include "tools/load/own_server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "server/kalvern-tolmane.hpp"

namespace Kalvern::Load {
namespace {

[[noreturn]] void Serve_In_Child(int report, const std::string& folder,
                                 const Own_Server_Options& options) {
  Child_Setup(options.Output_File);
  ::setenv("TOLMANE_REQUESTS_PER_SECOND", "0", 0);
  std::uint16_t port = 0;
  try {
    Tolmane::Tolmane_Settings settings;
    Tolmane::Read_Environment(Tolmane::Environment(), settings);
    // Port 0 is set here, and the port actually served is read back from the server below.
    settings.Port = 0;
    settings.Users_Filename = folder + "/users.bin";
    settings.Cities_Filename = options.Cities_File;
    Tolmane::Tolmane_Server server(settings);
    server.Sgbd().Set_Launch_Method(options.Launch);
    port = server.Port();
    // The parent learns the port from this write, so it happens before Run() blocks; closing
    // `report` afterwards ends the parent's wait.
    [[maybe_unused]] const ssize_t sent = ::write(report, &port, sizeof port);
    ::close(report);
    server.Run();
  } catch (const std::exception& failure) {
    Put_Error_Line(std::string("tolmane-load: own server: ") + failure.what());
    // A failure before Port() sends the port still at 0, so the parent is not left waiting.
    [[maybe_unused]] const ssize_t sent = ::write(report, &port, sizeof port);
    ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace

Own_Server::Own_Server(const Own_Server_Options& options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolmane-load-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in `pattern` in place, which is why its buffer is kept as the
  // folder name.
  if (::mkdtemp(pattern.data()) == nullptr) throw File_Error("cannot create a temporary folder");
  folder_ = pattern;
  try {
    child_.emplace([&](int report) { Serve_In_Child(report, folder_, options); },
                   "the load program's own server");
  } catch (...) {
    // The folder would otherwise outlive a child that never started, since the destructor does not
    // run when the constructor throws.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

Own_Server::~Own_Server() {
  // The child goes first so that its accounts file's folder is not removed under a running server.
  child_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace Kalvern::Load
