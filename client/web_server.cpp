#include "web_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "bounded_http_server.hpp"
#include "client_error.hpp"
#include "line_output.hpp"
#include "text_format.hpp"
#include "web_api.hpp"
#include "web_files.hpp"

namespace Kalvern::Client {
namespace {

Client_Error Usage(const std::string& message) {
  return Client_Error(Failure_Kind::Usage, message);
}

bool Same_Text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about the token.
bool Same_Token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

// One port, one client: SO_REUSEADDR lets a restart take the port back at
// once, but without the library's SO_REUSEPORT a second client on the same
// port is refused instead of sharing its requests.
void Reuse_Address_Only(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Answers are gzipped or plain: brotli at the library's setting costs a
// second for what gzip does in a few milliseconds.
void Gzip_Or_Plain(httplib::Request& request) {
  const std::string accepted = request.get_header_value("Accept-Encoding");
  request.headers.erase("Accept-Encoding");
  if (accepted.find("gzip") != std::string::npos) request.set_header("Accept-Encoding", "gzip");
}

std::string Json_Text(const nlohmann::json& body) {
  // Names come from the server as bytes; nothing it sends can break the answer.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Send_Json(httplib::Response& response, const Api_Reply& reply) {
  response.status = reply.Status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(Json_Text(reply.Body), "application/json");
}

// The ETag of a GET's answer: a hash of its bytes.
std::string Tag_Of(const std::string& body) {
  char tag[24];
  std::snprintf(tag, sizeof tag, "\"%016zx\"", std::hash<std::string>{}(body));
  return tag;
}

// A GET the page repeats to see whether anything changed: the same answer
// again is a bodiless 304.
void Send_Versioned_Json(const httplib::Request& request, httplib::Response& response,
                         const Api_Reply& reply) {
  Send_Json(response, reply);
  if (reply.Status != 200) return;
  const std::string tag = Tag_Of(response.body);
  response.set_header("ETag", tag);
  if (request.get_header_value("If-None-Match") == tag) {
    response.status = 304;
    response.body.clear();
  }
}

// An action's answer carries the player's state after it, and with it the
// ETag /api/state would give that state: the page's next look is a 304
// instead of the same state again.
void Send_Action_Json(httplib::Response& response, const Api_Reply& reply) {
  Send_Json(response, reply);
  const auto state = reply.Body.find("state");
  if (reply.Status == 200 && state != reply.Body.end()) {
    response.set_header(State_Tag_Header, Tag_Of(Json_Text(*state)));
  }
}

void Refuse(httplib::Response& response, const std::string& why) {
  response.status = 403;
  response.set_header("Cache-Control", "no-store");
  response.set_content("Forbidden: " + why + "\n", "text/plain; charset=utf-8");
}

}  // namespace

Listen_Address Parse_Listen_Address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw Usage("--listen takes ADDRESS:PORT, not \"" + Display_Text(text) + "\"");
  }
  Listen_Address address;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    throw Usage("--listen: write an IPv6 address in brackets, as [::1]:5873");
  }
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto result = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || result.ec != std::errc() || result.ptr != port.data() + port.size() ||
      value > 65535) {
    throw Usage("--listen: the port is a whole number from 0 to 65535, not \"" +
                Display_Text(port) + "\"");
  }
  if (host == "0.0.0.0" || host == "::" || host == "*") {
    throw Usage("--listen: give the address the browser will use, not the wildcard " +
                std::string(host));
  }
  address.Host = std::string(host);
  address.Port = static_cast<std::uint16_t>(value);
  return address;
}

std::string New_Token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Client_Error(Failure_Kind::Game,
                         std::string("no random source for the page's token: ") +
                             std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char Hex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token.push_back(Hex[byte >> 4]);
    token.push_back(Hex[byte & 0xF]);
  }
  return token;
}

struct Web_Server::Impl {
  Bounded_Http_Server Server;
  std::mutex Mutex;
  bool Stopping = false;  // under Mutex
  bool Running = false;   // under Mutex
};

Web_Server::Web_Server(Web_Api& api, Listen_Address address, std::string token)
    : impl_(std::make_unique<Impl>()), address_(std::move(address)), token_(std::move(token)) {
  Bounded_Http_Server& server = impl_->Server;
  server.set_socket_options(Reuse_Address_Only);
  server.Setup_Request = Gzip_Or_Plain;
  server.set_payload_max_length(64 * 1024);
  server.set_keep_alive_timeout(2);

  server.set_pre_routing_handler([this](const httplib::Request& request,
                                        httplib::Response& response) {
    using Handled = httplib::Server::HandlerResponse;
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    if (!Same_Text(request.get_header_value("Host"), Authority())) {
      Refuse(response, "this page answers only at " + Authority());
      return Handled::Handled;
    }
    if (request.has_header("Origin") &&
        !Same_Text(request.get_header_value("Origin"), "http://" + Authority())) {
      Refuse(response, "requests from other web pages are refused");
      return Handled::Handled;
    }
    // The page's own files hold nothing of the player's: any page at this
    // address may load them. The game itself needs the token, which the
    // page sends in a header (no cookie: cookies are shared across ports).
    if (!request.path.starts_with("/api/") ||
        Same_Token(request.get_header_value(Token_Header), token_)) {
      return Handled::Unhandled;
    }
    Refuse(response, "open the address tolmane-client printed, with its token");
    return Handled::Handled;
  });

  server.Get("/api/state", [&api](const httplib::Request& request, httplib::Response& response) {
    Send_Versioned_Json(request, response, api.State());
  });
  server.Get("/api/city-map",
             [&api](const httplib::Request& request, httplib::Response& response) {
               Send_Versioned_Json(request, response, api.City_Map());
             });
  server.Get("/api/enemies", [&api](const httplib::Request& request, httplib::Response& response) {
    Send_Versioned_Json(request, response, api.Enemies());
  });
  server.Get("/api/cities", [&api](const httplib::Request& request, httplib::Response& response) {
    Send_Json(response, api.Cities(request.get_param_value("prefix")));
  });
  server.Post("/api/preview", [&api](const httplib::Request& request,
                                     httplib::Response& response) {
    Send_Json(response, api.Preview(request.body));
  });
  server.Post("/api/create", [&api](const httplib::Request& request,
                                    httplib::Response& response) {
    Send_Action_Json(response, api.Create(request.body));
  });
  server.Post("/api/arm", [&api](const httplib::Request& request, httplib::Response& response) {
    Send_Action_Json(response, api.Arm(request.body));
  });
  server.Post("/api/launch", [&api](const httplib::Request&, httplib::Response& response) {
    Send_Action_Json(response, api.Launch());
  });
  server.Post("/api/reconnect", [&api](const httplib::Request&, httplib::Response& response) {
    Send_Json(response, api.Reconnect());
  });
  server.Get(R"(/.*)", [](const httplib::Request& request, httplib::Response& response) {
    const std::string path = request.path == "/" ? "/index.html" : request.path;
    const Web_File* file = Find_Web_File(path);
    if (file == nullptr) {
      response.status = 404;
      response.set_content("Not found\n", "text/plain; charset=utf-8");
      return;
    }
    response.set_header("Cache-Control", "no-cache");
    response.set_content(std::string(file->Bytes), std::string(Content_Type(path)));
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr failure) {
        std::string message = "the page's server failed";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          message += std::string(": ") + error.what();
        } catch (...) {
        }
        Send_Json(response, Api_Reply{500, {{"error", {{"kind", "game"}, {"message", message}}}}});
      });
}

Web_Server::~Web_Server() = default;

void Web_Server::Bind() {
  // The HTTP library's own writes go without MSG_NOSIGNAL: a browser closing
  // a connection early must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  Bounded_Http_Server& server = impl_->Server;
  if (address_.Port == 0) {
    const int port = server.bind_to_any_port(address_.Host);
    if (port <= 0) throw Usage("cannot listen on " + address_.Host + ": no free port");
    port_ = static_cast<std::uint16_t>(port);
  } else {
    if (!server.bind_to_port(address_.Host, address_.Port)) {
      throw Usage("cannot listen on " + address_.Host + ":" + std::to_string(address_.Port) +
                  " (in use, or not an address of this machine)");
    }
    port_ = address_.Port;
  }
}

std::string Web_Server::Authority() const {
  const bool v6 = address_.Host.find(':') != std::string::npos;
  return (v6 ? "[" + address_.Host + "]" : address_.Host) + ":" + std::to_string(port_);
}

std::string Web_Server::Url() const {
  return "http://" + Authority() + "/?token=" + token_;
}

void Web_Server::Run() {
  {
    const std::lock_guard lock(impl_->Mutex);
    if (impl_->Stopping) return;
    impl_->Running = true;
  }
  impl_->Server.listen_after_bind();
  const std::lock_guard lock(impl_->Mutex);
  impl_->Running = false;
}

void Web_Server::Stop() {
  {
    const std::lock_guard lock(impl_->Mutex);
    impl_->Stopping = true;
    if (!impl_->Running) return;
  }
  // Run may not have reached its loop yet: the server stops only a loop
  // that runs, so ask until it has ended.
  for (;;) {
    impl_->Server.stop();
    {
      const std::lock_guard lock(impl_->Mutex);
      if (!impl_->Running) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Serve_Web(Web_Api& api, const Listen_Address& address) {
  Web_Server server(api, address, New_Token());
  server.Bind();
  // Ctrl-C and SIGTERM are taken by one waiting thread, which stops the
  // server; every other thread (the server's pool too) keeps them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // sent to the waiter when the server ends on its own
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGUSR1) server.Stop();
  });
  Put_Line("Open " + server.Url());
  Put_Error_Line("Serving the game's page; Ctrl-C ends it.");
  server.Run();
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  api.Logout();
  return 0;
}

}  // namespace Kalvern::Client
