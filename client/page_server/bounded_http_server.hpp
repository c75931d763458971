// An HTTP server on GNU libmicrohttpd, the library of the game server's
// metrics endpoint, whose bounds hold whatever its clients do: at most
// Max_Connections at once, a request head held in at most
// Max_Connection_Memory bytes (a longer one is answered 431 and closed), a
// body of at most Max_Request_Body bytes (413), an idle connection closed
// after Idle_Timeout, a request head that has not arrived whole within the
// head time of the connection or of the previous answer ended (even while
// its bytes trickle in); with every connection taken, a newcomer ends the
// one whose head has been awaited longest. Each request runs on its
// connection's own thread, so a slow answer does not hold up the page's
// files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/connection_gate.hpp"

namespace Kalvern::Client {

// The head every browser request fits in; the connection's memory holds it
// with room for the library's own records of its lines.
inline constexpr std::size_t Max_Request_Head = 8 * 1024;
inline constexpr std::size_t Max_Connection_Memory = 2 * Max_Request_Head;
inline constexpr std::size_t Max_Request_Body = 64 * 1024;
inline constexpr int Max_Connections = 16;
inline constexpr std::chrono::seconds Idle_Timeout{5};

class Http_Request {
 public:
  std::string Method;
  std::string Path;  // without the query
  std::string Body;

  // A header's value (names compare without case), or nullopt.
  std::optional<std::string> Header(const char* name) const;
  // A query parameter's value, decoded; empty when absent.
  std::string Parameter(const char* name) const;

 private:
  friend class Bounded_Http_Server;
  void* connection_ = nullptr;
};

struct Http_Answer {
  unsigned Status = 200;
  std::string Content_Type = "text/plain; charset=utf-8";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;

  void Set_Header(std::string name, std::string value) {
    Headers.emplace_back(std::move(name), std::move(value));
  }
};

class Bounded_Http_Server {
 public:
  using Handler = std::function<Http_Answer(const Http_Request&)>;

  explicit Bounded_Http_Server(Handler handler,
                               std::chrono::milliseconds head_time = Default_Head_Time);
  ~Bounded_Http_Server();
  Bounded_Http_Server(const Bounded_Http_Server&) = delete;
  Bounded_Http_Server& operator=(const Bounded_Http_Server&) = delete;

  // Takes host:port (port 0: any free one) and returns the port. Throws
  // Client_Error (kind Usage) when the port is taken or the address is not
  // this machine's.
  std::uint16_t Bind(const std::string& host, std::uint16_t port);
  // Serves on the bound port from its own threads, until Stop or destruction.
  void Start();
  void Stop();

 private:
  struct Daemon;
  std::unique_ptr<Daemon> daemon_;
};

// `body` compressed in the gzip format (zlib), for an answer whose client
// accepts it.
std::string Gzip(std::string_view body);

}  // namespace Kalvern::Client
