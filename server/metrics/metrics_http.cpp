#include "server/metrics/metrics_http.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "core/errors.hpp"
#include "encoding/listening_socket.hpp"
#include "server/metrics/metrics_exposition.hpp"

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

namespace {

// A response to one request: status, content type and body.
struct Answer {
  unsigned Status = 404;
  std::string Content_Type = "text/plain; charset=utf-8";
  std::string Body = "not found\n";
};

MHD_Result Send(MHD_Connection* connection, const Answer& answer, bool head_only) {
  MHD_Response* response =
      MHD_create_response_from_buffer(head_only ? 0 : answer.Body.size(),
                                      const_cast<char*>(answer.Body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.Content_Type.c_str());
  const MHD_Result queued = MHD_queue_response(connection, answer.Status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

struct Metrics_Endpoint::Http {
  std::function<std::string()> render;
  std::function<std::optional<std::string>()> not_ready;
  int listener = -1;
  // Written to stop the accepting thread.
  int wake_read = -1;
  int wake_write = -1;
  MHD_Daemon* daemon = nullptr;
  // Connections handed to the daemon and not yet closed by it.
  std::atomic<int> open{0};
  std::thread acceptor;

  ~Http() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    for (const int fd : {listener, wake_read, wake_write}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Answer Answer_To(std::string_view path) const {
    if (path == "/metrics") return {200, std::string(Exposition_Content_Type), render()};
    if (path == "/healthz") return {200, "text/plain; charset=utf-8", "ok\n"};
    if (path == "/readyz") {
      const std::optional<std::string> reason = not_ready ? not_ready() : std::nullopt;
      return {reason ? 503U : 200U, "text/plain; charset=utf-8",
              reason ? "not ready: " + *reason + "\n" : "ready\n"};
    }
    return {};
  }

  static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, std::size_t*, void**) {
    const std::string_view verb(method);
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
      return Send(connection, {405, "text/plain; charset=utf-8", "method not allowed\n"}, false);
    }
    try {
      return Send(connection, static_cast<Http*>(self)->Answer_To(url),
                  verb == MHD_HTTP_METHOD_HEAD);
    } catch (const std::exception&) {
      return Send(connection, {500, "text/plain; charset=utf-8", "internal error\n"}, false);
    }
  }

  static void Notify(void* self, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) --static_cast<Http*>(self)->open;
  }

  // Accepts every connection; beyond the limit it is closed at once, so that
  // a flood of idle connections holds Max_Connections descriptors and no more.
  void Accept_Loop() {
    for (;;) {
      pollfd watched[2] = {{wake_read, POLLIN, 0}, {listener, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
      if (watched[0].revents != 0) return;
      if (watched[1].revents == 0) continue;
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (socket < 0) {
        // Out of descriptors: the game's own come first; try again a little later.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      if (open.load() >= Metrics_Endpoint::Max_Connections) {
        ::close(socket);
        continue;
      }
      ++open;
      // The daemon closes the socket whatever the outcome.
      if (MHD_add_connection(daemon, socket, reinterpret_cast<const sockaddr*>(&peer), length) !=
          MHD_YES) {
        --open;
      }
    }
  }
};

Metrics_Endpoint::Metrics_Endpoint(const Metrics_Address& address,
                                   std::function<std::string()> render,
                                   std::function<std::optional<std::string>()> not_ready)
    : http_(std::make_unique<Http>()), host_(address.Host) {
  Http& http = *http_;
  http.render = std::move(render);
  http.not_ready = std::move(not_ready);
  const std::string name =
      "the metrics address " + address.Host + ":" + std::to_string(address.Port);
  http.listener = Listen_On(address.Host, address.Port);
  if (http.listener < 0) throw Socket_Error("cannot bind " + name);
  port_ = Bound_Port(http.listener);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw Socket_Error("cannot serve " + name);
  http.wake_read = wake[0];
  http.wake_write = wake[1];
  // One thread of its own, epoll: no descriptor number is too high for it.
  // The connections' memory (their request head, at most Max_Head_Bytes) is
  // the daemon's bound of the head: a longer one is answered 431 and closed.
  http.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0, nullptr, nullptr,
      &Http::Handle, &http, MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(Max_Connections),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(Idle_Timeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(Max_Head_Bytes),
      MHD_OPTION_NOTIFY_CONNECTION, &Http::Notify, &http, MHD_OPTION_END);
  if (http.daemon == nullptr) throw Socket_Error("cannot serve " + name);
  http.acceptor = std::thread([&http] { http.Accept_Loop(); });
}

Metrics_Endpoint::~Metrics_Endpoint() {
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(http_->wake_write, &byte, 1);
  http_->acceptor.join();
}

std::string Metrics_Endpoint::Url() const {
  const bool bare_ipv6 = host_.find(':') != std::string::npos;
  return "http://" + (bare_ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) +
         "/metrics";
}

}  // namespace Kalvern::Tolmane
