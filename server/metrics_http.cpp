#include "metrics_http.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>

#include "errors.hpp"
#include "metrics_exposition.hpp"

namespace Kalvern::Tolmane {
namespace {

// A name or an IPv4 address; an IPv6 address only in brackets.
bool Host_Char(char c, bool bracketed) {
  const auto byte = static_cast<unsigned char>(c);
  if (bracketed) return std::isxdigit(byte) || c == ':' || c == '.';
  return std::isalnum(byte) || c == '-' || c == '.';
}

}  // namespace

std::optional<Metrics_Address> Parse_Metrics_Address(std::string_view text) {
  Metrics_Address address;
  std::string_view port = text;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (!std::all_of(host.begin(), host.end(), [&](char c) { return Host_Char(c, bracketed); })) {
      return std::nullopt;
    }
    if (!host.empty()) address.Host = std::string(host);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  address.Port = static_cast<std::uint16_t>(value);
  return address;
}

struct Metrics_Endpoint::Http {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> finished{false};
};

Metrics_Endpoint::Metrics_Endpoint(const Metrics_Address& address,
                                   std::function<std::string()> render,
                                   std::function<std::optional<std::string>()> not_ready)
    : http_(std::make_unique<Http>()), host_(address.Host) {
  httplib::Server& server = http_->server;
  // Scrapes are rare and short: two threads answer them, not the library's
  // default of one per core and more.
  server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  // An idle or stalled scraper holds a thread no longer than this, so the
  // endpoint stops within a second or two.
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(std::chrono::seconds(2));
  server.set_write_timeout(std::chrono::seconds(2));
  server.set_payload_max_length(64 * 1024);
  // The library's default adds SO_REUSEPORT, which would let a second server
  // share the port unnoticed: a port in use must fail the start-up instead.
  server.set_socket_options([](socket_t socket) {
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server.Get("/metrics",
             [render = std::move(render)](const httplib::Request&, httplib::Response& response) {
               response.set_content(render(), std::string(Exposition_Content_Type));
             });
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok\n", "text/plain; charset=utf-8");
  });
  server.Get("/readyz", [not_ready = std::move(not_ready)](const httplib::Request&,
                                                           httplib::Response& response) {
    const std::optional<std::string> reason = not_ready ? not_ready() : std::nullopt;
    if (reason) response.status = 503;
    response.set_content(reason ? "not ready: " + *reason + "\n" : "ready\n",
                         "text/plain; charset=utf-8");
  });
  const std::string name =
      "the metrics address " + address.Host + ":" + std::to_string(address.Port);
  if (address.Port == 0) {
    const int port = server.bind_to_any_port(address.Host);
    if (port <= 0) throw Socket_Error("cannot bind " + name);
    port_ = static_cast<std::uint16_t>(port);
  } else {
    if (!server.bind_to_port(address.Host, address.Port)) throw Socket_Error("cannot bind " + name);
    port_ = address.Port;
  }
  http_->thread = std::thread([http = http_.get()] {
    http->server.listen_after_bind();
    http->finished.store(true);
  });
}

Metrics_Endpoint::~Metrics_Endpoint() {
  // A stop asked before the serving loop has begun is not seen by it: ask
  // again until the loop has ended.
  while (!http_->finished.load()) {
    http_->server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->thread.join();
}

std::string Metrics_Endpoint::Url() const {
  const bool bare_ipv6 = host_.find(':') != std::string::npos;
  return "http://" + (bare_ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) +
         "/metrics";
}

}  // namespace Kalvern::Tolmane
