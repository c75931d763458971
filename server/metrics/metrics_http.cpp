/*
 * Parses the metrics endpoint's address setting and serves that endpoint with libmicrohttpd. A
 * Connection_Gate owns the listening socket and does the accepting. It hands each accepted socket
 * to the daemon through MHD_add_connection. The daemon's callbacks report back to the gate when a
 * connection starts, when its request head arrives, when its answer completes and when it closes.
 * Handle routes GET and HEAD requests by path through Answer_To, which calls the render and
 * not_ready functions given at construction. Destruction stops the gate before the daemon.
 */
#include "server/metrics/metrics_http.hpp"

#include <microhttpd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "core/errors.hpp"
#include "encoding/connection_gate.hpp"
#include "encoding/listening_socket.hpp"
#include "server/metrics/metrics_exposition.hpp"

namespace Kalvern::Tolmane {
namespace {

// A name or an IPv4 address; an IPv6 address only in brackets.
bool Host_Char(char c, bool bracketed) {
  // The cast to unsigned char keeps negative chars from reaching the ctype functions, which take
  // only unsigned char values or EOF.
  const auto byte = static_cast<unsigned char>(c);
  if (bracketed) return std::isxdigit(byte) || c == ':' || c == '.';
  return std::isalnum(byte) || c == '-' || c == '.';
}

}  // namespace

std::optional<Metrics_Address> Parse_Metrics_Address(std::string_view text) {
  Metrics_Address address;
  std::string_view port = text;
  // rfind takes the last colon, so "[::1]:9100" splits at the port's colon, and text without a
  // colon is a bare port. An unbracketed "::1:9100" gives host "::1", whose colons fail Host_Char,
  // so it yields nothing.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (!std::all_of(host.begin(), host.end(), [&](char c) { return Host_Char(c, bracketed); })) {
      return std::nullopt;
    }
    // An empty host, as in ":9100" or "[]:9100", keeps the default 127.0.0.1.
    if (!host.empty()) address.Host = std::string(host);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check rejects trailing text such as "9100x". Parsing into unsigned rejects a sign, and
  // the bound rejects "70000".
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  address.Port = static_cast<std::uint16_t>(value);
  return address;
}

namespace {

// A response to one request: status, content type and body.
struct Answer {
  // These defaults are the 404 answer that Answer_To returns for an unknown path.
  unsigned Status = 404;
  std::string Content_Type = "text/plain; charset=utf-8";
  std::string Body = "not found\n";
};

MHD_Result Send(MHD_Connection* connection, const Answer& answer, bool head_only) {
  // MHD_RESPMEM_MUST_COPY makes the library copy the body, so the response does not point into
  // `answer` after return. A HEAD request passes length 0, which sends no body.
  MHD_Response* response =
      MHD_create_response_from_buffer(head_only ? 0 : answer.Body.size(),
                                      const_cast<char*>(answer.Body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.Content_Type.c_str());
  const MHD_Result queued = MHD_queue_response(connection, answer.Status, response);
  MHD_destroy_response(response);
  return queued;
}

// The socket a connection of the daemon reads, as the gate knows it.
int Socket_Of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // Gives -1 when the daemon cannot report the descriptor.
  return info == nullptr ? -1 : info->connect_fd;
}

}  // namespace

struct Metrics_Endpoint::Http {
  std::function<std::string()> render;
  std::function<std::optional<std::string>()> not_ready;
  std::unique_ptr<Connection_Gate> gate;
  MHD_Daemon* daemon = nullptr;

  ~Http() {
    // The gate hands over no more; the daemon then closes its connections,
    // telling the gate, which goes last.
    if (gate) gate->Stop();
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }

  Answer Answer_To(std::string_view path) const {
    // render runs on every /metrics request, in the daemon's thread.
    if (path == "/metrics") return {200, std::string(Exposition_Content_Type), render()};
    if (path == "/healthz") return {200, "text/plain; charset=utf-8", "ok\n"};
    if (path == "/readyz") {
      // Without a not_ready function, /readyz always answers 200.
      const std::optional<std::string> reason = not_ready ? not_ready() : std::nullopt;
      return {reason ? 503U : 200U, "text/plain; charset=utf-8",
              reason ? "not ready: " + *reason + "\n" : "ready\n"};
    }
    return {};
  }

  static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, std::size_t*, void**) {
    // The head is marked arrived before any routing, so the gate learns of it even when the answer
    // is 405 or 500.
    static_cast<Http*>(self)->gate->Head_Arrived(Socket_Of(connection));
    const std::string_view verb(method);
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
      return Send(connection, {405, "text/plain; charset=utf-8", "method not allowed\n"}, false);
    }
    // An exception from render or not_ready becomes a 500 instead of unwinding into the C library.
    try {
      return Send(connection, static_cast<Http*>(self)->Answer_To(url),
                  verb == MHD_HTTP_METHOD_HEAD);
    } catch (const std::exception&) {
      return Send(connection, {500, "text/plain; charset=utf-8", "internal error\n"}, false);
    }
  }

  static void Notify(void* self, MHD_Connection* connection, void**,
                     MHD_ConnectionNotificationCode code) {
    Connection_Gate& gate = *static_cast<Http*>(self)->gate;
    // Started and Closed bracket each connection's life for the gate, by descriptor.
    if (code == MHD_CONNECTION_NOTIFY_STARTED) gate.Started(Socket_Of(connection));
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) gate.Closed(Socket_Of(connection));
  }

  static void Completed(void* self, MHD_Connection* connection, void**,
                        MHD_RequestTerminationCode) {
    // Called at the end of every request, whatever the termination code.
    static_cast<Http*>(self)->gate->Answered(Socket_Of(connection));
  }
};

Metrics_Endpoint::Metrics_Endpoint(const Metrics_Address& address,
                                   std::function<std::string()> render,
                                   std::function<std::optional<std::string>()> not_ready,
                                   std::chrono::milliseconds head_time)
    : http_(std::make_unique<Http>()), host_(address.Host) {
  Http& http = *http_;
  http.render = std::move(render);
  http.not_ready = std::move(not_ready);
  const std::string name =
      "the metrics address " + address.Host + ":" + std::to_string(address.Port);
  // Port 0 binds any free port; Bound_Port then reads the one the system chose.
  const int listener = Listen_On(address.Host, address.Port, Connection_Gate::Backlog);
  if (listener < 0) throw Socket_Error("cannot bind " + name);
  port_ = Bound_Port(listener);
  const Connection_Gate::Limits limits{.Max_Connections = Max_Connections, .Head_Time = head_time};
  http.gate = std::make_unique<Connection_Gate>(listener, limits);
  // One thread of its own, epoll: no descriptor number is too high for it.
  // The connections' memory (their request head, at most Max_Head_Bytes) is
  // the daemon's bound of the head: a longer one is answered 431 and closed.
  // Its own bound on connections leaves room beside the gate's for those the
  // gate has ended and the daemon has not yet closed.
  http.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0, nullptr, nullptr,
      &Http::Handle, &http, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(limits.Server_Connections()), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(Idle_Timeout.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<std::size_t>(Max_Head_Bytes), MHD_OPTION_NOTIFY_CONNECTION, &Http::Notify, &http,
      MHD_OPTION_NOTIFY_COMPLETED, &Http::Completed, &http, MHD_OPTION_END);
  if (http.daemon == nullptr) throw Socket_Error("cannot serve " + name);
  // The daemon closes the socket whatever the outcome.
  http.gate->Start([&http](int socket, const sockaddr* peer, socklen_t length) {
    return MHD_add_connection(http.daemon, socket, peer, length) == MHD_YES;
  });
}

Metrics_Endpoint::~Metrics_Endpoint() = default;

std::string Metrics_Endpoint::Url() const {
  const bool bare_ipv6 = host_.find(':') != std::string::npos;
  return "http://" + (bare_ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) +
         "/metrics";
}

}  // namespace Kalvern::Tolmane
