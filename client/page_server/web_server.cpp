/*
 * Serves one player's web page and game API over HTTP. Serve_Web makes a random token, binds a
 * Web_Server, and runs it on the calling thread while a second thread waits for SIGINT or SIGTERM
 * to call Stop. Each request goes from the bounded server's handler to Answer, which calls Route
 * and then adds framing and sniffing headers. Route checks Host, Origin and, for /api/ paths, the
 * token before it calls Web_Api. The polled GETs carry ETags so an unchanged poll becomes a
 * bodiless 304, and actions send the ETag their new state would have.
 */
#include "client/page_server/web_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "client/client_error.hpp"
#include "client/page_server/bounded_http_server.hpp"
#include "client/page_server/web_api.hpp"
#include "client/page_server/web_files.hpp"
#include "client/text_format.hpp"
#include "core/line_output.hpp"

namespace Kalvern::Client {
namespace {

Client_Error Usage(const std::string& message) {
  return Client_Error(Failure_Kind::Usage, message);
}

// Both sides are case-folded, since a browser's Host header and the listen address may differ in
// letter case.
bool Same_Text(std::string_view a, std::string_view b) {
  return Fold_Case(a) == Fold_Case(b);
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about the token.
bool Same_Token(std::string_view given, std::string_view token) {
  // A length mismatch returns at once, so timing can show only the length, which is 32 hex digits
  // for a token from New_Token.
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

// Compact output (indent -1) without forcing ASCII; invalid UTF-8 inside a string is replaced with
// U+FFFD rather than making dump throw.
std::string Json_Text(const nlohmann::json& body) {
  // Names come from the server as bytes; nothing it sends can break the answer.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Http_Answer Json_Answer(const Api_Reply& reply) {
  Http_Answer answer;
  answer.Status = reply.Status;
  answer.Set_Header("Cache-Control", "no-store");
  answer.Content_Type = "application/json";
  answer.Body = Json_Text(reply.Body);
  return answer;
}

// The ETag of a GET's answer: a hash of its bytes.
std::string Tag_Of(const std::string& body) {
  char tag[24];
  // Quoted, as an HTTP entity tag is: the size_t hash as 16 zero-padded hex digits, so a hash of
  // 42 gives "\"000000000000002a\"".
  std::snprintf(tag, sizeof tag, "\"%016zx\"", std::hash<std::string>{}(body));
  return tag;
}

// A GET the page repeats to see whether anything changed: the same answer
// again is a bodiless 304.
Http_Answer Versioned_Json_Answer(const Http_Request& request, const Api_Reply& reply) {
  Http_Answer answer = Json_Answer(reply);
  // Error answers get no tag, so a failure is never turned into a 304.
  if (reply.Status != 200) return answer;
  const std::string tag = Tag_Of(answer.Body);
  answer.Set_Header("ETag", tag);
  // An exact string comparison: a missing header, a list of tags or a weak W/ tag never matches,
  // and the full body is sent.
  if (request.Header("If-None-Match") == tag) {
    answer.Status = 304;
    answer.Body.clear();
  }
  return answer;
}

// An action's answer carries the player's state after it, and with it the
// ETag /api/state would give that state: the page's next look is a 304
// instead of the same state again.
Http_Answer Action_Json_Answer(const Api_Reply& reply) {
  Http_Answer answer = Json_Answer(reply);
  // find returns end() on a body that is not an object, so such a body just gets no tag header.
  const auto state = reply.Body.find("state");
  if (reply.Status == 200 && state != reply.Body.end()) {
    // This hashes the same serialisation as Versioned_Json_Answer, so the value equals
    // /api/state's ETag whenever that endpoint's body is this same "state" value.
    answer.Set_Header(State_Tag_Header, Tag_Of(Json_Text(*state)));
  }
  return answer;
}

Http_Answer Refusal(const std::string& why) {
  Http_Answer answer;
  answer.Status = 403;
  answer.Set_Header("Cache-Control", "no-store");
  answer.Body = "Forbidden: " + why + "\n";
  return answer;
}

Http_Answer Not_Found() {
  Http_Answer answer;
  answer.Status = 404;
  answer.Body = "Not found\n";
  return answer;
}

Http_Answer Page_File(const std::string& requested) {
  // The bare root serves index.html, and the type comes from the mapped path, so "/" goes out as
  // text/html.
  const std::string path = requested == "/" ? "/index.html" : requested;
  const Web_File* file = Find_Web_File(path);
  if (file == nullptr) return Not_Found();
  Http_Answer answer;
  answer.Set_Header("Cache-Control", "no-cache");
  answer.Content_Type = std::string(Content_Type(path));
  answer.Body = std::string(file->Bytes);
  return answer;
}

Http_Answer Failure_Answer(const std::exception& error) {
  // Any exception escaping a Web_Api call becomes a 500 JSON error of kind "game" that carries its
  // what() text.
  return Json_Answer(
      Api_Reply{500,
                {{"error",
                  {{"kind", "game"},
                   {"message", std::string("the page's server failed: ") + error.what()}}}}});
}

}  // namespace

Listen_Address Parse_Listen_Address(std::string_view text) {
  // Splits at the last colon so that an IPv6 host keeps its own colons: "[::1]:5873" gives host
  // "::1" and port "5873", while "::1:5873" is refused below because the unbracketed host still
  // holds colons. A leading colon (":80") leaves no host.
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
  // from_chars takes no sign or blanks and must use every character: "+80", " 80" and "80x" fail,
  // as does a value too large for unsigned (result_out_of_range).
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
  // 16 bytes give 128 bits; getrandom may return fewer bytes than asked or fail with EINTR, so the
  // loop fills from where it stopped until every byte is set.
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Client_Error(
          Failure_Kind::Game,
          std::string("no random source for the page's token: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char Hex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    // High nibble first: byte 0xA7 becomes "a7", giving 32 lowercase hex digits in all.
    token.push_back(Hex[byte >> 4]);
    token.push_back(Hex[byte & 0xF]);
  }
  return token;
}

// Holds the HTTP server and the Stop handshake: Run waits on Stopped until Stop sets Stopping
// under Mutex.
struct Web_Server::Impl {
  Impl(Bounded_Http_Server::Handler handler, std::chrono::milliseconds head_time)
      : Server(std::move(handler), head_time) {}

  Bounded_Http_Server Server;
  std::mutex Mutex;
  std::condition_variable Stopped;
  bool Stopping = false;  // under Mutex
};

// The handler captures this for Answer; impl_ is built before address_ and token_, which does no
// harm because the handler reads them only once requests arrive, after Run has called Start.
Web_Server::Web_Server(Web_Api& api, Listen_Address address, std::string token,
                       std::chrono::milliseconds head_time)
    : impl_(std::make_unique<Impl>(
          [this, &api](const Http_Request& request) { return Answer(api, request); }, head_time)),
      address_(std::move(address)),
      token_(std::move(token)) {}

// Added after Route returns, so refusals, 404s and 500s carry these headers as well.
Http_Answer Web_Server::Answer(Web_Api& api, const Http_Request& request) const {
  Http_Answer answer = Route(api, request);
  answer.Set_Header("X-Content-Type-Options", "nosniff");
  answer.Set_Header("Referrer-Policy", "no-referrer");
  answer.Set_Header("X-Frame-Options", "DENY");
  answer.Set_Header("Content-Security-Policy", "frame-ancestors 'none'");
  return answer;
}

Http_Answer Web_Server::Route(Web_Api& api, const Http_Request& request) const {
  // The checks run before any file or API work. Host must equal Authority, built from the port
  // Bind stored, and a request without Host compares "" and is refused; then any Origin must be
  // this same http origin.
  if (!Same_Text(request.Header("Host").value_or(""), Authority())) {
    return Refusal("this page answers only at " + Authority());
  }
  if (const auto origin = request.Header("Origin");
      origin && !Same_Text(*origin, "http://" + Authority())) {
    return Refusal("requests from other web pages are refused");
  }
  // HEAD is routed exactly like GET.
  const bool get = request.Method == "GET" || request.Method == "HEAD";
  const bool post = request.Method == "POST";
  // The page's own files hold nothing of the player's: any page at this
  // address may load them. The game itself needs the token, which the
  // page sends in a header (no cookie: cookies are shared across ports).
  if (!request.Path.starts_with("/api/")) {
    return get ? Page_File(request.Path) : Not_Found();
  }
  // A missing header compares as "" and fails on its length.
  if (!Same_Token(request.Header(Token_Header).value_or(""), token_)) {
    return Refusal("open the address tolmane-client printed, with its token");
  }
  try {
    const std::string& path = request.Path;
    if (get && path == "/api/state") return Versioned_Json_Answer(request, api.State());
    if (get && path == "/api/city-map") return Versioned_Json_Answer(request, api.City_Map());
    if (get && path == "/api/enemies") return Versioned_Json_Answer(request, api.Enemies());
    // Only the three polled GETs above are versioned; cities, preview and the actions get no ETag.
    if (get && path == "/api/cities") return Json_Answer(api.Cities(request.Parameter("prefix")));
    if (post && path == "/api/preview") return Json_Answer(api.Preview(request.Body));
    if (post && path == "/api/create") return Action_Json_Answer(api.Create(request.Body));
    if (post && path == "/api/arm") return Action_Json_Answer(api.Arm(request.Body));
    if (post && path == "/api/launch") return Action_Json_Answer(api.Launch());
    if (post && path == "/api/reconnect") return Json_Answer(api.Reconnect());
  } catch (const std::exception& error) {
    return Failure_Answer(error);
  }
  // Reached by unknown /api/ paths and by known paths with the wrong method, such as POST
  // /api/state.
  return Not_Found();
}

Web_Server::~Web_Server() = default;

void Web_Server::Bind() {
  // A browser closing a connection early must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a write to a closed socket fails with EPIPE instead of ending the
  // process. Authority, Url and Route's Host check all read port_, so they need Bind to have
  // stored it first.
  port_ = impl_->Server.Bind(address_.Host, address_.Port);
}

std::string Web_Server::Authority() const {
  // Any colon marks an IPv6 host, which is bracketed again to match a browser's Host header: host
  // "::1" with port 5873 gives "[::1]:5873".
  const bool v6 = address_.Host.find(':') != std::string::npos;
  return (v6 ? "[" + address_.Host + "]" : address_.Host) + ":" + std::to_string(port_);
}

std::string Web_Server::Url() const {
  return "http://" + Authority() + "/?token=" + token_;
}

void Web_Server::Run() {
  // Stopping is read under the lock, so a Stop that came first makes Run return without starting.
  // wait releases the lock so Stop can take it, and the predicate covers spurious wake-ups; the
  // server is stopped while the lock is held again.
  std::unique_lock lock(impl_->Mutex);
  if (impl_->Stopping) return;
  impl_->Server.Start();
  impl_->Stopped.wait(lock, [this] { return impl_->Stopping; });
  impl_->Server.Stop();
}

void Web_Server::Stop() {
  const std::lock_guard lock(impl_->Mutex);
  impl_->Stopping = true;
  impl_->Stopped.notify_all();
}

int Serve_Web(Web_Api& api, const Listen_Address& address, std::chrono::milliseconds head_time) {
  Web_Server server(api, address, New_Token(), head_time);
  server.Bind();
  // Ctrl-C and SIGTERM are taken by one waiting thread, which stops the
  // server; every other thread (the server's pool too) keeps them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // sent to the waiter when the server ends on its own
  sigset_t previous;
  // Blocked before the waiter and the server's pool exist, so they inherit the mask; sigwait can
  // only take signals that are blocked, or one could reach another thread with its default action.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGUSR1) server.Stop();
  });
  Put_Line("Open " + server.Url());
  Put_Error_Line("Serving the game's page; Ctrl-C ends it.");
  server.Run();
  // Run has returned, so SIGUSR1 wakes the waiter if it is still in sigwait; it then returns
  // without calling Stop, and join can finish.
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  // The old mask returns only once the waiter has been joined, and the session is logged out last.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  api.Logout();
  return 0;
}

}  // namespace Kalvern::Client
