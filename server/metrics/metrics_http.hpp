// The operator's HTTP endpoint: GET /metrics answers the metrics in the
// Prometheus text format, GET /healthz answers "ok" while the server serves,
// GET /readyz "ready", or 503 and the reason while its world cannot be kept.
// It runs two threads of its own (one accepts, one serves every connection)
// beside the game server and never touches the game's sockets. Bounded
// whatever its clients do: at most Max_Connections at once, a request head
// of at most Max_Head_Bytes that must arrive whole within the head time
// (TOLMANE_HTTP_HEAD_SECONDS) of the connection or of the previous answer,
// a connection idle Idle_Timeout closed; with every connection taken, a
// newcomer ends the one whose head has been awaited longest (or is closed
// when all are busy), so /healthz answers while others stall their heads,
// and its descriptors and memory stay small beside the game's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/connection_gate.hpp"

namespace Kalvern::Tolmane {

struct Metrics_Address {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 0;  // 0: any free port
};

// "PORT", ":PORT", "HOST:PORT" or "[IPV6]:PORT"; the host is 127.0.0.1
// unless one is given. Nothing when the text is none of these or the port is
// beyond 65535.
std::optional<Metrics_Address> Parse_Metrics_Address(std::string_view text);

class Metrics_Endpoint {
 public:
  static constexpr int Max_Connections = 16;
  static constexpr std::size_t Max_Head_Bytes = 8 * 1024;
  static constexpr std::chrono::seconds Idle_Timeout{5};

  // Binds the address and starts serving; `render` gives the body of each
  // /metrics answer, `not_ready` why /readyz answers 503 (nothing: 200);
  // both may be called from several threads at once. Throws Socket_Error
  // naming the address when it cannot be bound.
  Metrics_Endpoint(const Metrics_Address& address, std::function<std::string()> render,
                   std::function<std::optional<std::string>()> not_ready = {},
                   std::chrono::milliseconds head_time = Default_Head_Time);
  // Stops serving and waits for the endpoint's threads.
  ~Metrics_Endpoint();
  Metrics_Endpoint(const Metrics_Endpoint&) = delete;
  Metrics_Endpoint& operator=(const Metrics_Endpoint&) = delete;

  // The port bound (the one chosen when the address asked for any).
  std::uint16_t Port() const { return port_; }
  // "http://HOST:PORT/metrics".
  std::string Url() const;

 private:
  struct Http;
  std::unique_ptr<Http> http_;
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace Kalvern::Tolmane
