// Helpers shared by the server tests: temporary folders, files, a blocking
// test client over loopback TCP, and waiting for lines printed by other threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/kalvern.hpp"
#include "encoding/encoding.hpp"
#include "encoding/socket_stream.hpp"

namespace Kalvern::Tolmane::Testing {

// A fresh folder under the system's temporary folder, removed at the end.
class Temp_Dir {
 public:
  Temp_Dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolmane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Temp_Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void Write_File(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary);
  file << contents;
}

inline std::string Read_File(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A client over loopback, from 127.0.0.1 or from another loopback address.
// Every receive gives up after 20 seconds, so that a server that does not
// answer fails the test instead of hanging it.
class Test_Client {
 public:
  explicit Test_Client(std::uint16_t port, const char* from = nullptr) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw std::runtime_error("socket failed");
    timeval limit{20, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      if (::bind(socket_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        ::close(socket_);
        throw std::runtime_error("bind failed");
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(socket_);
      throw std::runtime_error("connect failed");
    }
    in_.emplace(socket_);
    out_.emplace(socket_);
  }
  ~Test_Client() { Close(); }
  Test_Client(const Test_Client&) = delete;
  Test_Client& operator=(const Test_Client&) = delete;

  int Socket() const { return socket_; }
  Socket_Source& In() { return *in_; }
  Byte_Sink& Out() { return *out_; }
  void Flush() { out_->Flush(); }
  void Close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

  void Send_Bytes(const std::vector<std::uint8_t>& bytes) {
    out_->Put(bytes.data(), bytes.size());
    out_->Flush();
  }
  void Send_Code(Command_Type code) {
    Write(*out_, static_cast<std::uint8_t>(code));
    out_->Flush();
  }
  // The first command: the code of LOGIN, then name and password.
  void Send_Login(const std::string& name, const std::string& pass) {
    Write(*out_, static_cast<std::uint8_t>(Command_Type::LOGIN));
    Write(*out_, To_Free_Text(name));
    Write(*out_, To_Free_Text(pass));
    out_->Flush();
  }
  std::uint8_t Receive_Byte() {
    std::uint8_t byte = 0;
    Read(*in_, byte);
    return byte;
  }
  // True when the server has closed (or shut down) the connection: the next
  // receive finds the end of the data.
  bool Closed_By_Peer() {
    std::uint8_t byte = 0;
    return in_->Get(&byte, 1) == 0;
  }

 private:
  int socket_ = -1;
  std::optional<Socket_Source> in_;
  std::optional<Socket_Sink> out_;
};

// Waits (20 seconds at most) until `capture` holds at least `count` lines.
inline std::vector<std::string> Wait_For_Lines(const Line_Capture& capture, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<std::string> lines = capture.Lines();
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits (20 seconds at most) until `done()` holds; returns its last answer.
template <class Condition>
bool Wait_Until(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace Kalvern::Tolmane::Testing
