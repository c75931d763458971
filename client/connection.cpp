/*
 * Speaks the game's binary protocol to the server over one TCP socket. The constructor opens the
 * socket and wraps it in a buffered source and sink. Every request but Logout goes through Run,
 * which writes a command code and its data, flushes, reads the answer, and after any stream or
 * protocol failure closes the socket and throws a Connection failure. Once Login succeeds, the
 * name and password are kept, and before each later exchange Run checks whether the server hung
 * up; if so, it reconnects and logs in again. A closed connection has fd_ at -1, and Run then
 * refuses every exchange.
 */
#include "client/connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client_error.hpp"
#include "client/text_format.hpp"

namespace Kalvern::Client {
namespace {

Client_Error Connection_Failure(const std::string& message) {
  return Client_Error(Failure_Kind::Connection, message);
}

std::string Error_Text(int error) {
  return std::strerror(error);
}

// The client's own words for a failure of its socket streams.
Client_Error Translated(const Socket_Stream_Error& error, std::chrono::milliseconds timeout) {
  const int code = error.System_Error();
  switch (error.Failure()) {
    case Socket_Failure::Waiting:
      return Connection_Failure("waiting for the server: " + Error_Text(code));
    case Socket_Failure::Receiving:
      return Connection_Failure("reading from the server: " + Error_Text(code));
    case Socket_Failure::Receive_Time_Out:
      // The time-out is in milliseconds and is shown in whole seconds, rounded down: 60000 ms
      // reads "60 s" and 1500 ms reads "1 s".
      return Connection_Failure("the server did not answer within " +
                                std::to_string(timeout.count() / 1000) + " s");
    case Socket_Failure::Sending:
      // EPIPE and ECONNRESET mean the server's side is gone, so they are worded as a closed
      // connection rather than as a system error.
      if (code == EPIPE || code == ECONNRESET) {
        return Connection_Failure("the server closed the connection");
      }
      return Connection_Failure("writing to the server: " + Error_Text(code));
    case Socket_Failure::Send_Time_Out:
      break;  // the client's sends wait without a time-out
  }
  // Send_Time_Out falls back to the stream error's own text.
  return Connection_Failure(error.what());
}

// A connected socket to the first address of `host` that accepts, or a
// failure that says why the last one refused.
int Open_Socket(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the server listens on IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    throw Connection_Failure("cannot find host " + host + ": " + ::gai_strerror(status));
  }
  const std::string where = host + ":" + service;
  std::string reason = "no address";
  int fd = -1;
  // The loop ends as soon as fd holds a connected socket.
  for (addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    const int candidate =
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (candidate < 0) {
      reason = Error_Text(errno);
      continue;
    }
    // Non-blocking connect so that an unreachable host fails after the
    // time-out instead of the system's minutes.
    const int flags = ::fcntl(candidate, F_GETFL);
    ::fcntl(candidate, F_SETFL, flags | O_NONBLOCK);
    // error stays 0 when connect succeeds at once. EINPROGRESS means the connect goes on in the
    // background: the socket becoming writable ends it, and SO_ERROR then gives the outcome, 0 on
    // success.
    int error = 0;
    if (::connect(candidate, address->ai_addr, address->ai_addrlen) < 0) {
      error = errno;
      if (error == EINPROGRESS) {
        bool ready = false;
        try {
          ready = Wait_Ready(candidate, POLLOUT, timeout);
        } catch (const Socket_Stream_Error& failure) {
          throw Translated(failure, timeout);
        }
        if (!ready) {
          // Not writable within the time-out counts as a timed-out connect, and the loop moves on
          // to the next address.
          error = ETIMEDOUT;
        } else {
          socklen_t length = sizeof error;
          ::getsockopt(candidate, SOL_SOCKET, SO_ERROR, &error, &length);
        }
      }
    }
    if (error != 0) {
      reason = Error_Text(error);
      if (error == ECONNREFUSED) reason += " (is the server running? `make run` starts it)";
      ::close(candidate);
      continue;
    }
    ::fcntl(candidate, F_SETFL, flags);
    const int one = 1;
    ::setsockopt(candidate, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = candidate;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw Connection_Failure("cannot connect to " + where + ": " + reason);
  return fd;
}

}  // namespace

// Open_Socket receives the parameter timeout rather than timeout_, so it does not depend on member
// order. The source buffers 64 KiB and also takes the time-out; the sink buffers 16 KiB.
Connection::Connection(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds timeout)
    : host_(host), port_(port), fd_(Open_Socket(host, port, timeout)), timeout_(timeout) {
  source_.emplace(fd_, 64 * 1024, timeout_);
  sink_.emplace(fd_, 16 * 1024);
}

Connection::~Connection() {
  Close();
}

bool Connection::Closed_By_Server() const {
  if (fd_ < 0) return true;
  pollfd entry{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A poll with zero wait: any event (data, hangup or error) counts as closed, and so does a
  // failed poll; nothing pending gives false.
  return ready != 0;
}

void Connection::Close() noexcept {
  // After the first call, repeated calls do nothing, since fd_ is left at -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Runs one exchange; a connection that ends in the middle of an answer, or
// answers what the protocol does not allow, is reported as a connection
// failure and closed, since the two ends no longer agree on what comes next.
template <class Exchange>
auto Connection::Run(const char* what, Exchange exchange) {
  // Checked before the re-login test, so a connection closed by an earlier failure stays closed
  // and is never reopened here.
  if (fd_ < 0) throw Connection_Failure("not connected to the server");
  // name_ is set only after a successful login, so the first Login is never treated as a
  // reconnection.
  if (!name_.empty() && Ended_By_Server()) Log_In_Again();
  try {
    return exchange();
  } catch (const End_Of_Data_Error&) {
    Close();
    throw Connection_Failure(std::string("the server closed the connection during ") + what);
  } catch (const Client_Error&) {
    Close();
    throw;
  } catch (const Socket_Stream_Error& error) {
    Close();
    throw Translated(error, timeout_);
  } catch (const Kalvern_Error& error) {
    // Any remaining Kalvern_Error becomes a bad answer that names the exchange, e.g. "bad answer
    // from the server to launch: …".
    Close();
    throw Connection_Failure(std::string("bad answer from the server to ") + what + ": " +
                             error.what());
  }
}

bool Connection::Ended_By_Server() const {
  // Between two exchanges the server sends nothing: anything readable now is
  // the end of the connection.
  if (source_->Buffered() != 0) return false;
  pollfd entry{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) != 1) return false;
  if ((entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return true;
  std::uint8_t byte = 0;
  // POLLRDHUP reports the peer's shutdown directly. Otherwise a peek that consumes nothing tells
  // end of file (0) or an error (-1) apart from stray data, which is left in place.
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void Connection::Log_In_Again() {
  // The old socket is closed and both streams are rebuilt on the new descriptor, since they hold
  // the old one.
  Close();
  fd_ = Open_Socket(host_, port_, timeout_);
  source_.emplace(fd_, 64 * 1024, timeout_);
  sink_.emplace(fd_, 16 * 1024);
  const std::string name = name_;
  name_.clear();  // no second try from inside the login
  // Login sets name_ again on success. On refusal it has already closed the socket, and the
  // refusal is reported as a login failure.
  if (!Login(name, password_)) {
    throw Client_Error(Failure_Kind::Login,
                       "the server ended the idle session and refused the "
                       "login again for " +
                           Display_Text(name));
  }
  // The callback runs only after the new session is accepted.
  if (logged_in_again_) logged_in_again_();
}

// Every request starts with its command code as a single byte.
void Connection::Send_Code(Command_Type code) {
  Write(*sink_, static_cast<std::uint8_t>(code));
}

bool Connection::Read_Boolean() {
  std::uint8_t answer = 0;
  Read(*source_, answer);
  // Only 0 and 1 are answers; any other byte throws a Range_Error.
  if (answer > 1) throw Range_Error("answer byte " + std::to_string(answer));
  return answer == 1;
}

bool Connection::Login(std::string_view name, std::string_view password,
                       const Waiting_Callback& waiting) {
  // Checked before Run, so a bad length is a usage error and never touches the connection.
  if (name.empty() || name.size() > Name_Text{}.size()) {
    throw Client_Error(Failure_Kind::Usage, "a user name has 1 to 32 characters");
  }
  if (password.size() > Password_Text{}.size()) {
    throw Client_Error(Failure_Kind::Usage, "a password has at most 40 characters");
  }
  return Run("login", [&] {
    // The session keeps exactly the first 32 and 40 characters, so the texts
    // go out at full length, blank-padded.
    const Name_Text padded_name = To_Text<32>(name);
    const Password_Text padded_password = To_Text<40>(password);
    Send_Code(Command_Type::LOGIN);
    Write(*sink_, To_Free_Text(std::string(View(padded_name))));
    Write(*sink_, To_Free_Text(std::string(View(padded_password))));
    sink_->Flush();
    // A full server keeps the connection waiting in its backlog until a
    // session ends: say so while it lasts.
    const auto started = std::chrono::steady_clock::now();
    int reported = 0;
    // Buffered bytes mean the answer has already arrived. Otherwise the loop waits in one-second
    // steps so that it can report progress and enforce the time-out.
    while (source_->Buffered() == 0 && !Wait_Ready(fd_, POLLIN, std::chrono::seconds(1))) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - started);
      if (waited >= timeout_) {
        throw Connection_Failure("the server did not start a session within " +
                                 std::to_string(waited.count()) + " s");
      }
      const int seconds = static_cast<int>(waited.count());
      // reported starts at 0, so the first report comes at 5 s and each next one at least 5 s
      // after the last: 5, 10, 15 and so on.
      if (waiting && seconds >= 3 && seconds >= reported + 5) {
        reported = seconds;
        waiting(seconds);
      }
    }
    const bool accepted = Read_Boolean();
    // A refused login closes the socket, so later exchanges throw "not connected". Only an
    // accepted login keeps the credentials for Log_In_Again.
    if (!accepted) Close();
    if (accepted) {
      name_ = std::string(name);
      password_ = std::string(password);
    }
    return accepted;
  });
}

bool Connection::Create_Wopr(const Wopr_Type& wopr) {
  return Run("WOPR creation", [&] {
    Send_Code(Command_Type::WOPR_CREATE);
    Write(*sink_, wopr);
    sink_->Flush();
    return Read_Boolean();
  });
}

std::optional<Wopr_Type> Connection::Get_Wopr() {
  return Run("WOPR fetch", [&]() -> std::optional<Wopr_Type> {
    Send_Code(Command_Type::WOPR_GET);
    // The server ignores the WOPR sent with the request; an empty one will do.
    Write(*sink_, Wopr_Type());
    sink_->Flush();
    std::uint8_t code = 0;
    Read(*source_, code);
    // A LOGOUT code in place of WOPR_GET means the player has no WOPR; any other code is a
    // protocol error.
    if (code == static_cast<std::uint8_t>(Command_Type::LOGOUT)) return std::nullopt;
    if (code != static_cast<std::uint8_t>(Command_Type::WOPR_GET)) {
      throw Range_Error("answer code " + std::to_string(code));
    }
    return Input<Wopr_Type>(*source_);
  });
}

bool Connection::Create_Missile(const Missile_Type& missile) {
  return Run("arming", [&] {
    Send_Code(Command_Type::MISSILE_CREATE);
    Write(*sink_, missile);
    sink_->Flush();
    return Read_Boolean();
  });
}

bool Connection::Launch_All() {
  return Run("launch", [&] {
    Send_Code(Command_Type::LAUNCH_ALL);
    sink_->Flush();
    return Read_Boolean();
  });
}

Weapon_Manager Connection::Get_Enemies() {
  return Run("enemy fetch", [&] {
    Send_Code(Command_Type::ENEMY_GET);
    sink_->Flush();
    Weapon_Manager enemies;
    // The boolean tells whether a list follows; false gives an empty Weapon_Manager.
    if (Read_Boolean()) Read(*source_, enemies);
    return enemies;
  });
}

void Connection::Logout() noexcept {
  if (fd_ < 0) return;
  // Send failures are ignored, because the socket is closed right after either way.
  try {
    Send_Code(Command_Type::LOGOUT);
    sink_->Flush();
  } catch (...) {  // leaving anyway
  }
  Close();
}

}  // namespace Kalvern::Client
