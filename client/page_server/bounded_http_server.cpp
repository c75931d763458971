/*
 * Serves HTTP through libmicrohttpd, while a Connection_Gate owns the listening socket. The gate
 * accepts connections, bounds their number and the time for the request head, and passes each
 * socket to the daemon with MHD_add_connection. The daemon's callbacks report back to the gate by
 * socket number: Notify when a connection starts or closes, Handle when a request head is in, and
 * Completed when a request is done. Handle gathers the body up to Max_Request_Body; Answer then
 * runs the handler, turns exceptions into 500 and gzips compressible bodies. Bind opens the
 * listener, and Start hands it to the gate.
 */
#include "client/page_server/bounded_http_server.hpp"

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/client_error.hpp"
#include "client/text_format.hpp"
#include "encoding/connection_gate.hpp"
#include "encoding/listening_socket.hpp"

namespace Kalvern::Client {
namespace {

// Whether an Accept-Encoding value takes gzip: listed, and not with q=0.
bool Accepts_Gzip(std::string_view accepted) {
  // Items are split at commas, and the name before any ';' is trimmed and case-folded. Only the
  // first gzip item decides: "deflate, GZIP" and "gzip; q=0.5" accept, "gzip;q=0" does not.
  while (!accepted.empty()) {
    const std::size_t comma = accepted.find(',');
    std::string_view item = accepted.substr(0, comma);
    accepted = comma == std::string_view::npos ? std::string_view() : accepted.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    if (Fold_Case(Trim(item.substr(0, semicolon))) != "gzip") continue;
    if (semicolon == std::string_view::npos) return true;
    const std::string_view quality = Trim(item.substr(semicolon + 1));
    // Scanning starts at index 3, just after "q=0": "q=0.000" has nothing but zeros and dots and
    // is refused, while "q=0.5" finds the '5' and is accepted.
    return !(quality.starts_with("q=0") &&
             quality.find_first_not_of("0.", 3) == std::string_view::npos);
  }
  return false;
}

// Text compresses; images and archives already are compressed.
bool Compressible(std::string_view content_type) {
  // Prefix tests, so "text/html; charset=utf-8" counts as text.
  return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
         content_type.starts_with("image/svg+xml");
}

// What one request gathered while its body arrived.
struct Request_State {
  // Created on the first callback of a request, kept in libmicrohttpd's per-request slot, and
  // deleted by Completed.
  std::string Body;
};

MHD_Result Queue(MHD_Connection* connection, Http_Answer answer) {
  // MUST_COPY makes the library copy the body, so `answer` can go when Queue returns.
  MHD_Response* response = MHD_create_response_from_buffer(answer.Body.size(), answer.Body.data(),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  // Set on every answer, even when the type is empty.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.Content_Type.c_str());
  for (const auto& [name, value] : answer.Headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result queued = MHD_queue_response(connection, answer.Status, response);
  // Only this function's reference is dropped; the queued response stays with the connection.
  MHD_destroy_response(response);
  return queued;
}

Http_Answer Plain(unsigned status, std::string body) {
  Http_Answer answer;
  answer.Status = status;
  answer.Body = std::move(body);
  return answer;
}

}  // namespace

std::optional<std::string> Http_Request::Header(const char* name) const {
  const char* value =
      MHD_lookup_connection_value(static_cast<MHD_Connection*>(connection_), MHD_HEADER_KIND, name);
  // Nothing tells an absent header apart from an empty one.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string Http_Request::Parameter(const char* name) const {
  const char* value = MHD_lookup_connection_value(static_cast<MHD_Connection*>(connection_),
                                                  MHD_GET_ARGUMENT_KIND, name);
  // A missing parameter and an empty one both give an empty string.
  return value == nullptr ? std::string() : std::string(value);
}

std::string Gzip(std::string_view body) {
  // Zeroed, so the allocator fields are null and zlib uses its own defaults.
  z_stream stream{};
  // 15 window bits, +16 for the gzip wrapper instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw Client_Error(Failure_Kind::Game, "cannot compress an answer");
  }
  // deflateBound is the largest the output can be, so a single deflate call with Z_FINISH
  // completes without a loop.
  std::string packed(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  const int status = deflate(&stream, Z_FINISH);
  // Trimmed to the bytes written; deflateEnd below frees zlib's state whether or not the call
  // succeeded.
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw Client_Error(Failure_Kind::Game, "cannot compress an answer");
  return packed;
}

namespace {

// The socket a connection of the daemon reads, as the gate knows it.
int Socket_Of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // -1 when libmicrohttpd has no information; the gate is then told about -1.
  return info == nullptr ? -1 : info->connect_fd;
}

}  // namespace

struct Bounded_Http_Server::Daemon {
  Handler handler;
  std::chrono::milliseconds head_time{};
  int listener = -1;  // ours until the gate takes it
  std::unique_ptr<Connection_Gate> gate;
  MHD_Daemon* daemon = nullptr;

  ~Daemon() {
    Stop();
    // Still open only when Start never ran; Start sets -1 once the gate owns it.
    if (listener >= 0) ::close(listener);
  }

  // The gate hands over no more; the daemon then closes its connections,
  // telling the gate, which goes last.
  void Stop() {
    // Order matters: MHD_stop_daemon closes the remaining connections and Notify calls the gate
    // for each, so the gate must still exist; resetting it first would leave Notify a null gate.
    if (gate) gate->Stop();
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    // Cleared so a later Stop, such as the destructor's, does nothing twice.
    daemon = nullptr;
    gate.reset();
  }

  Http_Answer Answer(MHD_Connection* connection, const char* url, const char* method,
                     std::string body) {
    Http_Request request;
    request.Method = method;
    request.Path = url;
    request.Body = std::move(body);
    // Lets Header and Parameter query libmicrohttpd for this request; valid only while the handler
    // runs.
    request.connection_ = connection;
    Http_Answer answer;
    try {
      answer = handler(request);
    } catch (const std::exception&) {
      // Returned before the encoding step, so error answers are never compressed.
      return Plain(500, "Internal error\n");
    }
    const std::optional<std::string> accepted = request.Header(MHD_HTTP_HEADER_ACCEPT_ENCODING);
    // Vary goes on every compressible answer, even one left uncompressed, so caches keep the two
    // forms apart.
    if (Compressible(answer.Content_Type) && !answer.Body.empty()) {
      answer.Set_Header(MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
      if (accepted && Accepts_Gzip(*accepted)) {
        // Gzip can throw; the exception reaches Handle, which then returns MHD_NO.
        answer.Body = Gzip(answer.Body);
        answer.Set_Header(MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
      }
    }
    return answer;
  }

  static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload,
                           std::size_t* upload_size, void** state_slot) {
    // libmicrohttpd calls here first with an empty slot once the head is in, then once per body
    // chunk, then once with upload size 0; the slot tells these calls apart.
    auto* state = static_cast<Request_State*>(*state_slot);
    if (state == nullptr) {
      // Tells the gate that this socket's request head is in.
      static_cast<Daemon*>(self)->gate->Head_Arrived(Socket_Of(connection));
      // A body announced past the bound is refused before it is read; the
      // library then closes the connection instead of reading it.
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      // strtoull gives 0 for a value that is not a number, so such a length passes this check. A
      // 413 leaves the slot empty, which Completed accepts.
      if (length != nullptr && std::strtoull(length, nullptr, 10) > Max_Request_Body) {
        return Queue(connection, Plain(413, "Payload too large\n"));
      }
      *state_slot = new Request_State;
      return MHD_YES;
    }
    if (*upload_size > 0) {
      // A body sent in chunks past the bound ends the connection.
      if (state->Body.size() + *upload_size > Max_Request_Body) return MHD_NO;
      state->Body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    // The final call: the body is moved into the request, and the state's copy is left empty.
    try {
      return Queue(connection, static_cast<Daemon*>(self)->Answer(connection, url, method,
                                                                  std::move(state->Body)));
    } catch (const std::exception&) {
      // A throw from Answer or Queue ends the connection without an answer.
      return MHD_NO;
    }
  }

  static void Completed(void* self, MHD_Connection* connection, void** state_slot,
                        MHD_RequestTerminationCode) {
    // Deleting a null slot, as after a 413, does nothing.
    delete static_cast<Request_State*>(*state_slot);
    *state_slot = nullptr;
    // Tells the gate this socket's request is over.
    static_cast<Daemon*>(self)->gate->Answered(Socket_Of(connection));
  }

  static void Notify(void* self, MHD_Connection* connection, void**,
                     MHD_ConnectionNotificationCode code) {
    Connection_Gate& gate = *static_cast<Daemon*>(self)->gate;
    // Only start and close are passed on; other notification codes are ignored.
    if (code == MHD_CONNECTION_NOTIFY_STARTED) gate.Started(Socket_Of(connection));
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) gate.Closed(Socket_Of(connection));
  }
};

Bounded_Http_Server::Bounded_Http_Server(Handler handler, std::chrono::milliseconds head_time)
    : daemon_(std::make_unique<Daemon>()) {
  daemon_->handler = std::move(handler);
  daemon_->head_time = head_time;
}

Bounded_Http_Server::~Bounded_Http_Server() = default;

std::uint16_t Bounded_Http_Server::Bind(const std::string& host, std::uint16_t port) {
  // Listen_On reports failure as a negative value; errno is read right after, before any other
  // call can change it.
  const int listener = Listen_On(host, port, Connection_Gate::Backlog);
  if (listener < 0) {
    // Port 0 is left out of the message.
    const std::string where = host + (port == 0 ? "" : ":" + std::to_string(port));
    throw Client_Error(
        Failure_Kind::Usage,
        errno == EADDRINUSE
            ? "cannot listen on " + where + " (in use by another program)"
            : "cannot listen on " + where + " (in use, or not an address of this machine)");
  }
  daemon_->listener = listener;
  return Bound_Port(listener);
}

void Bounded_Http_Server::Start() {
  Daemon& daemon = *daemon_;
  const Connection_Gate::Limits limits{.Max_Connections = Max_Connections,
                                       .Head_Time = daemon.head_time};
  daemon.gate = std::make_unique<Connection_Gate>(daemon.listener, limits);
  // The gate now owns the listener; clearing it keeps ~Daemon from closing it.
  daemon.listener = -1;
  // The daemon's own bound on connections leaves room beside the gate's for
  // those the gate has ended and the daemon has not yet closed.
  daemon.daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET |
          MHD_USE_ITC,
      0, nullptr, nullptr, &Daemon::Handle, &daemon, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(limits.Server_Connections()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      Max_Connection_Memory, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(Idle_Timeout.count()), MHD_OPTION_NOTIFY_COMPLETED, &Daemon::Completed,
      &daemon, MHD_OPTION_NOTIFY_CONNECTION, &Daemon::Notify, &daemon, MHD_OPTION_END);
  if (daemon.daemon == nullptr) {
    // The gate is dropped before throwing, so no gate remains without a daemon to feed.
    daemon.gate.reset();
    throw Client_Error(Failure_Kind::Game, "cannot serve the page: the HTTP server did not start");
  }
  // The daemon closes the socket whatever the outcome.
  daemon.gate->Start([&daemon](int socket, const sockaddr* peer, socklen_t length) {
    return MHD_add_connection(daemon.daemon, socket, peer, length) == MHD_YES;
  });
}

void Bounded_Http_Server::Stop() {
  // Has the same effect as the destructor's stop and can be called before it; the later stop then
  // does nothing.
  daemon_->Stop();
}

}  // namespace Kalvern::Client
